// The page of `ovtrace serve` in a real browser: Debian's chromium, headless, driven by
// playwright-core. Starts the server on a free port with a temporary data folder (OVTRACE_BIN, the
// program; or OVTRACE_URL, the printed address of a server already running), records through the
// page alone and checks what it shows against the HTTP interface.
//
//   OVTRACE_BIN=build/default/tools/ovtrace/ovtrace node --test tests/web/session.test.mjs
//
// CHROMIUM names another browser binary (default /usr/bin/chromium).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { CHROMIUM, startServer } from './harness.mjs';

let server = null;
let baseUrl = null; // the printed address, with ?token=
let browser = null;

before(async () => {
  if (process.env.OVTRACE_URL) baseUrl = process.env.OVTRACE_URL;
  else if (process.env.OVTRACE_BIN) {
    server = await startServer(process.env.OVTRACE_BIN);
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

// Every series of the recording as the HTTP interface hands it out, chunk by chunk.
// Back to the stored settings, so that a test starts from an empty data-point list whatever the
// one before it left.
async function resetTraceObject() {
  const r = await fetch(origin() + '/api/objects/NewTraceConfig/methods/Reset', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Ovtrace-Token': token() },
    body: JSON.stringify({ args: [] }),
  });
  assert.equal(r.status, 200, 'POST Reset');
}

async function seriesOf(name) {
  const times = [];
  const values = [];
  let above = 0;
  for (;;) {
    const r = await apiGet(`/api/objects/NewTraceRecord/series/${encodeURIComponent(name)}?above=${above}&max=5000`);
    times.push(...r.times);
    values.push(...r.values);
    if (r.times.length < 5000) return { times, values };
    above = r.last;
  }
}

async function openPage(url = baseUrl) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 1500 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  return { page, context, errors };
}

const stateName = (page) => page.locator('#trace-status').getAttribute('data-name');

async function waitForState(page, name, timeout = 30000) {
  await page.waitForFunction((n) => document.getElementById('trace-status').dataset.name === n, name, { timeout });
}

async function setSetting(page, name, value) {
  const put = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes(`/properties/${name}`));
  await page.fill(`#setting-${name}`, String(value));
  await page.press(`#setting-${name}`, 'Tab'); // the change event writes the property
  const r = await put;
  assert.equal(r.status(), 200, `PUT ${name}`);
  assert.ok((await r.json()).status >= 0, `PUT ${name}: ${JSON.stringify(await r.json())}`);
}

async function addDataPoint(page, name) {
  await page.fill('#datapoint-name', name);
  await page.click('#add-datapoint button[type=submit]');
  await page.waitForSelector(`#datapoints li[data-name="${name}"]`, { timeout: 10000 });
}

test('a whole recording through the page: data points, trigger, activate, force start, chart, export, reset', async () => {
  const { page, context, errors } = await openPage();

  // What the page shows comes from the declarations: 32 data-point slots, the trigger conditions
  // of the enumeration, the picker from the symbol tables, the configured cycle time.
  assert.equal(await page.textContent('#datapoint-count'), '0 of 32');
  const conditions = await page.locator('#trigger1-condition option').allTextContents();
  assert.ok(conditions.includes('GOES_ABOVE_WINDOW') && conditions.includes('ABOVE_THRESHOLD'), conditions.join());
  const picker = await page.locator('#symbols option').evaluateAll((os) => os.map((o) => o.value));
  assert.ok(picker.includes('Tank:level') && picker.includes('Tank:pumpOn'), 'variables in the picker');
  assert.ok(picker.some((n) => /^\*DVX:Conveyor(_Axis1)?:111$/.test(n)), 'the drive ParID in the picker');
  assert.match(await page.textContent('#cycle-time'), /^1 ms$/);

  // A short recording: 1 s, 0.2 s of it before the trigger, variables every 10 ms, the drive every 2 ms.
  await setSetting(page, 'Timing_TotalRecordingTime', 1);
  await setSetting(page, 'Timing_TriggerOffsetTime', -0.2);
  await setSetting(page, 'Timing_PlcSampleTime', 0.01);
  await setSetting(page, 'Timing_DrivoxSampleTime', 0.002);

  for (const name of ['Tank:level', 'Tank:pumpOn', '*DVX:Conveyor:111']) await addDataPoint(page, name);
  assert.equal(await page.textContent('#datapoint-count'), '3 of 32');

  // A trigger that the tank never reaches, so that only Force start starts the recording.
  await page.selectOption('#trigger1-condition', { label: 'ABOVE_THRESHOLD' });
  await page.fill('#trigger1-datapoint', 'Tank:level');
  await page.fill('#trigger1-threshold', '100');
  await page.click('#trigger1-set');
  await page.waitForFunction(() => document.getElementById('trigger1-state').textContent === 'set on Tank:level');
  const cond = await apiGet('/api/objects/NewTraceConfig/properties/StartTrigger1_Condition');
  assert.equal(cond.item, 'ABOVE_THRESHOLD');

  await page.click('#btn-activate');
  await waitForState(page, 'WAIT_START_TRIGGER');
  await page.waitForTimeout(400); // some time before the trigger to record
  await page.click('#btn-force-start');
  await waitForState(page, 'DATA_AVAILABLE');
  assert.notEqual(await page.textContent('#trigger-time'), '–');

  // The chart holds the recorded points: every series as the records object hands it out.
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0, null, { timeout: 20000 });
  const chart = await page.evaluate(() => ({
    labels: window.ovtracePlot.series.map((s) => s.label),
    data: window.ovtracePlot.data.map((col) => Array.from(col)),
    raw: window.ovtracePlot.ovtraceRaw,
    scale: [window.ovtracePlot.scales.x.min, window.ovtracePlot.scales.x.max],
  }));
  const names = chart.labels.slice(1);
  assert.equal(names.length, 3, names.join());
  assert.ok(names.includes('Tank:level') && names.includes('Tank:pumpOn'), names.join());
  assert.ok(names.some((n) => n.startsWith('*DVX:Conveyor')), names.join());
  assert.equal(chart.raw, true, 'a recording this small is drawn point by point');
  const trigger = Number((await apiGet('/api/objects/NewTraceRecord/properties/TriggerTime')).value);
  assert.ok(trigger > 0);
  for (const [k, name] of names.entries()) {
    const api = await seriesOf(name);
    assert.ok(api.values.length > 20, `${name}: ${api.values.length} samples`);
    const xs = [];
    const ys = [];
    chart.data[k + 1].forEach((y, i) => {
      if (y !== null) {
        xs.push(chart.data[0][i]);
        ys.push(y);
      }
    });
    assert.deepEqual(ys, api.values.map(Number), `${name}: the chart's values are the recorded ones`);
    const expectX = api.times.map((t) => (Number(t) - trigger) / 1e6);
    xs.forEach((x, i) => assert.ok(Math.abs(x - expectX[i]) < 1e-6, `${name}: time ${i}`));
  }
  // The trigger (x = 0) lies within the view, about 0.2 s after its start.
  assert.ok(chart.scale[0] < -0.1 && chart.scale[1] > 0.5, `view ${chart.scale}`);

  // Zoom in by dragging over the chart: the view narrows, the readout follows the cursor. The
  // zoom loads the samples in view first, which takes a while on a busy machine; a drag that the
  // page did not take (it was still drawing) is made again.
  const over = await page.locator('#plot .u-over').boundingBox();
  const fullWidth = chart.scale[1] - chart.scale[0];
  const narrowed = (width) => window.ovtracePlot.scales.x.max - window.ovtracePlot.scales.x.min < width * 0.5;
  for (let attempt = 0; attempt < 3; ++attempt) {
    await page.mouse.move(over.x + over.width * 0.3, over.y + over.height / 2);
    await page.mouse.down();
    await page.mouse.move(over.x + over.width * 0.6, over.y + over.height / 2, { steps: 5 });
    await page.mouse.up();
    const done = await page.waitForFunction(narrowed, fullWidth, { timeout: 5000 }).then(
      () => true,
      () => false,
    );
    if (done) break;
  }
  const zoomed = await page.evaluate(() => [window.ovtracePlot.scales.x.min, window.ovtracePlot.scales.x.max]);
  assert.ok(zoomed[1] - zoomed[0] < fullWidth * 0.5, `zoomed ${zoomed}`);
  await page.mouse.move(over.x + over.width * 0.5, over.y + over.height / 2);
  assert.match(await page.textContent('#readout'), /t = -?\d+\.\d{6} s/);
  await page.dblclick('#plot .u-over');
  await page
    .waitForFunction((width) => window.ovtracePlot.scales.x.max - window.ovtracePlot.scales.x.min >= width * 0.99, fullWidth, {
      timeout: 15000,
    })
    .catch(() => {});
  const full = await page.evaluate(() => [window.ovtracePlot.scales.x.min, window.ovtracePlot.scales.x.max]);
  assert.deepEqual(full, chart.scale);

  // Save data: the export's outcome in the event list, the archive among the files, a gzip file.
  await page.click('#btn-save-data');
  await page.waitForFunction(() => [...document.querySelectorAll('#events td')].some((td) => td.textContent === 'SaveData: succeeded.'), null, { timeout: 30000 });
  const link = page.locator('#files a', { hasText: 'RecordedData.tar.gz' });
  await link.waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#files a', { hasText: 'RecordedData_qz.csv' }).count(), 1);
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const archive = readFileSync(await download.path());
  assert.ok(archive.length > 100, `${archive.length} bytes`);
  assert.deepEqual([archive[0], archive[1]], [0x1f, 0x8b], 'a gzip file');

  // Reset: back to the stored settings, of which there are none, so no data points are left.
  // The edits were never saved, so the page asks first and lists them.
  await page.click('#btn-reset');
  await page.waitForSelector('#reset-dialog[open]');
  assert.ok((await page.locator('#reset-edits li').count()) > 0);
  await page.click('#reset-lose');
  await page.waitForFunction(() => document.querySelectorAll('#datapoints li').length === 0, null, { timeout: 10000 });
  // The state is polled: a poll sent before the Reset may still show the finished recording.
  await page
    .waitForFunction(() => document.querySelector('#trace-status').dataset.name !== 'DATA_AVAILABLE', null, { timeout: 10000 })
    .catch(() => {});
  assert.notEqual(await stateName(page), 'DATA_AVAILABLE');
  assert.equal(await page.locator('#error').isHidden(), true, await page.textContent('#error-text'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the settings panel is the writable stored settings, with the texts they are stored under', async () => {
  await resetTraceObject();
  const { page, context, errors } = await openPage();
  const schema = await apiGet('/api/settings');
  const writable = schema.settings.filter((r) => r.writable).map((r) => r.property);
  const shown = await page.locator('#timing [data-name]').evaluateAll((els) => els.map((e) => e.dataset.name));
  assert.deepEqual([...shown].sort(), [...writable].sort());
  assert.ok(shown.includes('RecordedDataName') && !shown.includes('Timing_ConfiguredPlcCycleTime'), shown.join());
  assert.match(await page.locator('label[for="setting-Timing_TotalRecordingTime"]').getAttribute('title'),
    /stored as TrcTimingSettings\/TrcTotalRecordingTime$/);

  // The error reaction, a DINT to the object, offers its two stored texts and writes their values.
  const reactions = await page.locator('#setting-ErrorReaction option').allTextContents();
  assert.deepEqual(reactions, ['10 TrcarCONTINUE', '20 TrcarSTOP']);
  const put = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/properties/ErrorReaction'));
  await page.selectOption('#setting-ErrorReaction', { label: '20 TrcarSTOP' });
  assert.equal((await put).status(), 200);
  assert.equal((await apiGet('/api/objects/NewTraceConfig/properties/ErrorReaction')).value, 20);
  const classes = await page.locator('#setting-Timing_PlcTaskClass option').allTextContents();
  assert.equal(classes.length, 8);
  assert.equal(classes[0], '1 TrcCyclic_1');
  assert.deepEqual(errors, []);
  await context.close();
  await resetTraceObject();
});

test('a data point the engine refuses shows its status word, its name and the logbook text', async () => {
  await resetTraceObject();
  const { page, context } = await openPage();
  await page.fill('#datapoint-name', 'Tank:noSuchVariable');
  await page.click('#add-datapoint button[type=submit]');
  await page.waitForSelector('#error:not([hidden])');
  const text = await page.textContent('#error-text');
  assert.match(text, /^AddDataPoint: 0x[89A-F][0-9A-F]{7} OVTRACE_E_\w+ – \S/, text);
  assert.equal(await page.locator('#datapoints li').count(), 0);
  await context.close();
});

test('without the token the page changes nothing and says so', async () => {
  await resetTraceObject();
  const url = new URL(baseUrl);
  url.search = '';
  const { page, context } = await openPage(url.href);
  assert.match(await page.textContent('#error-text'), /no access token/);
  await page.fill('#datapoint-name', 'Tank:level');
  await page.click('#add-datapoint button[type=submit]');
  await page.waitForFunction(() => /HTTP 403/.test(document.getElementById('error-text').textContent));
  assert.equal((await apiGet('/api/objects/NewTraceConfig/properties/DataPoint1')).value, '');
  assert.ok(token());
  await context.close();
});

test('the chart stays responsive with 32 data points x 100 000 samples', async () => {
  const { page, context } = await openPage();
  const result = await page.evaluate(async () => {
    const list = [];
    for (let k = 0; k < 32; ++k) {
      const n = 100000;
      const times = new Float64Array(n);
      const values = new Float64Array(n);
      for (let i = 0; i < n; ++i) {
        times[i] = -1 + i * 5e-5; // 5 s at 50 us
        values[i] = k + Math.sin(i / 2000) + (i === 77777 ? 50 : 0);
      }
      list.push({ name: `s${k}`, times, values });
    }
    const drawMs = await window.ovtraceLoadSeries(list, 1);
    const u = window.ovtracePlot;
    const all = { points: u.data[0].length, raw: u.ovtraceRaw, max0: Math.max(...u.data[1].filter((v) => v !== null)) };
    const zoomMs = await window.ovtraceZoom(2.8, 2.805); // 100 samples per series in view
    // Each point drawn is a sample as recorded.
    const exact = u.data[0].every((x, j) => u.data[1][j] === list[0].values[Math.round((x + 1) / 5e-5)]);
    const zoom = { points: u.data[0].length, raw: u.ovtraceRaw, exact, scale: [u.scales.x.min, u.scales.x.max] };
    return { drawMs, zoomMs, all, zoom, width: u.width };
  });
  assert.equal(result.all.raw, false);
  assert.ok(result.all.points <= 2 * result.width + 2, `${result.all.points} points for ${result.width} px`);
  assert.equal(result.all.max0, 50 + Math.sin(77777 / 2000), 'the spike survives the decimation');
  assert.ok(result.drawMs < 1500, `drawing 3.2 M samples took ${result.drawMs} ms`);
  assert.equal(result.zoom.raw, true, 'zoomed in, the full data');
  assert.ok(result.zoom.points >= 100 && result.zoom.points <= 104, `${result.zoom.points} points in 5 ms`);
  assert.equal(result.zoom.exact, true);
  assert.deepEqual(result.zoom.scale, [2.8, 2.805]);
  assert.ok(result.zoomMs < 500, `zooming took ${result.zoomMs} ms`);
  await context.close();
});
