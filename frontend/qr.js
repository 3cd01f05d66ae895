// QR code encoder for share links: byte mode, error correction level M,
// versions 1 to 40. Runs in the page (global QuillfenQR) and under Node
// (module.exports), with nothing loaded from elsewhere: the link carries the
// share's key and must never leave the page.
(function (root, factory) {
  "use strict";
  const made = factory();
  if (typeof module === "object" && module && module.exports) {
    // Node: the tests also reach the building blocks.
    module.exports = Object.freeze({
      encode: made.api.encode,
      svgPath: made.api.svgPath,
      internals: made.internals,
    });
  } else {
    root.QuillfenQR = made.api;
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  const TOO_LONG = "text too long for a QR code";

  // Level M, indexed by version (index 0 unused).
  const EC_PER_BLOCK = [0,
    10, 16, 26, 18, 24, 16, 18, 22, 22, 26,
    30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
  const BLOCKS = [0,
    1, 1, 1, 2, 2, 4, 4, 4, 5, 5,
    5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29,
    31, 33, 35, 37, 38, 40, 43, 45, 47, 49];
  // Centre rows/columns of the alignment patterns, indexed by version.
  const ALIGN = [null, [],
    [6, 18], [6, 22], [6, 26], [6, 30], [6, 34],
    [6, 22, 38], [6, 24, 42], [6, 26, 46], [6, 28, 50],
    [6, 30, 54], [6, 32, 58], [6, 34, 62],
    [6, 26, 46, 66], [6, 26, 48, 70], [6, 26, 50, 74],
    [6, 30, 54, 78], [6, 30, 56, 82], [6, 30, 58, 86], [6, 34, 62, 90],
    [6, 28, 50, 72, 94], [6, 26, 50, 74, 98], [6, 30, 54, 78, 102],
    [6, 28, 54, 80, 106], [6, 32, 58, 84, 110], [6, 30, 58, 86, 114],
    [6, 34, 62, 90, 118],
    [6, 26, 50, 74, 98, 122], [6, 30, 54, 78, 102, 126],
    [6, 26, 52, 78, 104, 130], [6, 30, 56, 82, 108, 134],
    [6, 34, 60, 86, 112, 138], [6, 30, 58, 86, 114, 142],
    [6, 34, 62, 90, 118, 146],
    [6, 30, 54, 78, 102, 126, 150], [6, 24, 50, 76, 102, 128, 154],
    [6, 28, 54, 80, 106, 132, 158], [6, 32, 58, 84, 110, 136, 162],
    [6, 26, 54, 82, 110, 138, 166], [6, 30, 58, 86, 114, 142, 170]];

  // GF(256) with x^8 + x^4 + x^3 + x^2 + 1.
  const EXP = new Uint8Array(512);
  const LOG = new Uint8Array(256);
  (function () {
    let v = 1;
    for (let i = 0; i < 255; i++) {
      EXP[i] = v;
      LOG[v] = i;
      v <<= 1;
      if (v & 0x100) v ^= 0x11d;
    }
    for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
  })();

  function gfMul(a, b) {
    return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]];
  }

  // Coefficients of prod (x - 2^i), i < n, highest degree first, leading 1 left out.
  const generators = new Map();
  function generator(n) {
    let g = generators.get(n);
    if (g) return g;
    let poly = [1];
    for (let i = 0; i < n; i++) {
      const next = new Array(poly.length + 1).fill(0);
      for (let j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= gfMul(poly[j], EXP[i]);
      }
      poly = next;
    }
    g = poly.slice(1);
    generators.set(n, g);
    return g;
  }

  // Remainder of data(x) * x^n divided by the generator: the n check codewords.
  function rsRemainder(data, n) {
    const g = generator(n);
    const rem = new Array(n).fill(0);
    for (const byte of data) {
      const factor = byte ^ rem[0];
      rem.shift();
      rem.push(0);
      if (factor !== 0) {
        for (let i = 0; i < n; i++) rem[i] ^= gfMul(g[i], factor);
      }
    }
    return rem;
  }

  // 15 format bits for level M and the mask.
  function formatBits(mask) {
    const data = mask; // level M is 00
    let rem = data << 10;
    for (let bit = 14; bit >= 10; bit--) {
      if (rem & (1 << bit)) rem ^= 0x537 << (bit - 10);
    }
    return ((data << 10) | rem) ^ 0x5412;
  }

  // 18 version bits (versions 7 and above).
  function versionBits(version) {
    let rem = version << 12;
    for (let bit = 17; bit >= 12; bit--) {
      if (rem & (1 << bit)) rem ^= 0x1f25 << (bit - 12);
    }
    return (version << 12) | rem;
  }

  const MASKS = [
    (x, y) => (x + y) % 2 === 0,
    (x, y) => y % 2 === 0,
    (x, y) => x % 3 === 0,
    (x, y) => (x + y) % 3 === 0,
    (x, y) => (Math.floor(y / 2) + Math.floor(x / 3)) % 2 === 0,
    (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
    (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
    (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
  ];

  // A symbol under construction: dark modules and the function-pattern map.
  function Grid(version) {
    const size = version * 4 + 17;
    this.version = version;
    this.size = size;
    this.dark = [];
    this.fixed = [];
    for (let y = 0; y < size; y++) {
      this.dark.push(new Array(size).fill(false));
      this.fixed.push(new Array(size).fill(false));
    }
  }

  Grid.prototype.setFunction = function (x, y, dark) {
    this.dark[y][x] = dark;
    this.fixed[y][x] = true;
  };

  Grid.prototype.drawFunctionPatterns = function () {
    const size = this.size;
    for (let i = 0; i < size; i++) {
      this.setFunction(6, i, i % 2 === 0);
      this.setFunction(i, 6, i % 2 === 0);
    }
    this.drawFinder(3, 3);
    this.drawFinder(size - 4, 3);
    this.drawFinder(3, size - 4);
    const centres = ALIGN[this.version];
    const last = centres.length - 1;
    for (let i = 0; i <= last; i++) {
      for (let j = 0; j <= last; j++) {
        // The three corners that hold finder patterns.
        if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue;
        this.drawAlignment(centres[i], centres[j]);
      }
    }
    // Reserve the format areas now; the real bits are drawn with the mask.
    this.drawFormat(0);
    this.drawVersion();
  };

  // Finder pattern with its separator, clipped at the symbol's edges.
  Grid.prototype.drawFinder = function (cx, cy) {
    for (let dy = -4; dy <= 4; dy++) {
      for (let dx = -4; dx <= 4; dx++) {
        const x = cx + dx;
        const y = cy + dy;
        if (x < 0 || y < 0 || x >= this.size || y >= this.size) continue;
        const ring = Math.max(Math.abs(dx), Math.abs(dy));
        this.setFunction(x, y, ring !== 2 && ring !== 4);
      }
    }
  };

  Grid.prototype.drawAlignment = function (cx, cy) {
    for (let dy = -2; dy <= 2; dy++) {
      for (let dx = -2; dx <= 2; dx++) {
        this.setFunction(cx + dx, cy + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
      }
    }
  };

  Grid.prototype.drawFormat = function (mask) {
    const bits = formatBits(mask);
    const size = this.size;
    const bit = (i) => ((bits >>> i) & 1) === 1;
    // Copy beside the top-left finder.
    for (let i = 0; i <= 5; i++) this.setFunction(8, i, bit(i));
    this.setFunction(8, 7, bit(6));
    this.setFunction(8, 8, bit(7));
    this.setFunction(7, 8, bit(8));
    for (let i = 9; i < 15; i++) this.setFunction(14 - i, 8, bit(i));
    // Copy split between the top-right and bottom-left finders.
    for (let i = 0; i < 8; i++) this.setFunction(size - 1 - i, 8, bit(i));
    for (let i = 8; i < 15; i++) this.setFunction(8, size - 15 + i, bit(i));
    this.setFunction(8, size - 8, true);
  };

  Grid.prototype.drawVersion = function () {
    if (this.version < 7) return;
    const bits = versionBits(this.version);
    for (let i = 0; i < 18; i++) {
      const dark = ((bits >>> i) & 1) === 1;
      const a = this.size - 11 + (i % 3);
      const b = Math.floor(i / 3);
      this.setFunction(a, b, dark);
      this.setFunction(b, a, dark);
    }
  };

  // Codeword bits, most significant first, along the two-column zigzag.
  Grid.prototype.placeData = function (codewords) {
    const size = this.size;
    const total = codewords.length * 8;
    let i = 0;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      const upward = ((right + 1) & 2) === 0;
      for (let vert = 0; vert < size; vert++) {
        const y = upward ? size - 1 - vert : vert;
        for (let j = 0; j < 2; j++) {
          const x = right - j;
          if (this.fixed[y][x]) continue;
          if (i < total) {
            this.dark[y][x] = ((codewords[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
            i++;
          }
        }
      }
    }
  };

  Grid.prototype.applyMask = function (mask) {
    const test = MASKS[mask];
    for (let y = 0; y < this.size; y++) {
      for (let x = 0; x < this.size; x++) {
        if (!this.fixed[y][x] && test(x, y)) this.dark[y][x] = !this.dark[y][x];
      }
    }
  };

  // Scores one line (a row or a column) for the run and finder-like rules.
  function linePenalty(line) {
    let score = 0;
    const n = line.length;
    let runStart = 0;
    for (let i = 1; i <= n; i++) {
      if (i === n || line[i] !== line[runStart]) {
        const len = i - runStart;
        if (len >= 5) score += 3 + (len - 5);
        runStart = i;
      }
    }
    for (let i = 0; i + 11 <= n; i++) {
      const core = (k) => line[i + k] === true;
      const light = (k) => line[i + k] === false;
      // dark-light-dark-dark-dark-light-dark then four light
      if (core(0) && light(1) && core(2) && core(3) && core(4) && light(5) && core(6) &&
          light(7) && light(8) && light(9) && light(10)) score += 40;
      // four light then dark-light-dark-dark-dark-light-dark
      if (light(0) && light(1) && light(2) && light(3) && core(4) && light(5) && core(6) &&
          core(7) && core(8) && light(9) && core(10)) score += 40;
    }
    return score;
  }

  Grid.prototype.penalty = function () {
    const size = this.size;
    const dark = this.dark;
    let score = 0;
    for (let y = 0; y < size; y++) score += linePenalty(dark[y]);
    const column = new Array(size);
    for (let x = 0; x < size; x++) {
      for (let y = 0; y < size; y++) column[y] = dark[y][x];
      score += linePenalty(column);
    }
    for (let y = 0; y + 1 < size; y++) {
      for (let x = 0; x + 1 < size; x++) {
        const c = dark[y][x];
        if (dark[y][x + 1] === c && dark[y + 1][x] === c && dark[y + 1][x + 1] === c) score += 3;
      }
    }
    let d = 0;
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) if (dark[y][x]) d++;
    }
    const t = size * size;
    score += 10 * (Math.ceil(Math.abs(20 * d - 10 * t) / t) - 1);
    return score;
  };

  // Modules left for codewords once every function pattern is drawn.
  const totalCodewordsCache = [];
  function totalCodewords(version) {
    let n = totalCodewordsCache[version];
    if (n === undefined) {
      const grid = new Grid(version);
      grid.drawFunctionPatterns();
      let free = 0;
      for (let y = 0; y < grid.size; y++) {
        for (let x = 0; x < grid.size; x++) if (!grid.fixed[y][x]) free++;
      }
      n = Math.floor(free / 8);
      totalCodewordsCache[version] = n;
    }
    return n;
  }

  function dataCodewords(version) {
    return totalCodewords(version) - EC_PER_BLOCK[version] * BLOCKS[version];
  }

  // Data codewords: mode, count, bytes, terminator, padding.
  function dataStream(bytes, version) {
    const capacity = dataCodewords(version) * 8;
    const bits = [];
    const put = (value, len) => {
      for (let i = len - 1; i >= 0; i--) bits.push((value >>> i) & 1);
    };
    put(0b0100, 4);
    put(bytes.length, version <= 9 ? 8 : 16);
    for (const b of bytes) put(b, 8);
    put(0, Math.min(4, capacity - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    const out = [];
    for (let i = 0; i < bits.length; i += 8) {
      let v = 0;
      for (let j = 0; j < 8; j++) v = (v << 1) | bits[i + j];
      out.push(v);
    }
    for (let pad = 0xec; out.length < capacity / 8; pad ^= 0xec ^ 0x11) out.push(pad);
    return out;
  }

  // Splits into blocks, appends the check codewords and interleaves.
  function finalCodewords(data, version) {
    const blocks = BLOCKS[version];
    const ec = EC_PER_BLOCK[version];
    const shortLen = Math.floor(data.length / blocks);
    const longCount = data.length % blocks;
    const shortCount = blocks - longCount;
    const dataBlocks = [];
    const ecBlocks = [];
    let at = 0;
    for (let b = 0; b < blocks; b++) {
      const len = shortLen + (b < shortCount ? 0 : 1);
      const block = data.slice(at, at + len);
      at += len;
      dataBlocks.push(block);
      ecBlocks.push(rsRemainder(block, ec));
    }
    const out = [];
    for (let i = 0; i <= shortLen; i++) {
      for (const block of dataBlocks) if (i < block.length) out.push(block[i]);
    }
    for (let i = 0; i < ec; i++) {
      for (const block of ecBlocks) out.push(block[i]);
    }
    return out;
  }

  function fitsIn(version, byteCount) {
    const needed = 4 + (version <= 9 ? 8 : 16) + 8 * byteCount;
    return needed <= dataCodewords(version) * 8;
  }

  function checkOption(value, low, high, name) {
    if (value === undefined || value === null) return undefined;
    if (!Number.isInteger(value) || value < low || value > high) {
      throw new RangeError(name + " must be an integer from " + low + " to " + high);
    }
    return value;
  }

  function encode(text, options) {
    if (typeof text !== "string") throw new TypeError("text must be a string");
    const opts = options || {};
    const minVersion = checkOption(opts.minVersion, 1, 40, "minVersion") || 1;
    const fixedMask = checkOption(opts.mask, 0, 7, "mask");
    const bytes = new TextEncoder().encode(text);

    let version = minVersion;
    while (version <= 40 && !fitsIn(version, bytes.length)) version++;
    if (version > 40) throw new Error(TOO_LONG);

    const grid = new Grid(version);
    grid.drawFunctionPatterns();
    grid.placeData(finalCodewords(dataStream(bytes, version), version));

    let mask = fixedMask;
    if (mask === undefined) {
      let best = Infinity;
      for (let m = 0; m < 8; m++) {
        grid.applyMask(m);
        grid.drawFormat(m);
        const score = grid.penalty();
        if (score < best) {
          best = score;
          mask = m;
        }
        grid.applyMask(m);
      }
    }
    grid.applyMask(mask);
    grid.drawFormat(mask);

    return { version, mask, size: grid.size, modules: grid.dark };
  }

  function svgPath(symbol) {
    const modules = symbol.modules;
    const size = symbol.size;
    let path = "";
    for (let y = 0; y < size; y++) {
      const row = modules[y];
      let x = 0;
      while (x < size) {
        if (!row[x]) {
          x++;
          continue;
        }
        let n = 1;
        while (x + n < size && row[x + n]) n++;
        path += "M" + (x + 4) + " " + (y + 4) + "h" + n + "v1h-" + n + "z";
        x += n;
      }
    }
    return { path, side: size + 8 };
  }

  return {
    api: Object.freeze({ encode, svgPath }),
    internals: Object.freeze({ rsRemainder, formatBits, versionBits }),
  };
});
