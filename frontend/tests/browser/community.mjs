// The community service stand-in for the browser suite: a test CA and a server certificate for
// 127.0.0.1 made by openssl, `quillstep-community-standin` on an ephemeral loopback port, and the
// environment that points the real service at it.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, tempDir } from './harness.mjs';

export async function startCommunityStandin() {
  const dir = tempDir('quill-fe-community-');
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=QuillStep Test CA']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'ext.cnf']);
  writeFileSync(join(dir, 'control.json'), '{}');
  const logFile = join(dir, 'requests.log');
  const proc = spawn(join(buildDir, 'bin/quillstep-community-standin'), [
    '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key'), '--log', logFile,
    '--control', join(dir, 'control.json'),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('community stand-in did not start')), 10000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    proc.on('exit', (code) => fail(new Error('community stand-in exited ' + code)));
  });
  const base = `https://127.0.0.1:${port}`;
  return {
    base,
    env: { QUILLSTEP_COMMUNITY_BASE_URL: base, QUILLSTEP_COMMUNITY_CA_FILE: join(dir, 'ca.pem') },
    // The requests the stand-in received, one object each.
    requests() {
      if (!existsSync(logFile)) return [];
      return readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    control(switches) {
      writeFileSync(join(dir, 'control.json'), JSON.stringify(switches));
    },
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((ok) => proc.once('exit', ok));
        proc.kill('SIGTERM');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
