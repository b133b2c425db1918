// Escape closes only the topmost open dialog. One capturing listener on the window hands
// the key to the top layer and keeps it from every other listener. The top layer is the
// one with the highest level (a confirmation stands above a modal whatever opened
// first), and among equals the newest.
const stack = [];
let installed = false;

function top() {
  let best = null;
  for (const entry of stack) if (!best || entry.level >= best.level) best = entry;
  return best;
}

function onKeyDown(e) {
  if (e.key !== "Escape") return;
  const layer = top();
  if (!layer) return;
  e.stopImmediatePropagation();
  e.preventDefault();
  layer.handlerRef.current?.();
}

export const LAYER = Object.freeze({ dialog: 50, confirm: 70 });

// handlerRef: a ref whose current value is called on Escape (the latest one passed).
export function pushEscapeLayer(handlerRef, level = LAYER.dialog) {
  if (!installed && typeof window !== "undefined") {
    window.addEventListener("keydown", onKeyDown, true);
    installed = true;
  }
  const entry = { handlerRef, level };
  stack.push(entry);
  return () => {
    const i = stack.indexOf(entry);
    if (i >= 0) stack.splice(i, 1);
  };
}
