// Starts `ovtrace serve` on a free port with a temporary data folder and stops it again, for the
// browser test and the README's screenshot.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Resolves to {url, stop}: url is the printed address with ?token=, stop() ends the server (SIGTERM,
// SIGKILL after 10 s) and removes the data folder.
// args: more options of `ovtrace serve`.
export function startServer(bin, args = []) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'ovtrace-web-'));
  const server = spawn(bin, ['serve', '--port', '0', '--data', dataDir, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const stop = async () => {
    if (server.exitCode === null && server.signalCode === null) {
      const ended = new Promise((resolve) => server.on('exit', resolve));
      server.kill('SIGTERM');
      const timer = setTimeout(() => server.kill('SIGKILL'), 10000);
      await ended;
      clearTimeout(timer);
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      stop().finally(() => reject(new Error(`${why}:\n${log}`)));
    };
    const timer = setTimeout(() => fail('no address from ovtrace serve within 30 s'), 30000);
    const onData = (chunk) => {
      log += chunk;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z]+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], stop, log: () => log });
      }
    };
    server.stdout.on('data', onData);
    server.stderr.on('data', onData);
    server.on('exit', (code) => fail(`ovtrace serve ended with ${code}`));
  });
}
