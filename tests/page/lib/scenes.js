'use strict';
// Every screen of the page in a typical state, for the accessibility check and the screenshots.
const V = require('./views');

async function toLink(p, view) {
  await p.emit('send', V.send({ state: 'sharing' }));
  await p.click('#share-row-open');
  await p.emit('send', view);
}
async function toReceive(p, view) {
  await p.emit('receive', view);
  await p.emit('external', { open: 'receive', notice: '' });
}
async function pick(p, paths) {
  await p.answer('PickFiles', paths);
  await p.click((await p.screen()) === 'send' ? '#add-files' : '#choose');
}
const photos = (n) => Array.from({ length: n }, (_, i) => '/home/ann/Pictures/IMG_' + (4100 + i) + '.jpg');

const H = 3600e3;
const scenes = [
  { name: 'home', run: async () => {} },
  { name: 'home-busy', run: async (p) => {
    await p.emit('keptShares', [
      { id: 'a1', name: 'Invoice 2026-11.pdf', count: 1, downloads: 3, done: 1, ends: Date.now() + 30 * H, pick: false },
      { id: 'a2', name: '', count: 12, downloads: 1, done: 0, ends: 0, pick: true, files: photos(12).map((f) => f.split('/').pop()) },
    ]);
    await p.emit('kept', [{ id: 'k1', name: 'Concert recording.mov', bytes: 812_000_000, size: 2_400_000_000 }]);
    await p.emit('send', V.send({ receivers: [V.receiver({ state: 'sending', bytes: 20_000_000 })] }));
    await p.emit('receive', V.recv({ state: 'receiving', phase: 'connected', bytes: 1_200_000 }));
  } },
  { name: 'home-folder-note', run: async (p) => {
    await p.answerFn('Inspect', '() => ({ files: [], folders: 1, missing: 0, empty: [] })');
    await pick(p, ['/home/ann/Pictures']);
  } },
  { name: 'send', run: async (p) => { await pick(p, photos(3)); } },
  { name: 'send-many', run: async (p) => { await pick(p, photos(7)); } },
  { name: 'send-summary-long', run: async (p) => {
    await pick(p, photos(2));
    await p.click('#summary');
    await p.click('label[for=dl-none]');
    await p.click('label[for=unit-week]');
    await p.click('#approve');
    await p.click('#pw-on');
    await p.page.fill('#pw', 'tulip');
    await p.click('#summary');
    await p.page.hover('#summary');
  } },
  { name: 'send-options', run: async (p) => {
    await pick(p, photos(2));
    await p.click('#summary');
    await p.click('label[for=dl-custom]');
    await p.click('#pw-on');
    await p.page.fill('#pw', 'tulip');
  } },
  { name: 'link-creating', run: async (p) => { await toLink(p, V.send({ state: 'creating', link: undefined })); } },
  { name: 'link-ready', run: async (p) => {
    await toLink(p, V.send());
    await p.click('#toggle-qr');
  } },
  { name: 'link-ask', run: async (p) => {
    await toLink(p, V.send({ approve: true, receivers: [V.receiver({ state: 'ask', code: '482 913' })] }));
  } },
  { name: 'link-sending', run: async (p) => {
    await toLink(p, V.send({ receivers: [V.receiver({ state: 'sending', bytes: 1_000_000 })] }));
    await p.page.waitForTimeout(400);
    await p.emit('send', V.send({ receivers: [V.receiver({ state: 'sending', bytes: 21_000_000 })] }));
  } },
  { name: 'link-rows', run: async (p) => {
    await toLink(p, V.send({ downloads: 0, attempts: 5, completed: 2, receivers: [
      V.receiver({ id: 'a', state: 'no_direct', net: 'strict-random', peerNet: 'open', report: 'ice failed at 10.0.0.2' }),
      V.receiver({ id: 'b', state: 'done', bytes: 48_200_000, took: 61_000 }),
      V.receiver({ id: 'c', state: 'wrong_password' }),
      V.receiver({ id: 'd', state: 'failed', detail: 'timeout' }),
    ] }));
  } },
  { name: 'link-sent', run: async (p) => {
    await toLink(p, V.send({ state: 'ended', end: 'limit', completed: 1, receivers: [V.receiver({ state: 'done', bytes: 48_200_000, took: 9000 })] }));
  } },
  { name: 'link-attempts', run: async (p) => {
    await toLink(p, V.send({ attempts: 5, paused: true, receivers: [V.receiver({ state: 'they_paused', bytes: 20_000_000 })] }));
    await p.click('#copy-link');
  } },
  { name: 'link-stopped', run: async (p) => { await toLink(p, V.send({ state: 'ended', end: 'stopped' })); } },
  { name: 'receive-connecting', run: async (p) => { await toReceive(p, V.recv({ state: 'connecting', phase: 'joining', name: '', size: 0 })); } },
  { name: 'receive-password', run: async (p) => {
    await toReceive(p, V.recv({ state: 'password', name: '', size: 0, wrong: true, held: true }));
  } },
  { name: 'receive-ready', run: async (p) => {
    await toReceive(p, V.recv(Object.assign(V.several(6), { from: 'Ann Example', approval: true, code: '482 913' })));
  } },
  { name: 'receive-admit', run: async (p) => {
    await toReceive(p, V.recv({ state: 'receiving', phase: 'admit', approval: true, code: '482 913', size: 2_800_000, total: 2_800_000 }));
  } },
  { name: 'receive-ready-kept', run: async (p) => {
    await toReceive(p, V.recv({ kept: true, bytes: 900_000 }));
  } },
  { name: 'receive-receiving', run: async (p) => {
    await toReceive(p, V.recv({ state: 'receiving', phase: 'connected', bytes: 100_000, canPause: true }));
    await p.page.waitForTimeout(400);
    await p.emit('receive', V.recv({ state: 'receiving', phase: 'connected', bytes: 1_100_000, canPause: true }));
  } },
  { name: 'receive-paused', run: async (p) => { await toReceive(p, V.recv({ state: 'paused', bytes: 1_100_000, kept: true })); } },
  { name: 'receive-waiting', run: async (p) => {
    await toReceive(p, V.recv({ state: 'waiting', wait: 'away', nextCheck: Date.now() + 12_000 }));
  } },
  { name: 'receive-no-direct', run: async (p) => {
    await toReceive(p, V.recv({ state: 'no_direct', net: 'strict-random', peerNet: 'strict-ordered', report: 'candidates: host udp4' }));
    await p.click('#rec-qr-toggle');
    await p.click('#rec-send');
  } },
  { name: 'receive-failed', run: async (p) => { await toReceive(p, V.recv(Object.assign(V.several(5), { state: 'failed', error: 'connection_lost', savedCount: 2 }))); } },
  { name: 'receive-done', run: async (p) => { await toReceive(p, V.recv({ state: 'done', savedName: 'Quarterly report (1).pdf', renamed: true, savedCount: 1 })); } },
  { name: 'dialog', run: async (p) => {
    await toReceive(p, V.recv({ state: 'receiving', phase: 'connected', bytes: 100_000 }));
    await p.click('#prog-cancel');
  } },
];

module.exports = { scenes, toLink, toReceive, pick, photos };
