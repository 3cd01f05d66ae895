'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { skip, suite } = require('./lib/harness');
const V = require('./lib/views');
const { toLink } = require('./lib/scenes');

const s = suite();
before(async () => { if (!skip) await s.setup(); });
after(() => s.teardown());

test('link screen: title, status and blocks in every state', { skip }, async () => {
  const R = V.receiver;
  const table = [
    // view, title, status, kind, link block shown, send-another shown
    [{ state: 'creating', link: undefined }, 'Creating your link…', 'Creating your link…', '', false, false],
    [{ state: 'sharing', link: undefined }, 'Creating your link…', 'Creating your link…', '', false, false],
    [{}, 'Your link is ready.', 'Waiting for them to open it.', 'online', true, false],
    [{ downloads: 3 }, 'Your link is ready.', 'Waiting for people to open it.', 'online', true, false],
    [{ online: false }, 'Your link is ready.', 'Creating your link…', '', true, false],
    [{ paused: true }, 'Your link is ready.', 'Paused. The link works again when you continue.', 'wait', true, false],
    [{ offline: true }, 'Your link is ready.', 'Reconnecting to rendezvous.quillfen.app… Transfers already running carry on.', 'offline', true, false],
    [{ receivers: [R({ state: 'ask', code: '123 456' })] }, 'Your link is ready.', 'Someone is waiting for your approval.', 'online', true, false],
    [{ receivers: [R({ state: 'interrupted' })] }, 'Your link is ready.', 'Sending. Keep Quillfen open.', 'online', true, false],
    [{ state: 'ended', end: 'limit' }, 'Sent.', 'Done. The file was downloaded and the link no longer works.', 'online', false, true],
    [{ state: 'ended', end: 'limit', count: 2 }, 'Sent.', 'Done. The files were downloaded and the link no longer works.', 'online', false, true],
    [{ state: 'ended', end: 'expired' }, 'Sharing has stopped.', 'The link expired and no longer works.', 'wait', false, true],
    [{ state: 'ended', end: 'failed' }, 'Sharing has stopped.', "Couldn't register this link. Create a new one.", 'offline', false, true],
    [{ state: 'ended', end: 'replaced' }, 'Sharing has stopped.', 'This link is now being served from another device.', 'offline', false, true],
    [{ state: 'ended', end: 'stopped' }, 'Sharing has stopped.', 'You stopped sharing. The link no longer works.', 'wait', false, true],
    [{ state: 'ended', end: 'closed' }, 'Sharing has stopped.', 'You stopped sharing. The link no longer works.', 'wait', false, true],
  ];
  const p = await s.open();
  await toLink(p, V.send());
  for (const [o, title, status, kind, block, another] of table) {
    await p.emit('send', V.send(o));
    const what = JSON.stringify(o);
    assert.equal(await p.text('#link-title'), title, what);
    assert.equal(await p.text('#share-status .txt'), status, what);
    assert.equal(await p.page.getAttribute('#share-status', 'data-kind'), kind, what);
    assert.equal(await p.visible('#link-block'), block, what);
    assert.equal(await p.visible('#link-foot'), block, what);
    assert.equal(await p.visible('#link-badge'), block, what);
    assert.equal(await p.visible('#send-another'), another, what);
  }
  // an empty view draws nothing: the last one stays
  await p.emit('send', { state: '', receivers: [], files: [] });
  assert.equal(await p.text('#link-title'), 'Sharing has stopped.');
  await p.close();
});

test('the foot: link life, pause and continue, who can open it', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send({ downloads: 0, expires: 3 * 3600, approve: true, password: true, count: 2 }));
  assert.equal(await p.text('#link-life'), 'Ends in 3 hours.');
  assert.equal(await p.page.locator('#who-text').textContent(),
    'Anyone with the complete link can download the files while you share them, once you approve them with the matching code, if they also know the password. Closing Quillfen pauses it. Stop sharing ends it.');
  await p.emit('send', V.send({ downloads: 2, expires: 604800 }));
  assert.equal(await p.text('#link-life'), 'Ends after 2 downloads, or in 1 week.');
  assert.equal(await p.page.locator('#who-text').textContent(),
    'Anyone with the complete link can download the file while you share it. Closing Quillfen pauses it. Stop sharing ends it.');
  assert.equal(await p.text('#pause-share'), 'Pause sharing');
  await p.click('#pause-share');
  await p.emit('send', V.send({ paused: true }));
  assert.equal(await p.text('#pause-share'), 'Continue sharing');
  assert.equal(await p.page.evaluate(() => document.getElementById('pause-share').classList.contains('primary')), true);
  await p.click('#pause-share');
  assert.deepEqual((await p.calls()).filter((c) => /Share$/.test(c[0])).map((c) => c[0]), ['PauseShare', 'ContinueShare']);
  await p.emit('send', V.send({ link: undefined }));
  assert.equal(await p.visible('#pause-share'), false);
  await p.close();
});

test('copy buttons: the link, the message; feedback only when the copy worked', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send());
  await p.click('#copy-link');
  assert.deepEqual((await p.calls('CopyText')).at(-1), [V.LINK]);
  assert.equal(await p.text('#copy-link'), '\u2713 Copied');
  assert.equal(await p.text('#toast'), 'Link copied.');
  await p.page.waitForFunction(() => document.getElementById('copy-link').textContent === 'Copy', null, { timeout: 5000 });
  assert.equal(await p.page.evaluate(() => document.getElementById('copy-link').classList.contains('copied')), false);
  await p.click('#copy-msg');
  assert.deepEqual((await p.calls('CopyText')).at(-1), ["Here's the file: " + V.LINK + '\nOpen it on any device, no app needed.']);
  assert.equal(await p.text('#toast'), 'Message copied.');
  await p.page.waitForFunction(() => document.getElementById('toast').hidden, null, { timeout: 5000 });
  await p.answer('CopyText', false);
  await p.page.waitForFunction(() => document.getElementById('copy-msg').textContent === 'Copy message', null, { timeout: 5000 });
  await p.click('#copy-msg');
  assert.equal(await p.text('#copy-msg'), 'Copy message');
  assert.equal(await p.visible('#toast'), false);
  await p.close();
});

test('the QR block opens on demand, shows the link and is redrawn only when the link changes', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send());
  assert.equal(await p.visible('#qr-block'), false);
  await p.click('#toggle-qr');
  assert.equal(await p.visible('#qr-block'), true);
  assert.equal(await p.text('#toggle-qr'), 'Hide QR code');
  const d = await p.page.getAttribute('#qr-path', 'd');
  assert.ok(d.startsWith('M'));
  const vb = await p.page.getAttribute('#qr-svg', 'viewBox');
  const sym = await p.page.evaluate((l) => window.QuillfenQR.encode(l).size, V.LINK);
  assert.equal(vb, '0 0 ' + (sym + 8) + ' ' + (sym + 8));
  await p.page.evaluate(() => { document.getElementById('qr-path').setAttribute('data-mark', '1'); });
  await p.emit('send', V.send({ online: true, downloads: 2 }));
  assert.equal(await p.page.getAttribute('#qr-path', 'data-mark'), '1');
  await p.click('#toggle-qr');
  assert.equal(await p.visible('#qr-block'), false);
  // a text too long for any code leaves an empty code, not a stale one
  await p.emit('send', V.send({ link: V.LINK + 'x'.repeat(2400) }));
  assert.equal(await p.page.getAttribute('#qr-path', 'd'), '');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('receiver rows: words, kind and detail in every state', { skip }, async () => {
  const table = [
    [{ state: 'wrong_password' }, 'bad', 'Someone tried a wrong password.', ''],
    [{ state: 'ask', code: '111 222' }, 'ask', 'Waiting for your approval.', ''],
    [{ state: 'approved' }, 'busy', 'Approved. Connecting…', ''],
    [{ state: 'connecting' }, 'busy', 'Connecting directly…', ''],
    [{ state: 'sending', bytes: 500, total: 1000 }, 'busy', 'Sending directly…', '500\u00A0B of 1.0\u00A0kB'],
    [{ state: 'interrupted', bytes: 500, total: 1000 }, 'busy', 'Reconnecting… The connection dropped for a moment.', '500\u00A0B of 1.0\u00A0kB'],
    [{ state: 'done', total: 12345, took: 61000 }, 'done', 'Sent. They have it.', '12.3\u00A0kB in 1 min 01 s'],
    [{ state: 'done', total: 12345 }, 'done', 'Sent. They have it.', '12.3\u00A0kB'],
    [{ state: 'declined' }, 'bad', 'You declined this download.', ''],
    [{ state: 'busy' }, 'bad', 'Someone else is downloading the last allowed copy; they were told to try later.', ''],
    [{ state: 'used_up' }, 'bad', 'The link had reached its limit.', ''],
    [{ state: 'left' }, 'bad', 'They left before the transfer started.', ''],
    [{ state: 'they_paused' }, 'none', 'They paused.', ''],
    [{ state: 'paused' }, 'none', 'Paused.', ''],
    [{ state: 'they_cancelled' }, 'none', 'The receiver cancelled.', ''],
    [{ state: 'no_direct', net: 'blocked', peerNet: 'strict-random' }, 'warn', "Couldn't connect directly. Your link still works.",
      "Both networks block direct connections, as often happens between two phones on mobile data. If you're together, turn on one phone's hotspot and join it with the other. Otherwise one of you needs another network: switch to Wi-Fi, or turn off a VPN. Then try again."],
    [{ state: 'no_direct', net: 'strict-ordered', peerNet: 'open' }, 'warn', "Couldn't connect directly. Your link still works.",
      'Your network blocks the connection, as some mobile networks and VPNs do. Switch networks (Wi-Fi instead of mobile data, say) or turn off a VPN, then ask them to open the link again.'],
    [{ state: 'no_direct', net: 'open', peerNet: 'blocked' }, 'warn', "Couldn't connect directly. Your link still works.",
      'Their network blocks the connection, as some mobile networks and VPNs do. Ask them to switch networks or turn off a VPN, then open the link again.'],
    [{ state: 'no_direct' }, 'warn', "Couldn't connect directly. Your link still works.",
      'Try another network (for example Wi-Fi instead of mobile data), or turn off a VPN that blocks direct connections.'],
    [{ state: 'lost' }, 'bad', "Didn't finish.", 'The connection was lost. They can open the link again to continue.'],
    [{ state: 'failed', detail: 'timeout' }, 'bad', "Didn't finish.", 'The connection timed out.'],
    [{ state: 'failed', detail: 'other' }, 'bad', "Didn't finish.", 'The transfer stopped. They can open the link again.'],
  ];
  const p = await s.open();
  await toLink(p, V.send());
  for (const [o, kind, words, detail] of table) {
    await p.emit('send', V.send({ receivers: [V.receiver(o)] }));
    const what = JSON.stringify(o);
    const row = p.page.locator('#receivers li');
    assert.equal(await row.count(), 1);
    assert.equal(await row.getAttribute('data-kind'), kind, what);
    assert.equal(await row.locator('.rhead .txt').textContent(), words, what);
    const d = row.locator('.detail');
    if (detail) assert.equal(await d.textContent(), detail, what);
    else assert.equal(await d.isVisible(), false, what);
    assert.equal(await row.locator('.approval').isVisible(), o.state === 'ask', what);
    assert.equal(await row.locator('progress').isVisible(), ['sending', 'interrupted', 'done'].includes(o.state), what);
    assert.equal(await row.locator('.diag').isVisible(), o.state === 'no_direct', what);
  }
  await p.close();
});

test('approval: the code in the row, QR and message hidden, Send and Don\'t send', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send(Object.assign(V.several(4), { approve: true })));
  await p.click('#toggle-qr');
  assert.equal(await p.visible('#qr-block'), true);
  await p.emit('send', V.send(Object.assign(V.several(4), { approve: true, receivers: [
    V.receiver({ id: 'new', state: 'ask', code: '482 913' }), V.receiver({ id: 'old', state: 'done', total: 10 })] })));
  const row = p.page.locator('#receivers li').first();
  assert.equal(await row.locator('.offer').textContent(), '4 files');
  assert.equal(await row.locator('.code').textContent(), '482 913');
  assert.equal(await p.visible('#qr-block'), false);
  assert.equal(await p.visible('#copy-msg'), false);
  const el = await row.elementHandle();
  await row.getByRole('button', { name: 'Send', exact: true }).click();
  await row.getByRole('button', { name: "Don't send" }).click();
  assert.deepEqual(await p.calls('Approve'), [['new', true], ['new', false]]);
  // rows are reused across views and follow the view's order
  await p.emit('send', V.send({ receivers: [V.receiver({ id: 'old', state: 'done', total: 10 }), V.receiver({ id: 'new', state: 'sending', bytes: 1, total: 10 })] }));
  assert.equal(await p.page.evaluate((e) => e === document.querySelectorAll('#receivers li')[1], el), true);
  assert.equal(await p.visible('#qr-block'), false);
  await p.emit('send', V.send({ receivers: [V.receiver({ id: 'old', state: 'done', total: 10 })] }));
  assert.equal(await p.page.locator('#receivers li').count(), 1);
  assert.equal(await p.visible('#qr-block'), true);
  assert.equal(await p.visible('#copy-msg'), true);
  await p.close();
});

test('wrong-password strip at 4 and at 5 attempts; its button stops sharing after asking', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send({ attempts: 4 }));
  assert.equal(await p.text('#attempts-text'), '4 wrong-password attempts');
  await p.emit('send', V.send({ attempts: 5 }));
  assert.equal(await p.text('#attempts-text'), '5 wrong-password attempts. Further guesses are slowed down.');
  await p.emit('send', V.send({ attempts: 1 }));
  assert.equal(await p.text('#attempts-text'), '1 wrong-password attempt');
  await p.emit('send', V.send({ attempts: 0 }));
  assert.equal(await p.visible('#attempts'), false);
  await p.emit('send', V.send({ attempts: 5, receivers: [V.receiver({ state: 'sending', bytes: 1, total: 9 })] }));
  await p.click('#attempts-stop');
  assert.equal(await p.text('#dlg-title'), 'Stop sharing?');
  assert.equal(await p.text('#dlg-body'), 'The link stops working at once, and the transfer that is running now is cut off.');
  await p.click('#dlg-keep');
  assert.deepEqual(await p.calls('StopShare'), []);
  await p.emit('send', V.send({ attempts: 5 }));
  // With the strip shown, its button is the only "Stop sharing".
  assert.equal(await p.visible('#stop-share'), false);
  await p.click('#attempts-stop');
  assert.equal(await p.text('#dlg-body'), 'The link stops working at once.');
  assert.equal(await p.text('#dlg-confirm'), 'Stop sharing');
  await p.click('#dlg-confirm');
  assert.equal((await p.calls('StopShare')).length, 1);
  await p.emit('send', V.send({ state: 'ended', end: 'stopped', attempts: 5 }));
  assert.equal(await p.visible('#attempts'), false);
  await p.close();
});

test('downloads done line, and Send another file clears the share', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send({ downloads: 3, completed: 2 }));
  assert.equal(await p.text('#done-line'), '2 of 3 downloads done');
  await p.emit('send', V.send({ downloads: 1, completed: 1 }));
  assert.equal(await p.visible('#done-line'), false);
  await p.emit('send', V.send({ state: 'ended', end: 'limit', downloads: 0, completed: 7 }));
  assert.equal(await p.text('#done-line'), '7 downloads done');
  await p.click('#send-another');
  assert.equal((await p.calls('ClearShare')).length, 1);
  assert.equal(await p.screen(), 'home');
  await p.close();
});

test('the progress field follows the first transfer; reaching the limit says Sent.', { skip }, async () => {
  const p = await s.open({ reducedMotion: 'reduce' });
  await toLink(p, V.send());
  const field = () => p.page.evaluate(() => ({ mode: document.body.dataset.field, stage: document.getElementById('scene').dataset.stage,
    paused: document.getElementById('scene').dataset.paused, shown: !document.getElementById('field').hidden,
    pct: document.getElementById('field-pct').textContent, p: document.getElementById('scene').style.getPropertyValue('--p') }));
  assert.deepEqual(await field(), { mode: '', stage: 'reach', paused: 'false', shown: false, pct: '', p: '' });
  await p.emit('send', V.send({ receivers: [V.receiver({ state: 'approved' })] }));
  assert.equal((await field()).stage, 'open');
  await p.emit('send', V.send({ receivers: [V.receiver({ state: 'sending', bytes: 12_345, total: 100_000 })] }));
  assert.deepEqual(await field(), { mode: 'run', stage: 'send', paused: 'false', shown: true, pct: '12%', p: '0.123' });
  assert.equal(await p.text('#field-line'), '12.3\u00A0kB of 100\u00A0kB');
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.top')).backgroundColor), 'rgb(31, 69, 255)');
  await p.emit('send', V.send({ receivers: [V.receiver({ state: 'interrupted', bytes: 99_999, total: 100_000 })] }));
  assert.deepEqual(await field(), { mode: 'run', stage: 'send', paused: 'true', shown: true, pct: '99%', p: '1' });
  await p.emit('send', V.send({ state: 'ended', end: 'limit' }));
  assert.equal((await field()).mode, 'done');
  assert.equal(await p.text('#field-word'), 'Sent.');
  await p.click('#brand');
  assert.equal((await field()).mode, '');
  await p.close();
});

test('a failed direct connection sends a report without addresses, links or keys', { skip }, async () => {
  const p = await s.open({ config: { answers: { About: { version: '2.0', platform: 'Linux', system: 'Debian GNU/Linux 12', from: 'Flatpak', support: 'help@example.org' } } } });
  await toLink(p, V.send({ receivers: [V.receiver({ state: 'no_direct', net: 'strict-random', peerNet: 'weird',
    report: 'host 192.168.0.7 srflx 2001:db8::9 see https://x.example/a#k secret #AbCd\u202Eevil\u0007' })] }));
  const row = p.page.locator('#receivers li');
  await row.getByRole('button', { name: 'Send diagnostic information' }).click();
  await p.settle();
  const [[text]] = await p.calls('CopyText');
  const lines = text.split('\n');
  assert.equal(lines[0], 'Quillfen diagnostic report');
  assert.equal(lines[1], "What happened: Couldn't connect directly. Your network blocks the connection, as some mobile networks and VPNs do. Switch networks (Wi-Fi instead of mobile data, say) or turn off a VPN, then ask them to open the link again.");
  assert.deepEqual(lines.slice(2, 7), ['Screen: sending', 'This network: strict-random', 'Their network: unknown', 'App: Quillfen for Linux 2.0 (Flatpak)', 'System: Debian GNU/Linux 12']);
  assert.match(lines[7], /^When: \d{4}-\d\d-\d\d \d\d:\d\d UTC[+-]\d+(\.\d\d)?$/);
  assert.equal(lines.at(-1), 'host [address] srflx [address] see [link] secret [removed]');
  assert.equal(await p.text('#toast'), 'Report copied. Paste it into the email.');
  const [[mail]] = await p.calls('OpenURL');
  assert.equal(mail, "mailto:help@example.org?subject=Couldn't%20connect%20directly&body=The%20diagnostic%20report%20is%20copied%3A%20paste%20it%20here.%0A%0A%0A%0A(It%20has%20no%20addresses%2C%20links%2C%20file%20names%20or%20passwords.)");
  const area = row.locator('textarea');
  assert.equal(await area.inputValue(), text);
  assert.equal(await area.getAttribute('rows'), String(Math.min(16, lines.length)));
  // a failed copy opens the box
  await p.answer('CopyText', false);
  await row.getByRole('button', { name: 'Send diagnostic information' }).click();
  await p.settle();
  assert.equal(await p.text('#toast'), "Couldn't copy the report. Copy it from What's in the report.");
  assert.equal(await row.locator('details').getAttribute('open'), '');
  await p.close();
});

// After any resume the first count a row shows is where it resumed, not bytes that just moved:
// the speed starts over there, so "1.8 GB/s · about 4 s left" never shows for one view.
test('the sender\'s speed starts over at every resume and counts only bytes that moved', { skip }, async () => {
  const p = await s.open();
  const T = Date.parse('2026-12-01T10:00:00Z');
  const at = (ms) => p.page.clock.setFixedTime(T + ms);
  const row = (o) => V.send({ receivers: [V.receiver(Object.assign({ id: 'r2', total: 8_600_000_000 }, o))] });
  const detail = () => p.text('#receivers li .detail');
  await at(0);
  await toLink(p, row({ state: 'connecting' }));
  // A kept download continued: the new session shows 0 first, then where it resumed.
  await p.emit('send', row({ state: 'sending', bytes: 0 }));
  await at(1000);
  await p.emit('send', row({ state: 'sending', bytes: 7_000_000_000 }));
  assert.equal(await detail(), '7.0\u00A0GB of 8.6\u00A0GB');
  await at(2000);
  await p.emit('send', row({ state: 'sending', bytes: 7_050_000_000 }));
  assert.equal(await detail(), '7.1\u00A0GB of 8.6\u00A0GB · 50.0\u00A0MB/s · about 31 s left');
  assert.equal(await p.text('#field-line'), '7.1\u00A0GB of 8.6\u00A0GB · 50.0\u00A0MB/s · about 31 s left');
  // Interrupted and resumed in the same session: the time without data is not in the speed.
  await at(3000);
  await p.emit('send', row({ state: 'interrupted', bytes: 7_100_000_000 }));
  await at(13000);
  await p.emit('send', row({ state: 'sending', bytes: 7_100_000_000 }));
  await at(14000);
  await p.emit('send', row({ state: 'sending', bytes: 7_150_000_000 }));
  assert.equal(await detail(), '7.2\u00A0GB of 8.6\u00A0GB');
  await at(15000);
  await p.emit('send', row({ state: 'sending', bytes: 7_200_000_000 }));
  assert.equal(await detail(), '7.2\u00A0GB of 8.6\u00A0GB · 50.0\u00A0MB/s · about 28 s left');
  await p.close();
});

// Someone who has part of the file is not someone still to open the link.
test('while a receiver is paused partway the status says so, not that it waits for them', { skip }, async () => {
  const table = [
    [{ state: 'they_paused', bytes: 3_000_000 }, 'They paused partway. It carries on when they continue.', 'wait'],
    [{ state: 'paused', bytes: 3_000_000 }, 'Partway sent. It carries on when they reconnect.', 'wait'],
    [{ state: 'they_paused', bytes: 0 }, 'Waiting for them to open it.', 'online'],
  ];
  const p = await s.open();
  await toLink(p, V.send());
  for (const [o, words, kind] of table) {
    await p.emit('send', V.send({ receivers: [V.receiver(o)] }));
    assert.equal(await p.text('#share-status .txt'), words, JSON.stringify(o));
    assert.equal(await p.page.getAttribute('#share-status', 'data-kind'), kind);
  }
  // The sender paused: that comes first.
  await p.emit('send', V.send({ paused: true, receivers: [V.receiver(table[1][0])] }));
  assert.equal(await p.text('#share-status .txt'), 'Paused. The link works again when you continue.');
  await p.close();
});

test('durations under a second read so', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send({ receivers: [V.receiver({ state: 'done', total: 2_800_000, took: 420 })] }));
  assert.equal(await p.text('#receivers li .detail'), '2.8\u00A0MB in under a second');
  await p.close();
});
