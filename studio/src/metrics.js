// Metrics: queries per second and latency percentiles from /stats.json every 2 s, memory and
// uptime from /metrics.json; charts are inline SVG.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api.js';
import { ErrorText, bytes, html } from './ui.js';

const POINTS = 60;
const POLL_MS = 2000;

function Chart({ title, series, unit }) {
  const w = 320;
  const h = 120;
  const all = series.flatMap((s) => s.values);
  const max = Math.max(1e-9, ...all);
  const line = (raw) => {
    const values = raw.length === 1 ? [raw[0], raw[0]] : raw;
    return values.map((v, i) => `${(i / Math.max(1, values.length - 1)) * w},${h - 2 - (v / max) * (h - 4)}`).join(' ');
  };
  return html`<figure class="chart">
    <figcaption>${title} <span class="muted">(max ${max.toFixed(2)} ${unit})</span></figcaption>
    <svg viewBox=${`0 0 ${w} ${h}`} role="img" aria-label=${`${title} chart`} preserveAspectRatio="none">
      ${series.map((s) => html`<polyline fill="none" stroke=${s.color} stroke-width="2" points=${line(s.values)} />`)}
    </svg>
    <p>${series.map((s) => html`<span class="legend" style=${`color:${s.color}`}>${s.name}: ${(s.values.at(-1) ?? 0).toFixed(2)} ${unit} </span>`)}</p>
  </figure>`;
}

export function MetricsScreen() {
  const [history, setHistory] = useState({ qps: [], p50: [], p95: [], p99: [] });
  const [system, setSystem] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let last = null;
    let stopped = false;
    const poll = async () => {
      try {
        const [stats, metrics] = await Promise.all([api('/stats.json'), api('/metrics.json')]);
        if (stopped) return;
        const now = performance.now();
        const total = Number(stats?.queries?.total ?? 0);
        const qps = last ? Math.max(0, (total - last.total) / ((now - last.at) / 1000)) : 0;
        last = { total, at: now };
        const lat = stats?.queries?.latency_ms ?? {};
        const push = (arr, v) => [...arr, Number(v) || 0].slice(-POINTS);
        setHistory((old) => ({ qps: push(old.qps, qps), p50: push(old.p50, lat.p50), p95: push(old.p95, lat.p95), p99: push(old.p99, lat.p99) }));
        setSystem(metrics);
        setError(null);
      } catch (e) {
        if (!stopped) setError(e);
      }
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, []);
  return html`<section>
    <h1>Metrics</h1>
    <${ErrorText} error=${error} />
    <div class="charts">
      <${Chart} title="Queries per second" unit="q/s" series=${[{ name: 'queries/s', color: '#3b5bdb', values: history.qps }]} />
      <${Chart} title="Latency" unit="ms" series=${[
        { name: 'p50', color: '#2f9e44', values: history.p50 },
        { name: 'p95', color: '#f08c00', values: history.p95 },
        { name: 'p99', color: '#e03131', values: history.p99 }]} />
    </div>
    ${system && html`<dl class="facts">
      <dt>Resident memory</dt><dd>${bytes(system.typesense_memory_resident_bytes)}</dd>
      <dt>System memory used</dt><dd>${bytes(system.system_memory_used_bytes)} of ${bytes(system.system_memory_total_bytes)}</dd>
      <dt>Uptime</dt><dd>${Math.floor(Number(system.uptime_seconds) / 60)} min ${Number(system.uptime_seconds) % 60} s</dd>
    </dl>`}
  </section>`;
}
