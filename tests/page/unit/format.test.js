'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const F = require('../../../frontend/format.js');

const nb = (s) => s.replace(/ /g, '\u00A0');

test('sizes round exactly on integers', () => {
  const table = [
    [0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [12345, '12.3 kB'], [99949, '99.9 kB'], [99950, '100 kB'],
    [123456, '123 kB'], [999499, '999 kB'], [999500, '1.0 MB'], [999999, '1.0 MB'], [1e6, '1.0 MB'],
    [1049999, '1.0 MB'], [1050000, '1.1 MB'], [5e12, '5.0 TB'], [999_950_000_000_000_000, '1.0 EB'],
    [Number.MAX_SAFE_INTEGER, '9.0 PB'], [2 ** 63, '9.2 EB'], [1e21, '1,000 EB'.replace(',', '')],
    [Number.MAX_VALUE, null], [1.4, '1 B'], [999.6, '1.0 kB'],
  ];
  for (const [v, want] of table) {
    const got = F.size(v);
    if (want === null) assert.match(got, /^\d+\u00A0EB$/, String(v));
    else assert.equal(got, nb(want), String(v));
  }
});

test('sizes that are not a finite number at least 0 are unknown', () => {
  for (const v of [-1, -0.5, NaN, Infinity, -Infinity, undefined, null, '12']) {
    assert.equal(F.size(v), 'unknown size', String(v));
  }
});

test('durations', () => {
  const table = [[-1, ''], [NaN, ''], [Infinity, ''], [0, 'under a second'], [0.49, 'under a second'], [0.5, '1 s'], [59, '59 s'], [59.6, '1 min 00 s'],
    [61, '1 min 01 s'], [3599, '59 min 59 s'], [3600, '1 h 00 min'], [3601, '1 h 00 min'], [7322, '2 h 02 min'],
    [360000, '100 h 00 min']];
  for (const [v, want] of table) assert.equal(F.duration(v), want, String(v));
});

test('speed needs two samples spanning more than 0.2 s and forgets samples older than 3 s', () => {
  const s = F.makeSpeeds();
  assert.equal(s.sample('a', 0, 1000), 0);
  assert.equal(s.sample('a', 1000, 1100), 0);
  assert.equal(s.sample('a', 2000, 1200), 0, 'all within 0.2 s');
  assert.equal(s.sample('a', 10000, 2000), 10000);
  // at 5000 ms the samples at 1000..1200 are more than 3 s old and go; 2000 stays
  assert.equal(s.sample('a', 40000, 5000), 10000);
  // never fewer than two samples remain, however old
  const t = F.makeSpeeds();
  t.sample('b', 0, 0);
  assert.equal(t.sample('b', 5000, 10000), 500);
  assert.equal(s.sample('c', 1, 1), 0, 'each transfer has its own samples');
});

test('progress line', () => {
  const n = '\u00A0';
  assert.equal(F.progressLine(500, 1000, 0), `500${n}B of 1.0${n}kB`);
  assert.equal(F.progressLine(0, 10e6, 1e6), `0${n}B of 10.0${n}MB · 1.0${n}MB/s · about 10 s left`);
  assert.equal(F.progressLine(0, 0, 1e6), `0${n}B of 0${n}B · 1.0${n}MB/s`);
  assert.equal(F.progressLine(9.9e6, 10e6, 1e6), `9.9${n}MB of 10.0${n}MB · 1.0${n}MB/s · under a second left`);
});

test('a resumed transfer counts only bytes that move after it resumed', () => {
  const s = F.makeSpeeds();
  // A session that resumes at 5 GB: its first count is where it resumed, not bytes that moved.
  assert.equal(s.restart('r', 0), 0);
  assert.equal(s.sample('r', 0, 0), 0);
  assert.equal(s.sample('r', 5e9, 1000), 0, 'the jump to the resume point is no speed');
  assert.equal(s.sample('r', 5e9 + 50e6, 2000), 50e6);
  // An earlier run's samples go too.
  s.restart('r', 5e9 + 50e6);
  assert.equal(s.sample('r', 5e9 + 50e6, 30000), 0);
  assert.equal(s.sample('r', 5e9 + 60e6, 31000), 0);
  assert.equal(s.sample('r', 5e9 + 80e6, 32000), 20e6);
});

test('time left of a kept share', () => {
  const H = 3600e3;
  const table = [[30 * H, '30 hours'], [72 * H, '3 days'], [14 * 24 * H, '2 weeks'], [24 * H, '1 day'],
    [23.6 * H, '1 day'], [47 * H, '47 hours'], [1, '1 hour'], [-5 * H, '1 hour'], [1 * H, '1 hour'],
    [10 * 24 * H, '10 days'], [21 * 24 * H, '3 weeks']];
  for (const [ms, want] of table) assert.equal(F.timeLeft(1e12 + ms, 1e12), want, String(ms / H));
  assert.equal(F.keptShareStatus({ pick: false, done: 0, downloads: 1, ends: 0 }, 0), 'Paused.');
  assert.equal(F.keptShareStatus({ pick: false, done: 2, downloads: 5, ends: 30 * H }, 0), 'Paused · 2 of 5 downloads done · Ends in 30 hours.');
  assert.equal(F.keptShareStatus({ pick: true, done: 0, downloads: 1, ends: 0 }, 0), 'Pick the files again to continue.');
});

test('sending words', () => {
  assert.equal(F.optionsSummary(1, 86400, false, false), '1 download · 1 day');
  assert.equal(F.optionsSummary(0, 1209600, true, true), 'No limit · 2 weeks · Approval · Password');
  assert.equal(F.optionsSummary(3, 7200, false, true), '3 downloads · 2 hours · Password');
  assert.equal(F.offerLength(5000), '1 hour');
  assert.equal(F.linkLife(0, 604800), 'Ends in 1 week.');
  assert.equal(F.linkLife(3, 86400 * 2), 'Ends after 3 downloads, or in 2 days.');
  assert.equal(F.downloadsDone(0, 3), '');
  assert.equal(F.downloadsDone(2, 1), '');
  assert.equal(F.downloadsDone(2, 3), '2 of 3 downloads done');
  assert.equal(F.downloadsDone(1, 0), '1 download done');
  assert.equal(F.downloadsDone(1234, 0), '1,234 downloads done');
  assert.equal(F.attemptsStrip(4), '4 wrong-password attempts');
  assert.equal(F.attemptsStrip(5), '5 wrong-password attempts. Further guesses are slowed down.');
  assert.equal(F.attemptsStrip(1), '1 wrong-password attempt');
  assert.equal(F.shareMessage('L', true), 'Here are the files: L\nOpen it on any device, no app needed.');
});

test('picked paths are de-duplicated exactly as written and capped at 1000', () => {
  const f = (p) => ({ path: p, name: p, size: 1 });
  let r = F.addPicked([], { files: [f('/a/A.txt'), f('/a/a.txt'), f('/a/A.txt')] });
  assert.deepEqual(r.files.map((x) => x.path), ['/a/A.txt', '/a/a.txt']);
  const many = Array.from({ length: 1005 }, (_, i) => f('/f' + i));
  r = F.addPicked([], { files: many });
  assert.equal(r.files.length, 1000);
  assert.equal(r.dropped, 5);
  assert.equal(F.pickNotes({ folders: 0, missing: 0, empty: [] }, 5),
    'One link can carry up to 1,000 files, so 5 were left out. Send the rest with another link, or zip them first.');
  assert.equal(F.pickNotes({ folders: 1, missing: 1, empty: ['x'] }, 1),
    "Folders can't be sent yet. Zip the folder first, or open it and choose the files inside. A file couldn't be opened. " +
    '\u201Cx\u201D is empty, so it wasn\'t added. If it\'s a photo or video saved online, open it on this device first, then choose it again. ' +
    'One link can carry up to 1,000 files, so 1 was left out. Send the rest with another link, or zip them first.');
});

test('file names: extension tag and kept tail', () => {
  const table = [['a.PDF', 'pdf'], ['archive.tar.gz', 'gz'], ['noext', 'file'], ['x.jpeg', 'jpeg'], ['x.toolong', 'file'],
    ['x.', 'file'], ['.bashrc', 'file'], ['photo.JPG', 'jpg'], ['a.b-c', 'file'], ['a.mp4', 'mp4']];
  for (const [n, want] of table) assert.equal(F.extension(n), want, n);
  assert.deepEqual(F.splitName('short.txt'), { head: 's', tail: 'hort.txt' });
  assert.deepEqual(F.splitName('a.txt'), { head: '', tail: 'a.txt' });
});

test('report cleaning removes addresses, links, fragments and unseen characters', () => {
  const table = [
    ['host 192.168.1.20:5000 typ host', 'host [address]:5000 typ host'],
    ['10.0.0.1,8.8.8.8', '[address],[address]'],
    ['full 2001:0db8:85a3:0000:0000:8a2e:0370:7334 x', 'full [address] x'],
    ['five groups 2001:db8:1:2:3 x', 'five groups [address] x'],
    ['short 2001:db8::1 x', 'short [address] x'],
    ['loop ::1 x', 'loop [address] x'],
    ['prefix fe80:: x', 'prefix [address] x'],
    ['zone fe80::1%eth0 x', 'zone [address]%eth0 x'],
    ['bracket [2001:db8::7]:443', 'bracket [[address]]:443'],
    ['mapped ::ffff:192.0.2.1 x', 'mapped [address] x'],
    ['glued remote:2001:db8::1', 'remote:[address]'.replace('remote', 'glued remote')],
    ['UPPER FE80::ABCD', 'UPPER [address]'],
    ['only :: stays', 'only :: stays'],
    ['std::string stays', 'std::string stays'],
    ['time 12:30:45 stays', 'time 12:30:45 stays'],
    ['see https://rendezvous.quillfen.app/s/abc#secret now', 'see [link] now'],
    ['stun://x.y:3478', '[link]'],
    ['key #AbCdEf-_123 end', 'key [removed] end'],
    ['a\u0000b\u0008c\u000Bd\u001Fe\u007Ff\u009Fg', 'abcdefg'],
    ['tab\tand\nline stay', 'tab\tand\nline stay'],
    ['\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u2028\u2029x', 'x'],
    ['bare ' + 'A'.repeat(43) + ' key', 'bare [removed] key'],
    ['1.\u200E2.3.4', '[address]'],
  ];
  for (const [input, want] of table) assert.equal(F.cleanReport(input), want, JSON.stringify(input));
});

test('report is capped at 12000 characters', () => {
  assert.equal(F.cleanReport('ab '.repeat(7000)).length, 12000);
  assert.equal(F.cleanReport('y.'.repeat(6000)).length, 12000);
  assert.equal(Array.from(F.cleanReport('\u{1F600}'.repeat(13000))).length, 12000);
});

test('report lines', () => {
  const when = new Date(2026, 0, 2, 3, 4);
  const r = F.buildReport({ screen: 'receiving', description: 'One of the networks blocked it.', net: 'open', peerNet: 'weird',
    checked: 'blocked', about: { version: '1.2.0', platform: 'Linux', system: 'Debian GNU/Linux 12', from: 'website' },
    now: when, offsetMinutes: 330, report: 'cand 203.0.113.9 https://x.example/#k' });
  assert.equal(r, [
    'Quillfen diagnostic report',
    "What happened: Couldn't connect directly. One of the networks blocked it.",
    'Screen: receiving', 'This network: open', 'Their network: unknown', 'This network, checked again: blocked',
    'App: Quillfen for Linux 1.2.0 (website)', 'System: Debian GNU/Linux 12', 'When: 2026-01-02 03:04 UTC+5.30', '',
    'cand [address] [link]'].join('\n'));
  assert.equal(F.whenLine(when, 0).slice(-5), 'UTC+0');
  assert.equal(F.whenLine(when, -60).slice(-5), 'UTC-1');
  const none = F.buildReport({ screen: 'sending', net: '', peerNet: '', about: {}, now: when, offsetMinutes: 0, report: '' });
  assert.ok(none.endsWith('\n\nNo connection report.'));
  assert.ok(!none.includes('checked again'));
});

test('receiving words', () => {
  assert.equal(F.failureText({ error: 'nope' }), 'Something went wrong. Try the link again.');
  assert.equal(F.failureText({ error: 'timeout', count: 5, savedCount: 2 }),
    'The connection timed out. Try the link again. 2 of 5 files were saved before it stopped; each of those is complete.');
  assert.equal(F.failureText({ error: 'timeout', count: 1, savedCount: 1 }), 'The connection timed out. Try the link again.');
  assert.equal(F.waitLine({ nextCheck: 10500 }, 10000), 'Checking again in 1 s');
  assert.equal(F.waitLine({ nextCheck: 9000 }, 10000), 'Checking again in 1 s');
  assert.equal(F.waitLine({ nextCheck: 14001 }, 10000), 'Checking again in 5 s');
  assert.equal(F.waitLine({ checking: true, nextCheck: 1 }, 0), 'Checking…');
  assert.equal(F.waitLine({ stopped: true, nextCheck: 99 }, 0), 'Stopped checking.');
  assert.equal(F.waitLine({}, 0), 'Stopped checking.');
  assert.equal(F.waitTitle('strange'), "The sender isn't online.");
  assert.equal(F.waitBody({ wait: 'busy', stopped: true }), '');
  assert.equal(F.waitBody({ wait: 'offline', stopped: true, kept: true }), "It continues by itself when you're back online.");
  assert.deepEqual(F.networkWords('martian'), ["Couldn't check this network. Check that you're online.", 'wait']);
  assert.deepEqual(F.recovery('open', 'strict-random'), { line: 'Their network blocked it.', steps: ['ask'] });
  assert.deepEqual(F.recovery('blocked', 'strict-ordered').steps, ['hotspot', 'phone', 'vpn', 'ask']);
  assert.deepEqual(F.recovery('blocked', 'open').steps, ['phone', 'vpn']);
  assert.equal(F.recovery('', '').line, 'One of the networks blocked it.');
});

test('mail links are percent-encoded and carry no report', () => {
  assert.equal(F.reportMail('s@x'), "mailto:s@x?subject=Couldn't%20connect%20directly&body=The%20diagnostic%20report%20is%20copied%3A%20paste%20it%20here.%0A%0A%0A%0A(It%20has%20no%20addresses%2C%20links%2C%20file%20names%20or%20passwords.)");
  assert.equal(decodeURIComponent(F.abuseMail('s@x', { platform: 'Linux', version: '1.0' }).split('body=')[1]),
    'What happened:\n\n\nApp: Quillfen for Linux 1.0\n\n(Do not include the full link or any password.)');
});
