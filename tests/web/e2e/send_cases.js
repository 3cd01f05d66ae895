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
};
