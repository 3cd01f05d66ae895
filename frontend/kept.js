// The home screen's rows: the running share and download, kept shares and kept downloads.
(function () {
  'use strict';
  const F = window.QuillfenFormat;
  const Q = window.QuillfenPage;
  const S = Q.state;
  const { $, serviceHost, el, setText, setStatus, setNote, nameOf, permille, ask, go, call } = Q;

  // --- home rows of the sending side ---
  function drawHomeSend() {
    const active = Q.shareActive();
    $('choose').hidden = active;
    $('share-row').hidden = !active;
    if (active) {
      setText($('share-row-name'), nameOf(S.sendView) || 'Creating your link…');
      const [st, kind] = F.shareStatus(S.sendView, serviceHost());
      setStatus($('share-row-status'), st, kind);
    }
    const list = $('kept-shares');
    list.replaceChildren();
    const t = Date.now();
    for (const row of S.keptShares) list.appendChild(keptShareRow(row, t));
    list.hidden = S.keptShares.length === 0;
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

  function drawHomeRecv() {
    const v = S.recvView;
    const rowShown = v.state === 'receiving' || v.state === 'paused' || (!!v.state && v.kept);
    $('link-form-part').hidden = rowShown;
    $('recv-row').hidden = !rowShown;
    if (rowShown) {
      setText($('recv-row-name'), nameOf(v) || 'Receiving');
      const total = Q.recvTotal(v);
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
    for (const k of S.keptRows) list.appendChild(keptRow(k));
    list.hidden = S.keptRows.length === 0;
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

  function drawHome() {
    document.body.classList.toggle('has-kept', S.keptRows.length > 0 || S.keptShares.length > 0);
    drawHomeSend();
    drawHomeRecv();
  }

  Object.assign(Q, {
    drawHomeSend, keptShareRow, keptShareAnswer, continueKeptShare, repickKeptShare, drawHomeRecv,
    keptRow, drawHome
  });
})();
