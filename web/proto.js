// The receiving side of the Quillfen protocol, free of the page: text forms, the key schedule,
// sealed envelopes, chunk frames, messages and their checks, and the streamed archive's layout.
// Runs in browsers and in node (WebCrypto as globalThis.crypto).

const subtle = globalThis.crypto.subtle;
const te = new TextEncoder();
const ascii = (s) => te.encode(s);

// Must be byte-identical to the program's labels.
const L = {
  passwordSalt: ascii('quillfen/pw/v1'),
  shareSalt: ascii('qf/share/v1'),
  authInfo: ascii('quillfen/auth/v1'),
  rootInfo: ascii('quillfen/root/v1'),
  sessionSalt: ascii('quillfen/session/v1'),
  sigInfo: ascii('quillfen/sig/k/v1'),
  fileInfo: ascii('quillfen/file/k/v1'),
  codeInfo: ascii('quillfen/sas/k/v1'),
  matchingCode: ascii('quillfen/sas/v1'),
  proof: ascii('quillfen/proof/v1'),
  envelope: ascii('quillfen/env/v1'),
  chunk: ascii('quillfen/chunk/v1'),
};

export const PROTOCOL_VERSION = 1;
export const CHUNK = 65536;
export const CHUNK_OVERHEAD = 21;
export const MAX_FRAME = CHUNK + CHUNK_OVERHEAD;
export const MAX_PAYLOAD = 16384;
export const MAX_FILES = 1000;
export const MAX_FILE_SIZE = 9007199254740991;
const PASSWORD_ROUNDS = 600000;
export const FROM_SENDER = 0;
export const FROM_RECEIVER = 1;

// A plain error whose text is shown or matched; `code` is a session code when there is one.
export class ProtoError extends Error {
  constructor(message, code = '') {
    super(message);
    this.code = code;
  }
}
export const sessionError = (code) => new ProtoError('session: ' + code, code);

export function concat(...parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// ---- base64url without padding ----

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const B64REV = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i++) B64REV[B64.charCodeAt(i)] = i;

export function b64uEncode(bytes) {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += B64[v >> 18] + B64[(v >> 12) & 63] + B64[(v >> 6) & 63] + B64[v & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const v = bytes[i] << 16;
    out += B64[v >> 18] + B64[(v >> 12) & 63];
  } else if (rest === 2) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += B64[v >> 18] + B64[(v >> 12) & 63] + B64[(v >> 6) & 63];
  }
  return out;
}

// null when the text is not unpadded base64url; unused low bits of the last character are ignored.
export function b64uDecode(text) {
  if (typeof text !== 'string' || text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 3) / 4));
  let acc = 0, bits = 0, o = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? B64REV[c] : -1;
    if (v < 0) return null;
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 255;
    }
  }
  return out;
}

const ID_RE = /^[A-Za-z0-9_-]{22}$/;
const SECRET_RE = /^[A-Za-z0-9_-]{43}$/;

// The 16-byte ID of its one canonical text, else null.
export function parseShareID(text) {
  if (!ID_RE.test(text)) return null;
  const b = b64uDecode(text);
  if (!b || b.length !== 16 || b64uEncode(b) !== text) return null;
  return b;
}

// The share of the page's own address: path /s/<ID>, secret in the fragment.
// Fails with the link messages of the program.
export function shareFromLocation(pathname, hash) {
  const p = pathname.replace(/^\/+|\/+$/g, '').split('/');
  if (p.length !== 2 || p[0] !== 's') throw new ProtoError('not a Quillfen link', 'not_link');
  const idText = p[1];
  const id = parseShareID(idText);
  if (!id) throw new ProtoError('malformed share id', 'not_link');
  let frag = hash.startsWith('#') ? hash.slice(1) : hash;
  try {
    frag = decodeURIComponent(frag);
  } catch {
    throw new ProtoError('link is missing its key (the part after #)', 'no_key');
  }
  if (!SECRET_RE.test(frag)) throw new ProtoError('link is missing its key (the part after #)', 'no_key');
  const secret = b64uDecode(frag);
  if (!secret || secret.length !== 32) throw new ProtoError('link key is malformed', 'no_key');
  return { idText, id, secret, secretText: frag };
}

// ---- key schedule ----

async function hkdf(salt, ikm, info) {
  const k = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, k, 256));
}

export async function hmac(key, msg) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, msg));
}

export async function deriveKeys(id, secret, password) {
  let w = new Uint8Array(32);
  if (password) {
    const p = te.encode(password.normalize('NFC'));
    const k = await subtle.importKey('raw', p, 'PBKDF2', false, ['deriveBits']);
    const salt = concat(L.passwordSalt, id);
    w = new Uint8Array(await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PASSWORD_ROUNDS }, k, 256));
  }
  const ikm = concat(secret, w);
  const salt = concat(L.shareSalt, id);
  return { auth: await hkdf(salt, ikm, L.authInfo), root: await hkdf(salt, ikm, L.rootInfo) };
}

export async function deriveSession(root, senderNonce, receiverNonce) {
  const salt = concat(L.sessionSalt, senderNonce, receiverNonce);
  return {
    sig: await hkdf(salt, root, L.sigInfo),
    file: await hkdf(salt, root, L.fileInfo),
    sas: await hkdf(salt, root, L.codeInfo),
  };
}

export async function matchingCode(sas, codeNonce) {
  const m = await hmac(sas, concat(L.matchingCode, codeNonce));
  const n = ((m[0] << 24) >>> 0) + (m[1] << 16) + (m[2] << 8) + m[3];
  return String(n % 1000000).padStart(6, '0');
}

export async function proof(auth, version, password, senderNonce, receiverNonce) {
  return hmac(auth, concat(L.proof, Uint8Array.of(version, password ? 1 : 0), senderNonce, receiverNonce));
}

export function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

// ---- sealed envelopes ----

function envelopeNonce(direction, counter) {
  const n = new Uint8Array(12);
  n[0] = direction;
  const v = new DataView(n.buffer);
  v.setUint32(4, Math.floor(counter / 4294967296));
  v.setUint32(8, counter >>> 0);
  return n;
}

const aesKey = (raw, use) => subtle.importKey('raw', raw, 'AES-GCM', false, use);

// Seals one direction; each sealed message takes the next counter.
export class EnvelopeSealer {
  constructor(sig, direction) {
    this.key = aesKey(sig, ['encrypt']);
    this.direction = direction;
    this.counter = 0;
  }
  async seal(plain) {
    const iv = envelopeNonce(this.direction, this.counter++);
    const ct = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: L.envelope }, await this.key, plain);
    return b64uEncode(new Uint8Array(ct));
  }
}

// Opens the other direction in order; the counter moves only past an envelope that opened.
// Calls must not overlap.
export class EnvelopeOpener {
  constructor(sig, direction) {
    this.key = aesKey(sig, ['decrypt']);
    this.direction = direction;
    this.counter = 0;
  }
  async open(text) {
    const sealed = b64uDecode(text);
    if (!sealed) throw new ProtoError('envelope is not base64url');
    if (sealed.length < 16) throw new ProtoError('envelope failed authentication');
    const iv = envelopeNonce(this.direction, this.counter);
    let plain;
    try {
      plain = await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: L.envelope }, await this.key, sealed);
    } catch {
      throw new ProtoError('envelope failed authentication');
    }
    this.counter++;
    return new Uint8Array(plain);
  }
}

// ---- chunk frames ----

function chunkNonce(index) {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setUint32(8, index);
  return n;
}

function chunkAAD(index, flags) {
  const ad = new Uint8Array(22);
  ad.set(L.chunk);
  new DataView(ad.buffer).setUint32(17, index);
  ad[21] = flags;
  return ad;
}

// Opens the frames of one transfer in order from `start`. Calls must not overlap.
export class ChunkOpener {
  constructor(file, start = 0) {
    this.key = aesKey(file, ['decrypt']);
    this.next = start;
    this.done = false;
  }
  // {data, last}; a broken frame throws with the frame's fault.
  async open(frame) {
    if (this.done) throw new ProtoError('frame after last chunk');
    if (frame.length < CHUNK_OVERHEAD || frame.length > MAX_FRAME) throw new ProtoError('frame has impossible length');
    const dv = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
    const index = dv.getUint32(0);
    if (index !== this.next) throw new ProtoError(`chunk ${index} out of order (expected ${this.next})`);
    const flags = frame[4];
    if ((flags & ~1) !== 0) throw new ProtoError('unknown chunk flags');
    let plain;
    try {
      plain = await subtle.decrypt(
        { name: 'AES-GCM', iv: chunkNonce(index), additionalData: chunkAAD(index, flags) },
        await this.key,
        frame.subarray(5),
      );
    } catch {
      throw new ProtoError('chunk failed authentication');
    }
    const last = (flags & 1) !== 0;
    if (!last && plain.byteLength !== CHUNK) throw new ProtoError('short chunk before the last one');
    this.next++;
    this.done = last;
    return { data: new Uint8Array(plain), last };
  }
}

// ---- messages ----

const STR = 's', INT = 'i', OPTINT = 'o', OPTBOOL = 'b', BOOL = 'B', STRS = 'S';
const FIELDS = {
  t: STR, sid: STR, d: STR, code: STR, v: INT, pw: OPTBOOL, n: STR, p: STR, c: STR, name: STR,
  size: OPTINT, mime: STR, chunk: INT, from: STR, approval: OPTBOOL, sas: STR, files: INT, fid: STR,
  sdp: STR, start: OPTINT, cand: STR, mid: STR, mline: OPTINT, net: STR, netv: INT, pv: INT,
  role: STR, addr: STRS, more: BOOL, reg: STR, pad: STR, bytes: OPTINT, reason: STR,
};
const RANGES = { start: [0, 4294967295], mline: [0, 65535] };

const typeError = (k, want) => new ProtoError(`json: cannot read ${k}: want ${want}`);

function readFileEntry(e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) throw typeError('list', 'an object');
  if (e.name == null || e.size == null) throw new ProtoError('file entry needs a name and a size');
  if (typeof e.name !== 'string') throw typeError('name', 'a string');
  if (!Number.isSafeInteger(e.size)) throw typeError('size', 'an integer in range');
  return { name: e.name, size: e.size };
}

// One message from its JSON text, with the program's type rules; unknown keys are ignored and
// null leaves a field out. Only the fields present are set.
export function decodeMsg(text) {
  let o;
  try {
    o = JSON.parse(text);
  } catch (e) {
    throw new ProtoError('json: ' + e.message);
  }
  if (o === null || typeof o !== 'object' || Array.isArray(o)) throw new ProtoError('json: not an object');
  const m = {};
  for (const [k, v] of Object.entries(o)) {
    if (v === null) continue;
    if (k === 'ice') {
      if (!Array.isArray(v)) throw typeError(k, 'a list');
      m.ice = v.map((s) => {
        if (s === null || typeof s !== 'object' || Array.isArray(s)) throw typeError('ice', 'an object');
        const urls = s.urls == null ? [] : s.urls;
        if (!Array.isArray(urls) || urls.some((u) => typeof u !== 'string')) throw typeError('urls', 'a list of strings');
        return { urls };
      });
      continue;
    }
    if (k === 'list') {
      if (!Array.isArray(v)) throw typeError(k, 'a list');
      m.list = v.map(readFileEntry);
      continue;
    }
    const kind = FIELDS[k];
    if (!kind) continue;
    if (kind === STR) {
      if (typeof v !== 'string') throw typeError(k, 'a string');
    } else if (kind === BOOL || kind === OPTBOOL) {
      if (typeof v !== 'boolean') throw typeError(k, 'true or false');
    } else if (kind === STRS) {
      if (!Array.isArray(v) || v.some((x) => typeof x !== 'string')) throw typeError(k, 'a list of strings');
    } else {
      const [lo, hi] = RANGES[k] || [-MAX_FILE_SIZE, MAX_FILE_SIZE];
      if (!Number.isSafeInteger(v) || v < lo || v > hi) throw typeError(k, 'an integer in range');
    }
    m[k] = v;
  }
  if (!m.t) throw new ProtoError('message has no type');
  return m;
}

// The JSON text of a message built with its keys in the program's order.
export const encodeMsg = (m) => JSON.stringify(m);

// A relayed payload: at most 16384 bytes, then an ordinary message.
export function decodePayload(d) {
  if (typeof d !== 'string' || te.encode(d).length > MAX_PAYLOAD) throw new ProtoError('payload too large');
  return decodeMsg(d);
}

// ---- the offer's checks ----

function invisible(cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp === 0x061c || cp === 0x200e || cp === 0x200f ||
    (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp === 0xfeff;
}

export function validEntryName(name) {
  const bytes = te.encode(name).length;
  if (!name || bytes > 255 || name === '.' || name === '..') return false;
  if (name[0] === ' ' || name[name.length - 1] === ' ') return false;
  for (const ch of name) {
    const cp = ch.codePointAt(0);
    if (cp >= 0xd800 && cp <= 0xdfff) return false; // lone surrogate: not text
    if (ch === '/' || ch === '\\' || invisible(cp)) return false;
  }
  return true;
}

const foldKey = (name) => name.replace(/[A-Z]/g, (c) => c.toLowerCase());

// The first problem of a file list, or '' when it is sound.
export function fileListProblem(list) {
  if (list.length < 2 || list.length > MAX_FILES) return `a file list has ${list.length} entries`;
  const keys = new Set();
  for (let i = 0; i < list.length; i++) {
    const e = list[i];
    if (!validEntryName(e.name)) return `file ${i} has an invalid name`;
    if (e.size < 0 || e.size > MAX_FILE_SIZE) return `file ${i} has an invalid size`;
    const k = foldKey(e.name);
    if (keys.has(k)) return `file ${i} repeats a name`;
    keys.add(k);
  }
  return '';
}

const MIME_TOKEN = /^[A-Za-z0-9][A-Za-z0-9!#$^_.+-]{0,62}$/;
export function normalizeMime(mime) {
  if (typeof mime === 'string' && mime.length < 128) {
    const slash = mime.indexOf('/');
    if (slash >= 0 && MIME_TOKEN.test(mime.slice(0, slash)) && MIME_TOKEN.test(mime.slice(slash + 1))) return mime;
  }
  return 'application/octet-stream';
}

// ---- names and labels for display and saving ----

// The code points the program drops from every name and label it shows or saves: control
// characters, the ones that change text direction, invisible ones that make two names look
// alike, and U+FFFD (for every broken sequence; a lone surrogate here). web_unit checks this
// table against the program's own rule for every code point.
export const DROPPED = [
  [0x0000, 0x001f], [0x007f, 0x009f], [0x00ad, 0x00ad], [0x061c, 0x061c], [0x180e, 0x180e],
  [0x200b, 0x200f], [0x202a, 0x202e], [0x2060, 0x2064], [0x2066, 0x2069], [0xfeff, 0xfeff],
  [0xfffd, 0xfffd],
];

function dropped(cp) {
  if (cp >= 0xd800 && cp <= 0xdfff) return true;
  for (const [lo, hi] of DROPPED) if (cp >= lo && cp <= hi) return true;
  return false;
}

// The displayable form of a sender's text: dropped characters left out, more than max
// characters cut to max and "…".
export function displayText(text, max) {
  let out = '';
  let taken = 0;
  for (const ch of String(text)) {
    if (dropped(ch.codePointAt(0))) continue;
    if (taken === max) return out + '\u2026';
    out += ch;
    taken++;
  }
  return out;
}

const SPACE = new Set([9, 10, 11, 12, 13, 32, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000]);
const isSpace = (cp) => SPACE.has(cp) || (cp >= 0x2000 && cp <= 0x200a);

function trimSpace(s) {
  const cps = [...s];
  let a = 0, b = cps.length;
  while (a < b && isSpace(cps[a].codePointAt(0))) a++;
  while (b > a && isSpace(cps[b - 1].codePointAt(0))) b--;
  return cps.slice(a, b).join('');
}

const RESERVED = new Set(['CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$']);
for (let i = 1; i <= 9; i++) RESERVED.add('COM' + i).add('LPT' + i);
const utf8Length = (s) => te.encode(s).length;
// Upper case one code point at a time, as the program's simple case mapping does.
const upperSimple = (s) => [...s].map((c) => { const u = c.toUpperCase(); return [...u].length === 1 ? u : c; }).join('');

// A name that the file systems people save to accept as one file name, exactly as the program
// makes it: no folders, no reserved characters or device names, at most 240 bytes, never empty.
export function safeFileName(name) {
  let base = String(name).replace(/\\/g, '/');
  base = base.slice(base.lastIndexOf('/') + 1);
  let clean = '';
  for (const ch of base) {
    if (dropped(ch.codePointAt(0))) continue;
    clean += '<>:"|?*'.includes(ch) ? '_' : ch;
  }
  let out = trimSpace(trimSpace(clean).replace(/^\.+/, '').replace(/[. ]+$/, ''));
  if (utf8Length(out) > 240) {
    let ext = '';
    let stem = out;
    const dot = out.lastIndexOf('.');
    if (dot > 0 && utf8Length(out.slice(dot)) <= 16) {
      ext = out.slice(dot);
      stem = out.slice(0, dot);
    }
    const room = 240 - utf8Length(ext);
    let kept = '', bytes = 0;
    for (const ch of stem) {
      const n = utf8Length(ch);
      if (bytes + n > room) break;
      kept += ch;
      bytes += n;
    }
    out = kept.replace(/[. ]+$/, '') + ext;
  }
  if (!out) return 'download';
  const dot = out.indexOf('.');
  if (RESERVED.has(upperSimple(trimSpace(dot >= 0 ? out.slice(0, dot) : out)))) out = '_' + out;
  return out;
}

// "hello": its nonce and password flag, else a protocol error.
export function checkHello(m) {
  if (m.t !== 'hello' || m.v !== 1 || typeof m.pw !== 'boolean') throw sessionError('protocol');
  const n = b64uDecode(m.n || '');
  if (!n || n.length !== 16) throw sessionError('protocol');
  return { nonce: n, password: m.pw };
}

// "meta": what is offered, before any file list.
export async function checkMeta(m, sasKey) {
  if (m.t !== 'meta' || m.chunk !== CHUNK || m.size === undefined || m.size < -1 || !m.name) throw sessionError('protocol');
  const offer = {
    name: m.name, size: m.size, mime: normalizeMime(m.mime || ''), from: m.from || '',
    approval: m.approval === true, code: '', files: m.files || 0, fid: '',
  };
  if (m.sas) {
    const cn = b64uDecode(m.sas);
    if (!cn || cn.length !== 16) throw sessionError('protocol');
    offer.code = await matchingCode(sasKey, cn);
  }
  if (offer.files !== 0 && (offer.files < 2 || offer.files > MAX_FILES)) throw sessionError('protocol');
  if (m.fid) {
    const fid = b64uDecode(m.fid);
    if (!fid || fid.length !== 16) throw sessionError('protocol');
    offer.fid = m.fid;
  }
  return offer;
}

// One "files" message added to the list being collected; true when the list is complete.
export function addFiles(offer, list, m) {
  if (m.t !== 'files' || !m.list || m.list.length === 0 || list.length + m.list.length > offer.files) {
    throw sessionError('protocol');
  }
  list.push(...m.list);
  if (m.more) return false;
  if (list.length !== offer.files || fileListProblem(list) || offer.mime !== 'application/zip' || offer.size !== zipSize(list)) {
    throw sessionError('protocol');
  }
  return true;
}

// ---- the streamed archive ----

const CRC_TABLE = (() => {
  const t = new Int32Array(256 * 8);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[n];
    for (let s = 1; s < 8; s++) {
      c = t[c & 255] ^ (c >>> 8);
      t[s * 256 + n] = c;
    }
  }
  return t;
})();

// CRC-32 (zip's) continued over more bytes, eight at a time.
export function crc32(bytes, crc = 0) {
  let c = ~crc;
  const t = CRC_TABLE;
  let i = 0;
  const n = bytes.length;
  for (; i + 8 <= n; i += 8) {
    c ^= bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24);
    c = t[1792 + (c & 255)] ^ t[1536 + ((c >>> 8) & 255)] ^ t[1280 + ((c >>> 16) & 255)] ^ t[1024 + (c >>> 24)] ^
      t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
  }
  for (; i < n; i++) c = t[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return ~c >>> 0;
}

const MAX_BLOCK = 65535;
const MAX32 = 0xffffffff;
const blocks = (size) => Math.max(1, Math.ceil(size / MAX_BLOCK));
const compressed = (size) => size + 5 * blocks(size);
const nameBytes = (list) => list.map((f) => te.encode(f.name));

function layoutSize(list, z64) {
  const per = z64 ? 74 : 46;
  let total = z64 ? 98 : 22;
  for (const f of list) {
    const n = te.encode(f.name).length;
    total += compressed(f.size) + n + per + n + per;
  }
  return total;
}

function zip64(list) {
  if (list.length >= 0xffff) return true;
  for (const f of list) if (f.size >= MAX32 || compressed(f.size) >= MAX32) return true;
  return layoutSize(list, false) >= MAX32;
}

// The exact length of the archive that streams a list.
export const zipSize = (list) => layoutSize(list, zip64(list));

class Rec {
  constructor() {
    this.b = [];
  }
  u8(v) {
    this.b.push(v & 255);
  }
  u16(v) {
    this.b.push(v & 255, (v >>> 8) & 255);
  }
  u32(v) {
    for (let k = 0; k < 4; k++) this.b.push(Math.floor(v / 2 ** (8 * k)) & 255);
  }
  u64(v) {
    this.u32(v % 4294967296);
    this.u32(Math.floor(v / 4294967296));
  }
  str(bytes) {
    for (const x of bytes) this.b.push(x);
  }
  bytes() {
    return Uint8Array.from(this.b);
  }
}

// Checks the archive of an announced list byte by byte while it streams: every byte but the
// file data is fixed by the list, and each data descriptor must carry the CRC-32 of the data
// that arrived. Entries are reported as they complete.
export class ZipChecker {
  constructor(list) {
    this.list = list;
    this.names = nameBytes(list);
    this.z64 = zip64(list);
    this.total = layoutSize(list, this.z64);
    this.pos = 0;
    this.i = 0;
    this.crcs = [];
    this.offsets = [];
    this.steps = this.layout();
    this.seg = null;
    this.done = false;
    this.err = null;
    this.onEntry = null; // (index) after each entry's descriptor matched
  }

  *layout() {
    const version = this.z64 ? 45 : 20;
    const list = this.list;
    for (let i = 0; i < list.length; i++) {
      const f = list[i];
      const name = this.names[i];
      this.offsets[i] = this.pos;
      let r = new Rec();
      r.u32(0x04034b50); r.u16(version); r.u16(0x0808); r.u16(8); r.u16(0); r.u16(0x0021);
      r.u32(0); r.u32(this.z64 ? MAX32 : 0); r.u32(this.z64 ? MAX32 : 0);
      r.u16(name.length); r.u16(this.z64 ? 20 : 0); r.str(name);
      if (this.z64) {
        r.u16(1); r.u16(16); r.u64(0); r.u64(0);
      }
      yield { fixed: r.bytes() };
      let remaining = f.size;
      let crc = 0;
      for (;;) {
        const len = Math.min(remaining, MAX_BLOCK);
        remaining -= len;
        r = new Rec();
        r.u8(remaining === 0 ? 1 : 0); r.u16(len); r.u16(~len & 0xffff);
        yield { fixed: r.bytes() };
        if (len > 0) {
          // The file's CRC runs on across its blocks.
          const seg = { data: len, crc };
          yield seg;
          crc = seg.crc;
        }
        if (remaining === 0) break;
      }
      this.crcs[i] = crc;
      r = new Rec();
      r.u32(0x08074b50); r.u32(crc);
      if (this.z64) {
        r.u64(compressed(f.size)); r.u64(f.size);
      } else {
        r.u32(compressed(f.size)); r.u32(f.size);
      }
      yield { fixed: r.bytes(), entry: i };
    }
    const cdStart = this.pos;
    let r = new Rec();
    for (let k = 0; k < list.length; k++) {
      const f = list[k];
      const name = this.names[k];
      r.u32(0x02014b50); r.u16(version); r.u16(version); r.u16(0x0808); r.u16(8); r.u16(0); r.u16(0x0021);
      r.u32(this.crcs[k]);
      r.u32(this.z64 ? MAX32 : compressed(f.size)); r.u32(this.z64 ? MAX32 : f.size);
      r.u16(name.length); r.u16(this.z64 ? 28 : 0); r.u16(0); r.u16(0); r.u16(0); r.u32(0);
      r.u32(this.z64 ? MAX32 : this.offsets[k]);
      r.str(name);
      if (this.z64) {
        r.u16(1); r.u16(24); r.u64(f.size); r.u64(compressed(f.size)); r.u64(this.offsets[k]);
      }
    }
    const cd = r.bytes();
    yield { fixed: cd };
    const cdSize = cd.length;
    const n = list.length;
    r = new Rec();
    if (this.z64) {
      r.u32(0x06064b50); r.u64(44); r.u16(45); r.u16(45); r.u32(0); r.u32(0); r.u64(n); r.u64(n);
      r.u64(cdSize); r.u64(cdStart);
      r.u32(0x07064b50); r.u32(0); r.u64(this.pos); r.u32(1);
    }
    r.u32(0x06054b50); r.u16(0); r.u16(0); r.u16(this.z64 ? 0xffff : n); r.u16(this.z64 ? 0xffff : n);
    r.u32(this.z64 ? MAX32 : cdSize); r.u32(this.z64 ? MAX32 : cdStart); r.u16(0);
    yield { fixed: r.bytes(), end: true };
  }

  fail(rest) {
    this.err = new ProtoError('the files do not match the announced list: ' + rest, 'mismatch');
    throw this.err;
  }

  // Consumes the next archive bytes; throws on the first byte that breaks the layout.
  write(data) {
    if (this.err) throw this.err;
    let used = 0;
    while (used < data.length) {
      if (!this.seg) {
        const s = this.steps.next();
        if (s.done) this.fail('data after the end of the archive');
        this.seg = s.value;
        this.seg.start = this.pos;
        this.seg.count = s.value.fixed ? s.value.fixed.length : s.value.data;
        this.seg.off = 0;
      }
      const seg = this.seg;
      const take = Math.min(seg.count - seg.off, data.length - used);
      if (seg.fixed) {
        for (let k = 0; k < take; k++) {
          if (data[used + k] !== seg.fixed[seg.off + k]) this.fail(`unexpected byte at offset ${seg.start + seg.off + k}`);
        }
      } else {
        seg.crc = crc32(data.subarray(used, used + take), seg.crc);
      }
      used += take;
      seg.off += take;
      this.pos += take;
      if (seg.off === seg.count) {
        this.seg = null;
        if (seg.entry !== undefined && this.onEntry) this.onEntry(seg.entry);
        if (seg.end) this.done = true;
      }
    }
  }

  // The input has ended: only a whole archive passes.
  close() {
    if (this.err) throw this.err;
    if (!this.done) this.fail('the archive ended early');
  }
}

// ---- the sending side ----

// Compares a received proof with the one expected without stopping at the first difference.
export async function verifyProof(auth, version, password, senderNonce, receiverNonce, got) {
  const want = await proof(auth, version, password, senderNonce, receiverNonce);
  if (!got || got.length !== 32) return false;
  let d = 0;
  for (let i = 0; i < 32; i++) d |= want[i] ^ got[i];
  return d === 0;
}

// Seals chunk frames of one transfer; the caller passes each index.
export class ChunkSealer {
  constructor(file) {
    this.key = aesKey(file, ['encrypt']);
  }
  async seal(index, flags, data) {
    if (data.length > CHUNK) throw new ProtoError(`chunk too large: ${data.length}`);
    const ct = await subtle.encrypt(
      { name: 'AES-GCM', iv: chunkNonce(index), additionalData: chunkAAD(index, flags) }, await this.key, data);
    const f = new Uint8Array(5 + ct.byteLength);
    new DataView(f.buffer).setUint32(0, index);
    f[4] = flags;
    f.set(new Uint8Array(ct), 5);
    return f;
  }
}

// The last chunk index of a content of `size` bytes.
export const lastChunk = (size) => (size <= 0 ? 0 : Math.ceil(size / CHUNK) - 1);

const utf8Len = (s) => te.encode(s).length;

// The longest prefix of s whose UTF-8 form has at most n bytes, cut between code points.
export function cutUtf8(s, n) {
  if (utf8Len(s) <= n) return s;
  let out = '', len = 0;
  for (const ch of s) {
    const l = utf8Len(ch);
    if (len + l > n) break;
    out += ch;
    len += l;
  }
  return out;
}

const popCodePoint = (s) => Array.from(s).slice(0, -1).join('');
const codePoints = (s) => Array.from(s).length;

// Drops what cannot travel as UTF-8 (lone surrogates), as the program's writer drops invalid bytes.
const wellFormed = (s) => s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '');

// "meta" with the program's key order and omissions, so its measured length is the program's.
export function encodeMeta(m) {
  const o = { t: 'meta', name: m.name };
  if (m.size !== undefined) o.size = m.size;
  if (m.mime) o.mime = m.mime;
  if (m.chunk) o.chunk = m.chunk;
  if (m.from) o.from = m.from;
  if (m.approval !== undefined) o.approval = m.approval;
  if (m.sas) o.sas = m.sas;
  if (m.files) o.files = m.files;
  if (m.fid) o.fid = m.fid;
  if (m.pad) o.pad = m.pad;
  return JSON.stringify(o);
}

const META_SIZE = 1024;

// The metadata message padded to exactly 1024 bytes; the name gives way first, then the label.
export function padMeta(meta) {
  const m = { ...meta, pad: '' };
  m.name = cutUtf8(wellFormed(m.name || ''), 255);
  m.from = cutUtf8(wellFormed(m.from || ''), 64);
  m.mime = normalizeMime(m.mime || '');
  const room = () => META_SIZE - 9 - utf8Len(encodeMeta(m));
  let r = room();
  while (r <= 0 && codePoints(m.name) > 1) {
    m.name = popCodePoint(m.name);
    r = room();
  }
  while (r < 1) {
    if (!m.from) throw new ProtoError('meta does not fit in the fixed size');
    m.from = popCodePoint(m.from);
    r = room();
  }
  if (!m.name) throw new ProtoError('meta does not fit in the fixed size');
  m.pad = ' '.repeat(r);
  const out = encodeMeta(m);
  if (utf8Len(out) !== META_SIZE) throw new ProtoError(`meta padding produced ${utf8Len(out)} bytes`);
  return out;
}

// The name a picked file is announced under: its last segment, without invisible characters,
// trimmed, at most 240 bytes with a short extension kept.
export function canonicalName(raw) {
  let clean = wellFormed(String(raw)).replace(/\\/g, '/');
  clean = clean.slice(clean.lastIndexOf('/') + 1);
  let out = '';
  for (const ch of clean) if (!invisible(ch.codePointAt(0))) out += ch;
  out = out.replace(/^ +| +$/g, '');
  if (!out || out === '.' || out === '..') return 'file';
  if (utf8Len(out) <= 240) return out;
  let stem = out, ext = '';
  const dot = out.lastIndexOf('.');
  if (dot > 0 && utf8Len(out.slice(dot)) <= 16) {
    ext = out.slice(dot);
    stem = out.slice(0, dot);
  }
  stem = cutUtf8(stem, 240 - utf8Len(ext)).replace(/ +$/, '');
  return stem + ext;
}

// Canonical names made unique without regard to ASCII letter case: "a (1).txt" after "A.txt".
export function canonicalNames(names) {
  const taken = new Set();
  return names.map((raw) => {
    let name = canonicalName(raw);
    if (taken.has(foldKey(name))) {
      const dot = name.lastIndexOf('.');
      const stem = dot > 0 ? name.slice(0, dot) : name;
      const ext = dot > 0 ? name.slice(dot) : '';
      for (let n = 1; ; n++) {
        const c = `${stem} (${n})${ext}`;
        if (!taken.has(foldKey(c))) {
          name = c;
          break;
        }
      }
    }
    taken.add(foldKey(name));
    return name;
  });
}

const entryJSON = (e) => `{"name":"${e.name.replace(/"/g, '\\"')}","size":${e.size}}`;

// One "files" message, written byte by byte as the receiver's reader expects.
export function filesJSON(entries, more, pad) {
  return `{"t":"files","list":[${entries.map(entryJSON).join(',')}]${more ? ',"more":true' : ''},"pad":"${' '.repeat(pad)}"}`;
}

const FILES_SIZES = [1024, 4096, 8192];

// The file list as padded "files" messages of 1024, 4096 or 8192 bytes.
export function padFiles(entries) {
  const problem = fileListProblem(entries);
  if (problem) throw new ProtoError(problem);
  const frame = 21 + 1 + 9 + 1;
  const out = [];
  let next = 0;
  while (next < entries.length) {
    let end = next, body = 0;
    while (end < entries.length) {
      const add = utf8Len(entryJSON(entries[end])) + (end > next ? 1 : 0);
      if (end > next && frame + 12 + body + add > 8192) break;
      body += add;
      end++;
    }
    const part = entries.slice(next, end);
    const more = end < entries.length;
    const measured = utf8Len(filesJSON(part, more, 0));
    const chosen = FILES_SIZES.find((s) => s >= measured);
    if (!chosen) throw new ProtoError('a file entry does not fit in a files message');
    const msg = filesJSON(part, more, chosen - measured);
    if (utf8Len(msg) !== chosen) throw new ProtoError(`files padding produced ${utf8Len(msg)} bytes`);
    out.push(msg);
    next = end;
  }
  return out;
}

// The fixed records and data segments of the archive of a list, in order: {fixed} or
// {data: count, file: index}. The descriptor's CRC is asked of crcOf(index) when it is reached.
export function* zipSteps(list, crcOf) {
  const z = zip64(list);
  const names = nameBytes(list);
  const version = z ? 45 : 20;
  const offsets = [];
  const crcs = [];
  let pos = 0;
  const fixed = (r) => {
    const b = r.bytes();
    pos += b.length;
    return { fixed: b };
  };
  for (let i = 0; i < list.length; i++) {
    const f = list[i];
    offsets[i] = pos;
    let r = new Rec();
    r.u32(0x04034b50); r.u16(version); r.u16(0x0808); r.u16(8); r.u16(0); r.u16(0x0021);
    r.u32(0); r.u32(z ? MAX32 : 0); r.u32(z ? MAX32 : 0);
    r.u16(names[i].length); r.u16(z ? 20 : 0); r.str(names[i]);
    if (z) {
      r.u16(1); r.u16(16); r.u64(0); r.u64(0);
    }
    yield fixed(r);
    let remaining = f.size;
    for (;;) {
      const len = Math.min(remaining, MAX_BLOCK);
      remaining -= len;
      r = new Rec();
      r.u8(remaining === 0 ? 1 : 0); r.u16(len); r.u16(~len & 0xffff);
      yield fixed(r);
      if (len > 0) {
        pos += len;
        yield { data: len, file: i };
      }
      if (remaining === 0) break;
    }
    crcs[i] = crcOf(i);
    r = new Rec();
    r.u32(0x08074b50); r.u32(crcs[i]);
    if (z) {
      r.u64(compressed(f.size)); r.u64(f.size);
    } else {
      r.u32(compressed(f.size)); r.u32(f.size);
    }
    yield fixed(r);
  }
  const cdStart = pos;
  const cd = new Rec();
  for (let k = 0; k < list.length; k++) {
    const f = list[k];
    cd.u32(0x02014b50); cd.u16(version); cd.u16(version); cd.u16(0x0808); cd.u16(8); cd.u16(0); cd.u16(0x0021);
    cd.u32(crcs[k]);
    cd.u32(z ? MAX32 : compressed(f.size)); cd.u32(z ? MAX32 : f.size);
    cd.u16(names[k].length); cd.u16(z ? 28 : 0); cd.u16(0); cd.u16(0); cd.u16(0); cd.u32(0);
    cd.u32(z ? MAX32 : offsets[k]);
    cd.str(names[k]);
    if (z) {
      cd.u16(1); cd.u16(24); cd.u64(f.size); cd.u64(compressed(f.size)); cd.u64(offsets[k]);
    }
  }
  const cdBytes = cd.bytes();
  pos += cdBytes.length;
  yield { fixed: cdBytes };
  const n = list.length;
  const r = new Rec();
  if (z) {
    r.u32(0x06064b50); r.u64(44); r.u16(45); r.u16(45); r.u32(0); r.u32(0); r.u64(n); r.u64(n);
    r.u64(cdBytes.length); r.u64(cdStart);
    r.u32(0x07064b50); r.u32(0); r.u64(pos); r.u32(1);
  }
  r.u32(0x06054b50); r.u16(0); r.u16(0); r.u16(z ? 0xffff : n); r.u16(z ? 0xffff : n);
  r.u32(z ? MAX32 : cdBytes.length); r.u32(z ? MAX32 : cdStart); r.u16(0);
  yield fixed(r);
}
