// The desktop page: draws the views the program pushes and turns clicks into calls.
// Everything that comes from another person (names, labels, reports) is set as text, never as markup.
(function () {
  'use strict';

  const F = window.QuillfenFormat;
  const $ = (id) => document.getElementById(id);
  const DEFAULT_SUPPORT = 'support@quillfen.app';
  const DEFAULT_SERVICE = 'rendezvous.quillfen.app';

  // --- page state ---
  let screen = 'home';
  let sendView = { state: '', receivers: [], files: [] };
  let recvView = { state: '', files: [] };
  let keptRows = [];
  let keptShares = [];
  let files = [];
  let listOpen = false;
  let recvListOpen = false;
  const speeds = F.makeSpeeds();
  let recvLastBytes = -1;
  let aboutPromise = null;
  let netChecked = '';
  let phoneQR = false;
  let waitTimer = 0;
  let qrLink = null;
  let recQRLink = null;
  const rows = new Map();
  const asked = new Set();
  const opts = { dl: '1', custom: 3, unit: 'day', counts: { hour: 1, day: 1, week: 1 } };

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
    try { if (sendView.link) return new URL(sendView.link).host; } catch (e) { /* fall back */ }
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
    screen = name;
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
    if (name === 'home') drawHome();
    // focus and selection rules apply to what is on screen
    if (name === 'receive') { prevRecvState = ''; drawRecv(); }
    drawField();
  }
  function goBack() {
    if (screen === 'receive') leaveReceive();
    else go('home');
  }

  // --- progress field ---
  function sendingField() {
    const v = sendView;
    if (v.state === 'ended' && v.end === 'limit') return { mode: 'done', word: 'Sent.', stage: 'done' };
    const recv = v.receivers || [];
    const r = recv.find(F.sendingNow);
    if (r && v.state !== 'ended') {
      const p = r.total > 0 ? Math.min(1, r.bytes / r.total) : 0;
      const speed = r.state === 'sending' ? currentSpeed(r.id) : 0;
      return { mode: 'run', p, text: F.progressLine(r.bytes, r.total, speed), stage: 'send', paused: r.state === 'interrupted' };
    }
    if (recv.some((x) => x.state === 'connecting' || x.state === 'approved')) return { mode: '', stage: 'open' };
    return { mode: '', stage: v.link ? 'reach' : 'wait' };
  }
  const lastSpeed = new Map();
  const rowFlow = new Map();  // receiver ID -> its data was flowing at the last view
  let recvFlow = false;
  function currentSpeed(id) { return lastSpeed.get(id) || 0; }

  function recvTotal(v) { return v.total > 0 ? v.total : v.size; }
  function recvShowsTransfer(v) {
    return v.state === 'receiving' || v.state === 'paused' || (v.kept && (v.state === 'waiting' || v.state === 'no_direct'));
  }
  function receivingField() {
    const v = recvView;
    if (v.state === 'done') return { mode: 'done', word: 'Done.', stage: 'done' };
    const total = recvTotal(v);
    const p = total > 0 ? Math.min(1, v.bytes / total) : 0;
    const connected = v.state === 'receiving' && v.phase === 'connected';
    const speed = connected ? currentSpeed(RECV) : 0;
    const parts = [F.size(v.bytes || 0) + ' of ' + F.size(total)];
    if (speed > 0 && total > 0) parts.push(F.timeToGo(Math.max(0, total - v.bytes) / speed));
    let stage = 'wait';
    let paused = false;
    if (connected) stage = 'send';
    else if ((v.state === 'receiving' && (v.phase === 'interrupted' || v.phase === 'reconnecting')) ||
      v.state === 'paused' || (v.kept && v.state === 'waiting')) { stage = 'send'; paused = true; }
    else if (v.state === 'receiving' && v.phase === 'connecting') stage = 'open';
    else if (v.state === 'ready' || v.state === 'receiving') stage = 'reach';
    return { mode: recvShowsTransfer(v) ? 'run' : '', p, text: parts.join(' · '), stage, paused, status: recvFieldStatus(v) };
  }
  // The field hides the card's status while it runs, so it says what the transfer waits for.
  function recvFieldStatus(v) {
    if (v.state === 'paused') return ['Paused.', 'wait'];
    if (v.state === 'receiving' && v.phase !== 'connected') return F.phaseStatus(v.phase, v.approval);
    if (v.state === 'waiting') return [F.waitTitle(v.wait), 'wait'];
    if (v.state === 'no_direct') return ["Couldn't connect directly.", 'offline'];
    return null;
  }

  function drawField() {
    let f = { mode: '', stage: 'wait' };
    if (screen === 'link-screen' && sendView.state) f = sendingField();
    else if (screen === 'receive' && recvView.state) f = receivingField();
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

  // ======================= sending side =======================

  function shareActive() { return sendView.state === 'creating' || sendView.state === 'sharing'; }

  async function pickFiles() {
    let paths = [];
    try { paths = await call('PickFiles'); } catch (e) { paths = []; }
    if (Array.isArray(paths) && paths.length > 0) await addPaths(paths);
  }

  async function addPaths(paths) {
    if (shareActive()) { setNote($('home-note'), 'Stop sharing first, then choose the next files.'); return; }
    let picked;
    try { picked = await call('Inspect', paths); } catch (e) { return; }
    const r = F.addPicked(files, picked);
    files = r.files;
    const notes = F.pickNotes(picked, r.dropped);
    if (files.length > 0) { setNote($('send-note'), notes); setNote($('home-note'), ''); }
    else { setNote($('home-note'), notes); setNote($('send-note'), ''); }
    if (files.length > 0) {
      drawFiles();
      if (screen !== 'send') go('send');
    }
  }

  function drawFiles() {
    const items = files.map((f) => () => fileRow(f.name, f.size, () => removeFile(f.path)));
    drawList($('file-list'), $('file-more'), items, listOpen);
    const total = files.reduce((s, f) => s + (f.size > 0 ? f.size : 0), 0);
    const t = $('files-total');
    setText(t, files.length > 1 ? F.group(files.length) + ' files · ' + F.size(total) : '');
  }

  function removeFile(path) {
    const i = files.findIndex((f) => f.path === path);
    if (i >= 0) files.splice(i, 1);
    if (files.length === 0) { listOpen = false; setNote($('send-note'), ''); go('home'); return; }
    drawFiles();
  }

  function downloadsChoice() { return opts.dl === '1' ? 1 : opts.dl === 'custom' ? opts.custom : 0; }
  function expirySeconds() { return opts.counts[opts.unit] * F.UNIT_TABLE[opts.unit].seconds; }

  function drawOptions() {
    const dl = downloadsChoice();
    $('dl-stepper').hidden = opts.dl !== 'custom';
    setText($('dl-value'), F.downloadsCount(opts.custom));
    markDisabled($('dl-minus'), opts.custom <= 2);
    markDisabled($('dl-plus'), opts.custom >= 20);
    for (const u of ['hour', 'day', 'week']) setText($('unit-' + u + '-label'), F.spanLabel(opts.counts[u], u));
    const u = F.UNIT_TABLE[opts.unit];
    setText($('ex-value'), F.spanLabel(opts.counts[opts.unit], opts.unit));
    $('ex-minus').setAttribute('aria-label', 'One ' + u.one + ' fewer');
    $('ex-plus').setAttribute('aria-label', 'One ' + u.one + ' more');
    markDisabled($('ex-minus'), opts.counts[opts.unit] <= u.min);
    markDisabled($('ex-plus'), opts.counts[opts.unit] >= u.max);
    setText($('summary-text'), F.optionsSummary(dl, expirySeconds(), $('approve').checked, $('pw-on').checked));
  }
  // Marked rather than disabled, so the focus stays on the button at the limit.
  function markDisabled(b, on) { b.setAttribute('aria-disabled', on ? 'true' : 'false'); }

  function setOptionsOpen(open) {
    $('options').hidden = !open;
    $('files-part').hidden = open;
    $('summary').setAttribute('aria-expanded', open ? 'true' : 'false');
    setText($('summary-act'), open ? 'Done' : 'Change');
  }

  const NEED_PASSWORD = 'Type a password, or turn Password off.';
  function clearPasswordNote() { if ($('create-error').textContent === NEED_PASSWORD) setNote($('create-error'), ''); }

  // Every share starts from the same choices: what one share asked for is not carried into the next.
  function resetOptions() {
    opts.dl = '1';
    opts.custom = 3;
    opts.unit = 'day';
    opts.counts = { hour: 1, day: 1, week: 1 };
    $('dl-1').checked = true;
    $('unit-day').checked = true;
    $('approve').checked = false;
    $('pw-on').checked = false;
    $('pw-box').hidden = true;
    $('pw').value = '';
    const e = $('pw-eye');
    $('pw').type = 'password';
    e.setAttribute('aria-pressed', 'false');
    e.setAttribute('aria-label', 'Show password');
    setOptionsOpen(false);
    setNote($('create-error'), '');
    drawOptions();
  }

  async function createLink() {
    const err = $('create-error');
    setNote(err, '');
    const pwOn = $('pw-on').checked;
    if (pwOn && $('pw').value === '') {
      setNote(err, NEED_PASSWORD);
      if ($('options').hidden) setOptionsOpen(true);
      $('pw').focus();
      return;
    }
    const b = $('create');
    b.disabled = true;
    let code = '';
    try {
      code = await call('CreateShare', {
        paths: files.map((f) => f.path),
        downloads: downloadsChoice(),
        expires: expirySeconds(),
        approve: $('approve').checked,
        password: pwOn ? $('pw').value : '',
        from: $('from').value.trim(),
      });
    } catch (e) {
      code = String((e && e.message) || 'failed');
    }
    b.disabled = false;
    if (code === 'no_files') { setNote(err, 'A file was moved or deleted. Start over and choose it again.'); return; }
    if (code) { setNote(err, "Couldn't create the link. Try again."); return; }
    resetOptions();
    go('link-screen');
  }

  function startOver() {
    files = [];
    listOpen = false;
    setNote($('send-note'), '');
    go('home');
  }

  function receiverBusy(r) {
    return ['ask', 'approved', 'connecting', 'sending', 'interrupted'].includes(r.state);
  }

  function onSend(v) {
    sendView = v || { state: '', receivers: [], files: [] };
    const now = Date.now();
    const seen = new Set();
    for (const r of sendView.receivers || []) {
      seen.add(r.id);
      // Data flows again after a pause or a drop: the speed starts over from what moves now.
      const flowing = rowFlow.get(r.id) === true;
      if (r.state === 'sending') lastSpeed.set(r.id, flowing ? speeds.sample(r.id, r.bytes, now) : speeds.restart(r.id, r.bytes));
      else lastSpeed.delete(r.id);
      rowFlow.set(r.id, r.state === 'sending');
    }
    for (const id of speeds.ids()) if (!seen.has(id) && id !== RECV) { speeds.forget(id); lastSpeed.delete(id); }
    for (const id of [...rowFlow.keys()]) if (!seen.has(id)) rowFlow.delete(id);
    drawSend();
    if (screen === 'home') drawHome();
    drawField();
  }

  function drawSend() {
    const v = sendView;
    if (!v.state) return;
    const ended = v.state === 'ended';
    const noLink = v.state === 'creating' || (v.state === 'sharing' && !v.link);
    let title = 'Your link is ready.';
    if (noLink) title = 'Creating your link…';
    else if (ended) title = v.end === 'limit' ? 'Sent.' : 'Sharing has stopped.';
    setText($('link-title'), title);
    const linkShown = !!v.link && !ended;
    $('link-badge').hidden = !linkShown;
    $('link-block').hidden = !linkShown;
    $('link-foot').hidden = !linkShown;
    if (v.link) {
      if ($('link-text').value !== v.link) $('link-text').value = v.link;
      if (qrLink !== v.link) { qrLink = v.link; drawQR(v.link, $('qr-svg'), $('qr-path')); }
    }
    const recv = v.receivers || [];
    const focusOnRequest = !ended && recv.some(receiverBusy);
    $('copy-msg').hidden = focusOnRequest;
    $('toggle-qr').hidden = focusOnRequest;
    $('qr-block').hidden = focusOnRequest || $('toggle-qr').getAttribute('aria-expanded') !== 'true';

    drawReceivers(recv);
    const [st, kind] = F.shareStatus(v, serviceHost());
    setStatus($('share-status'), st, kind);

    const strip = F.attemptsStrip(v.attempts);
    $('attempts').hidden = !(v.attempts > 0) || ended;
    // The strip has its own "Stop sharing"; two of them at once read as two different things.
    $('stop-share').hidden = !$('attempts').hidden;
    setText($('attempts-text'), strip);
    setNote($('done-line'), F.downloadsDone(v.completed || 0, v.downloads || 0));

    setText($('link-life'), F.linkLife(v.downloads || 0, v.expires || 0));
    const pause = $('pause-share');
    pause.hidden = !(v.state === 'sharing' && v.link);
    setText(pause, v.paused ? 'Continue sharing' : 'Pause sharing');
    pause.classList.toggle('primary', !!v.paused);
    pause.classList.toggle('tint', !v.paused);
    setText($('who-text'), F.whoCanOpen(v.count > 1, v.approve, v.password));
    $('send-another').hidden = !ended;
  }
  function drawReceivers(recv) {
    const list = $('receivers');
    const keep = new Set(recv.map((r) => r.id));
    for (const [id, row] of rows) if (!keep.has(id)) { row.li.remove(); rows.delete(id); }
    let prev = null;
    for (const r of recv) {
      let row = rows.get(r.id);
      if (!row) { row = makeReceiverRow(r.id); rows.set(r.id, row); }
      drawReceiverRow(row, r);
      const next = prev ? prev.nextSibling : list.firstChild;
      if (next !== row.li) list.insertBefore(row.li, next);
      prev = row.li;
      if (r.state === 'ask' && !asked.has(r.id)) {
        asked.add(r.id);
        if (screen === 'link-screen') row.li.scrollIntoView({ behavior: motionOK() ? 'smooth' : 'auto', block: 'nearest' });
      }
    }
    list.hidden = recv.length === 0;
  }

  function makeReceiverRow(id) {
    const li = el('li', 'receiver');
    const head = el('p', 'status rhead');
    head.appendChild(el('span', 'sq'));
    const words = el('span', 'txt');
    head.appendChild(words);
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
    yes.addEventListener('click', () => call('Approve', id, true).catch(() => {}));
    no.addEventListener('click', () => call('Approve', id, false).catch(() => {}));
    btns.append(yes, no);
    appr.appendChild(btns);
    li.appendChild(appr);

    const bar = el('progress', 'bar');
    bar.max = 1000;
    bar.setAttribute('aria-label', 'Sent');
    li.appendChild(bar);
    const detail = el('p', 'meta detail');
    li.appendChild(detail);

    const diag = el('div', 'diag');
    const send = el('button', 'linkish', 'Send diagnostic information');
    send.type = 'button';
    const box = el('details', 'report');
    box.hidden = true;
    box.appendChild(el('summary', '', "What's in the report"));
    const area = el('textarea', 'report-text');
    area.readOnly = true;
    area.setAttribute('aria-label', "What's in the report");
    box.appendChild(area);
    const again = el('button', 'btn tint compact', 'Copy report');
    again.type = 'button';
    box.appendChild(again);
    diag.append(send, box);
    li.appendChild(diag);

    const row = { li, head, words, appr, offer, code, bar, detail, diag, view: null };
    send.addEventListener('click', async () => {
      const r = row.view || {};
      const text = await reportText({ screen: 'sending', description: row.detail.textContent, net: r.net, peerNet: r.peerNet, report: r.report });
      await sendReport(text, box, area);
    });
    again.addEventListener('click', () => copyReportAgain(box, area, again));
    return row;
  }

  function drawReceiverRow(row, r) {
    row.view = r;
    const [kind, words, detail] = F.receiverWords(r);
    row.head.dataset.kind = kind;
    row.li.dataset.kind = kind;
    row.li.dataset.state = r.state;
    setText(row.words, words);
    row.appr.hidden = r.state !== 'ask';
    if (r.state === 'ask') {
      setText(row.offer, nameOf(sendView));
      setText(row.code, r.code || '');
    }
    const barShown = r.state === 'sending' || r.state === 'interrupted' || r.state === 'done';
    row.bar.hidden = !barShown;
    if (barShown) row.bar.value = r.state === 'done' ? 1000 : permille(r.bytes, r.total);
    let d = detail;
    if (r.state === 'sending') d = F.progressLine(r.bytes, r.total, currentSpeed(r.id));
    else if (r.state === 'interrupted') d = F.progressLine(r.bytes, r.total, 0);
    setText(row.detail, d);
    row.detail.hidden = !d;
    row.diag.hidden = r.state !== 'no_direct';
  }

  function stopShareAsk() {
    const running = (sendView.receivers || []).some(F.sendingNow);
    ask('Stop sharing?', running
      ? 'The link stops working at once, and the transfer that is running now is cut off.'
      : 'The link stops working at once.', 'Keep sharing', 'Stop sharing', () => call('StopShare').catch(() => {}));
  }

  // --- home rows of the sending side ---
  function drawHomeSend() {
    const active = shareActive();
    $('choose').hidden = active;
    $('share-row').hidden = !active;
    if (active) {
      setText($('share-row-name'), nameOf(sendView) || 'Creating your link…');
      const [st, kind] = F.shareStatus(sendView, serviceHost());
      setStatus($('share-row-status'), st, kind);
    }
    const list = $('kept-shares');
    list.replaceChildren();
    const t = Date.now();
    for (const row of keptShares) list.appendChild(keptShareRow(row, t));
    list.hidden = keptShares.length === 0;
  }

  function keptShareRow(row, t) {
    const li = el('li', 'kept-row');
    const name = row.count > 1 ? F.group(row.count) + ' files' : (row.name || '');
    const text = el('div', 'kept-text');
    text.appendChild(el('p', 'row-name', name));
    text.appendChild(el('p', 'meta', F.keptShareStatus(row, t)));
    if (row.pick && Array.isArray(row.files) && row.files.length > 0) {
      // Which files: the pick has to find the same ones again.
      const shown = row.files.slice(0, 3).map((n) => '\u201C' + n + '\u201D');
      let names = shown.join(', ');
      if (row.files.length > 3) names += ' and ' + F.group(row.files.length - 3) + ' more';
      const p = el('p', 'meta pick-files', names);
      p.title = row.files.join('\n');
      text.appendChild(p);
    }
    li.appendChild(text);
    const acts = el('div', 'kept-actions');
    const main = el('button', 'btn primary compact', row.pick ? 'Pick files' : 'Continue sharing');
    main.type = 'button';
    main.setAttribute('aria-label', main.textContent + ' ' + name);
    main.addEventListener('click', () => (row.pick ? repickKeptShare(row.id) : continueKeptShare(row.id)));
    const stop = el('button', 'btn secondary compact', 'Stop sharing');
    stop.type = 'button';
    stop.setAttribute('aria-label', 'Stop sharing ' + name);
    stop.addEventListener('click', () => ask('Stop sharing?', 'The link stops working at once.', 'Keep sharing', 'Stop sharing',
      () => call('StopKeptShare', row.id).catch(() => {})));
    acts.append(main, stop);
    li.appendChild(acts);
    return li;
  }

  function keptShareAnswer(code) {
    const note = $('kept-shares-note');
    if (code === 'busy') setNote(note, 'Stop sharing first, then choose the next files.');
    else if (code === 'no_files') setNote(note, "A file couldn't be opened.");
    else if (!code) { setNote(note, ''); go('link-screen'); }
  }
  async function continueKeptShare(id) {
    let code = '';
    try { code = await call('ContinueKeptShare', id); } catch (e) { code = 'failed'; }
    keptShareAnswer(code);
  }
  async function repickKeptShare(id) {
    let paths = [];
    try { paths = await call('PickFiles'); } catch (e) { paths = []; }
    if (!Array.isArray(paths) || paths.length === 0) return;
    let picked;
    try { picked = await call('Inspect', paths); } catch (e) { return; }
    const r = F.addPicked([], picked);
    const notes = F.pickNotes(picked, r.dropped);
    if (notes) { setNote($('kept-shares-note'), notes); return; }
    let code = '';
    try { code = await call('RepickKeptShare', id, paths); } catch (e) { code = 'failed'; }
    keptShareAnswer(code);
  }

  // ======================= receiving side =======================

  async function submitLink(ev) {
    ev.preventDefault();
    const err = $('link-error');
    setNote(err, '');
    const input = $('link-input');
    let text = input.value.trim();
    if (!text) {
      try { text = String((await call('PasteText')) || '').trim(); } catch (e) { text = ''; }
      if (!text) { setNote(err, 'Nothing to paste. Copy the whole link first.'); return; }
    }
    let code = '';
    try { code = await call('OpenLink', text, true); } catch (e) { code = String((e && e.message) || ''); }
    if (code === 'no_key') setNote(err, 'This link is missing its key, the part after the #. Ask the sender to paste the whole link again.');
    else if (code === 'not_link') setNote(err, "That isn't a complete Quillfen link.");
    else if (code === 'busy') setNote(err, 'Finish or cancel the download first.');
    else { input.value = ''; go('receive'); }
  }

  function drawHomeRecv() {
    const v = recvView;
    const rowShown = v.state === 'receiving' || v.state === 'paused' || (!!v.state && v.kept);
    $('link-form-part').hidden = rowShown;
    $('recv-row').hidden = !rowShown;
    if (rowShown) {
      setText($('recv-row-name'), nameOf(v) || 'Receiving');
      const total = recvTotal(v);
      let st = Math.floor(total > 0 ? Math.min(100, v.bytes / total * 100) : 0) + '% received';
      let kind = '';
      if (v.state === 'paused') { st = 'Paused.'; kind = 'wait'; }
      else if (v.state === 'waiting') { st = F.waitTitle(v.wait); kind = 'wait'; }
      else if (v.state === 'no_direct') { st = "Couldn't connect directly."; kind = 'offline'; }
      setStatus($('recv-row-status'), st, kind);
      const bar = $('recv-row-bar');
      bar.hidden = !(total > 0);
      bar.value = permille(v.bytes, total);
    }
    const list = $('kept-list');
    list.replaceChildren();
    for (const k of keptRows) list.appendChild(keptRow(k));
    list.hidden = keptRows.length === 0;
  }

  function keptRow(k) {
    const li = el('li', 'kept-row');
    const text = el('div', 'kept-text');
    text.appendChild(el('p', 'row-name', k.name || ''));
    text.appendChild(el('p', 'meta', 'Paused · ' + F.size(k.bytes) + ' of ' + F.size(k.size)));
    const bar = el('progress', 'bar thin');
    bar.max = 1000;
    bar.value = permille(k.bytes, k.size);
    bar.setAttribute('aria-label', 'Received ' + (k.name || ''));
    text.appendChild(bar);
    li.appendChild(text);
    const acts = el('div', 'kept-actions');
    const cont = el('button', 'btn primary compact', 'Continue');
    cont.type = 'button';
    cont.setAttribute('aria-label', 'Continue ' + (k.name || ''));
    cont.addEventListener('click', async () => {
      let code = '';
      try { code = await call('ContinueKept', k.id); } catch (e) { code = 'failed'; }
      if (code === 'busy') setNote($('kept-note'), 'Finish or cancel the download first.');
      else if (!code) { setNote($('kept-note'), ''); go('receive'); }
    });
    const cancel = el('button', 'btn secondary compact', 'Cancel');
    cancel.type = 'button';
    cancel.setAttribute('aria-label', 'Cancel ' + (k.name || ''));
    cancel.addEventListener('click', () => ask('Cancel the download?', 'What has arrived so far is thrown away.',
      'Keep downloading', 'Cancel download', () => call('CancelKept', k.id).catch(() => {})));
    acts.append(cont, cancel);
    li.appendChild(acts);
    return li;
  }

  let prevRecvState = '';
  let prevWrong = false;

  function onReceive(v) {
    recvView = v || { state: '', files: [] };
    const b = recvView.bytes || 0;
    if (b < recvLastBytes) speeds.forget(RECV);
    recvLastBytes = b;
    // Only while connected does data flow; each time it starts again the speed starts over.
    const flowing = recvView.state === 'receiving' && recvView.phase === 'connected';
    if (flowing) lastSpeed.set(RECV, recvFlow ? speeds.sample(RECV, b, Date.now()) : speeds.restart(RECV, b));
    else lastSpeed.delete(RECV);
    recvFlow = flowing;
    if (!recvView.state) { speeds.forget(RECV); lastSpeed.delete(RECV); recvLastBytes = -1; }
    drawRecv();
    if (screen === 'home') drawHome();
    drawField();
  }

  function drawRecv() {
    const v = recvView;
    if (v.state !== 'waiting') stopWaitTimer();
    if (!v.state) { prevRecvState = ''; return; }
    const several = v.count > 1;
    // Before the password nothing of the offer is known, not even how many files it holds.
    const known = v.count > 0 || !!v.name;
    setText($('recv-title'), several ? 'Someone sent you some files.' : known ? 'Someone sent you a file.' : 'Someone sent you a link.');
    setText($('rpw-label'), several ? 'These files have a password.' : known ? 'This file has a password.' : 'This link has a password.');

    const card = $('file-card');
    card.hidden = !v.name;
    if (v.name) {
      $('recv-tag').hidden = several;
      $('recv-icon').hidden = !several;
      setText($('recv-tag'), F.extension(v.name));
      setText($('recv-name'), nameOf(v));
      setText($('recv-size'), F.size(v.size));
      setNote($('recv-from'), v.from ? 'From ' + v.from : '');
    }
    const listStates = ['ready', 'receiving', 'paused', 'done', 'password'];
    const listShown = several && listStates.includes(v.state) && (v.files || []).length > 0;
    $('recv-files').hidden = !listShown;
    if (listShown) {
      drawList($('recv-files'), $('recv-more'), v.files.map((f) => () => fileRow(f.name, f.size, null)), recvListOpen);
    } else {
      $('recv-more').hidden = true;
    }

    for (const id of ['rs-connecting', 'rs-password', 'rs-ready', 'rs-progress', 'rs-waiting', 'rs-nodirect', 'rs-failed', 'rs-done']) $(id).hidden = true;
    if (v.state !== 'no_direct') $('rec-report').hidden = true;
    $('recv-card').classList.toggle('active', v.state === 'receiving' || v.state === 'paused');
    $('rs-waiting').classList.toggle('divided', !card.hidden);

    switch (v.state) {
      case 'connecting': {
        $('rs-connecting').hidden = false;
        const t = v.phase === 'password' ? 'Checking the password…' : v.phase === 'rejoining' ? 'Reconnecting to the sender…' : 'Connecting to the sender…';
        setStatus($('conn-status'), t, '');
        break;
      }
      case 'password': drawPassword(v); break;
      case 'ready': drawReady(v); break;
      case 'receiving': {
        const [t, kind] = F.phaseStatus(v.phase, v.approval);
        drawProgress(v, { status: v.phase === 'connected' ? null : [t, kind], pause: true });
        break;
      }
      case 'paused': drawProgress(v, { status: ['Paused.', 'wait'], pause: false }); break;
      case 'waiting':
        drawWaiting(v);
        if (v.kept) drawProgress(v, { status: null, pause: false });
        break;
      case 'no_direct':
        drawRecovery(v);
        if (v.kept) drawProgress(v, { status: null, pause: false });
        break;
      case 'failed':
        $('rs-failed').hidden = false;
        setText($('fail-text'), F.failureText(v));
        break;
      case 'done': {
        $('rs-done').hidden = false;
        let t = 'Saved to your Downloads folder.';
        // Quoted: a folder called "2 files from Office PC (1)" would run into the sentence.
        if (several) t = 'Saved ' + F.group(v.savedCount || 0) + ' files in the folder \u201C' + (v.savedName || '') + '\u201D.';
        else if (v.renamed) t = 'Saved as ' + (v.savedName || '') + '.';
        setText($('done-text'), t);
        break;
      }
      default: break;
    }
    const m = v.approval && v.code && (v.state === 'ready' || (v.state === 'receiving' && (v.phase === 'admit' || v.phase === 'approval')));
    $('match').hidden = !m;
    if (m) setText($('match-code'), v.code);
    prevRecvState = v.state;
  }

  function drawPassword(v) {
    $('rs-password').hidden = false;
    const input = $('rpw');
    $('rpw-error').hidden = !v.wrong;
    $('rpw-held').hidden = !v.held;
    setText($('rpw-go'), v.wrong ? 'Try again' : 'Unlock');
    input.setAttribute('aria-invalid', v.wrong ? 'true' : 'false');
    const entered = prevRecvState !== 'password';
    if (v.wrong && (entered || !prevWrong)) { input.focus(); input.select(); }
    else if (!v.wrong && entered && document.activeElement !== input) input.focus();
    prevWrong = !!v.wrong;
  }

  function drawReady(v) {
    $('rs-ready').hidden = false;
    const dl = $('download');
    if (v.kept) {
      setText(dl, 'Continue');
      setText($('ready-kept-text'), F.size(v.bytes) + ' of ' + F.size(recvTotal(v)) + ' already here.');
    } else {
      setText(dl, v.size >= 0 ? 'Download ' + F.size(v.size) : 'Download');
    }
    $('ready-kept').hidden = !v.kept;
    $('ready-changed').hidden = !(!v.kept && v.changed);
    $('ready-approval').hidden = !v.approval;
  }

  function drawProgress(v, o) {
    $('rs-progress').hidden = false;
    const st = $('prog-status');
    st.hidden = !o.status;
    if (o.status) setStatus(st, o.status[0], o.status[1]);
    const total = recvTotal(v);
    $('prog-bar').value = permille(v.bytes, total);
    const parts = [Math.floor(total > 0 ? Math.min(100, v.bytes / total * 100) : 0) + '%', F.size(v.bytes || 0) + ' of ' + F.size(total)];
    const speed = currentSpeed(RECV);
    if (v.state === 'receiving' && v.phase === 'connected' && speed > 0 && total > 0) {
      parts.push(F.timeToGo(Math.max(0, total - v.bytes) / speed));
    }
    setText($('prog-line'), parts.join(' · '));
    $('prog-pause').hidden = !(o.pause && v.canPause);
    $('prog-continue').hidden = v.state !== 'paused';
    $('prog-cancel').hidden = !(v.state === 'receiving' || v.state === 'paused');
  }

  function drawWaiting(v) {
    $('rs-waiting').hidden = false;
    setText($('wait-title'), F.waitTitle(v.wait));
    setNote($('wait-body'), F.waitBody(v));
    const check = $('check-now');
    setText(check, v.stopped ? 'Check again' : 'Check now');
    check.disabled = !!v.checking;
    $('copy-away').hidden = F.waitKind(v.wait) !== 'away';
    tickWait();
    if (!waitTimer) waitTimer = setInterval(tickWait, 500);
  }
  function tickWait() { setStatus($('wait-status'), F.waitLine(recvView, Date.now()), 'wait'); }
  function stopWaitTimer() { if (waitTimer) { clearInterval(waitTimer); waitTimer = 0; } }

  function drawRecovery(v) {
    $('rs-nodirect').hidden = false;
    const rec = F.recovery(v.net, v.peerNet);
    setText($('rec-line'), rec.line);
    const ol = $('rec-steps');
    ol.replaceChildren();
    for (const s of rec.steps) {
      const li = el('li', '', F.STEP[s]);
      if (s === 'phone') {
        li.appendChild(document.createTextNode(' '));
        const b = el('button', 'linkish', phoneQR ? 'Hide QR code' : 'Show QR code');
        b.type = 'button';
        b.id = 'rec-qr-toggle';
        b.setAttribute('aria-expanded', phoneQR ? 'true' : 'false');
        b.setAttribute('aria-controls', 'rec-qr');
        b.addEventListener('click', () => { phoneQR = !phoneQR; drawRecovery(recvView); $('rec-qr-toggle').focus(); });
        li.appendChild(b);
      }
      ol.appendChild(li);
    }
    const qrShown = phoneQR && rec.steps.includes('phone') && !!v.link;
    $('rec-qr').hidden = !qrShown;
    if (qrShown && recQRLink !== v.link) { recQRLink = v.link; drawQR(v.link, $('rec-qr-svg'), $('rec-qr-path')); }
  }

  async function checkNetwork() {
    const act = $('rec-check');
    const res = $('rec-result');
    setText(act, 'Checking…');
    res.hidden = false;
    setStatus(res, 'Checking this network…', '');
    let answer = '';
    try { answer = String((await call('CheckNetwork')) || ''); } catch (e) { answer = ''; }
    netChecked = answer;
    setText(act, 'Check my network');
    const [t, kind] = F.networkWords(answer);
    setStatus(res, t, kind);
  }

  function isTransferring(v) { return v.state === 'receiving' || v.state === 'paused' || !!v.kept; }

  function cancelReceive() {
    const v = recvView;
    if (isTransferring(v)) {
      ask('Cancel the download?', v.count > 1 ? "Files that haven't finished are thrown away." : 'What has arrived so far is thrown away.',
        'Keep downloading', 'Cancel download', () => { call('CancelReceive').catch(() => {}); go('home'); });
      return;
    }
    call('CancelReceive').catch(() => {});
    go('home');
  }
  function finishReceive() {
    if (recvView.kept) { cancelReceive(); return; }
    call('CancelReceive').catch(() => {});
    go('home');
  }
  function leaveReceive() {
    const v = recvView;
    if (v.kept && v.state === 'ready') {
      call('LeaveReceive').catch(() => {});
      recvView = { state: '', files: [] };
      go('home');
      return;
    }
    if (v.state && !(v.state === 'receiving' || v.state === 'paused' || v.kept)) call('CancelReceive').catch(() => {});
    go('home');
  }

  async function reportAbuse() {
    const a = await about();
    call('OpenURL', F.abuseMail(a.support || DEFAULT_SUPPORT, a)).catch(() => {});
  }

  // ======================= home, events, start-up =======================

  function drawHome() {
    document.body.classList.toggle('has-kept', keptRows.length > 0 || keptShares.length > 0);
    drawHomeSend();
    drawHomeRecv();
  }

  function external(x) {
    if (!x) return;
    if (x.notice === 'busy') toast('Finish or cancel the download first, then open the link again.');
    else if (x.notice === 'not_link' || x.notice === 'no_key') toast("That isn't a complete Quillfen link.");
    if (x.open === 'receive') go('receive');
  }

  function confirmClose(busy) {
    if (busy === 'sharing') {
      ask('Stop sharing and close?', 'The link stops working at once.', 'Keep sharing', 'Stop and close', () => call('Quit').catch(() => {}));
    } else {
      ask('Stop the download and close?', recvView.count > 1 ? "Files that haven't finished are thrown away." : 'What has arrived so far is thrown away.',
        'Keep downloading', 'Stop and close', () => call('Quit').catch(() => {}));
    }
  }

  function onDrop(paths) {
    document.body.classList.remove('dragging');
    if (screen !== 'home' && screen !== 'send') return;
    const list = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p !== '');
    if (list.length > 0) addPaths(list);
  }

  function setupDrag() {
    let depth = 0;
    const mark = (on) => document.body.classList.toggle('dragging', on);
    document.addEventListener('dragenter', (e) => {
      e.preventDefault();
      depth++;
      if (screen === 'home' || screen === 'send') mark(true);
    });
    document.addEventListener('dragover', (e) => { e.preventDefault(); });
    document.addEventListener('dragleave', () => { depth = Math.max(0, depth - 1); if (depth === 0) mark(false); });
    document.addEventListener('drop', (e) => { e.preventDefault(); depth = 0; mark(false); });
  }

  function wire() {
    $('back').addEventListener('click', goBack);
    $('brand').addEventListener('click', goBack);
    $('dlg-keep').addEventListener('click', () => $('dialog').close());
    $('dlg-confirm').addEventListener('click', () => {
      const act = dialogAction;
      dialogAction = null;
      $('dialog').close();
      if (act) act();
    });

    // sending
    $('choose').addEventListener('click', pickFiles);
    $('add-files').addEventListener('click', pickFiles);
    $('file-more').addEventListener('click', () => { listOpen = true; drawFiles(); });
    $('share-row-open').addEventListener('click', () => go('link-screen'));
    $('summary').addEventListener('click', () => setOptionsOpen($('options').hidden));
    for (const r of document.querySelectorAll('input[name=dl]')) r.addEventListener('change', () => { opts.dl = r.value; drawOptions(); });
    for (const r of document.querySelectorAll('input[name=unit]')) r.addEventListener('change', () => { opts.unit = r.value; drawOptions(); });
    $('dl-minus').addEventListener('click', () => { if (opts.custom > 2) opts.custom--; drawOptions(); });
    $('dl-plus').addEventListener('click', () => { if (opts.custom < 20) opts.custom++; drawOptions(); });
    $('ex-minus').addEventListener('click', () => {
      if (opts.counts[opts.unit] > F.UNIT_TABLE[opts.unit].min) opts.counts[opts.unit]--;
      drawOptions();
    });
    $('ex-plus').addEventListener('click', () => {
      if (opts.counts[opts.unit] < F.UNIT_TABLE[opts.unit].max) opts.counts[opts.unit]++;
      drawOptions();
    });
    $('approve').addEventListener('change', drawOptions);
    $('pw-on').addEventListener('change', () => {
      const on = $('pw-on').checked;
      $('pw-box').hidden = !on;
      if (on) $('pw').focus();
      else clearPasswordNote();
      drawOptions();
    });
    $('pw').addEventListener('input', clearPasswordNote);
    eye($('pw'), $('pw-eye'));
    $('create').addEventListener('click', createLink);
    $('start-over').addEventListener('click', startOver);

    // link screen
    $('link-text').addEventListener('focus', (e) => e.target.select());
    $('copy-link').addEventListener('click', (e) => copy(sendView.link || '', e.currentTarget, null, 'Link copied.'));
    $('copy-msg').addEventListener('click', (e) => copy(F.shareMessage(sendView.link || '', sendView.count > 1), e.currentTarget, null, 'Message copied.'));
    $('toggle-qr').addEventListener('click', (e) => {
      const open = e.currentTarget.getAttribute('aria-expanded') !== 'true';
      e.currentTarget.setAttribute('aria-expanded', open ? 'true' : 'false');
      setText(e.currentTarget, open ? 'Hide QR code' : 'Show QR code');
      drawSend();
    });
    $('pause-share').addEventListener('click', () => call(sendView.paused ? 'ContinueShare' : 'PauseShare').catch(() => {}));
    $('stop-share').addEventListener('click', stopShareAsk);
    $('attempts-stop').addEventListener('click', stopShareAsk);
    $('send-another').addEventListener('click', () => {
      call('ClearShare').catch(() => {});
      files = [];
      listOpen = false;
      go('home');
    });

    // receiving
    $('link-form').addEventListener('submit', submitLink);
    $('link-input').addEventListener('input', () => setNote($('link-error'), ''));
    $('recv-row-open').addEventListener('click', () => go('receive'));
    $('recv-more').addEventListener('click', () => { recvListOpen = true; drawRecv(); });
    eye($('rpw'), $('rpw-eye'));
    $('rs-password').addEventListener('submit', (e) => {
      e.preventDefault();
      const input = $('rpw');
      if (input.value === '') { input.focus(); return; }
      call('SubmitPassword', input.value).catch(() => {});
    });
    $('download').addEventListener('click', () => call('Download').catch(() => {}));
    $('start-over-dl').addEventListener('click', () => call('StartOver').catch(() => {}));
    $('cancel-offer').addEventListener('click', cancelReceive);
    $('report-abuse-1').addEventListener('click', reportAbuse);
    $('report-abuse-2').addEventListener('click', reportAbuse);
    $('prog-pause').addEventListener('click', () => call('PauseDownload').catch(() => {}));
    $('prog-continue').addEventListener('click', () => call('ContinueDownload').catch(() => {}));
    $('prog-cancel').addEventListener('click', cancelReceive);
    $('check-now').addEventListener('click', () => call('CheckNow').catch(() => {}));
    $('copy-away').addEventListener('click', (e) => copy("I opened your Quillfen link but you're not online. Open it again and I'll connect.",
      e.currentTarget, null, 'Message copied.'));
    $('wait-cancel').addEventListener('click', cancelReceive);
    $('rec-again').addEventListener('click', () => { $('rec-result').hidden = true; call('TryAgain').catch(() => {}); });
    $('rec-back').addEventListener('click', finishReceive);
    $('rec-check').addEventListener('click', checkNetwork);
    $('rec-send').addEventListener('click', async () => {
      const v = recvView;
      const text = await reportText({ screen: 'receiving', description: $('rec-line').textContent, net: v.net, peerNet: v.peerNet,
        checked: netChecked, report: v.report });
      await sendReport(text, $('rec-report'), $('rec-report-text'));
    });
    $('rec-report-copy').addEventListener('click', (e) => copyReportAgain($('rec-report'), $('rec-report-text'), e.currentTarget));
    $('rec-log').addEventListener('click', async () => {
      try {
        const path = await call('SaveLog');
        toast('Saved the diagnostic log as ' + String(path).split('/').pop() + ' in your Downloads folder.');
      } catch (e) {
        toast("Couldn't save the diagnostic log.");
      }
    });
    $('fail-again').addEventListener('click', () => call('TryAgain').catch(() => {}));
    $('fail-back').addEventListener('click', finishReceive);
    $('show-folder').addEventListener('click', async () => {
      let ok = true;
      try { ok = (await call('ShowInFolder')) !== false; } catch (e) { ok = false; }
      if (!ok) toast("Couldn't open a file manager. Look in your Downloads folder.");
    });
    $('done-ok').addEventListener('click', finishReceive);
  }

  async function start() {
    const q = window.quillfen;
    q.on('send', onSend);
    q.on('receive', onReceive);
    q.on('kept', (list) => { keptRows = Array.isArray(list) ? list : []; if (screen === 'home') drawHome(); });
    q.on('keptShares', (list) => { keptShares = Array.isArray(list) ? list : []; if (screen === 'home') drawHome(); });
    q.on('external', external);
    q.on('confirm-close', confirmClose);
    q.on('drop', onDrop);
    setupDrag();
    drawOptions();
    let hello = {};
    try { hello = (await call('Hello')) || {}; } catch (e) { hello = {}; }
    keptRows = Array.isArray(hello.kept) ? hello.kept : [];
    keptShares = Array.isArray(hello.keptShares) ? hello.keptShares : [];
    if (hello.send) onSend(hello.send);
    if (hello.receive) onReceive(hello.receive);
    go('home');
    external({ open: hello.open || '', notice: hello.notice || '' });
  }

  function bridgeReady() {
    const q = window.quillfen;
    return !!q && typeof q.call === 'function' && typeof q.on === 'function';
  }

  wire();
  let tries = 0;
  (function look() {
    if (bridgeReady()) { start(); return; }
    if (tries++ < 200) setTimeout(look, 25);
  })();
})();
