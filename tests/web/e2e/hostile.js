// A receiver that breaks the rules on purpose, written with the page's own protocol code and run
// in a Chromium page (it needs a real peer connection): it joins a share and misbehaves in one
// of a few ways, so the tests can check that the sending page goes on serving everyone else.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PROTO = fs.readFileSync(path.join(HERE, '../../../web/proto.js'), 'utf8');

// modes: 'badproof' (a proof that cannot verify), 'flood' (hundreds of messages after "hello"),
// 'early-done' (on the open channel: progress below 0 and beyond the size, "done" at once, then
// the connection closed), 'silent' (reads every chunk and never says "done").
// Resolves with what the receiver saw: { log, frames, error }.
export async function hostileReceiver(context, base, link, mode) {
  const page = await context.newPage();
  await page.goto(base + '/healthz');
  const names = [...PROTO.matchAll(/^export (?:async )?(?:function|class|const) (\w+)/gm)].map((m) => m[1]);
  const src = PROTO.replace(/^export /gm, '') + `\nwindow.QFP = { ${names.join(', ')} };`;
  await page.addScriptTag({ content: src });
  const result = await page.evaluate(async ({ base, link, mode }) => {
    const P = window.QFP;
    const te = new TextEncoder();
    const td = new TextDecoder();
    const [idText, secretText] = link.split('/s/')[1].split('#');
    const id = P.b64uDecode(idText);
    const secret = P.b64uDecode(secretText);
    const out = { log: [], frames: 0, error: '' };
    const ws = new WebSocket(base.replace(/^http/, 'ws') + '/v1/join/' + idText);
    let sid = '';
    const sig = (m) => ws.send(JSON.stringify({ t: 'sig', sid, d: JSON.stringify(m) }));
    let sealer, opener, keys;
    let chain = Promise.resolve();
    const sealed = (m) => (chain = chain.then(async () => sig({ t: 'enc', c: await sealer.seal(te.encode(JSON.stringify(m))) })));
    return new Promise((resolve) => {
      const end = (why) => {
        out.log.push('end:' + why);
        try { ws.close(); } catch { /* closed */ }
        resolve(out);
      };
      setTimeout(() => end('time'), 200e3);
      let pc;
      ws.onclose = () => { if (mode !== 'silent') end('closed'); };
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.t === 'joined') {
          sid = m.sid;
          return;
        }
        if (m.t !== 'sig') return;
        const inner = JSON.parse(m.d);
        out.log.push(inner.t + (inner.code ? ':' + inner.code : ''));
        (async () => {
          if (inner.t === 'hello') {
            const rn = P.randomBytes(16);
            const hn = P.b64uDecode(inner.n);
            if (mode === 'flood') {
              for (let i = 0; i < 400; i++) sig({ t: 'enc', c: 'AAAAAAAAAAAAAAAAAAAAAA' });
              return;
            }
            const k = await P.deriveKeys(id, secret, '');
            const p = mode === 'badproof' ? P.randomBytes(32) : await P.proof(k.auth, 1, false, hn, rn);
            sig({ t: 'auth', n: P.b64uEncode(rn), p: P.b64uEncode(p) });
            keys = await P.deriveSession(k.root, hn, rn);
            sealer = new P.EnvelopeSealer(keys.sig, 1);
            opener = new P.EnvelopeOpener(keys.sig, 0);
          } else if (inner.t === 'error') {
            out.error = inner.code;
          } else if (inner.t === 'enc') {
            const sm = P.decodeMsg(td.decode(await opener.open(inner.c)));
            out.log.push('>' + sm.t);
            if (sm.t === 'meta') out.size = sm.size;
            if (sm.t === 'go') {
              pc = new RTCPeerConnection({ iceServers: [] });
              const dc = pc.createDataChannel('quillfen', { negotiated: true, id: 0, ordered: true });
              dc.binaryType = 'arraybuffer';
              pc.onicecandidate = (ev) => {
                if (ev.candidate && ev.candidate.candidate) sealed({ t: 'ice', cand: ev.candidate.candidate, mid: ev.candidate.sdpMid, mline: ev.candidate.sdpMLineIndex });
              };
              dc.onopen = () => {
                out.log.push('open');
                if (mode === 'early-done') {
                  dc.send(JSON.stringify({ t: 'progress', bytes: -5 }));
                  dc.send(JSON.stringify({ t: 'progress', bytes: out.size + 1 }));
                  dc.send(JSON.stringify({ t: 'done' }));
                  setTimeout(() => { pc.close(); end('closed-early'); }, 300);
                }
              };
              dc.onmessage = (ev) => {
                if (typeof ev.data === 'string') {
                  out.log.push('dc:' + ev.data);
                  return;
                }
                out.frames++;
                const last = new Uint8Array(ev.data, 4, 1)[0] & 1;
                if (last) out.log.push('last');
              };
              pc.onconnectionstatechange = () => {
                if (mode === 'silent' && ['failed', 'closed'].includes(pc.connectionState)) end('link ' + pc.connectionState);
              };
              const offer = await pc.createOffer();
              await pc.setLocalDescription(offer);
              await sealed({ t: 'offer', sdp: pc.localDescription.sdp, start: 0 });
            } else if (sm.t === 'answer') {
              await pc.setRemoteDescription({ type: 'answer', sdp: sm.sdp });
            } else if (sm.t === 'ice') {
              pc.addIceCandidate({ candidate: sm.cand, sdpMid: sm.mid || '0', sdpMLineIndex: sm.mline ?? 0 }).catch(() => {});
            }
          }
        })().catch((err) => out.log.push('error ' + err));
      };
      window.hostileState = out;
    });
  }, { base, link, mode });
  await page.close();
  return result;
}
