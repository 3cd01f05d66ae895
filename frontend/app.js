// The window's page: routes the program's events to the views and starts once the bridge is there.
// Everything that comes from another person (names, labels, reports) is set as text, never as markup.
(function () {
  'use strict';
  const Q = window.QuillfenPage;
  const S = Q.state;
  const { $, toast, ask, go, goBack, call } = Q;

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
      ask('Stop the download and close?', S.recvView.count > 1 ? "Files that haven't finished are thrown away." : 'What has arrived so far is thrown away.',
        'Keep downloading', 'Stop and close', () => call('Quit').catch(() => {}));
    }
  }

  function onDrop(paths) {
    document.body.classList.remove('dragging');
    if (S.screen !== 'home' && S.screen !== 'send') return;
    const list = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p !== '');
    if (list.length > 0) Q.addPaths(list);
  }

  function setupDrag() {
    let depth = 0;
    const mark = (on) => document.body.classList.toggle('dragging', on);
    document.addEventListener('dragenter', (e) => {
      e.preventDefault();
      depth++;
      if (S.screen === 'home' || S.screen === 'send') mark(true);
    });
    document.addEventListener('dragover', (e) => { e.preventDefault(); });
    document.addEventListener('dragleave', () => { depth = Math.max(0, depth - 1); if (depth === 0) mark(false); });
    document.addEventListener('drop', (e) => { e.preventDefault(); depth = 0; mark(false); });
  }

  function wire() {
    $('back').addEventListener('click', goBack);
    $('brand').addEventListener('click', goBack);
    Q.wireDialog();
    Q.wireSend();
    Q.wireLink();
    Q.wireReceive();
  }

  async function start() {
    const q = window.quillfen;
    q.on('send', Q.onSend);
    q.on('receive', Q.onReceive);
    q.on('kept', (list) => { S.keptRows = Array.isArray(list) ? list : []; if (S.screen === 'home') Q.drawHome(); });
    q.on('keptShares', (list) => { S.keptShares = Array.isArray(list) ? list : []; if (S.screen === 'home') Q.drawHome(); });
    q.on('external', external);
    q.on('confirm-close', confirmClose);
    q.on('drop', onDrop);
    setupDrag();
    Q.drawOptions();
    let hello = {};
    try { hello = (await call('Hello')) || {}; } catch (e) { hello = {}; }
    S.keptRows = Array.isArray(hello.kept) ? hello.kept : [];
    S.keptShares = Array.isArray(hello.keptShares) ? hello.keptShares : [];
    if (hello.send) Q.onSend(hello.send);
    if (hello.receive) Q.onReceive(hello.receive);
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
