'use strict';
// Views as the program pushes them, with every list present and empty values as the program writes them.
const LINK = 'https://rendezvous.quillfen.app/s/AAECAwQFBgcICQoLDA0ODw#c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA';

function send(o) {
  return Object.assign({
    state: 'sharing', link: LINK, name: 'holiday-photos-2026-final-edit.zip', count: 1, size: 48_200_000,
    files: [{ path: '/home/ann/holiday-photos-2026-final-edit.zip', name: 'holiday-photos-2026-final-edit.zip', size: 48_200_000 }],
    downloads: 1, expires: 86400, approve: false, password: false, online: true, offline: false, paused: false,
    completed: 0, attempts: 0, receivers: [],
  }, o || {});
}

function receiver(o) { return Object.assign({ id: 'r1', state: 'connecting', bytes: 0, total: 48_200_000 }, o || {}); }

function recv(o) {
  return Object.assign({
    state: 'ready', link: LINK, name: 'Quarterly report.pdf', size: 2_345_678, count: 1, files: [], approval: false,
    wrong: false, held: false, bytes: 0, total: 2_345_678, canPause: false, kept: false, changed: false,
    checking: false, stopped: false,
  }, o || {});
}

function several(n) {
  const files = Array.from({ length: n }, (_, i) => ({ name: 'IMG_' + (4100 + i) + '.jpg', size: 3_100_000 + i * 1000 }));
  return { name: 'Quillfen files.zip', count: n, files, size: files.reduce((s, f) => s + f.size, 0) };
}

module.exports = { LINK, send, receiver, recv, several };
