// The service's send page in Debian's Chromium, against the real service over TLS: to the
// program's receiver, and to the receiving page in another browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup } from './cases.js';
import * as S from './sendpage.js';
import { sendCases } from './send_cases.js';

const launch = (downloads, profile, svc) => H.Browser.chromium(downloads, { spki: svc.spki });
for (const [name, body] of Object.entries(sendCases)) {
  test(name, { timeout: 600e3 }, () => withSetup(name.slice(0, 20).replace(/\W/g, '_'), launch, body, { tls: true }));
}
