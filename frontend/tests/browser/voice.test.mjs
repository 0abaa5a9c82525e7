// The voice engineer end to end: the package downloaded from the HTTPS stand-in, the test voice,
// and the call-outs of a drive from the stand-in console. voice_session.mjs runs the browser in
// network and mount namespaces of its own (loopback only, the manifest's hosts on 127.0.0.1).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, tempDir } from './harness.mjs';

const here = import.meta.dirname;

test('voice package, test voice and the engineer during a drive', async (t) => {
  if (process.getuid?.() !== 0 || !existsSync('/usr/bin/unshare') || !existsSync('/usr/bin/openssl') ||
      !existsSync(join(buildDir, 'bin/VoiceComponents'))) {
    t.skip('the rights for network and mount namespaces, openssl or the built voice components are missing');
    return;
  }
  const work = tempDir('quill-fe-voice-');
  try {
    writeFileSync(join(work, 'hosts'), '127.0.0.1 localhost downloads.quillstep.invalid models.quillstep.invalid\n');
    const inner = `ip link set lo up && mount --bind ${join(work, 'hosts')} /etc/hosts && exec ${process.execPath} ${join(here, 'voice_session.mjs')} ${join(work, 'run')}`;
    const child = spawn('timeout', ['400', 'unshare', '--net', '--mount', '/bin/sh', '-c', inner], { stdio: ['ignore', 'pipe', 'pipe'], env: process.env });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((ok) => child.on('exit', ok));
    for (const line of out.split('\n').filter((l) => l.startsWith('voice check: '))) t.diagnostic(line);
    assert.equal(code, 0, out);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
