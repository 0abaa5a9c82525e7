// The browser suite's set-up: the real service (native host) on 127.0.0.1, the built front end
// served on 127.0.0.1 with the desktop windows' content security policy, headless Chromium, and
// a stand-in for the desktop bridge whose answers a test scripts.
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import dgram from 'node:dgram';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../../..');
export const buildDir = resolve(repoRoot, process.env.QUILL_BUILD_DIR ?? 'build');
export const distDir = resolve(repoRoot, 'frontend/dist');

export const contentSecurityPolicy = [
  "default-src 'self'",
  "frame-src 'self' http://127.0.0.1:*/overlay",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*",
].join('; ');

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A free UDP port on loopback for the receiver.
export async function freeUdpPort() {
  const s = dgram.createSocket('udp4');
  await new Promise((ok) => s.bind(0, '127.0.0.1', ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

// Starts the embedded service in native-host mode; resolves with its port and token once the
// ready line is printed. `program` and `env` run another copy of the application.
export async function startService(dataDir, udpPort, { program = join(buildDir, 'bin/quillstep'), env } = {}) {
  const config = JSON.stringify({ host: '127.0.0.1', port: udpPort, auto_discover: false });
  const proc = spawn(program, ['--experimental-native-host', '--data-dir', dataDir, '--receiver-config', config], {
    stdio: ['pipe', 'pipe', 'pipe'], env: env ?? process.env,
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const ready = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('service did not start: ' + stderr)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        try {
          ok(JSON.parse(out.slice(0, nl)));
        } catch (e) {
          fail(e);
        }
      }
    });
    proc.on('exit', (code) => fail(new Error(`service exited ${code}: ${stderr}`)));
  });
  return {
    port: ready.port,
    token: ready.token,
    udpPort,
    proc,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((ok) => proc.once('exit', ok));
      proc.stdin.end('shutdown\n');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      await done;
      clearTimeout(timer);
    },
  };
}

const mimeTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// Serves frontend/dist on 127.0.0.1 with the windows' content security policy.
export async function startStatic(root = distDir) {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    let path = decodeURIComponent(url.pathname);
    if (path.endsWith('/')) path += 'index.html';
    const file = normalize(join(root, path));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': mimeTypes[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': contentSecurityPolicy,
      'cache-control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser(extraArgs = []) {
  const profile = tempDir('quill-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: process.env.QUILL_HEADLESS !== '0',
    args: [
      ...(process.env.QUILL_HEADLESS === '0' ? [] : ['--headless']),
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
    viewport: { width: 1600, height: 1000 },
    locale: process.env.QUILL_BROWSER_LOCALE ?? 'ru-RU',
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The desktop bridge stand-in: the page marker and `invoke`, answering from a script the test
// passes in (and may change later through window.__stub). Every call is recorded.
function bridgeStub(script) {
  const state = { ...script, calls: [], saved: [] };
  // Each new page starts from empty storage; its reloads keep what it stored.
  if (!sessionStorage.getItem('stub-page-started')) {
    localStorage.clear();
    if (script.language) localStorage.setItem('gt7.language', script.language);
    sessionStorage.setItem('stub-page-started', '1');
  }
  window.__stub = state;
  const answer = async (command, args) => {
    state.calls.push({ command, args: command === 'save_export' ? { suggestedName: args.suggestedName } : args });
    const scripted = state.answers?.[command];
    if (scripted && typeof scripted === 'object' && 'fail' in scripted) throw scripted.fail;
    switch (command) {
      case 'desktop_connection':
        if (state.connectionFail) throw state.connectionFail;
        return state.connection;
      case 'desktop_status':
        return { phase: state.phase ?? 'running', storageFailed: !!state.storageFailed, connection: state.connection };
      case 'pending_incident':
        return state.incident ?? null;
      case 'preview_incident':
        return state.preview ?? '{"kind":"startup"}';
      case 'send_incident':
        state.incident = null;
        return state.reference ?? 'ref-0001';
      case 'dismiss_incident':
        state.incident = null;
        return null;
      case 'desktop_updates_configured':
        return !!state.updatesConfigured;
      case 'stop_desktop_backend':
        if (state.stopFail && !(state.stopFailUnlessDataLoss && args.allowDataLoss)) throw state.stopFail;
        return args.allowDataLoss ? 'data_loss_accepted' : 'saved';
      case 'support_diagnostics':
        return { system: { os: 'linux' }, files: [{ name: 'application.log', content: 'INFO desktop start\n' }] };
      case 'save_export':
        state.saved.push(args);
        return true;
      case 'plugin:updater|check':
        return state.update ?? null;
      case 'plugin:updater|download':
        args.onEvent({ event: 'Started', data: { contentLength: 100 } });
        args.onEvent({ event: 'Progress', data: { chunkLength: 100 } });
        args.onEvent({ event: 'Finished' });
        return null;
      case 'plugin:updater|install':
        state.installed = true;
        return null;
      default:
        if (scripted !== undefined) return scripted;
        return null;
    }
  };
  window.__QUILLSTEP_DESKTOP__ = { invoke: answer };
}

// `before` runs in the page ahead of its own scripts, after the bridge stand-in.
export async function openPage(browser, pageUrl, script, before = null) {
  const page = await browser.context.newPage();
  if (script) await page.addInitScript(bridgeStub, script);
  if (before) await page.addInitScript(before);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(pageUrl);
  return { page, errors };
}

// The desktop's file queue of recordings opened with the application, answered from the page's
// stub (`queue` of {id, name, bytes}); closed files are recorded in `done`.
export async function stubQueue(page) {
  await page.evaluate(() => {
    const stub = window.__stub;
    const invoke = window.__QUILLSTEP_DESKTOP__.invoke;
    window.__QUILLSTEP_DESKTOP__.invoke = async (command, args) => {
      if (command === 'external_file_next') return stub.queue.length ? { id: stub.queue[0].id, name: stub.queue[0].name } : null;
      if (command === 'external_file_read') return new Uint8Array(stub.queue.find((f) => f.id === args.id).bytes);
      if (command === 'external_file_done') {
        stub.queue = stub.queue.filter((f) => f.id !== args.id);
        stub.done = [...(stub.done ?? []), args.id];
        return null;
      }
      return invoke(command, args);
    };
  });
}

// What most test files run against: a service on a fresh data folder (`prepare` seeds it before
// the service opens it, `env` replaces the service's environment), the static front end and a
// browser. `stopAll` ends it.
export async function openStack(prefix, prepare = null, env = undefined) {
  const dataDir = tempDir(prefix);
  if (prepare) prepare(dataDir);
  const service = await startService(dataDir, await freeUdpPort(), { env });
  const web = await startStatic();
  const browser = await launchBrowser();
  return { dataDir, service, web, browser };
}

// Stops what a run started, browser first, and removes its data folder.
export async function stopAll({ browser, web, service, dataDir }) {
  await browser?.close();
  await web?.close();
  await service?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
}

// Writes a run archive of these session rows into a data folder with the archive's own save
// operation, before a service opens it.
export function saveArchive(dataDir, rows) {
  const request = { op: 'save_archive', path: join(dataDir, 'player_runs.sqlite3'), rows, staged_full: null };
  const answer = spawnSync(join(buildDir, 'bin/quillstep-op'), { input: JSON.stringify(request) + '\n', encoding: 'utf8' });
  if (answer.status !== 0) throw new Error('save_archive failed: ' + answer.stderr);
  for (const line of answer.stdout.split('\n').filter(Boolean)) {
    const reply = JSON.parse(line);
    if (reply && typeof reply === 'object' && 'error' in reply) throw new Error('save_archive failed: ' + line);
  }
}

// Drives the stand-in console against a service's receiver on 127.0.0.1; resolves when it ends.
export function sendConsole(service, count, rate = 60) {
  const proc = spawn(join(buildDir, 'bin/quillstep-console'), ['--send', String(service.udpPort), '--count', String(count), '--rate', String(rate)], { stdio: 'ignore' });
  return new Promise((ok) => proc.on('exit', ok));
}
