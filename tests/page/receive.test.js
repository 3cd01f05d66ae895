'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { skip, suite } = require('./lib/harness');
const V = require('./lib/views');
const { toReceive } = require('./lib/scenes');

const s = suite();
before(async () => { if (!skip) await s.setup(); });
after(() => s.teardown());

const shownStates = (p) => p.page.evaluate(() => [...document.querySelectorAll('#recv-card .state')].filter((e) => !e.hidden).map((e) => e.id));

test('the link form: empty clipboard, codes, success', { skip }, async () => {
  const p = await s.open();
  await p.click('#link-go');
  assert.equal(await p.text('#link-error'), 'Nothing to paste. Copy the whole link first.');
  assert.deepEqual(await p.calls('OpenLink'), []);
  await p.page.type('#link-input', 'x');
  assert.equal(await p.visible('#link-error'), false);
  const table = [
    ['no_key', 'This link is missing its key, the part after the #. Ask the sender to paste the whole link again.'],
    ['not_link', "That isn't a complete Quillfen link."],
    ['busy', 'Finish or cancel the download first.'],
  ];
  for (const [code, words] of table) {
    await p.answer('OpenLink', code);
    await p.page.fill('#link-input', '  https://rendezvous.quillfen.app/s/AAECAwQFBgcICQoLDA0ODw  ');
    await p.page.press('#link-input', 'Enter');
    await p.settle();
    assert.equal(await p.text('#link-error'), words);
    assert.equal(await p.screen(), 'home');
    assert.equal(await p.page.inputValue('#link-input'), '  https://rendezvous.quillfen.app/s/AAECAwQFBgcICQoLDA0ODw  ');
  }
  assert.deepEqual((await p.calls('OpenLink'))[0], ['https://rendezvous.quillfen.app/s/AAECAwQFBgcICQoLDA0ODw', true]);
  // an empty field takes the clipboard
  await p.answer('OpenLink', '');
  await p.answer('PasteText', ' ' + V.LINK + '\n');
  await p.page.fill('#link-input', '');
  await p.click('#link-go');
  assert.deepEqual((await p.calls('OpenLink')).at(-1), [V.LINK, true]);
  assert.equal(await p.screen(), 'receive');
  assert.equal(await p.page.inputValue('#link-input'), '');
  await p.close();
});

test('connecting, ready, receiving and paused: status, buttons and blocks', { skip }, async () => {
  const table = [
    [{ state: 'connecting', phase: 'joining', name: '' }, ['rs-connecting'], '#conn-status .txt', 'Connecting to the sender…'],
    [{ state: 'connecting', phase: 'rejoining', name: '' }, ['rs-connecting'], '#conn-status .txt', 'Reconnecting to the sender…'],
    [{ state: 'connecting', phase: 'password', name: '' }, ['rs-connecting'], '#conn-status .txt', 'Checking the password…'],
    [{ state: 'ready', size: 12345 }, ['rs-ready'], '#download', 'Download 12.3\u00A0kB'],
    [{ state: 'ready', size: -1 }, ['rs-ready'], '#download', 'Download'],
    [{ state: 'ready', kept: true, bytes: 999_999, total: 2_345_678 }, ['rs-ready'], '#ready-kept-text', '1.0\u00A0MB of 2.3\u00A0MB already here.'],
    [{ state: 'ready', changed: true }, ['rs-ready'], '#ready-changed', 'The file changed, so this starts from the beginning.'],
    [{ state: 'receiving', phase: 'admit' }, ['rs-progress'], '#prog-status .txt', 'Waiting for the sender…'],
    [{ state: 'receiving', phase: 'admit', approval: true }, ['rs-progress'], '#prog-status .txt', 'Waiting for the sender to approve…'],
    [{ state: 'receiving', phase: 'approval' }, ['rs-progress'], '#prog-status .txt', 'Waiting for the sender to approve…'],
    [{ state: 'receiving', phase: 'connecting' }, ['rs-progress'], '#prog-status .txt', 'Connecting directly to the sender…'],
    [{ state: 'receiving', phase: 'interrupted' }, ['rs-progress'], '#prog-status .txt', 'Reconnecting… The connection dropped for a moment.'],
    [{ state: 'receiving', phase: 'reconnecting' }, ['rs-progress'], '#prog-status .txt', 'Reconnecting…'],
    [{ state: 'paused', bytes: 1000 }, ['rs-progress'], '#prog-status .txt', 'Paused.'],
  ];
  const p = await s.open();
  await toReceive(p, V.recv());
  for (const [o, blocks, sel, words] of table) {
    await p.emit('receive', V.recv(o));
    const what = JSON.stringify(o);
    assert.deepEqual(await shownStates(p), blocks, what);
    assert.equal(await p.page.locator(sel).textContent(), words, what);
    assert.equal(await p.visible('#file-card'), !!(o.name === undefined || o.name), what);
  }
  // kept: Continue and Start over; not kept: no Start over
  await p.emit('receive', V.recv({ kept: true, bytes: 10 }));
  assert.equal(await p.text('#download'), 'Continue');
  assert.equal(await p.visible('#ready-changed'), false);
  await p.click('#start-over-dl');
  await p.click('#download');
  assert.deepEqual((await p.calls()).filter((c) => ['StartOver', 'Download'].includes(c[0])).map((c) => c[0]), ['StartOver', 'Download']);
  await p.emit('receive', V.recv({ approval: true, code: '123 456' }));
  assert.equal(await p.visible('#ready-approval'), true);
  assert.equal(await p.text('#match-code'), '123 456');
  await p.emit('receive', V.recv({ approval: true, code: '123 456', state: 'receiving', phase: 'connecting' }));
  assert.equal(await p.visible('#match'), false);
  await p.emit('receive', V.recv({ approval: true, code: '123 456', state: 'receiving', phase: 'approval' }));
  assert.equal(await p.visible('#match'), true);
  await p.emit('receive', V.recv({ approval: false, code: '123 456' }));
  assert.equal(await p.visible('#match'), false);
  await p.close();
});

test('the progress block: pause, continue, cancel and the line', { skip }, async () => {
  const p = await s.open({ reducedMotion: 'reduce' });
  await toReceive(p, V.recv({ state: 'receiving', phase: 'interrupted', bytes: 500_000, total: 1_000_000, canPause: true }));
  assert.equal(await p.page.locator('#prog-line').textContent(), '50% · 500\u00A0kB of 1.0\u00A0MB');
  assert.equal(await p.page.locator('#prog-bar').getAttribute('value'), '500');
  assert.equal(await p.visible('#prog-pause'), true);
  assert.equal(await p.visible('#prog-continue'), false);
  assert.equal(await p.visible('#prog-cancel'), true);
  // while the field runs it is the only progress shown
  assert.equal(await p.visible('#field'), true);
  assert.equal(await p.visible('#prog-line'), false);
  assert.equal(await p.visible('#prog-status'), false);
  assert.equal(await p.visible('#recv-title'), false);
  await p.click('#prog-pause');
  await p.emit('receive', V.recv({ state: 'receiving', phase: 'connected', bytes: 500_000, total: 1_000_000, canPause: false }));
  assert.equal(await p.visible('#prog-pause'), false);
  await p.emit('receive', V.recv({ state: 'paused', bytes: 500_000, total: 0, size: 1_000_000 }));
  assert.equal(await p.page.locator('#prog-line').textContent(), '50% · 500\u00A0kB of 1.0\u00A0MB');
  assert.equal(await p.visible('#prog-pause'), false);
  await p.click('#prog-continue');
  assert.deepEqual((await p.calls()).filter((c) => /Download$/.test(c[0])).map((c) => c[0]), ['PauseDownload', 'ContinueDownload']);
  // the field: stage and line from the receiving side
  const scene = () => p.page.evaluate(() => [document.body.dataset.field, document.getElementById('scene').dataset.stage, document.getElementById('scene').dataset.paused]);
  assert.deepEqual(await scene(), ['run', 'send', 'true']);
  const table = [
    [{ state: 'receiving', phase: 'connected' }, ['run', 'send', 'false']],
    [{ state: 'receiving', phase: 'connecting' }, ['run', 'open', 'false']],
    [{ state: 'receiving', phase: 'admit' }, ['run', 'reach', 'false']],
    [{ state: 'ready' }, ['', 'reach', 'false']],
    [{ state: 'waiting', kept: true, bytes: 5 }, ['run', 'send', 'true']],
    [{ state: 'waiting' }, ['', 'wait', 'false']],
    [{ state: 'no_direct', kept: true }, ['run', 'wait', 'false']],
    [{ state: 'done' }, ['done', 'done', 'false']],
  ];
  for (const [o, want] of table) {
    await p.emit('receive', V.recv(o));
    assert.deepEqual(await scene(), want, JSON.stringify(o));
  }
  assert.equal(await p.text('#field-word'), 'Done.');
  await p.close();
});

test('the password form: wrong selects the text, held warns, empty only focuses', { skip }, async () => {
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'password', name: '', size: 0 }));
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'rpw');
  assert.equal(await p.text('#rpw-go'), 'Unlock');
  assert.equal(await p.visible('#rpw-error'), false);
  assert.equal(await p.visible('#rpw-held'), false);
  await p.page.press('#rpw', 'Enter');
  await p.settle();
  assert.deepEqual(await p.calls('SubmitPassword'), []);
  await p.page.fill('#rpw', 'tulpi');
  await p.page.press('#rpw', 'Enter');
  await p.settle();
  assert.deepEqual(await p.calls('SubmitPassword'), [['tulpi']]);
  await p.emit('receive', V.recv({ state: 'connecting', phase: 'password', name: '' }));
  await p.page.focus('#link-go').catch(() => {});
  await p.emit('receive', V.recv({ state: 'password', name: '', wrong: true }));
  assert.equal(await p.text('#rpw-error'), 'Wrong password. Check it with the sender.');
  assert.equal(await p.text('#rpw-go'), 'Try again');
  assert.equal(await p.page.getAttribute('#rpw', 'aria-invalid'), 'true');
  assert.equal(await p.page.evaluate(() => { const i = document.getElementById('rpw'); return document.activeElement === i && i.selectionStart === 0 && i.selectionEnd === 5; }), true);
  assert.equal(await p.visible('#rpw-held'), false);
  await p.emit('receive', V.recv({ state: 'password', name: '', wrong: true, held: true }));
  assert.equal(await p.text('#rpw-held'), 'The sender is slowing down password attempts. The next try can take a few minutes; keep Quillfen open.');
  await p.emit('receive', V.recv({ state: 'password', name: '', wrong: false, held: true }));
  assert.equal(await p.visible('#rpw-held'), true);
  assert.equal(await p.visible('#rpw-error'), false);
  assert.equal(await p.page.getAttribute('#rpw', 'aria-invalid'), 'false');
  await p.close();
});

test('several files: the list in the states that show it, three and a more row', { skip }, async () => {
  const p = await s.open();
  await toReceive(p, V.recv(Object.assign(V.several(6), { from: 'Ann' })));
  assert.equal(await p.text('#recv-title'), 'Someone sent you some files.');
  assert.equal(await p.text('#recv-name'), '6 files');
  assert.equal(await p.visible('#recv-icon'), true);
  assert.equal(await p.visible('#recv-tag'), false);
  assert.equal(await p.text('#recv-from'), 'From Ann');
  assert.equal(await p.page.locator('#recv-files li').count(), 3);
  assert.equal(await p.text('#recv-more'), '+ 3 more');
  await p.click('#recv-more');
  assert.equal(await p.page.locator('#recv-files li').count(), 6);
  assert.equal(await p.page.locator('#recv-files .x').count(), 0);
  for (const [state, shown] of [['receiving', true], ['paused', true], ['done', true], ['password', true], ['waiting', false], ['failed', false], ['connecting', false]]) {
    await p.emit('receive', V.recv(Object.assign(V.several(6), { state, phase: 'connected' })));
    assert.equal(await p.visible('#recv-files'), shown, state);
  }
  await p.close();
});

test('waiting: kinds, bodies, the countdown and the checks', { skip }, async () => {
  const table = [
    [{ wait: 'away' }, "The sender isn't online.", "It starts by itself when they're back.", true],
    [{ wait: 'away', kept: true }, "The sender isn't online.", "It continues by itself when they're back.", true],
    [{ wait: 'away', stopped: true }, "The sender isn't online.", 'If they stopped sharing, ask for a new link.', true],
    [{ wait: 'odd', stopped: true, checking: true }, "The sender isn't online.", "It starts by itself when they're back.", true],
    [{ wait: 'busy' }, 'This link is busy right now.', "It starts by itself when it's free.", false],
    [{ wait: 'busy', stopped: true }, 'This link is busy right now.', null, false],
    [{ wait: 'paused', kept: true }, 'The sender paused.', "It continues by itself when they're back.", false],
    [{ wait: 'offline', stopped: true }, 'No internet connection.', "It starts by itself when you're back online.", false],
  ];
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'waiting', wait: 'away' }));
  for (const [o, title, body, away] of table) {
    await p.emit('receive', V.recv(Object.assign({ state: 'waiting' }, o)));
    const what = JSON.stringify(o);
    assert.equal(await p.text('#wait-title'), title, what);
    if (body) assert.equal(await p.text('#wait-body'), body, what);
    else assert.equal(await p.visible('#wait-body'), false, what);
    assert.equal(await p.visible('#copy-away'), away, what);
    assert.equal(await p.text('#check-now'), o.stopped ? 'Check again' : 'Check now', what);
    assert.equal(await p.page.isDisabled('#check-now'), !!o.checking, what);
    assert.equal(await p.page.evaluate(() => !document.getElementById('rs-progress').hidden), !!o.kept, what);
  }
  assert.equal(await p.text('#wait-status .txt'), 'Stopped checking.');
  await p.emit('receive', V.recv({ state: 'waiting', wait: 'away', checking: true, nextCheck: 1 }));
  assert.equal(await p.text('#wait-status .txt'), 'Checking…');
  const t0 = await p.page.evaluate(() => Date.now());
  await p.emit('receive', V.recv({ state: 'waiting', wait: 'away', nextCheck: t0 + 2500 }));
  assert.equal(await p.text('#wait-status .txt'), 'Checking again in 3 s');
  await p.page.waitForFunction(() => document.querySelector('#wait-status .txt').textContent === 'Checking again in 2 s', null, { timeout: 3000 });
  await p.page.waitForFunction(() => document.querySelector('#wait-status .txt').textContent === 'Checking again in 1 s', null, { timeout: 3000 });
  await p.page.waitForTimeout(1200);
  assert.equal(await p.text('#wait-status .txt'), 'Checking again in 1 s');
  await p.emit('receive', V.recv({ state: 'waiting', wait: 'away' }));
  assert.equal(await p.text('#wait-status .txt'), 'Stopped checking.');
  await p.click('#check-now');
  assert.equal((await p.calls('CheckNow')).length, 1);
  await p.click('#copy-away');
  assert.deepEqual((await p.calls('CopyText')).at(-1), ["I opened your Quillfen link but you're not online. Open it again and I'll connect."]);
  assert.equal(await p.text('#toast'), 'Message copied.');
  // the timer stops once the state is not waiting
  await p.emit('receive', V.recv({ state: 'ready' }));
  await p.page.evaluate(() => { document.querySelector('#wait-status .txt').textContent = 'frozen'; });
  await p.page.waitForTimeout(700);
  assert.equal(await p.page.locator('#wait-status .txt').textContent(), 'frozen');
  await p.close();
});

test('the recovery card: lines and steps, the phone QR, the network check and the report', { skip }, async () => {
  const table = [
    ['open', 'strict-random', 'Their network blocked it.', ['Ask them to turn off a VPN or switch networks']],
    ['strict-ordered', 'open', 'This network blocked it.', ['Open it on your phone instead, using mobile data', 'Turn off a VPN on this device']],
    ['blocked', 'strict-scattered', 'Both networks blocked it.', ["Together? Turn on one phone's hotspot and join it with the other",
      'Open it on your phone instead, using mobile data', 'Turn off a VPN on this device', 'Ask them to turn off a VPN or switch networks']],
    ['', 'martian', 'One of the networks blocked it.', ['Open it on your phone instead, using mobile data', 'Turn off a VPN on this device',
      'Ask them to turn off a VPN or switch networks']],
  ];
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'no_direct' }));
  for (const [net, peerNet, line, steps] of table) {
    await p.emit('receive', V.recv({ state: 'no_direct', net, peerNet }));
    assert.equal(await p.text('#rec-line'), line);
    const got = await p.page.locator('#rec-steps li').evaluateAll((ls) => ls.map((l) => l.firstChild.textContent));
    assert.deepEqual(got, steps);
    assert.equal(await p.page.getAttribute('#rec-steps-box', 'open'), '');
  }
  await p.click('#rec-qr-toggle');
  assert.equal(await p.visible('#rec-qr'), true);
  assert.equal(await p.text('#rec-qr-toggle'), 'Hide QR code');
  await p.emit('receive', V.recv({ state: 'no_direct', net: 'blocked', peerNet: 'open' }));
  assert.equal(await p.visible('#rec-qr'), true, 'the choice stays while the card is redrawn');
  assert.ok((await p.page.getAttribute('#rec-qr-path', 'd')).startsWith('M'));

  await p.answer('CheckNetwork', 'martian');
  await p.click('#rec-check');
  assert.equal(await p.text('#rec-result .txt'), "Couldn't check this network. Check that you're online.");
  assert.equal(await p.page.getAttribute('#rec-result', 'data-kind'), 'wait');
  assert.equal(await p.text('#rec-check'), 'Check my network');
  await p.answer('CheckNetwork', 'strict-ordered');
  await p.click('#rec-check');
  assert.equal(await p.text('#rec-result .txt'), 'This network: strict, as on most mobile data. It connects with most networks, but often not with another phone on mobile data.');
  assert.equal(await p.page.getAttribute('#rec-result', 'data-kind'), 'busy');

  await p.emit('receive', V.recv({ state: 'no_direct', net: 'blocked', peerNet: 'open', report: 'pair 10.1.2.3:4 -> [fe80::1]:9' }));
  await p.click('#rec-send');
  const [[text]] = await p.calls('CopyText');
  assert.ok(text.includes('\nScreen: receiving\nThis network: blocked\nTheir network: open\nThis network, checked again: strict-ordered\n'));
  assert.ok(text.includes("What happened: Couldn't connect directly. This network blocked it.\n"));
  assert.ok(text.endsWith('\n\npair [address]:4 -> [[address]]:9'));
  assert.equal(await p.visible('#rec-report'), true);
  await p.click('#rec-report summary');
  assert.equal(await p.page.inputValue('#rec-report-text'), text);
  await p.answer('CopyText', false);
  await p.page.evaluate(() => { document.getElementById('rec-report').open = false; });
  await p.click('#rec-report-copy').catch(async () => {});
  await p.click('#rec-again');
  assert.equal(await p.visible('#rec-result'), false);
  assert.equal((await p.calls('TryAgain')).length, 1);
  await p.emit('receive', V.recv({ state: 'connecting', phase: 'rejoining' }));
  assert.equal(await p.visible('#rec-report'), false);
  await p.close();
});

test('failure words, with saved files of several', { skip }, async () => {
  const table = [
    ['denied', 'The sender declined this download.'], ['expired', 'This link has expired or reached its download limit.'],
    ['host_gone', 'The sender stopped sharing.'], ['cancelled', 'The sender stopped sharing.'],
    ['invalid_link', 'This link is not valid. Ask the sender to share it again.'], ['timeout', 'The connection timed out. Try the link again.'],
    ['rate_limited', 'Too many attempts. Wait a minute and try again.'], ['connection_lost', 'The connection was lost. Try again on a steadier network.'],
    ['save', "The file couldn't be saved on this computer. Check there's enough free space, then try again."],
    ['changed', 'The file changed since the download started. Download it again.'],
    ['busy_approval', 'The sender is busy with another download. Try again shortly.'], ['aborted', 'The other device stopped the transfer.'],
    ['protocol', 'The other device sent something unexpected, so the transfer was stopped. Try the link again.'],
    ['weird', 'Something went wrong. Try the link again.'],
  ];
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'failed', error: 'weird' }));
  for (const [code, words] of table) {
    await p.emit('receive', V.recv({ state: 'failed', error: code }));
    assert.equal(await p.text('#fail-text'), words, code);
  }
  await p.emit('receive', V.recv(Object.assign(V.several(5), { state: 'failed', error: 'connection_lost', savedCount: 2 })));
  assert.equal(await p.text('#fail-text'), 'The connection was lost. Try again on a steadier network. 2 of 5 files were saved before it stopped; each of those is complete.');
  await p.click('#fail-again');
  assert.equal((await p.calls('TryAgain')).length, 1);
  await p.click('#fail-back');
  assert.equal((await p.calls('CancelReceive')).length, 1);
  assert.equal(await p.screen(), 'home');
  await p.close();
});

test('done: where the files went, Show in folder, Done and Report abuse', { skip }, async () => {
  const table = [
    [{}, 'Saved to your Downloads folder.'],
    [{ renamed: true, savedName: 'a (1).pdf' }, 'Saved as a (1).pdf.'],
    [Object.assign(V.several(3), { savedCount: 3, savedName: 'Quillfen files' }), 'Saved 3 files in the folder \u201CQuillfen files\u201D.'],
    // The folder's name is set apart from the sentence it stands in.
    [Object.assign(V.several(2), { savedCount: 2, savedName: '2 files from Office PC (1)' }),
      'Saved 2 files in the folder \u201C2 files from Office PC (1)\u201D.'],
  ];
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'done' }));
  for (const [o, words] of table) {
    await p.emit('receive', V.recv(Object.assign({ state: 'done' }, o)));
    assert.equal(await p.text('#done-text'), words);
  }
  await p.click('#show-folder');
  assert.equal((await p.calls('ShowInFolder')).length, 1);
  await p.click('#report-abuse-2');
  await p.settle();
  const [[mail]] = await p.calls('OpenURL');
  assert.equal(mail, 'mailto:support@quillfen.app?subject=Report%20abuse&body=' +
    encodeURIComponent('What happened:\n\n\nApp: Quillfen for Linux 1.4.0\n\n(Do not include the full link or any password.)'));
  await p.click('#done-ok');
  assert.deepEqual((await p.calls('CancelReceive')).length, 1);
  assert.equal(await p.screen(), 'home');
  await p.close();
});

test('cancelling asks during a transfer, not on the offer', { skip }, async () => {
  const table = [
    // view, button, asks, body
    [{ state: 'ready' }, '#cancel-offer', false],
    [{ state: 'ready', kept: true }, '#cancel-offer', true, 'What has arrived so far is thrown away.'],
    [{ state: 'receiving', phase: 'connected' }, '#prog-cancel', true, 'What has arrived so far is thrown away.'],
    [Object.assign(V.several(3), { state: 'receiving', phase: 'connected' }), '#prog-cancel', true, "Files that haven't finished are thrown away."],
    [{ state: 'paused' }, '#prog-cancel', true, 'What has arrived so far is thrown away.'],
    [{ state: 'waiting', wait: 'away' }, '#wait-cancel', false],
    [{ state: 'waiting', wait: 'busy', kept: true }, '#wait-cancel', true, 'What has arrived so far is thrown away.'],
    [{ state: 'no_direct' }, '#rec-back', false],
    [{ state: 'no_direct', kept: true }, '#rec-back', true, 'What has arrived so far is thrown away.'],
    [{ state: 'failed', error: 'x' }, '#fail-back', false],
  ];
  for (const [o, button, asks, body] of table) {
    const p = await s.open();
    await toReceive(p, V.recv(o));
    await p.click(button);
    const what = JSON.stringify(o);
    assert.equal(await p.visible('#dialog'), asks, what);
    if (asks) {
      assert.equal(await p.text('#dlg-title'), 'Cancel the download?');
      assert.equal(await p.text('#dlg-body'), body, what);
      assert.equal(await p.text('#dlg-keep'), 'Keep downloading');
      assert.equal(await p.text('#dlg-confirm'), 'Cancel download');
      assert.deepEqual(await p.calls('CancelReceive'), [], what);
      await p.click('#dlg-confirm');
    }
    assert.equal((await p.calls('CancelReceive')).length, 1, what);
    assert.equal(await p.screen(), 'home', what);
    await p.close();
  }
});

test('leaving the receive screen: kept offers return to the list, transfers carry on, the rest is cancelled', { skip }, async () => {
  const table = [
    [{ state: 'ready', kept: true }, 'LeaveReceive'],
    [{ state: 'receiving', phase: 'connected' }, null],
    [{ state: 'paused' }, null],
    [{ state: 'waiting', kept: true }, null],
    [{ state: 'ready' }, 'CancelReceive'],
    [{ state: 'done' }, 'CancelReceive'],
    [{ state: 'waiting' }, 'CancelReceive'],
  ];
  for (const [o, call] of table) {
    const p = await s.open();
    await toReceive(p, V.recv(o));
    await p.click('#back');
    const what = JSON.stringify(o);
    assert.equal(await p.screen(), 'home', what);
    const calls = (await p.calls()).map((c) => c[0]).filter((n) => n === 'LeaveReceive' || n === 'CancelReceive');
    assert.deepEqual(calls, call ? [call] : [], what);
    // a running download shows on home; a kept offer left is forgotten until the list says otherwise
    assert.equal(await p.visible('#recv-row'), !call, what);
    await p.close();
  }
});

test('home rows of the receiving side: the running download and the kept downloads', { skip }, async () => {
  const p = await s.open();
  const table = [
    [{ state: 'receiving', phase: 'connected', bytes: 1_999, total: 2_000 }, '99% received', ''],
    [{ state: 'paused' }, 'Paused.', 'wait'],
    [{ state: 'waiting', kept: true, wait: 'busy' }, 'This link is busy right now.', 'wait'],
    [{ state: 'no_direct', kept: true }, "Couldn't connect directly.", 'offline'],
    [{ state: 'ready', kept: true, bytes: 500, total: 1000 }, '50% received', ''],
  ];
  for (const [o, words, kind] of table) {
    await p.emit('receive', V.recv(o));
    assert.equal(await p.visible('#link-form-part'), false);
    assert.equal(await p.text('#recv-row-status .txt'), words);
    assert.equal(await p.page.getAttribute('#recv-row-status', 'data-kind'), kind);
  }
  await p.emit('receive', V.recv(Object.assign(V.several(2), { state: 'receiving', phase: 'connected', total: 0, size: 0 })));
  assert.equal(await p.text('#recv-row-name'), '2 files');
  assert.equal(await p.visible('#recv-row-bar'), false);
  await p.emit('receive', V.recv({ state: 'receiving', phase: 'connecting', name: '' }));
  assert.equal(await p.text('#recv-row-name'), 'Receiving');
  await p.click('#recv-row-open');
  assert.equal(await p.screen(), 'receive');
  await p.click('#back');
  await p.emit('receive', { state: '', files: [] });
  assert.equal(await p.visible('#link-form-part'), true);

  await p.emit('kept', [{ id: 'k1', name: 'big.iso', bytes: 1_500_000, size: 4_000_000_000 }]);
  assert.equal(await p.text('#kept-list .meta'), 'Paused · 1.5\u00A0MB of 4.0\u00A0GB');
  assert.equal(await p.page.getAttribute('#kept-list progress', 'value'), '0');
  await p.answer('ContinueKept', 'busy');
  await p.click('button[aria-label="Continue big.iso"]');
  assert.equal(await p.text('#kept-note'), 'Finish or cancel the download first.');
  await p.answer('ContinueKept', '');
  await p.click('button[aria-label="Continue big.iso"]');
  assert.equal(await p.screen(), 'receive');
  await p.click('#brand');
  // Gigabytes kept on disk are not thrown away on one click: it asks, as during a transfer.
  await p.click('button[aria-label="Cancel big.iso"]');
  assert.equal(await p.visible('#dialog'), true);
  assert.equal(await p.text('#dlg-title'), 'Cancel the download?');
  await p.click('#dlg-keep');
  assert.deepEqual(await p.calls('CancelKept'), []);
  await p.click('button[aria-label="Cancel big.iso"]');
  assert.equal(await p.text('#dlg-confirm'), 'Cancel download');
  await p.click('#dlg-confirm');
  assert.deepEqual(await p.calls('CancelKept'), [['k1']]);
  await p.emit('kept', []);
  assert.equal(await p.visible('#kept-list'), false);
  await p.close();
});

// Before the password nothing of the offer is known; once it is, several files have their words.
test('words before and after the offer is known: a link, a file, some files', { skip }, async () => {
  const table = [
    [V.recv({ state: 'password', name: '', size: 0, count: 0 }), 'Someone sent you a link.', 'This link has a password.'],
    [V.recv({ state: 'password' }), 'Someone sent you a file.', 'This file has a password.'],
    [V.recv(Object.assign(V.several(3), { state: 'password' })), 'Someone sent you some files.', 'These files have a password.'],
  ];
  const p = await s.open();
  for (const [v, title, label] of table) {
    await toReceive(p, v);
    assert.equal(await p.text('#recv-title'), title);
    assert.equal(await p.text('#rpw-label'), label);
  }
  await p.close();
});

// While the field runs it hides the card's status, so it carries that status itself.
test('the progress field says what the transfer waits for', { skip }, async () => {
  const table = [
    [{ state: 'receiving', phase: 'admit', approval: true, code: '482 913' }, 'Waiting for the sender to approve…'],
    [{ state: 'receiving', phase: 'approval', approval: true }, 'Waiting for the sender to approve…'],
    [{ state: 'receiving', phase: 'reconnecting', bytes: 900_000 }, 'Reconnecting…'],
    [{ state: 'paused', bytes: 900_000, kept: true }, 'Paused.'],
    [{ state: 'waiting', wait: 'paused', kept: true, bytes: 900_000, nextCheck: Date.now() + 9000 }, 'The sender paused.'],
    [{ state: 'receiving', phase: 'connected', bytes: 900_000 }, null],
  ];
  const p = await s.open();
  for (const [o, words] of table) {
    await toReceive(p, V.recv(o));
    assert.equal(await p.visible('#field'), true, JSON.stringify(o));
    if (words) assert.equal(await p.text('#field-status .txt'), words, JSON.stringify(o));
    else assert.equal(await p.visible('#field-status'), false);
  }
  await p.close();
});

test('Show in folder says so when no file manager opened', { skip }, async () => {
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'done', savedName: 'a.pdf', savedCount: 1 }));
  await p.answer('ShowInFolder', true);
  await p.click('#show-folder');
  assert.equal(await p.visible('#toast'), false);
  await p.answer('ShowInFolder', false);
  await p.click('#show-folder');
  assert.equal(await p.text('#toast'), "Couldn't open a file manager. Look in your Downloads folder.");
  await p.close();
});

test('the receiver\'s time left starts over when a paused download continues', { skip }, async () => {
  const p = await s.open();
  const T = Date.parse('2026-12-01T10:00:00Z');
  const at = (ms) => p.page.clock.setFixedTime(T + ms);
  const v = (o) => V.recv(Object.assign({ size: 3_000_000_000, total: 3_000_000_000, canPause: true }, o));
  await at(0);
  await toReceive(p, v({ state: 'receiving', phase: 'connected', bytes: 1_000_000_000 }));
  await at(1000);
  await p.emit('receive', v({ state: 'receiving', phase: 'connected', bytes: 1_100_000_000 }));
  await at(2000);
  await p.emit('receive', v({ state: 'receiving', phase: 'connected', bytes: 1_200_000_000 }));
  assert.equal(await p.text('#field-line'), '1.2\u00A0GB of 3.0\u00A0GB · about 18 s left');
  await at(3000);
  await p.emit('receive', v({ state: 'paused', bytes: 1_200_000_000, kept: true }));
  // Continued a minute later; reaching the sender again takes a few seconds without data.
  await at(60000);
  await p.emit('receive', v({ state: 'receiving', phase: 'reconnecting', bytes: 1_199_898_624 }));
  await at(63000);
  await p.emit('receive', v({ state: 'receiving', phase: 'connected', bytes: 1_199_898_624 }));
  await at(64000);
  await p.emit('receive', v({ state: 'receiving', phase: 'connected', bytes: 1_300_000_000 }));
  assert.equal(await p.text('#field-line'), '1.3\u00A0GB of 3.0\u00A0GB');
  await at(65000);
  await p.emit('receive', v({ state: 'receiving', phase: 'connected', bytes: 1_400_000_000 }));
  assert.equal(await p.text('#field-line'), '1.4\u00A0GB of 3.0\u00A0GB · about 16 s left');
  await p.close();
});
