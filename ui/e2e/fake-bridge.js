// A stand-in for the native side, loaded before the page's bundle by the test server. It
// speaks the same wire format as the WebKit message handler: the page posts JSON text and
// receives {"ok":true,"value":…} or {"ok":false,"error":…} as JSON text; events arrive
// through window.__tovrandEvent. Tests read window.__fake.calls and may change
// window.__fake.state before acting.
(function () {
  const KEY = "e2e-launch-key";
  Object.defineProperty(window, "__TOVRAND_IPC__", { value: Object.freeze({ key: KEY }), writable: false });

  const state = {
    accounts: [
      {
        id: "acc-1",
        provider: "gmail",
        email: "maria.lindqvist@gmail.com",
        status: "connected",
        enabled: true,
        mode: "live",
        contactsSyncEnabled: true,
        contactsScopeGranted: true,
      },
      {
        id: "acc-2",
        provider: "icloud",
        email: "m.lindqvist@icloud.com",
        status: "connected",
        enabled: true,
        mode: "learning",
        contactsSyncEnabled: true,
      },
      {
        id: "acc-3",
        provider: "outlook",
        email: "maria@lindqvist-design.com",
        status: "connected",
        enabled: false,
        contactsSyncEnabled: false,
        contactsScopeGranted: true,
      },
    ],
    aliases: { "acc-1": "maria.lindqvist@gmail.com", "acc-2": "m.lindqvist@icloud.com" },
    schedules: [],
    contacts: { prefs: { defaultContactState: "rules" }, contacts: [] },
    modelKey: "",
  };
  const calls = [];

  const handlers = {
    log_debug: () => null,
    get_accounts: () => state.accounts,
    list_account_aliases: () => state.aliases,
    get_available_update: () => null,
    contacts_load_cached: () => state.contacts,
    frontend_ready: () => null,
    list_briefing_schedules: () => state.schedules,
    take_pending_feedback_request: () => false,
    get_model_api_key: () => state.modelKey,
    update_account_preferences: (args) => {
      const a = state.accounts.find((x) => x.id === args.id);
      if (!a) throw `Account ${args.id} not found`;
      return a;
    },
    contacts_set_default_state: (args) => {
      state.contacts.prefs.defaultContactState = args.state;
      return state.contacts;
    },
  };

  function reply(cmd, args) {
    const h = handlers[cmd];
    if (!h) return { ok: false, error: `unknown command ${cmd}` };
    try {
      return { ok: true, value: h(args ?? {}) };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }

  window.webkit = {
    messageHandlers: {
      tovrand: {
        postMessage(text) {
          const msg = JSON.parse(text);
          if (msg.key !== KEY) return new Promise(() => {}); // dropped, never answered
          calls.push({ cmd: msg.cmd, args: msg.args, at: Date.now() });
          return Promise.resolve(JSON.stringify(reply(msg.cmd, msg.args)));
        },
      },
    },
  };
  window.__fake = { state, calls, handlers };
})();
