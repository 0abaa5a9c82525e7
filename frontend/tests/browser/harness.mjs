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
import { until } from './until.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../../..');
export const buildDir = resolve(repoRoot, process.env.QUILL_BUILD_DIR ?? 'build');
// The front end that build folder built and embeds: each build folder has its own copy.
export const distDir = resolve(buildDir, 'frontend-dist');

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
    const timer = setTimeout(() => fail(new Error('service did not start: ' + stderr)), 60000);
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

// Serves the build folder's front end on 127.0.0.1 with the windows' content security policy.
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

// The desktop commands the shell answers and the shapes of their answers, as the shell's own
// tests check them; the stand-in below answers nothing else and nothing shaped otherwise.
export const desktopCommands = JSON.parse(readFileSync(resolve(repoRoot, 'desktop/src/command_list.json'), 'utf8')).commands;
const appVersion = JSON.parse(readFileSync(resolve(repoRoot, 'frontend/package.json'), 'utf8')).version;
// The page's side of the bridge, the very script the desktop windows get.
export const bridgeScript = readFileSync(resolve(repoRoot, 'desktop/src/bridge.js'), 'utf8').replace('@QUILL_APP_VERSION@', appVersion);

// What does not fit a listed shape, one text per fault (empty when it fits).
export function shapeFaults(shape, value, path = 'answer') {
  const kind = value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
  if (shape === 'any') return [];
  if (typeof shape === 'string') {
    if (shape === 'bytes') return value instanceof ArrayBuffer || ArrayBuffer.isView(value) ? [] : [`${path}: bytes expected, ${kind} given`];
    return shape === kind ? [] : [`${path}: ${shape} expected, ${kind} given`];
  }
  if ('nullable' in shape) return value === null ? [] : shapeFaults(shape.nullable, value, path);
  if ('array' in shape) {
    if (kind !== 'array') return [`${path}: array expected, ${kind} given`];
    return value.flatMap((v, i) => shapeFaults(shape.array, v, `${path}[${i}]`));
  }
  if (kind !== 'object') return [`${path}: object expected, ${kind} given`];
  return Object.entries(shape.object).flatMap(([key, inner]) =>
    key in value ? shapeFaults(inner, value[key], `${path}.${key}`) : [`${path}.${key}: missing`]);
}

// The shell's side of the desktop bridge, stood in for: the real page script (added after this
// one) talks to it as to the shell, so arguments, callback channels and answers travel exactly as
// in the windows. It answers from a script the test passes in (and may change later through
// window.__stub), refuses every command the shell lacks with the shell's own text, and refuses to
// hand over an answer the shell could not give. Every call is recorded.
function bridgeStub({ script, commands, version }, shapeFaults) {
  const state = { ...script, calls: [], saved: [], violations: [] };
  // Each new page starts from empty storage; its reloads keep what it stored.
  if (!sessionStorage.getItem('stub-page-started')) {
    localStorage.clear();
    if (script.language) localStorage.setItem('gt7.language', script.language);
    sessionStorage.setItem('stub-page-started', '1');
  }
  window.__stub = state;
  const refuse = (command, faults) => {
    state.violations.push({ command, faults });
    throw `stand-in answer of ${command} is not the shell's: ${faults.join('; ')}`;
  };
  const answer = async (command, args, emit) => {
    state.calls.push({ command, args: command === 'save_export' ? { suggestedName: args.suggestedName } : args });
    const scripted = state.answers?.[command];
    if (scripted && typeof scripted === 'object' && 'fail' in scripted) throw scripted.fail;
    switch (command) {
      case 'desktop_connection':
        if (state.connectionFail) throw state.connectionFail;
        return state.connection;
      case 'desktop_status':
        return { phase: state.phase ?? 'running', storageFailed: !!state.storageFailed, connection: state.connection ?? null };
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
        return { version, os: 'linux', arch: 'x86_64', backendStatus: state.phase ?? 'running',
          files: [{ name: 'application.log', content: 'INFO desktop start\n' }] };
      case 'save_export':
        state.saved.push(args);
        return true;
      case 'external_file_next':
        return state.queue?.length ? { id: state.queue[0].id, name: state.queue[0].name } : null;
      case 'external_file_done':
        state.queue = (state.queue ?? []).filter((f) => f.id !== args.id);
        state.done = [...(state.done ?? []), args.id];
        return null;
      case 'plugin:updater|check':
        return state.update ?? null;
      case 'plugin:updater|download': {
        const total = state.downloadLength ?? 100;
        emit(command, args.onEvent, { event: 'Started', data: { contentLength: total } });
        emit(command, args.onEvent, { event: 'Progress', data: { chunkLength: total } });
        emit(command, args.onEvent, { event: 'Finished' });
        if (state.downloadFail) throw state.downloadFail;
        return null;
      }
      case 'plugin:updater|install':
        state.installed = true;
        return null;
      default:
        if (scripted !== undefined) return scripted;
        return null;
    }
  };
  window.webkit = { messageHandlers: { quillstep: { postMessage: async (text) => {
    const { cmd, args } = JSON.parse(text);
    const events = {};
    const emit = (command, channel, event) => {
      const faults = shapeFaults(commands[command].events ?? 'null', event, 'event');
      if (faults.length) refuse(command, faults);
      const id = channel.__channel;
      const index = events[id] ?? 0;
      events[id] = index + 1;
      window.__QUILLSTEP_CHANNEL__(id, index, event);
    };
    try {
      if (!(cmd in commands)) throw `command ${cmd} not found`;
      const value = await answer(cmd, args, emit);
      // The shell's answer is JSON text.
      const ok = value === undefined ? null : JSON.parse(JSON.stringify(value));
      const faults = shapeFaults(commands[cmd].answer, ok);
      if (faults.length) refuse(cmd, faults);
      return { ok, events };
    } catch (error) {
      return { err: typeof error === 'string' ? error : String(error?.message ?? error), events };
    }
  } } } };
  // Queued files come over the shell's own scheme, as in the windows.
  const filePrefix = 'quillstep://app/__desktop/external-file/';
  const pageFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input?.url ?? String(input);
    if (!url.startsWith(filePrefix)) return pageFetch(input, init);
    const id = Number(decodeURIComponent(url.slice(filePrefix.length)));
    state.calls.push({ command: 'external_file_read', args: { id } });
    const file = (state.queue ?? []).find((f) => f.id === id);
    if (!file) return Promise.resolve(new Response('file_not_pending', { status: 400 }));
    return Promise.resolve(new Response(new Uint8Array(file.bytes)));
  };
}

// `before` runs in the page ahead of its own scripts, after the bridge stand-in.
export async function openPage(browser, pageUrl, script, before = null) {
  const page = await browser.context.newPage();
  if (script) {
    const arg = JSON.stringify({ script, commands: desktopCommands, version: appVersion });
    await page.addInitScript({ content: `(${bridgeStub})(${arg}, ${shapeFaults});` });
    await page.addInitScript({ content: bridgeScript });
  }
  if (before) await page.addInitScript(before);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(pageUrl);
  return { page, errors };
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

// The datagrams a service's receiver has taken from its socket so far (-1 while it cannot say).
async function receivedPackets(service) {
  try {
    const r = await fetch(`http://127.0.0.1:${service.port}/health`, { headers: { Authorization: 'Bearer ' + service.token } });
    return (await r.json())?.telemetry?.receiver?.received_packets ?? -1;
  } catch {
    return -1;
  }
}

// Drives the stand-in console (its options in `args`) against a service's receiver on 127.0.0.1;
// resolves with its exit code. Every hundred datagrams the console holds until the receiver has
// taken them: the drives run many times faster than the console's 60 a second, and on a busy
// machine the socket's buffer would lose what the receiver had no core to read.
export function driveConsole(service, args) {
  const proc = spawn(join(buildDir, 'bin/quillstep-console'), ['--send', String(service.udpPort), '--hold-every', '100', ...args], { stdio: ['pipe', 'pipe', 'ignore'] });
  proc.stdin.on('error', () => {});
  let buffered = '';
  let turn = Promise.resolve();
  proc.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end; (end = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(end + 1)) {
      const sent = /^sent (\d+)$/.exec(buffered.slice(0, end));
      if (!sent) continue;
      // A receiver that never takes them fails the test where it waits for the drive's result.
      turn = turn.then(() => until(async () => (await receivedPackets(service)) >= Number(sent[1]), 'the receiver taking the drive').catch(() => {}))
        .then(() => proc.stdin.write('\n'));
    }
  });
  return new Promise((ok) => proc.on('exit', ok));
}

export function sendConsole(service, count, rate = 60) {
  return driveConsole(service, ['--count', String(count), '--rate', String(rate)]);
}

// Runs the shell command `inner` in namespaces of its own (`unshare` with `namespaces`, for
// example ['--net']) for at most `seconds`, its output collected; lines that start with `prefix`
// go to the test's diagnostics. Resolves with the exit code and the output.
export async function runUnshared(t, namespaces, inner, prefix, seconds) {
  const child = spawn('timeout', [String(seconds), 'unshare', ...namespaces, '/bin/sh', '-c', inner], { stdio: ['ignore', 'pipe', 'pipe'], env: process.env });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const code = await new Promise((ok) => child.on('exit', ok));
  for (const line of out.split('\n').filter((l) => l.startsWith(prefix))) t.diagnostic(line);
  return { code, out };
}

// Of a Chromium performance trace (CDP tracing), the page's main thread and its tasks: of the
// renderer main threads (a spare renderer may have one too), the one that ran the most task time.
export function rendererMainTasks(events) {
  const isTask = (e) => e.ph === 'X' && (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask');
  const mains = events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const taskTime = (m) => events.reduce((s, e) => s + (isTask(e) && e.pid === m.pid && e.tid === m.tid ? e.dur ?? 0 : 0), 0);
  const main = mains.reduce((best, m) => (!best || taskTime(m) > taskTime(best) ? m : best), null);
  const onMain = (e) => !!main && e.pid === main.pid && e.tid === main.tid;
  return { onMain, tasks: events.filter((e) => onMain(e) && isTask(e)) };
}
