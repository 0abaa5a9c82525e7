// The voice engineer end to end: the package downloaded from the HTTPS stand-in, the test voice,
// and the call-outs of a drive from the stand-in console. voice_session.mjs runs the browser in
// network and mount namespaces of its own (loopback only, the manifest's hosts on 127.0.0.1).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, runUnshared, tempDir } from './harness.mjs';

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
    const { code, out } = await runUnshared(t, ['--net', '--mount'], inner, 'voice check: ', 400);
    assert.equal(code, 0, out);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
