'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { skip, suite } = require('./lib/harness');
const V = require('./lib/views');
const { toLink, toReceive } = require('./lib/scenes');

const s = suite();
before(async () => { if (!skip) await s.setup(); });
after(() => s.teardown());

test('start-up waits for a late bridge, then says Hello once and draws home', { skip }, async () => {
  const p = await s.open({ config: { delay: 600 } });
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Hello'), null, { timeout: 10000 });
  await p.settle();
  assert.equal((await p.calls('Hello')).length, 1);
  assert.equal(await p.screen(), 'home');
  assert.equal(await p.visible('#hero'), true);
  assert.equal(await p.visible('#back'), false);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without a bridge the page stays inert and quiet', { skip }, async () => {
  const p = await s.open({ config: { absent: true } });
  await p.page.waitForTimeout(5600); // 25 ms x 200 tries, then it gives up
  await p.page.click('#choose');
  assert.equal(await p.page.evaluate(() => window.__fake.calls.length), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Hello draws both sides and the kept lists; missing lists count as empty', { skip }, async () => {
  const hello = { version: '1', send: V.send({ receivers: [] }), receive: V.recv({ state: 'paused', bytes: 1_000_000, kept: true }),
    kept: [{ id: 'k', name: 'a.iso', bytes: 5, size: 10 }] };
  const p = await s.open({ config: { answers: { Hello: hello } } });
  assert.equal(await p.visible('#share-row'), true);
  assert.equal(await p.text('#share-row-name'), 'holiday-photos-2026-final-edit.zip');
  assert.equal(await p.visible('#recv-row'), true);
  assert.equal(await p.text('#recv-row-status .txt'), 'Paused.');
  assert.equal(await p.visible('#kept-list'), true);
  assert.equal(await p.visible('#kept-shares'), false);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('external links: notices toast, "receive" opens the receive screen', { skip }, async () => {
  const table = [
    [{ open: '', notice: 'busy' }, 'Finish or cancel the download first, then open the link again.', 'home'],
    [{ open: '', notice: 'not_link' }, "That isn't a complete Quillfen link.", 'home'],
    [{ open: '', notice: 'no_key' }, "That isn't a complete Quillfen link.", 'home'],
    [{ open: 'receive', notice: '' }, null, 'receive'],
  ];
  for (const [ext, toast, screen] of table) {
    // from Hello
    const p = await s.open({ config: { answers: { Hello: Object.assign({ send: V.send({ state: '' }), receive: V.recv({ state: 'connecting', phase: 'joining' }), kept: [], keptShares: [] }, ext) } } });
    assert.equal(await p.screen(), screen, JSON.stringify(ext));
    if (toast) assert.equal(await p.text('#toast'), toast);
    else assert.equal(await p.visible('#toast'), false);
    // and as an event
    await p.click('#brand');
    await p.emit('external', ext);
    assert.equal(await p.screen(), screen, JSON.stringify(ext));
    if (toast) assert.equal(await p.text('#toast'), toast);
    await p.close();
  }
});

test('close confirmation asks first; keep leaves the window open, confirm quits', { skip }, async () => {
  const table = [
    ['sharing', 1, 'Stop sharing and close?', 'The link stops working at once.', 'Keep sharing'],
    ['receiving', 1, 'Stop the download and close?', 'What has arrived so far is thrown away.', 'Keep downloading'],
    ['receiving', 4, 'Stop the download and close?', "Files that haven't finished are thrown away.", 'Keep downloading'],
  ];
  const p = await s.open();
  for (const [busy, count, title, body, keep] of table) {
    await p.emit('receive', V.recv({ state: 'receiving', phase: 'connected', count }));
    await p.emit('confirm-close', busy);
    assert.equal(await p.visible('#dialog'), true);
    assert.equal(await p.text('#dlg-title'), title);
    assert.equal(await p.text('#dlg-body'), body);
    assert.equal(await p.text('#dlg-keep'), keep);
    assert.equal(await p.text('#dlg-confirm'), 'Stop and close');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dlg-keep');
    await p.click('#dlg-keep');
    assert.equal(await p.visible('#dialog'), false);
    assert.equal((await p.calls('Quit')).length, 0);
  }
  // Escape works like keep
  await p.emit('confirm-close', 'sharing');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.visible('#dialog'), false);
  assert.equal((await p.calls('Quit')).length, 0);
  await p.emit('confirm-close', 'sharing');
  await p.click('#dlg-confirm');
  assert.equal((await p.calls('Quit')).length, 1);
  await p.close();
});

test('a second dialog replaces the action of an open one', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send());
  await p.click('#stop-share');
  assert.equal(await p.text('#dlg-title'), 'Stop sharing?');
  await p.emit('confirm-close', 'sharing');
  assert.equal(await p.text('#dlg-title'), 'Stop sharing and close?');
  await p.click('#dlg-confirm');
  assert.equal((await p.calls('Quit')).length, 1);
  assert.equal((await p.calls('StopShare')).length, 0);
  await p.close();
});

test('navigation: back and brand lead home; the back button hides on home', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send());
  assert.equal(await p.screen(), 'link-screen');
  assert.equal(await p.visible('#back'), true);
  assert.equal(await p.visible('#hero'), false);
  await p.click('#back');
  assert.equal(await p.screen(), 'home');
  assert.equal(await p.visible('#back'), false);
  await p.click('#share-row-open');
  await p.click('#brand');
  assert.equal(await p.screen(), 'home');
  for (const id of ['send', 'link-screen', 'receive']) assert.equal(await p.visible('#' + id), false);
  await p.close();
});

test('dropped files are added on home and send, ignored on the link and receive screens', { skip }, async () => {
  const p = await s.open();
  await p.emit('drop', ['/tmp/a.txt', '']);
  assert.equal(await p.screen(), 'send');
  assert.deepEqual(await p.calls('Inspect'), [[['/tmp/a.txt']]]);
  await p.emit('drop', ['/tmp/b.txt']);
  assert.equal(await p.page.locator('#file-list li').count(), 2);
  await p.click('#brand');
  await toLink(p, V.send());
  await p.clearCalls();
  await p.emit('drop', ['/tmp/c.txt']);
  await toReceive(p, V.recv());
  await p.emit('drop', ['/tmp/d.txt']);
  assert.deepEqual(await p.calls('Inspect'), []);
  assert.equal(await p.screen(), 'receive');
  await p.emit('drop', []);
  await p.close();
});

test('dragging over home marks the drop zone; leaving clears it', { skip }, async () => {
  const p = await s.open();
  const fire = (type) => p.page.evaluate((t) => {
    const dt = new DataTransfer();
    document.getElementById('choose').dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, type);
  await fire('dragenter');
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('dragging')), true);
  await fire('dragleave');
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('dragging')), false);
  await fire('dragenter');
  await fire('drop');
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('dragging')), false);
  await p.close();
});

test("another person's words are shown as text, never as markup", { skip }, async () => {
  const evil = '<img src=x onerror="window.__owned=1">';
  const p = await s.open();
  await p.emit('receive', V.recv({ name: evil, from: evil + 'b', state: 'ready' }));
  await p.emit('kept', [{ id: 'k', name: evil, bytes: 1, size: 2 }]);
  await p.emit('keptShares', [{ id: 's', name: evil, count: 1, downloads: 1, done: 0, ends: 0, pick: false }]);
  await p.emit('drop', ['/tmp/' + evil]);
  await p.emit('external', { open: 'receive', notice: '' });
  await p.page.waitForTimeout(200);
  assert.equal(await p.text('#recv-name'), evil);
  assert.equal(await p.text('#recv-from'), 'From ' + evil + 'b');
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.equal(await p.page.evaluate(() => window.__owned), undefined);
  assert.equal(await p.page.locator('#kept-list .row-name').first().textContent(), evil);
  await p.close();
});

test('the page declares a policy without inline scripts or styles and keeps to it', { skip }, async () => {
  const p = await s.open();
  const csp = await p.page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.match(csp, /style-src 'self'(;|$)/);
  assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|https?:/);
  assert.equal(await p.page.getAttribute('meta[name=referrer]', 'content'), 'no-referrer');
  // an inline script is refused
  await p.page.evaluate(() => { const sc = document.createElement('script'); sc.textContent = 'window.__inline = 1'; document.body.appendChild(sc); });
  assert.equal(await p.page.evaluate(() => window.__inline), undefined);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('[style]').length), 0);
  assert.equal(await p.page.title(), 'Quillfen');
  await p.close();
});

test('dark mode follows the system preference live; reduced motion stops every animation', { skip }, async () => {
  const p = await s.open();
  const token = () => p.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--paper').trim());
  const bg = () => p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await token(), '#F1F1EC');
  assert.equal(await bg(), 'rgb(241, 241, 236)');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await token(), '#121211');
  assert.equal(await bg(), 'rgb(18, 18, 17)');
  await p.page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await token(), '#F1F1EC');

  await toReceive(p, V.recv({ state: 'receiving', phase: 'connected', bytes: 10 }));
  const running = () => p.page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
  assert.ok(await running() > 0, 'the blinking square and the scene move normally');
  await p.page.emulateMedia({ reducedMotion: 'reduce' });
  await p.emit('receive', V.recv({ state: 'receiving', phase: 'connected', bytes: 20 }));
  await p.page.evaluate(() => document.getElementById('toast').hidden = false);
  assert.equal(await running(), 0);
  await p.close();
});

test('fonts: the named ones first, then this platform\'s', { skip }, async () => {
  const p = await s.open();
  const f = await p.page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(f, /^"Segoe UI Variable Text", "Segoe UI", system-ui, Cantarell, "Noto Sans", "DejaVu Sans", sans-serif$/);
  const m = await p.page.evaluate(() => getComputedStyle(document.getElementById('link-text')).fontFamily);
  assert.match(m, /"Cascadia Mono", Consolas, "DejaVu Sans Mono", monospace/);
  await p.close();
});
