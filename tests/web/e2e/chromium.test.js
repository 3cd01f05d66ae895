// The receiving page in Debian's Chromium (playwright-core), against the real service and a
// real `quillfen send` host in a network namespace of the test's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup, oneFile, threeFiles } from './cases.js';

const MiB = 1 << 20;
const launch = (downloads, profile, svc) => H.Browser.chromium(downloads, { spki: svc.spki });
const run = (name, body, opts) => test(name, { timeout: 600e3 }, () => withSetup(name, launch, body, opts));

run('one file of 64 MiB arrives byte for byte', oneFile);

run('three files arrive as the zip they were sent as', threeFiles);

// As deployed: the service speaks TLS and the link is opened exactly as the sender printed it.
run('over TLS, the link as printed opens the page and the file arrives', async ({ dir, svc, browser, send }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'report.bin'), 24 * MiB + 1);
  const sender = await send(['--downloads', '1', file]);
  assert.ok(sender.link.startsWith(svc.base + '/s/'), sender.link);
  await browser.open(sender.link);
  assert.deepEqual(await browser.eval(() => [location.protocol, window.isSecureContext]), ['https:', true]);
  await browser.visible('download');
  await browser.click('download');
  const st = await browser.finish();
  assert.equal(st.state, 'done', JSON.stringify(st));
  assert.equal(H.sha256(await browser.download('report.bin')), H.sha256(file));
  // Streamed through the service worker (which only a secure origin gets), not held in memory.
  assert.ok(browser.saved[0].url.startsWith(svc.base + '/web/dl/'), browser.saved[0].url);
  assert.equal(await sender.exited, 0, sender.out());
  assert.ok(!svc.out().includes(sender.link.split('#')[1]));
}, { tls: true });

run('where the File System Access API is, the file goes straight to the file picked', async ({ dir, browser, send }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'straight.bin'), 20 * MiB + 3);
  const sender = await send(['--downloads', '1', file]);
  // The save dialog answered with a file of the origin's private file system.
  await browser.open(sender.link, () => {
    window.showSaveFilePicker = async ({ suggestedName }) =>
      (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
  });
  await browser.visible('download');
  await browser.click('download');
  assert.equal((await browser.finish()).state, 'done');
  const digest = await browser.eval(async () => {
    const f = await (await (await navigator.storage.getDirectory()).getFileHandle('straight.bin')).getFile();
    const d = await crypto.subtle.digest('SHA-256', await f.arrayBuffer());
    return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('');
  });
  assert.equal(digest, H.sha256(file));
  assert.equal(browser.saved.length, 0, 'nothing went through the download folder');
});

run('a password share: a wrong password is refused, the right one opens it', async ({ dir, browser, send }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'secret.txt'), 1000);
  const sender = await send(['--downloads', '1', '--password-stdin', file], { input: 'right horse\n' });
  await browser.open(sender.link);
  await browser.visible('pwForm');
  assert.equal(await browser.text('pwGo'), 'Unlock');
  await browser.type('pw', 'wrong horse');
  await browser.click('pwGo');
  await browser.visible('pwWrong', 120e3);
  assert.equal(await browser.text('pwGo'), 'Try again');
  await browser.type('pw', 'right horse');
  await browser.click('pwGo');
  await browser.visible('download', 120e3);
  await browser.click('download');
  assert.equal((await browser.finish()).state, 'done');
  assert.equal(H.sha256(await browser.download('secret.txt')), H.sha256(file));
  assert.doesNotMatch(sender.out(), /horse/);
});

run('an approval share: the page shows the code the sender is asked about', async ({ dir, browser, send }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'plan.pdf'), 300000);
  const sender = await send(['--downloads', '1', '--approve', file], { tty: true });
  await browser.open(sender.link);
  await browser.visible('download');
  assert.equal(await browser.eval(() => document.getElementById('approveNote').hidden), false);
  await browser.click('download');
  await browser.visible('codeBlock');
  const shown = await browser.text('code');
  const asked = (await H.waitFor(() => sender.out(), /Matching code (\d{6})/, 60e3, 'the approval question'))[1];
  assert.match(shown, /^\d{6}$/);
  assert.equal(shown, asked);
  assert.match((await browser.state()).status, /Waiting for the sender to approve/);
  sender.write('y\n');
  assert.equal((await browser.finish()).state, 'done');
  assert.equal(H.sha256(await browser.download('plan.pdf')), H.sha256(file));
});

run('a sender that stops mid-transfer: the page says so and offers nothing', async ({ dir, browser, send }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'big.bin'), 256 * MiB);
  const sender = await send([file]);
  await browser.open(sender.link);
  await browser.visible('download');
  await browser.click('download');
  await browser.until(() => parseInt(document.getElementById('pct').textContent, 10) >= 5, 120e3, 'a few percent');
  sender.signal('SIGINT');
  const st = await browser.finish(120e3);
  assert.equal(st.state, 'failed');
  // The sender says "abort" and drains for up to 3 s; on a slow machine the connection can
  // close before the abort gets through its queue.
  assert.ok(['The sender stopped sharing.', 'The connection was lost. Try again on a steadier network.'].includes(st.fail), st.fail);
  // The streamed download was broken off, never completed.
  await new Promise((r) => setTimeout(r, 1000));
  const names = fs.readdirSync(path.join(dir, 'downloads'));
  assert.ok(!names.includes('big.bin') || fs.statSync(path.join(dir, 'downloads', 'big.bin')).size === 0, names.join());
  const d = browser.saved.find((s) => s.name === 'big.bin');
  if (d) assert.ok(await d.failure, 'the browser kept a download that did not finish');
});

// A sender that is gone mid-transfer, told by its own abort (SIGINT) or by the service ending
// the page's connection (SIGKILL): the page says it is the sender's side, and the speed it
// showed stops at once.
for (const sig of ['SIGINT', 'SIGKILL']) {
  run(`a sender gone mid-transfer (${sig}): the page says the sender stopped, at once`, async ({ dir, browser, send }) => {
    const file = H.writeRandom(path.join(dir, 'send', 'big.bin'), 512 * MiB);
    const sender = await send([file]);
    await browser.open(sender.link);
    await browser.visible('download');
    await browser.click('download');
    await browser.until(() => parseInt(document.getElementById('pct').textContent, 10) >= 3 && /\/s/.test(document.getElementById('pline').textContent), 120e3, 'a few percent at a speed');
    const killed = Date.now();
    sender.signal(sig);
    await browser.until(() => document.body.dataset.state === 'failed' || !/\/s/.test(document.getElementById('pline').textContent), 2500, 'the speed to go');
    const st = await browser.finish(30e3);
    assert.equal(st.state, 'failed');
    assert.equal(st.fail, 'The sender stopped sharing.');
    assert.ok(Date.now() - killed < 8000, `took ${Date.now() - killed} ms`);
    await new Promise((r) => setTimeout(r, 1000));
    const d = browser.saved.find((s) => s.name === 'big.bin');
    if (d) assert.ok(await d.failure, 'the browser kept a download that did not finish');
  });
}

run('a link without its key: the page says what is missing and never connects', async ({ svc, browser }) => {
  await browser.open(svc.base + '/s/AAAAAAAAAAAAAAAAAAAAAA');
  const st = await browser.finish(30e3);
  assert.equal(st.state, 'failed');
  assert.equal(st.fail, 'This link is missing its key, the part after the #. Ask the sender to paste the whole link again.');
  assert.doesNotMatch(svc.out(), /join/);
});

test('the service serves the page with a strict policy, and only for share paths', { timeout: 60e3 }, async () => {
  const dir = H.tempDir('headers');
  const svc = await H.startService(dir);
  const get = (p) => new Promise((resolve, reject) => {
    http.get(svc.base + p, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
  try {
    const page = await get('/s/AAAAAAAAAAAAAAAAAAAAAA');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    const csp = page.headers['content-security-policy'];
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'self';/);
    assert.match(csp, /connect-src 'self';/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|\*/);
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    assert.equal(page.headers['set-cookie'], undefined);
    // No inline script or style that the policy would have to allow.
    assert.doesNotMatch(page.body, /<script>|<style|style=/);
    for (const asset of ['app.js', 'proto.js', 'app.css', 'sw.js']) {
      const a = await get('/web/' + asset);
      assert.equal(a.status, 200, asset);
      assert.equal(a.headers['x-content-type-options'], 'nosniff');
      assert.ok(a.headers['content-security-policy']);
    }
    assert.match((await get('/web/app.js')).headers['content-type'], /^text\/javascript/);
    for (const p of ['/s/short', '/s/AAAAAAAAAAAAAAAAAAAAAA/x', '/web/../server', '/web/nope.js', '/index.html']) {
      assert.equal((await get(p)).status, 404, p);
    }
  } finally {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
