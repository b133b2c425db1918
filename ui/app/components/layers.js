// Escape closes only the topmost open dialog. One capturing listener on the window hands
// the key to the newest layer and keeps it from every other listener.
const stack = [];
let installed = false;

function onKeyDown(e) {
  if (e.key !== "Escape" || stack.length === 0) return;
  const top = stack[stack.length - 1];
  e.stopImmediatePropagation();
  e.preventDefault();
  top.current?.();
}

// handlerRef: a ref whose current value is called on Escape (the latest one passed).
export function pushEscapeLayer(handlerRef) {
  if (!installed && typeof window !== "undefined") {
    window.addEventListener("keydown", onKeyDown, true);
    installed = true;
  }
  stack.push(handlerRef);
  return () => {
    const i = stack.lastIndexOf(handlerRef);
    if (i >= 0) stack.splice(i, 1);
  };
}
