'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { skip, suite } = require('./lib/harness');
const V = require('./lib/views');
const { pick, photos, toLink } = require('./lib/scenes');

const s = suite();
before(async () => { if (!skip) await s.setup(); });
after(() => s.teardown());

const rowNames = (p) => p.page.locator('#file-list .fname').evaluateAll((els) => els.map((e) => e.title));

test('picking the same file twice keeps one row; paths differing in case are two files', { skip }, async () => {
  const p = await s.open();
  await pick(p, ['/d/A.txt', '/d/a.txt']);
  assert.equal(await p.screen(), 'send');
  await pick(p, ['/d/A.txt']);
  assert.deepEqual(await rowNames(p), ['A.txt', 'a.txt']);
  assert.equal(await p.text('#files-total'), '2 files · 2.0\u00A0kB');
  assert.equal(await p.visible('#send-note'), false);
  await p.close();
});

test('1005 files keep 1000 and say 5 were left out; the list shows three and a more row', { skip }, async () => {
  const p = await s.open();
  await pick(p, photos(1005));
  assert.equal(await p.text('#send-note'),
    'One link can carry up to 1,000 files, so 5 were left out. Send the rest with another link, or zip them first.');
  assert.equal(await p.page.locator('#file-list li').count(), 3);
  assert.equal(await p.text('#file-more'), '+ 997 more');
  assert.equal(await p.text('#files-total'), '1,000 files · 1.0\u00A0MB');
  await p.click('#file-more');
  assert.equal(await p.page.locator('#file-list li').count(), 1000);
  assert.equal(await p.visible('#file-more'), false);
  await p.close();
});

test('notes of a pick: folders only stay on home; other notes go with the list', { skip }, async () => {
  const table = [
    [{ files: [], folders: 1, missing: 0, empty: [] }, 'home',
      "Folders can't be sent yet. Zip the folder first, or open it and choose the files inside."],
    [{ files: [], folders: 2, missing: 3, empty: [] }, 'home',
      "Folders can't be sent yet. Zip the folders first, or open them and choose the files inside. 3 files couldn't be opened."],
    [{ files: [{ path: '/x', name: 'x', size: 3 }], folders: 0, missing: 1, empty: ['Clip.mov'] }, 'send',
      "A file couldn't be opened. \u201CClip.mov\u201D is empty, so it wasn't added. If it's a photo or video saved online, open it on this device first, then choose it again."],
    [{ files: [{ path: '/x', name: 'x', size: 3 }], folders: 0, missing: 0, empty: ['a', 'b'] }, 'send',
      "2 files are empty, so they weren't added. If it's a photo or video saved online, open it on this device first, then choose it again."],
  ];
  for (const [picked, screen, note] of table) {
    const p = await s.open({ config: { answers: { Inspect: picked } } });
    await pick(p, ['/whatever']);
    assert.equal(await p.screen(), screen);
    const where = screen === 'home' ? '#home-note' : '#send-note';
    assert.equal(await p.text(where), note);
    assert.equal(await p.visible(screen === 'home' ? '#send-note' : '#home-note'), false);
    await p.close();
  }
});

test('removing files; removing the last returns home; Start over empties the list', { skip }, async () => {
  const p = await s.open();
  await pick(p, ['/d/one.txt', '/d/two.txt']);
  await p.click('button[aria-label="Remove one.txt"]');
  assert.deepEqual(await rowNames(p), ['two.txt']);
  assert.equal(await p.text('#files-total'), '');
  await p.click('button[aria-label="Remove two.txt"]');
  assert.equal(await p.screen(), 'home');
  await pick(p, ['/d/three.txt']);
  assert.deepEqual(await rowNames(p), ['three.txt']);
  await p.click('#start-over');
  assert.equal(await p.screen(), 'home');
  await pick(p, ['/d/four.txt']);
  assert.deepEqual(await rowNames(p), ['four.txt']);
  await p.close();
});

test('picking while a share runs asks to stop sharing first', { skip }, async () => {
  const p = await s.open();
  await p.emit('send', V.send({ state: 'creating', link: undefined }));
  await p.emit('drop', ['/d/x.txt']);
  assert.equal(await p.screen(), 'home');
  assert.equal(await p.text('#home-note'), 'Stop sharing first, then choose the next files.');
  assert.deepEqual(await p.calls('Inspect'), []);
  await p.close();
});

test('steppers stop at their limits and the summary follows; 2 weeks send 1209600 seconds', { skip }, async () => {
  const p = await s.open();
  await pick(p, ['/d/a.txt']);
  assert.equal(await p.text('#summary-text'), '1 download · 1 day');
  await p.click('#summary');
  assert.equal(await p.visible('#files-part'), false);
  assert.equal(await p.text('#summary-act'), 'Done');
  assert.equal(await p.text('#unit-hour-label'), '1 hour');
  assert.equal(await p.visible('#dl-stepper'), false);
  await p.click('label[for=dl-custom]');
  assert.equal(await p.text('#dl-value'), '3 downloads');
  for (let i = 0; i < 5; i++) await p.force('#dl-minus');
  assert.equal(await p.text('#dl-value'), '2 downloads');
  assert.equal(await p.page.getAttribute('#dl-minus', 'aria-disabled'), 'true');
  for (let i = 0; i < 25; i++) await p.force('#dl-plus');
  assert.equal(await p.text('#dl-value'), '20 downloads');
  assert.equal(await p.page.getAttribute('#dl-plus', 'aria-disabled'), 'true');
  assert.equal(await p.page.getAttribute('#dl-minus', 'aria-disabled'), 'false');

  const limits = [['hour', 23, '23 hours'], ['day', 6, '6 days'], ['week', 4, '4 weeks']];
  for (const [unit, max, label] of limits) {
    await p.click('label[for=unit-' + unit + ']');
    assert.equal(await p.page.getAttribute('#ex-plus', 'aria-label'), 'One ' + unit + ' more');
    assert.equal(await p.page.getAttribute('#ex-minus', 'aria-label'), 'One ' + unit + ' fewer');
    assert.equal(await p.page.getAttribute('#ex-minus', 'aria-disabled'), 'true');
    for (let i = 0; i < max + 3; i++) await p.force('#ex-plus');
    assert.equal(await p.text('#ex-value'), label);
    assert.equal(await p.text('#unit-' + unit + '-label'), label);
    assert.equal(await p.page.getAttribute('#ex-plus', 'aria-disabled'), 'true');
    void max;
  }
  // each unit keeps its own count
  await p.click('label[for=unit-hour]');
  assert.equal(await p.text('#ex-value'), '23 hours');
  await p.click('label[for=unit-week]');
  await p.click('#ex-minus'); await p.click('#ex-minus');
  assert.equal(await p.text('#summary-text'), '20 downloads · 2 weeks');
  await p.click('#approve');
  await p.click('label[for=dl-none]');
  assert.equal(await p.text('#summary-text'), 'No limit · 2 weeks · Approval');
  await p.click('.more-options summary');
  await p.page.fill('#from', '  Ann  ');
  await p.click('#create');
  assert.deepEqual(await p.calls('CreateShare'), [[{ paths: ['/d/a.txt'], downloads: 0, expires: 1209600, approve: true, password: '', from: 'Ann' }]]);
  assert.equal(await p.screen(), 'link-screen');
  await p.close();
});

test('password on and empty: the note, the options open, the box focused; typed: it is sent and then emptied', { skip }, async () => {
  const p = await s.open();
  await pick(p, ['/d/a.txt']);
  await p.click('#summary');
  await p.click('#pw-on');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pw');
  assert.equal(await p.text('#summary-text'), '1 download · 1 day · Password');
  await p.click('#summary'); // close the options again
  await p.click('#create');
  assert.equal(await p.text('#create-error'), 'Type a password, or turn Password off.');
  assert.equal(await p.visible('#options'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pw');
  assert.deepEqual(await p.calls('CreateShare'), []);
  // the eye shows and hides the text
  await p.click('#pw-eye');
  assert.equal(await p.page.getAttribute('#pw', 'type'), 'text');
  assert.equal(await p.page.getAttribute('#pw-eye', 'aria-pressed'), 'true');
  assert.equal(await p.page.getAttribute('#pw-eye', 'aria-label'), 'Hide password');
  await p.click('#pw-eye');
  assert.equal(await p.page.getAttribute('#pw', 'type'), 'password');
  assert.equal(await p.page.getAttribute('#pw-eye', 'aria-label'), 'Show password');
  await p.page.fill('#pw', 'tulip');
  await p.click('#create');
  assert.equal(await p.visible('#create-error'), false);
  const [[req]] = await p.calls('CreateShare');
  assert.equal(req.password, 'tulip');
  assert.equal(req.downloads, 1);
  assert.equal(req.expires, 86400);
  assert.equal(await p.page.inputValue('#pw'), '');
  await p.close();
});

test('CreateShare codes: no_files and any other code stay on the send screen with their words', { skip }, async () => {
  const table = [['no_files', 'A file was moved or deleted. Start over and choose it again.'], ['busy', "Couldn't create the link. Try again."]];
  for (const [code, words] of table) {
    const p = await s.open({ config: { answers: { CreateShare: code } } });
    await pick(p, ['/d/a.txt']);
    await p.click('#create');
    assert.equal(await p.text('#create-error'), words);
    assert.equal(await p.screen(), 'send');
    assert.equal(await p.page.isEnabled('#create'), true);
    await p.close();
  }
});

test('kept shares: time left, actions and their answers', { skip }, async () => {
  const H = 3600e3;
  const p = await s.open();
  const now = await p.page.evaluate(() => Date.now());
  const rows = [
    { id: 'a', name: 'a.pdf', count: 1, downloads: 1, done: 0, ends: now + 30 * H + 60e3, pick: false },
    { id: 'b', name: 'b.pdf', count: 1, downloads: 5, done: 2, ends: now + 72 * H, pick: false },
    { id: 'c', name: '', count: 3, downloads: 0, done: 1, ends: now + 14 * 24 * H, pick: true },
    { id: 'd', name: 'd.pdf', count: 1, downloads: 1, done: 0, ends: 0, pick: false },
  ];
  await p.emit('keptShares', rows);
  const texts = await p.page.locator('#kept-shares .meta').allTextContents();
  assert.deepEqual(texts, ['Paused · Ends in 30 hours.', 'Paused · 2 of 5 downloads done · Ends in 3 days.',
    'Pick the files again to continue. · 1 download done · Ends in 2 weeks.', 'Paused.']);
  assert.equal(await p.text('#kept-shares li:nth-child(3) .row-name'), '3 files');

  await p.answer('ContinueKeptShare', 'busy');
  await p.click('button[aria-label="Continue sharing a.pdf"]');
  assert.equal(await p.text('#kept-shares-note'), 'Stop sharing first, then choose the next files.');
  await p.answer('ContinueKeptShare', '');
  await p.click('button[aria-label="Continue sharing a.pdf"]');
  assert.equal(await p.screen(), 'link-screen');
  assert.deepEqual(await p.calls('ContinueKeptShare'), [['a'], ['a']]);
  await p.click('#brand');

  // Pick files: notes stop it, a clean pick goes on
  await p.answer('PickFiles', ['/d/folder']);
  await p.answerFn('Inspect', '() => ({ files: [], folders: 1, missing: 0, empty: [] })');
  await p.click('button[aria-label="Pick files 3 files"]');
  assert.equal(await p.text('#kept-shares-note'), "Folders can't be sent yet. Zip the folder first, or open it and choose the files inside.");
  assert.deepEqual(await p.calls('RepickKeptShare'), []);
  await p.answer('PickFiles', ['/d/1', '/d/2', '/d/3']);
  await p.answerFn('Inspect', '(ps) => ({ files: ps.map((x) => ({ path: x, name: x, size: 1 })), folders: 0, missing: 0, empty: [] })');
  await p.answer('RepickKeptShare', 'no_files');
  await p.click('button[aria-label="Pick files 3 files"]');
  assert.equal(await p.text('#kept-shares-note'), "A file couldn't be opened.");
  assert.deepEqual(await p.calls('RepickKeptShare'), [['c', ['/d/1', '/d/2', '/d/3']]]);

  // Stop sharing asks, then calls
  await p.click('button[aria-label="Stop sharing d.pdf"]');
  assert.equal(await p.text('#dlg-title'), 'Stop sharing?');
  assert.equal(await p.text('#dlg-body'), 'The link stops working at once.');
  assert.equal(await p.text('#dlg-keep'), 'Keep sharing');
  assert.equal(await p.text('#dlg-confirm'), 'Stop sharing');
  await p.click('#dlg-confirm');
  assert.deepEqual(await p.calls('StopKeptShare'), [['d']]);
  await p.emit('keptShares', []);
  assert.equal(await p.visible('#kept-shares'), false);
  await p.close();
});

test('the running share replaces the drop zone on home and opens the link screen', { skip }, async () => {
  const p = await s.open();
  await p.emit('send', V.send(Object.assign(V.several(3), { state: 'creating', link: undefined })));
  assert.equal(await p.visible('#choose'), false);
  assert.equal(await p.text('#share-row-name'), '3 files');
  assert.equal(await p.text('#share-row-status .txt'), 'Creating your link…');
  await p.click('#share-row-open');
  assert.equal(await p.screen(), 'link-screen');
  await p.click('#brand');
  await p.emit('send', V.send({ state: 'ended', end: 'stopped' }));
  assert.equal(await p.visible('#choose'), true);
  void toLink;
  await p.close();
});

test('the password note goes once Password is off or a password is typed', { skip }, async () => {
  const p = await s.open();
  await pick(p, photos(1));
  await p.click('#summary');
  await p.click('#pw-on');
  await p.click('#create');
  assert.equal(await p.text('#create-error'), 'Type a password, or turn Password off.');
  await p.click('#pw-on');
  assert.equal(await p.visible('#create-error'), false);
  await p.click('#pw-on');
  await p.click('#create');
  assert.equal(await p.visible('#create-error'), true);
  await p.page.fill('#pw', 't');
  assert.equal(await p.visible('#create-error'), false);
  await p.close();
});

// The next share in the same run starts from the defaults: nothing of the last one's choices,
// the options closed over the file list, the password hidden.
test('each new share starts from the default options', { skip }, async () => {
  const p = await s.open();
  await pick(p, photos(2));
  await p.click('#summary');
  await p.click('label[for=dl-custom]');
  await p.click('label[for=unit-week]');
  await p.click('#approve');
  await p.click('#pw-on');
  await p.page.fill('#pw', 'tulip');
  await p.click('#pw-eye');
  assert.equal(await p.page.getAttribute('#pw', 'type'), 'text');
  await p.click('#create');
  assert.equal(await p.screen(), 'link-screen');
  assert.equal((await p.calls('CreateShare'))[0][0].approve, true);
  await p.emit('send', V.send({ state: 'ended', end: 'limit' }));
  await p.click('#send-another');
  await pick(p, photos(1));
  assert.equal(await p.visible('#options'), false);
  assert.equal(await p.visible('#file-list'), true);
  assert.equal(await p.text('#summary-text'), '1 download · 1 day');
  await p.click('#summary');
  assert.equal(await p.page.isChecked('#approve'), false);
  assert.equal(await p.page.isChecked('#pw-on'), false);
  assert.equal(await p.visible('#pw-box'), false);
  await p.click('#pw-on');
  assert.equal(await p.page.inputValue('#pw'), '');
  assert.equal(await p.page.getAttribute('#pw', 'type'), 'password');
  assert.equal(await p.page.getAttribute('#pw-eye', 'aria-pressed'), 'false');
  await p.close();
});

test('a kept share that needs its files again names them', { skip }, async () => {
  const p = await s.open();
  await p.emit('keptShares', [
    { id: 'a2', name: '', count: 5, downloads: 1, done: 0, ends: 0, pick: true,
      files: ['IMG_1.jpg', 'IMG_2.jpg', 'IMG_3.jpg', 'IMG_4.jpg', 'IMG_5.jpg'] },
  ]);
  assert.equal(await p.text('#kept-shares .pick-files'), '\u201CIMG_1.jpg\u201D, \u201CIMG_2.jpg\u201D, \u201CIMG_3.jpg\u201D and 2 more');
  await p.close();
});
