'use strict';
// Screenshots of every screen, light and dark, at the window's default size.
// Usage: node tests/page/screens.js [folder]   (default build/screens)
const fs = require('node:fs');
const path = require('node:path');
const { skip, suite } = require('./lib/harness');
const { scenes } = require('./lib/scenes');

(async () => {
  if (skip) { console.error(skip); process.exit(77); }
  const out = path.resolve(process.argv[2] || path.join(__dirname, '../../build/screens'));
  fs.mkdirSync(out, { recursive: true });
  const s = suite();
  await s.setup();
  let bad = 0;
  try {
    for (const scheme of ['light', 'dark']) {
      for (const sc of scenes) {
        const p = await s.open({ colorScheme: scheme, reducedMotion: 'reduce' });
        await sc.run(p);
        await p.settle();
        const file = path.join(out, sc.name + '-' + scheme + '.png');
        await p.page.screenshot({ path: file, fullPage: process.env.QF_FULL === '1' });
        if (p.problems.length) { bad++; console.error(sc.name + ': ' + p.problems.join('; ')); }
        await p.close();
      }
    }
  } finally {
    await s.teardown();
  }
  console.log('screens written to ' + out);
  process.exit(bad ? 1 : 0);
})();
