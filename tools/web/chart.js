// The chart: uPlot charts over one time axis. Two layouts, chosen by the user: "axes", one chart
// whose signals share a y axis per unit; "lanes", one chart per signal stacked, their cursors and
// time axes kept together by uPlot's cursor sync and the shared view. BOOL signals are digital
// lanes in both (thin bands at the bottom in "axes"). Two measurement cursors A and B, wheel zoom,
// pan (Shift + drag, PageUp/PageDown), y zoom (Shift + wheel, arrow up/down) and the keys of
// `keyHelp`. What each chart draws comes from decimate.js: the recorded points when few are in
// view, min/max per pixel column otherwise.
/* global uPlot */
import { chartData, spanOf } from './decimate.js';
import { formatNumber, statsBetween, valueAt } from './util.js';

const SYNC_KEY = 'ovtrace';
const AXES_HEIGHT = 380;
const LANE_HEIGHT = 120;
const DIGITAL_LANE_HEIGHT = 64;
const TIME_AXIS_HEIGHT = 80; // the time axis with its ticks and label, under the last lane

export const keyHelp = 'Keys on the chart: ← → move the active cursor (Shift: 10×), A / B choose the cursor, + − zoom the time, ' +
    'PageUp / PageDown pan, ↑ ↓ zoom the y axes, 0 full view.';

export class Chart {
  // container: the element the charts go into; onCursor: called when a cursor moves or the view
  // changes, so the page can show the measurement.
  constructor(container, { onChange = () => {}, onHover = () => {}, onView = () => {} } = {}) {
    this.container = container;
    this.onChange = onChange;
    this.onHover = onHover;
    this.onView = onView; // (view, columns) after each redraw: the page may fetch that range again
    this.mode = 'axes';
    this.series = []; // {name, times, values, length, unit, type, colour, digital, dash}
    this.marks = []; // {x, kind: 'trigger' | 'forced', label}
    this.plots = [];
    this.view = null;
    this.yZoom = 1;
    this.cursors = { a: null, b: null };
    this.active = 'a';
    this.raw = true;
    this.follow = 0; // > 0: the view keeps the last `follow` seconds (live view)
    this.xLabel = 's from trigger';
    this.setting = false;
    this.bindKeys();
  }

  get main() {
    return this.plots[0] || null;
  }

  width() {
    return Math.max(280, this.container.clientWidth || 800);
  }

  // Pixel columns of the plot area: the resolution a series needs for the chart.
  columns() {
    return Math.max(100, Math.floor(this.main ? this.main.bbox.width / devicePixelRatio : 0) || this.width());
  }

  // Replaces the signals; keeps the view when asked (live updates), else shows all.
  setSeries(series, marks = [], { keepView = false } = {}) {
    const sameShape = this.series.length === series.length && this.series.every((s, i) => s.name === series[i].name && s.digital === series[i].digital);
    this.series = series;
    this.marks = marks;
    if (!keepView) this.view = null;
    if (!sameShape || !this.plots.length) this.build();
    this.redraw(!keepView);
  }

  setMode(mode) {
    if (mode === this.mode) return;
    this.mode = mode;
    this.build();
    this.redraw(false);
  }

  // ---- building the uPlot charts ----

  groups() {
    // Scale keys: analog signals by unit (a signal without a unit keeps a scale of its own).
    const analog = this.series.map((s, i) => ({ s, i })).filter((x) => !x.s.digital);
    const digital = this.series.map((s, i) => ({ s, i })).filter((x) => x.s.digital);
    const units = new Map();
    for (const { s, i } of analog) {
      // Signals without a unit share one axis too (32 axes would leave no room for the
      // chart); the lanes show each on its own.
      const key = `${s.axis || 'u'}:${s.unit}`;
      if (!units.has(key)) units.set(key, { key, unit: s.axis ? `${s.axis} ${s.unit}`.trim() : s.unit, members: [] });
      units.get(key).members.push(i);
    }
    return { analog, digital, units: [...units.values()] };
  }

  seriesOpts(s, scale) {
    const opts = {
      label: s.name,
      stroke: s.colour,
      width: s.digital ? 1.5 : 1.25,
      spanGaps: true,
      points: { show: false },
      scale,
      dash: s.dash,
      value: (u, v, k, idx) => {
        // Where the signal has no sample at the cursor's time stamp: its last one before.
        const col = u.data[k];
        for (let j = idx, n = 0; v == null && j > 0 && n < 5000; ++n) v = col[--j];
        return formatNumber(v, s.type, s.unit);
      },
    };
    if (s.digital && typeof uPlot !== 'undefined' && uPlot.paths && uPlot.paths.stepped) opts.paths = uPlot.paths.stepped({ align: 1 });
    return opts;
  }

  // A y range that leaves room below for `bottom` (a fraction of the height) and honours y zoom.
  yRange(bottom) {
    return (u, min, max) => {
      if (min == null || max == null || !Number.isFinite(min) || !Number.isFinite(max)) return [0, 1];
      let lo = min;
      let hi = max;
      if (hi - lo < 1e-12) {
        const d = Math.abs(hi) * 0.05 || 0.5;
        lo -= d;
        hi += d;
      }
      const pad = (hi - lo) * 0.05;
      lo -= pad;
      hi += pad;
      if (this.yZoom !== 1) {
        const mid = (lo + hi) / 2;
        const half = (hi - lo) / 2 / this.yZoom;
        lo = mid - half;
        hi = mid + half;
      }
      if (bottom > 0) lo -= ((hi - lo) * bottom) / (1 - bottom);
      return [lo, hi];
    };
  }

  build() {
    for (const p of this.plots) p.destroy();
    this.plots = [];
    this.container.replaceChildren();
    this.laneSeries = [];
    if (typeof uPlot === 'undefined') return;
    const { analog, digital, units } = this.groups();
    if (this.mode === 'axes') {
      const nd = digital.length;
      const band = nd ? Math.min(0.08, 0.32 / nd) : 0;
      const scales = { x: { time: false } };
      const series = [{ label: this.xLabel, value: (u, v) => (v == null ? '–' : formatNumber(v, 'LREAL', 's')) }];
      const axes = [{ label: this.xLabel }];
      const order = [];
      units.forEach((g, k) => {
        scales[g.key] = { auto: true, range: this.yRange(nd * band) };
        const first = this.series[g.members[0]];
        const label = g.unit ? `${g.unit}` : g.members.length === 1 ? first.name : 'no unit';
        axes.push({ scale: g.key, side: k % 2 ? 1 : 3, label, stroke: g.members.length === 1 ? first.colour : '#1c2430', grid: { show: k === 0 },
          values: (u, ticks) => ticks.map((t) => formatNumber(t, 'REAL')) });
      });
      for (const { s, i } of analog) {
        const g = units.find((x) => x.members.includes(i));
        series.push(this.seriesOpts(s, g.key));
        order.push(i);
      }
      digital.forEach(({ s, i }, j) => {
        // v = 0 at the bottom of band j, v = 1 near its top.
        const p0 = j * band + 0.2 * band;
        const p1 = (j + 1) * band - 0.15 * band;
        const span = 1 / (p1 - p0);
        scales[`d:${s.name}`] = { auto: false, range: () => [-p0 * span, -p0 * span + span] };
        series.push(this.seriesOpts(s, `d:${s.name}`));
        order.push(i);
      });
      if (!analog.length) axes.push({ scale: digital.length ? `d:${digital[0].s.name}` : 'y', show: false });
      this.laneSeries.push(order);
      this.plots.push(this.makePlot({ scales, series, axes, height: AXES_HEIGHT, bands: digital.map((d, j) => ({ name: d.s.name, colour: d.s.colour, j, band })) }));
    } else {
      // A lane per data point; an overlaid recording's copy shares its original's lane.
      const lanes = [];
      for (const { s: sig, i } of [...analog, ...digital]) {
        const key = sig.lane || sig.name;
        let lane = lanes.find((l) => l.key === key);
        if (!lane) lanes.push((lane = { key, members: [] }));
        lane.members.push(i);
      }
      lanes.forEach((lane, k) => {
        const last = k === lanes.length - 1;
        const first = this.series[lane.members[0]];
        const digitalLane = lane.members.every((i) => this.series[i].digital);
        const scales = { x: { time: false }, y: digitalLane ? { auto: false, range: [-0.2, 1.2] } : { auto: true, range: this.yRange(0) } };
        const series = [{ label: this.xLabel, value: (u, v) => (v == null ? '–' : formatNumber(v, 'LREAL', 's')) },
          ...lane.members.map((i) => this.seriesOpts(this.series[i], 'y'))];
        const axes = [
          { label: last ? this.xLabel : undefined, show: true, size: last ? 50 : 24, values: last ? undefined : () => [] },
          { scale: 'y', label: first.unit || '', size: 60, values: digitalLane ? () => ['0', '1'] : (u, t) => t.map((x) => formatNumber(x, 'REAL')),
            splits: digitalLane ? () => [0, 1] : undefined },
        ];
        this.laneSeries.push(lane.members);
        // The last lane carries the time axis below its plot.
        this.plots.push(this.makePlot({ scales, series, axes, height: (digitalLane ? DIGITAL_LANE_HEIGHT : LANE_HEIGHT) + (last ? TIME_AXIS_HEIGHT : 0) }));
      });
    }
    window.ovtracePlot = this.main;
  }

  makePlot({ scales, series, axes, height, bands = [] }) {
    const el = document.createElement('div');
    el.className = this.mode === 'lanes' ? 'lane lanes' : 'lane';
    this.container.append(el);
    const chart = this;
    const opts = {
      width: this.width(),
      height,
      scales,
      series,
      axes,
      legend: { live: true },
      cursor: {
        sync: { key: SYNC_KEY, setSeries: false },
        drag: { x: true, y: false, setScale: true },
        bind: { dblclick: () => () => (chart.fullView(), null) },
      },
      hooks: {
        draw: [(u) => chart.drawMarks(u, bands)],
        setScale: [(u, key) => {
          if (key !== 'x' || chart.setting) return;
          const x0 = u.scales.x.min;
          const x1 = u.scales.x.max;
          if (chart.view && x0 === chart.view[0] && x1 === chart.view[1]) return;
          chart.follow = 0;
          chart.view = [x0, x1];
          setTimeout(() => chart.redraw(false), 0);
        }],
        setCursor: [(u) => {
          const i = u.cursor.idx;
          if (i == null || !u.data[0] || u.data[0][i] == null) return;
          chart.onHover(u.data[0][i]);
        }],
      },
    };
    const data = [[], ...series.slice(1).map(() => [])];
    const u = new uPlot(opts, data, el);
    this.bindMouse(u);
    return u;
  }

  // Trigger (solid red) and forced start (dashed violet), the two measurement cursors with the
  // range between them, the names of the digital bands.
  drawMarks(u, bands) {
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    const px = devicePixelRatio;
    const inside = (x) => x >= left && x <= left + width;
    ctx.save();
    ctx.font = `${11 * px}px system-ui, sans-serif`;
    for (const m of this.marks) {
      const x = u.valToPos(m.x, 'x', true);
      if (!inside(x)) continue;
      const forced = m.kind === 'forced';
      ctx.strokeStyle = forced ? '#8250df' : '#d1242f';
      ctx.fillStyle = ctx.strokeStyle;
      ctx.lineWidth = 1.5 * px;
      ctx.setLineDash(forced ? [3 * px, 3 * px] : []);
      ctx.beginPath();
      ctx.moveTo(x, top);
      ctx.lineTo(x, top + height);
      ctx.stroke();
      ctx.setLineDash([]);
      if (u === this.plots[0]) ctx.fillText(m.label || (forced ? 'forced start' : 'trigger'), x + 4 * px, top + 12 * px);
    }
    const xa = this.cursors.a == null ? null : u.valToPos(this.cursors.a, 'x', true);
    const xb = this.cursors.b == null ? null : u.valToPos(this.cursors.b, 'x', true);
    if (xa != null && xb != null) {
      ctx.fillStyle = 'rgba(31,111,235,0.07)';
      const l = Math.max(left, Math.min(xa, xb));
      const r = Math.min(left + width, Math.max(xa, xb));
      if (r > l) ctx.fillRect(l, top, r - l, height);
    }
    for (const [name, x] of [['A', xa], ['B', xb]]) {
      if (x == null || !inside(x)) continue;
      ctx.strokeStyle = '#0b3d91';
      ctx.fillStyle = '#0b3d91';
      ctx.lineWidth = (this.active === name.toLowerCase() ? 2 : 1) * px;
      ctx.beginPath();
      ctx.moveTo(x, top);
      ctx.lineTo(x, top + height);
      ctx.stroke();
      ctx.fillText(name, x + 3 * px, top + height - 4 * px);
    }
    for (const b of bands) {
      ctx.fillStyle = b.colour;
      const y = top + height - (b.j + 0.55) * b.band * height;
      ctx.fillText(b.name, left + 4 * px, y);
    }
    ctx.restore();
  }

  // ---- the data in view ----

  redraw(resetView) {
    if (!this.plots.length) return;
    const span = spanOf(this.series);
    if (!span) {
      for (const u of this.plots) u.setData([[], ...u.series.slice(1).map(() => [])]);
      return;
    }
    if (this.follow > 0) this.view = [Math.max(span[0], span[1] - this.follow), Math.max(span[1], span[0] + 1e-3)];
    if (resetView || !this.view) this.view = [span[0], span[1] > span[0] ? span[1] : span[0] + 1];
    const cols = this.columns();
    const { data, raw } = chartData(this.series, this.view[0], this.view[1], cols);
    this.raw = raw;
    this.setting = true;
    try {
      this.plots.forEach((u, k) => {
        const cols = [data[0], ...this.laneSeries[k].map((i) => data[i + 1])];
        u.setData(cols, false);
        u.setScale('x', { min: this.view[0], max: this.view[1] });
      });
    } finally {
      this.setting = false;
    }
    for (const u of this.plots) u.ovtraceRaw = raw;
    document.body.dataset.plotRaw = String(raw);
    if (this.follow <= 0) this.onView(this.view, cols);
  }

  resize() {
    for (const u of this.plots) u.setSize({ width: this.width(), height: u.height });
    this.redraw(false);
  }

  fullView() {
    this.view = null;
    this.yZoom = 1;
    this.follow = 0;
    this.redraw(true);
    this.onChange();
  }

  zoomX(factor, centre) {
    if (!this.view) return;
    const [x0, x1] = this.view;
    const c = centre ?? (this.cursors[this.active] ?? (x0 + x1) / 2);
    const w = (x1 - x0) * factor;
    const f = (c - x0) / (x1 - x0 || 1);
    this.follow = 0;
    this.view = [c - f * w, c - f * w + w];
    this.redraw(false);
    this.onChange();
  }

  pan(fraction) {
    if (!this.view) return;
    const d = (this.view[1] - this.view[0]) * fraction;
    this.follow = 0;
    this.view = [this.view[0] + d, this.view[1] + d];
    this.redraw(false);
    this.onChange();
  }

  zoomY(factor) {
    this.yZoom = Math.min(1e6, Math.max(1e-3, this.yZoom * factor));
    this.redraw(false);
  }

  // ---- the measurement cursors ----

  setCursor(which, t) {
    this.cursors[which] = t;
    this.active = which;
    for (const u of this.plots) u.redraw(false, false);
    this.onChange();
  }

  // Δt and, per signal, the values at A and B, their difference and min/max/mean/RMS between.
  measure() {
    const { a, b } = this.cursors;
    if (a == null || b == null) return null;
    const rows = this.series.map((s) => {
      const va = valueAt(s, a);
      const vb = valueAt(s, b);
      const st = statsBetween(s, a, b);
      return { name: s.name, unit: s.unit, type: s.type, colour: s.colour, a: va, b: vb, delta: va == null || vb == null ? null : vb - va, ...st };
    });
    return { a, b, dt: b - a, rows };
  }

  // ---- mouse and keys ----

  bindMouse(u) {
    const over = u.over;
    const root = u.root;
    const xOf = (e) => u.posToVal(e.clientX - over.getBoundingClientRect().left, 'x');
    const pxOf = (t) => u.valToPos(t, 'x');
    over.addEventListener('wheel', (e) => {
      e.preventDefault();
      const d = e.deltaY || e.deltaX;
      if (!d) return;
      if (e.shiftKey) this.zoomY(d > 0 ? 1 / 1.25 : 1.25);
      else this.zoomX(d > 0 ? 1.25 : 0.8, xOf(e));
    }, { passive: false });
    // In the capture phase, before uPlot's own drag zoom: Shift + drag pans, a drag that starts
    // on a measurement cursor moves it.
    root.addEventListener('mousedown', (e) => {
      if (!over.contains(e.target) || e.button !== 0) return;
      const x = e.clientX - over.getBoundingClientRect().left;
      const near = ['a', 'b'].find((k) => this.cursors[k] != null && Math.abs(pxOf(this.cursors[k]) - x) <= 6);
      if (!e.shiftKey && !near) return;
      e.stopPropagation();
      e.preventDefault();
      const startX = e.clientX;
      const startView = this.view && [...this.view];
      const move = (ev) => {
        if (near) this.setCursor(near, xOf(ev));
        else if (startView) {
          const d = ((ev.clientX - startX) / over.clientWidth) * (startView[1] - startView[0]);
          this.follow = 0;
          this.view = [startView[0] - d, startView[1] - d];
          this.redraw(false);
        }
      };
      const up = () => {
        window.removeEventListener('mousemove', move, true);
        window.removeEventListener('mouseup', up, true);
        this.onChange();
      };
      window.addEventListener('mousemove', move, true);
      window.addEventListener('mouseup', up, true);
    }, true);
    // A click places the active cursor, then makes the other one active (a double click, the
    // full view, places none).
    let clickTimer = null;
    let downAt = null;
    over.addEventListener('mousedown', (e) => (downAt = e.clientX));
    over.addEventListener('click', (e) => {
      if (downAt === null || Math.abs(e.clientX - downAt) > 3) return;
      const t = xOf(e);
      clearTimeout(clickTimer);
      clickTimer = setTimeout(() => {
        this.setCursor(this.active, t);
        this.active = this.active === 'a' ? 'b' : 'a';
      }, 250);
    });
    over.addEventListener('dblclick', () => clearTimeout(clickTimer));
  }

  bindKeys() {
    this.container.tabIndex = 0;
    this.container.addEventListener('keydown', (e) => {
      if (!this.view) return;
      const step = ((this.view[1] - this.view[0]) / (this.main ? this.main.bbox.width / devicePixelRatio : 800)) * (e.shiftKey ? 10 : 1);
      const k = e.key;
      let handled = true;
      if (k === 'ArrowLeft' || k === 'ArrowRight') {
        const c = this.cursors[this.active] ?? (this.view[0] + this.view[1]) / 2;
        this.setCursor(this.active, c + (k === 'ArrowLeft' ? -step : step));
      } else if (k === 'a' || k === 'A' || k === 'b' || k === 'B') {
        this.active = k.toLowerCase();
        if (this.cursors[this.active] == null) this.setCursor(this.active, (this.view[0] + this.view[1]) / 2);
        else this.setCursor(this.active, this.cursors[this.active]);
      } else if (k === '+' || k === '=') this.zoomX(0.5);
      else if (k === '-' || k === '_') this.zoomX(2);
      else if (k === 'PageUp') this.pan(-0.25);
      else if (k === 'PageDown') this.pan(0.25);
      else if (k === 'ArrowUp') this.zoomY(1.25);
      else if (k === 'ArrowDown') this.zoomY(0.8);
      else if (k === '0' || k === 'Home') this.fullView();
      else handled = false;
      if (handled) e.preventDefault();
    });
  }
}
