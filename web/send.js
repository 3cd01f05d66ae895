// The send page: pick files, choose options, and share them from this tab. The tab is the host:
// it must stay open while the link is shared.
import { PageHost } from './host.js';

const F = globalThis.QuillfenFormat;
const QR = globalThis.QuillfenQR;
const $ = (id) => document.getElementById(id);
const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};
const motionOK = () => !matchMedia('(prefers-reduced-motion: reduce)').matches;
const SERVICE_HOST = location.host;
const MAX_SHOWN = 4;

let picked = []; // File objects, in order
let host = null;
let screen = 'home';
let showAll = false;
let qrOpen = false;
let qrFor = '';
const opts = { dl: '1', custom: 2, approve: false, pw: false };
const rows = new Map();
const asked = new Set();
const speeds = F.makeSpeeds();
let wakeLock = null;

// ---- screens ----

function show(name) {
  screen = name;
  for (const s of ['home', 'send', 'link-screen']) $(s).hidden = s !== name;
  document.body.dataset.screen = name === 'link-screen' ? 'link' : name;
  $('back').hidden = name !== 'send';
  if (name !== 'link-screen') setField('', null);
  const title = { home: 'hero-title', send: 'send-title', 'link-screen': 'link-title' }[name];
  if (title) $(title).focus({ preventScroll: true });
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  t.classList.remove('in');
  void t.offsetWidth;
  t.classList.add('in');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => (t.hidden = true), 2400);
}

function confirmDialog(title, body, keep, confirm) {
  return new Promise((resolve) => {
    const d = $('dialog');
    $('dlg-title').textContent = title;
    $('dlg-body').textContent = body;
    $('dlg-keep').textContent = keep;
    $('dlg-confirm').textContent = confirm;
    const done = (v) => {
      $('dlg-keep').onclick = $('dlg-confirm').onclick = null;
      d.onclose = null;
      if (d.open) d.close();
      resolve(v);
    };
    $('dlg-keep').onclick = () => done(false);
    $('dlg-confirm').onclick = () => done(true);
    d.onclose = () => done(false);
    d.showModal();
  });
}

// ---- picking ----

const sharingNow = () => host && host.state !== 'ended';

function addFiles(list) {
  if (sharingNow()) {
    note('home-note', 'Stop sharing first, then choose the next files.');
    return;
  }
  let dropped = 0, empty = [];
  const seen = new Set(picked.map((f) => f.name + '\u0000' + f.size + '\u0000' + f.lastModified));
  for (const f of list) {
    const key = f.name + '\u0000' + f.size + '\u0000' + f.lastModified;
    if (seen.has(key)) continue;
    if (f.size === 0 && f.type === '' && !f.name.includes('.')) {
      // A dropped folder shows up as an empty entry without a type.
      empty.push({ folder: true });
      continue;
    }
    if (f.size === 0) {
      empty.push(f);
      continue;
    }
    if (picked.length >= F.MAX_FILES) {
      dropped++;
      continue;
    }
    seen.add(key);
    picked.push(f);
  }
  // The window's notes of a pick, in its words.
  const folders = empty.filter((e) => e.folder).length;
  const zero = empty.filter((e) => !e.folder).map((e) => e.name);
  const text = F.pickNotes({ folders, empty: zero }, dropped);
  if (picked.length) {
    note('home-note', '');
    note('send-note', text);
    drawFiles();
    if (screen !== 'send') show('send');
  } else {
    note('home-note', text);
  }
}

function note(id, text) {
  $(id).textContent = text;
  $(id).hidden = !text;
}

const svgX = () => {
  const ns = 'http://www.w3.org/2000/svg';
  const s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', 'M6 6l12 12M18 6L6 18');
  s.appendChild(p);
  return s;
};

function drawFiles() {
  const ul = $('file-list');
  ul.textContent = '';
  const many = picked.length > MAX_SHOWN && !showAll;
  const shown = many ? picked.slice(0, 3) : picked;
  shown.forEach((f) => {
    const li = el('li', 'file-row');
    li.appendChild(el('span', 'tag', F.extension(f.name)));
    const name = el('span', 'fname');
    const { head, tail } = F.splitName(f.name);
    name.append(el('span', 'head', head), el('span', 'tail', tail));
    name.title = f.name;
    li.appendChild(name);
    li.appendChild(el('span', 'fsize', F.size(f.size)));
    const x = el('button', 'x');
    x.type = 'button';
    x.setAttribute('aria-label', 'Remove ' + f.name);
    x.appendChild(svgX());
    x.addEventListener('click', () => {
      picked = picked.filter((p) => p !== f);
      if (!picked.length) {
        show('home');
        return;
      }
      drawFiles();
    });
    li.appendChild(x);
    ul.appendChild(li);
  });
  $('file-more').hidden = !many;
  if (many) $('file-more').textContent = F.group(picked.length - 3) + ' more';
  const total = picked.reduce((a, f) => a + f.size, 0);
  $('files-total').textContent = picked.length > 1 ? F.group(picked.length) + ' files · ' + F.size(total) : '';
  drawSummary();
}

// ---- options ----

function downloads() {
  if (opts.dl === '1') return 1;
  if (opts.dl === 'none') return 0;
  return opts.custom;
}

function drawSummary() {
  const parts = [F.downloadsCount(downloads())];
  if (opts.approve) parts.push('Approval');
  if (opts.pw) parts.push('Password');
  $('summary-text').textContent = parts.join(' · ');
  $('dl-stepper').hidden = opts.dl !== 'custom';
  $('dl-value').textContent = F.downloadsCount(opts.custom);
  $('dl-minus').setAttribute('aria-disabled', String(opts.custom <= 2));
  $('dl-plus').setAttribute('aria-disabled', String(opts.custom >= 20));
}

function toggleOptions(open) {
  const o = $('options');
  o.hidden = !open;
  $('files-part').hidden = open;
  $('summary').setAttribute('aria-expanded', String(open));
  $('summary-act').textContent = open ? 'Done' : 'Change';
}

// ---- sharing ----

async function create() {
  $('create-error').hidden = true;
  const password = opts.pw ? $('pw').value : '';
  if (opts.pw && !password) {
    $('create-error').textContent = 'Type a password, or turn Password off.';
    $('create-error').hidden = false;
    toggleOptions(true);
    $('pw').focus();
    return;
  }
  $('create').disabled = true;
  host = new PageHost({
    base: location.origin, files: picked.slice(), password, downloads: downloads(), approve: opts.approve,
    from: $('from').value, onChange: () => schedule(),
  });
  try {
    show('link-screen');
    drawLink();
    await host.prepare();
    host.state = 'sharing';
    host.running = host.run();
    $('pw').value = '';
    drawLink();
  } catch (e) {
    console.error(e);
    host = null;
    show('send');
    $('create-error').textContent = "Couldn't create the link. Try again.";
    $('create-error').hidden = false;
  } finally {
    $('create').disabled = false;
  }
}

let drawQueued = false;
function schedule() {
  if (drawQueued) return;
  drawQueued = true;
  setTimeout(() => {
    drawQueued = false;
    drawLink();
  }, 120);
}

function view() {
  if (!host) return { state: '' };
  return {
    state: host.state, end: host.end, online: host.online, offline: host.offline, paused: false,
    link: host.state === 'creating' ? '' : host.link, downloads: host.maxDownloads,
    count: picked.length, receivers: host.receivers(), attempts: host.attempts, completed: host.completed,
  };
}

// The window's words, with what differs in a tab.
function shareStatus(v) {
  const [text, kind] = F.shareStatus(v, SERVICE_HOST);
  if (text === 'Sending. Keep Quillfen open.') return ['Sending. Keep this tab open.', kind];
  return [text, kind];
}

function whoCanOpen(several, approve, password) {
  return F.whoCanOpen(several, approve, password).replace('. Closing Quillfen pauses it. Stop sharing ends it.', '. Closing this tab or Stop sharing ends it.');
}

function setStatus(p, text, kind) {
  p.querySelector('.txt').textContent = text;
  p.dataset.kind = kind;
}

function setField(mode, f) {
  document.body.dataset.field = mode;
  $('field').hidden = !mode;
  if (!mode) return;
  $('field-pct').textContent = mode === 'run' ? Math.floor(f.p * 100) + '%' : '';
  $('field-word').textContent = mode === 'done' ? 'Sent.' : '';
  $('field-line').textContent = f.line || '';
  $('scene').dataset.stage = f.stage || 'wait';
  $('scene').dataset.paused = String(!!f.paused);
  $('scene').style.setProperty('--p', String(f.p || 0));
}

function drawLink() {
  const v = view();
  if (!v.state) return;
  const ended = v.state === 'ended';
  const recv = v.receivers;
  const now = Date.now();
  for (const r of recv) {
    if (F.sendingNow(r)) r.speed = speeds.sample(r.sid, r.bytes, now);
  }
  let title = 'Your link is ready.';
  if (v.state === 'creating' || !v.link) title = 'Creating your link…';
  else if (ended) title = v.end === 'limit' ? 'Sent.' : 'Sharing has stopped.';
  $('link-title').textContent = title;
  const showLink = !!v.link && !ended;
  $('link-badge').hidden = !showLink;
  $('link-block').hidden = !showLink;
  $('link-foot').hidden = !showLink;
  $('send-another').hidden = !ended;
  $('send-another').textContent = picked.length > 1 ? 'Send other files' : 'Send another file';
  if (showLink) {
    $('link-text').value = v.link;
    if (v.link !== qrFor) {
      qrFor = v.link;
      try {
        const sym = QR.encode(v.link);
        const { path, side } = QR.svgPath(sym);
        $('qr-path').setAttribute('d', path);
        $('qr-svg').setAttribute('viewBox', `0 0 ${side} ${side}`);
      } catch {
        $('qr-path').setAttribute('d', '');
      }
    }
  }
  const busy = recv.some((r) => ['ask', 'approved', 'connecting', 'sending', 'interrupted'].includes(r.state));
  $('qr-block').hidden = !qrOpen || busy;
  $('copy-msg').hidden = busy;
  $('toggle-qr').textContent = qrOpen ? 'Hide QR code' : 'Show QR code';
  $('toggle-qr').setAttribute('aria-expanded', String(qrOpen));
  $('link-life').textContent = v.downloads === 0 ? 'Ends when you stop sharing or close this tab.'
    : 'Ends after ' + F.downloadsCount(v.downloads) + ', or when you close this tab.';
  $('who-text').textContent = whoCanOpen(v.count > 1, host.approveEach, !!host.password);
  drawReceivers(recv);
  const [text, kind] = shareStatus(v);
  setStatus($('share-status'), text, kind);
  const strip = F.attemptsStrip(v.attempts);
  $('attempts').hidden = !strip || ended;
  $('attempts-text').textContent = strip;
  const doneLine = F.downloadsDone(v.completed, v.downloads);
  $('done-line').hidden = !doneLine;
  $('done-line').textContent = doneLine;

  // The progress field, from the sending side.
  if (screen === 'link-screen') {
    const run = recv.find(F.sendingNow);
    if (ended && v.end === 'limit') setField('done', { p: 1, stage: 'done' });
    else if (run) {
      const p = run.total > 0 ? Math.min(1, run.bytes / run.total) : 0;
      const line = F.progressLine(run.bytes, run.total, run.state === 'sending' ? run.speed : 0);
      setField('run', { p, line, stage: 'send', paused: run.state === 'interrupted' });
    } else setField('', null);
  }
  holdAwake(recv.some(F.sendingNow));
}

function makeRow(sid) {
  const li = el('li', 'receiver');
  li.dataset.sid = sid;
  const head = el('p', 'status rhead');
  head.appendChild(el('span', 'sq'));
  head.appendChild(el('span', 'txt'));
  li.appendChild(head);
  const appr = el('div', 'approval');
  const wants = el('p', 'wants');
  wants.appendChild(el('span', 'meta', 'Someone wants'));
  const offer = el('span', 'offer');
  wants.appendChild(offer);
  appr.appendChild(wants);
  appr.appendChild(el('p', 'match-title', 'Matching code'));
  const code = el('p', 'code');
  code.setAttribute('aria-live', 'polite');
  appr.appendChild(code);
  appr.appendChild(el('p', 'meta', 'Same code on both screens? Then send.'));
  const btns = el('div', 'actions');
  const yes = el('button', 'btn primary', 'Send');
  yes.type = 'button';
  const no = el('button', 'btn secondary', "Don't send");
  no.type = 'button';
  btns.append(yes, no);
  appr.appendChild(btns);
  li.appendChild(appr);
  const bar = el('progress', 'bar');
  bar.max = 1000;
  bar.setAttribute('aria-label', 'Sent');
  li.appendChild(bar);
  const detail = el('p', 'meta detail');
  li.appendChild(detail);
  const row = { li, head, appr, offer, code, bar, detail, yes, no, r: null };
  const decide = (ok) => {
    const r = row.r && host.rows.get(row.r.sid);
    if (r && r.decide) r.decide(ok);
  };
  yes.addEventListener('click', () => decide(true));
  no.addEventListener('click', () => decide(false));
  return row;
}

function drawReceivers(recv) {
  const list = $('receivers');
  const keep = new Set(recv.map((r) => r.sid));
  for (const [sid, row] of rows) {
    if (!keep.has(sid)) {
      row.li.remove();
      rows.delete(sid);
      speeds.forget(sid);
    }
  }
  let prev = null;
  for (const r of recv) {
    let row = rows.get(r.sid);
    if (!row) {
      row = makeRow(r.sid);
      rows.set(r.sid, row);
    }
    row.r = r;
    const [kind, words, detail] = F.receiverWords({ ...r, total: host.meta.size });
    row.li.dataset.kind = kind;
    row.li.dataset.state = r.state;
    setStatus(row.head, words, kind);
    row.appr.hidden = r.state !== 'ask';
    if (r.state === 'ask') {
      row.offer.textContent = picked.length > 1 ? F.group(picked.length) + ' files' : host.meta.name;
      row.code.textContent = r.code;
    }
    const barOn = ['sending', 'interrupted', 'done'].includes(r.state);
    row.bar.hidden = !barOn;
    const total = host.meta.size;
    row.bar.value = r.state === 'done' ? 1000 : total > 0 ? Math.floor((1000 * r.bytes) / total) : 0;
    let d = detail;
    if (r.state === 'sending') d = F.progressLine(r.bytes, total, r.speed || 0);
    else if (r.state === 'interrupted') d = F.progressLine(r.bytes, total, 0);
    row.detail.textContent = d;
    row.detail.hidden = !d;
    const next = prev ? prev.nextSibling : list.firstChild;
    if (next !== row.li) list.insertBefore(row.li, next);
    prev = row.li;
    if (r.state === 'ask' && !asked.has(r.sid)) {
      asked.add(r.sid);
      row.li.scrollIntoView({ behavior: motionOK() ? 'smooth' : 'auto', block: 'nearest' });
    }
  }
  list.hidden = recv.length === 0;
}

// The screen stays on while a receiver is being sent to, where the browser allows it.
async function holdAwake(on) {
  if (!('wakeLock' in navigator)) return;
  try {
    if (on && !wakeLock && document.visibilityState === 'visible') {
      wakeLock = 'asking';
      const lock = await navigator.wakeLock.request('screen');
      wakeLock = lock;
      lock.addEventListener('release', () => {
        if (wakeLock === lock) wakeLock = null;
      });
    } else if (!on && wakeLock && wakeLock !== 'asking') {
      const lock = wakeLock;
      wakeLock = null;
      await lock.release();
    }
  } catch {
    wakeLock = null;
  }
  document.body.dataset.awake = wakeLock && wakeLock !== 'asking' ? 'true' : 'false';
}

async function stopSharing() {
  const running = host && host.receivers().some(F.sendingNow);
  const ok = await confirmDialog('Stop sharing?',
    running ? 'The link stops working at once, and the transfer that is running now is cut off.' : 'The link stops working at once.',
    'Keep sharing', 'Stop sharing');
  if (ok && host) {
    host.stop();
    drawLink();
  }
}

async function copy(text, words) {
  try {
    await navigator.clipboard.writeText(text);
    toast(words);
  } catch {
    // Without the clipboard the text is selected for the user to copy.
    $('link-text').select();
  }
}

// ---- wiring ----

function wire() {
  $('picker').addEventListener('change', (e) => {
    addFiles([...e.target.files]);
    e.target.value = '';
  });
  $('choose').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      $('picker').click();
    }
  });
  $('add-files').addEventListener('click', () => $('picker').click());
  let depth = 0;
  document.addEventListener('dragenter', (e) => {
    e.preventDefault();
    depth++;
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) document.body.classList.remove('dragging');
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    document.body.classList.remove('dragging');
    const items = [...(e.dataTransfer.items || [])];
    const files = [];
    let folders = 0;
    for (const it of items) {
      const entry = it.webkitGetAsEntry && it.webkitGetAsEntry();
      if (entry && entry.isDirectory) folders++;
      else if (it.kind === 'file') {
        const f = it.getAsFile();
        if (f) files.push(f);
      }
    }
    if (!items.length) files.push(...e.dataTransfer.files);
    addFiles([...files, ...Array.from({ length: folders }, () => new File([], 'folder'))]);
  });
  $('file-more').addEventListener('click', () => {
    showAll = true;
    drawFiles();
  });
  $('summary').addEventListener('click', () => toggleOptions($('options').hidden));
  for (const r of document.querySelectorAll('input[name="dl"]')) {
    r.addEventListener('change', () => {
      opts.dl = r.value;
      drawSummary();
    });
  }
  $('dl-minus').addEventListener('click', () => {
    opts.custom = Math.max(2, opts.custom - 1);
    drawSummary();
  });
  $('dl-plus').addEventListener('click', () => {
    opts.custom = Math.min(20, opts.custom + 1);
    drawSummary();
  });
  $('approve').addEventListener('change', (e) => {
    opts.approve = e.target.checked;
    drawSummary();
  });
  $('pw-on').addEventListener('change', (e) => {
    opts.pw = e.target.checked;
    $('pw-box').hidden = !opts.pw;
    if (opts.pw) $('pw').focus();
    drawSummary();
  });
  $('pw-eye').addEventListener('click', () => {
    const on = $('pw').type === 'password';
    $('pw').type = on ? 'text' : 'password';
    $('pw-eye').setAttribute('aria-pressed', String(on));
    $('pw-eye').setAttribute('aria-label', on ? 'Hide password' : 'Show password');
  });
  $('create').addEventListener('click', create);
  $('start-over').addEventListener('click', () => {
    picked = [];
    show('home');
  });
  $('back').addEventListener('click', () => show('home'));
  $('brand').addEventListener('click', () => show(sharingNow() ? 'link-screen' : picked.length ? 'send' : 'home'));
  $('link-text').addEventListener('focus', (e) => e.target.select());
  $('copy-link').addEventListener('click', () => copy(host.link, 'Link copied.'));
  $('copy-msg').addEventListener('click', () => copy(F.shareMessage(host.link, picked.length > 1), 'Message copied.'));
  $('toggle-qr').addEventListener('click', () => {
    qrOpen = !qrOpen;
    drawLink();
  });
  $('stop-share').addEventListener('click', stopSharing);
  $('attempts-stop').addEventListener('click', stopSharing);
  $('send-another').addEventListener('click', () => {
    host = null;
    picked = [];
    qrOpen = false;
    qrFor = '';
    for (const row of rows.values()) row.li.remove();
    rows.clear();
    show('home');
  });
  // Closing the tab ends the share: the browser asks first.
  window.addEventListener('beforeunload', (e) => {
    if (!sharingNow()) return;
    e.preventDefault();
    e.returnValue = '';
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && host) holdAwake(host.receivers().some(F.sendingNow));
  });
  // Speeds need samples while nothing else changes.
  setInterval(() => {
    if (host && host.receivers().some(F.sendingNow)) drawLink();
  }, 1000);
}

function start() {
  if (!globalThis.crypto || !crypto.subtle || typeof RTCPeerConnection !== 'function' || !window.isSecureContext) {
    $('unsupported').hidden = false;
    $('choose').setAttribute('aria-disabled', 'true');
    $('picker').disabled = true;
    return;
  }
  wire();
  drawSummary();
  show('home');
}

// For the page's tests: the host's state, read-only.
Object.defineProperty(window, 'quillfenSend', { value: { host: () => host, files: () => picked } });

start();
