// glibc's malloc_stats of a running process, read through gdb; for the memory benchmarks.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const mb = (kb) => Number((kb / 1024).toFixed(1));

// glibc's malloc_stats of the process: its stderr is pointed at a file for the one call (the
// two descriptors stay open in the server: gdb cannot call close there). BENCH_MALLOC_RAW=1
// prints glibc's text too (every arena's bytes) on stderr.
export function mallocStats(pid) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-probe-'));
  const file = join(dir, 'stats');
  try {
    execFileSync('gdb', ['-p', String(pid), '-batch', '-nx',
      '-ex', 'set $saved = (int)dup(2)',
      '-ex', `set $out = (int)open("${file}", 577, 420)`,
      '-ex', 'call (int)dup2($out, 2)',
      '-ex', 'call (void)malloc_stats()',
      '-ex', 'call (int)dup2($saved, 2)'], { stdio: 'ignore' });
    const text = readFileSync(file, 'utf8');
    if (process.env.BENCH_MALLOC_RAW) console.error(text);
    const total = text.slice(text.indexOf('Total'));
    const num = (re) => Number(re.exec(total)?.[1] ?? NaN);
    return {
      arenas: (text.match(/^Arena \d+:/gm) ?? []).length,
      in_use_mb: mb(num(/in use bytes\s*=\s*(\d+)/) / 1024),
      system_mb: mb(num(/system bytes\s*=\s*(\d+)/) / 1024),
      mmap_mb: mb(Number(/max mmap bytes\s*=\s*(\d+)/.exec(text)?.[1] ?? NaN) / 1024),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

