// The page against a host made of its own protocol code in a second Chromium page, over the
// real service: the streamed and the in-memory save, and a chunk broken on purpose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup } from './cases.js';
import { startJsHost, expectedContent } from './jshost.js';

const MiB = 1 << 20;
const launch = (downloads) => H.Browser.chromium(downloads);
const run = (name, body) => test(name, { timeout: 300e3 }, () => withSetup(name, launch, body));

for (const [what, size] of [['streamed through the service worker', 20 * MiB + 77], ['kept in memory (small)', 300001], ['empty', 0]]) {
  run(`a file ${what} arrives byte for byte`, async ({ svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'data.bin', size });
    await browser.open(host.link);
    await browser.visible('download');
    await browser.click('download');
    const st = await browser.finish(120e3);
    assert.equal(st.state, 'done', JSON.stringify(st) + ' host: ' + (await host.log()).join(' '));
    assert.equal(await host.result(), 'done');
    const saved = await browser.download('data.bin');
    assert.ok(fs.readFileSync(saved).equals(expectedContent(size)));
  });
}

run('a broken chunk ends the transfer with a clear error and nothing is saved', async ({ dir, svc, browser }) => {
  const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'bad.bin', size: 20 * MiB, tamper: 3 });
  await browser.open(host.link);
  await browser.visible('download');
  await browser.click('download');
  const st = await browser.finish(120e3);
  assert.equal(st.state, 'failed');
  assert.equal(st.fail, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.');
  assert.equal(await host.result(), 'abort:protocol');
  await new Promise((r) => setTimeout(r, 1000));
  const d = browser.saved.find((s) => s.name === 'bad.bin');
  if (d) assert.ok(await d.failure, 'the browser kept a download that failed its checks');
  assert.ok(!fs.readdirSync(path.join(dir, 'downloads')).includes('bad.bin'));
});

// Neither a service worker nor the File System Access API: the page can only hold the file in
// memory, and must bound it.
const noDisk = () => {
  delete Window.prototype.showSaveFilePicker;
  delete window.showSaveFilePicker;
  delete Navigator.prototype.serviceWorker;
};
// A save dialog answered with a file of the origin's private file system, under the name the
// person typed there (the window's qfPick, else the suggested one).
const opfsPicker = () => {
  window.showSaveFilePicker = async ({ suggestedName }) =>
    (await navigator.storage.getDirectory()).getFileHandle(window.qfPick || suggestedName, { create: true });
};
const opfsNames = (browser) => browser.eval(async () => {
  const names = [];
  for await (const k of (await navigator.storage.getDirectory()).keys()) names.push(k);
  return names.sort();
});

// What a hostile or broken sender can do to the in-memory save, and what the page says.
for (const [what, opts, words, hostSees] of [
  ['an open length', { size: 3 * MiB, announce: -1 }, 'The sender didn\'t say how large this file is, so this browser can\'t receive it. Open the link in Quillfen, or in another browser.', null],
  ['a size beyond memory', { size: MiB, announce: 2 ** 40 }, 'This file is too large for this browser to receive. Open the link in Quillfen, or in another browser.', null],
  ['no last chunk after the announced size', { size: 2 * MiB, noLast: true }, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.', 'abort:protocol'],
  ['more than announced', { size: 2 * MiB, announce: MiB }, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.', 'abort:protocol'],
]) {
  run(`held in memory: ${what} is refused in words and nothing is saved`, async ({ dir, svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'mem.bin', ...opts });
    await browser.open(host.link, noDisk);
    await browser.visible('download');
    await browser.click('download');
    const st = await browser.finish(40e3);
    assert.equal(st.state, 'failed', JSON.stringify(st));
    assert.equal(st.fail, words);
    if (hostSees) assert.equal(await host.result(), hostSees);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(browser.saved.map((d) => d.name), []);
    assert.deepEqual(fs.readdirSync(path.join(dir, 'downloads')), []);
  });
}

// A sender that fills the page's inbox while the person has not decided yet: by count, and by
// bytes with fewer messages than the count allows.
for (const flood of [{ count: 100, bytes: 10 }, { count: 64, bytes: 16330 }]) {
  run(`a sender flooding ${flood.count} messages of ${flood.bytes} bytes before the click ends the session`, async ({ svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'f.bin', size: 1000, flood });
    await browser.open(host.link);
    const st = await browser.finish(30e3);
    assert.equal(st.state, 'failed', JSON.stringify(st));
    assert.equal(st.code, 'protocol');
    assert.equal(st.fail, 'The other device sent something unexpected, so the transfer was stopped. Try the link again.');
    assert.ok((await host.log()).includes('flooded'));
  });
}

// Names and labels with direction overrides and invisible characters: shown and saved as the
// program shows and saves them.
for (const [name, from, shown, shownFrom, saved] of [
  ['invoice\u202efdp.exe', '\u202eknaB morF', 'invoicefdp.exe', 'From knaB morF', 'invoicefdp.exe'],
  ['re\u200bport\u00ad.txt', 'Ann\u2066\u2069\u200f', 'report.txt', 'From Ann', 'report.txt'],
  ['what?\u2067.txt', 'Bo\u0007b', 'what?.txt', 'From Bob', 'what_.txt'],
]) {
  run(`the name ${JSON.stringify(name)} shows as ${JSON.stringify(shown)} and saves as ${JSON.stringify(saved)}`, async ({ svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name, from, size: 1000 });
    await browser.open(host.link);
    await browser.visible('download');
    assert.equal(await browser.text('fname'), shown);
    assert.equal(await browser.text('fmeta'), '1.0\u00a0kB · ' + shownFrom);
    await browser.click('download');
    assert.equal((await browser.finish()).state, 'done');
    assert.ok(fs.readFileSync(await browser.download(saved)).equals(expectedContent(1000)));
  });
}

// What the sender says the link can still do decides whether trying again is offered.
for (const [code, words, again] of [
  ['expired', 'This link has expired or reached its download limit.', false],
  ['denied', 'The sender declined this download.', false],
  ['busy', 'This link is busy right now. Try again shortly.', true],
]) {
  run(`a sender answering "${code}": its words, ${again ? 'and' : 'without'} "Try again"`, async ({ svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'x.bin', size: 10, refuse: code });
    await browser.open(host.link);
    const st = await browser.finish(30e3);
    assert.equal(st.fail, words);
    assert.equal(await browser.eval(() => !document.getElementById('again').hidden), again);
  });
}

// Nothing is downloaded before the connection is up; with the save dialog, the file it made
// is removed again when the download does not finish.
for (const [what, init, opts] of [
  ['streamed, refused before connecting', null, { size: 20 * MiB, refuseOffer: 'cancelled' }],
  ['streamed, a broken chunk', null, { size: 20 * MiB, tamper: 3 }],
  ['save dialog, refused before connecting', opfsPicker, { size: 20 * MiB, refuseOffer: 'cancelled' }],
  ['save dialog, a broken chunk', opfsPicker, { size: 20 * MiB, tamper: 3 }],
]) {
  run(`${what}: no download is left behind`, async ({ dir, svc, browser }) => {
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'gone.bin', ...opts });
    await browser.open(host.link, init || undefined);
    await browser.visible('download');
    await browser.click('download');
    assert.equal((await browser.finish(60e3)).state, 'failed');
    await new Promise((r) => setTimeout(r, 1000));
    if (init) assert.deepEqual(await opfsNames(browser), []);
    if (opts.refuseOffer) assert.deepEqual(browser.saved.map((d) => d.name), [], 'a download started before the connection');
    for (const d of browser.saved) assert.ok(await d.failure, 'the browser kept a download that did not finish');
    assert.deepEqual(fs.readdirSync(path.join(dir, 'downloads')), []);
  });
}

run('with the save dialog, "Saved as" names the file the person saved', async ({ svc, browser }) => {
  const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'f48.bin', size: 20 * MiB });
  await browser.open(host.link, () => {
    window.qfPick = 'my copy.bin';
    window.showSaveFilePicker = async () => (await navigator.storage.getDirectory()).getFileHandle(window.qfPick, { create: true });
  });
  await browser.visible('download');
  await browser.click('download');
  assert.equal((await browser.finish()).state, 'done');
  assert.equal(await browser.text('doneText'), 'Saved as my copy.bin.');
  assert.deepEqual(await opfsNames(browser), ['my copy.bin']);
});

run('the person cancels during the transfer: the sender is told and nothing is kept', async ({ svc, browser }) => {
  const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'c.bin', size: 20 * MiB, pace: 20 });
  await browser.open(host.link, opfsPicker);
  await browser.visible('download');
  await browser.click('download');
  await browser.visible('cancel');
  await browser.click('cancel');
  await browser.visible('confirm');
  await browser.click('keepGoing');
  assert.equal(await browser.eval(() => document.getElementById('confirm').open), false);
  await browser.click('cancel');
  await browser.click('cancelYes');
  const st = await browser.finish(30e3);
  assert.equal(st.fail, 'The download was cancelled on this device.');
  assert.equal(await host.result(), 'abort:cancelled');
  assert.deepEqual(await opfsNames(browser), []);
});

run('the key leaves the address bar once read, the whole link can still be copied, and a reload still works', async ({ svc, browser }) => {
  const host = await startJsHost(await browser.browser.newContext(), svc.base, { name: 'k.bin', size: 2 * MiB, pace: 30 });
  await browser.open(host.link, () => {
    delete Window.prototype.showSaveFilePicker;
    delete window.showSaveFilePicker;
    window.qfCopied = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.qfCopied.push(t); } } });
  });
  await browser.visible('download');
  assert.equal(await browser.eval(() => location.hash), '');
  assert.equal(browser.page.url(), host.link.split('#')[0]);
  assert.equal(await browser.eval(() => !document.getElementById('app').hidden), true);
  await browser.click('copyLink');
  assert.deepEqual(await browser.eval(() => window.qfCopied), [host.link]);
  await browser.page.reload();
  await browser.visible('download');
  await browser.click('download');
  await browser.visible('cancel');
  // "Open in Quillfen" is for before the download, not during it or after.
  assert.equal(await browser.eval(() => document.getElementById('app').hidden), true);
  assert.equal((await browser.finish()).state, 'done');
  assert.equal(await browser.eval(() => document.getElementById('app').hidden), true);
});

// Several files travel as one archive, named after the sender's label (as the program names
// its folder for them) or else after the first file; the save dialog is offered that name.
for (const [from, suggested] of [
  ['Ann', '3 files from Ann.zip'],
  ['', 'beach.jpg and 2 more.zip'],
  ['x\\y\u202e', '3 files from x y.zip'],
]) {
  run(`several files from ${JSON.stringify(from)} are offered to save as ${JSON.stringify(suggested)}`, async ({ svc, browser }) => {
    const list = [{ name: 'beach.jpg', size: 20 * MiB }, { name: 'hotel.pdf', size: 180000 }, { name: 'notes.txt', size: 2100 }];
    const host = await startJsHost(await browser.browser.newContext(), svc.base, { list, from, refuseOffer: 'cancelled' });
    await browser.open(host.link, () => {
      window.showSaveFilePicker = async ({ suggestedName }) => {
        window.qfSuggested = suggestedName;
        return (await navigator.storage.getDirectory()).getFileHandle('picked.zip', { create: true });
      };
    });
    await browser.visible('download');
    assert.equal(await browser.text('fname'), '3 files');
    await browser.click('download');
    assert.equal(await browser.until(() => window.qfSuggested, 30e3, 'the save dialog'), suggested);
    await browser.finish(60e3);
  });
}
