// Words, numbers and texts that depend on nothing but their inputs: the one table for the
// window's page, the service's browser pages and (checked by a test) the terminal.
// Loaded as a plain script (global QuillfenFormat; a module page reads it from globalThis,
// after a classic <script> before the module) and by Node's test runner.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuillfenFormat = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const NBSP = '\u00A0';

  // Counts are always shown with comma grouping.
  function group(n) {
    const v = Math.trunc(Number(n) || 0);
    const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return v < 0 ? '-' + s : s;
  }

  const UNITS = ['kB', 'MB', 'GB', 'TB', 'PB', 'EB'];

  // Decimal units with exact integer rounding: floating point would show 99.95 kB as "100.0 kB".
  function size(value) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return 'unknown size';
    const v = BigInt(Math.round(value));
    if (v < 1000n) return v + NBSP + 'B';
    let i = 0;
    let unit = 1000n;
    while (i < UNITS.length - 1 && unit * 1000n <= v) { unit *= 1000n; i++; }
    for (;;) {
      const tenths = (v * 10n + unit / 2n) / unit;
      if (tenths < 1000n) return (tenths / 10n) + '.' + (tenths % 10n) + NBSP + UNITS[i];
      const whole = (v + unit / 2n) / unit;
      if (whole >= 1000n && i < UNITS.length - 1) { unit *= 1000n; i++; continue; }
      return whole + NBSP + UNITS[i];
    }
  }

  function two(n) { return String(n).padStart(2, '0'); }

  function duration(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
    const s = Math.round(seconds);
    // "0 s" reads as nothing happened; a file that went across that fast still took a moment.
    if (s === 0) return 'under a second';
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + two(s % 60) + ' s';
    return Math.floor(s / 3600) + ' h ' + two(Math.floor((s % 3600) / 60)) + ' min';
  }

  // Per-transfer speed from recent (time, bytes) samples; a few seconds of history smooths bursts.
  const SPEED_WINDOW_MS = 3000;
  // restart() begins afresh at a resume: the count it resumes at is not a sample, since those bytes
  // moved in an earlier part, so only bytes that move after it count.
  function makeSpeeds() {
    const samples = new Map();
    const starts = new Map();
    return {
      sample(id, bytes, now) {
        if (starts.has(id)) {
          if (bytes === starts.get(id)) return 0;
          starts.delete(id);
        }
        let list = samples.get(id);
        if (!list) { list = []; samples.set(id, list); }
        list.push([now, bytes]);
        while (list.length > 2 && now - list[0][0] > SPEED_WINDOW_MS) list.shift();
        if (list.length < 2) return 0;
        const first = list[0];
        const last = list[list.length - 1];
        const span = (last[0] - first[0]) / 1000;
        return span > 0.2 ? (last[1] - first[1]) / span : 0;
      },
      restart(id, bytes) { samples.delete(id); starts.set(id, bytes); return 0; },
      forget(id) { samples.delete(id); starts.delete(id); },
      has(id) { return samples.has(id); },
      ids() { return [...samples.keys()]; },
    };
  }

  function progressLine(bytes, total, speed) {
    const parts = [size(bytes) + ' of ' + size(total)];
    if (speed > 0) {
      parts.push(size(speed) + '/s');
      if (total > 0) parts.push(timeToGo(Math.max(0, total - bytes) / speed));
    }
    return parts.join(' · ');
  }

  // "about 12 s left"; "about under a second" would read oddly.
  function timeToGo(seconds) {
    const d = duration(seconds);
    return d === 'under a second' ? 'under a second left' : 'about ' + d + ' left';
  }

  const NETS = ['open', 'strict-ordered', 'strict-random', 'strict-scattered', 'blocked'];
  function netName(v) { return NETS.includes(v) ? v : 'unknown'; }
  function isStrict(v) { const n = netName(v); return n === 'blocked' || n.startsWith('strict'); }

  // --- names of files ---

  function extension(name) {
    const s = String(name || '');
    const dot = s.lastIndexOf('.');
    if (dot < 0) return 'file';
    const ext = s.slice(dot + 1);
    return /^[\p{L}\p{N}]{1,4}$/u.test(ext) ? ext.toLowerCase() : 'file';
  }

  // The tail stays visible when a long name is cut, so "…report-final.pdf" keeps its end.
  function splitName(name) {
    const cps = Array.from(String(name || ''));
    if (cps.length <= 8) return { head: '', tail: cps.join('') };
    return { head: cps.slice(0, -8).join(''), tail: cps.slice(-8).join('') };
  }

  // --- sending words ---

  const UNIT_TABLE = {
    hour: { seconds: 3600, min: 1, max: 23, one: 'hour', many: 'hours' },
    day: { seconds: 86400, min: 1, max: 6, one: 'day', many: 'days' },
    week: { seconds: 604800, min: 1, max: 4, one: 'week', many: 'weeks' },
  };

  function spanLabel(count, unit) {
    const u = UNIT_TABLE[unit];
    return group(count) + ' ' + (count === 1 ? u.one : u.many);
  }

  function downloadsCount(n) {
    if (n === 0) return 'No limit';
    if (n === 1) return '1 download';
    return group(n) + ' downloads';
  }

  function offerLength(seconds) {
    if (seconds > 0 && seconds % 604800 === 0) return spanLabel(seconds / 604800, 'week');
    if (seconds > 0 && seconds % 86400 === 0) return spanLabel(seconds / 86400, 'day');
    return spanLabel(Math.max(1, Math.round(seconds / 3600)), 'hour');
  }

  function optionsSummary(downloads, expires, approve, password) {
    const parts = [downloadsCount(downloads), offerLength(expires)];
    if (approve) parts.push('Approval');
    if (password) parts.push('Password');
    return parts.join(' · ');
  }

  function linkLife(downloads, expires) {
    if (downloads === 0) return 'Ends in ' + offerLength(expires) + '.';
    return 'Ends after ' + downloadsCount(downloads) + ', or in ' + offerLength(expires) + '.';
  }

  function waitingText(downloads) {
    return downloads === 1 ? 'Waiting for them to open it.' : 'Waiting for people to open it.';
  }

  function downloadsDone(completed, downloads) {
    if (downloads === 1 || !(completed > 0)) return '';
    if (downloads > 1) return group(completed) + ' of ' + group(downloads) + ' downloads done';
    return completed === 1 ? '1 download done' : group(completed) + ' downloads done';
  }

  function shareMessage(link, several) {
    return (several ? 'Here are the files: ' : "Here's the file: ") + link + '\nOpen it on any device, no app needed.';
  }

  function timeLeft(endsMs, nowMs) {
    const secs = Math.max(0, (endsMs - nowMs) / 1000);
    const hours = Math.max(1, Math.round(secs / 3600));
    if (hours < 48 && hours !== 24) return spanLabel(hours, 'hour');
    const days = Math.max(1, Math.round(secs / 86400));
    return days % 7 === 0 ? spanLabel(days / 7, 'week') : spanLabel(days, 'day');
  }

  const MAX_FILES = 1000;

  // Paths are compared exactly as written: on this platform A.txt and a.txt are two files.
  function addPicked(list, picked) {
    const seen = new Set(list.map((f) => f.path));
    const out = list.slice();
    let dropped = 0;
    for (const f of (picked && picked.files) || []) {
      if (seen.has(f.path)) continue;
      if (out.length >= MAX_FILES) { dropped++; continue; }
      seen.add(f.path);
      out.push(f);
    }
    return { files: out, dropped };
  }

  function pickNotes(picked, dropped) {
    const notes = [];
    const folders = (picked && picked.folders) || 0;
    const missing = (picked && picked.missing) || 0;
    const empty = (picked && picked.empty) || [];
    if (folders > 1) notes.push("Folders can't be sent yet. Zip the folders first, or open them and choose the files inside.");
    else if (folders === 1) notes.push("Folders can't be sent yet. Zip the folder first, or open it and choose the files inside.");
    if (missing > 1) notes.push(group(missing) + " files couldn't be opened.");
    else if (missing === 1) notes.push("A file couldn't be opened.");
    if (empty.length > 0) {
      const head = empty.length === 1
        ? '\u201C' + empty[0] + '\u201D is empty, so it wasn\'t added. '
        : group(empty.length) + " files are empty, so they weren't added. ";
      notes.push(head + "If it's a photo or video saved online, open it on this device first, then choose it again.");
    }
    if (dropped > 0) {
      notes.push('One link can carry up to 1,000 files, so ' + group(dropped) + (dropped === 1 ? ' was' : ' were') +
        ' left out. Send the rest with another link, or zip them first.');
    }
    return notes.join(' ');
  }

  function sendingNow(r) { return r.state === 'sending' || r.state === 'interrupted'; }

  // Status line of a share: [text, kind]; kind colours its square.
  function shareStatus(v, serviceHost) {
    const recv = v.receivers || [];
    if (v.state === 'creating' || (v.state === 'sharing' && !v.link)) return ['Creating your link…', ''];
    if (v.state === 'ended') {
      switch (v.end) {
        case 'limit': return [v.count > 1
          ? 'Done. The files were downloaded and the link no longer works.'
          : 'Done. The file was downloaded and the link no longer works.', 'online'];
        case 'expired': return ['The link expired and no longer works.', 'wait'];
        case 'failed': return ["Couldn't register this link. Create a new one.", 'offline'];
        case 'replaced': return ['This link is now being served from another device.', 'offline'];
        default: return ['You stopped sharing. The link no longer works.', 'wait'];
      }
    }
    if (v.paused) return ['Paused. The link works again when you continue.', 'wait'];
    if (v.offline) return ['Reconnecting to ' + serviceHost + '… Transfers already running carry on.', 'offline'];
    if (recv.some((r) => r.state === 'ask')) return ['Someone is waiting for your approval.', 'online'];
    if (recv.some(sendingNow)) return ['Sending. Keep Quillfen open.', 'online'];
    // Someone has part of it: they are not the people still to open it.
    if (recv.some((r) => r.state === 'they_paused' && r.bytes > 0)) return ['They paused partway. It carries on when they continue.', 'wait'];
    if (recv.some((r) => r.state === 'paused' && r.bytes > 0)) return ['Partway sent. It carries on when they reconnect.', 'wait'];
    if (v.online) return [waitingText(v.downloads), 'online'];
    return ['Creating your link…', ''];
  }

  const ROW_WORDS = {
    wrong_password: ['bad', 'Someone tried a wrong password.'],
    ask: ['ask', 'Waiting for your approval.'],
    approved: ['busy', 'Approved. Connecting…'],
    connecting: ['busy', 'Connecting directly…'],
    sending: ['busy', 'Sending directly…'],
    interrupted: ['busy', 'Reconnecting… The connection dropped for a moment.'],
    done: ['done', 'Sent. They have it.'],
    declined: ['bad', 'You declined this download.'],
    busy: ['bad', 'Someone else is downloading the last allowed copy; they were told to try later.'],
    used_up: ['bad', 'The link had reached its limit.'],
    left: ['bad', 'They left before the transfer started.'],
    they_paused: ['none', 'They paused.'],
    paused: ['none', 'Paused.'],
    they_cancelled: ['none', 'The receiver cancelled.'],
    no_direct: ['warn', "Couldn't connect directly. Your link still works."],
    lost: ['bad', "Didn't finish."],
  };

  function senderAdvice(net, peerNet) {
    const mine = isStrict(net);
    const theirs = isStrict(peerNet);
    if (mine && theirs) return "Both networks block direct connections, as often happens between two phones on mobile data. If you're together, turn on one phone's hotspot and join it with the other. Otherwise one of you needs another network: switch to Wi-Fi, or turn off a VPN. Then try again.";
    if (mine) return 'Your network blocks the connection, as some mobile networks and VPNs do. Switch networks (Wi-Fi instead of mobile data, say) or turn off a VPN, then ask them to open the link again.';
    if (theirs) return 'Their network blocks the connection, as some mobile networks and VPNs do. Ask them to switch networks or turn off a VPN, then open the link again.';
    return 'Try another network (for example Wi-Fi instead of mobile data), or turn off a VPN that blocks direct connections.';
  }

  // [kind, words, detail] of one receiver row; the progress detail is the caller's (it needs a speed).
  function receiverWords(r) {
    const w = ROW_WORDS[r.state];
    if (r.state === 'done') {
      let d = size(r.total);
      if (r.took > 0) d += ' in ' + duration(r.took / 1000);
      return [w[0], w[1], d];
    }
    if (r.state === 'no_direct') return [w[0], w[1], senderAdvice(r.net, r.peerNet)];
    if (r.state === 'lost') return [w[0], w[1], 'The connection was lost. They can open the link again to continue.'];
    if (w) return [w[0], w[1], ''];
    return ['bad', "Didn't finish.", r.detail === 'timeout'
      ? 'The connection timed out.' : 'The transfer stopped. They can open the link again.'];
  }

  function attemptsStrip(n) {
    if (!(n > 0)) return '';
    let s = n === 1 ? '1 wrong-password attempt' : group(n) + ' wrong-password attempts';
    if (n >= 5) s += '. Further guesses are slowed down.';
    return s;
  }

  function whoCanOpen(several, approve, password) {
    let s = 'Anyone with the complete link can download ' +
      (several ? 'the files while you share them' : 'the file while you share it');
    if (approve) s += ', once you approve them with the matching code';
    if (password) s += ', if they also know the password';
    return s + '. Closing Quillfen pauses it. Stop sharing ends it.';
  }

  function keptShareStatus(row, nowMs) {
    const parts = [row.pick ? 'Pick the files again to continue.' : 'Paused'];
    const done = downloadsDone(row.done || 0, row.downloads || 0);
    if (done) parts.push(done);
    if (row.ends > 0) parts.push('Ends in ' + timeLeft(row.ends, nowMs) + '.');
    if (parts.length === 1 && !row.pick) return 'Paused.';
    return parts.join(' · ');
  }

  // --- receiving words ---

  const WAITS = {
    away: ["The sender isn't online.", "It starts by itself when they're back.", "It continues by itself when they're back.", 'If they stopped sharing, ask for a new link.'],
    busy: ['This link is busy right now.', "It starts by itself when it's free.", "It continues by itself when it's free.", ''],
    paused: ['The sender paused.', "It continues by itself when they're back.", "It continues by itself when they're back.", 'If they stopped sharing, ask for a new link.'],
    offline: ['No internet connection.', "It starts by itself when you're back online.", "It continues by itself when you're back online.", ''],
  };
  function waitKind(w) { return Object.prototype.hasOwnProperty.call(WAITS, w) ? w : 'away'; }
  function waitTitle(w) { return WAITS[waitKind(w)][0]; }

  function waitBody(v) {
    const w = WAITS[waitKind(v.wait)];
    if (v.checking || !v.stopped || v.wait === 'offline') return v.kept ? w[2] : w[1];
    return w[3];
  }

  function waitLine(v, nowMs) {
    if (v.checking) return 'Checking…';
    if (v.stopped || !v.nextCheck) return 'Stopped checking.';
    const secs = Math.max(1, Math.ceil((v.nextCheck - nowMs) / 1000));
    return 'Checking again in ' + secs + ' s';
  }

  const FAILURES = {
    denied: 'The sender declined this download.',
    expired: 'This link has expired or reached its download limit.',
    host_gone: 'The sender stopped sharing.',
    cancelled: 'The sender stopped sharing.',
    invalid_link: 'This link is not valid. Ask the sender to share it again.',
    timeout: 'The connection timed out. Try the link again.',
    rate_limited: 'Too many attempts. Wait a minute and try again.',
    connection_lost: 'The connection was lost. Try again on a steadier network.',
    save: "The file couldn't be saved on this computer. Check there's enough free space, then try again.",
    changed: 'The file changed since the download started. Download it again.',
    busy_approval: 'The sender is busy with another download. Try again shortly.',
    aborted: 'The other device stopped the transfer.',
    protocol: 'The other device sent something unexpected, so the transfer was stopped. Try the link again.',
  };

  // Codes that only the terminal and the browser pages put into words of their own; the window
  // shows these states on screens of their own.
  const OTHER_CODES = {
    no_direct: "Couldn't connect directly.",
    bad_auth: 'Wrong password. Check it with the sender.',
  };
  const UNKNOWN_FAILURE = 'Something went wrong. Try the link again.';

  function own(table, key) { return Object.prototype.hasOwnProperty.call(table, key); }

  // The sentence for any failure code, as the terminal says it.
  function failureWords(code) {
    if (own(FAILURES, code)) return FAILURES[code];
    return own(OTHER_CODES, code) ? OTHER_CODES[code] : UNKNOWN_FAILURE;
  }

  // The browser pages: the same sentences, but a tab can run on a phone, and it has ends of its
  // own (no room for the file, a browser without a data channel, the service refusing the join).
  const BROWSER_FAILURES = {
    paused: "The sender paused. Try the link again when they're back.",
    save: "The file couldn't be saved on this device. Check there's enough free space, then try again.",
    save_cancelled: 'The download was cancelled on this device.',
    too_large: 'This file is too large for this browser to receive. Open the link in Quillfen, or in another browser.',
    unknown_size: "The sender didn't say how large this file is, so this browser can't receive it. Open the link in Quillfen, or in another browser.",
    busy: 'This link is busy right now. Try again shortly.',
    not_found: "The sender isn't online. If they stopped sharing, ask for a new link.",
    no_direct: "Couldn't connect directly. One of the networks blocked it. Try the link on another network, or open it in Quillfen.",
    unsupported: "This browser can't receive files directly. Open the link in a recent browser, or in Quillfen.",
    no_key: 'This link is missing its key, the part after the #. Ask the sender to paste the whole link again.',
    not_link: "That isn't a complete Quillfen link.",
  };
  function browserFailureWords(code) {
    if (own(BROWSER_FAILURES, code)) return BROWSER_FAILURES[code];
    return own(FAILURES, code) ? FAILURES[code] : UNKNOWN_FAILURE;
  }

  function failureText(v) {
    let s = own(FAILURES, v.error) ? FAILURES[v.error] : UNKNOWN_FAILURE;
    if (v.count > 1 && v.savedCount > 0) {
      s += ' ' + group(v.savedCount) + ' of ' + group(v.count) + ' files were saved before it stopped; each of those is complete.';
    }
    return s;
  }

  const NETWORK_WORDS = {
    open: ["This network: open. It shouldn't block a direct connection.", 'online'],
    'strict-ordered': ['This network: strict, as on most mobile data. It connects with most networks, but often not with another phone on mobile data.', 'busy'],
    'strict-random': ['This network: strict. It can block direct connections, as some mobile networks and VPNs do.', 'busy'],
    'strict-scattered': ['This network: strict. It can block direct connections, as some mobile networks and VPNs do.', 'busy'],
    blocked: ['This network: blocked. Only a device on the same network can connect.', 'offline'],
    unknown: ["Couldn't check this network. Check that you're online.", 'wait'],
  };
  function networkWords(answer) { return NETWORK_WORDS[netName(answer)]; }

  const STEP = {
    hotspot: "Together? Turn on one phone's hotspot and join it with the other",
    vpn: 'Turn off a VPN on this device',
    phone: 'Open it on your phone instead, using mobile data',
    ask: 'Ask them to turn off a VPN or switch networks',
  };

  function recovery(net, peerNet) {
    const mine = isStrict(net);
    const theirs = isStrict(peerNet);
    if (theirs && !mine) return { line: 'Their network blocked it.', steps: ['ask'] };
    if (mine && !theirs) return { line: 'This network blocked it.', steps: ['phone', 'vpn'] };
    if (mine && theirs) return { line: 'Both networks blocked it.', steps: ['hotspot', 'phone', 'vpn', 'ask'] };
    return { line: 'One of the networks blocked it.', steps: ['phone', 'vpn', 'ask'] };
  }

  function phaseStatus(phase, approval) {
    switch (phase) {
      case 'admit': return [approval ? 'Waiting for the sender to approve…' : 'Waiting for the sender…', 'wait'];
      case 'approval': return ['Waiting for the sender to approve…', 'wait'];
      case 'connecting': return ['Connecting directly to the sender…', ''];
      case 'interrupted': return ['Reconnecting… The connection dropped for a moment.', 'busy'];
      case 'reconnecting': return ['Reconnecting…', 'busy'];
      default: return ['Connected directly. Receiving…', ''];
    }
  }

  // --- the diagnostic report ---

  function whenLine(date, offsetMinutes) {
    const d = date;
    const off = offsetMinutes;
    const sign = off < 0 ? '-' : '+';
    const abs = Math.abs(off);
    const mins = abs % 60;
    const zone = 'UTC' + sign + Math.floor(abs / 60) + (mins ? '.' + two(mins) : '');
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ' ' + zone;
  }

  const HEX = '[0-9A-Fa-f]{1,4}';
  const V4 = '\\d{1,3}(?:\\.\\d{1,3}){3}';
  const TAIL = '(?:' + V4 + '|' + HEX + ')';
  const IPV6 = new RegExp(
    '(?<![\\w.])(?:(?:' + HEX + ':){4,7}' + TAIL + '|(?:' + HEX + '(?::' + HEX + '){0,6})?::(?:(?:' + HEX + ':){0,6}' + TAIL + ')?)', 'g');
  const IPV4 = new RegExp('(?<!\\d)' + V4, 'g');
  const UNSEEN = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069\u2028\u2029]/g;
  const REPORT_CAP = 12000;

  function cleanReport(text) {
    let s = String(text);
    s = s.replace(UNSEEN, '');
    s = s.replace(/[A-Za-z][A-Za-z0-9+.-]*:\/\/\S*/g, '[link]');
    s = s.replace(/#\S*/g, '[removed]');
    s = s.replace(IPV6, (m) => (m.length > 2 ? '[address]' : m));
    s = s.replace(IPV4, '[address]');
    // A key or secret pasted bare (43 characters for 32 bytes) is as private as one after "#".
    s = s.replace(/[A-Za-z0-9_-]{40,}/g, '[removed]');
    const cps = Array.from(s);
    return cps.length > REPORT_CAP ? cps.slice(0, REPORT_CAP).join('') : s;
  }

  // about: {version, platform, system, from}
  function buildReport(o) {
    const lines = ['Quillfen diagnostic report'];
    lines.push("What happened: Couldn't connect directly." + (o.description ? ' ' + o.description : ''));
    lines.push('Screen: ' + o.screen);
    lines.push('This network: ' + netName(o.net));
    lines.push('Their network: ' + netName(o.peerNet));
    if (o.checked) lines.push('This network, checked again: ' + netName(o.checked));
    const about = o.about || {};
    lines.push('App: Quillfen for ' + (about.platform || 'Linux') + ' ' + (about.version || '') + ' (' + (about.from || '') + ')');
    lines.push('System: ' + (about.system || ''));
    lines.push('When: ' + whenLine(o.now, o.offsetMinutes));
    lines.push('');
    lines.push(o.report ? o.report : 'No connection report.');
    return cleanReport(lines.join('\n'));
  }

  function reportMail(support) {
    return 'mailto:' + support + '?subject=' + encodeURIComponent("Couldn't connect directly") + '&body=' +
      encodeURIComponent('The diagnostic report is copied: paste it here.\n\n\n\n(It has no addresses, links, file names or passwords.)');
  }

  function abuseMail(support, about) {
    const body = ['What happened:', '', '', 'App: Quillfen for ' + ((about && about.platform) || 'Linux') + ' ' +
      ((about && about.version) || ''), '', '(Do not include the full link or any password.)'].join('\n');
    return 'mailto:' + support + '?subject=' + encodeURIComponent('Report abuse') + '&body=' + encodeURIComponent(body);
  }

  return {
    NBSP, MAX_FILES, SPEED_WINDOW_MS, FAILURES, failureWords, browserFailureWords, waitTitle, UNIT_TABLE, STEP, group, size, duration, makeSpeeds, progressLine, netName, isStrict,
    extension, splitName, spanLabel, downloadsCount, offerLength, optionsSummary, linkLife, waitingText,
    downloadsDone, shareMessage, timeLeft, addPicked, pickNotes, shareStatus, receiverWords, senderAdvice,
    attemptsStrip, whoCanOpen, keptShareStatus, waitKind, waitBody, waitLine, failureText,
    networkWords, recovery, phaseStatus, whenLine, cleanReport, buildReport, reportMail, abuseMail, sendingNow,
    timeToGo,
  };
});
