// MB/s of one receive in headless Chromium: the real service, a real `quillfen send` host, the
// page saving through its streamed download. Timed from the data channel's opening (the
// progress block appears) to the last chunk stored (100%).
// usage: node receive_bench.js [MiB] [--js-host]  (inside tests/web/e2e/netns.sh; QF_QUILLFEN,
// QF_RENDEZVOUS set). --js-host sends from a second Chromium page with the page's own protocol
// code instead of `quillfen send`.
import fs from 'node:fs';
import path from 'node:path';
import * as H from '../../tests/web/e2e/harness.js';
import { startJsHost, expectedContent } from '../../tests/web/e2e/jshost.js';

const mib = Number(process.argv[2] || 256);
const dir = H.tempDir('bench');
const jsHost = process.argv.includes('--js-host');
const svc = process.env.QF_SERVICE_BASE ? { base: process.env.QF_SERVICE_BASE, stop: async () => {} } : await H.startService(dir);
const browser = await H.Browser.chromium(path.join(dir, 'downloads'));
let sender;
try {
  if (jsHost) {
    sender = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'bench.bin', size: mib * 1048576 });
    sender.stop = async () => {};
  } else {
    const file = H.writeRandom(path.join(dir, 'send', 'bench.bin'), mib * 1048576);
    sender = await H.startSender(svc, dir, ['--downloads', '1', file]);
  }
  await browser.open(sender.link);
  await browser.visible('download');
  await browser.click('download');
  await browser.visible('field', 120e3);
  const t0 = performance.now();
  await browser.until(() => document.getElementById('pct').textContent === '100%' || document.body.dataset.state === 'failed', 900e3, '100%');
  const secs = (performance.now() - t0) / 1000;
  const st = await browser.finish();
  if (st.state !== 'done') throw new Error('receive failed: ' + JSON.stringify(st));
  const saved = await browser.download('bench.bin');
  if (fs.statSync(saved).size !== mib * 1048576) throw new Error('short download');
  const mbps = (mib * 1048576) / 1e6 / secs;
  if (jsHost && !fs.readFileSync(saved).equals(expectedContent(mib * 1048576))) throw new Error('bytes differ');
  console.log(`page${jsHost ? ' (from a Chromium host)' : ''} bytes=${mib * 1048576} seconds=${secs.toFixed(2)} MB/s=${mbps.toFixed(1)}`);
} finally {
  await browser.close();
  if (sender) await sender.stop();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
