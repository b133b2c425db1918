// The page's only door to the native side: invoke(name, args) and listen(event, handler).
// Tests install a fake with the same two functions through setNativeBridge.

const listeners = new Map(); // event name -> Set of handlers

function realInvoke(cmd, args = {}) {
  const handler = globalThis.webkit?.messageHandlers?.tovrand;
  if (!handler) return Promise.reject(new Error("native bridge unavailable"));
  const key = globalThis.__TOVRAND_IPC__?.key;
  return handler.postMessage(JSON.stringify({ key, cmd, args })).then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
}

// Native side calls this for every event: name and payload as JSON text.
globalThis.__tovrandEvent = (name, payloadText) => {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload = null;
  try { payload = JSON.parse(payloadText); } catch { return; }
  for (const h of [...set]) {
    try { h({ event: name, payload }); } catch (e) { console.error(`listener for ${name} failed:`, e); }
  }
};

function realListen(event, handler) {
  let set = listeners.get(event);
  if (!set) { set = new Set(); listeners.set(event, set); }
  set.add(handler);
  return Promise.resolve(() => set.delete(handler));
}

let bridge = { invoke: realInvoke, listen: realListen };

export function setNativeBridge(fake) { bridge = fake; }
export function invoke(cmd, args) { return bridge.invoke(cmd, args); }

// The text the native side refuses a command with when no area registers it.
export function missingCommandText(cmd) {
  return `command ${cmd} not found`;
}

// For a command of a neighbouring area that this build may not have yet: when the native
// side does not register it, the call answers `fallback`, so the feature that asked goes on
// with the default. Any other failure stays a failure.
export function invokeOptional(cmd, args, fallback) {
  return invoke(cmd, args).catch((e) => {
    if (e === missingCommandText(cmd)) return fallback;
    throw e;
  });
}
export function listen(event, handler) { return bridge.listen(event, handler); }
export function isNativeShell() { return !!globalThis.webkit?.messageHandlers?.tovrand; }
