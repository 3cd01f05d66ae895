// The symbol's layout checked module by module, where a reader's own error
// correction would hide a fault.
import test from "node:test";
import assert from "node:assert/strict";
import { QR, sampleText } from "./qr_support.mjs";

// ---- arithmetic written out plainly, independent of the encoder ----

// GF(256) product by shift and add, reducing with x^8 + x^4 + x^3 + x^2 + 1.
function gfMul(a, b) {
  let product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11d;
    b >>= 1;
  }
  return product;
}

// prod (x - 2^i) for i < n, coefficients highest degree first.
function generatorPoly(n) {
  let poly = [1];
  let root = 1;
  for (let i = 0; i < n; i++) {
    const next = [...poly, 0];
    for (let j = 0; j < poly.length; j++) next[j + 1] ^= gfMul(poly[j], root);
    poly = next;
    root = gfMul(root, 2);
  }
  return poly;
}

// Long division of data(x)·x^n by the generator; the remainder is the check codewords.
function checkCodewords(data, n) {
  const g = generatorPoly(n);
  const work = [...data, ...new Array(n).fill(0)];
  for (let i = 0; i < data.length; i++) {
    const lead = work[i];
    if (lead === 0) continue;
    for (let j = 0; j < g.length; j++) work[i + j] ^= gfMul(g[j], lead);
  }
  return work.slice(data.length);
}

// Remainder of value·x^shift modulo poly, bit by bit.
function bchCode(value, shift, poly) {
  let rem = value << shift;
  const top = 31 - Math.clz32(poly);
  for (let bit = 31 - Math.clz32(rem); bit >= top; bit--) {
    if (rem & (1 << bit)) rem ^= poly << (bit - top);
  }
  return (value << shift) | rem;
}

// Level M: check codewords per block and number of blocks.
const EC_M = [0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
  26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
const BLOCKS_M = [0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
  17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49];

// Alignment centres by the rule: first 6, last size-7, evenly spaced by an even step.
function alignmentCentres(version) {
  if (version === 1) return [];
  const n = Math.floor(version / 7) + 2;
  const last = version * 4 + 10;
  const step = version === 32 ? 26 : Math.ceil((last - 6) / (n - 1) / 2) * 2;
  const out = [6];
  for (let i = n - 2; i >= 0; i--) out.push(last - i * step);
  return out;
}

function alignmentSpots(version) {
  const c = alignmentCentres(version);
  const spots = [];
  for (const y of c) {
    for (const x of c) {
      const nearFinder = (x === 6 && y === 6) || (x === 6 && y === c[c.length - 1]) || (y === 6 && x === c[c.length - 1]);
      if (!nearFinder) spots.push([x, y]);
    }
  }
  return spots;
}

// Which modules carry no data, for a reader written here.
function functionMap(version) {
  const size = 17 + 4 * version;
  const map = Array.from({ length: size }, () => new Array(size).fill(false));
  const mark = (x0, y0, w, h) => {
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) map[y][x] = true;
  };
  mark(0, 0, 9, 9); // finder, separator, format
  mark(size - 8, 0, 8, 9);
  mark(0, size - 8, 9, 8);
  mark(6, 0, 1, size);
  mark(0, 6, size, 1);
  for (const [x, y] of alignmentSpots(version)) mark(x - 2, y - 2, 5, 5);
  if (version >= 7) {
    mark(size - 11, 0, 3, 6);
    mark(0, size - 11, 6, 3);
  }
  return map;
}

const MASK_RULES = [
  (x, y) => (x + y) % 2 === 0,
  (x, y) => y % 2 === 0,
  (x, y) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(y / 2) + Math.floor(x / 3)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

// Reads the codeword bits back along the zigzag, undoing the mask.
function readCodewords(symbol) {
  const { size, modules, mask, version } = symbol;
  const fixed = functionMap(version);
  const bits = [];
  let upward = true;
  for (let col = size - 1; col > 0; col -= 2) {
    if (col === 6) col = 5;
    for (let k = 0; k < size; k++) {
      const y = upward ? size - 1 - k : k;
      for (const x of [col, col - 1]) {
        if (fixed[y][x]) continue;
        bits.push(modules[y][x] !== MASK_RULES[mask](x, y) ? 1 : 0);
      }
    }
    upward = !upward;
  }
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(bits.slice(i, i + 8).reduce((a, b) => a * 2 + b, 0));
  return { bytes, leftover: bits.slice(bytes.length * 8) };
}

// The codeword sequence a symbol should carry, built here from scratch.
function expectedCodewords(bytes, version, total) {
  const dataCount = total - EC_M[version] * BLOCKS_M[version];
  const bits = [];
  const put = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push((v >> i) & 1); };
  put(4, 4);
  put(bytes.length, version < 10 ? 8 : 16);
  for (const b of bytes) put(b, 8);
  for (let i = 0; i < 4 && bits.length < dataCount * 8; i++) bits.push(0);
  while (bits.length % 8) bits.push(0);
  const data = [];
  for (let i = 0; i < bits.length; i += 8) data.push(bits.slice(i, i + 8).reduce((a, b) => a * 2 + b, 0));
  for (let i = 0; data.length < dataCount; i++) data.push(i % 2 ? 0x11 : 0xec);

  const nBlocks = BLOCKS_M[version];
  const blocks = [];
  const shortLen = Math.floor(dataCount / nBlocks);
  const nShort = nBlocks - (dataCount % nBlocks);
  let at = 0;
  for (let b = 0; b < nBlocks; b++) {
    const len = b < nShort ? shortLen : shortLen + 1;
    blocks.push(data.slice(at, at + len));
    at += len;
  }
  const checks = blocks.map((blk) => checkCodewords(blk, EC_M[version]));
  const out = [];
  for (let i = 0; i < shortLen + 1; i++) for (const blk of blocks) if (i < blk.length) out.push(blk[i]);
  for (let i = 0; i < EC_M[version]; i++) for (const c of checks) out.push(c[i]);
  return out;
}

// ---- tests ----

test("Reed-Solomon check codewords match long division", () => {
  // The classic version 1-M example: "01234567" in numeric mode.
  const example = [0x10, 0x20, 0x0c, 0x56, 0x61, 0x80, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11];
  const known = [0xa5, 0x24, 0xd4, 0xc1, 0xed, 0x36, 0xc7, 0x87, 0x2c, 0x55];
  assert.deepEqual(checkCodewords(example, 10), known);
  assert.deepEqual(QR.internals.rsRemainder(example, 10), known);

  const inputs = [[0], [1], [0xff, 0x00, 0xff], Array.from({ length: 43 }, (_, i) => (i * 37 + 11) & 0xff),
    Array.from(Buffer.from("https://rendezvous.quillfen.app/s/x"))];
  for (const n of [7, 10, 16, 18, 22, 24, 26, 28, 30]) {
    for (const data of inputs) {
      assert.deepEqual(QR.internals.rsRemainder(data, n), checkCodewords(data, n), `n=${n} len=${data.length}`);
    }
  }
});

test("format information for level M and each mask, in both copies", () => {
  // 15-bit format words of level M, masks 0 to 7.
  const FORMAT_M = [0x5412, 0x5125, 0x5e7c, 0x5b4b, 0x45f9, 0x40ce, 0x4f97, 0x4aa0];
  for (let mask = 0; mask < 8; mask++) {
    assert.equal(bchCode(mask, 10, 0x537) ^ 0x5412, FORMAT_M[mask]);
    assert.equal(QR.internals.formatBits(mask), FORMAT_M[mask]);
  }
  for (const version of [1, 7, 40]) {
    for (let mask = 0; mask < 8; mask++) {
      const s = QR.encode("format " + mask, { mask, minVersion: version });
      const m = s.modules;
      const n = s.size;
      // Most significant bit first.
      const first = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8],
        [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
      const second = [[n - 1, 8], [n - 2, 8], [n - 3, 8], [n - 4, 8], [n - 5, 8], [n - 6, 8], [n - 7, 8],
        [8, n - 8], [8, n - 7], [8, n - 6], [8, n - 5], [8, n - 4], [8, n - 3], [8, n - 2], [8, n - 1]];
      const word = (cells) => cells.reduce((acc, [row, col]) => acc * 2 + (m[row][col] ? 1 : 0), 0);
      assert.equal(word(first), FORMAT_M[mask], `first copy, version ${version}, mask ${mask}`);
      assert.equal(word(second), FORMAT_M[mask], `second copy, version ${version}, mask ${mask}`);
      assert.equal(m[n - 8][8], true, "the lone dark module");
    }
  }
});

test("version information for versions 7 to 40, in both blocks", () => {
  assert.equal(bchCode(7, 12, 0x1f25), 0x07c94);
  assert.equal(bchCode(40, 12, 0x1f25), 0x28c69);
  for (let version = 7; version <= 40; version++) {
    const expected = bchCode(version, 12, 0x1f25);
    assert.equal(QR.internals.versionBits(version), expected);
    const s = QR.encode("v", { minVersion: version });
    const n = s.size;
    let bottomLeft = 0;
    let topRight = 0;
    for (let i = 17; i >= 0; i--) {
      const a = n - 11 + (i % 3);
      const b = Math.floor(i / 3);
      bottomLeft = bottomLeft * 2 + (s.modules[a][b] ? 1 : 0);
      topRight = topRight * 2 + (s.modules[b][a] ? 1 : 0);
    }
    assert.equal(bottomLeft, expected, `bottom-left block, version ${version}`);
    assert.equal(topRight, expected, `top-right block, version ${version}`);
  }
});

test("finder, timing and alignment patterns of every version", () => {
  for (let version = 1; version <= 40; version++) {
    const s = QR.encode("patterns", { minVersion: version });
    const m = s.modules;
    const n = s.size;
    assert.equal(n, 17 + 4 * version);
    for (const [ox, oy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      for (let dy = -1; dy <= 7; dy++) {
        for (let dx = -1; dx <= 7; dx++) {
          const x = ox + dx;
          const y = oy + dy;
          if (x < 0 || y < 0 || x >= n || y >= n) continue;
          const ring = Math.max(Math.abs(dx - 3), Math.abs(dy - 3));
          assert.equal(m[y][x], ring <= 1 || ring === 3, `finder at ${ox},${oy}: ${x},${y} v${version}`);
        }
      }
    }
    for (let i = 8; i < n - 8; i++) {
      assert.equal(m[6][i], i % 2 === 0, `timing row v${version}`);
      assert.equal(m[i][6], i % 2 === 0, `timing column v${version}`);
    }
    for (const [cx, cy] of alignmentSpots(version)) {
      for (let dy = -2; dy <= 2; dy++) {
        for (let dx = -2; dx <= 2; dx++) {
          const ring = Math.max(Math.abs(dx), Math.abs(dy));
          assert.equal(m[cy + dy][cx + dx], ring !== 1, `alignment at ${cx},${cy} v${version}`);
        }
      }
    }
  }
});

test("codewords are placed exactly as computed, under every mask", () => {
  const cases = [
    { text: "", version: 1 },
    { text: "héllo 😀", version: 1 },
    { text: sampleText(150, 4), version: 8 }, // short and long blocks, version blocks
    { text: sampleText(200, 5), version: 10 }, // 16-bit count
    { text: sampleText(1000, 6), version: 40 },
    { text: sampleText(2331, 7), version: 40 },
  ];
  for (const { text, version } of cases) {
    const bytes = Array.from(Buffer.from(text, "utf8"));
    for (const mask of [0, 1, 2, 3, 4, 5, 6, 7, undefined]) {
      const s = QR.encode(text, { minVersion: version, mask });
      assert.equal(s.version, version);
      const { bytes: got, leftover } = readCodewords(s);
      assert.deepEqual(got, expectedCodewords(bytes, version, got.length), `v${version} mask ${s.mask}`);
      assert.ok(leftover.every((b) => b === 0), "remainder bits stay light before masking");
      if (mask === undefined) break;
    }
  }
});

// Penalty written out plainly: run scores by regular expressions on strings.
function penalty(modules) {
  const size = modules.length;
  const rows = modules.map((r) => r.map((d) => (d ? "1" : "0")).join(""));
  const cols = [];
  for (let x = 0; x < size; x++) cols.push(rows.map((r) => r[x]).join(""));
  let score = 0;
  for (const line of [...rows, ...cols]) {
    for (const run of line.match(/0{5,}|1{5,}/g) || []) score += run.length - 2;
    score += 40 * (line.match(/(?=10111010000)/g) || []).length;
    score += 40 * (line.match(/(?=00001011101)/g) || []).length;
  }
  for (let y = 0; y + 1 < size; y++) {
    for (let x = 0; x + 1 < size; x++) {
      const block = rows[y][x] + rows[y][x + 1] + rows[y + 1][x] + rows[y + 1][x + 1];
      if (block === "0000" || block === "1111") score += 3;
    }
  }
  const dark = rows.join("").split("1").length - 1;
  const percent = (dark * 100) / (size * size);
  score += 10 * Math.floor(Math.abs(percent - 50) / 5);
  return score;
}

test("the mask chosen is the one with the lowest penalty, the lower number on a tie", () => {
  const texts = ["", "a", "https://rendezvous.quillfen.app/s/AAAAAAAAAAAAAAAAAAAAAA#BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
    sampleText(100, 11), sampleText(400, 12), sampleText(1500, 13)];
  for (let i = 0; i < 30; i++) texts.push(sampleText(i, 200 + i));
  // Texts where two masks score the same lowest penalty.
  const ties = [".hEi3eyIK", "O/6SN&jAn", "6.WqJ"];
  for (const text of [...texts, ...ties]) {
    const scores = [];
    for (let mask = 0; mask < 8; mask++) scores.push(penalty(QR.encode(text, { mask }).modules));
    const best = Math.min(...scores);
    if (ties.includes(text)) assert.ok(scores.indexOf(best) !== scores.lastIndexOf(best), `tie expected: ${scores}`);
    assert.equal(QR.encode(text).mask, scores.indexOf(best), `${JSON.stringify(text.slice(0, 20))}: ${scores}`);
  }
});

// Rebuilds the dark modules from the path and checks its exact form.
function drawPath(path, side) {
  const grid = Array.from({ length: side }, () => new Array(side).fill(false));
  const piece = /M(\d+) (\d+)h(\d+)v1h-(\d+)z/gy;
  let end = 0;
  let last = null;
  for (const [, xs, ys, ns, back] of path.matchAll(piece)) {
    const [x, y, n] = [Number(xs), Number(ys), Number(ns)];
    assert.equal(Number(back), n);
    assert.ok(n >= 1);
    if (last) {
      // Row by row, left to right, and runs never touch (they are maximal).
      assert.ok(y > last.y || (y === last.y && x > last.x + last.n), "pieces in reading order, maximal");
    }
    for (let i = 0; i < n; i++) grid[y][x + i] = true;
    last = { x, y, n };
    end += `M${x} ${y}h${n}v1h-${n}z`.length;
  }
  assert.equal(end, path.length, "nothing but pieces in the path");
  return grid;
}

test("the SVG path draws every dark module inside a 4-module quiet zone", () => {
  for (const version of [1, 2, 6, 7, 21, 40]) {
    const s = QR.encode("q.app/s/x#y", { minVersion: version });
    const { path, side } = QR.svgPath(s);
    assert.equal(s.version, version);
    assert.equal(side, 17 + 4 * version + 8);
    const grid = drawPath(path, side);
    for (let y = 0; y < side; y++) {
      for (let x = 0; x < side; x++) {
        const inside = x >= 4 && y >= 4 && x < side - 4 && y < side - 4;
        assert.equal(grid[y][x], inside ? s.modules[y - 4][x - 4] : false, `module ${x},${y} v${version}`);
      }
    }
  }
  assert.equal(QR.svgPath(QR.encode("")).side, 29);
});

test("the SVG path of a small hand-made symbol", () => {
  const symbol = { version: 1, mask: 0, size: 3, modules: [[true, true, false], [false, false, false], [true, false, true]] };
  assert.deepEqual(QR.svgPath(symbol), { path: "M4 4h2v1h-2zM4 6h1v1h-1zM6 6h1v1h-1z", side: 11 });
  const full = { version: 1, mask: 0, size: 2, modules: [[true, true], [true, true]] };
  assert.deepEqual(QR.svgPath(full), { path: "M4 4h2v1h-2zM4 5h2v1h-2z", side: 10 });
});
