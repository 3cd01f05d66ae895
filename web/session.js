// The receiving page's session with one sender: the service, the handshake, the sealed
// signaling and the data channel. It checks everything the sender says and saves only what
// authenticated.
import * as P from './proto.js';
import { archiveName, openSink, ZipSink } from './sinks.js';

const te = new TextEncoder();
const td = new TextDecoder();

const HELLO_WAIT = 90e3, META_WAIT = 90e3, GO_WAIT = 600e3, LINK_WAIT = 90e3;
const LOSS_WAIT = 15e3, PING_EVERY = 25e3, PROGRESS_STEP = 1048576;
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

export const fail = (code) => P.sessionError(code);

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

// One attempt at the share: the service, the handshake, the sealed signaling and the data
// channel. It chooses nothing a person reads: what it does it reports to its view (the screen),
// which also asks the person (the password, the click on Download).
export class Session {
  constructor(share, password, view) {
    this.share = share;
    this.password = password;
    this.view = view;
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
            this.view.held();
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

  run() {
    return this.guard(this.converse());
  }

  async converse() {
    this.view.phase('connecting');
    await this.join();
    const hello = await this.authenticate();
    const { offer, list } = await this.readOffer(hello);
    this.offer = offer;
    this.list = list;
    this.view.offer(offer, list);

    let go = null;
    if (!offer.approval) {
      this.view.phase('admit');
      go = await this.waitGo();
    }
    await this.guard(this.view.ready(offer));
    await this.openSink(offer, list);
    if (offer.approval) {
      this.view.approving(offer.code);
      go = await this.waitGo();
    }
    return this.link(go);
  }

  // "hello" and "auth": the keys of the share (with the password when it needs one) and of
  // this session.
  async authenticate() {
    const helloMsg = await this.nextPlain(Date.now() + HELLO_WAIT);
    if (helloMsg.t === 'error') throw fail(helloMsg.code || 'protocol');
    const hello = P.checkHello(helloMsg);
    this.result.passwordShare = hello.password;
    let password = '';
    if (hello.password) {
      password = this.password || (await this.guard(this.view.askPassword()));
      this.password = password;
      this.view.phase('checking');
    }
    const keys = await P.deriveKeys(this.share.id, this.share.secret, password);
    const rn = P.randomBytes(16);
    const proof = await P.proof(keys.auth, P.PROTOCOL_VERSION, hello.password, hello.nonce, rn);
    this.sig({ t: 'auth', n: P.b64uEncode(rn), p: P.b64uEncode(proof) });
    const sk = await P.deriveSession(keys.root, hello.nonce, rn);
    this.fileKey = sk.file;
    this.sas = sk.sas;
    this.sealer = new P.EnvelopeSealer(sk.sig, P.FROM_RECEIVER);
    this.opener = new P.EnvelopeOpener(sk.sig, P.FROM_SENDER);
    return hello;
  }

  // The sealed "meta" and, for several files, the list.
  async readOffer(hello) {
    let meta;
    try {
      meta = await this.nextSealed(META_WAIT);
    } catch (e) {
      if (e.code === 'bad_auth' || (e.code === 'invalid_link' && hello.password)) this.result.wrongPassword = hello.password;
      throw e;
    }
    if (meta.t === 'error') throw fail(meta.code || 'protocol');
    const offer = await P.checkMeta(meta, this.sas);
    const list = [];
    if (offer.files) {
      for (;;) {
        const f = await this.nextSealed(META_WAIT);
        if (f.t === 'error') throw fail(f.code || 'protocol');
        if (P.addFiles(offer, list, f)) break;
      }
    }
    return { offer, list };
  }

  // Where the bytes go, chosen on the person's click; a refusal tells the sender.
  async openSink(offer, list) {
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
  }

  // ---- the data channel ----

  link(go) {
    return new Promise((resolve, reject) => {
      let settled = false;
      const end = (err) => {
        if (settled) return;
        settled = true;
        if (err) reject(err);
        else resolve();
      };
      this.halted.catch(end);
      const ch = new Channel(this, go, end);
      ch.start().then(() => this.signal(ch)).catch(end);
    });
  }

  // Signaling until the transfer ends: the answer and the candidates.
  async signal(ch) {
    for (;;) {
      const x = await this.inbox.next(3600e3);
      if (x.timeout) continue;
      if (x.err) {
        if (!ch.connected) return ch.end(x.err);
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
        if (e instanceof P.ProtoError && /envelope/.test(e.message) && !ch.connected) return ch.end(fail('protocol'));
        continue;
      }
      if (sm.t === 'ice') {
        if (!sm.cand) continue;
        ch.pc.addIceCandidate({ candidate: sm.cand, sdpMid: sm.mid || '0', sdpMLineIndex: sm.mline ?? 0 }).catch(() => {});
      } else if (sm.t === 'error') {
        if (!ch.connected) return ch.end(fail(sm.code || 'protocol'));
      } else if (sm.t === 'answer') {
        try {
          await ch.pc.setRemoteDescription({ type: 'answer', sdp: sm.sdp || '' });
        } catch {
          return ch.end(fail('protocol'));
        }
        ch.answered = true;
      }
    }
  }
}

// The data channel of one session: the peer connection, the chunks in order to the sink, and
// the watch over a sender that goes quiet or away.
class Channel {
  constructor(session, go, end) {
    this.s = session;
    this.go = go;
    this.end = end;
    this.size = session.offer.size;
    this.pos = 0;
    this.reported = 0;
    this.connected = false;
    this.finished = false;
    this.answered = false;
    this.failed = false;
    this.lossTimer = null;
    this.lastData = performance.now();
    this.quietShown = false;
    this.chain = Promise.resolve();
    this.opener = new P.ChunkOpener(session.fileKey, 0);
  }

  // Opens the connection and sends the sealed offer.
  async start() {
    const s = this.s;
    s.view.phase('direct');
    const iceServers = [];
    for (const x of this.go.ice || []) {
      const urls = x.urls.filter((u) => /^stuns?:/i.test(u));
      if (urls.length) iceServers.push({ urls });
    }
    const pc = new RTCPeerConnection({ iceServers });
    this.pc = pc;
    s.pc = pc;
    const dc = pc.createDataChannel('quillfen', { negotiated: true, id: 0, ordered: true });
    dc.binaryType = 'arraybuffer';
    this.dc = dc;
    s.dc = dc;
    s.sendText = (m) => this.sendText(m);
    this.linkTimer = s.later(() => {
      if (!this.connected) this.end(fail(this.answered ? 'no_direct' : 'timeout'));
    }, LINK_WAIT);
    s.watch = setInterval(() => this.watch(), 250);

    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) {
        if (!e.candidate) s.sealed({ t: 'ice-done' }).catch(() => {});
        return;
      }
      const m = { t: 'ice', cand: e.candidate.candidate };
      if (e.candidate.sdpMid) m.mid = e.candidate.sdpMid;
      if (e.candidate.sdpMLineIndex != null) m.mline = e.candidate.sdpMLineIndex;
      s.sealed(m).catch(() => {});
    };
    pc.onconnectionstatechange = () => this.onState(pc.connectionState);
    dc.onopen = () => this.onOpen();
    dc.onclose = () => {
      if (this.connected) this.end(this.finished ? null : this.lost());
    };
    dc.onmessage = (e) => this.onMessage(e.data);

    await pc.setLocalDescription(await pc.createOffer());
    await s.sealed({ t: 'offer', sdp: pc.localDescription.sdp, start: 0 });
  }

  sendText(m) {
    if (this.dc.readyState === 'open') this.dc.send(JSON.stringify(m));
  }

  lost() {
    return fail(this.s.hostLeft ? 'host_gone' : 'connection_lost');
  }

  abort(reason, err) {
    this.failed = true;
    this.sendText({ t: 'abort', reason });
    // Give the abort a moment to leave before the connection closes.
    this.s.later(() => this.end(err), 300);
  }

  // The line drops a speed that no longer holds; a sender that left the service and went
  // quiet is gone; a size complete without its last chunk, or a long silence, ends it.
  watch() {
    const s = this.s;
    if (!this.connected || this.finished || this.failed || s.stopping) return;
    const quiet = performance.now() - this.lastData;
    if (quiet > QUIET_SHOWN && !this.quietShown) {
      this.quietShown = true;
      s.view.quiet(this.pos, this.size);
    }
    if (s.hostLeft && (quiet > GONE_QUIET || this.pc.connectionState !== 'connected')) this.end(fail('host_gone'));
    else if (this.size >= 0 && this.pos === this.size && quiet > LAST_WAIT) this.abort('protocol', fail('protocol'));
    else if (quiet > STALL_WAIT) this.abort('protocol', fail('timeout'));
  }

  onState(state) {
    const s = this.s;
    if (!this.connected) {
      if (state === 'failed') this.end(fail('no_direct'));
      if (state === 'closed') this.end(fail('protocol'));
      return;
    }
    if (state === 'connected') {
      if (this.lossTimer) {
        clearTimeout(this.lossTimer);
        this.lossTimer = null;
        s.view.phase('connected');
      }
    } else if (state === 'disconnected') {
      if (this.finished) return;
      if (s.hostLeft) return this.end(fail('host_gone'));
      s.view.quiet(this.pos, this.size);
      if (!this.lossTimer) {
        s.view.phase('interrupted');
        this.lossTimer = s.later(() => this.end(this.finished ? null : this.lost()), LOSS_WAIT);
      }
    } else if (state === 'failed' || state === 'closed') {
      this.end(this.finished ? null : this.lost());
    }
  }

  onOpen() {
    if (this.connected) return;
    this.connected = true;
    this.lastData = performance.now();
    clearTimeout(this.linkTimer);
    this.s.view.transfer();
    this.s.view.phase('connected');
    this.s.view.progress(0, this.size);
  }

  onMessage(data) {
    if (this.finished || this.failed) return;
    if (typeof data === 'string') {
      let m;
      try {
        m = P.decodeMsg(data);
      } catch {
        return;
      }
      if (m.t === 'abort') {
        const r = m.reason || '';
        this.failed = true;
        this.end(fail(r === 'paused' || r === 'cancelled' || r === 'protocol' ? r : 'aborted'));
      }
      return;
    }
    // Quiet is measured by what arrives, not by how fast the disk takes it.
    this.lastData = performance.now();
    this.quietShown = false;
    const frame = new Uint8Array(data);
    this.chain = this.chain.then(() => this.onFrame(frame)).catch((err) => this.end(err));
  }

  async onFrame(frame) {
    const s = this.s;
    if (this.finished || this.failed || s.stopping) return;
    let c;
    try {
      c = await this.opener.open(frame);
    } catch {
      return this.abort('protocol', fail('protocol'));
    }
    // The sink may take the bytes' buffer away; count them first.
    const n = c.data.length;
    if (this.size >= 0 && this.pos + n > this.size) return this.abort('protocol', fail('protocol'));
    if (n) {
      try {
        await s.sink.write(c.data);
      } catch (e) {
        if (e.code === 'mismatch') return this.abort('protocol', fail('protocol'));
        return this.abort('write error', e.code === 'save_cancelled' ? e : fail('save'));
      }
    }
    this.pos += n;
    if (this.pos - this.reported >= PROGRESS_STEP || c.last) {
      this.sendText({ t: 'progress', bytes: this.pos });
      this.reported = this.pos;
      s.view.progress(this.pos, this.size);
    }
    if (c.last) await this.finish();
  }

  async finish() {
    const s = this.s;
    if (this.size >= 0 && this.pos !== this.size) return this.abort('protocol', fail('protocol'));
    try {
      await s.sink.close();
    } catch (e) {
      if (e.code === 'mismatch') return this.abort('protocol', fail('protocol'));
      return this.abort('write error', fail('save'));
    }
    s.sink = null;
    this.sendText({ t: 'done' });
    this.finished = true;
    s.bytes = this.pos;
    this.end(null);
  }
}
