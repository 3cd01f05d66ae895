// Screenshots of the receiving page, light and dark, at phone and desktop width, over the real
// service, from a host made of the page's own protocol code (tests/web/e2e/jshost.js) so that
// only the service needs building: the offer of one file and of several, a transfer under way
// with its cancel question, the finished download, a sender gone mid-transfer, and a link
// that cannot be used again.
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
const state = (page, ...states) => page.waitForFunction((s) => s.includes(document.body.dataset.state), states, { timeout: 120e3 });
try {
  for (const scheme of ['light', 'dark']) {
    for (const [size, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]]) {
      const tag = `${scheme}-${size}`;
      const session = async (opts) => {
        const host = await startJsHost(await browser.newContext(), svc.base, opts);
        const ctx = await browser.newContext({ colorScheme: scheme, viewport, acceptDownloads: true });
        // Nobody answers a save dialog here: save as browsers without one do.
        await ctx.addInitScript(() => { delete Window.prototype.showSaveFilePicker; delete window.showSaveFilePicker; });
        const page = await ctx.newPage();
        page.on('download', (d) => d.saveAs(path.join(dir, 'downloads', tag)).catch(() => {}));
        await page.goto(host.link);
        return { host, ctx, page, close: async () => { await ctx.close(); await host.page.context().close().catch(() => {}); } };
      };
      const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}-${tag}.png`) });

      let s = await session({ name: 'Holiday photos.zip', size: 48 * 1000 * 1000, from: 'Ann', pace: 8 });
      await s.page.waitForSelector('#download:not([disabled])', { state: 'visible', timeout: 60e3 });
      await shot(s.page, 'offer');
      await s.page.click('#download');
      await s.page.waitForFunction(() => parseInt(document.getElementById('pct').textContent, 10) >= 30 || document.body.dataset.state === 'failed', null, { timeout: 60e3 });
      await shot(s.page, 'receiving');
      await s.page.click('#cancel');
      await shot(s.page, 'cancel');
      await s.page.click('#keepGoing');
      await state(s.page, 'done', 'failed');
      await shot(s.page, 'done');
      await s.close();

      s = await session({ list: [{ name: 'beach.jpg', size: 2400000 }, { name: 'hotel.pdf', size: 180000 }, { name: 'notes.txt', size: 2100 }], from: 'Ann' });
      await s.page.waitForSelector('#download:not([disabled])', { state: 'visible', timeout: 60e3 });
      await shot(s.page, 'several');
      await s.close();

      // The sender's page closes mid-transfer: the service ends the page's connection.
      s = await session({ name: 'film.mkv', size: 48 * 1000 * 1000, pace: 8 });
      await s.page.click('#download');
      await s.page.waitForFunction(() => parseInt(document.getElementById('pct').textContent, 10) >= 10, null, { timeout: 60e3 });
      await s.host.page.context().close();
      await state(s.page, 'failed');
      await shot(s.page, 'sender-gone');
      await s.close();

      s = await session({ name: 'x.bin', size: 10, refuse: 'expired' });
      await state(s.page, 'failed');
      await shot(s.page, 'expired');
      await s.close();
    }
  }
  console.log('screenshots in ' + out);
} finally {
  await browser.close();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
