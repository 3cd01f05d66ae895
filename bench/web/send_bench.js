// The send page's speed and memory in headless Chromium, against the real service:
//  1. the same Chromium's own page-to-page data channel (64 KiB messages, the same 1 MiB / 256 KiB
//     flow control, nothing sealed), MB/s: the reference;
//  2. the send page to `quillfen receive`, MB/s from the first chunk to the receiver's last write;
//  3. the sending tab's peak memory while it streams a 4 GiB file (sparse, to a receiver that
//     discards what it gets): JS heap and the renderer's resident memory.
// usage: node send_bench.js [MiB] [GiB for the memory run, 0 to skip]  (inside
// tests/web/e2e/netns.sh; QF_QUILLFEN and QF_RENDEZVOUS set)
import fs from 'node:fs';
import path from 'node:path';
import * as H from '../../tests/web/e2e/harness.js';
import * as S from '../../tests/web/e2e/sendpage.js';
import { hostileReceiver } from '../../tests/web/e2e/hostile.js';

const mib = Number(process.argv[2] || 256);
const gib = Number(process.argv[3] ?? 4);
const dir = H.tempDir('sendbench');
const svc = await H.startService(dir, { tls: true });
const browser = await H.Browser.chromium(path.join(dir, 'downloads'), { spki: svc.spki });
const MB = 1e6;
try {
  // 1. Chromium to Chromium, raw.
  const ctx = await browser.browser.newContext();
  const a = await ctx.newPage();
  const b = await ctx.newPage();
  await a.goto(svc.base + '/healthz');
  await b.goto(svc.base + '/healthz');
  const setup = () => {
    window.pc = new RTCPeerConnection({ iceServers: [] });
    window.dc = window.pc.createDataChannel('bench', { negotiated: true, id: 0, ordered: true });
    window.dc.binaryType = 'arraybuffer';
    window.cands = [];
    window.pc.onicecandidate = (e) => e.candidate && window.cands.push(e.candidate.toJSON());
  };
  await a.evaluate(setup);
  await b.evaluate(setup);
  const offer = await a.evaluate(async () => { await pc.setLocalDescription(await pc.createOffer()); return pc.localDescription.toJSON(); });
  const answer = await b.evaluate(async (o) => { await pc.setRemoteDescription(o); await pc.setLocalDescription(await pc.createAnswer()); return pc.localDescription.toJSON(); }, offer);
  await a.evaluate(async (x) => pc.setRemoteDescription(x), answer);
  await new Promise((r) => setTimeout(r, 500));
  await b.evaluate((c) => Promise.all(c.map((x) => pc.addIceCandidate(x))), await a.evaluate(() => cands));
  await a.evaluate((c) => Promise.all(c.map((x) => pc.addIceCandidate(x))), await b.evaluate(() => cands));
  const total = mib * 1048576;
  const got = b.evaluate((total) => new Promise((resolve) => {
    let n = 0, t0 = 0;
    dc.onmessage = (e) => {
      if (!t0) t0 = performance.now();
      n += e.data.byteLength;
      if (n >= total) resolve((performance.now() - t0) / 1000);
    };
  }), total);
  await a.evaluate(async (total) => {
    if (dc.readyState !== 'open') await new Promise((r) => (dc.onopen = r));
    dc.bufferedAmountLowThreshold = 262144;
    const chunk = new Uint8Array(65536 + 21);
    for (let sent = 0; sent < total; sent += 65536) {
      if (dc.bufferedAmount > 1048576) {
        while (dc.bufferedAmount > 262144) await new Promise((r) => { dc.onbufferedamountlow = r; setTimeout(r, 100); });
      }
      dc.send(chunk);
    }
  }, total);
  const refSecs = await got;
  const ref = (total * (65557 / 65536)) / refSecs / MB;
  await ctx.close();

  // 2. The send page to the program.
  const file = H.writeRandom(path.join(dir, 'send', 'bench.bin'), total);
  const page = await S.openSendPage(browser, svc);
  const link = await page.share([file]);
  const rx = S.receive(svc, dir, link, { args: ['--yes'] });
  await page.row(['sending'], 120e3);
  const t0 = performance.now();
  const code = await rx.exited;
  const secs = (performance.now() - t0) / 1000;
  if (code !== 0) throw new Error('receive failed: ' + rx.out());
  if (H.sha256(path.join(rx.outDir, 'bench.bin')) !== H.sha256(file)) throw new Error('the file arrived changed');
  const pageMBps = total / secs / MB;
  await page.close();
  fs.rmSync(path.join(rx.outDir, 'bench.bin'));
  fs.rmSync(file);

  console.log(`send of ${mib} MiB`);
  console.log(`  Chromium page to page, raw data channel   ${ref.toFixed(1)} MB/s`);
  console.log(`  send page to quillfen receive (sealed)     ${pageMBps.toFixed(1)} MB/s  (${(pageMBps / ref).toFixed(2)} of the reference)`);

  // 3. Memory of the sending tab for a large file.
  if (gib > 0) {
    const big = path.join(dir, 'send', 'big.bin');
    fs.writeFileSync(big, '');
    fs.truncateSync(big, gib * 2 ** 30);
    const mp = await S.openSendPage(browser, svc);
    const cdp = await mp.page.context().newCDPSession(mp.page);
    const mlink = await mp.share([big]);
    const renderers = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
      } catch {
        return false;
      }
    });
    // The renderers alive before the receiver's page exists hold the sending tab.
    const senders = new Set(renderers());
    const rctx = await browser.browser.newContext();
    const sink = hostileReceiver(rctx, svc.base, mlink, 'silent').catch(() => null);
    await mp.row(['sending'], 120e3);
    const rss = () => {
      let max = 0;
      for (const pid of senders) {
        try {
          const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
          if (m) max = Math.max(max, Number(m[1]) * 1024);
        } catch { /* gone */ }
      }
      return max;
    };
    let heap = 0, res = 0;
    const t1 = performance.now();
    for (;;) {
      const h = await cdp.send('Runtime.getHeapUsage');
      heap = Math.max(heap, h.usedSize);
      res = Math.max(res, rss());
      const left = await mp.eval(() => {
        const li = document.querySelector('#receivers .receiver');
        return li ? li.dataset.state : '';
      });
      const sent = await mp.eval(() => [...window.quillfenSend.host().sessions.values()].map((s) => s.bytesSent || 0)[0] || 0);
      if (sent >= gib * 2 ** 30 || !['sending', 'interrupted'].includes(left)) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    const msecs = (performance.now() - t1) / 1000;
    console.log(`stream of a ${gib} GiB file from the tab (${(gib * 2 ** 30 / msecs / MB).toFixed(1)} MB/s to a discarding page)`);
    console.log(`  peak JS heap of the sending tab            ${(heap / MB).toFixed(1)} MB`);
    console.log(`  peak resident memory of the tab's renderer ${(res / MB).toFixed(1)} MB`);
    await mp.close();
    await rctx.close();
    await sink;
  }
} finally {
  await browser.close();
  await svc.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
