// The long clean-stop run, not part of CI: many SIGTERM cycles on one data directory, some while
// a seam holds a flush. node tests/stop_soak.mjs [CYCLES=40] [SEED=random]; HALVEX_BIN names the
// binary (default build/release/src/app/halvex).
import { runStopCycles } from './api/stop_cycles.mjs';

const cycles = Number(process.argv[2] ?? 40);
const seed = Number(process.argv[3] ?? Math.floor(Math.random() * 2 ** 31));
console.log(`stop soak: ${cycles} cycles, seed ${seed}`);
const started = Date.now();
try {
  const summary = await runStopCycles({ seed, cycles, runMs: [300, 4000], log: (line) => console.log(line) });
  console.log(`passed: ${summary.cycles} cycles, ${summary.writes} writes, ${summary.events} events, `
    + `${summary.flushes} flushes, held ${summary.held.overlay} overlay and ${summary.held.analytics} `
    + `analytics flushes, ${((Date.now() - started) / 1000).toFixed(0)} s`);
  process.exit(0);
} catch (err) {
  console.error(`FAILED (seed ${seed}): ${err.stack ?? err.message}`);
  process.exit(1);
}
