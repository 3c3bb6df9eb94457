// The long crash-consistency run, not part of CI: many SIGKILL and SIGTERM cycles on one data
// directory. node tests/crash_soak.mjs [CYCLES=50] [SEED=random]; HALVEX_BIN names the binary
// (default build/release/src/app/halvex).
import { runCrashCycles } from './api/crash_cycles.mjs';

const cycles = Number(process.argv[2] ?? 50);
const seed = Number(process.argv[3] ?? Math.floor(Math.random() * 2 ** 31));
console.log(`crash soak: ${cycles} cycles, seed ${seed}`);
const started = Date.now();
try {
  const summary = await runCrashCycles({
    seed,
    cycles,
    // Mostly SIGKILL; every fifth cycle a SIGTERM.
    signals: ['SIGKILL', 'SIGKILL', 'SIGKILL', 'SIGKILL', 'SIGTERM'],
    log: (line) => console.log(line),
  });
  console.log(`passed: ${summary.cycles} cycles, ${summary.writes} writes, `
    + `${summary.acknowledged} acknowledged, ${((Date.now() - started) / 1000).toFixed(0)} s`);
  process.exit(0);
} catch (err) {
  console.error(`FAILED (seed ${seed}): ${err.message}`);
  process.exit(1);
}
