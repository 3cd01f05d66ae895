// Receivers that break the rules against the send page's host (Chromium, real service over TLS):
// each is refused or dropped as the program's host would, and the page goes on serving others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.js';
import { withSetup } from './cases.js';
import * as S from './sendpage.js';
import { hostileReceiver } from './hostile.js';

const MiB = 1 << 20;
const launch = (downloads, profile, svc) => H.Browser.chromium(downloads, { spki: svc.spki });
const run = (name, body) => test(name, { timeout: 600e3 }, () => withSetup('hostile', launch, body, { tls: true }));

run('a bad proof, a flood and an early "done" leave the one download for an honest receiver', async ({ dir, svc, browser, procs }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'kept.bin'), 8 * MiB + 1);
  const page = await S.openSendPage(browser, svc);
  const link = await page.share([file]);
  const ctx = await browser.browser.newContext();

  const bad = await hostileReceiver(ctx, svc.base, link, 'badproof');
  assert.equal(bad.error, 'bad_auth', JSON.stringify(bad));
  assert.ok(!bad.log.includes('>meta'), 'nothing was offered to a bad proof');
  await page.until(() => document.getElementById('attempts-text').textContent === '1 wrong-password attempt', 30e3, 'the attempt counted');

  const flood = await hostileReceiver(ctx, svc.base, link, 'flood');
  assert.ok(flood.log.includes('end:closed'), JSON.stringify(flood));

  const early = await hostileReceiver(ctx, svc.base, link, 'early-done');
  assert.ok(early.log.includes('open'), JSON.stringify(early));
  // Progress outside 0..size is never shown, and a "done" before the last chunk counts nothing.
  const rows = await page.eval(() => [...window.quillfenSend.host().rows.values()].map((r) => ({ state: r.state, bytes: r.bytes })));
  assert.ok(rows.every((r) => r.bytes >= 0 && r.bytes <= 8 * MiB + 1), JSON.stringify(rows));
  await page.until(() => window.quillfenSend.host().completed === 0 && !window.quillfenSend.host().transferring(), 60e3, 'the early receiver dropped');
  assert.equal(await page.eval(() => window.quillfenSend.host().state), 'sharing');

  const honest = S.receive(svc, dir, link, { args: ['--yes'] });
  procs.push(honest);
  assert.equal(await honest.exited, 0, honest.out());
  assert.equal(H.sha256(path.join(honest.outDir, 'kept.bin')), H.sha256(file));
  assert.equal(await page.eval(() => window.quillfenSend.host().completed), 1);
  await ctx.close();
  await page.close();
});

run('a receiver that never confirms is dropped after the stall limit, and the slot goes to the next', async ({ dir, svc, browser, procs }) => {
  const file = H.writeRandom(path.join(dir, 'send', 'slot.bin'), 4 * MiB);
  const page = await S.openSendPage(browser, svc);
  const link = await page.share([file]);
  const ctx = await browser.browser.newContext();
  const silent = hostileReceiver(ctx, svc.base, link, 'silent').catch(() => null);
  await page.row(['sending']);
  // While it holds the one download, another receiver is told to come back later.
  const meanwhile = S.receive(svc, path.join(dir, 'home'), link, { args: ['--yes'] });
  procs.push(meanwhile);
  await page.row(['busy'], 60e3);
  meanwhile.signal('SIGINT');
  await meanwhile.exited;
  const dropped = await page.row(['failed'], 200e3);
  assert.equal(dropped.words, "Didn't finish.");
  assert.equal(await page.eval(() => [...document.querySelectorAll('#receivers .detail')].map((d) => d.textContent).includes('The connection timed out.')), true);
  const next = S.receive(svc, dir, link, { args: ['--yes'] });
  procs.push(next);
  assert.equal(await next.exited, 0, next.out());
  assert.equal(H.sha256(path.join(next.outDir, 'slot.bin')), H.sha256(file));
  await ctx.close();
  await silent;
  await page.close();
});
