// Symbols read back by a standard reader (zbarimg) must give the exact text.
import test from "node:test";
import assert from "node:assert/strict";
import { QR, sampleText, readBytes, readManyAscii } from "./qr_support.mjs";

// Byte capacity of a version at level M, worked out here from the symbol's
// layout: data codewords = all codewords minus the check codewords.
const EC_TOTAL_M = [0,
  10, 16, 26, 36, 48, 64, 72, 88, 110, 130,
  150, 176, 198, 216, 240, 280, 308, 338, 364, 416,
  442, 476, 504, 560, 588, 644, 700, 728, 784, 812,
  868, 924, 980, 1036, 1064, 1120, 1204, 1260, 1316, 1372];
function rawCodewords(version) {
  const size = 17 + 4 * version;
  let fn = 3 * 64 + 2 * (size - 16) + 31; // finders+separators, timing, format + dark module
  if (version >= 2) {
    const n = Math.floor(version / 7) + 2;
    fn += 25 * (n * n - 3) - 5 * 2 * (n - 2); // alignments, less their overlap with timing
  }
  if (version >= 7) fn += 36;
  return Math.floor((size * size - fn) / 8);
}
function byteCapacity(version) {
  const bits = (rawCodewords(version) - EC_TOTAL_M[version]) * 8;
  return Math.floor((bits - 4 - (version <= 9 ? 8 : 16)) / 8);
}

test("capacities quoted for level M come out of the layout", () => {
  assert.equal(byteCapacity(1), 14);
  assert.equal(byteCapacity(9), 180);
  assert.equal(byteCapacity(10), 213);
  assert.equal(byteCapacity(40), 2331);
});

test("every version holds exactly its capacity and one byte more moves up", () => {
  const cases = [];
  for (let v = 1; v <= 40; v++) {
    const cap = byteCapacity(v);
    cases.push({ text: sampleText(cap, v), version: v });
    if (v < 40) cases.push({ text: sampleText(cap + 1, 100 + v), version: v + 1 });
  }
  const symbols = cases.map((c) => QR.encode(c.text));
  symbols.forEach((s, i) => {
    assert.equal(s.version, cases[i].version, `length ${cases[i].text.length}`);
    assert.equal(s.size, 17 + 4 * s.version);
    assert.equal(s.modules.length, s.size);
    for (const row of s.modules) assert.equal(row.length, s.size);
  });
  const read = readManyAscii(symbols);
  read.forEach((text, i) => {
    assert.ok(text !== null, `version ${cases[i].version} (${cases[i].text.length} bytes) not found by the reader`);
    assert.equal(text, cases[i].text, `version ${cases[i].version}, ${cases[i].text.length} bytes`);
  });
});

test("one byte over the largest version is refused", () => {
  assert.throws(() => QR.encode(sampleText(2332, 1)), { message: "text too long for a QR code" });
  // Multi-byte characters count as their UTF-8 bytes: 1166 × 2 bytes = 2332.
  assert.throws(() => QR.encode("é".repeat(1166)), { message: "text too long for a QR code" });
  assert.equal(QR.encode("é".repeat(1165) + "a").version, 40);
});

test("UTF-8 text round-trips byte for byte", () => {
  const texts = [
    "héllo → 世界 😀",
    "Grüße aus Köln, Ærøskøbing og Łódź",
    "日本語のファイル名.txt",
    "emoji 🎉🚀🧪 and mixed ascii",
    "é".repeat(1165) + "a",
  ];
  for (const text of texts) {
    const symbol = QR.encode(text);
    assert.deepEqual(readBytes(symbol), Buffer.from(text, "utf8"), text.slice(0, 20));
  }
});

test("empty text is a version 1 symbol that decodes to nothing", () => {
  const symbol = QR.encode("");
  assert.equal(symbol.version, 1);
  assert.equal(symbol.size, 21);
  assert.equal(readBytes(symbol).length, 0);
});

test("each fixed mask is used and decodes", () => {
  const text = "https://rendezvous.quillfen.app/s/q7Xk2mZpW0aBcDeFgHiJkL#" + sampleText(43, 9).replace(/[^A-Za-z0-9]/g, "A");
  const symbols = [];
  for (let mask = 0; mask < 8; mask++) {
    for (const minVersion of [1, 12]) {
      const symbol = QR.encode(text, { mask, minVersion });
      assert.equal(symbol.mask, mask);
      symbols.push(symbol);
    }
  }
  const read = readManyAscii(symbols);
  read.forEach((t, i) => assert.equal(t, text, `mask ${symbols[i].mask}, version ${symbols[i].version}`));
});

test("a smallest version in the options is honoured", () => {
  for (const minVersion of [1, 2, 7, 10, 27, 40]) {
    assert.equal(QR.encode("abc", { minVersion }).version, minVersion);
  }
  // A smallest version below what the text needs changes nothing.
  const text = sampleText(300, 3);
  assert.equal(QR.encode(text, { minVersion: 2 }).version, QR.encode(text).version);
  assert.ok(byteCapacity(QR.encode(text).version - 1) < 300);
  assert.throws(() => QR.encode("abc", { minVersion: 41 }), RangeError);
  assert.throws(() => QR.encode("abc", { minVersion: 0 }), RangeError);
  assert.throws(() => QR.encode("abc", { mask: 8 }), RangeError);
  assert.throws(() => QR.encode("abc", { mask: 1.5 }), RangeError);
});

test("share links and deep links decode to the exact link", () => {
  const id = "AAAAAAAAAAAAAAAAAAAAAA";
  const key = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const links = [
    `https://rendezvous.quillfen.app/s/${id}#${key}`,
    `https://rendezvous.quillfen.app/s/q7Xk2mZpW0aBcDeFgHiJkL#3vQ9-_xY2ZkLmNoPqRsTuVwXyZ0123456789abcdefA`,
    `quillfen://rendezvous.quillfen.app/s/${id}#${key}`,
    `quillfen://rendezvous.quillfen.app/s/q7Xk2mZpW0aBcDeFgHiJkL#3vQ9-_xY2ZkLmNoPqRsTuVwXyZ0123456789abcdefA`,
  ];
  const symbols = links.map((l) => QR.encode(l));
  for (const s of symbols) assert.ok(s.version >= 5 && s.version <= 7, `version ${s.version}`);
  const read = readManyAscii(symbols);
  read.forEach((t, i) => assert.equal(t, links[i]));
  assert.deepEqual(readBytes(symbols[0]), Buffer.from(links[0]));
});
