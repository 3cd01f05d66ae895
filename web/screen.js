// The receiving page's screen: what the session reports, drawn in the words and formats of the
// kit that the window uses too (format.js, loaded before this module as a classic script).
import * as P from './proto.js';

const F = globalThis.QuillfenFormat;
const $ = (id) => document.getElementById(id);

// Names and labels from the sender, shown as the program shows them.
const shownName = (name) => P.displayText(name, 255);
const shownFrom = (from) => P.displayText(from, 64);

// The download's speed, from the byte counts the session reports.
const RUN = 'download';
const speeds = F.makeSpeeds();

// What the session is doing, for the status line.
const PHASES = {
  connecting: ['Connecting to the sender…', ''],
  checking: ['Checking the password…', ''],
  admit: F.phaseStatus('admit', false),
  approval: F.phaseStatus('approval'),
  direct: F.phaseStatus('connecting'),
  interrupted: F.phaseStatus('interrupted'),
  connected: ['', ''],
};

export const ui = {
  phase(name) {
    ui.status(...PHASES[name]);
  },
  status(text, kind = '') {
    $('status').hidden = !text;
    $('statusText').textContent = text;
    $('status').dataset.kind = kind;
  },
  only(...ids) {
    for (const id of ['pwForm', 'ready', 'progress', 'transferActions', 'done', 'failed']) $(id).hidden = !ids.includes(id);
    $('app').hidden = ids.includes('transferActions') || ids.includes('done');
  },
  offer(offer, list) {
    const several = list.length > 0;
    $('title').textContent = several ? 'Someone sent you some files.' : 'Someone sent you a file.';
    $('card').hidden = false;
    const name = shownName(offer.name);
    $('tagText').textContent = several ? '' : F.extension(name);
    $('tagText').hidden = several;
    $('archiveMark').toggleAttribute('hidden', !several);
    $('tag').title = several ? 'Archive of ' + list.length + ' files' : '';
    $('fname').textContent = several ? list.length + ' files' : name;
    const meta = [offer.size >= 0 ? F.size(offer.size) : ''];
    const from = shownFrom(offer.from);
    if (from) meta.push('From ' + from);
    $('fmeta').textContent = meta.filter(Boolean).join(' · ');
    const ul = $('files');
    ul.replaceChildren();
    ul.hidden = !several;
    for (const f of list.slice(0, several && list.length > 4 ? 3 : 4)) {
      const li = document.createElement('li');
      const a = document.createElement('span');
      const b = document.createElement('span');
      a.textContent = shownName(f.name);
      b.textContent = F.size(f.size);
      li.append(a, b);
      ul.append(li);
    }
    if (list.length > 4) {
      const li = document.createElement('li');
      li.textContent = 'and ' + (list.length - 3) + ' more';
      ul.append(li);
    }
  },
  askPassword({ wrong, held }) {
    ui.only('pwForm');
    ui.status('');
    $('pwWrong').hidden = !wrong;
    $('pwHeld').hidden = !held;
    $('pwGo').textContent = wrong ? 'Try again' : 'Unlock';
    const field = $('pw');
    field.setAttribute('aria-invalid', wrong ? 'true' : 'false');
    if (wrong) field.select();
    else field.focus();
    return new Promise((resolve) => {
      $('pwForm').onsubmit = (e) => {
        e.preventDefault();
        if (!field.value) return field.focus();
        $('pwForm').onsubmit = (ev) => ev.preventDefault();
        ui.only();
        ui.phase('checking');
        resolve(field.value);
      };
    });
  },
  held() {
    $('pwHeld').hidden = false;
    ui.status('The sender is slowing down password attempts. The next try can take a few minutes; keep this page open.', 'busy');
  },
  ready(offer) {
    ui.only('ready');
    $('download').disabled = false;
    $('download').textContent = offer.size >= 0 ? 'Download ' + F.size(offer.size) : 'Download';
    // The code is known with the offer; the sender sees the same one when asked.
    $('codeBlock').hidden = !(offer.approval && offer.code);
    $('code').textContent = offer.code;
    $('approveNote').hidden = !offer.approval;
    ui.status(offer.approval ? 'The sender approves each download.' : 'The sender is ready.', offer.approval ? 'wait' : 'online');
    return new Promise((resolve) => {
      $('download').onclick = () => {
        $('download').disabled = true;
        resolve();
      };
    });
  },
  approving(code) {
    $('download').hidden = true;
    $('codeBlock').hidden = !code;
    $('code').textContent = code;
    ui.phase('approval');
  },
  transfer() {
    // The top field is the one progress shown while the transfer runs.
    ui.only('transferActions');
    $('card').classList.add('active');
    $('title').hidden = true;
    $('field').hidden = false;
  },
  // At each step of the byte count; the speed is taken over the kit's window.
  progress(bytes, total) {
    ui.draw(bytes, total, speeds.sample(RUN, bytes, performance.now()));
  },
  // Nothing arrives for a while: a speed shown would no longer be true.
  quiet(bytes, total) {
    speeds.forget(RUN);
    ui.draw(bytes, total, 0);
  },
  draw(bytes, total, speed) {
    const p = total > 0 ? Math.min(1, bytes / total) : 0;
    const pct = Math.floor(p * 100) + '%';
    $('pct').textContent = pct;
    $('fill').style.width = (p * 100).toFixed(1) + '%';
    // A size the sender did not announce leaves the count alone.
    const line = total > 0 ? F.progressLine(bytes, total, speed)
      : [F.size(bytes)].concat(speed > 0 ? [F.size(speed) + '/s'] : []).join(' · ');
    $('pline').textContent = line;
    $('pmeta').textContent = pct + ' · ' + line;
  },
  done(text) {
    ui.only('done');
    ui.status('');
    $('confirm').open && $('confirm').close();
    $('field').hidden = true;
    $('card').classList.remove('active');
    $('doneText').textContent = text;
    document.body.dataset.state = 'done';
  },
  failed(text, final = false, note = '') {
    ui.only('failed');
    ui.status('');
    $('confirm').open && $('confirm').close();
    $('again').hidden = final;
    $('field').hidden = true;
    $('title').hidden = false;
    $('card').classList.remove('active');
    $('failText').textContent = text;
    $('failNote').textContent = note;
    $('failNote').hidden = !note;
    document.body.dataset.state = 'failed';
  },
};
