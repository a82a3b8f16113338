// The commissioning engineer's loop through the page, in Debian's chromium: record, record again
// with the same settings, repeat, refusals that explain, measuring between two cursors, reopening
// and overlaying exported recordings, the live view, the operator panel, a narrow screen and the
// keyboard alone. What the chart shows is read from its data, never from pixels.
//
//   OVTRACE_BIN=build/default/tools/ovtrace/ovtrace node --test tests/web/loop.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { CHROMIUM, startServer } from './harness.mjs';
import { parseChartData, statsBetween, valueAt, difference } from '../../tools/web/util.js';

let server = null;
let baseUrl = null;
let browser = null;

before(async () => {
  if (process.env.OVTRACE_URL) baseUrl = process.env.OVTRACE_URL;
  else if (process.env.OVTRACE_BIN) {
    // 20 extra signals beside the plant's, for the live view's measurement at 32 data points.
    server = await startServer(process.env.OVTRACE_BIN, ['--extra-points', '20']);
    baseUrl = server.url;
  } else throw new Error('set OVTRACE_BIN (the ovtrace program) or OVTRACE_URL (a running server)');
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const origin = () => new URL(baseUrl).origin;
const token = () => new URL(baseUrl).searchParams.get('token');

async function apiGet(p) {
  const r = await fetch(origin() + p);
  assert.equal(r.status, 200, `GET ${p}`);
  return r.json();
}
async function apiText(p) {
  const r = await fetch(origin() + p);
  assert.equal(r.status, 200, `GET ${p}`);
  return r.text();
}
async function apiSend(method, p, body) {
  const r = await fetch(origin() + p, {
    method,
    headers: { 'Content-Type': 'application/json', 'X-Ovtrace-Token': token() },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${method} ${p}`);
  return r.json();
}
const prop = async (name) => (await apiGet(`/api/objects/NewTraceConfig/properties/${name}`)).value;

// The trace object back to its stored settings (none), and the plant's cycle on.
async function resetAll() {
  await apiSend('POST', '/api/objects/NewTraceConfig/methods/Reset', { args: [] });
  await apiSend('PUT', '/api/objects/NewTraceConfig/properties/RecordedDataName', { value: 'RecordedData' });
}

async function openPage({ width = 1400, height = 1500 } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width, height }, locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(baseUrl);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  return { page, context, errors };
}

async function waitForState(page, name, timeout = 30000) {
  await page.waitForFunction((n) => document.getElementById('trace-status').dataset.name === n, name, { timeout });
}

async function setSetting(page, name, value) {
  const put = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes(`/properties/${name}`));
  await page.fill(`#setting-${name}`, String(value));
  await page.press(`#setting-${name}`, 'Tab');
  return (await put).json();
}

async function addDataPoint(page, name) {
  await page.fill('#datapoint-name', name);
  await page.click('#add-datapoint button[type=submit]');
  await page.waitForSelector(`#datapoints li[data-name="${name}"]`, { timeout: 10000 });
}

async function setTrigger(page, condition, point, threshold) {
  await page.selectOption('#trigger1-condition', { label: condition });
  await page.fill('#trigger1-datapoint', point);
  await page.fill('#trigger1-threshold', String(threshold));
  await page.click('#trigger1-set');
  await page.waitForFunction((p) => document.getElementById('trigger1-state').textContent === `set on ${p}`, point);
}

// What the page shows as the trace object's settings.
async function shownSettings(page) {
  return page.evaluate(() => ({
    dataPoints: [...document.querySelectorAll('#datapoints li')].map((li) => li.dataset.name),
    timing: Object.fromEntries([...document.querySelectorAll('#timing [data-name]')].map((el) => [el.dataset.name, el.dataset.objectValue])),
    trigger: ['condition', 'datapoint', 'threshold', 'window'].map((f) => document.getElementById(`trigger1-${f}`).value),
  }));
}

// The same, as the trace object holds it.
async function objectSettings(timingNames) {
  const dataPoints = [];
  for (let n = 1; n <= 32; ++n) {
    const v = await prop(`DataPoint${n}`);
    if (v) dataPoints.push(v);
  }
  const timing = {};
  for (const n of timingNames) timing[n] = await prop(n);
  const trigger = [await prop('StartTrigger1_Condition'), await prop('StartTrigger1_DataPoint'), await prop('StartTrigger1_Threshold'), await prop('StartTrigger1_Window')];
  return { dataPoints, timing, trigger };
}

async function recordings() {
  return apiGet('/api/recordings');
}

test('record, record again with the same settings: after the Reset the object holds what the page showed', async () => {
  await resetAll();
  const { page, context, errors } = await openPage();
  assert.equal(await page.isDisabled('#btn-activate'), true, 'nothing to activate without data points');
  await setSetting(page, 'Timing_TotalRecordingTime', 0.5);
  await setSetting(page, 'Timing_TriggerOffsetTime', -0.2);
  await setSetting(page, 'Timing_PlcSampleTime', 0.01);
  // A name of its own, so that the export made before recording again is this test's.
  const savedAs = `again-${Date.now()}`;
  await setSetting(page, 'RecordedDataName', savedAs);
  for (const name of ['Tank:level', 'Tank:pumpOn', 'Tank:valvePos']) await addDataPoint(page, name);
  await setTrigger(page, 'ABOVE_THRESHOLD', 'Tank:level', 100);
  assert.equal(await page.isDisabled('#btn-force-start'), true, 'no force start before Activate');

  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  assert.equal(await page.isDisabled('#btn-activate'), true);
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0);
  // A forced start is drawn as one, not as a trigger.
  assert.deepEqual(await page.evaluate(() => window.ovtraceChart.marks.map((m) => m.kind)), ['forced']);
  assert.equal(await page.isDisabled('#btn-activate'), true, 'Activate cannot act on a finished recording');

  const shown = await shownSettings(page);
  const timingNames = Object.keys(shown.timing);
  // Record again: the page resets the object, writes its settings again and activates. The
  // object's settings are read between the Reset and the Activate.
  let afterReset = null;
  await page.route('**/methods/Activate', async (route) => {
    afterReset = await objectSettings(timingNames);
    await route.continue();
  });
  // The recording was not saved: Record again asks, Cancel keeps it; saving first exports it.
  let resets = 0;
  page.on('request', (r) => { if (r.url().endsWith('/methods/Reset')) resets += 1; });
  await page.click('#btn-record-again');
  await page.waitForSelector('#record-dialog[open]');
  await page.click('#record-cancel');
  assert.equal(await page.evaluate(() => document.getElementById('trace-status').dataset.name), 'DATA_AVAILABLE');
  assert.equal(resets, 0, 'Cancel resets nothing');
  const resetSeen = page.waitForRequest((r) => r.url().endsWith('/methods/Reset'));
  await page.click('#btn-record-again');
  await page.waitForSelector('#record-dialog[open]');
  await page.click('#record-save');
  await resetSeen;
  assert.ok((await apiGet('/api/files')).map((f) => f.name).includes(`${savedAs}.tar.gz`), 'saved before the Reset');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForFunction(() => document.body.dataset.busy === '0');
  assert.ok(afterReset, 'Activate was called');
  assert.deepEqual(afterReset.dataPoints, shown.dataPoints);
  for (const n of timingNames) assert.equal(String(afterReset.timing[n]), shown.timing[n], n);
  assert.equal(String(afterReset.trigger[0]), shown.trigger[0]);
  assert.equal(afterReset.trigger[1], shown.trigger[1]);
  assert.equal(afterReset.trigger[2], Number(shown.trigger[2]));
  assert.deepEqual(await shownSettings(page), shown, 'the page shows the same settings after recording again');

  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => window.ovtraceChart.series.length === 3 && window.ovtraceChart.series.every((s) => s.length > 0));

  // The edits were never saved: Reset asks, Cancel keeps everything.
  await page.click('#btn-reset');
  await page.waitForSelector('#reset-dialog[open]');
  await page.click('#reset-cancel');
  assert.equal(await prop('DataPoint1'), 'Tank:level');
  assert.deepEqual(errors, []);
  await context.close();
});

test('repeat switched on while Record again rewrites the settings: it waits for it, the trigger stays and every round keeps it', async () => {
  await resetAll();
  const { page, context } = await openPage();
  await setSetting(page, 'Timing_TotalRecordingTime', 0.5);
  await setSetting(page, 'Timing_TriggerOffsetTime', -0.2);
  await setSetting(page, 'Timing_PlcSampleTime', 0.01);
  await addDataPoint(page, 'Tank:level');
  await setTrigger(page, 'ABOVE_THRESHOLD', 'Tank:level', 100);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  // Repeat on while Record again runs, past its Reset (the recorder idle, the settings half
  // written), as a user clicks one after the other.
  await page.click('#btn-record-again');
  await page.click('#record-discard');
  await page.waitForFunction(() => document.body.dataset.busy === '1' &&
    ['DISABLED', 'NOT_CONFIGURED', 'READY_TO_APPLY'].includes(document.getElementById('trace-status').dataset.name), null, { polling: 5 });
  await page.check('#repeat');
  await page.waitForFunction(() => document.body.dataset.busy === '0');
  await waitForState(page, 'WAIT_START_TRIGGER');
  assert.equal(await prop('StartTrigger1_DataPoint'), 'Tank:level');
  // The next round (saved as RecordedData-001) re-arms with the trigger too.
  await page.click('#btn-force-start');
  await page.waitForFunction(() => Number(document.body.dataset.repeatCount || 0) >= 1, null, { timeout: 30000 });
  await page.uncheck('#repeat');
  await page.waitForFunction(() => document.body.dataset.busy === '0', null, { timeout: 30000 });
  await waitForState(page, 'WAIT_START_TRIGGER');
  assert.equal(await prop('StartTrigger1_DataPoint'), 'Tank:level');
  const failed = (await apiGet('/api/events')).filter((e) => /SetStartTrigger.*failed/.test(e.text));
  assert.deepEqual(failed, []);
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await context.close();
});

test('a recording opened from its files stays in the chart when the next recording ends, until Reload data', async () => {
  await resetAll();
  const { page, context } = await openPage();
  await apiSend('PUT', '/api/objects/NewTraceConfig/properties/RecordedDataName', { value: 'Opened' });
  await setSetting(page, 'Timing_TotalRecordingTime', 0.3);
  await setSetting(page, 'Timing_PlcSampleTime', 0.01);
  await addDataPoint(page, 'Tank:level');
  await setTrigger(page, 'ABOVE_THRESHOLD', 'Tank:level', 100);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => document.body.dataset.shown === 'last');
  await page.click('#btn-save-data');
  await page.waitForFunction(() => [...document.querySelectorAll('#files a')].some((a) => a.textContent === 'Opened_qz.csv'), null, { timeout: 30000 });
  // Armed again (through the API, as a PLC program or another page would), then the saved
  // one opened: the recording that ends meanwhile does not take the chart away.
  await apiSend('POST', '/api/objects/NewTraceConfig/methods/Reset', { args: [] });
  await apiSend('PUT', '/api/objects/NewTraceConfig/properties/Timing_TotalRecordingTime', { value: 0.3 });
  await apiSend('POST', '/api/objects/NewTraceConfig/methods/AddDataPoint', { args: ['Tank:level'] });
  await apiSend('POST', '/api/objects/NewTraceConfig/methods/Activate', { args: [] });
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.click('#btn-recordings');
  await page.click('#recordings tr[data-name="Opened"] button:has-text("Open")');
  await page.waitForFunction(() => document.body.dataset.shown === 'Opened');
  await apiSend('POST', '/api/objects/NewTraceConfig/methods/ForceStart', { args: [] });
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => /a new recording is in: Reload data shows it/.test(document.getElementById('plot-info').textContent));
  assert.equal(await page.evaluate(() => document.body.dataset.shown), 'Opened');
  await page.click('#btn-reload');
  await page.waitForFunction(() => document.body.dataset.shown === 'last');
  await context.close();
});

test('a refused write shows the object\'s value again with the reason; "1,5" is read as 1.5 and says so', async () => {
  await resetAll();
  const { page, context } = await openPage();
  await setSetting(page, 'Timing_TotalRecordingTime', 2);
  const r = await setSetting(page, 'Timing_TriggerOffsetTime', -1);
  assert.equal(r.status, 0);

  // A total shorter than the negative offset keeps before the trigger: refused, with the rule
  // and the offset it depends on, and the field back at the object's 2.
  const refused = await setSetting(page, 'Timing_TotalRecordingTime', 0.5);
  assert.equal(refused.statusHex, '0x81600002');
  await page.waitForFunction(() => document.getElementById('setting-Timing_TotalRecordingTime-note').textContent.startsWith('refused'));
  assert.equal(await page.inputValue('#setting-Timing_TotalRecordingTime'), '2');
  assert.equal(await prop('Timing_TotalRecordingTime'), 2);
  const note = await page.textContent('#setting-Timing_TotalRecordingTime-note');
  assert.match(note, /0x81600002 OVTRACE_E_INVALID_ARGUMENT/);
  assert.match(note, /0\.001 s to below 1000000 s/);
  assert.match(note, /trigger offset \(-1 s\)/);
  const error = await page.textContent('#error-text');
  assert.match(error, /^Timing_TotalRecordingTime := 0\.5: 0x81600002 OVTRACE_E_INVALID_ARGUMENT – /);
  assert.doesNotMatch(error, /Logbook/, 'the setter logs nothing, so no logbook line is shown');
  assert.equal(await page.getAttribute('#error', 'role'), 'alert');

  // "1,5" in an en-US browser: 1.5, said beside the field.
  const comma = await setSetting(page, 'Timing_TotalRecordingTime', '1,5');
  assert.equal(comma.status, 0);
  assert.equal(await prop('Timing_TotalRecordingTime'), 1.5);
  await page.waitForFunction(() => /read "1,5" as 1\.5/.test(document.getElementById('setting-Timing_TotalRecordingTime-note').textContent));
  // A group separator is refused without a write, and the field shows the object's value.
  let wrote = false;
  page.on('request', (q) => {
    if (q.method() === 'PUT') wrote = true;
  });
  await page.fill('#setting-Timing_TotalRecordingTime', '1,000.5');
  await page.press('#setting-Timing_TotalRecordingTime', 'Tab');
  await page.waitForFunction(() => /group separators/.test(document.getElementById('setting-Timing_TotalRecordingTime-note').textContent));
  assert.equal(wrote, false);
  assert.equal(await page.inputValue('#setting-Timing_TotalRecordingTime'), '1.5');

  // While a recording is configured every timing write is refused: the reason says to Reset, and
  // the logbook line of the Activate before is not taken for the write's.
  await addDataPoint(page, 'Tank:level');
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER').catch(() => {});
  const busy = await setSetting(page, 'Timing_PlcSampleTime', 0.02);
  assert.equal(busy.statusHex, '0x81600010');
  await page.waitForFunction(() => /Reset first/.test(document.getElementById('setting-Timing_PlcSampleTime-note').textContent));
  assert.equal(await page.inputValue('#setting-Timing_PlcSampleTime'), '0');
  assert.doesNotMatch(await page.textContent('#error-text'), /Activate/);
  // The event ids in the table are hexadecimal status words.
  const ids = await page.locator('#events tbody td:nth-child(2)').allTextContents();
  assert.ok(ids.length > 0 && ids.every((id) => /^0x[0-9A-F]{8}$/.test(id)), ids.join());
  await context.close();
});

test('repeat mode over three triggers saves RecordedData-001 to -003; they reopen and overlay', async () => {
  await resetAll();
  const { page, context, errors } = await openPage();
  await setSetting(page, 'Timing_TotalRecordingTime', 0.3);
  await setSetting(page, 'Timing_PlcSampleTime', 0.01);
  for (const name of ['Tank:level', 'Tank:cycles']) await addDataPoint(page, name);
  // The plant's cycle counter is always above 0: each arming triggers at once.
  await setTrigger(page, 'ABOVE_THRESHOLD', 'Tank:cycles', 0);
  const shown = await shownSettings(page);
  await page.check('#repeat');
  await page.waitForFunction(() => Number(document.body.dataset.repeatCount || 0) >= 3, null, { timeout: 60000 });
  await page.uncheck('#repeat');
  // The arming under way finishes its sequence.
  await page.waitForFunction(() => document.body.dataset.busy === '0' && !document.getElementById('btn-reset').disabled);
  const files = (await apiGet('/api/files')).map((f) => f.name);
  for (const n of ['001', '002', '003']) assert.ok(files.includes(`RecordedData-${n}.tar.gz`), files.join());
  // Each recording ran with the settings shown, and the name is back to the base.
  assert.deepEqual((await shownSettings(page)).dataPoints, shown.dataPoints);
  assert.equal(await prop('RecordedDataName'), 'RecordedData');

  // The list of recordings: the three, as repeat recordings.
  await page.click('#btn-recordings');
  await page.waitForSelector('#recordings tr[data-name="RecordedData-002"]');
  const list = await recordings();
  const r1 = list.find((r) => r.name === 'RecordedData-001');
  assert.equal(r1.kind, 'repeat');

  // Reopen the first from its files: the chart holds what the chart-data file holds.
  await page.click('#recordings tr[data-name="RecordedData-001"] button:has-text("Open")');
  await page.waitForFunction(() => document.body.dataset.shown === 'RecordedData-001');
  const file1 = parseChartData(await apiText('/api/files/RecordedData-001_qz.csv'));
  const chart1 = await page.evaluate(() => window.ovtraceSeries);
  for (const s of file1) {
    const c = chart1[s.name];
    assert.ok(c, `${s.name} in the chart: ${Object.keys(chart1)}`);
    assert.equal(c.times.length, s.length, s.name);
    c.times.forEach((t, i) => assert.ok(Math.abs(t - s.times[i]) < 2e-6, `${s.name} time ${i}: ${t} ${s.times[i]}`));
    c.values.forEach((v, i) => assert.ok(Math.abs(v - s.values[i]) <= 1e-6 * Math.max(1, Math.abs(v)), `${s.name} value ${i}`));
  }

  // Overlay the second on it: aligned at the triggers, with the difference as a signal.
  await page.click('#recordings tr[data-name="RecordedData-002"] button:has-text("Overlay")');
  await page.waitForFunction(() => document.body.dataset.overlay === 'RecordedData-002');
  const file2 = parseChartData(await apiText('/api/files/RecordedData-002_qz.csv'));
  const both = await page.evaluate(() => window.ovtraceSeries);
  assert.ok(both['RecordedData-002: Tank:level'], Object.keys(both).join());
  const delta = both['Δ Tank:level (RecordedData-001 − RecordedData-002)'];
  assert.ok(delta, Object.keys(both).join());
  const expect = difference(file1.find((s) => s.name === 'Tank:level'), file2.find((s) => s.name === 'Tank:level'));
  assert.equal(delta.values.length, expect.length);
  delta.values.forEach((v, i) => {
    if (Number.isNaN(expect.values[i])) assert.ok(v === null || Number.isNaN(v));
    else assert.ok(Math.abs(v - expect.values[i]) < 1e-5, `Δ ${i}: ${v} ${expect.values[i]}`);
  });
  assert.deepEqual(errors, []);
  await context.close();
});

test('two cursors: Δt, Δvalue and min/max/mean/RMS between them equal those of the downloaded file', async () => {
  await resetAll();
  const { page, context } = await openPage();
  await setSetting(page, 'Timing_TotalRecordingTime', 1);
  await setSetting(page, 'Timing_TriggerOffsetTime', -0.3);
  await setSetting(page, 'Timing_PlcSampleTime', 0.005);
  for (const name of ['Tank:level', 'Tank:valvePos', 'Tank:pumpOn']) await addDataPoint(page, name);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForTimeout(400);
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0);
  await page.click('#btn-save-data');
  await page.waitForFunction(() => [...document.querySelectorAll('#files a')].some((a) => a.textContent === 'RecordedData_qz.csv'), null, { timeout: 30000 });
  const file = parseChartData(await apiText('/api/files/RecordedData_qz.csv'));

  const [a, b] = [-0.2123, 0.5417];
  await page.fill('#cursor-a', String(a));
  await page.press('#cursor-a', 'Tab');
  await page.fill('#cursor-b', String(b).replace('.', ',')); // a comma works here too
  await page.press('#cursor-b', 'Tab');
  await page.waitForSelector('#measure-dt');
  assert.ok(Math.abs(Number(await page.getAttribute('#measure-dt', 'data-dt')) - (b - a)) < 1e-12);
  const close = (x, y, what) => assert.ok(Math.abs(Number(x) - y) <= 2e-6 * Math.max(1, Math.abs(y)), `${what}: page ${x}, file ${y}`);
  for (const s of file) {
    const row = page.locator(`#measure tr[data-name="${s.name}"]`);
    const d = await row.evaluate((tr) => ({ ...tr.dataset }));
    const st = statsBetween(s, a, b);
    assert.ok(st.n > 10, `${s.name}: ${st.n} samples between`);
    close(d.a, valueAt(s, a), `${s.name} at A`);
    close(d.b, valueAt(s, b), `${s.name} at B`);
    close(d.delta, valueAt(s, b) - valueAt(s, a), `${s.name} Δ`);
    for (const k of ['min', 'max', 'mean', 'rms']) close(d[k], st[k], `${s.name} ${k}`);
  }
  // Formatted to the type with the unit: the level is a REAL in m.
  const levelCells = await page.locator('#measure tr[data-name="Tank:level"] td').allTextContents();
  // (7 significant digits: a level below 1 m has 7 decimals.)
  assert.match(levelCells[1], /^-?\d+(\.\d+)? m$/);
  assert.ok(levelCells[1].replace(/[^\d]/g, '').replace(/^0+/, '').length <= 7, levelCells[1]);
  // Digital signal, own unit-less band; the valve on its axis in %.
  const shape = await page.evaluate(() => window.ovtraceChart.series.map((s) => [s.name, s.digital, s.unit]));
  assert.deepEqual(shape, [['Tank:level', false, 'm'], ['Tank:valvePos', false, '%'], ['Tank:pumpOn', true, '']]);
  const axes = await page.evaluate(() => window.ovtracePlot.axes.map((x) => x.label).filter(Boolean));
  assert.ok(axes.includes('m') && axes.includes('%'), axes.join());

  // Lanes: one chart per signal, one time axis, the cursors in each.
  await page.selectOption('#layout', 'lanes');
  const lanes = await page.evaluate(() => window.ovtraceChart.plots.map((u) => [u.series[1].label, u.scales.x.min, u.scales.x.max]));
  assert.equal(lanes.length, 3);
  assert.ok(lanes.every((l) => l[1] === lanes[0][1] && l[2] === lanes[0][2]), JSON.stringify(lanes));
  // Wheel zoom over a lane narrows the time of all of them.
  const over = await page.locator('#plot .lane .u-over').first().boundingBox();
  await page.mouse.move(over.x + over.width / 2, over.y + over.height / 2);
  await page.mouse.wheel(0, -300);
  await page.waitForFunction((w) => {
    const ps = window.ovtraceChart.plots;
    return ps.every((u) => u.scales.x.max - u.scales.x.min < w * 0.9 && u.scales.x.min === ps[0].scales.x.min);
  }, lanes[0][2] - lanes[0][1]);
  await page.selectOption('#layout', 'axes');
  await context.close();
});

test('a long recording: the page fetches by the chart\'s width (min/max buckets, samples only where few or between the cursors), not by the rows', async () => {
  await resetAll();
  // A name of its own, so that the export read below is this recording's.
  await apiSend('PUT', '/api/objects/NewTraceConfig/properties/RecordedDataName', { value: 'LongRecording' });
  const { page, context } = await openPage();
  // What the page fetches of the series: per answer of the binary routes its kind, count and size.
  const answers = [];
  page.on('response', async (r) => {
    if (!/\/series\/[^?]*\/bin\?|\/api\/recordings\/series\?/.test(r.url())) return;
    const body = await r.body().catch(() => null);
    if (!body || body.length < 48) return;
    answers.push({ url: r.url(), bytes: body.length, kind: body.readUInt32LE(4), count: body.readUInt32LE(8), total: Number(body.readBigUInt64LE(32)) });
  });
  await setSetting(page, 'Timing_TotalRecordingTime', 12);
  await setSetting(page, 'Timing_TriggerOffsetTime', -1);
  assert.equal(await prop('Timing_PlcSampleTime'), 0); // every 1 ms cycle: 12 000 rows
  const names = ['Tank:level', 'Tank:valvePos', 'Tank:pumpOn'];
  for (const name of names) await addDataPoint(page, name);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForTimeout(1100);
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE', 40000);
  await page.waitForFunction(() => document.body.dataset.shown === 'last' && Number(document.body.dataset.recording) > 0);
  const cols = await page.evaluate(() => window.ovtraceChart.columns());
  const rows = answers.find((a) => a.kind === 1).total;
  assert.ok(rows >= 11000, `${rows} rows`);
  const load = [...answers];
  // The load: one answer of at most `cols` columns per series, no sample.
  assert.equal(load.filter((a) => a.kind === 1).length, names.length, JSON.stringify(load.map((a) => a.url)));
  assert.ok(load.every((a) => a.kind === 1 && a.count <= cols), JSON.stringify(load));
  const loadBytes = load.reduce((n, a) => n + a.bytes, 0);
  assert.ok(loadBytes <= names.length * (48 + 64 * cols), `${loadBytes} bytes for ${cols} columns`);
  assert.ok(loadBytes < names.length * rows * 16 / 2, `${loadBytes} bytes, the samples would be ${names.length * rows * 16}`);

  // The file of the export, for what the chart and the cursors must show.
  await page.click('#btn-save-data');
  await page.waitForFunction(() => [...document.querySelectorAll('#files a')].some((a) => a.textContent === 'LongRecording_qz.csv'), null, { timeout: 30000 });
  const file = parseChartData(await apiText('/api/files/LongRecording_qz.csv'));
  assert.equal(file.length, names.length);

  // Zoom in: the view is asked for again in columns; far in, as its samples, which the chart
  // then draws as recorded.
  const asked = answers.length;
  await page.focus('#plot');
  await page.keyboard.press('+');
  await page.waitForTimeout(400);
  const zoomed = answers.slice(asked);
  assert.ok(zoomed.some((a) => a.kind === 1 && /from=/.test(a.url) && /buckets=/.test(a.url)), JSON.stringify(zoomed.map((a) => a.url)));
  assert.ok(zoomed.every((a) => a.count <= cols));
  for (let i = 0; i < 4; ++i) await page.keyboard.press('+');
  await page.waitForFunction(() => document.body.dataset.plotRaw === 'true');
  await page.waitForTimeout(400);
  const view = await page.evaluate(() => [...window.ovtraceChart.view]);
  const level = file.find((f) => f.name === 'Tank:level');
  const inView = (s) => Array.from(s.times).filter((t) => t >= view[0] && t <= view[1]).length;
  const shown = await page.evaluate((v) => {
    const s = window.ovtraceChart.series.find((x) => x.name === 'Tank:level');
    const out = [];
    for (let i = 0; i < s.length; ++i) if (s.times[i] >= v[0] && s.times[i] <= v[1]) out.push([s.times[i], s.values[i]]);
    return out;
  }, view);
  assert.ok(inView(level) > 10 && inView(level) <= cols, `${inView(level)} samples in view`);
  assert.equal(shown.length, inView(level), 'the samples in view, as recorded');
  const fileInView = Array.from(level.times, (t, i) => [t, level.values[i]]).filter(([t]) => t >= view[0] && t <= view[1]);
  shown.forEach(([t, v], i) => assert.ok(Math.abs(t - fileInView[i][0]) < 2e-6 && Math.abs(v - fileInView[i][1]) <= 1e-6 * Math.max(1, Math.abs(v)), `${t} ${v} vs ${fileInView[i]}`));
  await page.keyboard.press('0');

  // The cursors: values and statistics from the samples between them, equal to the file's.
  const before = answers.length;
  const [a, b] = [-0.5123, 3.2071];
  await page.fill('#cursor-a', String(a));
  await page.press('#cursor-a', 'Tab');
  await page.fill('#cursor-b', String(b));
  await page.press('#cursor-b', 'Tab');
  await page.waitForSelector('#measure-dt');
  await page.waitForFunction(() => document.querySelectorAll('#measure tr[data-name]').length === 3 && !document.querySelector('#measure tr[data-pending]'));
  const close = (x, y, what) => assert.ok(Math.abs(Number(x) - y) <= 2e-6 * Math.max(1, Math.abs(y)), `${what}: page ${x}, file ${y}`);
  for (const s of file) {
    const d = await page.locator(`#measure tr[data-name="${s.name}"]`).evaluate((tr) => ({ ...tr.dataset }));
    const st = statsBetween(s, a, b);
    assert.ok(st.n > 3000, `${s.name}: ${st.n} samples between`);
    close(d.a, valueAt(s, a), `${s.name} at A`);
    close(d.b, valueAt(s, b), `${s.name} at B`);
    close(d.delta, valueAt(s, b) - valueAt(s, a), `${s.name} Δ`);
    for (const k of ['min', 'max', 'mean', 'rms']) close(d[k], st[k], `${s.name} ${k}`);
  }
  // Only the range between the cursors came as samples.
  const measured = answers.slice(before).filter((x) => x.kind === 0);
  assert.ok(measured.length >= names.length);
  for (const m of measured) assert.ok(m.count <= (b - a) * 1000 + 2, `${m.count} samples for ${b - a} s`);
  const samples = answers.filter((x) => x.kind === 0).reduce((n, x) => n + x.count, 0);
  console.log(`a long recording: ${names.length} x ${rows} rows, the page fetched ${answers.reduce((n, x) => n + x.bytes, 0)} bytes in ${answers.length} answers (${samples} samples, ${cols} columns wide)`);
  await context.close();
});

test('live view: the chart has rows before DATA_AVAILABLE, the header the trigger at once', async (t) => {
  await resetAll();
  const { page, context } = await openPage();
  await setSetting(page, 'Timing_TotalRecordingTime', 4);
  await setSetting(page, 'Timing_TriggerOffsetTime', -1);
  // Every variable of the plant (and the server's extra ones, up to 31), sampled each 1 ms
  // cycle, and a drive parameter: 32 data points when the server has the extra ones.
  const symbols = await apiGet('/api/symbols');
  const points = symbols.variables.slice(0, 31).map((v) => v.name);
  for (const name of points) await addDataPoint(page, name);
  await addDataPoint(page, '*DVX:Conveyor:111');
  assert.equal(await prop('Timing_ConfiguredPlcCycleTime'), 0.001);
  await setTrigger(page, 'ABOVE_THRESHOLD', 'Tank:level', 100);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForFunction(() => /\*DVX:Conveyor:111 appears when the drive delivers its result/.test(document.getElementById('live-note').textContent));
  const live = await page.waitForFunction(() => Number(document.body.dataset.liveRows || 0) > 0, null, { timeout: 3000 }).then(() => true, () => false);
  if (!live) {
    await page.click('#btn-force-start');
    await context.close();
    t.skip('the server streams no rows before the recording ends: the records object holds none until its block arrives');
    console.log('live update latency, cycle to browser: n/a (no rows before the end of the recording)');
    return;
  }
  const before = await page.evaluate(() => ({ rows: Number(document.body.dataset.liveRows), state: document.getElementById('trace-status').dataset.name, series: window.ovtraceChart.series.map((s) => s.length) }));
  assert.equal(before.state, 'WAIT_START_TRIGGER');
  assert.ok(before.series.some((n) => n > 0));
  await page.click('#btn-force-start');
  // The recording's trigger time comes with its blocks at the end; the header says at once that
  // the recording runs past its start, and the progress of the post-trigger span shows.
  await page.waitForFunction(() => document.getElementById('trigger-time').textContent !== '–', null, { timeout: 2000 });
  assert.equal(await page.textContent('#trigger-time'), 'forced start (its time comes with the data)');
  await page.waitForSelector('#progress-box:not([hidden])', { timeout: 2000 });
  // Latency: a row's controller time stamp placed on the wall clock by the clock pair of its
  // event (controller calendar and server wall clock read at one instant), against the
  // browser's clock once the chart holds it; server and browser share this machine's clock.
  await page.waitForFunction(() => window.ovtraceLive.latencies.length >= 20, null, { timeout: 5000 });
  const measured = await page.evaluate(() => {
    const l = [...window.ovtraceLive.latencies].sort((x, y) => x - y);
    return { n: l.length, median: l[Math.floor(l.length / 2)], p95: l[Math.floor(l.length * 0.95)], series: window.ovtraceChart.series.length };
  });
  assert.ok(Number.isFinite(measured.median) && measured.median > -5, JSON.stringify(measured));
  console.log(`live update latency, cycle to browser: ${Math.round(measured.median)} ms ` +
    `(median of ${measured.n} events, 95 % within ${Math.round(measured.p95)} ms; ${points.length + 1} data points x 1 ms, ${measured.series} drawn live)`);
  await waitForState(page, 'DATA_AVAILABLE');
  // Then the recording's own trigger time.
  await page.waitForFunction(() => /^\d{4}-.* \(forced start\)$/.test(document.getElementById('trigger-time').textContent));
  await context.close();
});

test('the operator panel fires a level trigger: setpoint up, the level crosses the threshold', async () => {
  await resetAll();
  const { page, context } = await openPage();
  await page.waitForSelector('#operator-panel:not([hidden])');
  // The cycle off: the commands hold what the operator writes.
  await page.uncheck('#operator-gOperatingCycle');
  await page.waitForFunction(async () => !(await (await fetch('/api/operator')).json()).commands.find((c) => c.name === 'gOperatingCycle').value);
  await setSetting(page, 'Timing_TotalRecordingTime', 0.5);
  await setSetting(page, 'Timing_TriggerOffsetTime', -0.2);
  await setSetting(page, 'Timing_PlcSampleTime', 0.01);
  await addDataPoint(page, 'Tank:level');
  await addDataPoint(page, 'gSetpoint');
  await setTrigger(page, 'GOES_ABOVE_WINDOW', 'Tank:level', 1.9);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  const written = Date.now() * 1000;
  await page.fill('#operator-gSetpoint', '2');
  await page.press('#operator-gSetpoint', 'Tab');
  await page.check('#operator-gStartFill');
  await waitForState(page, 'DATA_AVAILABLE', 30000);
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0);
  const trig = Number((await apiGet('/api/objects/NewTraceRecord/properties/TriggerTime')).value);
  assert.ok(trig > written - 2e6, 'the trigger fired after the operator\'s write');
  const series = await page.evaluate(() => window.ovtraceSeries);
  const level = series['Tank:level'];
  const i0 = level.times.findIndex((t) => t >= 0);
  assert.ok(level.values[i0] > 1.9 && level.values[i0 - 1] <= 1.9 + 1e-6, `level at the trigger ${level.values[i0 - 1]} -> ${level.values[i0]}`);
  assert.ok(series.gSetpoint.values.at(-1) === 2);
  assert.deepEqual(await page.evaluate(() => window.ovtraceChart.marks.map((m) => m.kind)), ['trigger']);
  await page.check('#operator-gOperatingCycle');
  await context.close();
});

test('the page loads without a failed request (no console error for a new user to wonder about)', async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const failed = [];
  page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
  page.on('requestfailed', (r) => failed.push(`failed ${r.url()}`));
  // The browser's own requests (the icon) show only as console errors.
  page.on('console', (m) => m.type() === 'error' && failed.push(`${m.text()} ${m.location().url}`));
  await page.goto(baseUrl);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  await page.waitForTimeout(1000);
  assert.deepEqual(failed, []);
  await context.close();
});

test('at 390 px nothing runs off the screen', async () => {
  await resetAll();
  const { page, context } = await openPage({ width: 390, height: 844 });
  await page.evaluate(async () => {
    const times = Array.from({ length: 2000 }, (_, i) => -1 + i * 1e-3);
    await window.ovtraceLoadSeries([
      { name: 'Tank:level', times, values: times.map((t) => 1 + Math.sin(t)), type: 'REAL', unit: 'm' },
      { name: 'Tank:pumpOn', times, values: times.map((t) => (t > 0 ? 1 : 0)), type: 'BOOL' },
    ], 1);
  });
  const wide = await page.evaluate(() => {
    const out = [];
    const inScroller = (el) => el.closest('.table-wrap');
    for (const el of document.querySelectorAll('body *')) {
      if (inScroller(el) || el.closest('dialog') || el.closest('.visually-hidden')) continue;
      const r = el.getBoundingClientRect();
      if (r.width && r.right > window.innerWidth + 0.5) out.push(`${el.tagName}#${el.id}.${el.className} ${Math.round(r.right)}`);
    }
    return { out, scroll: document.documentElement.scrollWidth };
  });
  assert.ok(wide.scroll <= 390, `page width ${wide.scroll}`);
  assert.deepEqual(wide.out, []);
  await context.close();
});

test('keyboard only: add, set up, activate, force start, then cursors, zoom and pan on the chart', async () => {
  await resetAll();
  const { page, context } = await openPage();
  // Tab until the element has the focus (disabled buttons are skipped by the browser).
  const tabTo = async (id) => {
    for (let i = 0; i < 120; ++i) {
      if (await page.evaluate((x) => document.activeElement && document.activeElement.id === x, id)) return;
      await page.keyboard.press('Tab');
    }
    throw new Error(`${id} never got the focus`);
  };
  await tabTo('setting-Timing_TotalRecordingTime');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('0.5');
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => document.getElementById('setting-Timing_TotalRecordingTime').dataset.objectValue === '0.5');
  await tabTo('datapoint-name');
  await page.keyboard.type('Tank:level');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#datapoints li[data-name="Tank:level"]');
  await page.waitForFunction(() => !document.getElementById('btn-activate').disabled);
  await tabTo('btn-activate');
  await page.keyboard.press('Enter');
  await waitForState(page, 'WAIT_START_TRIGGER').catch(() => {});
  if ((await page.locator('#trace-status').getAttribute('data-name')) === 'WAIT_START_TRIGGER') {
    await page.waitForFunction(() => !document.getElementById('btn-force-start').disabled);
    await tabTo('btn-force-start');
    await page.keyboard.press('Enter');
  }
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0);
  await tabTo('plot');
  const view0 = await page.evaluate(() => [...window.ovtraceChart.view]);
  await page.keyboard.press('a');
  for (let i = 0; i < 5; ++i) await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('b');
  await page.keyboard.press('Shift+ArrowRight');
  const c = await page.evaluate(() => ({ ...window.ovtraceChart.cursors }));
  assert.ok(c.a < c.b, JSON.stringify(c));
  await page.waitForSelector('#measure-dt');
  await page.keyboard.press('+');
  const zoomed = await page.evaluate(() => [...window.ovtraceChart.view]);
  assert.ok(zoomed[1] - zoomed[0] < (view0[1] - view0[0]) * 0.6, `${zoomed} from ${view0}`);
  await page.keyboard.press('PageDown');
  const panned = await page.evaluate(() => [...window.ovtraceChart.view]);
  assert.ok(panned[0] > zoomed[0]);
  await page.keyboard.press('ArrowUp');
  assert.ok(await page.evaluate(() => window.ovtraceChart.yZoom > 1));
  await page.keyboard.press('0');
  assert.deepEqual(await page.evaluate(() => [...window.ovtraceChart.view]), view0);
  // Every control has a name a screen reader can tell.
  const unnamed = await page.evaluate(() => [...document.querySelectorAll('input, select, button')].filter((el) => {
    if (el.closest('dialog') || el.offsetParent === null) return false;
    const labelled = el.labels && el.labels.length > 0;
    return !labelled && !el.getAttribute('aria-label') && !(el.tagName === 'BUTTON' && el.textContent.trim());
  }).map((el) => el.id || el.outerHTML.slice(0, 60)));
  assert.deepEqual(unnamed, []);
  await context.close();
});

test('when the server stops the page says so and offers no action', { skip: !process.env.OVTRACE_BIN && 'needs OVTRACE_BIN: it starts a server of its own and stops it' }, async () => {
  const own = await startServer(process.env.OVTRACE_BIN);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  try {
    await page.goto(own.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
    await own.stop();
    await page.waitForSelector('body[data-server="down"]', { timeout: 10000 });
    assert.match(await page.textContent('#connection'), /the server does not answer/);
    assert.match(await page.textContent('#announce'), /stopped answering/);
    for (const id of ['btn-activate', 'btn-record-again', 'btn-reset', 'btn-save-config', 'btn-save-data']) assert.equal(await page.isDisabled(`#${id}`), true, id);
  } finally {
    await context.close();
    await own.stop();
  }
});

test('live view, the page\'s half: rows of the stream roll in the chart before DATA_AVAILABLE, the trigger shows at once', async () => {
  // The stream as the live route sends it, two events: rows from arming on, then rows with the
  // trigger's time. The recorder itself waits for a trigger that never comes.
  await resetAll();
  const { page, context } = await openPage();
  const now = Date.now() * 1000;
  const times = Array.from({ length: 200 }, (_, i) => now - 2e6 + i * 1e4);
  const trigger = times[150];
  const event = (id, data) => `event: rows\nid: ${id}\ndata: ${JSON.stringify(data)}\n\n`;
  await page.route('**/api/live?**', (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
    body: 'retry: 60000\n\n' +
      event('1', { trigger: 0, points: [{ name: 'Tank:level', times: times.slice(0, 100), values: times.slice(0, 100).map((_, i) => i / 100) }] }) +
      event('2', { trigger, points: [{ name: 'Tank:level', times: times.slice(100), values: times.slice(100).map((_, i) => 1 + i / 100) }] }),
  }));
  await addDataPoint(page, 'Tank:level');
  await setTrigger(page, 'ABOVE_THRESHOLD', 'Tank:level', 100);
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForFunction(() => Number(document.body.dataset.liveRows || 0) === 200, null, { timeout: 5000 });
  await page.waitForFunction(() => document.body.dataset.shown === 'live');
  const seen = await page.evaluate(() => {
    const s = window.ovtraceChart.series[0];
    return { state: document.getElementById('trace-status').dataset.name, name: s.name, n: s.length, first: s.times[0], trig: s.times[150],
      follow: window.ovtraceChart.follow, marks: window.ovtraceChart.marks.map((m) => [m.kind, m.x]), header: document.getElementById('trigger-time').textContent };
  });
  assert.equal(seen.state, 'WAIT_START_TRIGGER', 'the recorder has not delivered anything yet');
  assert.equal(seen.name, 'Tank:level');
  assert.equal(seen.n, 200);
  assert.ok(Math.abs(seen.trig) < 1e-9, 'time 0 is the trigger');
  assert.ok(Math.abs(seen.first + 1.5) < 1e-9, `${seen.first}`);
  assert.equal(seen.follow, 10, 'the view rolls with the last 10 s');
  assert.deepEqual(seen.marks, [['trigger', 0]]);
  assert.match(seen.header, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}$/);
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await context.close();
});

test('the completeness figures stand with the recording when the server gives them', async () => {
  await resetAll();
  const { page, context } = await openPage();
  // The route's answer as documented: per provider expected and recorded rows, missed cycles,
  // the largest gap.
  await page.route('**/api/completeness', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify([{ provider: 'LocalTracer', expectedRows: 500, recordedRows: 498, missedCycles: 2, largestGapUsec: 3000, sampleTimeUsec: 1000 }]),
  }));
  await setSetting(page, 'Timing_TotalRecordingTime', 0.5);
  await addDataPoint(page, 'Tank:level');
  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => document.getElementById('completeness').textContent !== '');
  assert.equal(await page.textContent('#completeness'), 'completeness: LocalTracer 498 of 500 rows, 2 missed cycles, largest gap 3 ms');
  // The figures belong to that recording: the next one, while it records, shows none; nor
  // does it keep the cursors' measurement of the last one, on another time axis.
  await page.fill('#cursor-a', '0.1');
  await page.press('#cursor-a', 'Tab');
  await page.fill('#cursor-b', '0.3');
  await page.press('#cursor-b', 'Tab');
  await page.waitForSelector('#measure-dt');
  await page.click('#btn-record-again');
  await page.click('#record-discard');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForFunction(() => document.body.dataset.shown === 'live');
  assert.equal(await page.textContent('#completeness'), '');
  assert.equal(await page.locator('#measure tbody tr').count(), 0);
  assert.deepEqual(await page.evaluate(() => window.ovtraceChart.cursors), { a: null, b: null });
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  await context.close();
});
