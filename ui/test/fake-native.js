// A fake native side for component tests: records every call, answers from a table of
// handlers (a missing handler fails like an unknown command) and delivers events.
import { setNativeBridge } from "../app/native.js";

export function installFakeNative(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  const table = { ...handlers };
  setNativeBridge({
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const h = table[cmd];
      if (!h) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(h(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      calls.push({ cmd: `listen:${event}` });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  });
  return {
    calls,
    table,
    names: () => calls.map((c) => c.cmd),
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
    },
    listening: (event) => (listeners.get(event)?.size ?? 0) > 0,
  };
}
