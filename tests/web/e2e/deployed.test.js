// The receiving page as deployed: nginx with the shipped site (server/deploy/) in front of two
// instances of the service on one Redis, in Debian's Chromium, against a real `quillfen send`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup } from './cases.js';

const launch = (downloads, profile, svc) => H.Browser.chromium(downloads, { spki: svc.spki });

test('behind the shipped nginx site, on two instances sharing Redis, the page receives the file', { timeout: 600e3 }, () =>
  withSetup('deployed', launch, async ({ dir, svc, browser, send }) => {
    const file = H.writeRandom(path.join(dir, 'send', 'minutes.bin'), 24 * (1 << 20) + 7);
    const sender = await send(['--downloads', '1', file]);
    assert.ok(sender.link.startsWith(svc.base + '/s/'), sender.link);
    await browser.open(sender.link);
    assert.deepEqual(await browser.eval(() => [location.protocol, window.isSecureContext]), ['https:', true]);
    await browser.visible('download');
    await browser.click('download');
    const st = await browser.finish();
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.equal(H.sha256(await browser.download('minutes.bin')), H.sha256(file));
    // Streamed through the service worker, which only a secure origin gets.
    assert.ok(browser.saved[0].url.startsWith(svc.base + '/web/dl/'), browser.saved[0].url);
    assert.equal(await sender.exited, 0, sender.out());
  }, { deployed: true }));
