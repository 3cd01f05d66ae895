// The page against a host made of its own protocol code in a second Chromium page, over the
// real service: the streamed and the in-memory save, and a chunk broken on purpose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup } from './cases.js';
import { startJsHost, expectedContent } from './jshost.js';

const MiB = 1 << 20;
const launch = (downloads) => H.Browser.chromium(downloads);
const run = (name, body) => test(name, { timeout: 300e3 }, () => withSetup(name, launch, body));

for (const [what, size] of [['streamed through the service worker', 20 * MiB + 77], ['kept in memory (small)', 300001], ['empty', 0]]) {
  run(`a file ${what} arrives byte for byte`, async ({ svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'data.bin', size });
    await browser.open(host.link);
    await browser.visible('download');
    await browser.click('download');
    const st = await browser.finish(120e3);
    assert.equal(st.state, 'done', JSON.stringify(st) + ' host: ' + (await host.log()).join(' '));
    assert.equal(await host.result(), 'done');
    const saved = await browser.download('data.bin');
    assert.ok(fs.readFileSync(saved).equals(expectedContent(size)));
  });
}

run('a broken chunk ends the transfer with a clear error and nothing is saved', async ({ dir, svc, browser }) => {
  const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'bad.bin', size: 20 * MiB, tamper: 3 });
  await browser.open(host.link);
  await browser.visible('download');
  await browser.click('download');
  const st = await browser.finish(120e3);
  assert.equal(st.state, 'failed');
  assert.equal(st.fail, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.');
  assert.equal(await host.result(), 'abort:protocol');
  await new Promise((r) => setTimeout(r, 1000));
  const d = browser.saved.find((s) => s.name === 'bad.bin');
  if (d) assert.ok(await d.failure, 'the browser kept a download that failed its checks');
  assert.ok(!fs.readdirSync(path.join(dir, 'downloads')).includes('bad.bin'));
});
