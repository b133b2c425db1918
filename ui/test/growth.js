// How a reader's time grows with its input: the best of a few runs on an input of size n and
// on one four times larger. A linear reader gives about 4, a quadratic one 16; callers
// compare the ratio generously, never a time against a fixed limit.
export function growth(read, make, n) {
  const best = (input) => {
    let least = Infinity;
    for (let round = 0; round < 5; round++) {
      const t0 = performance.now();
      read(input);
      least = Math.min(least, performance.now() - t0);
    }
    return Math.max(least, 0.05);
  };
  const small = make(n);
  const large = make(4 * n);
  best(small); // warm the code up before anything counts
  return best(large) / best(small);
}
