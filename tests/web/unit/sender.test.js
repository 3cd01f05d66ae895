// The page's sending side against the bytes the program's wire and archive code make
// (web_vectors): offers, names, file lists, sealed chunks and the streamed archive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import * as P from '../../../web/proto.js';
import { FileContent, ZipContent } from '../../../web/zipwriter.js';

const bin = process.env.QF_WEB_VECTORS;
if (!bin) throw new Error('QF_WEB_VECTORS must name the web_vectors program');
const V = JSON.parse(execFileSync(bin, { encoding: 'utf8', maxBuffer: 64 << 20 }));
const hex = (h) => Uint8Array.from(h.match(/../g) || [], (x) => parseInt(x, 16));
const toHex = (b) => Buffer.from(b).toString('hex');
const content = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (seed ^ (i * 131) ^ (i >> 8)) & 255);

test('padded offers are the program\'s bytes, names and labels cut as it cuts them', () => {
  for (const c of V.metaCases) {
    const m = { name: c.name, size: c.size, mime: c.mime, chunk: 65536, from: c.from, approval: c.approval, sas: c.sas, files: c.files, fid: c.fid };
    const got = P.padMeta(m);
    assert.equal(got, c.padded, c.name.slice(0, 20));
    assert.equal(new TextEncoder().encode(got).length, 1024);
  }
  // The offer of the program's own vectors, as the program's host sends it.
  const meta = P.decodeMsg(V.fromSender[0].plain);
  assert.equal(P.padMeta({ ...meta, pad: '' }), V.fromSender[0].plain);
});

test('picked names are announced under the program\'s canonical names', () => {
  assert.deepEqual(P.canonicalNames(V.rawNames), V.canonicalNames);
});

test('file lists are padded into the program\'s messages, few or many', () => {
  assert.deepEqual(P.padFiles(V.fileList), V.fewParts);
  assert.deepEqual(P.padFiles(V.manyFiles), V.manyParts);
  assert.deepEqual(V.fromSender.slice(1, 2).map((e) => e.plain), V.fewParts);
  assert.throws(() => P.padFiles([V.fileList[0]]), /a file list has 1 entries/);
  assert.throws(() => P.padFiles([{ name: 'a', size: 1 }, { name: 'A', size: 2 }]), /file 1 repeats a name/);
});

test('chunks are sealed into the program\'s frames, and proofs are checked in full', async () => {
  const s = new P.ChunkSealer(hex(V.file));
  const data = hex(V.content);
  assert.equal(toHex(await s.seal(0, 0, data.subarray(0, 65536))), V.frame0);
  assert.equal(toHex(await s.seal(1, 1, data.subarray(65536))), V.frame1);
  assert.equal(toHex(await s.seal(0, 1, new Uint8Array(0))), V.emptyFrame);
  await assert.rejects(s.seal(0, 1, new Uint8Array(65537)), /chunk too large: 65537/);
  const args = [hex(V.auth), 1, false, hex(V.senderNonce), hex(V.receiverNonce)];
  assert.equal(await P.verifyProof(...args, hex(V.proof)), true);
  const bad = hex(V.proof);
  bad[31] ^= 1;
  assert.equal(await P.verifyProof(...args, bad), false);
  assert.equal(await P.verifyProof(...args, hex(V.proof).subarray(0, 31)), false);
  assert.equal(await P.verifyProof(hex(V.pwAuth), 1, true, hex(V.senderNonce), hex(V.receiverNonce), hex(V.pwProof)), true);
  // The proof of a password share does not pass as one without.
  assert.equal(await P.verifyProof(hex(V.pwAuth), 1, false, hex(V.senderNonce), hex(V.receiverNonce), hex(V.pwProof)), false);
});

async function drain(c) {
  const out = [];
  for (;;) {
    const { data, last } = await c.next();
    out.push(data.slice());
    if (last) return out;
  }
}

test('several files stream as the program\'s archive, byte for byte, in 64 KiB chunks', async () => {
  const sources = V.fileList.map((f, i) => ({ ...f, file: new Blob([content(f.size, i + 3)]) }));
  const chunks = await drain(new ZipContent(sources));
  assert.ok(chunks.slice(0, -1).every((c) => c.length === 65536));
  assert.equal(toHex(P.concat(...chunks)), V.zip);
  // A file that is shorter than it was announced stops the archive.
  const short = sources.map((s, i) => (i === 0 ? { ...s, file: new Blob([content(100, 3)]) } : s));
  await assert.rejects(drain(new ZipContent(short)), /a\.bin is shorter than announced/);
});

test('the zip64 layout is the program\'s, record for record', () => {
  const h = createHash('sha256');
  let steps = 0;
  for (const s of P.zipSteps(V.zip64List, () => 0)) {
    steps++;
    if (s.fixed) h.update(s.fixed);
    else {
      const le = Buffer.alloc(8);
      le.writeBigUInt64LE(BigInt(s.data));
      h.update(le);
    }
  }
  assert.equal(steps, V.zip64Steps);
  assert.equal(h.digest('hex'), V.zip64Digest);
  assert.equal(P.zipSize(V.zip64List), V.zip64Size);
});

test('one file is read in chunks from any start, and a changed file is caught', async () => {
  const size = 3 * 65536 + 7;
  const bytes = content(size, 1);
  const all = await drain(new FileContent(new Blob([bytes]), size));
  assert.deepEqual(all.map((c) => c.length), [65536, 65536, 65536, 7]);
  assert.deepEqual(P.concat(...all), bytes);
  const from2 = await drain(new FileContent(new Blob([bytes]), size, 2));
  assert.deepEqual(P.concat(...from2), bytes.subarray(2 * 65536));
  assert.deepEqual((await drain(new FileContent(new Blob([]), 0))).map((c) => c.length), [0]);
  assert.deepEqual((await drain(new FileContent(new Blob([bytes.subarray(0, 65536)]), 65536))).map((c) => c.length), [65536]);
  await assert.rejects(drain(new FileContent(new Blob([bytes.subarray(0, 70000)]), size)), /file shrank while sending/);
  await assert.rejects(drain(new FileContent(new Blob([bytes]), 70000)), /file grew while sending/);
});

test('the guessing throttle lets five failures through, then holds each attempt in turn', async () => {
  const { Throttle } = await import('../../../web/host.js');
  let now = 1e12;
  const delays = [];
  const t = new Throttle(() => now, (ms) => {
    delays.push(ms);
    return Promise.resolve();
  });
  const holds = [];
  // A hold that records what it waited for and lets the attempt go at once.
  const hold = (p) => {
    holds.push(p);
  };
  for (let i = 1; i <= 5; i++) {
    const v = await t.check(now, hold, async () => false);
    assert.deepEqual(v, { accepted: false, total: i });
  }
  assert.equal(holds.length, 0, 'the first five are free');
  // The sixth waits for its turn and for its delay; a right proof then still gets in.
  const sixth = await t.check(now, hold, async () => true);
  assert.deepEqual(sixth, { accepted: true, total: 5 });
  assert.equal(holds.length, 2);
  assert.deepEqual(delays, [10e3]);
  // Each further failure doubles the delay, up to five minutes.
  for (let i = 0; i < 6; i++) await t.check(now, hold, async () => false);
  assert.deepEqual(delays, [10e3, 10e3, 20e3, 40e3, 80e3, 160e3, 300e3]);
  // A day later the failures have aged out.
  now += 24 * 3600e3;
  holds.length = 0;
  assert.deepEqual(await t.check(now, hold, async () => false), { accepted: false, total: 12 });
  assert.equal(holds.length, 0);
  // Attempts running at once count against the free ones.
  const t2 = new Throttle(() => now, () => Promise.resolve());
  let release;
  const slow = new Promise((r) => (release = r));
  const running = Array.from({ length: 5 }, () => t2.check(now, hold, () => slow));
  await t2.check(now, hold, async () => false);
  assert.equal(holds.length, 2, 'a sixth attempt while five verify is held');
  release(false);
  await Promise.all(running);
});
