// How a reader's time grows with its input: the best of a few timings on an input of size n
// and on one four times larger, each timing long enough to measure (the small input is read
// as many times as that takes, the large one as many times). A linear reader gives about 4,
// a quadratic one 16; callers compare the ratio generously, never a time against a limit.
//
// The timings are of this process's CPU time, not the wall clock: on a busy machine the wall
// clock also counts the time other processes held the CPU, which lands on one timing and not
// the other and made a linear reader look quadratic.
const cpuMs = typeof process !== "undefined" && process.cpuUsage
  ? () => {
      const { user, system } = process.cpuUsage();
      return (user + system) / 1000;
    }
  : () => performance.now();

export function growth(read, make, n) {
  const small = make(n);
  const large = make(4 * n);
  const timed = (input, reps) => {
    const t0 = cpuMs();
    for (let i = 0; i < reps; i++) read(input);
    return cpuMs() - t0;
  };
  let reps = 1;
  while (timed(small, reps) < 10 && reps < 65536) reps *= 2;
  const best = (input) => {
    let least = Infinity;
    for (let round = 0; round < 3; round++) least = Math.min(least, timed(input, reps));
    return least;
  };
  // What load still does (caches shared with other processes, the collector's threads) only
  // ever inflates a ratio: the least of up to eight attempts counts, and the attempts stop
  // once one is clearly linear.
  let ratio = Infinity;
  for (let attempt = 0; attempt < 8 && ratio >= 6; attempt++) ratio = Math.min(ratio, best(large) / best(small));
  return ratio;
}
