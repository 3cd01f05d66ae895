'use strict';
// Serves the page on loopback and drives it in Debian's Chromium with the fake bridge.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const FRONT = path.resolve(__dirname, '../../../frontend');
const CHROMIUM = process.env.QF_CHROMIUM || '/usr/bin/chromium';
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

const skip = fs.existsSync(CHROMIUM) ? false : 'Chromium is not installed at ' + CHROMIUM;

function startServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
      let file = path.join(FRONT, name);
      if (!file.startsWith(FRONT + path.sep)) { res.writeHead(404); res.end(); return; }
      // Until the real encoder lands, a stand-in with the same interface takes its place.
      if (name === 'qr.js' && !fs.existsSync(file)) file = path.join(__dirname, 'standin-encoder.js');
      fs.readFile(file, (err, data) => {
        if (err) { res.writeHead(404); res.end(); return; }
        res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
        res.end(data);
      });
    });
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: 'http://127.0.0.1:' + server.address().port, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

async function launch() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// One browser and server per test file.
function suite() {
  const s = { browser: null, server: null };
  s.setup = async () => { s.server = await startServer(); s.browser = await launch(); };
  s.teardown = async () => { if (s.browser) await s.browser.close(); if (s.server) await s.server.close(); };
  s.open = (o) => openPage(s.browser, s.server.url, o || {});
  return s;
}

async function openPage(browser, base, o) {
  const context = await browser.newContext({
    viewport: { width: o.width || 480, height: o.height || 720 },
    colorScheme: o.colorScheme || 'light',
    reducedMotion: o.reducedMotion || 'no-preference',
  });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  await page.addInitScript({ content: 'window.__fakeConfig = ' + JSON.stringify(o.config || {}) + ';' });
  await page.addInitScript({ path: path.join(__dirname, 'fake-bridge.js') });
  await page.goto(base + '/index.html');
  if (!(o.config && (o.config.absent || o.config.delay))) {
    await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Hello'));
    await settle(page);
  }
  const api = {
    page, context, problems,
    close: () => context.close(),
    emit: async (name, payload) => { await page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]); await settle(page); },
    answer: (name, value) => page.evaluate(([n, v]) => { window.__fake.answers[n] = v; }, [name, value]),
    answerFn: (name, src) => page.evaluate(([n, s]) => { window.__fake.answers[n] = (0, eval)(s); }, [name, src]),
    calls: (name) => page.evaluate((n) => (n ? window.__fake.callsOf(n) : window.__fake.calls), name),
    clearCalls: () => page.evaluate(() => { window.__fake.calls.length = 0; }),
    text: (sel) => page.locator(sel).innerText(),
    visible: (sel) => page.locator(sel).isVisible(),
    screen: () => page.evaluate(() => document.body.dataset.screen),
    click: async (sel) => { await page.locator(sel).click(); await settle(page); },
    // a control marked disabled can still be clicked by a person; it must then do nothing
    force: async (sel) => { await page.locator(sel).click({ force: true }); await settle(page); },
    settle: () => settle(page),
  };
  return api;
}

// Calls answer on microtasks; two animation frames let every awaited answer land.
async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

module.exports = { skip, suite, startServer, launch, openPage, FRONT };
