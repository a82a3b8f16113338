// Turning recorded series into what the chart draws. A series is {times, values, length}: times in
// seconds (relative to the chart's zero), ascending; values numbers. Only the first `length`
// entries count (the arrays grow in chunks).
//
// The chart needs one shared x array. When the points in view are few they are drawn as they are,
// merged on the union of their time stamps. Otherwise every series is reduced to its minimum and
// maximum per pixel column, on a grid of two x positions per column that all series share, so
// that a chart of 32 series x 100 000 samples draws 2 x width points per series whatever the span.

// The first index i in [0, n) with a[i] >= x (n when none).
export function lowerBound(a, x, n) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (a[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The first index i in [0, n) with a[i] > x (n when none).
export function upperBound(a, x, n) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (a[mid] <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The index range [from, to) of a series within [x0, x1], with one point more on each side so that
// the lines reach the edges of the view.
export function rangeOf(s, x0, x1) {
  const from = Math.max(0, lowerBound(s.times, x0, s.length) - 1);
  const to = Math.min(s.length, upperBound(s.times, x1, s.length) + 1);
  return [from, to];
}

// Min/max per column: for column c of `cols` columns over [x0, x1] the series' minimum and maximum
// there, in the order they occur, at x positions x0 + (c + 0.25) w and x0 + (c + 0.75) w; null in
// both for a column without samples.
export function decimateMinMax(s, x0, x1, cols, out) {
  const w = (x1 - x0) / cols;
  out.fill(null);
  if (!(w > 0)) return out;
  const from = lowerBound(s.times, x0, s.length);
  const to = upperBound(s.times, x1, s.length);
  const t = s.times;
  const v = s.values;
  let col = -1;
  let min = 0;
  let max = 0;
  let minAt = 0;
  let maxAt = 0;
  const flush = () => {
    if (col < 0) return;
    if (minAt <= maxAt) {
      out[2 * col] = min;
      out[2 * col + 1] = max;
    } else {
      out[2 * col] = max;
      out[2 * col + 1] = min;
    }
  };
  for (let i = from; i < to; ++i) {
    let c = Math.floor((t[i] - x0) / w);
    if (c >= cols) c = cols - 1;
    const y = v[i];
    if (y === null || Number.isNaN(y)) continue;
    if (c !== col) {
      flush();
      col = c;
      min = max = y;
      minAt = maxAt = i;
    } else if (y < min) {
      min = y;
      minAt = i;
    } else if (y > max) {
      max = y;
      maxAt = i;
    }
  }
  flush();
  return out;
}

// The shared x grid of decimateMinMax.
export function columnGrid(x0, x1, cols) {
  const xs = new Float64Array(2 * cols);
  const w = (x1 - x0) / cols;
  for (let c = 0; c < cols; ++c) {
    xs[2 * c] = x0 + (c + 0.25) * w;
    xs[2 * c + 1] = x0 + (c + 0.75) * w;
  }
  return xs;
}

// The points of all series within [x0, x1] as they are, on the union of their time stamps (null
// where a series has no sample at a time stamp).
export function mergeRaw(series, x0, x1) {
  const ranges = series.map((s) => rangeOf(s, x0, x1));
  const all = [];
  series.forEach((s, k) => {
    const [from, to] = ranges[k];
    for (let i = from; i < to; ++i) all.push(s.times[i]);
  });
  all.sort((a, b) => a - b);
  const xs = [];
  for (const x of all) if (xs.length === 0 || xs[xs.length - 1] !== x) xs.push(x);
  const columns = series.map((s, k) => {
    const ys = new Array(xs.length).fill(null);
    let [i, to] = ranges[k];
    let j = 0;
    for (; i < to; ++i) {
      while (xs[j] < s.times[i]) ++j;
      ys[j] = s.values[i];
    }
    return ys;
  });
  return [xs, ...columns];
}

// What the chart draws for the view [x0, x1] at `cols` pixel columns: the raw points when all
// series together have at most `rawLimit` of them in view (default 4 per column), the min/max
// columns otherwise. Returns {data, raw}.
export function chartData(series, x0, x1, cols, rawLimit = 4 * cols) {
  let inView = 0;
  for (const s of series) {
    const [from, to] = rangeOf(s, x0, x1);
    inView += to - from;
  }
  if (inView <= rawLimit) return { data: mergeRaw(series, x0, x1), raw: true };
  const xs = columnGrid(x0, x1, cols);
  const data = [Array.from(xs)];
  for (const s of series) data.push(decimateMinMax(s, x0, x1, cols, new Array(2 * cols)));
  return { data, raw: false };
}

// The full span of the series: [first, last] time stamp over all of them, null without samples.
export function spanOf(series) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of series) {
    if (s.length === 0) continue;
    lo = Math.min(lo, s.times[0]);
    hi = Math.max(hi, s.times[s.length - 1]);
  }
  return lo <= hi ? [lo, hi] : null;
}
