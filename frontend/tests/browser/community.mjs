// The community stand-in (build/bin/quillstep-community-standin) for the browser suite: HTTPS on
// 127.0.0.1 with a certificate of a test CA made by openssl, a control file that scripts its
// answers, and its request log; `serviceEnv` points the real service at it.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, tempDir } from './harness.mjs';

function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=QuillStep Test CA']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key',
    '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'ext.cnf']);
}

export async function startCommunityStandin() {
  const dir = tempDir('quill-fe-community-');
  makeCertificates(dir);
  writeFileSync(join(dir, 'control.json'), '{}');
  const proc = spawn(join(buildDir, 'bin/quillstep-community-standin'), [
    '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key'),
    '--log', join(dir, 'requests.log'), '--control', join(dir, 'control.json'),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('community stand-in did not start')), 60000);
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
    port,
    base,
    serviceEnv: { QUILLSTEP_COMMUNITY_BASE_URL: base, QUILLSTEP_COMMUNITY_CA_FILE: join(dir, 'ca.pem') },
    control(value) {
      writeFileSync(join(dir, 'control.json'), JSON.stringify(value));
    },
    log() {
      const file = join(dir, 'requests.log');
      if (!existsSync(file)) return [];
      return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
        try {
          return JSON.parse(line);
        } catch {
          return null;
        }
      });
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
