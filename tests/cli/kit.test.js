'use strict';
// The terminal's words and formats (src/cli) hold to the same table as the pages' (frontend/format.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const F = require('../../frontend/format.js');

const bin = process.env.QF_KIT_ANSWERS;
if (!bin) throw new Error('QF_KIT_ANSWERS must name the cli_kit_answers program');

function ask(questions) {
  const out = execFileSync(bin, { input: questions.join('\n') + '\n', encoding: 'utf8' });
  return out.split('\n').slice(0, questions.length);
}
// The terminal writes a plain space where a page keeps number and unit together.
const plain = (s) => s.replace(/\u00a0/g, ' ');

test('sizes', () => {
  const table = [-1, 0, 1, 999, 1000, 1049, 12345, 99949, 99950, 123456, 999499, 999500, 1000000, 1048576,
    999949999, 999950000, 1073741824, 2 ** 53];
  const got = ask(table.map((n) => 'size ' + n));
  table.forEach((n, i) => assert.equal(got[i], F.size(n), String(n)));
});

test('durations', () => {
  const table = [-1, 0.5, 1, 59, 59.4, 59.6, 60, 61, 90, 599, 3599.4, 3599.6, 3600, 5400, 86399, 360000];
  const got = ask(table.map((s) => 'duration ' + s));
  table.forEach((s, i) => assert.equal(got[i], F.duration(s), String(s)));
  // The one known difference: under half a second the pages say so in words.
  assert.deepEqual(ask(['duration 0']), ['0 s']);
  assert.equal(F.duration(0), 'under a second');
});

test('progress lines', () => {
  const table = [[0, 1000, 0], [999500, 2000000, 0], [0, 90000000, 1000000], [1000000, 90000000, 1000000],
    [5e8, 1e9, 12345678], [1e9, 1e12, 999500], [10, 0, 5000]];
  const got = ask(table.map((r) => 'progress ' + r.join(' ')));
  table.forEach((r, i) => assert.equal(got[i], plain(F.progressLine(...r)), r.join(' ')));
});

test('failure words, network words and wait titles', () => {
  const codes = [...Object.keys(F.FAILURES), 'no_direct', 'bad_auth', '', 'nonsense'];
  const got = ask(codes.map((c) => 'failure ' + c));
  codes.forEach((c, i) => assert.equal(got[i], F.failureWords(c), c));

  const nets = ['open', 'strict-ordered', 'strict-random', 'strict-scattered', 'blocked', 'unknown', 'weird'];
  const words = ask(nets.map((n) => 'network ' + n));
  nets.forEach((n, i) => assert.equal(words[i], F.networkWords(n)[0], n));

  const waits = ['away', 'busy', 'paused', 'offline', 'other'];
  const titles = ask(waits.map((w) => 'wait ' + w));
  waits.forEach((w, i) => assert.equal(titles[i], F.waitTitle(w), w));
});

test('the speed over the same window', () => {
  // A burst early on, then a steady 1 MB/s: only the last three seconds count.
  const runs = [
    [[0, 0], [1000, 1000000], [4500, 1500000], [5000, 2000000]],
    [[0, 0], [100, 50000]],
    [[0, 0], [250, 50000], [500, 100000]],
    [[0, 0], [1000, 1000000], [2000, 2000000], [2900, 2900000], [6100, 3000000]],
  ];
  const got = ask(runs.map((r) => 'speed ' + r.flat().join(' ')));
  runs.forEach((r, i) => {
    const s = F.makeSpeeds();
    let v = 0;
    for (const [t, b] of r) v = s.sample('x', b, t);
    assert.equal(Number(got[i]).toFixed(1), v.toFixed(1), JSON.stringify(r));
  });
  assert.equal(F.SPEED_WINDOW_MS, 3000);
});
