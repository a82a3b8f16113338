// The README's pictures of the page, made through the page alone as a new user would go: record
// the tank's fill, measure the fill time between two cursors, the same in lanes, record again in
// repeat mode while the live view follows, reopen the first recording and overlay the last, a
// refused setting, and the page at 390 px.
//
//   node tests/web/screenshot.mjs build/default/tools/ovtrace/ovtrace [FOLDER, default docs]
//
// Writes FOLDER/serve.png, serve-lanes.png, serve-live.png, serve-repeat.png, serve-overlay.png,
// serve-refused.png and serve-narrow.png.
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, startServer } from './harness.mjs';

const [bin, dir = 'docs'] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node tests/web/screenshot.mjs OVTRACE_PROGRAM [FOLDER]');
  process.exit(2);
}
const out = (name) => path.join(dir, name);
const server = await startServer(bin);
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
const stateIs = (page, name, timeout = 90000) =>
  page.waitForFunction((n) => document.getElementById('trace-status').dataset.name === n, name, { timeout });
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, locale: 'en-US' });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="1"]');
  const setting = async (name, value) => {
    await page.fill(`#setting-${name}`, String(value));
    await page.press(`#setting-${name}`, 'Tab');
    await page.waitForTimeout(200);
  };
  await setting('Timing_TotalRecordingTime', 8);
  await setting('Timing_TriggerOffsetTime', -2);
  await setting('Timing_PlcSampleTime', 0.01);
  await setting('Timing_DrivoxSampleTime', 0.004);
  for (const name of ['Tank:level', 'gSetpoint', 'Tank:valvePos', 'Tank:pumpOn', 'Tank:mode', '*DVX:Conveyor:111']) {
    await page.fill('#datapoint-name', name);
    await page.click('#add-datapoint button[type=submit]');
    await page.waitForSelector(`#datapoints li[data-name="${name}"]`);
  }
  // The tank's fill: the level rising past 1 m.
  await page.selectOption('#trigger1-condition', { label: 'GOES_ABOVE_WINDOW' });
  await page.fill('#trigger1-datapoint', 'Tank:level');
  await page.fill('#trigger1-threshold', '1');
  await page.click('#trigger1-set');
  await page.waitForTimeout(300);
  await page.click('#btn-activate');
  await stateIs(page, 'DATA_AVAILABLE');
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0, null, { timeout: 20000 });
  await page.click('#btn-save-data');
  await page.waitForSelector('#recordings tr[data-name="RecordedData"]', { timeout: 30000 }).catch(() => page.click('#btn-recordings'));

  // The fill time: from the level's lowest point to its highest after it.
  const [a, b] = await page.evaluate(() => {
    const s = window.ovtraceSeries['Tank:level'];
    let hi = 0;
    s.values.forEach((v, i) => (v > s.values[hi] ? (hi = i) : 0));
    let lo = 0;
    for (let i = 0; i <= hi; ++i) if (s.values[i] < s.values[lo]) lo = i;
    return [s.times[lo], s.times[hi]];
  });
  await page.fill('#cursor-a', String(a));
  await page.press('#cursor-a', 'Tab');
  await page.fill('#cursor-b', String(b));
  await page.press('#cursor-b', 'Tab');
  await page.locator('#plot-panel').scrollIntoViewIfNeeded();
  await page.screenshot({ path: out('serve.png'), fullPage: true });

  await page.selectOption('#layout', 'lanes');
  await page.waitForTimeout(300);
  await page.locator('#plot-panel').screenshot({ path: out('serve-lanes.png') });
  await page.selectOption('#layout', 'axes');

  // Repeat: each fill saved as RecordedData-001, -002, the live view while it records.
  await page.check('#repeat');
  await page.waitForFunction(() => document.body.dataset.shown === 'live', null, { timeout: 15000 }).catch(() => {});
  // The next fill live, past its trigger: the header says so, the post-trigger span fills.
  await stateIs(page, 'WAIT_STOP_EVENT', 90000).catch(() => {});
  await page.waitForTimeout(2500);
  // Only a server whose records object has rows while recording shows a live chart.
  if ((await page.evaluate(() => document.body.dataset.shown)) === 'live') {
    await page.locator('#plot-panel').scrollIntoViewIfNeeded();
    await page.screenshot({ path: out('serve-live.png'), fullPage: true });
  } else console.log('no live rows from this server: serve-live.png not made');
  await page.waitForFunction(() => Number(document.body.dataset.repeatCount || 0) >= 2, null, { timeout: 120000 });
  await page.uncheck('#repeat');
  // The arming under way finishes its sequence; the buttons come back with it.
  await page.waitForFunction(() => !document.getElementById('btn-reset').disabled, null, { timeout: 30000 });
  await page.click('#btn-recordings');
  await page.waitForSelector('#recordings tr[data-name="RecordedData-002"]');
  await page.locator('#actions-panel').scrollIntoViewIfNeeded();
  await page.screenshot({ path: out('serve-repeat.png'), fullPage: true });

  // The first fill reopened from its files, the last one over it, aligned at the triggers.
  await page.click('#recordings tr[data-name="RecordedData"] button:has-text("Open")');
  await page.waitForFunction(() => document.body.dataset.shown === 'RecordedData');
  await page.click('#recordings tr[data-name="RecordedData-002"] button:has-text("Overlay")');
  await page.waitForFunction(() => document.body.dataset.overlay === 'RecordedData-002');
  await page.locator('#plot-panel').screenshot({ path: out('serve-overlay.png') });

  // A refused setting: the field back at the object's value, the reason beside it.
  await page.click('#btn-reset');
  await page.click('#reset-lose').catch(() => {});
  await page.waitForTimeout(500);
  await setting('Timing_TotalRecordingTime', 2);
  await setting('Timing_TriggerOffsetTime', -1);
  await setting('Timing_TotalRecordingTime', '0,5');
  await page.waitForTimeout(500);
  await page.screenshot({ path: out('serve-refused.png'), clip: { x: 0, y: 0, width: 1400, height: 560 } });

  const narrow = await browser.newPage({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
  await narrow.goto(server.url);
  await narrow.waitForSelector('body[data-ready="1"]');
  await narrow.click('#recordings tr[data-name="RecordedData"] button:has-text("Open")');
  await narrow.waitForFunction(() => document.body.dataset.shown === 'RecordedData');
  await narrow.screenshot({ path: out('serve-narrow.png'), fullPage: true });
  console.log(`wrote the pictures to ${dir}`);
} finally {
  await browser.close();
  await server.stop();
}
