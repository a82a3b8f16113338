// The page of `ovtrace serve`: the trace object and the records object through the HTTP interface
// of the object host. What it shows of the objects comes from their declarations and properties;
// which of them are the stored settings, with their stored texts, from the table of stored
// settings that the server hands out (GET /api/settings).
import { chartData, spanOf } from './decimate.js';

const TOKEN_HEADER = 'X-Ovtrace-Token';
const TRACE_INTERFACE = 'OvTrace2';
const RECORDS_INTERFACE = 'TraceHdaRecs';
const POLL_MS = 250; // the recorder state, about 4 times a second
const SLOW_POLL_EVERY = 8; // the lists (data points, triggers, events) every 2 s
const CHUNK = 20000; // values per series request; the server reads them with GetRecordedDataArray
const PARALLEL_SERIES = 4;
const PENDING = 0x9000ffff;

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

// ---- the HTTP interface ----

class ApiError extends Error {
  constructor(message, body) {
    super(message);
    this.body = body;
  }
}

async function api(method, path, body) {
  const headers = {};
  if (method !== 'GET') headers[TOKEN_HEADER] = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  let json = null;
  try {
    json = await response.json();
  } catch {
    json = null;
  }
  if (!response.ok) {
    const text = (json && (json.error || json.message)) || response.statusText;
    throw new ApiError(`${method} ${decodeURIComponent(path)}: HTTP ${response.status} ${text}`, json);
  }
  return json;
}

const enc = encodeURIComponent;
const objPath = (instance) => `/api/objects/${enc(instance)}`;

// ---- status words ----

const word = (s) => (Number(s) | 0) >>> 0;
const hex = (s) => '0x' + word(s).toString(16).toUpperCase().padStart(8, '0');
const isFailure = (s) => s !== undefined && s !== null && (Number(s) | 0) < 0 && word(s) !== PENDING;

function statusLine(result) {
  const parts = [result.statusHex || hex(result.status)];
  if (result.statusName) parts.push(result.statusName);
  // The logbook's newest text explains a failure; a pending call's outcome follows in the events.
  const text = isFailure(result.status) && (result.logbook || result.text || result.message);
  if (text) parts.push('– ' + text);
  else if (word(result.status) === PENDING) parts.push('(pending: the outcome follows in the events)');
  return parts.join(' ');
}

function showError(message) {
  $('error-text').textContent = message;
  $('error').hidden = false;
}
$('error-close').onclick = () => ($('error').hidden = true);

// A host answer: a failing status shows as the error; returns the answer.
function checked(what, result) {
  if (result && isFailure(result.status)) {
    const line = `${what}: ${statusLine(result)}`;
    showError(line);
    throw new ApiError(line, result);
  }
  return result;
}

async function guarded(fn) {
  try {
    return await fn();
  } catch (e) {
    if (!(e instanceof ApiError) || !$('error-text').textContent.includes(e.message)) showError(e.message);
    return undefined;
  }
}

// ---- declarations ----

// The declaration tree in one shape whatever the server's field names: {variables: Map name ->
// {name, type, iec, items, count, hda, writable}, methods: Map name -> {name, args}, enums: Map}.
function normalizeDeclaration(tree) {
  const enums = new Map();
  for (const e of tree.enumerations || tree.enums || []) {
    const items = (e.items || e.values || []).map((i) => ({ name: i.name, value: Number(i.value) }));
    enums.set(e.name, items);
  }
  const variables = new Map();
  for (const v of tree.variables || tree.properties || []) {
    const type = v.type || v.typeName || '';
    let items = v.items || v.enumeration || v.enumerationItems || null;
    if (items && !Array.isArray(items)) items = items.items || null;
    if (!items && enums.has(type)) items = enums.get(type);
    variables.set(v.name, {
      name: v.name,
      type,
      iec: v.iecType || v.iec || type,
      items: items ? items.map((i) => ({ name: i.name, value: Number(i.value) })) : null,
      count: v.elementCount ?? v.elements ?? v.count ?? 0,
      hda: !!(v.hda || v.historical),
      writable: v.writable ?? (v.readOnly === undefined ? undefined : !v.readOnly),
    });
  }
  const methods = new Map();
  for (const m of tree.methods || []) {
    methods.set(m.name, { name: m.name, args: (m.arguments || m.args || []).map((a) => ({ ...a, direction: a.direction || a.dir || 'in' })) });
  }
  return { variables, methods, enums };
}

const state = {
  trace: null,  // instance name
  records: null,
  traceDecl: null,
  recordsDecl: null,
  status: null,
  triggerTime: null,
  recordingKey: null,
  series: [],           // [{name, times, values, length}]
  settings: new Map(),  // property -> its row of the stored settings
  symbols: [],
};

function enumName(decl, value) {
  const item = decl && decl.items && decl.items.find((i) => i.value === Number(value));
  return item ? item.name : null;
}

// A property's value as a plain number or string (the server may give enumerations as {value, name}).
function plain(value) {
  if (value && typeof value === 'object' && !Array.isArray(value) && 'value' in value) return value.value;
  return value;
}

async function getProperty(instance, name) {
  return api('GET', `${objPath(instance)}/properties/${enc(name)}`);
}

async function readValue(instance, name) {
  const r = await getProperty(instance, name);
  if (isFailure(r.status)) return undefined;
  return plain(r.value);
}

async function setProperty(instance, name, value) {
  const r = await api('PUT', `${objPath(instance)}/properties/${enc(name)}`, { value });
  return checked(`${name} := ${JSON.stringify(value)}`, r);
}

async function call(instance, method, args = []) {
  const r = await api('POST', `${objPath(instance)}/methods/${enc(method)}`, { args });
  const line = `${method}(${args.map((a) => JSON.stringify(a)).join(', ')}): ${statusLine(r)}`;
  $('last-call').textContent = line;
  checked(method, r);
  return r;
}

// ---- the recorder state, polled ----

function formatTime(us) {
  const n = Number(us);
  if (!n) return '–';
  const d = new Date(n / 1000);
  const frac = String(Math.round(n % 1e6)).padStart(6, '0');
  return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, '.' + frac);
}

async function pollState() {
  const statusDecl = state.traceDecl.variables.get('TraceStatus');
  const [status, trig] = await Promise.all([readValue(state.trace, 'TraceStatus'), readValue(state.trace, 'TriggerTime')]);
  if (status !== undefined) {
    const name = enumName(statusDecl, status);
    const el = $('trace-status');
    el.textContent = name ? `${status} ${name}` : String(status);
    el.dataset.value = String(status);
    el.dataset.name = name || '';
  }
  $('trigger-time').textContent = formatTime(trig);
  const changed = status !== state.status;
  state.status = status;
  state.triggerTime = trig;
  if (changed && enumName(statusDecl, status) === 'DATA_AVAILABLE') loadRecording();
  $('connection').textContent = '';
}

// ---- data points ----

function dataPointProperties() {
  return [...state.traceDecl.variables.keys()].filter((n) => /^DataPoint\d+$/.test(n));
}

async function refreshDataPoints() {
  const names = dataPointProperties();
  const values = await Promise.all(names.map((n) => readValue(state.trace, n)));
  const list = $('datapoints');
  const used = values.filter((v) => typeof v === 'string' && v !== '');
  const shown = [...list.querySelectorAll('li')].map((li) => li.dataset.name);
  $('datapoint-count').textContent = `${used.length} of ${names.length}`;
  if (shown.join('\n') === used.join('\n')) return;
  list.replaceChildren(
    ...used.map((name) => {
      const li = document.createElement('li');
      li.dataset.name = name;
      const label = document.createElement('span');
      label.textContent = name;
      const remove = document.createElement('button');
      remove.textContent = 'Remove';
      remove.title = `RemoveDataPoint ${name}`;
      remove.onclick = () => guarded(async () => {
        await call(state.trace, 'RemoveDataPoint', [name]);
        await refreshDataPoints();
      });
      li.append(label, remove);
      return li;
    }),
  );
}

$('add-datapoint').onsubmit = (e) => {
  e.preventDefault();
  const name = $('datapoint-name').value.trim();
  if (!name) return;
  guarded(async () => {
    await call(state.trace, 'AddDataPoint', [name]);
    $('datapoint-name').value = '';
    await refreshDataPoints();
  });
};

async function loadSymbols() {
  const r = await api('GET', '/api/symbols').catch(() => null);
  if (!r) return;
  const names = [];
  const push = (x) => {
    if (typeof x === 'string') names.push({ name: x });
    else if (x && (x.name || x.dataPoint)) names.push({ name: x.dataPoint || x.name, hint: x.type || x.description || x.text || '' });
  };
  if (Array.isArray(r)) r.forEach(push);
  else for (const key of Object.keys(r)) if (Array.isArray(r[key])) r[key].forEach(push);
  state.symbols = names;
  $('symbols').replaceChildren(
    ...names.map((s) => {
      const o = document.createElement('option');
      o.value = s.name;
      if (s.hint) o.label = `${s.name}  ${s.hint}`;
      return o;
    }),
  );
  $('symbol-note').textContent = `${names.length} variables and drive parameters in the picker`;
}

// ---- start triggers ----

function triggerNumbers() {
  const out = [];
  for (const n of state.traceDecl.variables.keys()) {
    const m = /^StartTrigger(\d+)_Condition$/.exec(n);
    if (m) out.push(Number(m[1]));
  }
  return out;
}

function buildTriggers() {
  const box = $('triggers');
  box.replaceChildren();
  for (const k of triggerNumbers()) {
    const cond = state.traceDecl.variables.get(`StartTrigger${k}_Condition`);
    const div = document.createElement('div');
    div.className = 'trigger';
    div.id = `trigger${k}`;
    div.innerHTML = `<b>Trigger ${k}</b> <span class="muted small" id="trigger${k}-state"></span>
      <div class="grid">
        <label for="trigger${k}-condition">condition</label><select id="trigger${k}-condition"></select>
        <label for="trigger${k}-datapoint">data point</label><input id="trigger${k}-datapoint" list="symbols" autocomplete="off">
        <label for="trigger${k}-threshold">threshold</label><input id="trigger${k}-threshold" type="number" step="any" value="0">
        <label for="trigger${k}-window">window</label><input id="trigger${k}-window" type="number" step="any" value="0">
      </div>
      <div class="row"><button id="trigger${k}-set">Set</button><button id="trigger${k}-remove">Remove</button></div>`;
    box.append(div);
    const select = div.querySelector('select');
    for (const item of cond.items || []) {
      const o = document.createElement('option');
      o.value = String(item.value);
      o.textContent = item.name;
      select.append(o);
    }
    const removeMethod = state.traceDecl.methods.has(`RemoveStartTrigger${k}`) ? `RemoveStartTrigger${k}` : null;
    div.querySelector(`#trigger${k}-set`).onclick = () => guarded(async () => {
      // SetStartTrigger's arguments in their declared order, taken from the fields of the same name.
      const decl = state.traceDecl.methods.get('SetStartTrigger');
      const fields = { Condition: Number(select.value), DataPoint: $(`trigger${k}-datapoint`).value.trim(),
        Threshold: Number($(`trigger${k}-threshold`).value), Window: Number($(`trigger${k}-window`).value) };
      const args = decl.args.filter((a) => a.direction !== 'out').map((a) => fields[a.name]);
      await call(state.trace, 'SetStartTrigger', args);
      delete div.dataset.edited;
      await refreshTriggers(true);
    });
    const remove = div.querySelector(`#trigger${k}-remove`);
    if (!removeMethod) remove.hidden = true;
    remove.onclick = () => guarded(async () => {
      await call(state.trace, removeMethod);
      delete div.dataset.edited;
      await refreshTriggers(true);
    });
    div.addEventListener('input', () => (div.dataset.edited = '1'));
  }
}

async function refreshTriggers(force = false) {
  for (const k of triggerNumbers()) {
    const div = $(`trigger${k}`);
    const [cond, dp, thr, win] = await Promise.all(
      ['Condition', 'DataPoint', 'Threshold', 'Window'].map((f) => readValue(state.trace, `StartTrigger${k}_${f}`)),
    );
    $(`trigger${k}-state`).textContent = dp ? `set on ${dp}` : 'not set';
    if (div.dataset.edited && !force) continue; // the user is editing it
    const put = (field, value) => {
      const input = $(`trigger${k}-${field}`);
      if (document.activeElement !== input) input.value = value; // never the field being typed in
    };
    if (cond !== undefined) put('condition', String(cond));
    put('datapoint', dp || '');
    put('threshold', thr ?? 0);
    put('window', win ?? 0);
  }
}

// ---- timing and the other settings ----

// The stored settings that are written as properties (data points and triggers change through
// the methods), in the order the object declares them.
function settingNames() {
  return [...state.traceDecl.variables.keys()].filter((n) => state.settings.get(n)?.writable);
}

async function loadSettings() {
  const schema = await api('GET', '/api/settings');
  state.settings = new Map((schema.settings || []).filter((r) => r.property).map((r) => [r.property, r]));
}

function buildTiming() {
  const form = $('timing');
  form.replaceChildren();
  for (const name of settingNames()) {
    const v = state.traceDecl.variables.get(name);
    const row = state.settings.get(name);
    const label = document.createElement('label');
    label.htmlFor = `setting-${name}`;
    label.textContent = name.replace(/^Timing_/, '');
    label.title = `${name} : ${v.type}, stored as ${row.path}`;
    // The declared enumeration, else the texts the setting is stored under.
    const items = v.items ||
        (row.enumeration && row.enumeration.items.map((i) => ({name: `${i.value} ${i.text}`, value: i.value})));
    let input;
    if (items) {
      input = document.createElement('select');
      for (const item of items) input.append(new Option(item.name, String(item.value)));
    } else {
      input = document.createElement('input');
      input.type = v.iec === 'STRING' ? 'text' : 'number';
      if (input.type === 'number') input.step = 'any';
    }
    input.id = `setting-${name}`;
    input.dataset.name = name;
    input.onchange = () => guarded(async () => {
      const value = input.type === 'text' ? input.value : Number(input.value);
      await setProperty(state.trace, name, value);
      await refreshTiming(true);
    });
    input.oninput = () => (input.dataset.edited = '1');
    form.append(label, input);
  }
}

async function refreshTiming(force = false) {
  const names = settingNames();
  const values = await Promise.all(names.map((n) => readValue(state.trace, n)));
  names.forEach((name, i) => {
    const input = $(`setting-${name}`);
    // Never the field being typed in; a field edited and left unsaved only when forced.
    if (values[i] === undefined || document.activeElement === input || (!force && input.dataset.edited)) return;
    delete input.dataset.edited;
    // A value without a text of its own (one the object was given from elsewhere) is offered too.
    if (input.tagName === 'SELECT' && ![...input.options].some((o) => o.value === String(values[i])))
      input.append(new Option(String(values[i]), String(values[i])));
    input.value = String(values[i]);
  });
  const cycleName = [...state.traceDecl.variables.keys()].find((n) => n.startsWith('Timing_') && n.includes('Configured'));
  if (cycleName) {
    const cycle = await readValue(state.trace, cycleName);
    if (cycle !== undefined) $('cycle-time').textContent = `${Number(cycle) * 1000} ms`;
  }
}

// ---- the buttons ----

for (const button of document.querySelectorAll('button[data-method]')) {
  button.onclick = () => guarded(async () => {
    button.disabled = true;
    try {
      await call(state.trace, button.dataset.method);
    } finally {
      button.disabled = false;
    }
    await Promise.all([pollState(), refreshDataPoints(), refreshTriggers(true), refreshTiming(true), refreshEvents()]);
  });
}

$('save-data').onsubmit = (e) => {
  e.preventDefault();
  guarded(async () => {
    await call(state.trace, 'SaveData', [$('separator').value, $('decimal-mark').value]);
    // The outcome follows in the event list; the files appear once it is there.
    for (let i = 0; i < 40; ++i) {
      await new Promise((r) => setTimeout(r, 250));
      const events = await refreshEvents();
      const done = events && events.find((ev) => /^SaveData: /.test(ev.text || ''));
      if (done && done.time !== state.lastSaveEvent) {
        state.lastSaveEvent = done.time;
        if (/failed/.test(done.text)) showError(`SaveData: ${done.text}`);
        break;
      }
    }
    await refreshFiles();
  });
};

// ---- events and files ----

async function refreshEvents() {
  const events = await api('GET', '/api/events').catch(() => null);
  if (!Array.isArray(events)) return null;
  const tbody = $('events').querySelector('tbody');
  const key = JSON.stringify(events);
  if (tbody.dataset.key === key) return events;
  tbody.dataset.key = key;
  tbody.replaceChildren(
    ...events.map((ev) => {
      const tr = document.createElement('tr');
      for (const f of [ev.severity, ev.id, ev.time, ev.text]) {
        const td = document.createElement('td');
        td.textContent = f ?? '';
        tr.append(td);
      }
      return tr;
    }),
  );
  if (state.lastSaveEvent === undefined) {
    const save = events.find((ev) => /^SaveData: /.test(ev.text || ''));
    state.lastSaveEvent = save ? save.time : null;
  }
  return events;
}

async function refreshFiles() {
  const files = await api('GET', '/api/files').catch(() => null);
  const list = $('files');
  if (!Array.isArray(files)) return;
  list.replaceChildren(
    ...files.map((f) => {
      const path = typeof f === 'string' ? f : f.path || f.name;
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = `/api/files/${path.split('/').map(enc).join('/')}`;
      a.textContent = path;
      a.download = path.split('/').pop();
      li.append(a);
      if (f.size !== undefined) li.append(` (${f.size} bytes)`);
      return li;
    }),
  );
  if (files.length === 0) list.innerHTML = '<li class="muted">none yet: Save data exports the recording</li>';
}

$('btn-files').onclick = () => guarded(refreshFiles);

// ---- the recording and the chart ----

const COLORS = ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989', '#0550ae', '#953800', '#116329', '#6e7781'];
let plot = null;
let view = null; // [x0, x1] in seconds from the chart's zero
let zero = 0; // microseconds since 1970 of x = 0: the trigger time, else the first sample

function recordedNames() {
  const decl = state.recordsDecl;
  return [...decl.variables.keys()].filter((n) => /^RecordedDataPointName\d+$/.test(n))
    .sort((a, b) => Number(a.match(/\d+$/)[0]) - Number(b.match(/\d+$/)[0]));
}

// Fetches one series chunk by chunk, continuing above the last time stamp.
async function fetchSeries(name, into, onChunk) {
  let above = 0;
  for (;;) {
    const r = await api('GET', `${objPath(state.records)}/series/${enc(name)}?above=${above}&max=${CHUNK}`);
    if (isFailure(r.status)) {
      if (into.length === 0) throw new ApiError(`series ${name}: ${statusLine(r)}`, r);
      break;
    }
    const times = r.times || [];
    const values = r.values || [];
    const n = Math.min(times.length, values.length);
    if (into.length + n > into.times.length) {
      const cap = Math.max(2 * into.times.length, into.length + n, 1024);
      const t = new Float64Array(cap);
      const v = new Float64Array(cap);
      t.set(into.times.subarray(0, into.length));
      v.set(into.values.subarray(0, into.length));
      into.times = t;
      into.values = v;
    }
    for (let i = 0; i < n; ++i) {
      into.times[into.length + i] = (Number(times[i]) - zero) / 1e6;
      into.values[into.length + i] = values[i] === null ? NaN : Number(values[i]);
    }
    into.length += n;
    if (n > 0) above = r.last ?? times[n - 1];
    onChunk();
    if (n === 0 || n < CHUNK) break;
  }
}

let loading = null;
async function loadRecording() {
  if (loading) return loading;
  loading = (async () => {
    const names = (await Promise.all(recordedNames().map((n) => readValue(state.records, n)))).filter((n) => typeof n === 'string' && n);
    const trig = Number(await readValue(state.records, 'TriggerTime')) || 0;
    zero = trig;
    state.series = names.map((name) => ({ name, times: new Float64Array(0), values: new Float64Array(0), length: 0 }));
    $('plot-info').textContent = names.length ? `loading ${names.length} series …` : 'no recording yet';
    view = null;
    buildPlot();
    let redrawPending = false;
    const redrawSoon = () => {
      if (redrawPending) return;
      redrawPending = true;
      setTimeout(() => {
        redrawPending = false;
        redraw(true);
      }, 200);
    };
    let next = 0;
    const worker = async () => {
      while (next < state.series.length) {
        const s = state.series[next++];
        await fetchSeries(s.name, s, redrawSoon);
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL_SERIES, state.series.length) }, worker));
    if (!zero) {
      const span = spanOf(state.series);
      if (span) {
        // No trigger time: the first sample is the zero.
        for (const s of state.series) for (let i = 0; i < s.length; ++i) s.times[i] -= span[0];
      }
    }
    redraw(true);
    const total = state.series.reduce((a, s) => a + s.length, 0);
    $('plot-info').textContent = `${state.series.length} series, ${total} samples` + (zero ? `, trigger ${formatTime(zero)}` : '');
    window.ovtraceSeries = Object.fromEntries(state.series.map((s) => [s.name, { times: Array.from(s.times.subarray(0, s.length)), values: Array.from(s.values.subarray(0, s.length)) }]));
    document.body.dataset.recording = String(total);
  })();
  try {
    await guarded(() => loading);
  } finally {
    loading = null;
  }
}

function plotWidth() {
  return Math.max(300, $('plot').clientWidth || 800);
}

const isDrive = (name) => name.startsWith('*DVX:');

function buildPlot() {
  if (plot) plot.destroy();
  const series = [
    { label: 's from trigger', value: (u, v) => (v == null ? '–' : v.toFixed(6)) },
    ...state.series.map((s, i) => ({
      label: s.name,
      stroke: COLORS[i % COLORS.length],
      width: 1.25,
      spanGaps: true,
      points: { show: false },
      // Each series on its own scale, so that a BOOL beside a speed in mm/s is seen too; the axes
      // are those of the first variable (left) and the first drive parameter (right).
      scale: `s${i}`,
      value: (u, v, k, idx) => {
        // Where the series has no sample at the cursor's time stamp: its last one before.
        const col = u.data[k];
        for (let j = idx, n = 0; v == null && j > 0 && n < 5000; ++n) v = col[--j];
        return v == null ? '–' : Number(v.toPrecision(7)).toString();
      },
    })),
  ];
  const firstVariable = state.series.findIndex((s) => !isDrive(s.name));
  const firstDrive = state.series.findIndex((s) => isDrive(s.name));
  const scales = { x: { time: false } };
  state.series.forEach((s, i) => (scales[`s${i}`] = { auto: true }));
  const axis = (i, side) => ({
    scale: `s${i}`, side, label: state.series[i].name, stroke: COLORS[i % COLORS.length],
    grid: { show: side === 3 || firstVariable < 0 },
  });
  const axes = [{ label: 's from trigger' }];
  if (firstVariable >= 0) axes.push(axis(firstVariable, 3));
  if (firstDrive >= 0) axes.push(axis(firstDrive, 1));
  const drawTrigger = (u) => {
    if (!zero) return;
    const x = u.valToPos(0, 'x', true);
    if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) return;
    const ctx = u.ctx;
    ctx.save();
    ctx.strokeStyle = '#d1242f';
    ctx.setLineDash([6, 4]);
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(x, u.bbox.top);
    ctx.lineTo(x, u.bbox.top + u.bbox.height);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = '#d1242f';
    ctx.font = `${12 * devicePixelRatio}px system-ui`;
    ctx.fillText('trigger', x + 4, u.bbox.top + 14 * devicePixelRatio);
    ctx.restore();
  };
  const opts = {
    width: plotWidth(),
    height: 380,
    scales,
    series,
    axes,
    legend: { live: true },
    cursor: { drag: { x: true, y: false, setScale: true }, bind: { dblclick: () => () => (fullView(), null) } },
    hooks: {
      draw: [drawTrigger],
      setScale: [(u, key) => {
        if (key !== 'x' || settingData) return;
        const x0 = u.scales.x.min;
        const x1 = u.scales.x.max;
        if (view && x0 === view[0] && x1 === view[1]) return;
        view = [x0, x1];
        setTimeout(() => redraw(false), 0);
      }],
      setCursor: [(u) => {
        const i = u.cursor.idx;
        if (i == null || !u.data[0] || u.data[0][i] == null) return;
        const t = u.data[0][i];
        const abs = zero ? formatTime(zero + t * 1e6) : '';
        $('readout').textContent = `t = ${t.toFixed(6)} s  ${abs}`;
      }],
    },
  };
  const data = [[], ...state.series.map(() => [])];
  plot = new uPlot(opts, data, $('plot'));
  window.ovtracePlot = plot;
}

let settingData = false;
// Draws the view (all of the recording unless zoomed in): raw points when few, min/max per column
// otherwise.
function redraw(resetView) {
  if (!plot) return;
  const span = spanOf(state.series);
  if (!span) return;
  if (resetView || !view) view = [span[0], span[1] > span[0] ? span[1] : span[0] + 1];
  const cols = Math.max(100, Math.floor(plot.bbox.width / devicePixelRatio) || plotWidth());
  const { data, raw } = chartData(state.series, view[0], view[1], cols);
  settingData = true;
  try {
    plot.setData(data, false);
    plot.setScale('x', { min: view[0], max: view[1] });
  } finally {
    settingData = false;
  }
  plot.ovtraceRaw = raw;
  document.body.dataset.plotRaw = String(raw);
}

function fullView() {
  view = null;
  redraw(true);
}

$('btn-full-view').onclick = fullView;
$('btn-reload').onclick = () => loadRecording();
window.addEventListener('resize', () => {
  if (!plot) return;
  plot.setSize({ width: plotWidth(), height: 380 });
  redraw(false);
});

// For the browser test and for trying the chart with large data: replaces the chart's series;
// resolves to the milliseconds until the chart has drawn them (uPlot draws on its next commit).
const drawn = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
window.ovtraceLoadSeries = async (list, triggerUs = 0) => {
  zero = triggerUs;
  state.series = list.map((s) => ({ name: s.name, times: Float64Array.from(s.times), values: Float64Array.from(s.values), length: s.times.length }));
  view = null;
  const t0 = performance.now();
  buildPlot();
  redraw(true);
  await drawn();
  return performance.now() - t0;
};
// Zooms as a drag over the chart does; resolves to the milliseconds until it has drawn.
window.ovtraceZoom = async (x0, x1) => {
  const t0 = performance.now();
  view = [x0, x1];
  redraw(false);
  await drawn();
  return performance.now() - t0;
};

// ---- start ----

async function start() {
  if (typeof uPlot === 'undefined') showError('the chart library (uPlot) is missing from the build: run scripts/install-deps.sh web, then build again');
  const objects = await api('GET', '/api/objects');
  const trace = objects.find((o) => o.interface === TRACE_INTERFACE);
  const records = objects.find((o) => o.interface === RECORDS_INTERFACE);
  if (!trace) throw new ApiError(`no object of interface ${TRACE_INTERFACE} on the host`);
  state.trace = trace.instance;
  state.records = records ? records.instance : null;
  $('object-name').textContent = `${trace.instance} (${trace.category})`;
  state.traceDecl = normalizeDeclaration(await api('GET', objPath(state.trace)));
  if (state.records) state.recordsDecl = normalizeDeclaration(await api('GET', objPath(state.records)));
  await loadSettings();
  if (!token) showError('no access token in the address (?token=...): the page can only read; open the URL that ovtrace serve printed');
  buildTriggers();
  buildTiming();
  buildPlot();
  await Promise.all([refreshDataPoints(), refreshTriggers(true), refreshTiming(true), refreshEvents(), refreshFiles(), loadSymbols()]);
  document.body.dataset.ready = '1';
  let tick = 0;
  const loop = async () => {
    try {
      await pollState();
      if (++tick % SLOW_POLL_EVERY === 0) await Promise.all([refreshDataPoints(), refreshTriggers(), refreshTiming(), refreshEvents()]);
    } catch (e) {
      $('connection').textContent = `no answer from the server (${e.message})`;
    }
    setTimeout(loop, POLL_MS);
  };
  loop();
}

start().catch((e) => showError(e.message));
