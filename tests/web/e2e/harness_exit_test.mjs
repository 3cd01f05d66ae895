// A test runner may end the process with process.exit(), which skips every finally: the
// processes the harness started must end with it all the same.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

if (process.argv[2] === 'child') {
  const H = await import('./harness.js');
  const svc = await H.startService(H.tempDir('harness-exit'));
  console.log(String(svc.child.pid));
  process.exit(1);
}

const run = spawnSync(process.execPath, [new URL(import.meta.url).pathname, 'child'], { encoding: 'utf8' });
const pid = Number(run.stdout.trim());
if (!pid) {
  console.error('the service did not start:\n' + run.stdout + run.stderr);
  process.exit(1);
}
const alive = () => {
  try {
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};
for (let i = 0; i < 50 && alive(); i++) await new Promise((r) => setTimeout(r, 100));
if (alive()) {
  process.kill(pid, 'SIGKILL');
  console.error(`the service (pid ${pid}) outlived the process that started it`);
  process.exit(1);
}
console.log('the service ended with the process that started it');
