// The page's globals outside a browser, for the page benchmarks: local storage held in
// memory, no desktop shell. Returns the storage's map, so a run can start from empty.
export function installMemoryStorage() {
  const memory = new Map();
  globalThis.localStorage = {
    getItem: (k) => (memory.has(k) ? memory.get(k) : null),
    setItem: (k, v) => memory.set(k, String(v)),
    removeItem: (k) => memory.delete(k),
    clear: () => memory.clear(),
  };
  return memory;
}
