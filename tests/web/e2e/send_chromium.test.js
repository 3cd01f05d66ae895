// The service's send page in Debian's Chromium, against the real service over TLS: to the
// program's receiver, and to the receiving page in another browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup } from './cases.js';
import * as S from './sendpage.js';
import { sendCases } from './send_cases.js';

const launch = (downloads, profile, svc) => H.Browser.chromium(downloads, { spki: svc.spki });
for (const [name, body] of Object.entries(sendCases)) {
  test(name, { timeout: 600e3 }, () => withSetup(name.slice(0, 20).replace(/\W/g, '_'), launch, body, { tls: true }));
}

test('the service serves the send page at its root with the same strict policy', { timeout: 60e3 }, async () => {
  const http = await import('node:http');
  const dir = H.tempDir('sendheaders');
  const svc = await H.startService(dir);
  const get = (p) => new Promise((resolve, reject) => {
    http.get(svc.base + p, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    }).on('error', reject);
  });
  try {
    const page = await get('/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    const csp = page.headers['content-security-policy'];
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'self';/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|\*/);
    assert.doesNotMatch(page.body.toString(), /<script>|<style|style=/);
    for (const asset of ['send.js', 'host.js', 'zipwriter.js', 'send.css', 'proto.js']) {
      assert.equal((await get('/web/' + asset)).status, 200, asset);
    }
    // The window's QR generator and words: the one copy of the program, served as they are.
    const root = path.join(path.dirname(new URL(import.meta.url).pathname), '../../..');
    for (const shared of ['qr.js', 'format.js']) {
      const a = await get('/web/' + shared);
      assert.equal(a.status, 200, shared);
      assert.ok(a.body.equals(fs.readFileSync(path.join(root, 'frontend', shared))), shared);
    }
    assert.equal((await get('/web/send.html')).status, 404);
    // The receiving page leads here.
    assert.match((await get('/s/AAAAAAAAAAAAAAAAAAAAAA')).body.toString(), /href="\/">Send files</);
  } finally {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('while sharing, the tab asks before it is closed and keeps the screen on during a transfer', { timeout: 300e3 }, () => withSetup('unload', launch, async ({ dir, svc, browser, procs }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'long.bin'), 160 * (1 << 20));
  const page = await S.openSendPage(browser, svc);
  const asked = [];
  page.page.removeAllListeners('dialog');
  page.page.on('dialog', (d) => {
    asked.push(d.type());
    d.dismiss().catch(() => {});
  });
  // Nothing shared yet: the tab closes without a question.
  assert.equal(await page.eval(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e); return e.defaultPrevented; }), false);
  const link = await page.share([file]);
  await page.page.close({ runBeforeUnload: true });
  await page.until(() => true, 5e3, 'the page');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(asked, ['beforeunload']);
  assert.equal(page.page.isClosed(), false);
  const rx = S.receive(svc, dir, link, { args: ['--yes'] });
  procs.push(rx);
  await page.row(['sending']);
  const awake = await page.until(() => document.body.dataset.awake, 30e3, 'the wake lock asked for');
  assert.equal(awake, 'true');
  assert.equal(await rx.exited, 0, rx.out());
  await page.row(['done']);
  await page.until(() => document.body.dataset.awake === 'false', 30e3, 'the wake lock released');
  await page.close();
}, { tls: true }));

test('files dropped on the page are offered like picked ones', { timeout: 300e3 }, () => withSetup('drop', launch, async ({ dir, svc, browser, procs }) => {
  const page = await S.openSendPage(browser, svc);
  // Two files made in the page and dropped on it, as a drag from the desktop delivers them.
  const bytes = await page.eval(() => {
    const a = new Uint8Array(300000).map((_, i) => (i * 31) & 255);
    const dt = new DataTransfer();
    dt.items.add(new File([a], 'dropped one.bin'));
    dt.items.add(new File(['hello there'], 'two.txt', { type: 'text/plain' }));
    document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return [a.length, 11];
  });
  await page.until(() => !document.getElementById('send').hidden, 10e3, 'the send screen');
  assert.match(await page.eval(() => document.getElementById('files-total').textContent), /^2 files · 300\skB$/);
  await page.click('create');
  await page.until(() => document.querySelector('#share-status').dataset.kind === 'online', 60e3, 'online');
  const link = await page.eval(() => document.getElementById('link-text').value);
  const rx = S.receive(svc, dir, link, { args: ['--yes'] });
  procs.push(rx);
  assert.equal(await rx.exited, 0, rx.out());
  const folder = fs.readdirSync(rx.outDir).map((n) => path.join(rx.outDir, n)).find((p) => fs.statSync(p).isDirectory());
  assert.equal(fs.statSync(path.join(folder, 'dropped one.bin')).size, bytes[0]);
  assert.equal(fs.readFileSync(path.join(folder, 'two.txt'), 'utf8'), 'hello there');
  await page.close();
}, { tls: true }));
