// Helpers of the page that need no browser: status words and what they mean, numbers typed in
// any locale, values formatted to their type with their unit, colours that stay with a data point.

export const PENDING = 0x9000ffff;

export const word = (s) => (Number(s) | 0) >>> 0;
export const hex = (s) => '0x' + word(s).toString(16).toUpperCase().padStart(8, '0');
export const isFailure = (s) => s !== undefined && s !== null && (Number(s) | 0) < 0 && word(s) !== PENDING;

// What the library's refusals mean to the person who asked, by status word.
const MEANINGS = {
  0x81600002: 'the value is out of its allowed range or the name is malformed',
  0x81600004: 'it exists already in another form, or is busy',
  0x81600005: 'the trace object holds no engine configuration',
  0x81600010: 'not possible in the recorder\'s current state',
  0x81600011: 'the name starts with * but has no known prefix (*DVX:, *DDP:, *TRK:)',
  0x81600012: 'no such data point, or a malformed name',
  0x81600013: 'the drive tracer is not available',
  0x81600015: 'the data point\'s type cannot be recorded',
  0x81600016: 'nothing to record: no data point, or the times are too short',
  0x81600017: 'not found',
  0x81600018: 'not available: no data, or a parameter that cannot be set',
  0x8160001e: 'the list already holds 32 data points',
  0x8160001f: 'the list is empty',
  0x81600020: 'the data point\'s name is missing or empty',
  0x81600021: 'both start triggers are in use: remove one first',
  0x81600022: 'no start trigger is set',
  0x81600023: 'the trigger needs a data point',
  0x81600024: 'the trigger needs a condition',
  0x81600025: 'the sample time cannot be used for this task class',
  0x816000fc: 'the property is read-only',
  0x9000ffff: 'pending: the outcome follows in the events',
  0xc1600001: 'the controller is out of memory',
  0xc1600003: 'an internal error, or the settings could not be saved',
};
// For a property write the invalid argument can only be the value.
export const meaning = (s, write = false) =>
  (write && word(s) === 0x81600002 ? 'the value is out of its allowed range' : MEANINGS[word(s)]) || '';

// The allowed range of each timing setting and the setting it depends on; `others` holds the
// values the trace object has now (property name -> number).
export function timingRule(property, others = {}) {
  const total = others.Timing_TotalRecordingTime;
  const offset = others.Timing_TriggerOffsetTime;
  const f = (v) => formatNumber(v, 'REAL');
  switch (property) {
    case 'Timing_TotalRecordingTime':
      return `allowed: 0.001 s to below 1000000 s` +
          (offset < 0 ? `, and at least the ${f(-offset)} s that the negative trigger offset (${f(offset)} s) keeps before the trigger` : '');
    case 'Timing_TriggerOffsetTime':
      return `allowed: above −1000000 s and below 1000000 s; a negative offset keeps that much time before the trigger, ` +
          `so it may not exceed the total recording time` + (total !== undefined ? ` (${f(total)} s): at least −${f(total)} s` : '');
    case 'Timing_PlcSampleTime':
    case 'Timing_DrivoxSampleTime':
      return 'allowed: 0 (' + (property === 'Timing_PlcSampleTime' ? 'every cycle' : 'derived from the task class') +
          ') or 0.00005 s to 100000 s, kept as a multiple of 5 µs';
    case 'Timing_PlcTaskClass':
      return 'allowed: a whole number from 1 to 8';
    default:
      return '';
  }
}

// Why the recorder refuses a setting now.
export const STATE_REASON = 'the settings can change only while no recording is configured: Reset first (Record again does it and keeps these settings)';

// ---- numbers typed by a person ----

// The locale's decimal mark ("." or ",").
export function decimalMark(locale) {
  const part = new Intl.NumberFormat(locale).formatToParts(1.5).find((p) => p.type === 'decimal');
  return part ? part.value : '.';
}

// Reads a number as typed: "." or "," as the decimal mark (one of them, once), an optional sign,
// an exponent. Returns {value, note} or {error}. Group separators are refused, since "1,500"
// would mean 1.5 in one locale and 1500 in another; a comma read as the decimal mark is said.
export function parseNumber(text, locale) {
  const t = String(text).trim().replace(/\u2212/g, '-').replace(/\s/g, '');
  if (t === '') return { error: 'enter a number' };
  const m = /^([+-]?)(\d*)([.,]?)(\d*)(?:[eE]([+-]?\d+))?$/.exec(t);
  if (!m || (m[2] === '' && m[4] === '')) {
    if (/^[+-]?\d{1,3}([.,]\d{3})+([.,]\d+)?$/.test(t)) return { error: `"${text}" has group separators: write the number without them, with "." or "," as the decimal mark` };
    return { error: `"${text}" is not a number` };
  }
  const value = Number(`${m[1]}${m[2] || '0'}.${m[4] || '0'}${m[5] ? 'e' + m[5] : ''}`);
  if (!Number.isFinite(value)) return { error: `"${text}" is out of range` };
  const note = m[3] === ',' && decimalMark(locale) !== ',' ? `read "${text}" as ${value} (the comma as the decimal mark)` : '';
  return { value, note };
}

// ---- values with their type's precision and their unit ----

const INTEGER_TYPES = new Set(['SINT', 'INT', 'DINT', 'LINT', 'USINT', 'UINT', 'UDINT', 'ULINT', 'BYTE', 'WORD', 'DWORD', 'LWORD']);
const formats = new Map();
function formatter(digits, integer) {
  const key = `${digits}/${integer}`;
  if (!formats.has(key)) {
    formats.set(key, new Intl.NumberFormat(undefined, integer ? { maximumFractionDigits: 0, useGrouping: false }
      : { maximumSignificantDigits: digits, useGrouping: false }));
  }
  return formats.get(key);
}

// A value as its IEC type holds it: REAL to 7 significant digits, LREAL to 15, integers whole,
// BOOL as 0/1; with the unit when there is one.
export function formatNumber(v, type = 'REAL', unit = '') {
  if (v === null || v === undefined || Number.isNaN(v)) return '–';
  let text;
  if (type === 'BOOL') text = v ? '1' : '0';
  else if (INTEGER_TYPES.has(type)) text = formatter(0, true).format(v);
  else text = formatter(type === 'LREAL' ? 15 : 7, false).format(v);
  return unit ? `${text} ${unit}` : text;
}

// The unit in a symbol's description: the word after its last comma ("tank level, m" -> "m",
// "inflow valve, % open" -> "%"); "" when there is none.
export function unitOf(description) {
  const m = /,\s*(\S+)[^,]*$/.exec(description || '');
  if (!m) return '';
  // A unit is short and not a word in capitals ("FILLING, HOLDING or DRAINING" names states).
  const u = m[1];
  return u.length <= 6 && /^[%°µ\p{L}\/²³·0-9]+$/u.test(u) && !/^\p{Lu}{4,}$/u.test(u) ? u : '';
}

// ---- colours that stay with a data point ----

export const PALETTE = ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989', '#0550ae', '#953800',
  '#116329', '#6e7781', '#e16f24', '#0a7a7a', '#5a32a3', '#a40e26', '#3f6e00', '#7d4e00'];

// name -> colour: a data point keeps the colour it got first (kept in the browser's storage), a
// new one takes the first colour nobody has.
export function colourFor(name, storage = globalThis.localStorage) {
  let map = {};
  try {
    map = JSON.parse(storage?.getItem('ovtrace.colours') || '{}');
  } catch {
    map = {};
  }
  if (map[name] === undefined) {
    const used = new Set(Object.values(map));
    let k = 0;
    while (used.has(k) && k < PALETTE.length) ++k;
    map[name] = k < PALETTE.length ? k : Object.keys(map).length % PALETTE.length;
    try {
      storage?.setItem('ovtrace.colours', JSON.stringify(map));
    } catch {
      // storage full or forbidden: the colour holds for this page
    }
  }
  return PALETTE[map[name]];
}

// ---- measurement between two cursors ----

// The value of a series at time t: its last sample at or before t (null before the first).
export function valueAt(s, t) {
  let lo = 0;
  let hi = s.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (s.times[mid] <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo === 0 ? null : s.values[lo - 1];
}

// min, max, mean and RMS of the samples with t0 <= time <= t1 (the samples as recorded, each
// counted once), with their count.
export function statsBetween(s, t0, t1) {
  if (t1 < t0) [t0, t1] = [t1, t0];
  let n = 0;
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  let sq = 0;
  for (let i = 0; i < s.length; ++i) {
    const t = s.times[i];
    if (t < t0) continue;
    if (t > t1) break;
    const v = s.values[i];
    if (v === null || Number.isNaN(v)) continue;
    ++n;
    if (v < min) min = v;
    if (v > max) max = v;
    sum += v;
    sq += v * v;
  }
  return n ? { n, min, max, mean: sum / n, rms: Math.sqrt(sq / n) } : { n: 0, min: null, max: null, mean: null, rms: null };
}

// ---- the export's chart-data file ----

// Parses the chart-data file of an export ("<name>_qz.csv"): a header line per data point with
// its TITLE, then rows of (time in s from the trigger, value) column pairs, blank where a data
// point has ended. Returns [{name, times, values, length}].
export function parseChartData(text) {
  const lines = text.split(/\r?\n/);
  const names = [];
  let i = 0;
  for (; i < lines.length && lines[i].startsWith('%'); ++i) {
    const m = /TITLE="([^"]*)"/.exec(lines[i]);
    names.push(m ? m[1] : `column ${names.length + 1}`);
  }
  const cols = names.map(() => ({ times: [], values: [] }));
  for (; i < lines.length; ++i) {
    const cells = lines[i].split(',');
    for (let k = 0; k < names.length; ++k) {
      const t = cells[2 * k]?.trim();
      const v = cells[2 * k + 1]?.trim();
      if (!t || !v) continue;
      cols[k].times.push(Number(t));
      cols[k].values.push(Number(v));
    }
  }
  return names.map((name, k) => ({ name, times: Float64Array.from(cols[k].times), values: Float64Array.from(cols[k].values), length: cols[k].times.length }));
}

// The difference a − b on a's time stamps, b taken at its last sample at or before each (null
// where b has none yet).
export function difference(a, b) {
  const values = new Float64Array(a.length);
  let j = 0;
  for (let i = 0; i < a.length; ++i) {
    const t = a.times[i];
    while (j < b.length && b.times[j] <= t) ++j;
    values[i] = j === 0 ? NaN : a.values[i] - b.values[j - 1];
  }
  return { times: a.times.slice(0, a.length), values, length: a.length };
}
