// The service's send page in Debian's Firefox ESR (puppeteer-core over WebDriver BiDi), against
// the real service on loopback (plain HTTP, a secure origin there).
import { test } from 'node:test';
import * as H from './harness.js';
import { withSetup } from './cases.js';
import { sendCases } from './send_cases.js';

const launch = (downloads, profile) => H.Browser.firefox(downloads, profile);
for (const [name, body] of Object.entries(sendCases)) {
  test(name, { timeout: 600e3 }, () => withSetup(name.slice(0, 20).replace(/\W/g, '_'), launch, body));
}
