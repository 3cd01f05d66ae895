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
