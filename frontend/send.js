// The sending side's first steps: picking files, the send screen with its options, creating the link.
(function () {
  'use strict';
  const F = window.QuillfenFormat;
  const Q = window.QuillfenPage;
  const S = Q.state;
  const { $, setText, setNote, eye, fileRow, drawList, go, call } = Q;

  // The picked files for the next share, and the send screen's choices.
  let files = [];
  let listOpen = false;
  const opts = { dl: '1', custom: 3, unit: 'day', counts: { hour: 1, day: 1, week: 1 } };

  function clearFiles() {
    files = [];
    listOpen = false;
  }

  function shareActive() { return S.sendView.state === 'creating' || S.sendView.state === 'sharing'; }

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
      if (S.screen !== 'send') go('send');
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
    clearFiles();
    setNote($('send-note'), '');
    go('home');
  }

  function wireSend() {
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
  }

  Object.assign(Q, {
    clearFiles, shareActive, pickFiles, addPaths, drawFiles, removeFile, downloadsChoice, expirySeconds,
    drawOptions, markDisabled, setOptionsOpen, clearPasswordNote, resetOptions, createLink, startOver,
    wireSend
  });
})();
