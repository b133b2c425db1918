// Runs fn over the items with at most `limit` calls in flight, each worker taking the next item
// as soon as its last one settles; resolves when all have run.
export async function runWorkerPool(items, limit, fn) {
  const list = Array.isArray(items) ? items : [];
  const n = Math.max(1, Math.floor(Number(limit) || 0));
  let next = 0;
  const worker = async () => {
    while (next < list.length) {
      const i = next++;
      await fn(list[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(n, list.length) }, worker));
}
