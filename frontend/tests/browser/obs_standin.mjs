// The stand-in OBS Studio WebSocket server (native/tests/obs/obs_standin.py) for the browser
// suite, and a free TCP port on loopback for the overlay server.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { repoRoot } from './harness.mjs';

// The stand-in on loopback, logging what it is asked to `logFile`; its first output line is the
// port it bound. `args` are its own options (--password).
export async function startObsStandin(logFile, args = []) {
  const proc = spawn('/usr/bin/python3', [join(repoRoot, 'native/tests/obs/obs_standin.py'), '--log', logFile, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(Number(out.split('\n')[0]));
    });
    proc.on('exit', (code) => fail(new Error('stand-in OBS exited ' + code)));
  });
  return { port, log: logFile, stop: () => new Promise((ok) => { proc.once('exit', ok); proc.kill('SIGTERM'); }) };
}

export async function freeTcpPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}
