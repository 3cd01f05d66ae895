// The receiving page in Debian's firefox-esr, driven over WebDriver BiDi (puppeteer-core), so
// that the page is known to work in a second engine.
import { test } from 'node:test';
import * as H from './harness.js';
import { withSetup, oneFile, threeFiles } from './cases.js';

const launch = (downloads, profile) => H.Browser.firefox(downloads, profile);
const run = (name, body) => test(name, { timeout: 600e3 }, () => withSetup(name, launch, body));

run('one file of 64 MiB arrives byte for byte', oneFile);

run('three files arrive as the zip they were sent as', threeFiles);
