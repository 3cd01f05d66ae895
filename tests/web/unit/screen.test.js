// The receiving page shows sizes, durations and speeds as the window does: the one kit
// (frontend/format.js), the window's brand mark and design tokens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const F = require('../../../frontend/format.js');
const root = new URL('../../../', import.meta.url);
const read = (p) => fs.readFileSync(new URL(p, root), 'utf8');

// Just enough of a document for the screen to draw into.
class Node {
  constructor() {
    this.textContent = '';
    this.hidden = false;
    this.title = '';
    this.dataset = {};
    this.style = {};
    this.children = [];
    this.classList = { add() {}, remove() {} };
  }
  toggleAttribute(name, on) { this.hidden = on; }
  replaceChildren() { this.children = []; }
  append(...c) { this.children.push(...c); }
}
const nodes = new Map();
globalThis.document = {
  getElementById: (id) => nodes.get(id) || nodes.set(id, new Node()).get(id),
  createElement: () => new Node(),
};
let now = 0;
globalThis.performance = { now: () => now };
globalThis.QuillfenFormat = F;
const { ui } = await import('../../../web/screen.js');
const text = (id) => document.getElementById(id).textContent;

test('an offer of 999,500 bytes reads as the window reads it', () => {
  ui.offer({ name: 'big.bin', size: 999500, from: '' }, []);
  assert.equal(text('fmeta'), '1.0\u00a0MB');
  ui.offer({ name: 'tiny.txt', size: 999, from: 'Ann' }, []);
  assert.equal(text('fmeta'), '999\u00a0B · From Ann');
});

test('the time left for 90 seconds is "1 min 30 s"', () => {
  ui.draw(0, 90e6, 1e6);
  assert.equal(text('pline'), '0\u00a0B of 90.0\u00a0MB · 1.0\u00a0MB/s · about 1 min 30 s left');
  assert.equal(text('pline'), F.progressLine(0, 90e6, 1e6));
});

test('the speed is taken over the window\'s three seconds', () => {
  // A burst at the start, then 1 MB/s: over five seconds that would read 400 kB/s.
  for (const [t, b] of [[0, 0], [1000, 1000000], [4500, 1500000], [5000, 2000000]]) {
    now = t;
    ui.progress(b, 10e6);
  }
  assert.match(text('pline'), /^2\.0\u00a0MB of 10\.0\u00a0MB · 1\.0\u00a0MB\/s · about 8 s left$/);
  // Quiet: no speed until data flows again.
  ui.quiet(2000000, 10e6);
  assert.equal(text('pline'), '2.0\u00a0MB of 10.0\u00a0MB');
});

test('the window\'s brand mark and one set of design tokens', () => {
  const mark = (html) => (html.match(/<svg class="mark"[^]*?<\/svg>/) || [''])[0];
  assert.ok(mark(read('frontend/index.html')));
  assert.equal(mark(read('web/index.html')), mark(read('frontend/index.html')));
  assert.match(read('web/index.html'), /<link rel="stylesheet" href="\/web\/tokens\.css">\s*<link rel="stylesheet" href="\/web\/app\.css">/);
  // The window and the send page share their components too, between the tokens and their own rules.
  assert.match(read('frontend/index.html'),
    /<link rel="stylesheet" href="tokens\.css">\s*<link rel="stylesheet" href="components\.css">\s*<link rel="stylesheet" href="app\.css">/);
  assert.match(read('web/send.html'),
    /<link rel="stylesheet" href="\/web\/tokens\.css">\s*<link rel="stylesheet" href="\/web\/components\.css">\s*<link rel="stylesheet" href="\/web\/send\.css">/);
  assert.equal(mark(read('web/send.html')), mark(read('frontend/index.html')));
  // A page's own style sheet only uses tokens; it defines none.
  for (const css of ['frontend/components.css', 'frontend/app.css', 'web/app.css', 'web/send.css']) {
    assert.doesNotMatch(read(css), /^\s*--[\w-]+\s*:/m, css);
  }
  assert.match(read('frontend/tokens.css'), /--accent: #1F45FF;/);
});
