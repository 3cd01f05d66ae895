// The receiving cases, for any engine: each runs the real service, a real sender and a browser
// that opens the link, and checks what landed in the browser's download folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';

const MiB = 1 << 20;

// opts.tls: the service speaks TLS, as deployed (see startService).
export async function withSetup(name, launch, body, opts = {}) {
  const dir = H.tempDir(name);
  const svc = await H.startService(dir, opts);
  const procs = [svc];
  let browser;
  try {
    browser = await launch(path.join(dir, 'downloads'), path.join(dir, 'profile'), svc);
    await body({ dir, svc, browser, procs, send: async (args, opts) => {
      const p = await H.startSender(svc, dir, args, opts);
      procs.push(p);
      return p;
    } });
  } finally {
    if (browser) await browser.close();
    for (const p of procs.reverse()) await p.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

export async function oneFile({ dir, svc, browser, send }) {
  const file = H.writeRandom(path.join(dir, 'send', 'film.bin'), 64 * MiB);
  const sender = await send(['--downloads', '1', file]);
  await browser.open(sender.link);
  await browser.visible('download');
  assert.equal((await browser.text('fname')), 'film.bin');
  assert.match(await browser.text('download'), /^Download 67\.1\u00a0MB$/);
  await browser.click('download');
  const st = await browser.finish();
  assert.equal(st.state, 'done', JSON.stringify(st));
  const saved = await browser.download('film.bin');
  assert.equal(fs.statSync(saved).size, 64 * MiB);
  assert.equal(H.sha256(saved), H.sha256(file));
  assert.equal(await sender.exited, 0, sender.out());
  assert.match(sender.out(), /The share ended \(1 download\)\./);
  // The key stayed in the browser: the service never saw it.
  assert.ok(!svc.out().includes(sender.link.split('#')[1]));
}

export async function threeFiles({ dir, browser, send }) {
  const names = { 'a.bin': 200000, 'b.txt': 0, 'c dé.dat': 3 * MiB + 5 };
  const files = Object.entries(names).map(([n, size]) => H.writeRandom(path.join(dir, 'send', n), size));
  const sender = await send(['--downloads', '1', '--from', 'Ann', ...files]);
  await browser.open(sender.link);
  await browser.visible('download');
  assert.equal(await browser.text('fname'), '3 files');
  assert.match(await browser.text('fmeta'), /From Ann/);
  // The type box shows an archive, not a count.
  assert.deepEqual(await browser.eval(() => ['archiveMark', 'tagText'].map((id) => getComputedStyle(document.getElementById(id)).display !== 'none')), [true, false]);
  await browser.click('download');
  const st = await browser.finish();
  assert.equal(st.state, 'done', JSON.stringify(st));
  // Named after the sender's label, as the program names its folder for several files.
  const zip = await browser.download('3 files from Ann.zip');
  assert.match(H.unzipTest(zip), /No errors detected/);
  const out = path.join(dir, 'unzipped');
  H.unzipTo(zip, out);
  for (const [n] of Object.entries(names)) assert.equal(H.sha256(path.join(out, n)), H.sha256(path.join(dir, 'send', n)), n);
  assert.equal(await sender.exited, 0, sender.out());
}
