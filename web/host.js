// The sharing host in the page: a new share registered at this service, and for every receiver
// the same conversation as the program's host (greeting, proof through the guessing throttle,
// sealed offer, approval, a slot, "go", the link and sealed chunks). The service relays only
// sealed signaling and never sees the share's key.
import * as P from './proto.js';
import { FileContent, ZipContent } from './zipwriter.js';

const td = new TextDecoder();
const te = new TextEncoder();

export const LIMITS = {
  authWait: 60e3, // "auth" after "hello"
  offerWait: 600e3, // "offer" after "go"
  linkWait: 90e3, // the data channel open after the answer
  stallWait: 120e3, // a chunk out, or "done" after the last one
  lostWait: 15e3, // the link down after it was up
  holdLimit: 600e3, // a throttled receiver waits at most this long
  waitRepeat: 60e3, // and hears "wait" this often
  keepalive: 25e3,
};
const MAX_WAITING = 64; // relayed messages a session holds before it is ended
const HIGH_WATER = 1048576;
const LOW_WATER = 262144;
const IN_FLIGHT = 4; // chunks sealed ahead of the channel

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Cancelled extends Error {
  constructor(why) {
    super(why || 'cancelled');
    this.cancelled = true;
  }
}

// After five failed proofs within 24 hours every further attempt waits, one at a time, for a
// delay that doubles from 10 seconds up to five minutes.
export class Throttle {
  constructor(now = () => Date.now(), delay = sleep) {
    this.now = now;
    this.delay = delay;
    this.failures = [];
    this.total = 0;
    this.inflight = 0;
    this.last = null;
    this.turn = Promise.resolve();
  }
  prune(now) {
    while (this.failures.length && now - this.failures[0] >= 24 * 3600e3) this.failures.shift();
  }
  finish(ok, inflight, waited) {
    const now = this.now();
    if (inflight) this.inflight--;
    if (!ok) {
      this.prune(now);
      this.failures.push(now);
      this.total++;
    }
    if (waited) this.last = now;
    return { accepted: ok, total: this.total };
  }
  // attempt() verifies the proof; hold(promise) waits for it while the receiver is kept told
  // to wait, and throws when the receiver goes or waited too long.
  async check(arrival, hold, attempt) {
    this.prune(this.now());
    if (this.failures.length + this.inflight < 5) {
      this.inflight++;
      let ok;
      try {
        ok = await attempt();
      } catch (e) {
        this.inflight--;
        throw e;
      }
      return this.finish(ok, true, false);
    }
    let give;
    const mine = new Promise((r) => (give = r));
    const before = this.turn;
    this.turn = before.then(() => mine);
    try {
      await hold(before);
      const now = this.now();
      this.prune(now);
      const n = this.inflight + this.failures.length;
      const base = this.last !== null && this.last > arrival ? this.last : arrival;
      if (n < 5) return this.finish(await attempt(), false, false);
      const over = n - 5;
      const delay = over < 5 ? 10e3 * 2 ** over : 300e3;
      const remaining = base + delay - now;
      if (remaining > 0) await hold(this.delay(remaining));
      return this.finish(await attempt(), false, true);
    } finally {
      give();
    }
  }
}

// Messages for one session in arrival order; next() waits with a time limit.
class Inbox {
  constructor() {
    this.items = [];
    this.signals = 0;
    this.waiters = new Set();
  }
  poke() {
    for (const w of this.waiters) w();
  }
  post(ev) {
    if (ev.kind === 'sig') {
      if (this.signals >= MAX_WAITING) return false;
      this.signals++;
    }
    this.items.push(ev);
    this.poke();
    return true;
  }
  take() {
    const ev = this.items.shift();
    if (ev && ev.kind === 'sig') this.signals--;
    return ev;
  }
  // Resolves when something is waiting, the session ends, or ms passed; takes nothing.
  wait(ms) {
    if (this.items.length) return Promise.resolve();
    return new Promise((resolve) => {
      let timer;
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(done);
        resolve();
      };
      this.waiters.add(done);
      if (ms !== Infinity) timer = setTimeout(done, Math.max(0, ms));
    });
  }
  // The next event, or null when ms passed first (Infinity: no limit).
  async next(ms, session) {
    const deadline = Date.now() + ms;
    for (;;) {
      if (session.cancelledBy) throw session.cancelledBy;
      if (this.items.length) return this.take();
      const left = deadline - Date.now();
      if (left <= 0) return null;
      await this.wait(left);
    }
  }
}

// The page's share: files picked, options chosen; start() registers it and serves until it
// ends. onChange() is called whenever what the page shows may have changed.
export class PageHost {
  constructor({ base, files, password = '', downloads = 1, approve = false, from = '', onChange = () => {}, limits = {} }) {
    this.base = base.replace(/\/+$/, '');
    this.files = files;
    this.password = password;
    this.maxDownloads = downloads;
    this.approveEach = approve;
    this.from = from.trim();
    this.onChange = onChange;
    this.limits = { ...LIMITS, ...limits };
    this.state = 'creating'; // creating, sharing, ended
    this.end = ''; // limit, failed, replaced, stopped
    this.online = false;
    this.offline = false;
    this.link = '';
    this.attempts = 0;
    this.completed = 0;
    this.active = 0;
    this.stopped = false;
    this.sessions = new Map();
    this.rows = new Map(); // sid -> the receiver's row
    this.order = [];
    this.throttle = new Throttle();
    this.ws = null;
  }

  // The share, its keys and what every receiver is offered.
  async prepare() {
    this.id = P.randomBytes(16);
    this.secret = P.randomBytes(32);
    this.regKey = P.randomBytes(32);
    this.idText = P.b64uEncode(this.id);
    this.keys = await P.deriveKeys(this.id, this.secret, this.password);
    const names = P.canonicalNames(this.files.map((f) => f.name));
    if (this.files.length === 1) {
      const f = this.files[0];
      this.meta = { name: names[0], size: f.size, mime: P.normalizeMime(f.type || '') };
      this.fid = P.b64uEncode(P.randomBytes(16));
      this.parts = [];
      this.open = (start) => new FileContent(f, f.size, start);
    } else {
      this.list = names.map((name, i) => ({ name, size: this.files[i].size }));
      this.parts = P.padFiles(this.list);
      this.meta = { name: `${this.list.length} files.zip`, size: P.zipSize(this.list), mime: 'application/zip' };
      this.fid = '';
      const sources = this.list.map((e, i) => ({ ...e, file: this.files[i] }));
      this.open = () => new ZipContent(sources);
    }
    const host = new URL(this.base).host;
    this.link = `https://${host}/s/${this.idText}#${P.b64uEncode(this.secret)}`;
    if (new URL(this.base).protocol === 'http:') this.link = `http://${host}/s/${this.idText}#${P.b64uEncode(this.secret)}`;
  }

  async start() {
    await this.prepare();
    this.state = 'sharing';
    this.changed();
    this.running = this.run();
    return this.running;
  }

  changed() {
    try {
      this.onChange(this);
    } catch (e) {
      console.error(e);
    }
  }

  // Registers, and again with back-off (1 s doubling to 30 s) whenever the connection is lost.
  async run() {
    let backoff = 1000;
    for (;;) {
      if (this.stopped) break;
      let conn;
      try {
        conn = await this.dial();
      } catch (err) {
        if (this.stopped) break;
        if (err.code === 'forbidden' || err.code === 'busy') return this.finish('failed');
        this.setOnline(false);
        await this.nap(backoff);
        backoff = Math.min(backoff * 2, 30e3);
        continue;
      }
      this.setOnline(true);
      const err = await this.serve(conn);
      if (this.stopped) break;
      if (err && (err.code === 'replaced' || err.code === 'forbidden')) {
        return this.finish(err.code === 'replaced' ? 'replaced' : 'failed');
      }
      // Sessions still setting up cannot go on without the relay; transfers can.
      for (const s of this.sessions.values()) if (!s.transferring) s.cancel(new Cancelled('connection to the service lost'));
      this.setOnline(false);
      await this.nap(1000);
      backoff = 2000;
    }
    return this.finish(this.end || 'stopped');
  }

  setOnline(on) {
    this.online = on;
    this.offline = !on;
    this.changed();
  }

  nap(ms) {
    return new Promise((r) => {
      const t = setTimeout(r, ms);
      this.wakeNap = () => {
        clearTimeout(t);
        r();
      };
    });
  }

  // The socket, registered: resolves after "ready".
  dial() {
    return new Promise((resolve, reject) => {
      const url = this.base.replace(/^http/, 'ws') + '/v1/host?share=' + this.idText;
      let ws;
      try {
        ws = new WebSocket(url);
      } catch (e) {
        reject(e);
        return;
      }
      const timer = setTimeout(() => {
        ws.close();
        reject(new P.ProtoError('connect to rendezvous: timed out'));
      }, 20e3);
      let ready = false;
      ws.onopen = () => ws.send(P.encodeMsg({ t: 'register', reg: P.b64uEncode(this.regKey) }));
      ws.onmessage = (e) => {
        if (ready || typeof e.data !== 'string') return;
        let m;
        try {
          m = P.decodeMsg(e.data);
        } catch {
          return;
        }
        if (m.t === 'pong') return;
        clearTimeout(timer);
        ready = true;
        if (m.t === 'error') {
          ws.close();
          reject(new P.ProtoError('rendezvous: ' + (m.code || ''), m.code || ''));
        } else if (m.t !== 'ready') {
          ws.close();
          reject(new P.ProtoError(`unexpected first message "${m.t}"`));
        } else {
          resolve(ws);
        }
      };
      ws.onclose = () => {
        clearTimeout(timer);
        if (!ready) reject(new P.ProtoError('connect to rendezvous: closed'));
      };
    });
  }

  // Reads the service's messages until the connection ends; returns what ended it.
  serve(ws) {
    this.ws = ws;
    return new Promise((resolve) => {
      const ping = setInterval(() => {
        try {
          ws.send('{"t":"ping"}');
        } catch {
          /* the close follows */
        }
      }, this.limits.keepalive);
      let endErr = null;
      ws.onmessage = (e) => {
        if (typeof e.data !== 'string') return;
        if (e.data.length > 65536) {
          ws.close();
          return;
        }
        let m;
        try {
          m = P.decodeMsg(e.data);
        } catch {
          endErr = new P.ProtoError('rendezvous sent malformed message');
          ws.close();
          return;
        }
        if (m.t === 'pong') return;
        if (m.t === 'error') {
          endErr = new P.ProtoError('rendezvous: ' + (m.code || ''), m.code || '');
          ws.close();
          return;
        }
        this.relayed(m);
      };
      ws.onclose = () => {
        clearInterval(ping);
        if (this.ws === ws) this.ws = null;
        resolve(endErr);
      };
      this.closeConn = () => ws.close(1000, 'bye');
    });
  }

  send(m) {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(P.encodeMsg(m));
    return true;
  }

  relayed(m) {
    if (m.t === 'join') {
      if (m.sid) this.startSession(m);
      return;
    }
    const s = m.sid ? this.sessions.get(m.sid) : null;
    if (m.t === 'leave') {
      if (s) s.deliver({ t: 'leave' });
      return;
    }
    if (m.t !== 'sig') return;
    if (!s) {
      this.send({ t: 'leave', sid: m.sid });
      return;
    }
    let inner;
    try {
      inner = P.decodePayload(m.d);
    } catch {
      inner = { t: 'error', code: 'protocol' };
    }
    s.deliver(inner);
  }

  startSession(join) {
    if (this.sessions.has(join.sid)) return;
    const s = new HostSession(this, join.sid, join.ice || []);
    this.sessions.set(join.sid, s);
    s.run().finally(() => {
      if (this.sessions.get(join.sid) === s) this.sessions.delete(join.sid);
      this.changed();
    });
  }

  refusal() {
    if (this.stopped) return 'expired';
    if (this.maxDownloads > 0 && this.completed + this.active >= this.maxDownloads) return this.active > 0 ? 'busy' : 'expired';
    return '';
  }

  admit() {
    const code = this.refusal();
    if (!code) this.active++;
    return code;
  }

  release(completed) {
    this.active--;
    if (completed) {
      this.completed++;
      if (this.maxDownloads > 0 && this.completed >= this.maxDownloads && !this.stopped) {
        this.stopped = true;
        this.end = 'limit';
        this.closeSignaling();
      }
    }
    this.changed();
  }

  closeSignaling() {
    // Receivers still being greeted have nothing to wait for.
    for (const s of this.sessions.values()) if (!s.transferring) s.cancel(new Cancelled('the share ended'));
    if (this.wakeNap) this.wakeNap();
    if (this.closeConn) this.closeConn();
  }

  // Ends the share now; a running transfer is told "cancelled".
  stop() {
    if (this.state === 'ended') return;
    if (!this.stopped) this.end = 'stopped';
    this.stopped = true;
    for (const s of this.sessions.values()) s.cancel(new Cancelled('stopped'));
    if (this.wakeNap) this.wakeNap();
    if (this.closeConn) this.closeConn();
    this.changed();
  }

  async finish(end) {
    this.stopped = true;
    if (!this.end || end !== 'stopped') this.end = end;
    // Let running transfers end (the limit lets the last one finish).
    while ([...this.sessions.values()].some((s) => s.transferring)) await sleep(200);
    this.state = 'ended';
    this.online = false;
    if (this.closeConn) this.closeConn();
    this.changed();
  }

  // ---- the view ----

  row(sid) {
    let r = this.rows.get(sid);
    if (!r) {
      r = { sid, state: 'joined', code: '', bytes: 0, total: 0, detail: '', started: 0, took: 0, decide: null };
      this.rows.set(sid, r);
      this.order.push(sid);
    }
    return r;
  }
  setRow(sid, patch) {
    Object.assign(this.row(sid), patch);
    this.changed();
  }
  // Rows that tell only of a refusal go after a while, as in the window.
  lingerRow(sid, ms = 20e3) {
    setTimeout(() => {
      const r = this.rows.get(sid);
      if (!r || this.sessions.has(sid)) return;
      this.rows.delete(sid);
      this.order = this.order.filter((x) => x !== sid);
      this.changed();
    }, ms);
  }
  receivers() {
    return this.order.map((sid) => this.rows.get(sid)).filter((r) => r && r.state !== 'joined');
  }
  transferring() {
    return [...this.sessions.values()].some((s) => s.transferring);
  }
}

// One receiver's session, from "hello" to the last chunk.
class HostSession {
  constructor(host, sid, ice) {
    this.h = host;
    this.sid = sid;
    this.ice = ice
      .map((s) => ({ urls: (s.urls || []).filter((u) => typeof u === 'string') }))
      .filter((s) => s.urls.length);
    this.inbox = new Inbox();
    this.cancelledBy = null;
    this.transferring = false;
    this.left = false;
    this.pc = null;
    this.dc = null;
  }

  cancel(err) {
    if (this.cancelledBy) return;
    this.cancelledBy = err || new Cancelled();
    this.inbox.poke();
    if (this.decide) this.decide(false);
  }

  deliver(m) {
    if (m.t === 'leave') {
      this.left = true;
      if (this.decide) this.decide(false);
    }
    // A receiver that floods its session ends that session, never the host.
    if (!this.inbox.post({ kind: 'sig', m })) this.cancel(new Cancelled('too many messages'));
  }

  sig(m) {
    return this.h.send({ t: 'sig', sid: this.sid, d: P.encodeMsg(m) });
  }

  sendLeave() {
    this.h.send({ t: 'leave', sid: this.sid });
  }

  async sealed(m) {
    return this.sealedText(P.encodeMsg(m));
  }

  // Envelopes must go out in the order of their counters: each waits for the one before, as
  // two encryptions need not finish in the order they began.
  sealedText(text) {
    const sealing = this.sealer.seal(te.encode(text));
    const sent = (this.sealChain || Promise.resolve()).then(() => sealing).then((c) => {
      this.sig({ t: 'enc', c });
    });
    this.sealChain = sent.catch(() => {});
    return sent;
  }

  async refuse(code) {
    await this.sealed({ t: 'error', code }).catch(() => {});
    this.sendLeave();
    const state = { busy: 'busy', denied: 'declined', expired: 'used_up' }[code] || 'failed';
    this.h.setRow(this.sid, { state, detail: code });
    this.h.lingerRow(this.sid);
    this.refused = true;
    return P.sessionError(code);
  }

  // The next relayed message within ms; "leave" ends the session.
  async next(ms) {
    const deadline = Date.now() + ms;
    for (;;) {
      const ev = await this.inbox.next(Math.max(0, deadline - Date.now()), this);
      if (!ev) throw P.sessionError('timeout');
      if (ev.kind !== 'sig') continue;
      if (ev.m.t === 'leave') throw new P.ProtoError('joiner left', 'left');
      return ev.m;
    }
  }

  async openSealed(m) {
    if (m.t === 'leave') throw new P.ProtoError('joiner left', 'left');
    if (m.t !== 'enc') return null;
    let plain;
    try {
      plain = await this.opener.open(m.c || '');
    } catch {
      throw P.sessionError('protocol');
    }
    try {
      return P.decodeMsg(td.decode(plain));
    } catch {
      throw P.sessionError('protocol');
    }
  }

  async run() {
    let err = null;
    try {
      await this.handshake();
    } catch (e) {
      err = e;
    } finally {
      this.close();
    }
    const h = this.h;
    if (!err) return;
    if (this.refused) return;
    if (err.code === 'left') {
      if (h.rows.has(this.sid)) {
        h.setRow(this.sid, { state: this.started ? 'lost' : 'left' });
        h.lingerRow(this.sid);
      }
      return;
    }
    if (err.cancelled && !this.started) {
      if (h.rows.has(this.sid)) h.setRow(this.sid, { state: 'failed', detail: 'stopped' });
      if (err.message === 'too many messages') this.sendLeave();
      return;
    }
    const code = err.code || '';
    let state = 'failed';
    if (code === 'paused') state = 'they_paused';
    else if (code === 'cancelled') state = 'they_cancelled';
    else if (code === 'no_direct') state = 'no_direct';
    else if (code === 'connection_lost') state = 'lost';
    if (this.started || h.rows.has(this.sid) || state === 'no_direct') {
      h.setRow(this.sid, { state, detail: code || (err.cancelled ? 'stopped' : 'other') });
    }
    // The service keeps the receiver's slot until told.
    this.sendLeave();
  }

  async handshake() {
    const h = this.h;
    this.hostNonce = P.randomBytes(16);
    this.sig({ t: 'hello', v: 1, pw: !!h.password, n: P.b64uEncode(this.hostNonce) });
    const arrival = Date.now();
    let auth;
    try {
      auth = await this.next(h.limits.authWait);
    } catch (e) {
      if (e.code === 'timeout') this.sendLeave();
      throw e;
    }
    const rn = auth.t === 'auth' ? P.b64uDecode(auth.n || '') : null;
    const proof = auth.t === 'auth' ? P.b64uDecode(auth.p || '') : null;
    if (!rn || rn.length !== 16 || !proof) {
      this.sig({ t: 'error', code: 'protocol' });
      this.sendLeave();
      throw P.sessionError('protocol');
    }
    this.recvNonce = rn;
    const verdict = await h.throttle.check(arrival, (p) => this.hold(p), () =>
      P.verifyProof(h.keys.auth, P.PROTOCOL_VERSION, !!h.password, this.hostNonce, rn, proof));
    if (!verdict.accepted) {
      h.attempts = verdict.total;
      h.setRow(this.sid, { state: 'wrong_password' });
      h.lingerRow(this.sid);
      this.refused = true;
      this.sig({ t: 'error', code: 'bad_auth' });
      this.sendLeave();
      throw P.sessionError('bad_auth');
    }

    // The session keys; then the offer and the file list, sealed.
    this.keys = await P.deriveSession(h.keys.root, this.hostNonce, rn);
    const codeNonce = P.randomBytes(16);
    this.code = await P.matchingCode(this.keys.sas, codeNonce);
    this.sealer = new P.EnvelopeSealer(this.keys.sig, P.FROM_SENDER);
    this.opener = new P.EnvelopeOpener(this.keys.sig, P.FROM_RECEIVER);
    const meta = P.padMeta({
      ...h.meta, chunk: P.CHUNK, from: h.from, approval: h.approveEach, sas: P.b64uEncode(codeNonce),
      files: h.list ? h.list.length : 0, fid: h.fid,
    });
    await this.sealedText(meta);
    for (const part of h.parts) await this.sealedText(part);

    if (h.approveEach) {
      const code = h.refusal();
      if (code) throw await this.refuse(code);
      const yes = await new Promise((resolve) => {
        this.decide = resolve;
        h.setRow(this.sid, { state: 'ask', code: this.code, decide: (ok) => resolve(ok) });
      });
      this.decide = null;
      h.row(this.sid).decide = null;
      if (!yes) {
        if (this.left) throw new P.ProtoError('joiner left', 'left');
        if (this.cancelledBy) throw this.cancelledBy;
        throw await this.refuse('denied');
      }
      h.setRow(this.sid, { state: 'approved' });
    }

    const code = h.admit();
    if (code) throw await this.refuse(code);
    let completed = false;
    try {
      await this.sealed({ t: 'go', ice: this.ice });
      const offer = await this.awaitOffer();
      await this.transfer(offer);
      completed = true;
    } finally {
      h.release(completed);
    }
  }

  // Keeps a throttled receiver told to wait while p is pending; gives up after the hold limit.
  async hold(p) {
    const limit = Date.now() + this.h.limits.holdLimit;
    let settled = false;
    p.then(() => (settled = true), () => (settled = true));
    let due = 0;
    for (;;) {
      if (settled) return;
      const now = Date.now();
      if (now >= limit) {
        this.sig({ t: 'error', code: 'timeout' });
        this.sendLeave();
        throw P.sessionError('timeout');
      }
      if (now >= due) {
        this.sig({ t: 'wait' });
        due = now + this.h.limits.waitRepeat;
      }
      // Whatever the receiver says while it waits only starts the wait's repeat over.
      await Promise.race([p.then(() => null, () => null), this.inbox.wait(Math.min(due, limit) - now)]);
      if (this.cancelledBy) throw this.cancelledBy;
      let ev;
      while (!settled && (ev = this.inbox.take())) {
        if (ev.kind !== 'sig') continue;
        if (ev.m.t === 'leave') throw new P.ProtoError('joiner left', 'left');
        due = Date.now() + this.h.limits.waitRepeat;
      }
    }
  }

  async awaitOffer() {
    let deadline = Date.now() + this.h.limits.offerWait;
    for (;;) {
      const ev = await this.inbox.next(Math.max(0, deadline - Date.now()), this);
      if (!ev) throw P.sessionError('timeout');
      if (ev.kind !== 'sig') continue;
      const m = await this.openSealed(ev.m);
      if (!m) continue;
      if (m.t === 'error') throw P.sessionError(m.code || 'protocol');
      if (m.t === 'offer') return m;
      // Anything else the receiver says before its offer is not ours to act on; the wait
      // starts over as the program's does only for what moves the set-up on.
    }
  }

  close() {
    this.closed = true;
    this.transferring = false;
    if (this.stallTimer) clearInterval(this.stallTimer);
    if (this.pc) {
      try {
        this.pc.close();
      } catch {
        /* already closed */
      }
    }
  }

  async transfer(offer) {
    const h = this.h;
    let start = 0;
    if (h.fid && offer.start !== undefined && offer.start > 0) {
      if (h.meta.size < 0 || offer.start > P.lastChunk(h.meta.size)) throw P.sessionError('protocol');
      start = offer.start;
    }
    this.start = start;
    if (h.rows.has(this.sid) || !h.approveEach) h.setRow(this.sid, { state: 'connecting', code: this.code, total: h.meta.size });

    const pc = new RTCPeerConnection({ iceServers: this.ice });
    this.pc = pc;
    const dc = pc.createDataChannel('quillfen', { negotiated: true, id: 0, ordered: true });
    this.dc = dc;
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = LOW_WATER;
    const post = (ev) => this.inbox.post(ev);
    dc.onopen = () => post({ kind: 'open' });
    dc.onmessage = (e) => post({ kind: 'dc', data: e.data });
    dc.onclose = () => post({ kind: 'state', state: 'closed' });
    pc.onconnectionstatechange = () => post({ kind: 'state', state: pc.connectionState });
    pc.onicecandidate = (e) => {
      if (this.closed) return;
      if (!e.candidate || !e.candidate.candidate) {
        if (!e.candidate) this.sealed({ t: 'ice-done' }).catch(() => {});
        return;
      }
      const m = { t: 'ice', cand: e.candidate.candidate };
      if (e.candidate.sdpMid) m.mid = e.candidate.sdpMid;
      if (e.candidate.sdpMLineIndex !== null && e.candidate.sdpMLineIndex !== undefined) m.mline = e.candidate.sdpMLineIndex;
      this.sealed(m).catch(() => {});
    };
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp || '' });
    } catch {
      throw await this.refuse('protocol');
    }
    await pc.setLocalDescription(await pc.createAnswer());
    await this.sealed({ t: 'answer', sdp: pc.localDescription.sdp });

    const linkDeadline = Date.now() + h.limits.linkWait;
    this.started = false;
    let streamed = false;
    let doneSeen = false;
    let downSince = 0;
    this.lastOut = Date.now();
    const finishDone = () => {
      h.setRow(this.sid, { state: 'done', bytes: h.meta.size, took: Date.now() - this.t0 });
    };
    for (;;) {
      let wait;
      if (!this.started) wait = linkDeadline - Date.now();
      else if (streamed && doneSeen) wait = Infinity;
      else wait = this.lastOut + h.limits.stallWait - Date.now();
      if (downSince) wait = Math.min(wait, downSince + h.limits.lostWait - Date.now());
      let ev;
      try {
        ev = await this.inbox.next(Math.max(0, wait), this);
      } catch (e) {
        if (this.started) await this.sendAbort('cancelled');
        throw e;
      }
      if (!ev) {
        if (downSince && Date.now() >= downSince + h.limits.lostWait) throw P.sessionError('connection_lost');
        if (!this.started && Date.now() >= linkDeadline) throw P.sessionError('no_direct');
        // A receiver that stops reading, or never confirms, must not hold its slot for ever.
        if (this.started && Date.now() >= this.lastOut + h.limits.stallWait) throw P.sessionError('timeout');
        continue;
      }
      if (ev.kind === 'sig') {
        const m = ev.m;
        if (m.t === 'enc') {
          let sm;
          try {
            sm = await this.openSealed(m);
          } catch (e) {
            if (!this.started) throw e;
            continue;
          }
          if (!sm) continue;
          if (sm.t === 'error' && !this.started) throw P.sessionError(sm.code || 'protocol');
          if (sm.t === 'ice' && sm.cand) {
            const c = { candidate: sm.cand };
            c.sdpMid = sm.mid || '0';
            c.sdpMLineIndex = sm.mline ?? 0;
            pc.addIceCandidate(c).catch(() => {});
          }
        } else if (m.t === 'error' && !this.started) {
          throw P.sessionError(m.code || 'protocol');
        } else if (m.t === 'leave' && !this.started) {
          throw new P.ProtoError('joiner left', 'left');
        }
      } else if (ev.kind === 'open') {
        if (this.started) continue;
        this.started = true;
        this.transferring = true;
        this.t0 = Date.now();
        h.setRow(this.sid, { state: 'sending', bytes: start * P.CHUNK, started: this.t0 });
        let content;
        try {
          content = h.open(start);
        } catch (e) {
          await this.sendAbort('cannot open file');
          throw e;
        }
        this.stream(content, start).then(
          () => post({ kind: 'stream' }),
          (err) => post({ kind: 'stream', err }),
        );
      } else if (ev.kind === 'stream') {
        if (!ev.err) {
          streamed = true;
          this.lastOut = Date.now();
          if (doneSeen) return finishDone();
          continue;
        }
        if (this.cancelledBy) {
          await this.sendAbort('cancelled');
          throw this.cancelledBy;
        }
        await this.sendAbort('read error');
        throw ev.err;
      } else if (ev.kind === 'dc') {
        if (typeof ev.data !== 'string') continue;
        let m;
        try {
          m = P.decodeMsg(ev.data);
        } catch {
          continue;
        }
        if (m.t === 'abort') {
          const reason = m.reason || '';
          if (['paused', 'cancelled', 'protocol'].includes(reason)) throw P.sessionError(reason);
          throw new P.ProtoError(`the receiver stopped the transfer: ${reason}`, 'receiver');
        }
        if (m.t === 'progress' && m.bytes !== undefined) {
          // The receiver's count is only shown, and only when it can be true.
          if (m.bytes >= 0 && m.bytes <= h.meta.size) h.setRow(this.sid, { bytes: Math.max(m.bytes, 0), shown: m.bytes });
        } else if (m.t === 'done') {
          // A download counts only once everything went out.
          if (streamed) return finishDone();
          doneSeen = true;
        }
      } else if (ev.kind === 'state') {
        const st = ev.state;
        if (!this.started) {
          if (st === 'failed') throw P.sessionError('no_direct');
          if (st === 'closed') throw P.sessionError('protocol');
          continue;
        }
        if (st === 'failed' || st === 'closed') throw P.sessionError('connection_lost');
        if (st === 'disconnected') {
          if (!downSince) {
            downSince = Date.now();
            h.setRow(this.sid, { state: 'interrupted' });
          }
        } else if (st === 'connected' && downSince) {
          downSince = 0;
          h.setRow(this.sid, { state: 'sending' });
        }
      }
    }
  }

  // Sealed chunks from `start`, a few sealed ahead, never more than about 1 MiB queued.
  async stream(content, start) {
    const dc = this.dc;
    const sealer = new P.ChunkSealer(this.keys.file);
    let index = start;
    let produced = false;
    const ahead = [];
    let pos = start * P.CHUNK;
    for (;;) {
      while (!produced && ahead.length < IN_FLIGHT) {
        const { data, last } = await content.next();
        if (index > 4294967295) throw new P.ProtoError('chunk index overflow');
        ahead.push(sealer.seal(index, last ? 1 : 0, data).then((frame) => ({ frame, last, n: data.length })));
        index++;
        produced = last;
      }
      const { frame, last, n } = await ahead.shift();
      if (this.cancelledBy) throw this.cancelledBy;
      if (dc.bufferedAmount > HIGH_WATER) {
        while (dc.bufferedAmount > LOW_WATER) {
          await new Promise((r) => {
            const t = setTimeout(r, 100);
            dc.onbufferedamountlow = () => {
              clearTimeout(t);
              r();
            };
          });
          if (this.cancelledBy) throw this.cancelledBy;
          if (dc.readyState !== 'open') throw new P.ProtoError('the channel closed');
        }
      }
      if (dc.readyState !== 'open') throw new P.ProtoError('the channel closed');
      dc.send(frame);
      pos += n;
      this.bytesSent = pos;
      this.lastOut = Date.now();
      if (last) return;
    }
  }

  // "abort" on the channel, then a moment for it to leave.
  async sendAbort(reason) {
    const dc = this.dc;
    if (!dc || dc.readyState !== 'open') return;
    try {
      dc.send(JSON.stringify({ t: 'abort', reason }));
    } catch {
      return;
    }
    const end = Date.now() + 3000;
    while (dc.bufferedAmount > 0 && Date.now() < end && dc.readyState === 'open') await sleep(10);
  }
}
