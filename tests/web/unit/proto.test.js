// The page's protocol code against the bytes the program's wire code makes (web_vectors).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import './webcrypto.js';
import * as P from '../../../web/proto.js';

const bin = process.env.QF_WEB_VECTORS;
if (!bin) throw new Error('QF_WEB_VECTORS must name the web_vectors program');
const V = JSON.parse(execFileSync(bin, { encoding: 'utf8' }));
const hex = (h) => Uint8Array.from(h.match(/../g) || [], (x) => parseInt(x, 16));
const toHex = (b) => Buffer.from(b).toString('hex');
const text = (b) => new TextDecoder().decode(b);
const enc = (s) => new TextEncoder().encode(s);

test('the link of the page gives the program\'s share', () => {
  const u = new URL(V.link);
  const s = P.shareFromLocation(u.pathname, u.hash);
  assert.equal(toHex(s.id), V.id);
  assert.equal(toHex(s.secret), V.secret);
});

test('links without their key, or not ours, fail with the program\'s words', () => {
  const u = new URL(V.link);
  const key = u.hash.slice(1);
  const cases = [
    [u.pathname, '', 'no_key', 'link is missing its key (the part after #)'],
    [u.pathname, '#', 'no_key', 'link is missing its key (the part after #)'],
    [u.pathname, '#' + key.slice(1), 'no_key', 'link is missing its key (the part after #)'],
    [u.pathname, '#' + key + 'A', 'no_key', 'link is missing its key (the part after #)'],
    [u.pathname, '#' + key.slice(1) + '!', 'no_key', 'link is missing its key (the part after #)'],
    ['/S/' + u.pathname.slice(3), u.hash, 'not_link', 'not a Quillfen link'],
    [u.pathname + '/x', u.hash, 'not_link', 'not a Quillfen link'],
    // The last character carries unused bits: not the one text of an ID.
    [u.pathname.slice(0, -1) + (u.pathname.endsWith('B') ? 'C' : 'B'), u.hash, 'not_link', 'malformed share id'],
  ];
  for (const [path, hash, code, words] of cases) {
    assert.throws(() => P.shareFromLocation(path, hash), (e) => e.code === code && e.message === words, path + hash);
  }
  // A key whose last character has unused bits set still opens the same share.
  const last = key[key.length - 1];
  const idx = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'.indexOf(last);
  const loose = key.slice(0, -1) + 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'[idx | 3];
  assert.equal(toHex(P.shareFromLocation(u.pathname, '#' + loose).secret), V.secret);
});

test('key schedule, proofs and matching codes are the program\'s', async () => {
  const id = hex(V.id), secret = hex(V.secret), hn = hex(V.senderNonce), rn = hex(V.receiverNonce);
  const k = await P.deriveKeys(id, secret, '');
  assert.equal(toHex(k.auth), V.auth);
  assert.equal(toHex(k.root), V.root);
  // Typed with a combining accent or precomposed: the same keys.
  for (const pw of [V.password, V.password.normalize('NFC')]) {
    const kp = await P.deriveKeys(id, secret, pw);
    assert.equal(toHex(kp.auth), V.pwAuth);
    assert.equal(toHex(kp.root), V.pwRoot);
    assert.equal(toHex(await P.proof(kp.auth, 1, true, hn, rn)), V.pwProof);
  }
  assert.equal(toHex(await P.proof(k.auth, 1, false, hn, rn)), V.proof);
  const s = await P.deriveSession(k.root, hn, rn);
  assert.deepEqual([toHex(s.sig), toHex(s.file), toHex(s.sas)], [V.sig, V.file, V.sas]);
  const swapped = await P.deriveSession(k.root, rn, hn);
  assert.notEqual(toHex(swapped.sig), V.sig);
  assert.equal(await P.matchingCode(s.sas, hex(V.codeNonce)), V.code);
  assert.equal(await P.matchingCode(s.sas, hex(V.zeroCodeNonce)), V.zeroCode);
  assert.match(V.zeroCode, /^0\d{5}$/);
});

test('envelopes open in order, and the receiver seals the program\'s bytes', async () => {
  const opener = new P.EnvelopeOpener(hex(V.sig), P.FROM_SENDER);
  // A replayed or reordered envelope fails and does not move the counter.
  await assert.rejects(opener.open(V.fromSender[1].sealed), /envelope failed authentication/);
  for (const e of V.fromSender) assert.equal(text(await opener.open(e.sealed)), e.plain);
  await assert.rejects(opener.open(V.fromSender[0].sealed), /envelope failed authentication/);
  await assert.rejects(new P.EnvelopeOpener(hex(V.sig), P.FROM_SENDER).open('not base64!'), /not base64url/);
  const flipped = P.b64uDecode(V.fromSender[0].sealed);
  flipped[3] ^= 1;
  await assert.rejects(new P.EnvelopeOpener(hex(V.sig), P.FROM_SENDER).open(P.b64uEncode(flipped)), /failed authentication/);
  const sealer = new P.EnvelopeSealer(hex(V.sig), P.FROM_RECEIVER);
  assert.equal(await sealer.seal(enc(V.offerPlain)), V.offerSealed);
});

test('the sealed offer passes the receiving checks', async () => {
  const opener = new P.EnvelopeOpener(hex(V.sig), P.FROM_SENDER);
  const msgs = [];
  for (const e of V.fromSender) msgs.push(P.decodeMsg(text(await opener.open(e.sealed))));
  const offer = await P.checkMeta(msgs[0], hex(V.sas));
  assert.equal(offer.name, '3 files.zip');
  assert.equal(offer.code, V.code);
  assert.equal(offer.approval, true);
  assert.equal(offer.size, V.zipSize);
  const list = [];
  let i = 1;
  while (!P.addFiles(offer, list, msgs[i++]));
  assert.deepEqual(list, V.fileList);
  assert.equal(P.zipSize(list), V.zipSize);
  assert.equal(msgs[i].t, 'go');
  assert.deepEqual(msgs[i].ice, [{ urls: ['stun:127.0.0.1:3478'] }]);
});

test('offers that break a rule are refused as protocol', async () => {
  const sas = hex(V.sas);
  const good = { t: 'meta', name: 'a', size: 5, chunk: 65536 };
  for (const bad of [
    { ...good, chunk: 32768 }, { ...good, size: undefined }, { ...good, size: -2 }, { ...good, name: '' },
    { ...good, sas: 'AAAA' }, { ...good, files: 1 }, { ...good, files: 1001 }, { ...good, fid: 'abc' },
  ]) {
    await assert.rejects(P.checkMeta(bad, sas), (e) => e.code === 'protocol', JSON.stringify(bad));
  }
  assert.equal((await P.checkMeta({ ...good, size: -1 }, sas)).size, -1);
  const offer = await P.checkMeta({ ...good, files: 2, mime: 'application/zip', size: P.zipSize([{ name: 'a', size: 1 }, { name: 'b', size: 2 }]) }, sas);
  const cases = [
    [{ t: 'files', list: [{ name: 'a', size: 1 }, { name: 'b', size: 2 }, { name: 'c', size: 3 }] }],
    [{ t: 'files', list: [] }],
    [{ t: 'files', list: [{ name: 'a', size: 1 }, { name: 'A', size: 2 }] }],
    [{ t: 'files', list: [{ name: 'a/b', size: 1 }, { name: 'b', size: 2 }] }],
    [{ t: 'files', list: [{ name: 'a', size: 1 }, { name: 'b', size: 3 }] }],
    [{ t: 'files', list: [{ name: 'a', size: 1 }] }],
    [{ t: 'meta', list: [{ name: 'a', size: 1 }, { name: 'b', size: 2 }] }],
  ];
  for (const msgs of cases) {
    assert.throws(() => { const l = []; for (const m of msgs) P.addFiles(offer, l, m); }, (e) => e.code === 'protocol', JSON.stringify(msgs));
  }
  assert.equal(P.addFiles(offer, [], { t: 'files', list: [{ name: 'a', size: 1 }, { name: 'b', size: 2 }] }), true);
});

test('greetings: only version 1 with a password flag and a 16-byte nonce', () => {
  const n = P.b64uEncode(new Uint8Array(16));
  assert.equal(P.checkHello({ t: 'hello', v: 1, pw: false, n }).password, false);
  for (const bad of [{ t: 'hello', v: 2, pw: false, n }, { t: 'hello', v: 1, n }, { t: 'hello', v: 1, pw: true, n: 'AAAA' }, { t: 'auth', v: 1, pw: true, n }]) {
    assert.throws(() => P.checkHello(bad), (e) => e.code === 'protocol');
  }
});

test('messages are read with the program\'s type rules', () => {
  assert.deepEqual(P.decodeMsg('{"t":"x","size":null,"zzz":[1],"start":7}'), { t: 'x', start: 7 });
  for (const bad of ['{"size":1}', '{"t":""}', '[]', 'nope', '{"t":"x","pw":1}', '{"t":"x","start":-1}', '{"t":"x","mline":70000}', '{"t":"x","n":5}', '{"t":"x","list":[{"name":"a"}]}', '{"t":"x","ice":[{"urls":[1]}]}']) {
    assert.throws(() => P.decodeMsg(bad), P.ProtoError, bad);
  }
  assert.throws(() => P.decodePayload('{"t":"x","pad":"' + ' '.repeat(16384) + '"}'), /payload too large/);
});

test('chunk frames open in order and every broken frame is refused', async () => {
  const f0 = hex(V.frame0), f1 = hex(V.frame1);
  const o = new P.ChunkOpener(hex(V.file));
  await assert.rejects(o.open(f1), /chunk 1 out of order \(expected 0\)/);
  const a = await o.open(f0);
  const b = await o.open(f1);
  assert.equal(a.last, false);
  assert.equal(b.last, true);
  assert.equal(toHex(P.concat(a.data, b.data)), V.content);
  await assert.rejects(o.open(f0), /frame after last chunk/);
  const e = await new P.ChunkOpener(hex(V.file)).open(hex(V.emptyFrame));
  assert.deepEqual([e.data.length, e.last], [0, true]);

  const fresh = () => new P.ChunkOpener(hex(V.file));
  const flagFlipped = f1.slice(); flagFlipped[4] = 0;
  const badFlags = f0.slice(); badFlags[4] = 2;
  const tampered = f0.slice(); tampered[100] ^= 0x40;
  await assert.rejects(fresh().open(f0.subarray(0, 20)), /impossible length/);
  await assert.rejects(fresh().open(P.concat(f0, new Uint8Array(1))), /impossible length/);
  await assert.rejects(fresh().open(badFlags), /unknown chunk flags/);
  await assert.rejects(fresh().open(tampered), /chunk failed authentication/);
  const second = fresh();
  await second.open(f0);
  await assert.rejects(second.open(flagFlipped), /chunk failed authentication/);
  const relabelled = f0.slice(); relabelled[3] = 1;
  const late = fresh();
  late.next = 1;
  await assert.rejects(late.open(relabelled), /chunk failed authentication/);
  // A start index other than 0.
  const resumed = new P.ChunkOpener(hex(V.file), 1);
  await assert.rejects(resumed.open(f0), /out of order/);
  assert.equal((await resumed.open(f1)).last, true);
});

test('the streamed archive is checked byte by byte, in any pieces', () => {
  const zip = hex(V.zip);
  assert.equal(zip.length, V.zipSize);
  for (const piece of [1, 7, 4096, 65557, zip.length]) {
    const z = new P.ZipChecker(V.fileList);
    const seen = [];
    z.onEntry = (i) => seen.push(i);
    for (let at = 0; at < zip.length; at += piece) z.write(zip.subarray(at, at + piece));
    z.close();
    assert.deepEqual(seen, [0, 1, 2]);
  }
  const broken = (mut) => {
    const z = new P.ZipChecker(V.fileList);
    const b = zip.slice();
    mut(b);
    return () => { z.write(b); z.close(); };
  };
  // A data byte changed: the descriptor's CRC no longer matches what arrived.
  assert.throws(broken((b) => { b[60] ^= 1; }), /do not match the announced list: unexpected byte at offset \d+/);
  assert.throws(broken((b) => { b[0] = 0; }), /unexpected byte at offset 0/);
  assert.throws(() => { const z = new P.ZipChecker(V.fileList); z.write(zip.subarray(0, 1000)); z.close(); }, /ended early/);
  assert.throws(() => new P.ZipChecker(V.fileList).write(P.concat(zip, new Uint8Array(1))), /data after the end/);
  assert.equal(P.crc32(enc('123456789')), 0xcbf43926);
});

test('the zip64 layout is taken for large lists', () => {
  const big = [{ name: 'a', size: 2 ** 32 }, { name: 'b', size: 0 }];
  // Local headers and descriptors of 74 bytes each plus names, directory entries alike, end 98.
  assert.equal(P.zipSize(big), 2 ** 32 + 5 * Math.ceil(2 ** 32 / 65535) + 5 + 2 * (1 + 74) * 2 + 98);
});

test('names and labels are shown as the program shows them: the same code points dropped, every one', () => {
  const programDrops = (cp) => V.dropped.some(([lo, hi]) => cp >= lo && cp <= hi);
  const differ = [];
  for (let cp = 0; cp <= 0x10ffff; cp++) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const shown = P.displayText(String.fromCodePoint(cp), 8);
    if ((shown === '') !== programDrops(cp)) differ.push(cp.toString(16));
  }
  assert.deepEqual(differ, []);
  // A lone surrogate is what broken text becomes here: dropped like U+FFFD.
  assert.equal(P.displayText('a\ud800b\udc00c', 8), 'abc');
});

test('names are shown, cut and made safe to save exactly as the program does', () => {
  assert.ok(V.names.length >= 20);
  for (const c of V.names) {
    assert.equal(P.displayText(c.in, 255), c.display255, JSON.stringify(c.in));
    assert.equal(P.displayText(c.in, 5), c.display5, JSON.stringify(c.in));
    assert.equal(P.safeFileName(c.in), c.safe, JSON.stringify(c.in));
  }
  // The forgeries the rule is for.
  assert.equal(P.displayText('invoice\u202efdp.exe', 255), 'invoicefdp.exe');
  assert.equal(P.displayText('\u202eknaB morF', 64), 'knaB morF');
});
