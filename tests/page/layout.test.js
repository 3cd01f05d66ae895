'use strict';
// How the screens sit in the 480 × 720 window: what must stay in view, on one line, in one place.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { skip, suite } = require('./lib/harness');
const V = require('./lib/views');
const { pick, photos, toLink, toReceive } = require('./lib/scenes');

const s = suite();
before(async () => { if (!skip) await s.setup(); });
after(() => s.teardown());

const box = (p, sel) => p.page.locator(sel).first().boundingBox();
const overlap = (a, b) => a && b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('home fits the window; after a restart the rows to continue have their buttons in view', { skip }, async () => {
  const p = await s.open();
  assert.equal(await p.page.evaluate(() => document.scrollingElement.scrollHeight), 720);
  await p.emit('keptShares', [{ id: 'a1', name: 'Invoice.pdf', count: 1, downloads: 3, done: 1, ends: Date.now() + 30 * 3600e3, pick: false }]);
  await p.emit('kept', [{ id: 'k1', name: 'Concert recording.mov', bytes: 812_000_000, size: 2_400_000_000 }]);
  for (const sel of ['button[aria-label="Continue Concert recording.mov"]', 'button[aria-label="Cancel Concert recording.mov"]',
    'button[aria-label="Continue sharing Invoice.pdf"]']) {
    const b = await box(p, sel);
    assert.ok(b.y + b.height <= 720, sel + ' ends at ' + (b.y + b.height));
  }
  await p.close();
});

test('the options summary keeps its place whatever is chosen', { skip }, async () => {
  const p = await s.open();
  await pick(p, photos(2));
  await p.click('#summary');
  const first = await box(p, '#summary');
  const opts = await box(p, '#options');
  await p.click('label[for=dl-none]');
  await p.click('label[for=unit-week]');
  await p.click('#approve');
  await p.click('#pw-on');
  assert.deepEqual(await box(p, '#summary'), first);
  assert.equal((await box(p, '#options')).y, opts.y, 'the options under the pointer stay put');
  await p.close();
});

test('"✓ Copied" leaves the link its room; the link screen has one Stop sharing and its actions on one row', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send({ attempts: 5 }));
  const field = await box(p, '#link-text');
  await p.click('#copy-link');
  assert.equal(await p.text('#copy-link'), '\u2713 Copied');
  assert.deepEqual(await box(p, '#link-text'), field);
  // The toast stays off the foot's reminder.
  assert.equal(await p.visible('#toast'), true);
  assert.ok(!overlap(await box(p, '#toast'), await box(p, '#link-foot p')), 'the toast covers the foot');
  const stops = await p.page.locator('button:visible', { hasText: 'Stop sharing' }).count();
  assert.equal(stops, 1);
  await p.emit('send', V.send());
  const tops = await p.page.locator('#link-foot .foot-actions button:visible').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().top));
  assert.equal(tops.length, 2);
  assert.equal(new Set(tops).size, 1, 'the foot\'s actions wrap: ' + tops);
  await p.close();
});

test('"Sent." shows once when the download is done', { skip }, async () => {
  const p = await s.open();
  await toLink(p, V.send({ state: 'ended', end: 'limit', receivers: [V.receiver({ state: 'done', total: 48_200_000, took: 9000 })] }));
  const sent = await p.page.evaluate(() => [...document.querySelectorAll('body *')].filter((e) =>
    e.children.length === 0 && e.textContent.trim() === 'Sent.' && e.getClientRects().length > 0).length);
  assert.equal(sent, 1);
  await p.close();
});

test('the waiting card\'s actions are one width, and a headline never leaves one word on its line', { skip }, async () => {
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'waiting', wait: 'away', nextCheck: Date.now() + 12_000 }));
  const widths = await p.page.locator('#rs-waiting .actions button:visible').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().width));
  assert.equal(widths.length, 3);
  assert.equal(new Set(widths).size, 1, 'widths ' + widths);
  for (const v of [V.recv({ state: 'ready' }), V.recv(Object.assign(V.several(3), { state: 'ready' }))]) {
    await p.emit('receive', v);
    const last = await p.page.evaluate(() => {
      const h = document.getElementById('recv-title');
      const r = document.createRange();
      const t = h.firstChild;
      const words = t.textContent.split(' ');
      let pos = 0;
      const tops = words.map((w) => { r.setStart(t, pos); r.setEnd(t, pos + w.length); pos += w.length + 1; return Math.round(r.getBoundingClientRect().top); });
      return tops.filter((y) => y === tops[tops.length - 1]).length;
    });
    assert.ok(last > 1, 'one word alone on the last line of ' + (await p.text('#recv-title')));
  }
  await p.close();
});

test('focus rings: one ring on a wrong password, round on disclosures', { skip }, async () => {
  const p = await s.open();
  await toReceive(p, V.recv({ state: 'password', name: '', size: 0, wrong: true }));
  await p.page.focus('#rpw');
  await p.page.keyboard.press('End');
  const ring = await p.page.evaluate(() => {
    const cs = getComputedStyle(document.getElementById('rpw'));
    return { outline: cs.outlineStyle + ' ' + cs.outlineColor, shadow: cs.boxShadow };
  });
  assert.equal(ring.outline, 'solid rgb(196, 42, 30)');
  assert.equal(ring.shadow, 'none');
  await p.close();
  const q = await s.open();
  await pick(q, photos(1));
  await q.click('#summary');
  await q.page.focus('.more-options summary');
  await q.page.keyboard.press('Shift+Tab');
  await q.page.keyboard.press('Tab');
  assert.notEqual(await q.page.evaluate(() => getComputedStyle(document.querySelector('.more-options summary')).borderRadius), '0px');
  await q.close();
});

test('in dark mode the link field and the drop zone show their edges', { skip }, async () => {
  const p = await s.open({ colorScheme: 'dark' });
  const edges = await p.page.evaluate(() => {
    const drop = getComputedStyle(document.getElementById('choose')).borderTopColor;
    const card = getComputedStyle(document.querySelector('.send-card')).backgroundColor;
    return { drop, card, field: getComputedStyle(document.getElementById('link-input')).boxShadow };
  });
  // The drop zone's dashes are the field edge (#76766F), not the line colour that melts into the card.
  assert.equal(edges.drop, 'rgb(118, 118, 111)');
  assert.match(edges.field, /0px 0px 0px 1px inset/);
  assert.doesNotMatch(edges.field, /rgba\(0, 0, 0, 0\)|transparent/);
  await p.close();
});
