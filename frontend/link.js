// The link screen: the link, its QR code, the receivers and their approval, the share's status.
(function () {
  'use strict';
  const F = window.QuillfenFormat;
  const Q = window.QuillfenPage;
  const S = Q.state;
  const {
    $, serviceHost, el, setText, setStatus, setNote, nameOf, permille, copy, ask, drawQR, go,
    currentSpeed, drawField, reportText, sendReport, copyReportAgain, call, motionOK, speeds, lastSpeed,
    RECV
  } = Q;

  // One row element per receiver, kept across views; receivers whose request was shown once.
  const rows = new Map();
  const asked = new Set();
  let qrLink = null;

  const rowFlow = new Map();  // receiver ID -> its data was flowing at the last view

  function sendingField() {
    const v = S.sendView;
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
  function receiverBusy(r) {
    return ['ask', 'approved', 'connecting', 'sending', 'interrupted'].includes(r.state);
  }

  function onSend(v) {
    S.sendView = v || { state: '', receivers: [], files: [] };
    const now = Date.now();
    const seen = new Set();
    for (const r of S.sendView.receivers || []) {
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
    if (S.screen === 'home') Q.drawHome();
    drawField();
  }

  function drawSend() {
    const v = S.sendView;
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
        if (S.screen === 'link-screen') row.li.scrollIntoView({ behavior: motionOK() ? 'smooth' : 'auto', block: 'nearest' });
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
      setText(row.offer, nameOf(S.sendView));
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
    const running = (S.sendView.receivers || []).some(F.sendingNow);
    ask('Stop sharing?', running
      ? 'The link stops working at once, and the transfer that is running now is cut off.'
      : 'The link stops working at once.', 'Keep sharing', 'Stop sharing', () => call('StopShare').catch(() => {}));
  }

  function wireLink() {
    $('link-text').addEventListener('focus', (e) => e.target.select());
    $('copy-link').addEventListener('click', (e) => copy(S.sendView.link || '', e.currentTarget, null, 'Link copied.'));
    $('copy-msg').addEventListener('click', (e) => copy(F.shareMessage(S.sendView.link || '', S.sendView.count > 1), e.currentTarget, null, 'Message copied.'));
    $('toggle-qr').addEventListener('click', (e) => {
      const open = e.currentTarget.getAttribute('aria-expanded') !== 'true';
      e.currentTarget.setAttribute('aria-expanded', open ? 'true' : 'false');
      setText(e.currentTarget, open ? 'Hide QR code' : 'Show QR code');
      drawSend();
    });
    $('pause-share').addEventListener('click', () => call(S.sendView.paused ? 'ContinueShare' : 'PauseShare').catch(() => {}));
    $('stop-share').addEventListener('click', stopShareAsk);
    $('attempts-stop').addEventListener('click', stopShareAsk);
    $('send-another').addEventListener('click', () => {
      call('ClearShare').catch(() => {});
      Q.clearFiles();
      go('home');
    });
  }

  Object.assign(Q, {
    sendingField, receiverBusy, onSend, drawSend, drawReceivers, makeReceiverRow, drawReceiverRow,
    stopShareAsk, wireLink
  });
})();
