/*
 * Fake of the bridge between the desktop page and the program, for the page's tests.
 *
 * The contract the page relies on (the window's shell provides the real one):
 *
 *   window.quillfen.call(name, ...args) -> Promise
 *       Calls the bound method `name` with JSON arguments. Resolves with the method's JSON result
 *       (an error text, "" meaning success, for the methods that return one); rejects with an Error
 *       whose message is the failure text when the call itself fails.
 *   window.quillfen.on(name, fn)
 *       Subscribes fn(payload) to an event of the program:
 *         "send"          SendView
 *         "receive"       RecvView
 *         "kept"          list of KeptRow
 *         "keptShares"    list of KeptShareRow
 *         "external"      {open, notice}
 *         "confirm-close" "sharing" | "receiving"
 *         "drop"          list of dropped file paths (the web view does not hand pages file paths,
 *                         so the shell forwards them)
 *   The object is injected before the page's own scripts run; the page still waits for it.
 *
 *   About answers {"version", "platform", "system", "from"}; "platform" is the operating system's
 *   family ("Linux"), "system" its name and version ("Debian GNU/Linux 12"), "from" how the program was
 *   installed ("website", "Flatpak", "Snap"). An optional "support" key overrides the support address.
 *
 * Test side: window.__fake.calls lists [name, args] in order; window.__fake.answers maps a method name
 * to its answer (a value, or a function of the arguments); window.__fake.emit(name, payload) plays an event.
 * window.__fakeConfig (set before this script) may delay the bridge or leave it out.
 */
(function () {
  const cfg = window.__fakeConfig || {};
  const handlers = new Map();
  const fake = {
    calls: [],
    answers: Object.assign({
      Hello: { version: '1.4.0', send: { state: '', files: [], receivers: [] }, receive: { state: '', files: [] }, kept: [], keptShares: [], open: '' },
      About: { version: '1.4.0', platform: 'Linux', system: 'Debian GNU/Linux 12', from: 'website' },
      CopyText: true,
      PasteText: '',
      PickFiles: [],
      Inspect: (paths) => ({ files: paths.map((p) => ({ path: p, name: p.split('/').pop(), size: 1000 })), folders: 0, missing: 0, empty: [] }),
      CreateShare: '',
      OpenLink: '',
      ContinueKept: '',
      ContinueKeptShare: '',
      RepickKeptShare: '',
      CheckNetwork: 'open',
    }, cfg.answers || {}),
    emit(name, payload) {
      for (const fn of handlers.get(name) || []) fn(payload);
    },
    callsOf(name) { return fake.calls.filter((c) => c[0] === name).map((c) => c[1]); },
  };
  window.__fake = fake;
  const bridge = {
    call(name, ...args) {
      fake.calls.push([name, JSON.parse(JSON.stringify(args))]);
      const a = fake.answers[name];
      if (a instanceof Error) return Promise.reject(a);
      const v = typeof a === 'function' ? a(...args) : a;
      return Promise.resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
    },
    on(name, fn) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(fn);
    },
  };
  if (cfg.absent) return;
  if (cfg.delay) setTimeout(() => { window.quillfen = bridge; }, cfg.delay);
  else window.quillfen = bridge;
})();
