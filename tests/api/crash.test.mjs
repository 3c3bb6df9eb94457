// Crash consistency: writers, a signal at a seeded random moment, a restart, and every
// document checked against what was sent and acknowledged (tests/api/crash_cycles.mjs).
// Some cycles make collections.json unreadable or remove it before the restart, create and stop
// beside it, and put it back (listAside). The last test adds the ingest-delete workload
// (runIngestDeleteCycles). HALVEX_CRASH_SEED picks other moments and choices; the long run is
// tests/crash_soak.mjs.
import { test } from 'node:test';
import { runCrashCycles, runIngestDeleteCycles, runSharedIdCycles } from './crash_cycles.mjs';

const seed = Number(process.env.HALVEX_CRASH_SEED ?? 20261214);

test(`SIGKILL at random moments loses no write acknowledged a flush interval earlier (seed ${seed})`, async () => {
  // A flush runs every 100 ms; writes acknowledged 5 s before the kill must survive it, so a
  // loaded machine that delays a flush by seconds does not fail the check.
  await runCrashCycles({ seed, cycles: 3, signals: ['SIGKILL'], graceMs: 5000, runMs: [5500, 7000],
    listAside: ['unreadable', null, 'missing'] });
});

test(`SIGTERM keeps every acknowledged write (seed ${seed})`, async () => {
  await runCrashCycles({ seed: seed + 1, cycles: 1, signals: ['SIGTERM'], listAside: ['missing'] });
});

test(`SIGKILL beside ingest deletes, compactions and snapshots undoes no acknowledged delete (seed ${seed})`, async () => {
  await runIngestDeleteCycles({ seed: seed + 2, cycles: 16 });
});

test(`SIGKILL and SIGTERM beside read-modify-writes of the ids ingest writes undo no acknowledged ingest write (seed ${seed})`, async () => {
  await runSharedIdCycles({ seed: seed + 3, cycles: 8 });
});
