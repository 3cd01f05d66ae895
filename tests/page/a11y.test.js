'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { skip, suite } = require('./lib/harness');
const { scenes, pick } = require('./lib/scenes');

const s = suite();
let axeSource = '';
before(async () => {
  if (skip) return;
  axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  await s.setup();
});
after(() => s.teardown());

// The page's policy forbids injected script tags; evaluation from the driver is allowed.
async function axe(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
  });
}

// Every visible control is reached with Tab (radio groups by their chosen radio).
async function unreached(p) {
  const want = await p.page.evaluate(() => {
    const dlg = document.getElementById('dialog');
    const root = dlg.open ? dlg : document;
    const els = [...root.querySelectorAll('button, input, textarea, summary, select, a[href]')]
      .filter((e) => !e.disabled && e.checkVisibility({ contentVisibilityAuto: true }) && e.getClientRects().length > 0 &&
        (!e.closest('details:not([open])') || e.tagName === 'SUMMARY') && !(e.type === 'radio' && !e.checked));
    els.forEach((e, i) => { e.dataset.kb = String(i); });
    return els.map((e) => e.id || e.getAttribute('aria-label') || e.textContent.trim());
  });
  await p.page.evaluate(() => { document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0); });
  const seen = new Set();
  for (let i = 0; i < want.length + 8; i++) {
    await p.page.keyboard.press('Tab');
    const k = await p.page.evaluate(() => document.activeElement && document.activeElement.dataset.kb);
    if (k !== undefined) seen.add(Number(k));
  }
  return want.filter((_, i) => !seen.has(i));
}

for (const scheme of ['light', 'dark']) {
  for (const sc of scenes) {
    test('accessibility of ' + sc.name + ' (' + scheme + ')', { skip }, async () => {
      const p = await s.open({ colorScheme: scheme, reducedMotion: 'reduce' });
      await sc.run(p);
      await p.settle();
      assert.deepEqual(await axe(p.page), [], 'serious or critical violations');
      if (scheme === 'light') assert.deepEqual(await unreached(p), [], 'controls not reached with Tab');
      assert.deepEqual(p.problems, []);
      await p.close();
    });
  }
}

test('keyboard: choosing files, the options and creating a link without a mouse', { skip }, async () => {
  const p = await s.open();
  await p.page.focus('#choose');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal((await p.calls('PickFiles')).length, 1);
  await pick(p, ['/d/a.txt']);
  await p.page.focus('#summary');
  await p.page.keyboard.press('Space');
  await p.page.focus('#dl-1');
  await p.page.keyboard.press('ArrowRight');
  await p.settle();
  assert.equal(await p.text('#summary-text'), '3 downloads · 1 day');
  await p.page.focus('#dl-plus');
  await p.page.keyboard.press('Enter');
  await p.page.focus('#approve');
  await p.page.keyboard.press('Space');
  await p.settle();
  assert.equal(await p.text('#summary-text'), '4 downloads · 1 day · Approval');
  await p.page.focus('#create');
  await p.page.keyboard.press('Enter');
  await p.settle();
  const [[req]] = await p.calls('CreateShare');
  assert.equal(req.downloads, 4);
  assert.equal(req.approve, true);
  // the keyboard carries on from the new screen's title; the visible focus is a 2px outline
  await p.emit('send', require('./lib/views').send());
  await p.page.keyboard.press('Tab');
  const outline = await p.page.evaluate(() => [document.activeElement.id, getComputedStyle(document.activeElement).outlineWidth,
    getComputedStyle(document.activeElement).outlineStyle]);
  assert.deepEqual(outline, ['link-text', '2px', 'solid']);
  await p.close();
});
