// The frame of the window's page: state shared by its views, the widgets (toast, copy, dialog,
// QR, file rows, lists), navigation and the progress field. The views (send.js, link.js,
// receive.js, kept.js) and app.js follow it as classic scripts and share window.QuillfenPage.
(function () {
  'use strict';
  const F = window.QuillfenFormat;
  const Q = window.QuillfenPage = {};
  const $ = (id) => document.getElementById(id);
  const DEFAULT_SUPPORT = 'support@quillfen.app';
  const DEFAULT_SERVICE = 'rendezvous.quillfen.app';

  // What the program last pushed, and the screen shown; every view reads it here.
  const S = Q.state = {
    screen: 'home',
    sendView: { state: '', receivers: [], files: [] },
    recvView: { state: '', files: [] },
    keptRows: [],
    keptShares: [],
  };
  let aboutPromise = null;
  const speeds = F.makeSpeeds();

  const call = (name, ...args) => window.quillfen.call(name, ...args);
  // Speed samples of the download, under a key no receiver's session ID can take.
  const RECV = ' download';
  const motionOK = () => !window.matchMedia('(prefers-reduced-motion: reduce)').matches;

  function about() {
    if (!aboutPromise) {
      aboutPromise = call('About').then((a) => a || {}, () => { aboutPromise = null; return {}; });
    }
    return aboutPromise;
  }
  async function supportAddress() { const a = await about(); return a.support || DEFAULT_SUPPORT; }
  function serviceHost() {
    try { if (S.sendView.link) return new URL(S.sendView.link).host; } catch (e) { /* fall back */ }
    return DEFAULT_SERVICE;
  }

  // --- small helpers ---
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function show(e, on) { e.hidden = !on; }
  function setText(e, t) { if (e.textContent !== t) e.textContent = t; }
  function setStatus(p, text, kind) {
    setText(p.querySelector('.txt'), text);
    p.dataset.kind = kind || '';
  }
  function setNote(p, text) { setText(p, text || ''); show(p, !!text); }
  function nameOf(v) { return v.count > 1 ? F.group(v.count) + ' files' : (v.name || ''); }
  function permille(bytes, total) { return total > 0 ? Math.min(1000, Math.max(0, Math.floor(bytes / total * 1000))) : 0; }

  // --- toast ---
  let toastTimer = 0;
  function toast(text) {
    const t = $('toast');
    t.textContent = text;
    t.hidden = false;
    t.classList.remove('in');
    void t.offsetWidth;
    t.classList.add('in');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; t.classList.remove('in'); }, 2600);
  }

  // --- copy with feedback ---
  const copyWords = new WeakMap();
  const copyTimers = new WeakMap();
  async function copy(text, button, label, toastText) {
    let ok = false;
    try { ok = (await call('CopyText', text)) === true; } catch (e) { ok = false; }
    if (!ok) return false;
    const target = label || button;
    if (!copyWords.has(button)) copyWords.set(button, target.textContent);
    target.textContent = '\u2713 Copied';
    button.classList.add('copied');
    clearTimeout(copyTimers.get(button));
    copyTimers.set(button, setTimeout(() => {
      target.textContent = copyWords.get(button);
      copyWords.delete(button);
      button.classList.remove('copied');
    }, 1600));
    if (toastText) toast(toastText);
    return true;
  }

  // --- dialog ---
  let dialogAction = null;
  function ask(title, body, keep, confirm, action) {
    const d = $('dialog');
    $('dlg-title').textContent = title;
    $('dlg-body').textContent = body;
    $('dlg-keep').textContent = keep;
    $('dlg-confirm').textContent = confirm;
    dialogAction = action;
    if (!d.open) d.showModal();
    $('dlg-keep').focus();
  }

  // --- password eye ---
  function eye(input, button) {
    button.addEventListener('click', () => {
      const plain = input.type === 'password';
      input.type = plain ? 'text' : 'password';
      button.setAttribute('aria-pressed', plain ? 'true' : 'false');
      button.setAttribute('aria-label', plain ? 'Hide password' : 'Show password');
    });
  }

  // --- QR ---
  function drawQR(text, svg, path) {
    try {
      const sym = window.QuillfenQR.encode(text);
      const r = window.QuillfenQR.svgPath(sym);
      const d = Array.isArray(r) ? r[0] : (typeof r === 'string' ? r : (r.path !== undefined ? r.path : r.d));
      const side = Array.isArray(r) ? r[1] : (typeof r === 'string' ? sym.size + 8 : (r.side !== undefined ? r.side : r.size));
      svg.setAttribute('viewBox', '0 0 ' + side + ' ' + side);
      path.setAttribute('d', d);
    } catch (e) {
      path.setAttribute('d', '');
    }
  }

  // --- file rows and lists ---
  function fileRow(name, size, remove) {
    const li = el('li', 'file-row');
    li.appendChild(el('span', 'tag', F.extension(name)));
    const n = el('span', 'fname');
    n.title = name;
    const parts = F.splitName(name);
    n.appendChild(el('span', 'head', parts.head));
    n.appendChild(el('span', 'tail', parts.tail));
    li.appendChild(n);
    li.appendChild(el('span', 'fsize', F.size(size)));
    if (remove) {
      const b = el('button', 'x');
      b.type = 'button';
      b.setAttribute('aria-label', 'Remove ' + name);
      b.appendChild(crossIcon());
      b.addEventListener('click', remove);
      li.appendChild(b);
    }
    return li;
  }
  function crossIcon() {
    const ns = 'http://www.w3.org/2000/svg';
    const s = document.createElementNS(ns, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('aria-hidden', 'true');
    s.setAttribute('focusable', 'false');
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', 'M6 6l12 12M18 6L6 18');
    s.appendChild(p);
    return s;
  }
  function drawList(list, more, items, open) {
    list.replaceChildren();
    const all = open || items.length <= 4;
    const shown = all ? items : items.slice(0, 3);
    for (const it of shown) list.appendChild(it());
    if (all) { more.hidden = true; return; }
    more.textContent = '+ ' + F.group(items.length - 3) + ' more';
    more.hidden = false;
  }

  // --- navigation ---
  function go(name) {
    S.screen = name;
    document.body.dataset.screen = name;
    for (const id of ['home', 'send', 'link-screen', 'receive']) $(id).hidden = id !== name;
    $('back').hidden = name === 'home';
    document.body.classList.remove('dragging');
    // A control that vanished with its screen would leave the keyboard at the page's start.
    const a = document.activeElement;
    if (!a || a === document.body || a.closest('.screen[hidden]')) {
      const h = $(name === 'home' ? 'hero-title' : name === 'send' ? 'send-title' : name === 'receive' ? 'recv-title' : 'link-title');
      if (h) h.focus({ preventScroll: true });
    }
    window.scrollTo(0, 0);
    if (name === 'home') Q.drawHome();
    // focus and selection rules apply to what is on screen
    if (name === 'receive') Q.redrawReceive();
    drawField();
  }
  function goBack() {
    if (S.screen === 'receive') Q.leaveReceive();
    else go('home');
  }

  // --- progress field ---
  // Speeds of the transfers, by receiver ID (and RECV for the download).
  const lastSpeed = new Map();
  function currentSpeed(id) { return lastSpeed.get(id) || 0; }

  function drawField() {
    let f = { mode: '', stage: 'wait' };
    if (S.screen === 'link-screen' && S.sendView.state) f = Q.sendingField();
    else if (S.screen === 'receive' && S.recvView.state) f = Q.receivingField();
    document.body.dataset.field = f.mode;
    $('field').hidden = !f.mode;
    const scene = $('scene');
    const fs = $('field-status');
    fs.hidden = !(f.mode === 'run' && f.status);
    if (!fs.hidden) setStatus(fs, f.status[0], f.status[1]);
    if (f.mode === 'run') {
      setText($('field-pct'), Math.floor(f.p * 100) + '%');
      setText($('field-line'), f.text);
      scene.style.setProperty('--p', String(Math.round(f.p * 1000) / 1000));
    } else if (f.mode === 'done') {
      setText($('field-word'), f.word);
      setText($('field-line'), '');
      scene.style.setProperty('--p', '1');
    }
    if (scene.dataset.stage !== f.stage) scene.dataset.stage = f.stage;
    scene.dataset.paused = f.paused ? 'true' : 'false';
  }

  // --- diagnostic report ---
  async function reportText(o) {
    const a = await about();
    const now = new Date();
    return F.buildReport(Object.assign({ about: a, now, offsetMinutes: -now.getTimezoneOffset() }, o));
  }
  function fillReportBox(box, area, text) {
    area.value = text;
    area.rows = Math.min(16, text.split('\n').length);
    box.hidden = false;
  }
  async function sendReport(text, box, area) {
    fillReportBox(box, area, text);
    let ok = false;
    try { ok = (await call('CopyText', text)) === true; } catch (e) { ok = false; }
    if (ok) toast('Report copied. Paste it into the email.');
    else { box.open = true; toast("Couldn't copy the report. Copy it from What's in the report."); }
    call('OpenURL', F.reportMail(await supportAddress())).catch(() => {});
  }
  async function copyReportAgain(box, area, button) {
    const ok = await copy(area.value, button, null, 'Report copied. Paste it into the email.');
    if (!ok) box.open = true;
  }

  function wireDialog() {
    $('dlg-keep').addEventListener('click', () => $('dialog').close());
    $('dlg-confirm').addEventListener('click', () => {
      const act = dialogAction;
      dialogAction = null;
      $('dialog').close();
      if (act) act();
    });
  }

  Object.assign(Q, {
    about, supportAddress, serviceHost, el, show, setText, setStatus, setNote, nameOf, permille, toast,
    copy, ask, eye, drawQR, fileRow, crossIcon, drawList, go, goBack, currentSpeed, drawField,
    reportText, fillReportBox, sendReport, copyReportAgain, wireDialog, $, call, motionOK, speeds,
    lastSpeed, RECV, DEFAULT_SUPPORT
  });
})();
