// The README's picture of the page: a recording of the tank's fill with the pump switching and the
// conveyor's speed beside it, made through the page alone.
//
//   node tests/web/screenshot.mjs build/default/tools/ovtrace/ovtrace docs/serve.png
import { chromium } from 'playwright-core';
import { CHROMIUM, startServer } from './harness.mjs';

const [bin, out = 'docs/serve.png'] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node tests/web/screenshot.mjs OVTRACE_PROGRAM [PNG]');
  process.exit(2);
}
const server = await startServer(bin);
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1200 } });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="1"]');
  const setting = async (name, value) => {
    await page.fill(`#setting-${name}`, String(value));
    await page.press(`#setting-${name}`, 'Tab');
    await page.waitForTimeout(150);
  };
  await setting('Timing_TotalRecordingTime', 8);
  await setting('Timing_TriggerOffsetTime', -4);
  await setting('Timing_PlcSampleTime', 0.01);
  await setting('Timing_DrivoxSampleTime', 0.004);
  for (const name of ['Tank:level', 'Tank:valvePos', 'Tank:pumpOn', '*DVX:Conveyor:111']) {
    await page.fill('#datapoint-name', name);
    await page.click('#add-datapoint button[type=submit]');
    await page.waitForSelector(`#datapoints li[data-name="${name}"]`);
  }
  // The level rising past 1.54 m, just before the pump switches on at 1.55 m.
  await page.selectOption('#trigger1-condition', { label: 'GOES_ABOVE_WINDOW' });
  await page.fill('#trigger1-datapoint', 'Tank:level');
  await page.fill('#trigger1-threshold', '1.54');
  await page.click('#trigger1-set');
  await page.waitForTimeout(300);
  await page.click('#btn-activate');
  await page.waitForFunction(() => document.getElementById('trace-status').dataset.name === 'DATA_AVAILABLE', null, { timeout: 90000 });
  await page.waitForFunction(() => Number(document.body.dataset.recording) > 0, null, { timeout: 20000 });
  await page.click('#btn-save-data');
  await page.waitForSelector('#files a', { timeout: 30000 });
  const over = await page.locator('#plot .u-over').boundingBox();
  await page.mouse.move(over.x + over.width * 0.62, over.y + over.height * 0.4);
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
