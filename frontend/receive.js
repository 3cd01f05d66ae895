// The receiving side: the link form, the receive screen in each state, the recovery card.
(function () {
  'use strict';
  const F = window.QuillfenFormat;
  const Q = window.QuillfenPage;
  const S = Q.state;
  const {
    $, about, el, setText, setStatus, setNote, nameOf, permille, toast, copy, ask, eye, drawQR, fileRow,
    drawList, go, currentSpeed, drawField, reportText, sendReport, copyReportAgain, call,
    DEFAULT_SUPPORT, speeds, lastSpeed, RECV
  } = Q;

  let recvListOpen = false;
  let recvLastBytes = -1;
  let netChecked = '';
  let phoneQR = false;
  let waitTimer = 0;
  let recQRLink = null;

  let recvFlow = false;

  function recvTotal(v) { return v.total > 0 ? v.total : v.size; }
  function recvShowsTransfer(v) {
    return v.state === 'receiving' || v.state === 'paused' || (v.kept && (v.state === 'waiting' || v.state === 'no_direct'));
  }
  function receivingField() {
    const v = S.recvView;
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

  let prevRecvState = '';
  let prevWrong = false;

  function onReceive(v) {
    S.recvView = v || { state: '', files: [] };
    const b = S.recvView.bytes || 0;
    if (b < recvLastBytes) speeds.forget(RECV);
    recvLastBytes = b;
    // Only while connected does data flow; each time it starts again the speed starts over.
    const flowing = S.recvView.state === 'receiving' && S.recvView.phase === 'connected';
    if (flowing) lastSpeed.set(RECV, recvFlow ? speeds.sample(RECV, b, Date.now()) : speeds.restart(RECV, b));
    else lastSpeed.delete(RECV);
    recvFlow = flowing;
    if (!S.recvView.state) { speeds.forget(RECV); lastSpeed.delete(RECV); recvLastBytes = -1; }
    drawRecv();
    if (S.screen === 'home') Q.drawHome();
    drawField();
  }

  function drawRecv() {
    const v = S.recvView;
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

  // Entering the screen: focus and selection rules apply to what is on it now.
  function redrawReceive() {
    prevRecvState = '';
    drawRecv();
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
  function tickWait() { setStatus($('wait-status'), F.waitLine(S.recvView, Date.now()), 'wait'); }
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
        b.addEventListener('click', () => { phoneQR = !phoneQR; drawRecovery(S.recvView); $('rec-qr-toggle').focus(); });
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
    const v = S.recvView;
    if (isTransferring(v)) {
      ask('Cancel the download?', v.count > 1 ? "Files that haven't finished are thrown away." : 'What has arrived so far is thrown away.',
        'Keep downloading', 'Cancel download', () => { call('CancelReceive').catch(() => {}); go('home'); });
      return;
    }
    call('CancelReceive').catch(() => {});
    go('home');
  }
  function finishReceive() {
    if (S.recvView.kept) { cancelReceive(); return; }
    call('CancelReceive').catch(() => {});
    go('home');
  }
  function leaveReceive() {
    const v = S.recvView;
    if (v.kept && v.state === 'ready') {
      call('LeaveReceive').catch(() => {});
      S.recvView = { state: '', files: [] };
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

  function wireReceive() {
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
      const v = S.recvView;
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

  Object.assign(Q, {
    redrawReceive, recvTotal, recvShowsTransfer, receivingField, recvFieldStatus, submitLink, onReceive,
    drawRecv, drawPassword, drawReady, drawProgress, drawWaiting, tickWait, stopWaitTimer, drawRecovery,
    checkNetwork, isTransferring, cancelReceive, finishReceive, leaveReceive, reportAbuse, wireReceive
  });
})();
