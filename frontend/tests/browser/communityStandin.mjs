// The stand-in community web service for the browser checks: an HTTPS server on 127.0.0.1 with a
// CA made by openssl for the run, a control file that switches its answers and a request log.
// `serviceEnvironment` is what the real service needs to reach it (and a key folder of its own
// for the credential files).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, tempDir } from './harness.mjs';

export async function startCommunityStandin() {
  const dir = tempDir('quill-fe-community-');
  const script = [
    'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=QuillStep Test CA"',
    'openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1"',
    'printf "subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n" > ext.cnf',
    'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf',
  ].join(' && ');
  const made = spawnSync('sh', ['-c', script], { cwd: dir, encoding: 'utf8' });
  if (made.status !== 0) throw new Error('openssl failed: ' + made.stderr);
  writeFileSync(join(dir, 'control.json'), '{}');
  const proc = spawn(join(buildDir, 'bin/quillstep-community-standin'), [
    '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key'),
    '--log', join(dir, 'requests.log'), '--control', join(dir, 'control.json'),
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
  return {
    base: `https://127.0.0.1:${port}`,
    serviceEnvironment: {
      QUILLSTEP_COMMUNITY_BASE_URL: `https://127.0.0.1:${port}`,
      QUILLSTEP_COMMUNITY_CA_FILE: join(dir, 'ca.pem'),
      XDG_CONFIG_HOME: join(dir, 'config'),
    },
    control(value) {
      writeFileSync(join(dir, 'control.json'), JSON.stringify(value));
    },
    // The logged requests, oldest first.
    log() {
      const file = join(dir, 'requests.log');
      if (!existsSync(file)) return [];
      return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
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
