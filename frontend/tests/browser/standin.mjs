// The community stand-in for the browser suite: an HTTPS server on 127.0.0.1 with a CA made by
// openssl for the occasion, and the environment that points services started afterwards at it.
import { spawn, execSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, tempDir } from './harness.mjs';

export async function startCommunityStandin() {
  const dir = tempDir('quill-fe-standin-');
  execSync([
    'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=QuillStep Test CA"',
    'openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1"',
    'printf "subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n" > ext.cnf',
    'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf',
  ].join(' && '), { cwd: dir, stdio: 'ignore' });
  writeFileSync(join(dir, 'control.json'), '{}');
  const proc = spawn(join(buildDir, 'bin/quillstep-community-standin'), [
    '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key'),
    '--log', join(dir, 'requests.log'), '--control', join(dir, 'control.json'),
  ], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('the community stand-in did not start')), 10000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/PORT (\d+)/);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    proc.on('exit', (code) => fail(new Error('the community stand-in exited ' + code)));
  });
  const environment = {
    QUILLSTEP_COMMUNITY_BASE_URL: `https://127.0.0.1:${port}`,
    QUILLSTEP_COMMUNITY_CA_FILE: join(dir, 'ca.pem'),
  };
  Object.assign(process.env, environment);
  return {
    port,
    environment,
    // The requests it got so far, oldest first.
    log() {
      let text = '';
      try {
        text = readFileSync(join(dir, 'requests.log'), 'utf8');
      } catch {
        return [];
      }
      return text.split('\n').filter(Boolean).map((line) => {
        try {
          return JSON.parse(line);
        } catch {
          return null;
        }
      });
    },
    control(value) {
      writeFileSync(join(dir, 'control.json'), JSON.stringify(value));
    },
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((ok) => proc.once('exit', ok));
        proc.kill('SIGTERM');
        await done;
      }
      for (const key of Object.keys(environment)) delete process.env[key];
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
