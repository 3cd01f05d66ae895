// Shared helpers for the QR encoder's tests: loading the encoder, rendering a
// symbol to a greyscale image and reading it back with zbarimg.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(import.meta.url);
export const QR = require("../../frontend/qr.js");

// Deterministic text from a small alphabet that every reader passes through
// unchanged (no backslash or tilde, which some charsets remap).
export function sampleText(length, seed) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .:/#-_?=&";
  let state = (seed * 2654435761) >>> 0 || 1;
  let out = "";
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    out += alphabet[state % alphabet.length];
  }
  return out;
}

// Binary greyscale image (PGM) of the module matrix with a 4-module quiet zone.
export function toPgm(symbol, scale = 4) {
  const side = (symbol.size + 8) * scale;
  const pixels = Buffer.alloc(side * side, 255);
  for (let y = 0; y < symbol.size; y++) {
    for (let x = 0; x < symbol.size; x++) {
      if (!symbol.modules[y][x]) continue;
      for (let dy = 0; dy < scale; dy++) {
        const start = ((y + 4) * scale + dy) * side + (x + 4) * scale;
        pixels.fill(0, start, start + scale);
      }
    }
  }
  return Buffer.concat([Buffer.from(`P5\n${side} ${side}\n255\n`), pixels]);
}

function withTempDir(fn) {
  const dir = mkdtempSync(join(tmpdir(), "qf-qr-"));
  try {
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The exact bytes of the one symbol zbarimg finds in the image.
export function readBytes(symbol) {
  return withTempDir((dir) => {
    const file = join(dir, "symbol.pgm");
    writeFileSync(file, toPgm(symbol));
    return execFileSync("zbarimg", ["-q", "--raw", "--nodbus", "-Sbinary", "-Sqrcode.enable", file], {
      stdio: ["ignore", "pipe", "pipe"],
    });
  });
}

// Reads many symbols in one zbarimg run (one process start for all); for
// ASCII texts only, since this output goes through zbar's charset guessing.
// Returns the decoded text per symbol, or null where nothing was found.
export function readManyAscii(symbols) {
  return withTempDir((dir) => {
    const files = symbols.map((symbol, i) => {
      const file = join(dir, `s${i}.pgm`);
      writeFileSync(file, toPgm(symbol));
      return file;
    });
    let xml;
    try {
      xml = execFileSync("zbarimg", ["--xml", "--nodbus", ...files], {
        stdio: ["ignore", "pipe", "pipe"],
        maxBuffer: 64 * 1024 * 1024,
      }).toString("utf8");
    } catch (err) {
      // zbarimg exits non-zero when some image has no symbol; its output still lists the rest.
      if (err.stdout === undefined) throw err;
      xml = err.stdout.toString("utf8");
    }
    const found = new Map();
    const sourceRe = /<source href='([^']*)'>([\s\S]*?)<\/source>/g;
    for (const m of xml.matchAll(sourceRe)) {
      const data = /<data( format='base64')?[^>]*><!\[CDATA\[([\s\S]*?)\]\]><\/data>/.exec(m[2]);
      if (!data) continue;
      const text = data[1] ? Buffer.from(data[2].trim(), "base64").toString("latin1") : data[2];
      found.set(m[1], text);
    }
    return files.map((file) => (found.has(file) ? found.get(file) : null));
  });
}
