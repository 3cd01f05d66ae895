// What a share's content is read as, chunk by chunk: one picked file, or several as the streamed
// zip archive whose every byte but the CRCs is fixed by the list. Files are read in slices, never
// whole, so a file of any size costs a few MiB of memory.
import { CHUNK, ProtoError, crc32, zipSteps, zipSize } from './proto.js';

const READ = 1 << 20; // bytes one slice read takes from a file

// Reads a Blob (a File) from a position onwards, one slice at a time.
export class BlobReader {
  constructor(blob, name, start = 0) {
    this.blob = blob;
    this.name = name;
    this.pos = start;
    this.buf = new Uint8Array(0);
    this.off = 0;
  }
  // Up to n bytes, fewer only at the end of the file (then an empty array).
  async take(n) {
    if (this.off === this.buf.length) {
      const end = Math.min(this.blob.size, this.pos + READ);
      if (this.pos >= end) return new Uint8Array(0);
      const ab = await this.blob.slice(this.pos, end).arrayBuffer();
      this.buf = new Uint8Array(ab);
      this.off = 0;
      this.pos += ab.byteLength;
      if (ab.byteLength === 0) return this.buf;
    }
    const k = Math.min(n, this.buf.length - this.off);
    const out = this.buf.subarray(this.off, this.off + k);
    this.off += k;
    return out;
  }
}

// One file from chunk `start` on. next() gives each chunk's plaintext and whether it is the last.
export class FileContent {
  constructor(file, size, start = 0) {
    this.size = size;
    this.pos = start * CHUNK;
    this.reader = new BlobReader(file, file.name, this.pos);
  }
  async next() {
    let data = await this.reader.take(CHUNK);
    if (data.length < CHUNK && this.pos + data.length < this.size) {
      // A slice boundary inside a chunk (only when the file changed under us): fill it up.
      const parts = [data];
      let got = data.length;
      while (got < CHUNK && this.pos + got < this.size) {
        const more = await this.reader.take(CHUNK - got);
        if (more.length === 0) break;
        parts.push(more.slice());
        got += more.length;
      }
      data = new Uint8Array(got);
      let at = 0;
      for (const p of parts) {
        data.set(p, at);
        at += p.length;
      }
    }
    this.pos += data.length;
    if (this.pos > this.size) throw new ProtoError('file grew while sending');
    const last = this.pos === this.size;
    if (!last && data.length < CHUNK) throw new ProtoError('file shrank while sending');
    return { data, last };
  }
}

// Several files as one archive: sources are {name, size, file} in archive order.
export class ZipContent {
  constructor(sources) {
    this.sources = sources;
    this.size = zipSize(sources);
    this.crcs = [];
    this.steps = zipSteps(sources, (i) => this.crcs[i] >>> 0);
    this.pending = null; // fixed bytes not yet placed, or a data segment in progress
    this.readers = [];
    this.pos = 0;
    this.buf = new Uint8Array(CHUNK);
  }
  reader(i) {
    if (!this.readers[i]) {
      this.readers[i] = new BlobReader(this.sources[i].file, this.sources[i].name);
      this.crcs[i] = 0;
    }
    return this.readers[i];
  }
  async next() {
    let fill = 0;
    for (;;) {
      if (fill === CHUNK) break;
      if (!this.pending) {
        const s = this.steps.next();
        if (s.done) break;
        this.pending = s.value.fixed ? { fixed: s.value.fixed, off: 0 } : { data: s.value.data, file: s.value.file };
        if (s.value.fixed === undefined) this.reader(s.value.file);
        continue;
      }
      const p = this.pending;
      if (p.fixed) {
        const k = Math.min(CHUNK - fill, p.fixed.length - p.off);
        this.buf.set(p.fixed.subarray(p.off, p.off + k), fill);
        fill += k;
        p.off += k;
        if (p.off === p.fixed.length) this.pending = null;
      } else {
        const r = this.readers[p.file];
        const bytes = await r.take(Math.min(CHUNK - fill, p.data));
        if (bytes.length === 0) throw new ProtoError(`${this.sources[p.file].name} is shorter than announced`);
        this.buf.set(bytes, fill);
        this.crcs[p.file] = crc32(bytes, this.crcs[p.file]);
        fill += bytes.length;
        p.data -= bytes.length;
        if (p.data === 0) this.pending = null;
      }
    }
    this.pos += fill;
    const last = this.pos === this.size;
    if (!last && fill < CHUNK) throw new ProtoError('file shrank while sending');
    return { data: this.buf.subarray(0, fill), last };
  }
}
