// Screenshots of the receiving page, light and dark, at phone and desktop width: the offer, a
// transfer under way and the finished download, over the real service, from a host made of the
// page's own protocol code (tests/web/e2e/jshost.js) so that only the service needs building.
// usage: node screens.js OUTDIR  (inside tests/web/e2e/netns.sh; QF_RENDEZVOUS set)
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import * as H from './e2e/harness.js';
import { startJsHost } from './e2e/jshost.js';

const out = path.resolve(process.argv[2] || 'web-screens');
fs.mkdirSync(out, { recursive: true });
const dir = H.tempDir('screens');
const svc = process.env.QF_SERVICE_BASE ? { base: process.env.QF_SERVICE_BASE, stop: async () => {} } : await H.startService(dir);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: H.CHROMIUM_ARGS, headless: true });
try {
  for (const scheme of ['light', 'dark']) {
    for (const [size, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]]) {
      const host = await startJsHost(await browser.newContext(), svc.base, { name: 'Holiday photos.zip', size: 48 * 1000 * 1000, from: 'Ann', pace: 8 });
      const ctx = await browser.newContext({ colorScheme: scheme, viewport, acceptDownloads: true });
      // Nobody answers a save dialog here: save as browsers without one do.
      await ctx.addInitScript(() => { delete Window.prototype.showSaveFilePicker; delete window.showSaveFilePicker; });
      const page = await ctx.newPage();
      page.on('download', (d) => d.saveAs(path.join(dir, 'downloads', `${scheme}-${size}`)).catch(() => {}));
      await page.goto(host.link);
      await page.waitForSelector('#download:not([disabled])', { state: 'visible', timeout: 60e3 });
      await page.screenshot({ path: path.join(out, `offer-${scheme}-${size}.png`) });
      await page.click('#download');
      await page.waitForFunction(() => parseInt(document.getElementById('pct').textContent, 10) >= 30 || document.body.dataset.state === 'failed', null, { timeout: 60e3 }).catch(async (e) => { await page.screenshot({ path: path.join(out, 'stuck.png') }); throw e; });
      await page.screenshot({ path: path.join(out, `receiving-${scheme}-${size}.png`) });
      await page.waitForFunction(() => document.body.dataset.state === 'done' || document.body.dataset.state === 'failed', null, { timeout: 120e3 });
      await page.screenshot({ path: path.join(out, `done-${scheme}-${size}.png`) });
      await ctx.close();
      await host.page.context().close();
    }
  }
  console.log('screenshots in ' + out);
} finally {
  await browser.close();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
