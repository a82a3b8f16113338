// The page of `ovtrace serve`: the trace object and the records object through the HTTP interface
// of the object host. What it shows of the objects comes from their declarations and properties;
// which of them are the stored settings, with their stored texts, from the table of stored
// settings that the server hands out (GET /api/settings).
import { lowerBound, spanOf, upperBound } from './decimate.js';
import { Chart, keyHelp } from './chart.js';
import {
  PENDING, STATE_REASON, colourFor, difference, formatNumber, hex, isFailure, meaning, parseChartData, parseNumber,
  statsBetween, timingRule, unitOf, valueAt, word,
} from './util.js';

const TOKEN_HEADER = 'X-Ovtrace-Token';
const TRACE_INTERFACE = 'OvTrace2';
const RECORDS_INTERFACE = 'TraceHdaRecs';
const POLL_MS = 250; // the recorder state, about 4 times a second
const SLOW_POLL_EVERY = 8; // the lists (data points, triggers, events) every 2 s
const CHUNK = 20000; // values per JSON series request
const PARALLEL_SERIES = 4;
const LIVE_WINDOW_S = 10; // the live view shows the last 10 s
const E_RECORDER_STATE = 0x81600010;

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

// ---- the HTTP interface ----

class ApiError extends Error {
  constructor(message, body) {
    super(message);
    this.body = body;
  }
}

let serverDown = false;
async function api(method, path, body) {
  const headers = {};
  if (method !== 'GET') headers[TOKEN_HEADER] = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    serverGone(e);
    throw new ApiError(`${method} ${decodeURIComponent(path)}: the server does not answer (${e.message})`);
  }
  serverBack();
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

// A route that may not exist on this server: null when it does not answer with 200.
async function optional(path) {
  try {
    const r = await fetch(path);
    if (!r.ok) return null;
    return r;
  } catch {
    return null;
  }
}

const enc = encodeURIComponent;
const objPath = (instance) => `/api/objects/${enc(instance)}`;

// ---- messages ----

function announce(text) {
  $('announce').textContent = text;
}

function showError(message) {
  $('error-text').textContent = message;
  $('error').hidden = false;
}
function clearError() {
  $('error').hidden = true;
  $('error-text').textContent = '';
}
$('error-close').onclick = clearError;

async function guarded(fn) {
  try {
    return await fn();
  } catch (e) {
    if (!(e instanceof ApiError) || !$('error-text').textContent.includes(e.message)) showError(e.message);
    return undefined;
  }
}

// The server has stopped: say so, and stop offering what needs it.
function serverGone(e) {
  if (serverDown) return;
  serverDown = true;
  document.body.dataset.server = 'down';
  $('connection').textContent = `the server does not answer (${e.message}): ovtrace serve has stopped or the network is gone; the page shows what it had`;
  announce('The server has stopped answering.');
  updateButtons();
}
function serverBack() {
  if (!serverDown) return;
  serverDown = false;
  document.body.dataset.server = 'up';
  $('connection').textContent = '';
  announce('The server answers again.');
  updateButtons();
}

// ---- the logbook: which entry belongs to a request ----

const eventKey = (ev) => `${ev.time}|${ev.id}|${ev.text}`;
async function fetchEvents() {
  try {
    const r = await fetch('/api/events');
    return r.ok ? await r.json() : [];
  } catch {
    return [];
  }
}

// The entries that came after `before` and carry the request's status word as their event id.
function entriesFor(status, before, after) {
  const old = new Set(before.map(eventKey));
  return after.filter((ev) => !old.has(eventKey(ev)) && word(ev.id) === word(status));
}

// "0x81600012 OVTRACE_E_UNKNOWN_DATAPOINT – no such data point…; reason; logbook: …".
function explain(result, reason, entries, write = false) {
  const parts = [result.statusHex || hex(result.status)];
  if (result.statusName) parts.push(result.statusName);
  const why = [meaning(result.status, write), reason].filter(Boolean).join('; ');
  let text = parts.join(' ');
  if (why) text += ` – ${why}`;
  if (entries && entries.length) text += `. Logbook: ${entries.map((e) => e.text).join(' / ')}`;
  return text;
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
  trace: null, // instance name
  records: null,
  traceDecl: null,
  recordsDecl: null,
  status: null,
  statusName: '',
  triggerTime: null,
  series: [], // the recording in the chart: [{name, times, values, length, unit, type, colour, digital}]
  settings: new Map(), // property -> its row of the stored settings
  symbols: new Map(), // name -> {type, unit, description}
  edits: [], // what was changed since the last Save settings or Reset
  busy: false, // a sequence (record again, repeat) runs
  sequence: null, // while Record again runs: a promise of its end
  pinned: '', // a recording the user opened: new data do not replace it until the user records or reloads
  exporting: false,
  forced: false, // the running recording was started by Force start
  unsavedRecording: false, // the object holds a recording this page has not saved
  repeat: { on: false, count: 0, snapshot: null },
  recordings: [],
  opened: null, // {label, series, trigger}: the recording in the chart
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

// Writes a property. A refusal throws with the status word explained, the rule of the field and
// the logbook entry that belongs to the write (none for most: the setters log nothing).
async function setProperty(instance, name, value, { quiet = false } = {}) {
  const before = await fetchEvents();
  const r = await api('PUT', `${objPath(instance)}/properties/${enc(name)}`, { value });
  if (isFailure(r.status)) {
    const entries = entriesFor(r.status, before, await fetchEvents());
    const reason = word(r.status) === E_RECORDER_STATE ? STATE_REASON : timingRule(name, await currentTiming());
    const line = `${name} := ${JSON.stringify(value)}: ${explain(r, reason, entries, true)}`;
    if (!quiet) showError(line);
    throw new ApiError(line, r);
  }
  if (!quiet) noteEdit(`${name} = ${JSON.stringify(value)}`);
  return r;
}

async function call(instance, method, args = [], { quiet = false, edit = null } = {}) {
  const before = await fetchEvents();
  const r = await api('POST', `${objPath(instance)}/methods/${enc(method)}`, { args });
  const shown = `${method}(${args.map((a) => JSON.stringify(a)).join(', ')})`;
  if (isFailure(r.status)) {
    const entries = entriesFor(r.status, before, await fetchEvents());
    const reason = word(r.status) === E_RECORDER_STATE && /^(Add|Remove|Set)/.test(method) ? STATE_REASON : '';
    const line = `${method}: ${explain(r, reason, entries)}`;
    $('last-call').textContent = `${shown}: ${r.statusHex} ${r.statusName}`;
    if (!quiet) showError(line);
    throw new ApiError(line, r);
  }
  $('last-call').textContent = `${shown}: ${r.statusHex || hex(r.status)} ${r.statusName || ''}` +
      (word(r.status) === PENDING ? ' (pending: the outcome follows in the events)' : '');
  if (edit && !quiet) noteEdit(edit);
  return r;
}

// ---- unsaved edits ----

function noteEdit(what) {
  state.edits.push(what);
  document.body.dataset.unsaved = String(state.edits.length);
}
function editsSaved() {
  state.edits = [];
  document.body.dataset.unsaved = '0';
}

// ---- the recorder state, polled ----

function formatTime(us) {
  const n = Number(us);
  if (!n) return '–';
  const d = new Date(n / 1000);
  const frac = String(Math.round(n % 1e6)).padStart(6, '0');
  return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, '.' + frac);
}

const ACTIVE_STATES = new Set(['CONFIG_PROCESSING', 'CONFIG_APPLIED', 'WAIT_START_TRIGGER', 'WAIT_STOP_EVENT', 'PROCESS_DATA']);
const IDLE_STATES = new Set(['DISABLED', 'NOT_CONFIGURED', 'READY_TO_APPLY']);
const ENDED_STATES = new Set(['DATA_AVAILABLE', 'CONFIGURE_FAILED', 'RECORD_ABORTED', 'RECORD_FAILURE']);

async function pollState() {
  const statusDecl = state.traceDecl.variables.get('TraceStatus');
  const [status, trig] = await Promise.all([readValue(state.trace, 'TraceStatus'), readValue(state.trace, 'TriggerTime')]);
  const before = state.statusName;
  if (status !== undefined) {
    const name = enumName(statusDecl, status);
    const el = $('trace-status');
    el.textContent = name ? `${status} ${name}` : String(status);
    el.dataset.value = String(status);
    el.dataset.name = name || '';
    state.statusName = name || '';
  }
  state.status = status;
  state.triggerTime = Number(trig) || 0;
  // The recording's trigger time is known once its blocks arrive; before that the recorder's
  // state tells that it fired (or was forced), and the header says so at once.
  const fired = state.statusName === 'WAIT_STOP_EVENT' || state.statusName === 'PROCESS_DATA';
  if (fired && !live.firedAt) live.firedAt = live.lastTime || Date.now() * 1000;
  if (!fired && !ENDED_STATES.has(state.statusName)) live.firedAt = 0;
  const trigText = state.triggerTime ? formatTime(state.triggerTime) + (state.forced ? ' (forced start)' : '')
    : live.trigger ? formatTime(live.trigger)
    : fired ? `${state.forced ? 'forced start' : 'fired'} (its time comes with the data)` : '–';
  $('trigger-time').textContent = trigText;
  if (before !== state.statusName) {
    announce(`Recorder: ${state.statusName}`);
    updateButtons();
    onStateChange(before, state.statusName);
  }
  updateProgress();
}

function onStateChange(before, now) {
  if (ACTIVE_STATES.has(now) && !state.pinned) startLive();
  if (now === 'DATA_AVAILABLE') {
    state.unsavedRecording = true;
    stopLive();
    if (state.pinned) {
      // The user looks at a recording opened from its files: it stays until asked otherwise.
      $('plot-info').textContent += ' · a new recording is in: Reload data shows it';
      announce('A new recording is in; Reload data shows it');
      if (state.repeat.on && !state.busy) repeatStep();
      return;
    }
    loadRecording().then(() => {
      if (state.repeat.on && !state.busy) repeatStep();
    });
  } else if (ENDED_STATES.has(now)) stopLive();
}

// The user asks for the recorder's data again (records, reloads): the chart follows it.
function unpin() {
  if (!state.pinned) return;
  state.pinned = '';
  if (ACTIVE_STATES.has(state.statusName)) startLive();
}

// Buttons are enabled only when they can act in the recorder's state.
function updateButtons() {
  const s = state.statusName;
  const down = serverDown || state.busy;
  const set = (id, on) => {
    $(id).disabled = down || !on;
  };
  // Before Activate the recorder block is not executing and reports DISABLED.
  const idle = IDLE_STATES.has(s);
  const points = $('datapoints').children.length > 0;
  set('btn-activate', idle && points);
  set('btn-record-again', ENDED_STATES.has(s) || (idle && points));
  set('btn-force-start', s === 'WAIT_START_TRIGGER');
  set('btn-force-stop', s === 'WAIT_STOP_EVENT');
  set('btn-reset', !state.exporting);
  set('btn-save-config', true);
  set('btn-save-data', s === 'DATA_AVAILABLE' && !state.exporting);
  $('repeat').disabled = serverDown;
}

// The post-trigger span: how much of it is recorded, from the trigger time and the timing.
function updateProgress() {
  const box = $('progress-box');
  // Without the trigger's time yet, the post-trigger span counts from the newest live row when
  // the page first saw the recorder past the trigger (at most a poll late).
  const trig = state.triggerTime || live.trigger || live.firedAt;
  if (!trig || !(state.statusName === 'WAIT_STOP_EVENT' || state.statusName === 'PROCESS_DATA')) {
    box.hidden = true;
    return;
  }
  const total = Number($('setting-Timing_TotalRecordingTime')?.dataset.objectValue) || 0;
  const offset = Number($('setting-Timing_TriggerOffsetTime')?.dataset.objectValue) || 0;
  const post = offset < 0 ? total + offset : total;
  const last = live.lastTime || Date.now() * 1000;
  const done = Math.max(0, (last - trig) / 1e6 - Math.max(0, offset));
  box.hidden = false;
  const frac = post > 0 ? Math.min(1, done / post) : 1;
  $('post-progress').value = frac;
  $('post-progress-text').textContent = `${formatNumber(Math.min(done, post), 'REAL')} of ${formatNumber(post, 'REAL')} s`;
}

// ---- data points ----

function dataPointProperties() {
  return [...state.traceDecl.variables.keys()].filter((n) => /^DataPoint\d+$/.test(n));
}

async function readDataPoints() {
  const names = dataPointProperties();
  const values = await Promise.all(names.map((n) => readValue(state.trace, n)));
  return { slots: names.length, used: values.filter((v) => typeof v === 'string' && v !== '') };
}

async function refreshDataPoints() {
  const { slots, used } = await readDataPoints();
  const list = $('datapoints');
  const shown = [...list.querySelectorAll('li')].map((li) => li.dataset.name);
  $('datapoint-count').textContent = `${used.length} of ${slots}`;
  if (shown.join('\n') === used.join('\n')) return;
  setTimeout(updateButtons, 0);
  list.replaceChildren(
    ...used.map((name) => {
      const li = document.createElement('li');
      li.dataset.name = name;
      const label = document.createElement('span');
      label.textContent = name;
      const sym = symbolOf(name);
      if (sym && (sym.unit || sym.type)) {
        const hint = document.createElement('span');
        hint.className = 'muted small';
        hint.textContent = ` ${[sym.type, sym.unit].filter(Boolean).join(', ')}`;
        label.append(hint);
      }
      const remove = document.createElement('button');
      remove.textContent = 'Remove';
      remove.setAttribute('aria-label', `Remove ${name}`);
      remove.onclick = () => guarded(async () => {
        await call(state.trace, 'RemoveDataPoint', [name], { edit: `removed ${name}` });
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
    await call(state.trace, 'AddDataPoint', [name], { edit: `added ${name}` });
    $('datapoint-name').value = '';
    await refreshDataPoints();
    announce(`Data point ${name} added`);
  });
};

async function loadSymbols() {
  const r = await api('GET', '/api/symbols').catch(() => null);
  if (!r) return;
  const list = [];
  for (const v of r.variables || []) list.push({ name: v.name, type: v.type || '', description: v.description || '' });
  for (const d of r.driveParameters || []) list.push({ name: d.name, type: '', description: d.description || '', drive: true });
  state.symbols = new Map(list.map((s) => [s.name, { ...s, unit: unitOf(s.description) }]));
  $('symbols').replaceChildren(
    ...list.map((s) => {
      const o = document.createElement('option');
      o.value = s.name;
      const hint = [s.type, s.description].filter(Boolean).join(', ');
      if (hint) o.label = `${s.name}  ${hint}`;
      return o;
    }),
  );
  $('symbol-note').textContent = `${list.length} variables and drive parameters in the picker`;
}

// A data point's symbol: by its name, for a drive parameter also by drive and ParID whatever
// the axis suffix ("*DVX:Conveyor_Axis1:111" is "*DVX:Conveyor:111").
function symbolOf(name) {
  if (state.symbols.has(name)) return state.symbols.get(name);
  const m = /^\*DVX:([^:_]+)[^:]*:(\d+)$/i.exec(name);
  if (m) {
    for (const [n, s] of state.symbols) {
      const k = /^\*DVX:([^:_]+)[^:]*:(\d+)$/i.exec(n);
      if (k && k[1] === m[1] && k[2] === m[2]) return s;
    }
  }
  return null;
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

function numberField(input) {
  const r = parseNumber(input.value, navigator.language);
  return r;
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
        <label for="trigger${k}-threshold">threshold</label><input id="trigger${k}-threshold" inputmode="decimal" autocomplete="off" value="0" aria-describedby="trigger${k}-note">
        <label for="trigger${k}-window">window</label><input id="trigger${k}-window" inputmode="decimal" autocomplete="off" value="0" aria-describedby="trigger${k}-note">
      </div>
      <p class="note small" id="trigger${k}-note"></p>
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
    $(`trigger${k}-set`).setAttribute('aria-label', `Set trigger ${k}`);
    $(`trigger${k}-remove`).setAttribute('aria-label', `Remove trigger ${k}`);
    div.querySelector(`#trigger${k}-set`).onclick = () => guarded(async () => {
      const note = $(`trigger${k}-note`);
      note.textContent = '';
      const thr = numberField($(`trigger${k}-threshold`));
      const win = numberField($(`trigger${k}-window`));
      const bad = thr.error ? `threshold: ${thr.error}` : win.error ? `window: ${win.error}` : '';
      if (bad) {
        note.textContent = bad;
        showError(`SetStartTrigger: not sent, ${bad}`);
        return;
      }
      note.textContent = [thr.note, win.note].filter(Boolean).join('; ');
      const fields = { Condition: Number(select.value), DataPoint: $(`trigger${k}-datapoint`).value.trim(), Threshold: thr.value, Window: win.value };
      await setTrigger(fields);
      delete div.dataset.edited;
      await refreshTriggers(true);
    });
    const remove = div.querySelector(`#trigger${k}-remove`);
    if (!removeMethod) remove.hidden = true;
    remove.onclick = () => guarded(async () => {
      await call(state.trace, removeMethod, [], { edit: `removed trigger ${k}` });
      delete div.dataset.edited;
      await refreshTriggers(true);
    });
    div.addEventListener('input', () => (div.dataset.edited = '1'));
  }
}

// SetStartTrigger's arguments in their declared order.
async function setTrigger(fields, opts = {}) {
  const decl = state.traceDecl.methods.get('SetStartTrigger');
  const args = decl.args.filter((a) => a.direction !== 'out').map((a) => fields[a.name]);
  return call(state.trace, 'SetStartTrigger', args, { edit: `trigger on ${fields.DataPoint}`, ...opts });
}

async function readTriggers() {
  const out = [];
  for (const k of triggerNumbers()) {
    const [cond, dp, thr, win] = await Promise.all(
      ['Condition', 'DataPoint', 'Threshold', 'Window'].map((f) => readValue(state.trace, `StartTrigger${k}_${f}`)),
    );
    out.push({ Condition: Number(cond), DataPoint: dp || '', Threshold: Number(thr ?? 0), Window: Number(win ?? 0) });
  }
  return out;
}

async function refreshTriggers(force = false) {
  const all = await readTriggers();
  triggerNumbers().forEach((k, i) => {
    const div = $(`trigger${k}`);
    const t = all[i];
    $(`trigger${k}-state`).textContent = t.DataPoint ? `set on ${t.DataPoint}` : 'not set';
    if (div.dataset.edited && !force) return; // the user is editing it
    const put = (field, value) => {
      const input = $(`trigger${k}-${field}`);
      if (document.activeElement !== input) input.value = value; // never the field being typed in
    };
    if (!Number.isNaN(t.Condition)) put('condition', String(t.Condition));
    put('datapoint', t.DataPoint);
    put('threshold', formatNumber(t.Threshold, 'REAL'));
    put('window', formatNumber(t.Window, 'REAL'));
  });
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

const isNumeric = (v) => v.iec !== 'STRING';

// The timing values the trace object holds now (for the rules of the fields).
async function currentTiming() {
  const out = {};
  await Promise.all(['Timing_TotalRecordingTime', 'Timing_TriggerOffsetTime'].map(async (n) => {
    const v = await readValue(state.trace, n).catch(() => undefined);
    if (v !== undefined) out[n] = Number(v);
  }));
  return out;
}

function showFieldValue(input, value) {
  const v = state.traceDecl.variables.get(input.dataset.name);
  input.dataset.objectValue = String(value);
  if (input.tagName === 'SELECT') {
    if (![...input.options].some((o) => o.value === String(value))) input.append(new Option(String(value), String(value)));
    input.value = String(value);
  } else input.value = isNumeric(v) ? formatNumber(Number(value), v.iec === 'INT' || v.iec === 'DINT' ? 'DINT' : 'REAL') : String(value);
}

function buildTiming() {
  const form = $('timing');
  form.replaceChildren();
  for (const name of settingNames()) {
    const v = state.traceDecl.variables.get(name);
    const row = state.settings.get(name);
    const label = document.createElement('label');
    label.htmlFor = `setting-${name}`;
    label.textContent = name.replace(/^Timing_/, '') + (/Time$/.test(name) ? ' (s)' : '');
    label.title = `${name} : ${v.type}, stored as ${row.path}`;
    // The declared enumeration, else the texts the setting is stored under.
    const items = v.items ||
        (row.enumeration && row.enumeration.items.map((i) => ({ name: `${i.value} ${i.text}`, value: i.value })));
    let input;
    if (items) {
      input = document.createElement('select');
      for (const item of items) input.append(new Option(item.name, String(item.value)));
    } else {
      input = document.createElement('input');
      input.type = 'text';
      if (isNumeric(v)) input.inputMode = 'decimal';
      input.autocomplete = 'off';
    }
    input.id = `setting-${name}`;
    input.dataset.name = name;
    const note = document.createElement('p');
    note.id = `setting-${name}-note`;
    note.className = 'note small';
    input.setAttribute('aria-describedby', note.id);
    input.onchange = () => guarded(() => writeSetting(input, note));
    input.oninput = () => (input.dataset.edited = '1');
    const cell = document.createElement('div');
    cell.append(input, note);
    form.append(label, cell);
  }
}

// Writes a field; after a refusal the field shows the object's value again, with the reason.
async function writeSetting(input, note) {
  const name = input.dataset.name;
  const v = state.traceDecl.variables.get(name);
  note.textContent = '';
  note.classList.remove('bad');
  let value = input.value;
  let readNote = '';
  if (input.tagName === 'SELECT') value = Number(input.value);
  else if (isNumeric(v)) {
    const r = parseNumber(input.value, navigator.language);
    if (r.error) {
      showFieldValue(input, input.dataset.objectValue ?? '');
      delete input.dataset.edited;
      note.textContent = `${r.error}; kept ${input.value}`;
      note.classList.add('bad');
      showError(`${name}: not written, ${r.error}`);
      return;
    }
    value = r.value;
    readNote = r.note;
  }
  try {
    await setProperty(state.trace, name, value);
  } catch (e) {
    const back = await readValue(state.trace, name);
    if (back !== undefined) showFieldValue(input, back);
    delete input.dataset.edited;
    note.textContent = `refused, the object keeps ${input.value}: ${e.body ? explain(e.body, word(e.body.status) === E_RECORDER_STATE ? STATE_REASON : timingRule(name, await currentTiming()), null, true) : e.message}`;
    note.classList.add('bad');
    throw e;
  }
  const back = await readValue(state.trace, name);
  if (back !== undefined) showFieldValue(input, back);
  delete input.dataset.edited;
  const kept = typeof value === 'number' && back !== undefined && Math.abs(Number(back) - value) > 1e-9 * Math.max(1, Math.abs(value))
    ? `kept as ${input.value}` : '';
  note.textContent = [readNote, kept].filter(Boolean).join('; ');
}

async function readTiming() {
  const names = settingNames();
  const values = await Promise.all(names.map((n) => readValue(state.trace, n)));
  return Object.fromEntries(names.map((n, i) => [n, values[i]]));
}

async function refreshTiming(force = false) {
  const values = await readTiming();
  for (const [name, value] of Object.entries(values)) {
    const input = $(`setting-${name}`);
    // Never the field being typed in; a field edited and left unsaved only when forced.
    if (value === undefined || document.activeElement === input || (!force && input.dataset.edited)) continue;
    delete input.dataset.edited;
    showFieldValue(input, value);
  }
  const cycleName = [...state.traceDecl.variables.keys()].find((n) => n.startsWith('Timing_') && n.includes('Configured'));
  if (cycleName) {
    const cycle = await readValue(state.trace, cycleName);
    if (cycle !== undefined) $('cycle-time').textContent = `${formatNumber(Number(cycle) * 1000, 'REAL')} ms`;
  }
  updateRepeatName();
}

// ---- the settings as a whole: record again ----

// Everything the page shows of the trace object's settings.
async function readObjectSettings() {
  const [{ used }, triggers, timing] = await Promise.all([readDataPoints(), readTriggers(), readTiming()]);
  return { dataPoints: used, triggers: triggers.filter((t) => t.DataPoint), timing };
}
window.ovtraceSettings = readObjectSettings;

// The trace object back to `want` (after a Reset, which loaded the stored settings): data
// points and triggers as listed, timing written so that each write is valid on its own (a
// negative offset needs a total at least as long, so the offset goes to 0 first).
async function applySettings(want) {
  const have = await readObjectSettings();
  for (const name of have.dataPoints) await call(state.trace, 'RemoveDataPoint', [name], { quiet: true });
  for (const k of triggerNumbers().reverse()) {
    if (have.triggers.length && state.traceDecl.methods.has(`RemoveStartTrigger${k}`)) {
      await call(state.trace, `RemoveStartTrigger${k}`, [], { quiet: true }).catch(() => {});
    }
  }
  const t = want.timing;
  const offsetName = 'Timing_TriggerOffsetTime';
  if (offsetName in t) await setProperty(state.trace, offsetName, 0, { quiet: true });
  for (const [name, value] of Object.entries(t)) {
    if (name === offsetName || value === undefined) continue;
    await setProperty(state.trace, name, value, { quiet: true });
  }
  if (offsetName in t) await setProperty(state.trace, offsetName, t[offsetName], { quiet: true });
  for (const name of want.dataPoints) await call(state.trace, 'AddDataPoint', [name], { quiet: true });
  for (const trig of want.triggers) await setTrigger(trig, { quiet: true });
}

function sameSettings(a, b) {
  const diffs = [];
  if (a.dataPoints.join('\n') !== b.dataPoints.join('\n')) diffs.push(`data points ${b.dataPoints.join(', ')} instead of ${a.dataPoints.join(', ')}`);
  if (JSON.stringify(a.triggers) !== JSON.stringify(b.triggers)) diffs.push('start triggers');
  for (const n of Object.keys(a.timing)) if (String(a.timing[n]) !== String(b.timing[n])) diffs.push(`${n} ${b.timing[n]} instead of ${a.timing[n]}`);
  return diffs;
}

// Reset (the object needs it after a recording), the settings shown again, Activate.
async function recordAgain(snapshot) {
  if (!snapshot) unpin(); // the user's own Record again; repeat's rounds leave an opened recording open
  state.busy = true;
  document.body.dataset.busy = '1';
  updateButtons();
  let ended;
  state.sequence = new Promise((resolve) => (ended = resolve));
  try {
    const want = snapshot || (await readObjectSettings());
    const edits = state.edits;
    await call(state.trace, 'Reset', [], { quiet: true });
    await applySettings(want);
    const now = await readObjectSettings();
    const diffs = sameSettings(want, now);
    if (diffs.length) throw new ApiError(`Record again: the trace object did not take all the settings back: ${diffs.join('; ')}`);
    state.edits = edits; // still not saved
    state.forced = false;
    await call(state.trace, 'Activate');
    announce('Recording again with the same settings');
  } finally {
    state.busy = false;
    await refreshAll();
    document.body.dataset.busy = '0';
    state.sequence = null;
    ended();
  }
}

// Opens a modal dialog of buttons and answers the value of the one pressed ('cancel' on Escape).
function ask(id) {
  const dialog = $(id);
  return new Promise((resolve) => {
    dialog.onclose = () => resolve(dialog.returnValue);
    dialog.returnValue = 'cancel';
    dialog.showModal();
  });
}

// Record again asks first when the recording the object holds has not been saved from this page:
// its Reset would discard it.
$('btn-record-again').onclick = () => guarded(async () => {
  if (state.statusName === 'DATA_AVAILABLE' && state.unsavedRecording) {
    const answer = await ask('record-dialog');
    if (answer === 'cancel') return;
    if (answer === 'save') {
      await saveData('');
      await refreshRecordings();
    }
  }
  await recordAgain();
});

// Reset asks first when there are edits that Save settings has not stored.
$('btn-reset').onclick = () => guarded(async () => {
  if (state.edits.length) {
    $('reset-edits').replaceChildren(...state.edits.slice(-12).map((t) => Object.assign(document.createElement('li'), { textContent: t })));
    const answer = await ask('reset-dialog');
    if (answer === 'cancel') return;
    if (answer === 'save') await call(state.trace, 'SaveTraceConfig');
  }
  await call(state.trace, 'Reset');
  editsSaved();
  state.repeat.on = false;
  $('repeat').checked = false;
  await refreshAll();
});

// ---- repeat: save each recording under a numbered name, record again ----

function baseName() {
  return $('setting-RecordedDataName')?.dataset.objectValue || 'RecordedData';
}
const numbered = (base, n) => `${base}-${String(n).padStart(3, '0')}`;
function updateRepeatName() {
  const base = state.repeat.base || baseName();
  $('repeat-name').textContent = numbered(base, state.repeat.count + 1);
}

$('repeat').onchange = () => guarded(async () => {
  const on = $('repeat').checked;
  state.repeat.on = on;
  if (!on) {
    $('repeat-state').textContent = 'repeat off';
    announce('Repeat off');
    return;
  }
  unpin();
  // A Record again under way rewrites the object's settings: its end first, so that the
  // snapshot is whole and no Activate lands between its writes.
  if (state.sequence) {
    $('repeat-state').textContent = 'repeat on: after the Record again under way';
    await state.sequence;
    if (!state.repeat.on) return;
  }
  state.repeat.base = baseName();
  state.repeat.snapshot = await readObjectSettings();
  // Numbers go on after the highest one saved already.
  const files = (await api('GET', '/api/files').catch(() => [])) || [];
  const re = new RegExp(`^${state.repeat.base.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}-(\\d+)\\.tar\\.gz$`);
  state.repeat.count = Math.max(0, ...files.map((f) => Number(re.exec(f.name || '')?.[1] || 0)));
  updateRepeatName();
  $('repeat-state').textContent = `repeat on: each recording is saved as ${numbered(state.repeat.base, state.repeat.count + 1)}, … and the recorder armed again`;
  announce('Repeat on');
  if (state.statusName === 'DATA_AVAILABLE') await repeatStep();
  else if (IDLE_STATES.has(state.statusName)) await call(state.trace, 'Activate');
});

async function repeatStep() {
  if (!state.repeat.on || state.busy) return;
  await guarded(async () => {
    const name = numbered(state.repeat.base, state.repeat.count + 1);
    state.busy = true;
    document.body.dataset.busy = '1';
    updateButtons();
    try {
      await setProperty(state.trace, 'RecordedDataName', name, { quiet: true });
      await saveData(name);
      await setProperty(state.trace, 'RecordedDataName', state.repeat.base, { quiet: true });
    } finally {
      state.busy = false;
      if (!state.repeat.on) document.body.dataset.busy = '0';
    }
    state.repeat.count += 1;
    document.body.dataset.repeatCount = String(state.repeat.count);
    $('repeat-state').textContent = `repeat on: saved ${name}; armed for ${numbered(state.repeat.base, state.repeat.count + 1)}`;
    announce(`Saved ${name}, recording again`);
    updateRepeatName();
    refreshRecordings();
    if (state.repeat.on) await recordAgain(state.repeat.snapshot);
  });
}

// ---- the buttons ----

for (const button of document.querySelectorAll('button[data-method]')) {
  button.onclick = () => guarded(async () => {
    button.disabled = true;
    if (['Activate', 'ForceStart', 'Reset'].includes(button.dataset.method)) unpin();
    // A state poll may answer between the server's start and this call's answer: the kind of
    // start is set before the call, so the header never names a forced start as fired.
    const wasForced = state.forced;
    if (button.dataset.method === 'ForceStart') state.forced = true;
    if (button.dataset.method === 'Activate') state.forced = false;
    try {
      await call(state.trace, button.dataset.method);
      if (button.dataset.method === 'SaveTraceConfig') {
        editsSaved();
        announce('Settings saved');
      }
    } catch (e) {
      state.forced = wasForced;
      throw e;
    } finally {
      updateButtons();
    }
    await refreshAll();
  });
}

async function refreshAll() {
  await Promise.all([pollState(), refreshDataPoints(), refreshTriggers(true), refreshTiming(true), refreshEvents()]);
  updateButtons();
}

// Exports the recording under the object's RecordedDataName and waits for the export's outcome.
async function saveData(name) {
  const sep = $('separator').value;
  const mark = $('decimal-mark').value;
  if (sep === mark) throw new ApiError(`SaveData: the separator and the decimal mark are both "${sep}": choose two different ones`);
  state.exporting = true;
  updateButtons();
  try {
    const before = await fetchEvents();
    await call(state.trace, 'SaveData', [sep, mark]);
    for (let i = 0; i < 120; ++i) {
      await new Promise((r) => setTimeout(r, 250));
      const events = await fetchEvents();
      const old = new Set(before.map(eventKey));
      const done = events.find((ev) => !old.has(eventKey(ev)) && /^SaveData: /.test(ev.text || ''));
      if (done) {
        await refreshEvents();
        $('last-call').textContent = `SaveData: ${hex(done.id)} ${done.text}`;
        if (/failed/.test(done.text)) throw new ApiError(`SaveData${name ? ` (${name})` : ''}: ${hex(done.id)} – ${done.text}`);
        state.unsavedRecording = false;
        announce(`Saved ${name || 'the recording'}`);
        return;
      }
    }
    throw new ApiError('SaveData: no outcome in the logbook after 30 s');
  } finally {
    state.exporting = false;
    updateButtons();
    await refreshFiles();
  }
}

$('save-data').onsubmit = (e) => {
  e.preventDefault();
  guarded(async () => {
    await saveData('');
    await refreshRecordings();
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
      // Event ids as the library documents its status words: 0xXXXXXXXX.
      const id = ev.id === '' || ev.id === undefined ? '' : hex(Number(ev.id));
      for (const f of [ev.severity, id, ev.time, ev.text]) {
        const td = document.createElement('td');
        td.textContent = f ?? '';
        tr.append(td);
      }
      return tr;
    }),
  );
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

const chart = new Chart($('plot'), { onChange: () => showMeasurement(), onHover: (t) => showReadout(t), onView: (view, cols) => onChartView(view, cols) });
window.ovtraceChart = chart;
$('chart-help').textContent = keyHelp + ' Mouse: drag to zoom, wheel to zoom the time, Shift + wheel the y axes, Shift + drag to pan, click to place A then B, drag a cursor to move it, double-click for all.';

let zero = 0; // microseconds since 1970 of x = 0: the trigger time, else the first sample

function decorate(s) {
  const sym = symbolOf(s.name) || {};
  const type = s.type || sym.type || (s.name.startsWith('*DVX:') ? 'REAL' : 'LREAL');
  return { ...s, unit: s.unit ?? sym.unit ?? '', type, colour: s.colour || colourFor(s.name), digital: s.digital ?? type === 'BOOL' };
}

function marksFor(trigger, forced) {
  return trigger ? [{ x: 0, kind: forced ? 'forced' : 'trigger' }] : [];
}

function showReadout(t) {
  const abs = zero ? formatTime(zero + t * 1e6) : '';
  $('readout').textContent = `t = ${t.toFixed(6)} s  ${abs}`;
}

function showMeasurement() {
  const m = chart.measure();
  if (m) {
    // A series drawn from buckets is measured from the samples between the cursors, asked for
    // once per cursor pair; its row waits for them.
    const key = `${m.a}|${m.b}`;
    m.rows.forEach((r, k) => {
      const s = chart.series[k];
      if (!s || !s.src || s.complete) return;
      if (!s.measured || s.measured.key !== key) {
        const asked = (s.measured = { key, value: null });
        measureRemote(s, m.a, m.b).then((v) => {
          if (s.measured !== asked) return;
          asked.value = v || { n: 0 };
          showMeasurement();
        }, () => (asked.value = { n: 0 }));
      }
      if (s.measured.value) Object.assign(r, { a: null, b: null, delta: null, min: null, max: null, mean: null, rms: null }, s.measured.value);
      else Object.assign(r, { a: null, b: null, delta: null, min: null, max: null, mean: null, rms: null, n: 0, pending: true });
    });
  }
  const thead = $('measure').querySelector('thead');
  const tbody = $('measure').querySelector('tbody');
  for (const k of ['a', 'b']) {
    const input = $(`cursor-${k}`);
    if (document.activeElement !== input) input.value = chart.cursors[k] == null ? '' : formatNumber(chart.cursors[k], 'LREAL');
  }
  if (!m) {
    thead.replaceChildren();
    tbody.replaceChildren();
    return;
  }
  const head = document.createElement('tr');
  for (const h of ['signal', 'at A', 'at B', 'Δ value', 'min', 'max', 'mean', 'RMS', 'samples']) head.append(Object.assign(document.createElement('th'), { textContent: h }));
  const dt = document.createElement('tr');
  dt.id = 'measure-dt';
  dt.dataset.dt = String(m.dt);
  dt.append(Object.assign(document.createElement('td'), { textContent: 'Δt = B − A', colSpan: 1 }),
    Object.assign(document.createElement('td'), { textContent: `${formatNumber(m.dt, 'LREAL', 's')}`, colSpan: 8 }));
  thead.replaceChildren(head);
  tbody.replaceChildren(dt, ...m.rows.map((r) => {
    const tr = document.createElement('tr');
    tr.dataset.name = r.name;
    if (r.pending) tr.dataset.pending = '1';
    for (const k of ['a', 'b', 'delta', 'min', 'max', 'mean', 'rms']) tr.dataset[k] = String(r[k]);
    const name = Object.assign(document.createElement('td'), { textContent: r.name });
    name.style.borderLeft = `4px solid ${r.colour}`;
    tr.append(name);
    const fmtType = r.type === 'BOOL' ? 'REAL' : r.type;
    for (const k of ['a', 'b', 'delta', 'min', 'max', 'mean', 'rms']) {
      const v = r[k];
      const type = ['mean', 'rms'].includes(k) ? 'LREAL' : k === 'a' || k === 'b' ? r.type : fmtType;
      tr.append(Object.assign(document.createElement('td'), { textContent: formatNumber(v, type === 'LREAL' ? 'REAL' : type, r.unit) }));
    }
    tr.append(Object.assign(document.createElement('td'), { textContent: r.pending ? '…' : `${r.n}${r.truncated ? ' (the first of more)' : ''}` }));
    return tr;
  }));
}

for (const k of ['a', 'b']) {
  $(`cursor-${k}`).onchange = () => {
    const r = parseNumber($(`cursor-${k}`).value, navigator.language);
    if (r.error) {
      showError(`cursor ${k.toUpperCase()}: ${r.error}`);
      return;
    }
    chart.setCursor(k, r.value);
  };
}

$('layout').onchange = () => {
  chart.setMode($('layout').value);
  localStorage.setItem('ovtrace.layout', $('layout').value);
};

function recordedNames() {
  const decl = state.recordsDecl;
  return [...decl.variables.keys()].filter((n) => /^RecordedDataPointName\d+$/.test(n))
    .sort((a, b) => Number(a.match(/\d+$/)[0]) - Number(b.match(/\d+$/)[0]));
}

// The binary series layout of the server: 48 bytes of header, then int64 times, float64 values
// (kind 0), or per column int64 start, minTime, float64 min, int64 maxTime, float64 max, first,
// last, uint32 samples (kind 1, the min/max buckets).
function parseBinary(buf) {
  const dv = new DataView(buf);
  if (buf.byteLength < 48 || String.fromCharCode(dv.getUint8(0), dv.getUint8(1), dv.getUint8(2), dv.getUint8(3)) !== 'OVS1') return null;
  const kind = dv.getUint32(4, true);
  const count = dv.getUint32(8, true);
  const head = { kind, count, status: dv.getInt32(12, true), from: Number(dv.getBigInt64(16, true)), to: Number(dv.getBigInt64(24, true)),
    total: Number(dv.getBigUint64(32, true)), last: Number(dv.getBigInt64(40, true)) };
  const at = (k) => 48 + 8 * count * k;
  if (kind === 0 && buf.byteLength >= at(2)) return { ...head, times: new BigInt64Array(buf, at(0), count), values: new Float64Array(buf, at(1), count) };
  if (kind === 1 && buf.byteLength >= at(7) + 4 * count) {
    return { ...head, minTime: new BigInt64Array(buf, at(1), count), min: new Float64Array(buf, at(2), count), maxTime: new BigInt64Array(buf, at(3), count),
      max: new Float64Array(buf, at(4), count), lastValue: new Float64Array(buf, at(6), count) };
  }
  return null;
}

function parseBinarySeries(buf) {
  const r = parseBinary(buf);
  return r && r.kind === 0 ? r : null;
}

function grow(into, n) {
  if (into.length + n <= into.times.length) return;
  const cap = Math.max(2 * into.times.length, into.length + n, 1024);
  const t = new Float64Array(cap);
  const v = new Float64Array(cap);
  t.set(into.times.subarray(0, into.length));
  v.set(into.values.subarray(0, into.length));
  into.times = t;
  into.values = v;
}

// ---- series drawn from the server's min/max buckets ----
// A series with `src` (its binary route, ending in ? or &) is fetched by the chart's width: the
// whole recording as one min/max bucket per pixel column (its overview), the view again in
// columns on zoom and pan, the samples themselves only where the range holds fewer than the
// columns (then the series is `complete` when that range is all of it) and between the two
// measurement cursors for their values and statistics. `base` is the microsecond time of x = 0.
// The traffic so grows with the chart's width, not with the recording's length.
const MEASURE_MAX = 4194304; // samples of one binary answer at most

const binUrl = (s, q) => s.src + new URLSearchParams(q).toString();
async function getBin(s, q) {
  const r = await optional(binUrl(s, q));
  return r ? parseBinary(await r.arrayBuffer()) : null;
}

// Each non-empty column as its minimum and maximum, in the order they occur.
function bucketPoints(b, base) {
  const times = new Float64Array(2 * b.count);
  const values = new Float64Array(2 * b.count);
  let n = 0;
  const put = (t, v) => {
    times[n] = (Number(t) - base) / 1e6;
    values[n++] = v;
  };
  for (let k = 0; k < b.count; ++k) {
    const first = b.minTime[k] <= b.maxTime[k];
    put(first ? b.minTime[k] : b.maxTime[k], first ? b.min[k] : b.max[k]);
    if (b.minTime[k] !== b.maxTime[k]) put(first ? b.maxTime[k] : b.minTime[k], first ? b.max[k] : b.min[k]);
  }
  return { times, values, length: n };
}

function samplePoints(r, base) {
  const times = new Float64Array(r.count);
  for (let i = 0; i < r.count; ++i) times[i] = (Number(r.times[i]) - base) / 1e6;
  return { times, values: Float64Array.from(r.values), length: r.count };
}

function setPoints(s, p) {
  s.times = p.times;
  s.values = p.values;
  s.length = p.length;
}

// The whole series at `cols` columns; false when the server has no bucket route.
async function loadOverview(s, cols) {
  const b = await getBin(s, { buckets: cols });
  if (!b || b.kind !== 1) return false;
  s.total = b.total;
  if (b.total <= cols) {
    const r = await getBin(s, {});
    if (!r || r.kind !== 0) return false;
    setPoints(s, samplePoints(r, s.base));
    s.complete = r.count >= b.total;
  } else {
    setPoints(s, bucketPoints(b, s.base));
    s.complete = false;
  }
  s.overview = { times: s.times, values: s.values, length: s.length };
  return true;
}

// Moves x = 0 of a fetched series by `shift` seconds (the chart's zero chosen after the load).
function shiftSeries(s, shift) {
  for (let i = 0; i < s.length; ++i) s.times[i] -= shift;
  if (s.overview && s.overview.times !== s.times) for (let i = 0; i < s.overview.length; ++i) s.overview.times[i] -= shift;
  if (s.base !== undefined) s.base += shift * 1e6;
}

// The view [x0, x1] of the incomplete series again at `cols` columns (or as samples when it holds
// fewer), with the overview outside it; then the chart redraws.
let viewAsked = '';
let viewGeneration = 0;
async function refineView(view, cols) {
  const list = chart.series.filter((s) => s.src && !s.complete && s.overview);
  const key = `${view[0]}|${view[1]}|${cols}|${list.map((s) => s.name).join()}`;
  if (!list.length || key === viewAsked) return;
  viewAsked = key;
  const generation = ++viewGeneration;
  const answers = await Promise.all(list.map(async (s) => {
    const o = s.overview;
    const first = o.times[0];
    const last = o.times[o.length - 1];
    if (view[0] <= first && view[1] >= last) return { s, p: o };
    const q = { from: Math.ceil(s.base + view[0] * 1e6), to: Math.floor(s.base + view[1] * 1e6) };
    if (!(q.to >= q.from)) return { s, p: o };
    const b = await getBin(s, { ...q, buckets: cols });
    if (!b) return null;
    let detail = b.kind === 1 ? bucketPoints(b, s.base) : null;
    if (b.kind === 1 && b.total <= cols) {
      const r = await getBin(s, q);
      if (r && r.kind === 0) detail = samplePoints(r, s.base);
    }
    if (!detail) return null;
    // The overview before and after the view, the detail within.
    const lo = lowerBound(o.times, view[0], o.length);
    const hi = upperBound(o.times, view[1], o.length);
    const n = lo + detail.length + (o.length - hi);
    const times = new Float64Array(n);
    const values = new Float64Array(n);
    times.set(o.times.subarray(0, lo));
    values.set(o.values.subarray(0, lo));
    times.set(detail.times.subarray(0, detail.length), lo);
    values.set(detail.values.subarray(0, detail.length), lo);
    times.set(o.times.subarray(hi, o.length), lo + detail.length);
    values.set(o.values.subarray(hi, o.length), lo + detail.length);
    return { s, p: { times, values, length: n } };
  }));
  if (generation !== viewGeneration) return;
  for (const a of answers) if (a) setPoints(a.s, a.p);
  chart.redraw(false);
}

let viewTimer = null;
function onChartView(view, cols) {
  clearTimeout(viewTimer);
  viewTimer = setTimeout(() => refineView([...view], cols).catch(() => {}), 120);
}

// Values at the cursors and statistics between them of an incomplete series, from the samples of
// that range (and the last sample at or before the earlier cursor); cached per cursor pair.
async function measureRemote(s, a, b) {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  const loUs = s.base + lo * 1e6;
  const hiUs = s.base + hi * 1e6;
  const [before, range] = await Promise.all([
    getBin(s, { to: Math.floor(loUs), buckets: 1 }),
    getBin(s, { from: Math.floor(loUs), to: Math.ceil(hiUs), max: MEASURE_MAX }),
  ]);
  if (!range || range.kind !== 0) return null;
  const samples = samplePoints(range, s.base);
  const st = statsBetween(samples, lo, hi);
  const inRange = valueAt(samples, lo);
  const vLo = inRange ?? (before && before.kind === 1 && before.count ? before.lastValue[before.count - 1] : null);
  const vHi = valueAt(samples, hi) ?? vLo;
  const va = a <= b ? vLo : vHi;
  const vb = a <= b ? vHi : vLo;
  return { a: va, b: vb, delta: va == null || vb == null ? null : vb - va, ...st, truncated: range.count < range.total };
}

// All samples of a series drawn from buckets (for what needs each of them).
async function completeSeries(s) {
  if (!s.src || s.complete) return;
  const r = await getBin(s, { max: MEASURE_MAX });
  if (!r || r.kind !== 0) throw new ApiError(`${s.name}: its samples cannot be read`);
  setPoints(s, samplePoints(r, s.base));
  s.overview = { times: s.times, values: s.values, length: s.length };
  s.complete = r.count >= r.total;
}

// Fetches one series: the binary route in one answer when the server has it, else the JSON
// route chunk by chunk, continuing above the last time stamp.
async function fetchSeries(name, into, onChunk) {
  const bin = await optional(`${objPath(state.records)}/series/${enc(name)}/bin`);
  if (bin) {
    const r = parseBinarySeries(await bin.arrayBuffer());
    if (r) {
      grow(into, r.count);
      for (let i = 0; i < r.count; ++i) {
        into.times[into.length + i] = (Number(r.times[i]) - zero) / 1e6;
        into.values[into.length + i] = r.values[i];
      }
      into.length += r.count;
      onChunk();
      return;
    }
  }
  let above = 0;
  for (;;) {
    const r = await api('GET', `${objPath(state.records)}/series/${enc(name)}?above=${above}&max=${CHUNK}`);
    if (isFailure(r.status)) {
      if (into.length === 0) throw new ApiError(`series ${name}: ${explain(r)}`, r);
      break;
    }
    const times = r.times || [];
    const values = r.values || [];
    const n = Math.min(times.length, values.length);
    grow(into, n);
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

function publishSeries(series) {
  window.ovtraceSeries = Object.fromEntries(series.map((s) => [s.name, { times: Array.from(s.times.subarray(0, s.length)), values: Array.from(s.values.subarray(0, s.length)) }]));
}

let loading = null;
async function loadRecording() {
  if (loading) return loading;
  loading = (async () => {
    const names = (await Promise.all(recordedNames().map((n) => readValue(state.records, n)))).filter((n) => typeof n === 'string' && n);
    const trig = Number(await readValue(state.records, 'TriggerTime')) || 0;
    if (state.pinned) return; // the user opened a recording meanwhile: it keeps the chart
    zero = trig;
    chart.xLabel = zero ? 's from trigger' : 's';
    const series = names.map((name) => decorate({ name, times: new Float64Array(0), values: new Float64Array(0), length: 0 }));
    $('plot-info').textContent = names.length ? `loading ${names.length} series …` : 'no recording yet';
    chart.setSeries(series, marksFor(trig, state.forced));
    // While the series arrive the chart shows all of them; a redraw still pending when the
    // last has arrived is dropped, so that it cannot undo a zoom made after the load.
    let redrawPending = false;
    let loaded = false;
    const redrawSoon = () => {
      if (redrawPending) return;
      redrawPending = true;
      setTimeout(() => {
        redrawPending = false;
        if (!loaded) chart.redraw(true);
      }, 200);
    };
    let next = 0;
    const cols = chart.columns();
    const worker = async () => {
      while (next < series.length) {
        const s = series[next++];
        s.src = `${objPath(state.records)}/series/${enc(s.name)}/bin?`;
        s.base = trig;
        if (await loadOverview(s, cols)) {
          redrawSoon();
          continue;
        }
        // A server without the bucket route: the whole series.
        delete s.src;
        s.length = 0;
        await fetchSeries(s.name, s, redrawSoon);
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL_SERIES, series.length) }, worker));
    loaded = true;
    // A recording the user opened while this one loaded keeps the chart.
    if (state.pinned) return;
    zero = trig;
    if (!zero) {
      const span = spanOf(series);
      if (span) for (const s of series) shiftSeries(s, span[0]);
    }
    state.series = series;
    state.opened = { label: 'the last recording', series, trigger: zero, forced: state.forced };
    chart.setSeries(series, marksFor(trig, state.forced));
    const total = series.reduce((a, s) => a + (s.total ?? s.length), 0);
    const drawn = series.some((s) => s.src && !s.complete) ? ' (drawn as min/max per pixel column, the samples fetched for the view when few)' : '';
    $('plot-info').textContent = `${series.length} series, ${total} samples${drawn}` + (zero ? `, ${state.forced ? 'forced start' : 'trigger'} ${formatTime(zero)}` : '');
    publishSeries(series);
    document.body.dataset.recording = String(total);
    document.body.dataset.shown = 'last';
    showMeasurement();
    showCompleteness();
  })();
  try {
    await guarded(() => loading);
  } finally {
    loading = null;
  }
}

// Per provider: rows expected and recorded, missed cycles, the largest gap; when the server has
// the route.
async function showCompleteness() {
  const box = $('completeness');
  const r = await optional('/api/completeness');
  if (!r) {
    box.textContent = '';
    return;
  }
  const data = await r.json().catch(() => null);
  const list = Array.isArray(data) ? data : data && (data.providers || data.completeness);
  if (!Array.isArray(list) || !list.length) {
    box.textContent = '';
    return;
  }
  box.textContent = 'completeness: ' + list.map((p) => `${p.provider || p.name || 'provider'} ${p.recordedRows ?? '?'} of ${p.expectedRows ?? '?'} rows` +
      `, ${p.missedCycles ?? 0} missed cycles, largest gap ${formatNumber(Number(p.largestGapUsec ?? 0) / 1000, 'REAL', 'ms')}`).join('; ');
}

$('btn-full-view').onclick = () => chart.fullView();
$('btn-reload').onclick = () => {
  unpin();
  loadRecording();
};
window.addEventListener('resize', () => chart.resize());

// For the browser test and for trying the chart with large data: replaces the chart's series;
// resolves to the milliseconds until the chart has drawn them (uPlot draws on its next commit).
const drawn = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
window.ovtraceLoadSeries = async (list, triggerUs = 0) => {
  zero = triggerUs;
  const series = list.map((s) => decorate({ name: s.name, times: Float64Array.from(s.times), values: Float64Array.from(s.values), length: s.times.length, type: s.type, unit: s.unit }));
  const t0 = performance.now();
  chart.setSeries(series, marksFor(triggerUs, false));
  state.series = series;
  await drawn();
  return performance.now() - t0;
};
// Zooms as a drag over the chart does; resolves to the milliseconds until it has drawn.
window.ovtraceZoom = async (x0, x1) => {
  const t0 = performance.now();
  chart.follow = 0;
  chart.view = [x0, x1];
  chart.redraw(false);
  await drawn();
  return performance.now() - t0;
};

// ---- recordings as documents: the list, reopening, overlay ----

// The recordings on the export device: the server's list when it has one, else the exports
// found among the files (N.tar.gz with N_qz.csv beside it).
async function refreshRecordings() {
  let list = null;
  const r = await optional('/api/recordings');
  if (r) list = await r.json().catch(() => null);
  if (!Array.isArray(list)) {
    const files = (await api('GET', '/api/files').catch(() => [])) || [];
    const names = new Set(files.map((f) => f.name));
    list = files.filter((f) => /_qz\.csv$/.test(f.name)).map((f) => {
      const name = f.name.replace(/_qz\.csv$/, '');
      return { id: f.name, name, kind: /-\d+$/.test(name) ? 'repeat' : 'export', size: f.size, time: 0, qz: f.name, files: [f.name, ...(names.has(`${name}.tar.gz`) ? [`${name}.tar.gz`] : [])] };
    });
  }
  state.recordings = list;
  const tbody = $('recordings').querySelector('tbody');
  tbody.replaceChildren(...list.map((rec) => {
    const tr = document.createElement('tr');
    tr.dataset.id = rec.id;
    tr.dataset.name = rec.name;
    const cells = [rec.name, rec.kind, rec.time ? formatTime(rec.time) : '', rec.size !== undefined ? `${rec.size} bytes` : ''];
    for (const c of cells) tr.append(Object.assign(document.createElement('td'), { textContent: c }));
    const td = document.createElement('td');
    const open = Object.assign(document.createElement('button'), { textContent: 'Open', className: 'small-button' });
    open.setAttribute('aria-label', `Open ${rec.name}`);
    open.onclick = () => guarded(() => openRecording(rec));
    const overlay = Object.assign(document.createElement('button'), { textContent: 'Overlay', className: 'small-button' });
    overlay.setAttribute('aria-label', `Overlay ${rec.name} on the chart`);
    overlay.onclick = () => guarded(() => overlayRecording(rec));
    td.append(open, ' ', overlay);
    tr.append(td);
    return tr;
  }));
  if (!list.length) tbody.innerHTML = '<tr><td colspan="5" class="muted">none yet: Save data or repeat mode saves recordings here</td></tr>';
}
$('btn-recordings').onclick = () => guarded(refreshRecordings);

// A recording from its files: times in seconds from its trigger. Unless `full`, each series
// is drawn from the server's buckets as the last recording is (the overlay needs every sample
// for its differences).
async function readRecording(rec, { full = true } = {}) {
  // The server reads the export for us when it can.
  const info = await optional(`/api/recordings/info?id=${enc(rec.id)}`);
  if (info) {
    const data = await info.json();
    const trigger = Number(data.trigger) || 0;
    const series = [];
    const cols = chart.columns();
    for (const p of data.points || []) {
      if (!full) {
        const s = { name: p.name, times: new Float64Array(0), values: new Float64Array(0), length: 0,
          src: `/api/recordings/series?id=${enc(rec.id)}&point=${enc(p.name)}&`, base: trigger || Number(p.first) || 0 };
        if (await loadOverview(s, cols)) {
          series.push(s);
          continue;
        }
      }
      const r = await optional(`/api/recordings/series?id=${enc(rec.id)}&point=${enc(p.name)}`);
      const parsed = r && parseBinarySeries(await r.arrayBuffer());
      if (!parsed) continue;
      const base = trigger || Number(parsed.times[0] || 0);
      const times = new Float64Array(parsed.count);
      for (let i = 0; i < parsed.count; ++i) times[i] = (Number(parsed.times[i]) - base) / 1e6;
      series.push({ name: p.name, times, values: Float64Array.from(parsed.values), length: parsed.count });
    }
    if (series.length) return { series, trigger };
  }
  const qz = rec.qz || (rec.files || []).find((f) => /_qz\.csv$/.test(f)) || `${rec.name}_qz.csv`;
  const r = await fetch(`/api/files/${qz.split('/').map(enc).join('/')}`);
  if (!r.ok) throw new ApiError(`${rec.name}: its chart-data file ${qz} cannot be read (HTTP ${r.status})`);
  return { series: parseChartData(await r.text()), trigger: 0 };
}

async function openRecording(rec) {
  stopLive();
  state.pinned = rec.name;
  const { series, trigger } = await readRecording(rec, { full: false });
  zero = trigger;
  chart.xLabel = 's from trigger';
  const shown = series.map(decorate);
  state.series = shown;
  state.opened = { label: rec.name, series: shown, trigger: 1, forced: false };
  chart.setSeries(shown, marksFor(1, false));
  const total = shown.reduce((a, s) => a + (s.total ?? s.length), 0);
  $('plot-info').textContent = `${rec.name}: ${shown.length} series, ${total} samples (reopened from its files)`;
  $('overlay-note').textContent = '';
  publishSeries(shown);
  document.body.dataset.shown = rec.name;
  document.body.dataset.recording = String(total);
  $('completeness').textContent = ''; // the figures belong to the records object's recording
  announce(`Opened ${rec.name}`);
  showMeasurement();
}

// The recording `rec` over the one in the chart, both at their triggers (time 0), dashed; for each
// data point in both, the difference (shown − overlaid) as a signal of its own.
async function overlayRecording(rec) {
  const base = state.opened;
  if (!base || !base.series.length) throw new ApiError('Overlay: open a recording first (or record one); the overlay goes over it');
  const { series } = await readRecording(rec);
  const own = base.series.filter((s) => !s.overlay);
  // The differences need every sample of the shown recording too.
  await Promise.all(own.map((s) => completeSeries(s)));
  const extra = [];
  for (const s of series) {
    const name = `${rec.name}: ${s.name}`;
    const mine = own.find((o) => o.name === s.name);
    extra.push(decorate({ ...s, name, colour: mine ? mine.colour : undefined, unit: mine?.unit, type: mine?.type, dash: [5, 4], overlay: true, lane: mine ? mine.name : undefined }));
    if (mine && !mine.digital) {
      const d = difference(mine, s);
      // On an axis of their own, so that a small difference does not squash the signals.
      extra.push(decorate({ ...d, name: `Δ ${s.name} (${base.label} − ${rec.name})`, unit: mine.unit, type: mine.type, overlay: true, axis: 'Δ' }));
    }
  }
  const all = [...own, ...extra];
  state.series = all;
  // Each data point with its copy in one lane and the difference below it: readable where one
  // chart with an axis per unit and difference would not be.
  $('layout').value = 'lanes';
  chart.mode = 'lanes';
  chart.setSeries(all, marksFor(1, false));
  publishSeries(all);
  $('overlay-note').textContent = `${rec.name} over ${base.label}, aligned at their triggers; the Δ signals are ${base.label} − ${rec.name}`;
  document.body.dataset.overlay = rec.name;
  showMeasurement();
  announce(`Overlaid ${rec.name}`);
}

// ---- live view: the records object's rows as they arrive (server-sent events) ----

// Latency: each event's newest row, placed on the wall clock by the clock pair the server sends
// (controller calendar and server wall clock read at one instant), against the browser's clock
// when the chart holds that row (after its draw); `clockSkew` is the server's wall clock minus
// the controller's. Browser and server on one machine share the wall clock.
const live = { source: null, series: new Map(), trigger: 0, zero: 0, lastTime: 0, firedAt: 0, latencies: [], clockSkew: null, pendingRows: [], drawPending: false, drivesNoted: false };
window.ovtraceLive = live;

function startLive() {
  if (live.source || typeof EventSource === 'undefined' || serverDown) return;
  live.series = new Map();
  live.trigger = 0;
  live.zero = 0;
  live.lastTime = 0;
  live.firedAt = 0;
  live.latencies = [];
  $('completeness').textContent = ''; // the figures of the last recording, not of this one
  live.pendingRows = [];
  const source = new EventSource('/api/live?history=10000');
  live.source = source;
  source.addEventListener('rows', (e) => onLiveRows(JSON.parse(e.data)));
  source.addEventListener('reset', () => {
    live.series = new Map();
    live.trigger = 0;
    live.zero = 0;
  });
  source.onerror = () => {
    // EventSource reconnects by itself, with the last event id; a server without the route
    // answers 404, and the page goes without the live view.
    if (source.readyState === EventSource.CLOSED) {
      live.source = null;
      $('live-note').textContent = 'no live view from this server: the chart follows when the data are available';
    }
  };
  announceDrives();
}

function stopLive() {
  if (live.source) live.source.close();
  live.source = null;
  $('live-note').textContent = '';
}

// Drive parameters come with the drive's result, after the recording: the page says so.
async function announceDrives() {
  const { used } = await readDataPoints().catch(() => ({ used: [] }));
  // The stream may have ended while the names were read (the data arrived, or a recording was opened).
  if (!live.source) return;
  const drives = used.filter((n) => n.startsWith('*DVX:'));
  $('live-note').textContent = 'live: the chart follows the recording as its rows arrive' +
      (drives.length ? `; ${drives.join(', ')} ${drives.length > 1 ? 'appear' : 'appears'} when the drive delivers ${drives.length > 1 ? 'their' : 'its'} result, after the recording` : '');
}

function onLiveRows(data) {
  const trig = Number(data.trigger) || 0;
  if (data.clock && Number.isFinite(data.clock.controller) && Number.isFinite(data.clock.server)) live.clockSkew = data.clock.server - data.clock.controller;
  let newest = 0;
  for (const p of data.points || []) {
    let s = live.series.get(p.name);
    if (!s) {
      s = decorate({ name: p.name, times: new Float64Array(0), values: new Float64Array(0), length: 0, abs: [] });
      s.absTimes = new Float64Array(0);
      live.series.set(p.name, s);
    }
    const n = Math.min(p.times.length, p.values.length);
    if (!n) continue;
    if (!live.zero) live.zero = trig || Number(p.times[0]);
    grow(s, n);
    for (let i = 0; i < n; ++i) {
      s.times[s.length + i] = (Number(p.times[i]) - live.zero) / 1e6;
      s.values[s.length + i] = p.values[i] === null ? NaN : Number(p.values[i]);
    }
    s.length += n;
    const last = Number(p.times[n - 1]);
    if (last > live.lastTime) live.lastTime = last;
    if (last > newest) newest = last;
  }
  if (newest && live.clockSkew !== null) live.pendingRows.push(newest + live.clockSkew);
  if (trig && trig !== live.trigger) {
    // The trigger fired: the header says so at once, and time 0 moves to it.
    live.trigger = trig;
    const shift = (trig - live.zero) / 1e6;
    if (shift) for (const s of live.series.values()) for (let i = 0; i < s.length; ++i) s.times[i] -= shift;
    live.zero = trig;
    $('trigger-time').textContent = formatTime(trig);
    announce('Trigger fired');
  }
  document.body.dataset.liveRows = String([...live.series.values()].reduce((a, s) => a + s.length, 0));
  if (!live.drawPending) {
    live.drawPending = true;
    requestAnimationFrame(() => {
      live.drawPending = false;
      drawLive();
      const drawnAt = Date.now() * 1000;
      for (const wall of live.pendingRows) live.latencies.push((drawnAt - wall) / 1000);
      live.pendingRows = [];
      if (live.latencies.length > 500) live.latencies.splice(0, live.latencies.length - 500);
    });
  }
  updateProgress();
}

function drawLive() {
  if (!live.source) return;
  const series = [...live.series.values()];
  zero = live.zero;
  chart.xLabel = live.trigger ? 's from trigger' : 's from arming';
  const keep = chart.follow > 0 && chart.series.length === series.length && document.body.dataset.shown === 'live';
  if (!keep) chart.follow = LIVE_WINDOW_S;
  chart.setSeries(series, live.trigger ? marksFor(1, state.forced) : [], { keepView: keep });
  if (!keep) {
    chart.follow = LIVE_WINDOW_S;
    chart.redraw(false);
    // Cursors placed on another recording's time axis measure nothing here.
    chart.cursors = { a: null, b: null };
    showMeasurement();
  }
  document.body.dataset.shown = 'live';
  $('plot-info').textContent = `live: ${series.length} series, ${series.reduce((a, s) => a + s.length, 0)} rows so far`;
}

// ---- the operator panel: the plant's command variables ----

async function loadOperator() {
  const r = await optional('/api/operator');
  if (!r) return;
  const data = await r.json().catch(() => null);
  if (!data || !Array.isArray(data.commands)) return;
  $('operator-panel').hidden = false;
  const form = $('operator');
  form.replaceChildren();
  for (const c of data.commands) {
    const id = `operator-${c.name}`;
    const label = Object.assign(document.createElement('label'), { htmlFor: id, textContent: c.name + (c.unit ? ` (${c.unit})` : '') });
    label.title = c.description || '';
    const note = Object.assign(document.createElement('p'), { id: `${id}-note`, className: 'note small' });
    let input;
    if (c.type === 'BOOL') {
      input = Object.assign(document.createElement('input'), { type: 'checkbox', id, checked: !!c.value });
    } else {
      input = Object.assign(document.createElement('input'), { type: 'text', id, value: formatNumber(Number(c.value), c.type || 'REAL'), inputMode: 'decimal', autocomplete: 'off' });
    }
    input.setAttribute('aria-describedby', note.id);
    note.textContent = [c.description, c.min !== undefined ? `${formatNumber(c.min, 'REAL')} to ${formatNumber(c.max, 'REAL')} ${c.unit || ''}` : ''].filter(Boolean).join('; ');
    input.onchange = () => guarded(async () => {
      let value;
      if (c.type === 'BOOL') value = input.checked;
      else {
        const p = parseNumber(input.value, navigator.language);
        if (p.error) {
          note.textContent = p.error;
          showError(`${c.name}: not written, ${p.error}`);
          return;
        }
        value = p.value;
      }
      try {
        const back = await api('PUT', `/api/operator/${enc(c.name)}`, { value });
        if (c.type === 'BOOL') input.checked = !!back.value;
        else input.value = formatNumber(Number(back.value), c.type || 'REAL');
        announce(`${c.name} = ${back.value}`);
      } catch (e) {
        const now = await optional('/api/operator');
        const cur = now && (await now.json()).commands.find((x) => x.name === c.name);
        if (cur) {
          if (c.type === 'BOOL') input.checked = !!cur.value;
          else input.value = formatNumber(Number(cur.value), c.type || 'REAL');
        }
        note.textContent = `refused: ${e.message}`;
        throw e;
      }
    });
    const cell = document.createElement('div');
    cell.append(input, note);
    form.append(label, cell);
  }
  $('operator-note').textContent = data.cycle === undefined ? '' : 'Writes go to the plant\'s command variables through the runtime, with the page\'s token.';
}

// ---- start ----

async function start() {
  if (typeof uPlot === 'undefined') showError('the chart library (uPlot) is missing from the build: run scripts/install-deps.sh web, then build again');
  // On a narrow screen the lanes leave the chart its width (each has one axis).
  const layout = localStorage.getItem('ovtrace.layout') || (window.innerWidth < 600 ? 'lanes' : '');
  if (layout === 'lanes' || layout === 'axes') {
    $('layout').value = layout;
    chart.mode = layout;
  }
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
  chart.setSeries([], []);
  await loadSymbols();
  await Promise.all([refreshDataPoints(), refreshTriggers(true), refreshTiming(true), refreshEvents(), refreshFiles(), refreshRecordings(), loadOperator()]);
  await pollState();
  updateButtons();
  document.body.dataset.ready = '1';
  let tick = 0;
  const loop = async () => {
    try {
      await pollState();
      // Not while a sequence (record again, repeat) rewrites the settings: it would show them
      // half done; the sequence refreshes everything when it ends.
      if (++tick % SLOW_POLL_EVERY === 0 && !state.busy) await Promise.all([refreshDataPoints(), refreshTriggers(), refreshTiming(), refreshEvents()]);
    } catch (e) {
      if (!serverDown) $('connection').textContent = `no answer from the server (${e.message})`;
    }
    setTimeout(loop, serverDown ? 1000 : POLL_MS);
  };
  loop();
}

start().catch((e) => showError(e.message));
