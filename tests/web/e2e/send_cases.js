// The send page's cases, for any engine: the page shares, and the program's receiver or a
// receiving page takes the files; what arrived is compared byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import * as S from './sendpage.js';

const MiB = 1 << 20;

export const sendCases = {
  async 'one file goes from the page to the program, byte for byte'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'film.bin'), 40 * MiB + 123);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file]);
    assert.ok(link.startsWith(svc.base + '/s/'), link);
    const rx = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(rx);
    assert.equal(await rx.exited, 0, rx.out());
    assert.equal(H.sha256(path.join(rx.outDir, 'film.bin')), H.sha256(file));
    const row = await page.row(['done']);
    assert.equal(row.words, 'Sent. They have it.');
    await page.until(() => document.getElementById('link-title').textContent === 'Sent.', 30e3, 'the share ended');
    // The key stayed in the page: the service never saw it.
    assert.ok(!svc.out().includes(link.split('#')[1]));
    await page.close();
  },

  async 'three files go as the archive the program unpacks'({ dir, svc, browser, procs }) {
    const names = { 'a.bin': 200000, 'b (q).txt': 1, 'c dé.dat': 3 * MiB + 5 };
    const files = Object.entries(names).map(([n, size]) => H.writeRandom(path.join(dir, 'send', n), size));
    const page = await S.openSendPage(browser, svc);
    const link = await page.share(files, { from: 'Ann' });
    const rx = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(rx);
    assert.equal(await rx.exited, 0, rx.out());
    assert.match(rx.out(), /From: Ann/);
    assert.match(rx.out(), /Saved 3 files in the folder/);
    const folder = fs.readdirSync(rx.outDir).map((n) => path.join(rx.outDir, n)).find((p) => fs.statSync(p).isDirectory());
    for (const n of Object.keys(names)) assert.equal(H.sha256(path.join(folder, n)), H.sha256(path.join(dir, 'send', n)), n);
    await page.row(['done']);
    await page.close();
  },

  async 'from one page to the receiving page in another'({ dir, svc, browser }) {
    const file = H.writeRandom(path.join(dir, 'send', 'photo.jpg'), 12 * MiB + 7);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file]);
    await browser.open(link);
    await browser.visible('download');
    assert.equal(await browser.text('fname'), 'photo.jpg');
    await browser.click('download');
    const st = await browser.finish();
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.equal(H.sha256(await browser.download('photo.jpg')), H.sha256(file));
    await page.row(['done']);
    await page.close();
  },

  async 'a password: the wrong one is refused and counted, the right one opens it'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'secret.txt'), 5000);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file], { password: 'right horse' });
    const wrong = S.receive(svc, dir, link, { args: ['--yes', '--password-stdin'], input: 'wrong horse\n' });
    procs.push(wrong);
    assert.notEqual(await wrong.exited, 0, wrong.out());
    assert.match(wrong.out(), /[Ww]rong password/);
    await page.until(() => document.getElementById('attempts-text').textContent === '1 wrong-password attempt', 30e3, 'the attempts strip');
    const right = S.receive(svc, dir, link, { args: ['--yes', '--password-stdin'], input: 'right horse\n' });
    procs.push(right);
    assert.equal(await right.exited, 0, right.out());
    assert.equal(H.sha256(path.join(right.outDir, 'secret.txt')), H.sha256(file));
    await page.close();
  },

  async 'approval: both screens show the same code, and nothing goes before Send'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'plan.pdf'), 300000);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file], { approve: true });
    const rx = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(rx);
    const asked = await page.row(['ask']);
    const shown = (await H.waitFor(() => rx.out(), /Matching code: (\d{3} ?\d{3})/, 60e3, 'the code at the receiver'))[1];
    assert.match(asked.code, /^\d{6}$/);
    assert.equal(asked.code, shown.replace(' ', ''));
    assert.equal(await page.eval(() => document.querySelector('#share-status .txt').textContent), 'Someone is waiting for your approval.');
    assert.ok(!fs.readdirSync(rx.outDir).includes('plan.pdf'));
    assert.doesNotMatch(rx.out(), /Receiving/);
    await page.page.click('#receivers .receiver .approval .btn.primary');
    assert.equal(await rx.exited, 0, rx.out());
    assert.equal(H.sha256(path.join(rx.outDir, 'plan.pdf')), H.sha256(file));
    await page.close();
  },

  async 'declined: the receiver is told so and the link still works'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'plan.pdf'), 3000);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file], { approve: true });
    const rx = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(rx);
    await page.row(['ask']);
    await page.page.click('#receivers .receiver .approval .btn.secondary');
    assert.notEqual(await rx.exited, 0, rx.out());
    assert.match(rx.out(), /declined/);
    assert.equal((await page.row(['declined'])).words, 'You declined this download.');
    assert.equal(await page.eval(() => document.getElementById('link-block').hidden), false);
    await page.close();
  },

  async 'a one-download share refuses a second receiver'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'once.bin'), 2 * MiB);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file]);
    const first = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(first);
    assert.equal(await first.exited, 0, first.out());
    const second = S.receive(svc, path.join(dir, 'home'), link, { args: ['--yes'] });
    procs.push(second);
    assert.notEqual(await second.exited, 0, second.out());
    assert.ok(!fs.existsSync(path.join(second.outDir, 'once.bin')));
    assert.equal(await page.eval(() => document.getElementById('link-title').textContent), 'Sent.');
    await page.close();
  },

  async 'a receiver that stops and starts again resumes from the page where it stopped'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'big.bin'), 192 * MiB);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file]);
    const first = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(first);
    await page.until(() => {
      const li = document.querySelector('#receivers .receiver');
      return li && li.dataset.state === 'sending' && document.querySelector('#receivers progress').value > 150;
    }, 120e3, 'a part sent');
    first.signal('SIGINT');
    await first.exited;
    assert.match(first.out(), /Paused with/);
    await page.row(['they_paused']);
    const again = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(again);
    assert.equal(await again.exited, 0, again.out());
    assert.match(again.out(), /already here; continuing/);
    assert.equal(H.sha256(path.join(again.outDir, 'big.bin')), H.sha256(file));
    await page.row(['done']);
    await page.close();
  },

  async 'the sending tab closed mid-transfer: the receiver is told the sender is gone and keeps its part'({ dir, svc, browser, procs }) {
    const file = H.writeRandom(path.join(dir, 'send', 'big.bin'), 256 * MiB);
    const page = await S.openSendPage(browser, svc);
    const link = await page.share([file], { downloads: 0 });
    // Another receiver, in the receiving page, sees the sender go.
    await browser.open(link);
    await browser.visible('download');
    await browser.click('download');
    await browser.until(() => parseInt(document.getElementById('pct').textContent, 10) >= 2, 120e3, 'a few percent');
    // The program's receiver is the faster one: the tab closes as soon as it is receiving.
    const rx = S.receive(svc, dir, link, { args: ['--yes'] });
    procs.push(rx);
    await H.waitFor(() => rx.out(), /Receiving/, 60e3, 'the program receiving');
    await page.close();
    const st = await browser.finish(120e3);
    assert.equal(st.state, 'failed');
    assert.ok(['The sender stopped sharing.', 'The connection was lost. Try again on a steadier network.'].includes(st.fail), st.fail);
    // The program's receiver waits for the sender and keeps what it has.
    await H.waitFor(() => rx.out(), /The sender isn't online|Reconnecting/, 60e3, 'the receiver waiting');
    rx.signal('SIGINT');
    await rx.exited;
    assert.match(rx.out(), /Paused with/);
  },

  async 'one file and three files go from the page to the desktop program\'s core'({ dir, svc, browser, procs }) {
    if (!process.env.QF_CORE_RECEIVE) throw new Error('QF_CORE_RECEIVE must name web_core_receive');
    const core = (link, sub) => {
      const out = path.join(dir, sub);
      fs.mkdirSync(out, { recursive: true });
      const plain = link.startsWith('http:') ? [svc.base] : [];
      const p = H.spawnProc([process.env.QF_CORE_RECEIVE, out, link.replace(/^http:/, 'https:'), ...plain], H.senderEnv(svc, dir));
      p.outDir = out;
      procs.push(p);
      return p;
    };
    const one = H.writeRandom(path.join(dir, 'send', 'core.bin'), 9 * MiB + 3);
    let page = await S.openSendPage(browser, svc);
    const rx = core(await page.share([one]), 'core1');
    assert.equal(await rx.exited, 0, rx.out());
    assert.equal(H.sha256(path.join(rx.outDir, 'core.bin')), H.sha256(one));
    await page.row(['done']);
    await page.close();

    const names = ['x.bin', 'y.bin', 'z.bin'];
    const files = names.map((n, i) => H.writeRandom(path.join(dir, 'send', n), (i + 1) * 70001));
    page = await S.openSendPage(browser, svc);
    const rx3 = core(await page.share(files), 'core3');
    assert.equal(await rx3.exited, 0, rx3.out());
    const folder = fs.readdirSync(rx3.outDir).map((n) => path.join(rx3.outDir, n)).find((p) => fs.statSync(p).isDirectory());
    for (const n of names) assert.equal(H.sha256(path.join(folder, n)), H.sha256(path.join(dir, 'send', n)), n);
    await page.close();
  },
};
