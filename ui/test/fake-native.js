// A fake native side for component tests: records every call, answers from a table of
// handlers and delivers events. A command the native build does not offer is refused with
// the bridge's own text, whatever the handlers say, so a page feature is tested only once
// its native command exists.
import { setNativeBridge } from "../app/native.js";
import { loadNativeContract, refusalText } from "./native-contract.mjs";

export function installFakeNative(handlers = {}) {
  const contract = loadNativeContract();
  const offered = new Set(contract.commands);
  const stray = Object.keys(handlers).filter((cmd) => !offered.has(cmd));
  if (stray.length > 0) throw new Error(`fake answers for commands the native side lacks: ${stray.join(", ")}`);
  const calls = [];
  const listeners = new Map();
  const table = { ...handlers };
  setNativeBridge({
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!offered.has(cmd)) return Promise.reject(refusalText(contract, cmd));
      const h = table[cmd];
      if (!h) return Promise.reject(`the test gave no answer for ${cmd}`);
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
