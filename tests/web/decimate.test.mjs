// The chart's reduction of recorded series to what it draws (tools/web/decimate.js), without a
// browser: min/max per pixel column keeps every column's extremes, in the order they occur, and
// few points in view are drawn as they are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chartData, decimateMinMax, mergeRaw, spanOf } from '../../tools/web/decimate.js';

function series(name, n, dt, f, t0 = 0) {
  const times = new Float64Array(n);
  const values = new Float64Array(n);
  for (let i = 0; i < n; ++i) {
    times[i] = t0 + i * dt;
    values[i] = f(i);
  }
  return { name, times, values, length: n };
}

test('min/max per column keeps the extremes of every column in the order they occur', () => {
  // 100 000 samples of a noisy sine over 10 s on 500 columns.
  const s = series('a', 100000, 1e-4, (i) => Math.sin(i / 5000) + ((i * 7919) % 13) / 100);
  const cols = 500;
  const out = decimateMinMax(s, 0, 10, cols, new Array(2 * cols));
  assert.equal(out.length, 1000);
  const w = 10 / cols;
  for (let c = 0; c < cols; ++c) {
    let min = Infinity;
    let max = -Infinity;
    let minAt = -1;
    let maxAt = -1;
    for (let i = 0; i < s.length; ++i) {
      const col = Math.min(cols - 1, Math.floor(s.times[i] / w));
      if (col !== c) continue;
      if (s.values[i] < min) [min, minAt] = [s.values[i], i];
      if (s.values[i] > max) [max, maxAt] = [s.values[i], i];
    }
    const pair = minAt <= maxAt ? [min, max] : [max, min];
    assert.deepEqual([out[2 * c], out[2 * c + 1]], pair, `column ${c}`);
  }
});

test('a column without samples is null, and the series extremes survive any zoom', () => {
  const s = series('gap', 1000, 0.01, (i) => (i === 600 ? 99 : i % 10));
  const out = decimateMinMax(s, -5, 15, 100, new Array(200));
  assert.equal(out[0], null); // -5 s .. -4.8 s: before the first sample
  assert.equal(out[199], null);
  assert.equal(Math.max(...out.filter((v) => v !== null)), 99);
  assert.equal(Math.min(...out.filter((v) => v !== null)), 0);
});

test('few points in view are drawn as they are, merged on the union of their time stamps', () => {
  const a = series('a', 5, 1, (i) => i); // 0 1 2 3 4 at t = 0..4
  const b = series('b', 3, 1.5, (i) => 10 * i); // 0 10 20 at t = 0, 1.5, 3
  const [xs, ya, yb] = mergeRaw([a, b], 0, 4);
  assert.deepEqual(xs, [0, 1, 1.5, 2, 3, 4]);
  assert.deepEqual(ya, [0, 1, null, 2, 3, 4]);
  assert.deepEqual(yb, [0, null, 10, null, 20, null]);
  const { raw } = chartData([a, b], 0, 4, 100);
  assert.equal(raw, true);
  assert.deepEqual(spanOf([a, b]), [0, 4]);
});

test('32 series x 100 000 samples give 2 points per column each, the full data only on zoom', () => {
  const list = Array.from({ length: 32 }, (_, k) => series(`s${k}`, 100000, 1e-4, (i) => k + Math.sin(i / 1000)));
  const t0 = performance.now();
  const all = chartData(list, 0, 10, 1000);
  const ms = performance.now() - t0;
  assert.equal(all.raw, false);
  assert.equal(all.data.length, 33);
  for (const col of all.data) assert.equal(col.length, 2000);
  assert.ok(ms < 2000, `decimating 3.2 M samples took ${ms} ms`);
  // Zoomed in to 10 ms: 100 samples per series, 3200 in all, fewer than 4 per column.
  const zoom = chartData(list, 5, 5.0099, 1000);
  assert.equal(zoom.raw, true);
  const [xs, first] = zoom.data;
  assert.equal(xs.length, 102); // the 100 samples in view and one on each side
  assert.equal(first[1], list[0].values[50000]);
});
