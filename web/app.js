// The receiving page: opens the share of its own address and runs one session at a time,
// drawn by the screen (screen.js) in the kit's words (format.js, a classic script loaded first).
import * as P from './proto.js';
import { Session, fail } from './session.js';
import { ui } from './screen.js';
import { serviceWorker } from './sinks.js';

const F = globalThis.QuillfenFormat;
const $ = (id) => document.getElementById(id);

// The connection stays this long after the end, so that "done" reaches the sender.
const LINGER = 5e3;
// Ends that trying the same link again cannot change.
const FINAL = new Set(['expired', 'denied', 'invalid_link', 'no_key', 'not_link', 'unsupported', 'too_large', 'unknown_size']);
const wordsOf = (code) => F.browserFailureWords(code);

function failureText(e) {
  if (e instanceof P.ProtoError && e.code) return wordsOf(e.code);
  return wordsOf('');
}

function savedText(s) {
  const several = s.list.length > 0;
  if (s.saved) return several ? `Saved ${s.list.length} files in ${s.saved}.` : `Saved as ${s.saved}.`;
  return several ? `Saved ${s.list.length} files in one archive in your downloads.` : 'Saved to your downloads.';
}

async function attempt(share, state) {
  // The screen, with the password asked as this attempt needs it.
  const view = { ...ui, askPassword: () => ui.askPassword({ wrong: state.wrong, held: false }) };
  const s = new Session(share, state.password, view);
  state.session = s;
  document.body.dataset.state = 'connecting';
  ui.only();
  ui.phase('connecting');
  try {
    await s.run();
    ui.done(savedText(s));
    // The connection stays a moment, so that "done" reaches the sender.
    setTimeout(() => s.cleanup(), LINGER);
    return;
  } catch (e) {
    const left = await s.cleanup();
    if (s.result.wrongPassword || (e.code === 'bad_auth' && s.result.passwordShare)) {
      // A new attempt with a new session, the password asked again.
      state.wrong = true;
      state.password = '';
      return attempt(share, state);
    }
    if (e.code === 'bad_auth') e = fail('invalid_link');
    ui.failed(failureText(e), FINAL.has(e.code), left);
    document.body.dataset.code = e.code || '';
    return;
  }
}

// The share of the page's address. The key is read once and then taken out of the address bar
// (and so out of history); the tab keeps it for a reload, and "Copy link" gives the whole link.
function readShare() {
  const stored = (id) => {
    try {
      return sessionStorage.getItem('qf-key:' + id) || '';
    } catch {
      return '';
    }
  };
  const id = location.pathname.replace(/^\/+|\/+$/g, '').split('/')[1] || '';
  const hash = location.hash || (stored(id) ? '#' + stored(id) : '');
  const share = P.shareFromLocation(location.pathname, hash);
  try {
    sessionStorage.setItem('qf-key:' + share.idText, share.secretText);
  } catch {
    // a tab without storage only loses the reload
  }
  if (location.hash) history.replaceState(history.state, '', location.pathname + location.search);
  share.link = `${location.origin}/s/${share.idText}#${share.secretText}`;
  return share;
}

function main() {
  $('eye').onclick = () => {
    const f = $('pw');
    f.type = f.type === 'password' ? 'text' : 'password';
    $('eye').textContent = f.type === 'password' ? 'Show' : 'Hide';
  };
  let share;
  try {
    share = readShare();
  } catch (e) {
    ui.failed(wordsOf(e.code), true);
    $('app').hidden = true;
    document.body.dataset.code = e.code;
    return;
  }
  $('openApp').href = `quillfen://${location.host}/s/${share.idText}#${share.secretText}`;
  $('copyLink').onclick = async () => {
    try {
      await navigator.clipboard.writeText(share.link);
      $('copied').textContent = 'Link copied.';
    } catch {
      // Without the clipboard the link is shown to copy by hand.
      $('linkText').value = share.link;
      $('linkText').hidden = false;
      $('linkText').select();
      $('copied').textContent = '';
    }
  };
  if (!globalThis.crypto || !globalThis.crypto.subtle || typeof RTCPeerConnection !== 'function') {
    ui.failed(wordsOf('unsupported'), true);
    return;
  }
  const state = { password: '', wrong: false };
  $('again').onclick = () => {
    $('card').hidden = true;
    state.wrong = false;
    attempt(share, state);
  };
  $('cancel').onclick = () => $('confirm').showModal();
  $('keepGoing').onclick = () => $('confirm').close();
  $('cancelYes').onclick = () => {
    $('confirm').close();
    if (state.session) state.session.cancel();
  };
  // Start the download helper early so it is running by the time it is needed.
  serviceWorker();
  attempt(share, state);
}

main();
