// A stand-in for the native side, loaded before the page's bundle by the test server. It
// speaks the same wire format as the WebKit message handler: the page posts JSON text and
// receives {"ok":true,"value":…} or {"ok":false,"error":…} as JSON text; events arrive
// through window.__tovrandEvent. Tests read window.__fake.calls and may change
// window.__fake.state before acting. What the native build offers comes from
// window.__NATIVE_CONTRACT__ (served by run.mjs from the command runner): any other command
// is refused with the bridge's own text, whatever the handlers say.
(function () {
  const contract = window.__NATIVE_CONTRACT__;
  const offered = new Set(contract.commands);
  const refusal = (cmd) =>
    cmd.startsWith("plugin:")
      ? contract.refusals.shell.replace(`plugin:${contract.placeholder}`, cmd)
      : contract.refusals.app.replace(contract.placeholder, cmd);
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
    // The key the credential store would hand back, given as ?modelKey= on the address.
    modelKey: new URLSearchParams(location.search).get("modelKey") || "",
    // The update offer as the native side keeps it, and how the next install ends.
    update: null,
    installError: null,
    contactsStore: { prefs: { defaultContactState: "rules" }, contacts: [] },
  };
  const calls = [];
  // Start-up notices the native side replays after "frontend_ready" (the page listens by
  // then), given as ?notices=[[event, payload], …] on the page's address.
  const notices = JSON.parse(new URLSearchParams(location.search).get("notices") || "[]");
  const emit = (event, payload) => window.__tovrandEvent(event, JSON.stringify(payload));

  const handlers = {
    log_debug: () => null,
    get_accounts: () => state.accounts,
    list_account_aliases: () => ({}),
    frontend_ready: () => {
      setTimeout(() => notices.forEach(([event, payload]) => emit(event, payload)), 0);
      return null;
    },
    take_pending_feedback_request: () => false,
    // The end of a watcher's hand-over: the native side keeps the ids and answers nothing.
    mark_messages_decided: () => null,
    get_model_api_key: () => state.modelKey,
    list_briefing_schedules: () => [],
    // No briefing has generated yet: what the native store answers on a fresh install.
    latest_briefing_checkpoint_occurrence_key: () => null,
    get_available_update: () => state.update,
    install_update: () => {
      if (state.installError) throw state.installError;
      return null;
    },
    open_update_download_page: () => null,
    contacts_load_cached: () => state.contactsStore,
    contacts_set_default_state: (args) => {
      state.contactsStore = { ...state.contactsStore, prefs: { ...state.contactsStore.prefs, defaultContactState: args.state } };
      return state.contactsStore;
    },
    update_account_preferences: (args) => {
      const a = state.accounts.find((x) => x.id === args.id);
      if (!a) throw `Account ${args.id} not found`;
      return a;
    },
  };

  function reply(cmd, args) {
    if (!offered.has(cmd)) return { ok: false, error: refusal(cmd) };
    const h = handlers[cmd];
    if (!h) return { ok: false, error: `the test gave no answer for ${cmd}` };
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
          const r = reply(msg.cmd, msg.args);
          // A handler may answer later (a promise), as a long native command does.
          if (r.ok && typeof r.value?.then === "function") {
            return r.value.then(
              (value) => JSON.stringify({ ok: true, value }),
              (e) => JSON.stringify({ ok: false, error: String(e) }),
            );
          }
          return Promise.resolve(JSON.stringify(r));
        },
      },
    },
  };
  // A watcher's status change: kept in the native state, as `get_accounts` answers it, and
  // sent as "account:status".
  function status(id, value, message = "") {
    const a = state.accounts.find((x) => x.id === id);
    a.status = value;
    a.statusMessage = message;
    emit("account:status", { id, status: value, message });
  }
  // The shell saves a page's blob download and then reports how it ended; here the browser
  // saves it, and the report names the file as asked (state.downloadError makes it fail).
  state.downloadError = null;
  const realClick = HTMLAnchorElement.prototype.click;
  HTMLAnchorElement.prototype.click = function () {
    realClick.call(this);
    if (!this.download || !this.href.startsWith("blob:")) return;
    const ended = state.downloadError
      ? { url: this.href, fileName: null, error: state.downloadError }
      : { url: this.href, fileName: this.download, error: null };
    setTimeout(() => emit("webview:download", ended), 0);
  };
  window.__fake = { state, calls, handlers, status, emit };
})();
