// Crash cycles of the busy ingest-delete workload (tests/api/ingest_delete_cycles.mjs): an
// ingest feed with deletes beside automatic, requested and database compactions, snapshots,
// schema changes (the feed's own among them), single and by-filter writes, binary imports and
// ingest commits, each cycle ended by SIGKILL. Short here; the long run is
// tests/ingest_delete_soak.mjs. HALVEX_CRASH_SEED picks other moments and choices.
import { test } from 'node:test';
import { runBusyIngestDeleteCycles } from './ingest_delete_cycles.mjs';

const seed = Number(process.env.HALVEX_CRASH_SEED ?? 20261215);

test(`SIGKILL beside a busy server undoes no acknowledged ingest delete (seed ${seed})`, async () => {
  // The default flush interval (1 s); writes acknowledged 2.5 s before the kill must survive.
  await runBusyIngestDeleteCycles({ seed, cycles: 16, runMs: [2500, 4000], graceMs: 2500 });
});
