// A sharing host written in the page's own protocol code and run in a second Chromium page:
// it registers at the real service, greets, checks the proof, offers one file and streams it
// in sealed chunks. It checks the page's side of the conversation where the program's host
// cannot run (and can be told to break a rule on purpose).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PROTO = fs.readFileSync(path.join(HERE, '../../../web/proto.js'), 'utf8');

// The byte at offset i of the host's content.
export const contentByte = (i) => (i * 7 + Math.floor(i / 65536)) & 255;

export function expectedContent(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = contentByte(i);
  return b;
}

// opts: { name, size, from, tamper (index of a chunk whose frame is corrupted), pace (ms
// between chunks, to watch a transfer), and rules to break: announce (the size told in
// "meta", when not the size sent), noLast (no chunk carries the last flag; give a size of
// whole chunks), flood ({ count, bytes }: relayed messages of that size sent after the
// offer), refuse (a code answered to the join instead of "hello"), refuseOffer (a code
// answered to the page's "offer"), list (several files offered, [{ name, size }], for
// showing the offer only: no archive is streamed) }
export async function startJsHost(context, base, opts) {
  const page = await context.newPage();
  await page.goto(base + '/healthz');
  // proto.js as a classic script whose functions land on window.QFP.
  const names = [...PROTO.matchAll(/^export (?:async )?(?:function|class|const) (\w+)/gm)].map((m) => m[1]);
  const src = PROTO.replace(/^export /gm, '') + `\nwindow.QFP = { ${names.join(', ')} };`;
  await page.addScriptTag({ content: src });
  const link = await page.evaluate(async ({ base, opts }) => {
    const P = window.QFP;
    const te = new TextEncoder();
    const td = new TextDecoder();
    const share = { id: P.randomBytes(16), secret: P.randomBytes(32) };
    const keys = await P.deriveKeys(share.id, share.secret, '');
    const idText = P.b64uEncode(share.id);
    const ws = new WebSocket(base.replace(/^http/, 'ws') + '/v1/host?share=' + idText);
    window.hostLog = [];
    window.hostResult = new Promise((resolve) => (window.hostDone = resolve));
    await new Promise((r) => (ws.onopen = r));
    ws.send(JSON.stringify({ t: 'register', reg: P.b64uEncode(P.randomBytes(32)) }));
    const sessions = new Map();
    const sig = (sid, m) => ws.send(JSON.stringify({ t: 'sig', sid, d: JSON.stringify(m) }));
    const fileKey = (raw) => crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);
    const frame = async (key, index, flags, data) => {
      const iv = new Uint8Array(12);
      new DataView(iv.buffer).setUint32(8, index);
      const ad = new Uint8Array(22);
      ad.set(te.encode('quillfen/chunk/v1'));
      new DataView(ad.buffer).setUint32(17, index);
      ad[21] = flags;
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: ad }, key, data));
      const f = new Uint8Array(5 + ct.length);
      new DataView(f.buffer).setUint32(0, index);
      f[4] = flags;
      f.set(ct, 5);
      return f;
    };
    const stream = async (s, dc) => {
      const key = await fileKey(s.sk.file);
      const size = opts.size;
      const last = size === 0 ? 0 : Math.ceil(size / 65536) - 1;
      dc.bufferedAmountLowThreshold = 262144;
      for (let k = 0; k <= last; k++) {
        const n = Math.min(65536, size - k * 65536);
        const data = new Uint8Array(Math.max(0, n));
        for (let j = 0; j < data.length; j++) {
          const i = k * 65536 + j;
          data[j] = (i * 7 + Math.floor(i / 65536)) & 255;
        }
        const f = await frame(key, k, k === last && !opts.noLast ? 1 : 0, data);
        if (k === opts.tamper) f[f.length - 1] ^= 1;
        while (dc.bufferedAmount > 1048576) await new Promise((r) => (dc.onbufferedamountlow = r));
        if (dc.readyState !== 'open') return;
        dc.send(f);
        if (opts.pace) await new Promise((r) => setTimeout(r, opts.pace));
      }
    };
    const onSealed = async (s, m) => {
      if (m.t === 'offer' && opts.refuseOffer) {
        s.send({ t: 'error', code: opts.refuseOffer });
      } else if (m.t === 'offer') {
        const pc = new RTCPeerConnection({ iceServers: [] });
        s.pc = pc;
        const dc = pc.createDataChannel('quillfen', { negotiated: true, id: 0, ordered: true });
        dc.binaryType = 'arraybuffer';
        pc.onicecandidate = (e) => {
          if (e.candidate && e.candidate.candidate) s.send({ t: 'ice', cand: e.candidate.candidate, mid: e.candidate.sdpMid, mline: e.candidate.sdpMLineIndex });
          else if (!e.candidate) s.send({ t: 'ice-done' });
        };
        dc.onopen = () => stream(s, dc);
        dc.onmessage = (e) => {
          const t = JSON.parse(e.data);
          window.hostLog.push(t.t + (t.reason ? ':' + t.reason : '') + (t.bytes ? ':' + t.bytes : ''));
          if (t.t === 'done' || t.t === 'abort') window.hostDone(t.t === 'done' ? 'done' : 'abort:' + t.reason);
        };
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        s.send({ t: 'answer', sdp: pc.localDescription.sdp });
      } else if (m.t === 'ice' && s.pc) {
        s.pc.addIceCandidate({ candidate: m.cand, sdpMid: m.mid || '0', sdpMLineIndex: m.mline ?? 0 }).catch(() => {});
      }
    };
    let chain = Promise.resolve();
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      chain = chain.then(async () => {
        if (m.t === 'join') {
          const hn = P.randomBytes(16);
          sessions.set(m.sid, { hn });
          if (opts.refuse) return sig(m.sid, { t: 'error', code: opts.refuse });
          sig(m.sid, { t: 'hello', v: 1, pw: false, n: P.b64uEncode(hn) });
          return;
        }
        if (m.t !== 'sig' || !sessions.has(m.sid)) return;
        const s = sessions.get(m.sid);
        const inner = JSON.parse(m.d);
        if (inner.t === 'auth') {
          const rn = P.b64uDecode(inner.n);
          const want = P.b64uEncode(await P.proof(keys.auth, 1, false, s.hn, rn));
          if (want !== inner.p) return sig(m.sid, { t: 'error', code: 'bad_auth' });
          s.sk = await P.deriveSession(keys.root, s.hn, rn);
          s.sealer = new P.EnvelopeSealer(s.sk.sig, 0);
          s.opener = new P.EnvelopeOpener(s.sk.sig, 1);
          let sending = Promise.resolve();
          s.send = (x) => (sending = sending.then(async () => sig(m.sid, { t: 'enc', c: await s.sealer.seal(te.encode(JSON.stringify(x))) })));
          if (opts.list) {
            s.send({ t: 'meta', name: opts.list.length + ' files.zip', size: P.zipSize(opts.list), mime: 'application/zip', chunk: 65536, from: opts.from || '', approval: false, files: opts.list.length, sas: P.b64uEncode(P.randomBytes(16)), pad: '' });
            s.send({ t: 'files', list: opts.list });
          } else {
            s.send({ t: 'meta', name: opts.name, size: opts.announce ?? opts.size, mime: 'application/octet-stream', chunk: 65536, from: opts.from || '', approval: false, sas: P.b64uEncode(P.randomBytes(16)), pad: '' });
          }
          await s.send({ t: 'go', ice: [] });
          if (opts.flood) {
            for (let i = 0; i < opts.flood.count; i++) sig(m.sid, { t: 'x', pad: 'f'.repeat(opts.flood.bytes) });
            window.hostLog.push('flooded');
          }
        } else if (inner.t === 'enc') {
          await onSealed(s, P.decodeMsg(td.decode(await s.opener.open(inner.c))));
        }
      }).catch((err) => window.hostLog.push('host error: ' + err));
    };
    await new Promise((resolve) => {
      const first = ws.onmessage;
      ws.onmessage = (e) => {
        if (JSON.parse(e.data).t === 'ready') {
          ws.onmessage = first;
          resolve();
        }
      };
    });
    return `${base}/s/${idText}#${P.b64uEncode(share.secret)}`;
  }, { base, opts });
  return {
    link,
    page,
    result: () => page.evaluate(() => window.hostResult),
    log: () => page.evaluate(() => window.hostLog),
  };
}
