// Screenshots of the send page, light and dark, at phone and desktop size: home, the picked
// files, the options, the link with its QR code, a receiver asking for approval, a transfer under
// way, the sent share and a stopped one. The receiver is the receiving page in another context.
// usage: node send_screens.js OUTDIR  (inside tests/web/e2e/netns.sh; QF_RENDEZVOUS set)
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import * as H from './e2e/harness.js';

const out = path.resolve(process.argv[2] || 'send-screens');
fs.mkdirSync(out, { recursive: true });
const dir = H.tempDir('sendscreens');
const svc = await H.startService(dir);
const big = H.writeRandom(path.join(dir, 'send', 'Holiday film.mov'), 300 * (1 << 20));
const small = ['Report final version.pdf', 'notes.txt', 'budget 2027.xlsx', 'photo-0042.jpg', 'photo-0043.jpg']
  .map((n, i) => H.writeRandom(path.join(dir, 'send', n), 100000 * (i + 1)));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: H.CHROMIUM_ARGS, headless: true });
const until = (page, fn, arg, ms = 60e3) => page.waitForFunction(fn, arg, { timeout: ms, polling: 50 });
try {
  for (const scheme of ['light', 'dark']) {
    for (const [size, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]]) {
      // The top band changes colour between screens: shots wait for it to settle.
      const shot = async (page, name) => {
        await page.waitForTimeout(400);
        await page.screenshot({ path: path.join(out, `${name}-${scheme}-${size}.png`) });
      };
      const ctx = await browser.newContext({ colorScheme: scheme, viewport });
      const page = await ctx.newPage();
      page.on('dialog', (d) => d.accept().catch(() => {}));
      await page.goto(svc.base + '/');
      await shot(page, 'home');
      await page.setInputFiles('#picker', small);
      await shot(page, 'files');
      await page.click('#summary');
      await page.click('label[for="dl-custom"]');
      await page.click('#dl-plus');
      await page.click('#approve');
      await page.click('.more-options summary');
      await page.fill('#from', 'Ann');
      await shot(page, 'options');
      await page.click('#summary');
      await page.click('#start-over');
      await page.setInputFiles('#picker', [big]);
      await page.click('#summary');
      await page.click('label[for="dl-1"]');
      await page.click('#summary');
      await page.click('#create');
      await until(page, () => document.querySelector('#share-status').dataset.kind === 'online');
      await page.click('#toggle-qr');
      await shot(page, 'link');
      const link = await page.inputValue('#link-text');

      const rctx = await browser.newContext({ acceptDownloads: true });
      await rctx.addInitScript(() => { delete Window.prototype.showSaveFilePicker; delete window.showSaveFilePicker; });
      const recv = await rctx.newPage();
      recv.on('download', (d) => d.saveAs(path.join(dir, 'downloads', `${scheme}-${size}`)).catch(() => {}));
      await recv.goto(link);
      await recv.waitForSelector('#download', { state: 'visible' });
      await recv.click('#download');
      await until(page, () => document.querySelector('#receivers .receiver[data-state="ask"]'));
      await page.waitForTimeout(400);
      await shot(page, 'approve');
      await page.click('#receivers .approval .btn.primary');
      await until(page, () => {
        const li = document.querySelector('#receivers .receiver[data-state="sending"]');
        return li && li.querySelector('progress').value > 100;
      }, null, 120e3);
      await shot(page, 'sending');
      await until(page, () => document.getElementById('link-title').textContent === 'Sent.', null, 300e3);
      await shot(page, 'sent');
      await rctx.close();

      // Another share, stopped by the user.
      await page.click('#send-another');
      await page.setInputFiles('#picker', small.slice(0, 2));
      await page.click('#summary');
      await page.click('#approve');
      await page.click('#summary');
      await page.click('#create');
      await until(page, () => document.querySelector('#share-status').dataset.kind === 'online');
      await page.click('#stop-share');
      await shot(page, 'stop-ask');
      await page.click('#dlg-confirm');
      await until(page, () => document.getElementById('link-title').textContent === 'Sharing has stopped.');
      await shot(page, 'stopped');
      await ctx.close();
    }
  }
  console.log('screenshots in ' + out);
} finally {
  await browser.close();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
