// The receiving page in Debian's firefox-esr, driven over WebDriver BiDi (puppeteer-core), so
// that the page is known to work in a second engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup, oneFile, threeFiles } from './cases.js';
import { startJsHost, expectedContent } from './jshost.js';

const launch = (downloads, profile) => H.Browser.firefox(downloads, profile);
const run = (name, body) => test(name, { timeout: 600e3 }, () => withSetup(name, launch, body));

run('one file of 64 MiB arrives byte for byte', oneFile);

run('three files arrive as the zip they were sent as', threeFiles);

// The page's side alone, with the host of its own protocol code in Chromium (the two engines
// then also talk WebRTC to each other).
for (const [what, size] of [['streamed through the service worker', 20 * 1048576 + 77], ['kept in memory (small)', 300001]]) {
  run(`a file ${what} from a host of the page's own code arrives byte for byte`, async ({ dir, svc, browser }) => {
    const hostBrowser = await H.Browser.chromium(path.join(dir, 'downloads'));
    try {
      const host = await startJsHost(await hostBrowser.browser.newContext(), svc.base, { name: 'data.bin', size });
      await browser.open(host.link);
      await browser.visible('download');
      await browser.click('download');
      const st = await browser.finish(120e3);
      assert.equal(st.state, 'done', JSON.stringify(st));
      assert.equal(await host.result(), 'done');
      assert.ok(fs.readFileSync(await browser.download('data.bin')).equals(expectedContent(size)));
    } finally {
      await hostBrowser.close();
    }
  });
}

// Without a service worker (as in a private window) Firefox can only hold the file in memory:
// the page bounds it. With one, the download starts only once the connection is up.
const noWorker = { 'dom.serviceWorkers.enabled': false };
for (const [what, prefs, opts, words] of [
  ['in memory, an open length', noWorker, { size: 3 * 1048576, announce: -1 }, 'The sender didn\'t say how large this file is, so this browser can\'t receive it. Open the link in Quillfen, or in another browser.'],
  ['in memory, a size beyond memory', noWorker, { size: 1048576, announce: 2 ** 40 }, 'This file is too large for this browser to receive. Open the link in Quillfen, or in another browser.'],
  ['in memory, no last chunk after the announced size', noWorker, { size: 2 * 1048576, noLast: true }, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.'],
  ['streamed, refused before connecting', {}, { size: 20 * 1048576, refuseOffer: 'cancelled' }, 'The sender stopped sharing.'],
  ['streamed, a broken chunk', {}, { size: 20 * 1048576, tamper: 40 }, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.'],
]) {
  test(`${what}: refused in words, and nothing left in the downloads that the page does not name`, { timeout: 600e3 }, () => withSetup('ff-bounds', (downloads, profile) => H.Browser.firefox(downloads, profile, prefs), async ({ dir, svc, browser }) => {
    const hostBrowser = await H.Browser.chromium(path.join(dir, 'downloads'));
    try {
      const host = await startJsHost(await hostBrowser.browser.newContext(), svc.base, { name: 'mem.bin', ...opts });
      await browser.open(host.link);
      await browser.visible('download');
      await browser.click('download');
      const st = await browser.finish(60e3);
      assert.equal(st.state, 'failed', JSON.stringify(st));
      assert.equal(st.fail, words);
      await new Promise((r) => setTimeout(r, 1000));
      const left = fs.readdirSync(path.join(dir, 'downloads'));
      if (opts.tamper === undefined) {
        assert.deepEqual(left, []);
      } else {
        // Firefox keeps a broken-off download to retry it: the page says what to delete.
        assert.equal(await browser.text('failNote'), 'If your browser kept an unfinished mem.bin in your downloads, delete it: it isn\'t the whole file.');
        for (const n of left) assert.ok(n === 'mem.bin' ? fs.statSync(path.join(dir, 'downloads', n)).size === 0 : /^mem\..*\.part$/.test(n), n);
      }
    } finally {
      await hostBrowser.close();
    }
  }));
}
