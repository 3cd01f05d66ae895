// What the send page's tests share: the page opened in a browser, files picked and options set
// as a user would, the link read off the page, and `quillfen receive` as the other side.
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';

// Opens the service's own page in a new context (Chromium) or tab (Firefox) of the browser.
export async function openSendPage(browser, svc) {
  let page;
  if (browser.kind === 'chromium') {
    const context = await browser.browser.newContext({ acceptDownloads: true });
    page = await context.newPage();
    page.context_ = context;
  } else {
    page = await browser.browser.newPage();
  }
  page.logs = [];
  page.on('console', (m) => page.logs.push(typeof m.text === 'function' ? m.text() : String(m)));
  page.on('pageerror', (e) => page.logs.push('pageerror: ' + e));
  // The tab asks before it is closed while sharing; the tests close it on purpose.
  page.on('dialog', (d) => d.accept().catch(() => {}));
  // A browser that has just started in a new namespace may see the network change under its
  // first load (net::ERR_NETWORK_CHANGED) and miss a script: load again until the page runs.
  for (let tries = 0; ; tries++) {
    await page.goto(svc.base + '/');
    const started = browser.kind === 'chromium'
      ? page.waitForFunction(() => !!window.quillfenSend, null, { timeout: 5000 })
      : page.waitForFunction(() => !!window.quillfenSend, { timeout: 5000 });
    const ready = await started.then(() => true, () => false);
    if (ready) break;
    if (tries === 2) throw new Error('the send page did not start: ' + page.logs.join(' | '));
  }
  return new SendPage(browser.kind, page);
}

export class SendPage {
  constructor(kind, page) {
    this.kind = kind;
    this.page = page;
  }
  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }
  async until(fn, ms, what, arg) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await this.page.evaluate(fn, arg).catch(() => null);
      if (v) return v;
      if (Date.now() > end) {
        const st = await this.status().catch(() => '?');
        throw new Error(`timed out waiting for ${what}; page: ${JSON.stringify(st)}; console: ${this.page.logs.join(' | ')}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  async pick(files) {
    if (this.kind === 'chromium') await this.page.setInputFiles('#picker', files);
    else await (await this.page.$('#picker')).uploadFile(...files);
    await this.until(() => !document.getElementById('send').hidden, 10e3, 'the send screen');
  }
  click(id) {
    return this.page.click('#' + id);
  }
  async type(id, text) {
    await this.page.evaluate((i) => { document.getElementById(i).value = ''; }, id);
    await this.page.type('#' + id, text);
  }
  // opts: { downloads (0: no limit), approve, password, from }
  async setOptions(o = {}) {
    if (o.downloads === undefined && !o.approve && !o.password && !o.from) return;
    await this.click('summary');
    if (o.downloads === 0) await this.page.click('label[for="dl-none"]');
    else if (o.downloads > 1) {
      await this.page.click('label[for="dl-custom"]');
      for (let n = 2; n < o.downloads; n++) await this.click('dl-plus');
    }
    if (o.approve) await this.click('approve');
    if (o.password) {
      await this.click('pw-on');
      await this.type('pw', o.password);
    }
    if (o.from) {
      await this.page.click('.more-options summary');
      await this.type('from', o.from);
    }
    await this.click('summary');
  }
  // Creates the link and returns it once the share is registered.
  async share(files, o = {}) {
    await this.pick(files);
    await this.setOptions(o);
    await this.click('create');
    await this.until(() => document.querySelector('#share-status').dataset.kind === 'online', 60e3, 'the share online');
    return this.eval(() => document.getElementById('link-text').value);
  }
  status() {
    return this.eval(() => ({
      title: document.getElementById('link-title').textContent,
      status: document.querySelector('#share-status .txt').textContent,
      rows: [...document.querySelectorAll('#receivers .receiver')].map((li) => ({
        state: li.dataset.state, words: li.querySelector('.rhead .txt').textContent,
        detail: li.querySelector('.detail').textContent, code: li.querySelector('.code').textContent,
      })),
    }));
  }
  // Waits for a receiver row in one of the states and returns it.
  async row(states, ms = 120e3) {
    return this.until((s) => {
      const li = [...document.querySelectorAll('#receivers .receiver')].find((x) => s.includes(x.dataset.state));
      return li && { state: li.dataset.state, code: li.querySelector('.code').textContent, words: li.querySelector('.rhead .txt').textContent };
    }, ms, 'a receiver ' + states.join('/'), states);
  }
  async close() {
    if (this.page.context_) await this.page.context_.close().catch(() => {});
    else await this.page.close({ runBeforeUnload: false }).catch(() => {});
  }
}

// `quillfen receive` of a link into dir/got; resolves with the process once it has started.
export function receive(svc, dir, link, { args = [], input = '', tty = false } = {}) {
  const out = path.join(dir, 'got');
  fs.mkdirSync(out, { recursive: true });
  const env = H.senderEnv(svc, dir);
  // A plain service on loopback (where a browser cannot be made to trust our TLS): the program
  // takes the link in its https form and is pointed at the service.
  const extra = link.startsWith('http://') ? ['--rendezvous', svc.base] : [];
  const full = [H.QUILLFEN, 'receive', '--out', out, ...extra, ...args, link.replace(/^http:/, 'https:')];
  const p = H.spawnProc(full, env, { input, tty });
  p.outDir = out;
  return p;
}
