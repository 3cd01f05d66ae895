// Where the bytes of a download go: memory, a picked file, or the service worker's stream.
import * as P from './proto.js';

// Small files are kept whole and saved at the end; larger ones stream to disk.
const BLOB_LIMIT = 16 * 1048576;
const SINK_WINDOW = 8 * 1048576;
// Where the browser can neither stream to disk nor write to a picked file, the file is held in
// the tab's memory; no larger than this, and only when its size is announced.
const MEMORY_LIMIT = 256 * 1048576;

const fail = (code) => P.sessionError(code);

// The name the archive of several files is saved under: after the sender's label, as the
// program names its folder for them, else after the first file.
export function archiveName(offer, list) {
  const label = P.displayText(offer.from, 40).replace(/[/\\]/g, ' ').trim();
  const base = label ? `${list.length} files from ${label}` : `${P.displayText(list[0].name, 200)} and ${list.length - 1} more`;
  return P.safeFileName(base + '.zip');
}

// A sink takes the bytes in order (write), makes them a file (close) or throws away what it
// made (discard, which answers what is left behind, '' when nothing). `saved` names the file
// when the browser says under which name it was saved.

const more = () => new P.ProtoError('more data than announced', 'mismatch');

// Kept in memory and handed over at the end: never more than the announced size.
class BlobSink {
  constructor(name, size) {
    this.name = name;
    this.limit = size;
    this.held = 0;
    this.parts = [];
    this.saved = '';
  }
  async write(data) {
    if (this.held + data.byteLength > this.limit) throw more();
    this.held += data.byteLength;
    this.parts.push(data);
  }
  async close() {
    const url = URL.createObjectURL(new Blob(this.parts, { type: 'application/octet-stream' }));
    this.parts = [];
    const a = document.createElement('a');
    a.href = url;
    a.download = this.name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60e3);
  }
  async discard() {
    this.parts = [];
    return '';
  }
}

// Straight to the file the person picked; the browser makes it final only on close. The
// picker made that file already: a download that does not finish removes it again.
class FileSink {
  constructor(handle, writable) {
    this.handle = handle;
    this.w = writable;
    this.saved = handle.name;
  }
  write(data) {
    return this.w.write(data);
  }
  close() {
    return this.w.close();
  }
  async discard() {
    await this.w.abort().catch(() => {});
    try {
      await this.handle.remove();
      return '';
    } catch {
      return `An empty file named ${this.handle.name} is left where you chose to save it; you can delete it.`;
    }
  }
}

// Through the service worker's streamed download; the browser keeps the file only if the
// stream ends cleanly. The download itself starts with the first data, once connected.
class StreamSink {
  constructor(sw, name, size) {
    this.sw = sw;
    this.name = name;
    this.size = size;
    this.port = null;
    this.starting = null;
    this.inflight = 0;
    this.waiters = [];
    this.cancelled = false;
    this.saved = '';
  }
  start() {
    if (this.starting) return this.starting;
    this.starting = (async () => {
      const id = P.b64uEncode(P.randomBytes(18));
      const ch = new MessageChannel();
      const ready = new Promise((resolve) => {
        ch.port1.onmessage = (e) => resolve(e.data.ready === true);
        setTimeout(() => resolve(false), 5e3);
      });
      this.sw.postMessage({ type: 'stream', id, name: this.name, size: this.size }, [ch.port2]);
      if (!(await ready)) throw fail('save');
      this.port = ch.port1;
      this.port.onmessage = (e) => {
        if (e.data.ack) this.inflight -= e.data.ack;
        if (e.data.cancelled) this.cancelled = true;
        while (this.waiters.length && (this.inflight < SINK_WINDOW || this.cancelled)) this.waiters.shift()();
      };
      const frame = document.createElement('iframe');
      frame.hidden = true;
      frame.src = '/web/dl/' + id;
      document.body.append(frame);
    })();
    return this.starting;
  }
  async write(data) {
    await this.start();
    if (this.cancelled) throw fail('save_cancelled');
    while (this.inflight >= SINK_WINDOW && !this.cancelled) await new Promise((r) => this.waiters.push(r));
    if (this.cancelled) throw fail('save_cancelled');
    this.inflight += data.byteLength;
    this.port.postMessage({ chunk: data }, [data.buffer]);
  }
  async close() {
    await this.start();
    this.port.postMessage({ end: true });
  }
  // Some browsers keep a broken-off download (an empty file and a part file) to retry it.
  async discard() {
    if (!this.starting) return '';
    if (this.port) this.port.postMessage({ abort: true });
    return `If your browser kept an unfinished ${this.name} in your downloads, delete it: it isn't the whole file.`;
  }
}

let swReg = null;
export async function serviceWorker() {
  if (!('serviceWorker' in navigator)) return null;
  try {
    const reg = swReg || (swReg = await navigator.serviceWorker.register('/web/sw.js', { scope: '/web/' }));
    const sw = reg.active || reg.waiting || reg.installing;
    if (!sw) return null;
    if (sw.state !== 'activated') {
      await new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('service worker did not start')), 10e3);
        sw.addEventListener('statechange', () => {
          if (sw.state === 'activated') {
            clearTimeout(t);
            resolve();
          }
        });
      });
    }
    return sw;
  } catch {
    return null;
  }
}

// Called on the person's click: File System Access where the browser has it, else the
// streamed download, else memory, within its bounds.
export async function openSink(name, size) {
  if (size >= 0 && size <= BLOB_LIMIT) return new BlobSink(name, size);
  if (typeof window.showSaveFilePicker === 'function') {
    let handle;
    try {
      handle = await window.showSaveFilePicker({ suggestedName: name });
    } catch (e) {
      if (e && e.name === 'AbortError') return null;
      handle = null;
    }
    if (handle) {
      try {
        return new FileSink(handle, await handle.createWritable());
      } catch {
        await handle.remove().catch(() => {});
        throw fail('save');
      }
    }
  }
  const sw = await serviceWorker();
  if (sw) return new StreamSink(sw, name, size);
  if (size < 0) throw fail('unknown_size');
  if (size > MEMORY_LIMIT) throw fail('too_large');
  return new BlobSink(name, size);
}

// Checks the archive entry by entry on its way to the sink.
export class ZipSink {
  constructor(sink, list, onEntry) {
    this.sink = sink;
    this.saved = sink.saved;
    this.z = new P.ZipChecker(list);
    this.z.onEntry = onEntry;
  }
  async write(data) {
    this.z.write(data);
    return this.sink.write(data);
  }
  async close() {
    this.z.close();
    return this.sink.close();
  }
  discard() {
    return this.sink.discard();
  }
}
