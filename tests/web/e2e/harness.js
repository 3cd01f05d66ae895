// What the browser tests share: the real service (plain HTTP on loopback, which browsers treat
// as a secure origin, or TLS with a certificate of its own CA as deployed), real `quillfen send`
// hosts, files and their digests, and a browser driven through playwright-core (Chromium) or
// puppeteer-core over WebDriver BiDi (Firefox).
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes, X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const QUILLFEN = process.env.QF_QUILLFEN || "";
export const RENDEZVOUS = process.env.QF_RENDEZVOUS;
if (!RENDEZVOUS) throw new Error("QF_RENDEZVOUS must name the service program (QF_QUILLFEN the sender, for tests that run one)");

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-domain-reliability', '--no-pings',
  // Host candidates as addresses (not mDNS names), so the sender can reach them.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export function tempDir(name) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), `qf-web-${name}-`));
  fs.mkdirSync(path.join(d, 'send'));
  fs.mkdirSync(path.join(d, 'downloads'));
  fs.mkdirSync(path.join(d, 'home'));
  return d;
}

export function writeRandom(file, size) {
  const fd = fs.openSync(file, 'w');
  const block = randomBytes(Math.min(size, 1 << 20));
  for (let left = size; left > 0;) {
    const n = Math.min(left, block.length);
    fs.writeSync(fd, block, 0, n);
    block[0]++; // no two MiB alike
    left -= n;
  }
  fs.closeSync(fd);
  return file;
}

export function sha256(file) {
  const h = createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 20);
  for (;;) {
    const n = fs.readSync(fd, buf, 0, buf.length, null);
    if (n === 0) break;
    h.update(buf.subarray(0, n));
  }
  fs.closeSync(fd);
  return h.digest('hex');
}

// Resolves when text matching re has appeared in what proc.out() returns.
export async function waitFor(get, re, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const m = get().match(re);
    if (m) return m;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what || re}; got:\n${get()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Proc {
  constructor(cmd, args, env, opts = {}) {
    this.output = '';
    this.child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'], detached: false });
    this.child.stdout.on('data', (d) => (this.output += d));
    this.child.stderr.on('data', (d) => (this.output += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, sig) => resolve(code ?? 128 + os.constants.signals[sig])));
    if (opts.input) this.child.stdin.write(opts.input);
  }
  out() {
    return this.output;
  }
  write(text) {
    this.child.stdin.write(text);
  }
  signal(sig) {
    this.child.kill(sig);
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// tls: the service makes a CA and a certificate for 127.0.0.1 in dir/tls; senders trust the CA
// (SSL_CERT_FILE) and Chromium the certificate's key (spki).
// deployed: the service as documented instead (QF_RDV_DEPLOYED, tests/server's rdv_deployed):
// nginx with the shipped site, TLS there, in front of two instances on one Redis.
export async function startService(dir, { tls = false, deployed = false } = {}) {
  if (deployed) {
    if (!process.env.QF_RDV_DEPLOYED) throw new Error('QF_RDV_DEPLOYED must name tests/server/rdv_deployed');
    const p = new Proc(process.env.QF_RDV_DEPLOYED, [], { ...process.env, TMPDIR: dir });
    const m = await waitFor(() => p.out(), /ready https:\/\/(127\.0\.0\.1:\d+) ca=(\S+) cert=(\S+)/, 120e3, 'the deployment');
    Object.assign(p, { address: m[1], base: 'https://' + m[1], dir, caFile: m[2], spki: spkiHash(m[3]) });
    return p;
  }
  const tlsDir = path.join(dir, 'tls');
  const args = ['--listen', '127.0.0.1:0', ...(tls ? ['--dev-tls', tlsDir] : ['--plain'])];
  const p = new Proc(RENDEZVOUS, args, process.env);
  const m = await waitFor(() => p.out(), /listening on (127\.0\.0\.1:\d+)/, 30e3, 'the service');
  p.address = m[1];
  p.base = (tls ? 'https://' : 'http://') + m[1];
  p.dir = dir;
  if (tls) {
    p.caFile = path.join(tlsDir, 'ca.pem');
    p.spki = spkiHash(path.join(tlsDir, 'cert.pem'));
  }
  return p;
}

// Base64 SHA-256 of a certificate's public key, as Chromium's --ignore-certificate-errors-spki-list
// takes it.
export function spkiHash(certFile) {
  const cert = new X509Certificate(fs.readFileSync(certFile));
  const der = cert.publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

export function senderEnv(svc, dir) {
  return {
    PATH: process.env.PATH,
    QUILLFEN_RENDEZVOUS: svc.base,
    QUILLFEN_ICE_LOOPBACK: '1',
    QUILLFEN_PORTMAP: '0',
    QUILLFEN_PUNCH: '0',
    QUILLFEN_STUN_SERVERS: '127.0.0.1:9',
    QUILLFEN_PUBLIC_IP4: '127.0.0.1',
    QUILLFEN_RETRY_EVERY_MS: '100',
    HOME: path.join(dir, 'home'),
    XDG_DATA_HOME: path.join(dir, 'home', 'data'),
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
    ...(svc.caFile ? { SSL_CERT_FILE: svc.caFile } : {}),
  };
}

const shq = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;

// A `quillfen send` host; with tty, under script(1) so that it can ask its questions.
// Resolves once it printed its link; for a plain service the link is rewritten to its http form.
export async function startSender(svc, dir, args, { input = '', tty = false } = {}) {
  const env = senderEnv(svc, dir);
  const full = [QUILLFEN, 'send', ...args];
  const p = tty
    ? new Proc('script', ['-qfec', full.map(shq).join(' '), '/dev/null'], env, { input })
    : new Proc(full[0], full.slice(1), env, { input });
  const m = await waitFor(() => p.out(), /Link: https:\/\/(\S+\/s\/[A-Za-z0-9_-]{22}#[A-Za-z0-9_-]{43})/, 60e3, 'the link');
  await waitFor(() => p.out(), /Ready\./, 60e3, 'the sender to be ready');
  p.link = (svc.caFile ? 'https://' : 'http://') + m[1];
  return p;
}

// Any of the program's commands, as startSender runs them.
export function spawnProc(full, env, { input = '', tty = false } = {}) {
  return tty
    ? new Proc('script', ['-qfec', full.map(shq).join(' '), '/dev/null'], env, { input })
    : new Proc(full[0], full.slice(1), env, { input });
}

// ---- browsers ----

// A page of either engine, with the few actions the tests need.
export class Browser {
  // spki: trust the certificate with this key (a TLS service of the test's own) as if a CA
  // the browser knows had signed it, so that the origin stays secure (service worker included).
  static async chromium(downloads, { spki } = {}) {
    const { chromium } = await import('playwright-core');
    const args = spki ? [...CHROMIUM_ARGS, '--ignore-certificate-errors-spki-list=' + spki] : CHROMIUM_ARGS;
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
    const b = new Browser();
    b.kind = 'chromium';
    b.browser = browser;
    b.downloadsDir = downloads;
    b.saved = [];
    return b;
  }

  // prefs: more preferences, e.g. to take the service worker away.
  static async firefox(downloads, profileDir, prefs = {}) {
    const puppeteer = (await import('puppeteer-core')).default;
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: '/usr/bin/firefox-esr',
      headless: true,
      userDataDir: profileDir,
      extraPrefsFirefox: {
        'browser.download.dir': downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.download.start_downloads_in_tmp_dir': false,
        'browser.download.alwaysOpenPanel': false,
        'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream,application/zip',
        // Host candidates as addresses, as in Chromium above.
        'media.peerconnection.ice.obfuscate_host_addresses': false,
        'media.peerconnection.ice.loopback': true,
        'dom.serviceWorkers.testing.enabled': true,
        ...prefs,
      },
    });
    const b = new Browser();
    b.kind = 'firefox';
    b.browser = browser;
    b.downloadsDir = downloads;
    return b;
  }

  // init: a script for every page of the context instead of taking the save dialog away.
  async open(url, init) {
    if (this.kind === 'chromium') {
      this.context = await this.browser.newContext({ acceptDownloads: true });
      if (init) await this.context.addInitScript(init);
      // Headless Chromium has the File System Access API, but nobody can answer its save
      // dialog: the page then saves as a browser without it does (streamed download or Blob).
      if (!init) {
        await this.context.addInitScript(() => {
          delete Window.prototype.showSaveFilePicker;
          delete window.showSaveFilePicker;
        });
      }
      this.page = await this.context.newPage();
      this.page.on('download', (d) => {
        const file = path.join(this.downloadsDir, d.suggestedFilename());
        // A broken-off download rejects here; it is reported through failure instead.
        this.saved.push({ name: d.suggestedFilename(), url: d.url(), done: d.saveAs(file).then(() => file, () => null), failure: d.failure() });
      });
    } else {
      this.page = await this.browser.newPage();
    }
    this.logs = [];
    this.page.on('console', (m) => this.logs.push(typeof m.text === 'function' ? m.text() : String(m)));
    this.page.on('pageerror', (e) => this.logs.push('pageerror: ' + e));
    await this.page.goto(url);
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  // Waits until fn (run in the page) returns something truthy, and returns it.
  async until(fn, ms, what, arg) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await this.page.evaluate(fn, arg).catch(() => null);
      if (v) return v;
      if (Date.now() > end) {
        const state = await this.state().catch(() => '?');
        throw new Error(`timed out waiting for ${what}; page: ${JSON.stringify(state)}; console: ${this.logs.join(' | ')}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  visible(id, ms = 60e3) {
    return this.until((i) => { const e = document.getElementById(i); return e && !e.hidden && !e.closest('[hidden]'); }, ms, '#' + id, id);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  state() {
    return this.page.evaluate(() => ({
      state: document.body.dataset.state || '', code: document.body.dataset.code || '',
      status: document.getElementById('status').hidden ? '' : document.getElementById('statusText').textContent,
      fail: document.getElementById('failText').textContent,
    }));
  }

  async click(id) {
    await this.page.click('#' + id);
  }

  async type(id, text) {
    await this.page.evaluate((i) => { document.getElementById(i).value = ''; }, id);
    await this.page.type('#' + id, text);
  }

  // Waits for the end of the download and returns its state.
  async finish(ms = 300e3) {
    await this.until(() => ['done', 'failed'].includes(document.body.dataset.state), ms, 'the end of the download');
    return this.state();
  }

  // The saved file of the browser's download folder, once complete.
  async download(name, ms = 120e3) {
    if (this.kind === 'chromium') {
      const end = Date.now() + ms;
      while (!this.saved.find((s) => s.name === name)) {
        if (Date.now() > end) throw new Error(`no download named ${name}; got ${this.saved.map((s) => s.name)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      const d = this.saved.find((s) => s.name === name);
      const failure = await d.failure;
      if (failure) throw new Error('download failed: ' + failure);
      const file = await d.done;
      if (!file) throw new Error('download could not be saved');
      return file;
    }
    const file = path.join(this.downloadsDir, name);
    await waitFor(() => {
      const names = fs.readdirSync(this.downloadsDir);
      return names.includes(name) && !names.some((n) => n.endsWith('.part')) ? 'ok' : '';
    }, /ok/, ms, 'the download ' + name);
    return file;
  }

  async close() {
    await this.browser.close().catch(() => {});
  }
}

export function unzipTest(file) {
  return execFileSync('unzip', ['-t', file], { encoding: 'utf8' });
}

export function unzipTo(file, dir) {
  // unzip 6.0 mangles UTF-8 names; libarchive reads them as written.
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('bsdtar', ['-xf', file, '-C', dir], { env: { ...process.env, LC_ALL: 'C.UTF-8' } });
}
