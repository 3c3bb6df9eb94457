// Clean stops at seeded random moments, some while a seam holds the overlay flush or an analytics
// flush: every acknowledged write and count is there after each start, each count once, and
// nothing deleted is back (tests/api/stop_cycles.mjs). HALVEX_STOP_SEED picks other moments and
// choices; the long run is tests/stop_soak.mjs.
import { test } from 'node:test';
import { runStopCycles } from './stop_cycles.mjs';

const seed = Number(process.env.HALVEX_STOP_SEED ?? 20270301);

test(`SIGTERM at random moments keeps every acknowledged write and count once (seed ${seed})`, async () => {
  await runStopCycles({ seed, cycles: 6 });
});
