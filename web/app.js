// The receiving page: opens the share of its own address, checks everything the sender says
// and saves only what authenticated.
import * as P from './proto.js';

const $ = (id) => document.getElementById(id);
const te = new TextEncoder();
const td = new TextDecoder();

const HELLO_WAIT = 90e3, META_WAIT = 90e3, GO_WAIT = 600e3, LINK_WAIT = 90e3;
const LINGER = 5e3, LOSS_WAIT = 15e3, PING_EVERY = 25e3, PROGRESS_STEP = 1048576;
// Small files are kept whole and saved at the end; larger ones stream to disk.
const BLOB_LIMIT = 16 * 1048576;
const SINK_WINDOW = 8 * 1048576;
// Where the browser can neither stream to disk nor write to a picked file, the file is held in
// the tab's memory; no larger than this, and only when its size is announced.
const MEMORY_LIMIT = 256 * 1048576;
// Relayed messages that may wait unread while the person decides: the program's bound for a
// session's waiting messages, each no more than one relayed payload.
const MAX_WAITING = 64, MAX_WAITING_BYTES = 64 * P.MAX_PAYLOAD;
// With the announced size complete only the last (empty) chunk is due.
const LAST_WAIT = 5e3;
// No chunk for this long: the speed shown is no longer true.
const QUIET_SHOWN = 1e3;
// The sender left the service and no chunk came for this long: it is gone.
const GONE_QUIET = 3e3;
// A connected sender that sends nothing for this long has stalled.
const STALL_WAIT = 120e3;

// Words for the ways a download ends.
const WORDS = {
  denied: 'The sender declined this download.',
  expired: 'This link has expired or reached its download limit.',
  host_gone: 'The sender stopped sharing.',
  cancelled: 'The sender stopped sharing.',
  paused: 'The sender paused. Try the link again when they\'re back.',
  invalid_link: 'This link is not valid. Ask the sender to share it again.',
  timeout: 'The connection timed out. Try the link again.',
  rate_limited: 'Too many attempts. Wait a minute and try again.',
  connection_lost: 'The connection was lost. Try again on a steadier network.',
  save: 'The file couldn\'t be saved on this device. Check there\'s enough free space, then try again.',
  save_cancelled: 'The download was cancelled on this device.',
  too_large: 'This file is too large for this browser to receive. Open the link in Quillfen, or in another browser.',
  unknown_size: 'The sender didn\'t say how large this file is, so this browser can\'t receive it. Open the link in Quillfen, or in another browser.',
  busy: 'This link is busy right now. Try again shortly.',
  busy_approval: 'The sender is busy with another download. Try again shortly.',
  aborted: 'The other device stopped the transfer.',
  protocol: 'The other device sent something unexpected, so the transfer was stopped. Try the link again.',
  not_found: 'The sender isn\'t online. If they stopped sharing, ask for a new link.',
  no_direct: 'Couldn\'t connect directly. One of the networks blocked it. Try the link on another network, or open it in Quillfen.',
  unsupported: 'This browser can\'t receive files directly. Open the link in a recent browser, or in Quillfen.',
  no_key: 'This link is missing its key, the part after the #. Ask the sender to paste the whole link again.',
  not_link: 'That isn\'t a complete Quillfen link.',
};
const wordsOf = (code) => WORDS[code] || 'Something went wrong. Try the link again.';
// Ends that trying the same link again cannot change.
const FINAL = new Set(['expired', 'denied', 'invalid_link', 'no_key', 'not_link', 'unsupported', 'too_large', 'unknown_size']);

const fail = (code) => P.sessionError(code);

// ---- formats ----

function sizeText(n) {
  if (n < 1000) return n + ' bytes';
  const units = ['kB', 'MB', 'GB', 'TB'];
  let v = n, u = -1;
  do {
    v /= 1000;
    u++;
  } while (v >= 1000 && u < units.length - 1);
  return (v >= 100 ? Math.round(v) : v.toFixed(1).replace(/\.0$/, '')) + ' ' + units[u];
}

function durationText(s) {
  s = Math.max(1, Math.round(s));
  if (s < 60) return s + ' s';
  const m = Math.round(s / 60);
  if (m < 60) return m + ' min';
  return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
}

// Names and labels from the sender, shown as the program shows them.
const shownName = (name) => P.displayText(name, 255);
const shownFrom = (from) => P.displayText(from, 64);

// The name the archive of several files is saved under: after the sender's label, as the
// program names its folder for them, else after the first file.
function archiveName(offer, list) {
  const label = P.displayText(offer.from, 40).replace(/[/\\]/g, ' ').trim();
  const base = label ? `${list.length} files from ${label}` : `${P.displayText(list[0].name, 200)} and ${list.length - 1} more`;
  return P.safeFileName(base + '.zip');
}

// ---- the screen ----

const ui = {
  status(text, kind = '') {
    $('status').hidden = !text;
    $('statusText').textContent = text;
    $('status').dataset.kind = kind;
  },
  only(...ids) {
    for (const id of ['pwForm', 'ready', 'progress', 'transferActions', 'done', 'failed']) $(id).hidden = !ids.includes(id);
    $('app').hidden = ids.includes('transferActions') || ids.includes('done');
  },
  offer(offer, list) {
    const several = list.length > 0;
    $('title').textContent = several ? 'Someone sent you some files.' : 'Someone sent you a file.';
    $('card').hidden = false;
    const name = shownName(offer.name);
    const dot = name.lastIndexOf('.');
    $('tagText').textContent = several ? '' : dot > 0 && name.length - dot <= 6 ? name.slice(dot + 1) : 'file';
    $('tagText').hidden = several;
    $('archiveMark').toggleAttribute('hidden', !several);
    $('tag').title = several ? 'Archive of ' + list.length + ' files' : '';
    $('fname').textContent = several ? list.length + ' files' : name;
    const meta = [offer.size >= 0 ? sizeText(offer.size) : ''];
    const from = shownFrom(offer.from);
    if (from) meta.push('From ' + from);
    $('fmeta').textContent = meta.filter(Boolean).join(' · ');
    const ul = $('files');
    ul.replaceChildren();
    ul.hidden = !several;
    for (const f of list.slice(0, several && list.length > 4 ? 3 : 4)) {
      const li = document.createElement('li');
      const a = document.createElement('span');
      const b = document.createElement('span');
      a.textContent = shownName(f.name);
      b.textContent = sizeText(f.size);
      li.append(a, b);
      ul.append(li);
    }
    if (list.length > 4) {
      const li = document.createElement('li');
      li.textContent = 'and ' + (list.length - 3) + ' more';
      ul.append(li);
    }
  },
  askPassword({ wrong, held }) {
    ui.only('pwForm');
    ui.status('');
    $('pwWrong').hidden = !wrong;
    $('pwHeld').hidden = !held;
    $('pwGo').textContent = wrong ? 'Try again' : 'Unlock';
    const field = $('pw');
    field.setAttribute('aria-invalid', wrong ? 'true' : 'false');
    if (wrong) field.select();
    else field.focus();
    return new Promise((resolve) => {
      $('pwForm').onsubmit = (e) => {
        e.preventDefault();
        if (!field.value) return field.focus();
        $('pwForm').onsubmit = (ev) => ev.preventDefault();
        ui.only();
        ui.status('Checking the password…');
        resolve(field.value);
      };
    });
  },
  held() {
    $('pwHeld').hidden = false;
    ui.status('The sender is slowing down password attempts. The next try can take a few minutes; keep this page open.', 'busy');
  },
  ready(offer) {
    ui.only('ready');
    $('download').disabled = false;
    $('download').textContent = offer.size >= 0 ? 'Download ' + sizeText(offer.size) : 'Download';
    // The code is known with the offer; the sender sees the same one when asked.
    $('codeBlock').hidden = !(offer.approval && offer.code);
    $('code').textContent = offer.code;
    $('approveNote').hidden = !offer.approval;
    ui.status(offer.approval ? 'The sender approves each download.' : 'The sender is ready.', offer.approval ? 'wait' : 'online');
    return new Promise((resolve) => {
      $('download').onclick = () => {
        $('download').disabled = true;
        resolve();
      };
    });
  },
  approving(code) {
    $('download').hidden = true;
    $('codeBlock').hidden = !code;
    $('code').textContent = code;
    ui.status('Waiting for the sender to approve…', 'wait');
  },
  transfer() {
    // The top field is the one progress shown while the transfer runs.
    ui.only('transferActions');
    $('card').classList.add('active');
    $('title').hidden = true;
    $('field').hidden = false;
  },
  progress(bytes, total, speed) {
    const p = total > 0 ? Math.min(1, bytes / total) : 0;
    const pct = Math.floor(p * 100) + '%';
    $('pct').textContent = pct;
    $('fill').style.width = (p * 100).toFixed(1) + '%';
    const parts = [sizeText(bytes) + (total > 0 ? ' of ' + sizeText(total) : '')];
    if (speed > 0) {
      parts.push(sizeText(speed) + '/s');
      if (total > 0 && bytes < total) parts.push('about ' + durationText((total - bytes) / speed) + ' left');
    }
    $('pline').textContent = parts.join(' · ');
    $('pmeta').textContent = pct + ' · ' + parts.join(' · ');
  },
  done(text) {
    ui.only('done');
    ui.status('');
    $('confirm').open && $('confirm').close();
    $('field').hidden = true;
    $('card').classList.remove('active');
    $('doneText').textContent = text;
    document.body.dataset.state = 'done';
  },
  failed(text, final = false, note = '') {
    ui.only('failed');
    ui.status('');
    $('confirm').open && $('confirm').close();
    $('again').hidden = final;
    $('field').hidden = true;
    $('title').hidden = false;
    $('card').classList.remove('active');
    $('failText').textContent = text;
    $('failNote').textContent = note;
    $('failNote').hidden = !note;
    document.body.dataset.state = 'failed';
  },
};

// ---- where the bytes go ----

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
async function serviceWorker() {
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
async function openSink(name, size) {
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
class ZipSink {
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

// ---- the session ----

// What the service relays, in order. While nobody reads (the person decides), a sender can
// only fill it up to the bound; beyond it the session ends.
class Inbox {
  constructor(onOverflow) {
    this.items = [];
    this.bytes = 0;
    this.full = false;
    this.waiter = null;
    this.onOverflow = onOverflow;
  }
  push(x) {
    if (this.full) return;
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w(x);
      return;
    }
    this.items.push(x);
    this.bytes += x.size || 0;
    if (this.items.length > MAX_WAITING || this.bytes > MAX_WAITING_BYTES) {
      this.full = true;
      this.items = [{ err: fail('protocol') }];
      this.bytes = 0;
      this.onOverflow(fail('protocol'));
    }
  }
  next(ms) {
    if (this.items.length) {
      const x = this.items.shift();
      this.bytes -= x.size || 0;
      return Promise.resolve(x);
    }
    return new Promise((resolve) => {
      const t = setTimeout(() => {
        this.waiter = null;
        resolve({ timeout: true });
      }, ms);
      this.waiter = (x) => {
        clearTimeout(t);
        resolve(x);
      };
    });
  }
}

class Session {
  constructor(share, password) {
    this.share = share;
    this.password = password;
    this.inbox = new Inbox((e) => this.halt(e));
    this.opened = false;
    this.sink = null;
    this.pc = null;
    this.dc = null;
    this.closing = false;
    this.hostLeft = false;
    this.timers = new Set();
    this.result = { wrongPassword: false, passwordShare: false };
    // Ends the session from outside its steps: a flooding sender, the person's cancel.
    this.haltErr = null;
    this.halted = new Promise((_, reject) => {
      this.haltReject = reject;
    });
    this.halted.catch(() => {});
  }

  halt(err) {
    if (this.haltErr) return;
    this.haltErr = err;
    this.haltReject(err);
  }

  // A step that waits for the person, given up when the session is halted.
  guard(p) {
    return Promise.race([p, this.halted]);
  }

  later(fn, ms) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  // Closes everything; answers what a broken-off download left behind ('' when nothing).
  async cleanup() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    clearInterval(this.ping);
    clearInterval(this.watch);
    this.closing = true;
    if (this.pc) this.pc.close();
    if (this.ws) this.ws.close(1000, 'bye');
    const sink = this.sink;
    this.sink = null;
    return sink ? sink.discard() : '';
  }

  // The person's cancel during the transfer: the sender is told, and nothing is kept.
  cancel() {
    if (this.sendText) this.sendText({ t: 'abort', reason: 'cancelled' });
    this.stopping = true;
    this.later(() => this.halt(fail('save_cancelled')), 300);
  }

  // ---- the service ----

  async join() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/v1/join/${this.share.idText}`);
    this.ws = ws;
    const opened = await new Promise((resolve) => {
      ws.onopen = () => resolve(true);
      ws.onerror = () => resolve(false);
      ws.onclose = () => resolve(false);
    });
    // A refused join (no sender registered, too many joiners) looks like any failed socket here.
    if (!opened) throw fail('not_found');
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      if (e.data.length > 65536) return this.inbox.push({ err: fail('connection_lost') });
      let m;
      try {
        m = P.decodeMsg(e.data);
      } catch {
        return this.inbox.push({ err: fail('protocol') });
      }
      if (m.t === 'pong') return;
      if (m.t === 'error') {
        this.refused = true;
        return this.inbox.push({ err: fail(m.code || 'protocol') });
      }
      this.inbox.push({ msg: m, size: e.data.length });
    };
    // The service ends a joiner's connection in the ordinary way (after an "error" when it
    // refuses) when the sender's own connection ended.
    ws.onclose = (e) => {
      const left = !this.closing && !this.refused && e.code === 1000;
      if (left) this.hostLeft = true;
      this.inbox.push({ err: fail(left ? 'host_gone' : 'connection_lost'), closed: true });
      // Gone while the person decides: nothing can follow.
      if (left && !this.sendText) this.halt(fail('host_gone'));
    };
    this.ping = setInterval(() => {
      if (ws.readyState === WebSocket.OPEN) ws.send('{"t":"ping"}');
    }, PING_EVERY);
    const first = await this.inbox.next(HELLO_WAIT);
    if (first.timeout) throw fail('timeout');
    if (first.err) throw first.err;
    if (first.msg.t !== 'joined') throw new P.ProtoError(`unexpected first message "${first.msg.t}"`, 'protocol');
    this.sid = first.msg.sid || '';
  }

  sig(m) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(JSON.stringify({ t: 'sig', sid: this.sid, d: JSON.stringify(m) }));
  }

  // Envelopes must leave in the order of their counters.
  sealed(m) {
    const next = (this.sending || Promise.resolve()).then(async () => {
      const c = await this.sealer.seal(te.encode(JSON.stringify(m)));
      this.sig({ t: 'enc', c });
    });
    this.sending = next.catch(() => {});
    return next;
  }

  // The next relayed inner message before the deadline.
  async nextPlain(deadline) {
    for (;;) {
      const x = await this.inbox.next(Math.max(0, deadline - Date.now()));
      if (x.timeout) throw fail('timeout');
      if (x.err) throw x.err;
      if (x.msg.t !== 'sig') continue;
      try {
        return P.decodePayload(x.msg.d || '');
      } catch {
        throw fail('protocol');
      }
    }
  }

  async nextSealed(limit) {
    let deadline = Date.now() + limit;
    for (;;) {
      const m = await this.nextPlain(deadline);
      if (m.t !== 'enc') {
        if (!this.opened) {
          if (m.t === 'error') throw fail(m.code || 'protocol');
          if (m.t === 'wait') {
            deadline = Date.now() + limit;
            this.onHeld && this.onHeld();
          }
        }
        continue;
      }
      let plain;
      try {
        plain = await this.opener.open(m.c || '');
      } catch {
        // The first envelope failing means the link's key (or password) is not the sender's.
        throw fail(this.opened ? 'protocol' : 'invalid_link');
      }
      this.opened = true;
      try {
        return P.decodeMsg(td.decode(plain));
      } catch {
        throw fail('protocol');
      }
    }
  }

  async waitGo() {
    for (;;) {
      const m = await this.nextSealed(GO_WAIT);
      if (m.t === 'error') throw fail(m.code || 'protocol');
      if (m.t === 'go') return m;
      if (m.t === 'meta' || m.t === 'files') throw fail('protocol');
    }
  }

  // ---- the conversation ----

  run(hooks) {
    return this.guard(this.converse(hooks));
  }

  async converse(hooks) {
    this.onHeld = hooks.held;
    ui.status('Connecting to the sender…');
    await this.join();
    const helloMsg = await this.nextPlain(Date.now() + HELLO_WAIT);
    if (helloMsg.t === 'error') throw fail(helloMsg.code || 'protocol');
    const hello = P.checkHello(helloMsg);
    this.result.passwordShare = hello.password;
    let password = '';
    if (hello.password) {
      password = this.password || (await this.guard(hooks.askPassword()));
      this.password = password;
      ui.status('Checking the password…');
    }
    const keys = await P.deriveKeys(this.share.id, this.share.secret, password);
    const rn = P.randomBytes(16);
    const proof = await P.proof(keys.auth, P.PROTOCOL_VERSION, hello.password, hello.nonce, rn);
    this.sig({ t: 'auth', n: P.b64uEncode(rn), p: P.b64uEncode(proof) });
    const sk = await P.deriveSession(keys.root, hello.nonce, rn);
    this.fileKey = sk.file;
    this.sealer = new P.EnvelopeSealer(sk.sig, P.FROM_RECEIVER);
    this.opener = new P.EnvelopeOpener(sk.sig, P.FROM_SENDER);

    let meta;
    try {
      meta = await this.nextSealed(META_WAIT);
    } catch (e) {
      if (e.code === 'bad_auth' || (e.code === 'invalid_link' && hello.password)) this.result.wrongPassword = hello.password;
      throw e;
    }
    if (meta.t === 'error') throw fail(meta.code || 'protocol');
    const offer = await P.checkMeta(meta, sk.sas);
    const list = [];
    if (offer.files) {
      for (;;) {
        const f = await this.nextSealed(META_WAIT);
        if (f.t === 'error') throw fail(f.code || 'protocol');
        if (P.addFiles(offer, list, f)) break;
      }
    }
    this.offer = offer;
    this.list = list;
    ui.offer(offer, list);

    let go = null;
    if (!offer.approval) {
      ui.status('Waiting for the sender…', 'wait');
      go = await this.waitGo();
    }
    await this.guard(ui.ready(offer));
    const name = list.length ? archiveName(offer, list) : P.safeFileName(offer.name);
    const opening = openSink(name, offer.size);
    let sink = null;
    try {
      sink = await this.guard(opening);
    } catch (e) {
      // A picker answered after the end makes a file that nobody fills.
      opening.then((s) => s && this.haltErr && s.discard(), () => {});
      if (this.haltErr) throw e;
      await this.sealed({ t: 'error', code: 'closed' }).catch(() => {});
      throw e.code === 'too_large' || e.code === 'unknown_size' ? e : fail('save');
    }
    if (!sink) {
      await this.sealed({ t: 'error', code: 'closed' });
      throw fail('save_cancelled');
    }
    this.sink = list.length ? new ZipSink(sink, list, () => {}) : sink;
    this.saved = this.sink.saved;
    if (offer.approval) {
      ui.approving(offer.code);
      go = await this.waitGo();
    }
    return this.link(go, hooks);
  }

  // ---- the data channel ----

  link(go, hooks) {
    return new Promise((resolve, reject) => {
      let settled = false;
      const end = (err) => {
        if (settled) return;
        settled = true;
        if (err) reject(err);
        else resolve();
      };
      this.halted.catch(end);
      this.transfer(go, hooks, end).catch(end);
    });
  }

  async transfer(go, hooks, end) {
    ui.status('Connecting directly to the sender…');
    const iceServers = [];
    for (const s of go.ice || []) {
      const urls = s.urls.filter((u) => /^stuns?:/i.test(u));
      if (urls.length) iceServers.push({ urls });
    }
    const pc = new RTCPeerConnection({ iceServers });
    this.pc = pc;
    const dc = pc.createDataChannel('quillfen', { negotiated: true, id: 0, ordered: true });
    dc.binaryType = 'arraybuffer';
    this.dc = dc;
    const size = this.offer.size;
    let pos = 0, reported = 0, connected = false, finished = false, answered = false, failed = false;
    let lossTimer = null;
    let lastData = performance.now(), quietShown = false;
    const samples = [];
    let chain = Promise.resolve();
    const opener = new P.ChunkOpener(this.fileKey, 0);

    const sendText = (m) => {
      if (dc.readyState === 'open') dc.send(JSON.stringify(m));
    };
    this.sendText = sendText;
    const abort = (reason, err) => {
      failed = true;
      sendText({ t: 'abort', reason });
      // Give the abort a moment to leave before the connection closes.
      this.later(() => end(err), 300);
    };
    const linkTimer = this.later(() => {
      if (!connected) end(fail(answered ? 'no_direct' : 'timeout'));
    }, LINK_WAIT);
    const showProgress = (speed) => ui.progress(pos, size, speed);
    // The line drops a speed that no longer holds; a sender that left the service and went
    // quiet is gone; a size complete without its last chunk, or a long silence, ends it.
    this.watch = setInterval(() => {
      if (!connected || finished || failed || this.stopping) return;
      const quiet = performance.now() - lastData;
      if (quiet > QUIET_SHOWN && !quietShown) {
        quietShown = true;
        samples.length = 0;
        showProgress(0);
      }
      if (this.hostLeft && (quiet > GONE_QUIET || pc.connectionState !== 'connected')) end(fail('host_gone'));
      else if (size >= 0 && pos === size && quiet > LAST_WAIT) abort('protocol', fail('protocol'));
      else if (quiet > STALL_WAIT) abort('protocol', fail('timeout'));
    }, 250);

    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) {
        if (!e.candidate) this.sealed({ t: 'ice-done' }).catch(() => {});
        return;
      }
      const m = { t: 'ice', cand: e.candidate.candidate };
      if (e.candidate.sdpMid) m.mid = e.candidate.sdpMid;
      if (e.candidate.sdpMLineIndex != null) m.mline = e.candidate.sdpMLineIndex;
      this.sealed(m).catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      const s = pc.connectionState;
      if (!connected) {
        if (s === 'failed') end(fail('no_direct'));
        if (s === 'closed') end(fail('protocol'));
        return;
      }
      if (s === 'connected') {
        if (lossTimer) {
          clearTimeout(lossTimer);
          lossTimer = null;
          ui.status('');
        }
      } else if (s === 'disconnected') {
        if (finished) return;
        if (this.hostLeft) return end(fail('host_gone'));
        samples.length = 0;
        showProgress(0);
        if (!lossTimer) {
          ui.status('Reconnecting… The connection dropped for a moment.', 'busy');
          lossTimer = this.later(() => end(finished ? null : fail(this.hostLeft ? 'host_gone' : 'connection_lost')), LOSS_WAIT);
        }
      } else if (s === 'failed' || s === 'closed') {
        end(finished ? null : fail(this.hostLeft ? 'host_gone' : 'connection_lost'));
      }
    };
    dc.onopen = () => {
      if (connected) return;
      connected = true;
      lastData = performance.now();
      clearTimeout(linkTimer);
      ui.transfer();
      ui.status('');
      ui.progress(0, size, 0);
    };
    dc.onclose = () => {
      if (connected) end(finished ? null : fail(this.hostLeft ? 'host_gone' : 'connection_lost'));
    };
    const onFrame = async (frame) => {
      if (finished || failed || this.stopping) return;
      let c;
      try {
        c = await opener.open(frame);
      } catch {
        return abort('protocol', fail('protocol'));
      }
      // The sink may take the bytes' buffer away; count them first.
      const n = c.data.length;
      if (size >= 0 && pos + n > size) return abort('protocol', fail('protocol'));
      if (n) {
        try {
          await this.sink.write(c.data);
        } catch (e) {
          if (e.code === 'mismatch') return abort('protocol', fail('protocol'));
          return abort('write error', e.code === 'save_cancelled' ? e : fail('save'));
        }
      }
      pos += n;
      const now = performance.now();
      samples.push([now, pos]);
      while (samples.length > 2 && now - samples[0][0] > 5000) samples.shift();
      if (pos - reported >= PROGRESS_STEP || c.last) {
        sendText({ t: 'progress', bytes: pos });
        reported = pos;
        const [t0, b0] = samples[0];
        showProgress(now - t0 > 300 ? ((pos - b0) * 1000) / (now - t0) : 0);
      }
      if (!c.last) return;
      if (size >= 0 && pos !== size) return abort('protocol', fail('protocol'));
      const sink = this.sink;
      try {
        await sink.close();
      } catch (e) {
        if (e.code === 'mismatch') return abort('protocol', fail('protocol'));
        return abort('write error', fail('save'));
      }
      this.sink = null;
      sendText({ t: 'done' });
      finished = true;
      this.bytes = pos;
      end(null);
    };
    dc.onmessage = (e) => {
      if (finished || failed) return;
      if (typeof e.data === 'string') {
        let m;
        try {
          m = P.decodeMsg(e.data);
        } catch {
          return;
        }
        if (m.t === 'abort') {
          const r = m.reason || '';
          failed = true;
          end(fail(r === 'paused' || r === 'cancelled' || r === 'protocol' ? r : 'aborted'));
        }
        return;
      }
      // Quiet is measured by what arrives, not by how fast the disk takes it.
      lastData = performance.now();
      quietShown = false;
      const frame = new Uint8Array(e.data);
      chain = chain.then(() => onFrame(frame)).catch((err) => end(err));
    };

    await pc.setLocalDescription(await pc.createOffer());
    await this.sealed({ t: 'offer', sdp: pc.localDescription.sdp, start: 0 });

    // Signaling until the transfer ends: the answer and the candidates.
    for (;;) {
      const x = await this.inbox.next(3600e3);
      if (x.timeout) continue;
      if (x.err) {
        if (!connected) return end(x.err);
        return; // a lost service must not stop a running transfer
      }
      const m = x.msg;
      if (m.t !== 'sig') continue;
      let inner;
      try {
        inner = P.decodePayload(m.d || '');
      } catch {
        continue;
      }
      if (inner.t !== 'enc') continue;
      let sm;
      try {
        sm = P.decodeMsg(td.decode(await this.opener.open(inner.c || '')));
      } catch (e) {
        if (e instanceof P.ProtoError && /envelope/.test(e.message) && !connected) return end(fail('protocol'));
        continue;
      }
      if (sm.t === 'ice') {
        if (!sm.cand) continue;
        pc.addIceCandidate({ candidate: sm.cand, sdpMid: sm.mid || '0', sdpMLineIndex: sm.mline ?? 0 }).catch(() => {});
      } else if (sm.t === 'error') {
        if (!connected) return end(fail(sm.code || 'protocol'));
      } else if (sm.t === 'answer') {
        try {
          await pc.setRemoteDescription({ type: 'answer', sdp: sm.sdp || '' });
        } catch {
          return end(fail('protocol'));
        }
        answered = true;
      }
    }
  }
}

// ---- start ----

function failureText(e) {
  if (e instanceof P.ProtoError && e.code) return wordsOf(e.code);
  return wordsOf('');
}

function savedText(s) {
  const several = s.list.length > 0;
  if (s.saved) return several ? `Saved ${s.list.length} files in ${s.saved}.` : `Saved as ${s.saved}.`;
  return several ? `Saved ${s.list.length} files in one archive in your downloads.` : 'Saved to your downloads.';
}

async function attempt(share, state) {
  const s = new Session(share, state.password);
  state.session = s;
  document.body.dataset.state = 'connecting';
  ui.only();
  ui.status('Connecting to the sender…');
  try {
    await s.run({
      askPassword: () => ui.askPassword({ wrong: state.wrong, held: false }),
      held: () => ui.held(),
    });
    ui.done(savedText(s));
    // The connection stays a moment, so that "done" reaches the sender.
    setTimeout(() => s.cleanup(), LINGER);
    return;
  } catch (e) {
    const left = await s.cleanup();
    if (s.result.wrongPassword || (e.code === 'bad_auth' && s.result.passwordShare)) {
      // A new attempt with a new session, the password asked again.
      state.wrong = true;
      state.password = '';
      return attempt(share, state);
    }
    if (e.code === 'bad_auth') e = fail('invalid_link');
    ui.failed(failureText(e), FINAL.has(e.code), left);
    document.body.dataset.code = e.code || '';
    return;
  }
}

// The share of the page's address. The key is read once and then taken out of the address bar
// (and so out of history); the tab keeps it for a reload, and "Copy link" gives the whole link.
function readShare() {
  const stored = (id) => {
    try {
      return sessionStorage.getItem('qf-key:' + id) || '';
    } catch {
      return '';
    }
  };
  const id = location.pathname.replace(/^\/+|\/+$/g, '').split('/')[1] || '';
  const hash = location.hash || (stored(id) ? '#' + stored(id) : '');
  const share = P.shareFromLocation(location.pathname, hash);
  try {
    sessionStorage.setItem('qf-key:' + share.idText, share.secretText);
  } catch {
    // a tab without storage only loses the reload
  }
  if (location.hash) history.replaceState(history.state, '', location.pathname + location.search);
  share.link = `${location.origin}/s/${share.idText}#${share.secretText}`;
  return share;
}

function main() {
  $('eye').onclick = () => {
    const f = $('pw');
    f.type = f.type === 'password' ? 'text' : 'password';
    $('eye').textContent = f.type === 'password' ? 'Show' : 'Hide';
  };
  let share;
  try {
    share = readShare();
  } catch (e) {
    ui.failed(wordsOf(e.code), true);
    $('app').hidden = true;
    document.body.dataset.code = e.code;
    return;
  }
  $('openApp').href = `quillfen://${location.host}/s/${share.idText}#${share.secretText}`;
  $('copyLink').onclick = async () => {
    try {
      await navigator.clipboard.writeText(share.link);
      $('copied').textContent = 'Link copied.';
    } catch {
      // Without the clipboard the link is shown to copy by hand.
      $('linkText').value = share.link;
      $('linkText').hidden = false;
      $('linkText').select();
      $('copied').textContent = '';
    }
  };
  if (!globalThis.crypto || !globalThis.crypto.subtle || typeof RTCPeerConnection !== 'function') {
    ui.failed(wordsOf('unsupported'), true);
    return;
  }
  const state = { password: '', wrong: false };
  $('again').onclick = () => {
    $('card').hidden = true;
    state.wrong = false;
    attempt(share, state);
  };
  $('cancel').onclick = () => $('confirm').showModal();
  $('keepGoing').onclick = () => $('confirm').close();
  $('cancelYes').onclick = () => {
    $('confirm').close();
    if (state.session) state.session.cancel();
  };
  // Start the download helper early so it is running by the time it is needed.
  serviceWorker();
  attempt(share, state);
}

main();
