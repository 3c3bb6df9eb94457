// The long run of the busy ingest-delete workload (tests/api/ingest_delete_cycles.mjs), not
// part of CI: SIGKILL cycles of 3-8 s on one data directory.
// node tests/ingest_delete_soak.mjs [CYCLES=40] [SEED=random]; HALVEX_BIN names the binary
// (default build/release/src/app/halvex).
import { runBusyIngestDeleteCycles } from './api/ingest_delete_cycles.mjs';

const cycles = Number(process.argv[2] ?? 40);
const seed = Number(process.argv[3] ?? Math.floor(Math.random() * 2 ** 31));
console.log(`ingest delete soak: ${cycles} cycles, seed ${seed}`);
const started = Date.now();
try {
  const args = (process.env.HALVEX_SOAK_ARGS ?? '').split(' ').filter((a) => a !== '');
  await runBusyIngestDeleteCycles({ seed, cycles, args, log: (line) => console.log(line) });
  console.log(`passed: ${cycles} cycles, ${((Date.now() - started) / 1000).toFixed(0)} s`);
  process.exit(0);
} catch (err) {
  console.error(`FAILED (seed ${seed}): ${err.message}`);
  process.exit(1);
}
