// Crash cycles with a full disk beside field discovery (runDiskFullDiscoveryCycles in
// tests/api/crash_cycles.mjs): writes refused while the disk is full change nothing, and every
// acknowledged write comes back whole, its discovered fields included, after SIGTERM and after
// SIGKILL. HALVEX_CRASH_SEED picks other moments and choices.
import { test } from 'node:test';
import { runDiskFullDiscoveryCycles } from './crash_cycles.mjs';

const seed = Number(process.env.HALVEX_CRASH_SEED ?? 20261214);

test(`a full disk beside field discovery loses no acknowledged field and keeps no refused write (seed ${seed})`, async () => {
  await runDiskFullDiscoveryCycles({ seed: seed + 3, cycles: 4, signals: ['SIGTERM', 'SIGKILL'] });
});
