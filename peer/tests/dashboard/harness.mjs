// What the dashboard's browser tests stand on: the fake lobby and Ollama
// server (zurera-fake-servers), the real peer core (zurera-peer) in a fresh
// folder, and Debian's Chromium driven headless through playwright-core.
// Everything listens on 127.0.0.1 only. Paths come from the environment that
// CTest sets: ZURERA_PEER, ZURERA_FAKES and ZURERA_ARTIFACTS (screenshots).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const kChromium = process.env.ZURERA_CHROMIUM || '/usr/bin/chromium';
const kWait = 20_000;

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test runs under CTest)`);
  return value;
}

// Whether a TCP port on 127.0.0.1 can be bound now.
export async function portFree(port) {
  const server = createServer();
  server.listen(port, '127.0.0.1');
  try {
    await Promise.race([once(server, 'listening'), once(server, 'error').then(([e]) => { throw e; })]);
    server.close();
    await once(server, 'close');
    return true;
  } catch {
    return false;
  }
}

// A child process whose standard output is read line by line.
class Child {
  constructor(program, args, env) {
    this.output = [];
    this.waiters = [];
    this.proc = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.output.push(line);
      for (const w of [...this.waiters]) w();
    });
  }
  // The next line after `from` that passes the test (bounded).
  async line(test, from = 0, ms = kWait) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.output.slice(from).find(test);
      if (found !== undefined) return found;
      if (Date.now() > deadline) throw new Error(`no such line within ${ms} ms; output:\n${this.output.join('\n')}\n${this.stderr}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 200);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
      this.waiters = [];
    }
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10_000);
    await once(this.proc, 'exit');
    clearTimeout(timer);
  }
}

// The fakes: `command` sends one JSON command and waits for its answer.
export async function startFakes(args = []) {
  const fakes = new Child(need('ZURERA_FAKES'), ['--commands', ...args], {});
  const lobbyLine = await fakes.line((l) => l.startsWith('lobby='));
  const llmLine = await fakes.line((l) => l.startsWith('llm='));
  return {
    lobby: lobbyLine.slice('lobby='.length),
    llm: llmLine.slice('llm='.length),
    async command(object) {
      const from = fakes.output.length;
      fakes.proc.stdin.write(`${JSON.stringify(object)}\n`);
      const answer = await fakes.line((l) => l === 'ok' || l.startsWith('error:'), from);
      if (answer !== 'ok') throw new Error(`fake servers: ${answer}`);
    },
    stop: () => fakes.stop(),
  };
}

// nvidia-smi on a PATH of its own: the project's fake GPU tool answering from
// a copy of one fixture scenario (peer/tests/fakes/gpu).
const { fakeGpuEnv } = await import(join(need('ZURERA_SOURCE_DIR'), 'peer/tests/fakes/gpu/fake_gpu_env.mjs'));

// The peer core in a fresh folder against the fakes. With `attach`, the
// configuration names the fake Ollama server as an attached server; `gpu`
// names a fake GPU scenario (else the GPU probe is off).
export async function startPeer(fakes, { attach = false, gpu = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zurera-dashboard-'));
  const config = join(dir, 'client_config.json');
  const record = { lobby_host: fakes.lobby };
  if (attach) record.llm_servers = [{ id: 'fake-ollama', kind: 'ollama', url: fakes.llm, attached: true, order: 0, source: 'manual' }];
  writeFileSync(config, JSON.stringify(record));
  // Port 0: the system picks a free port, which the peer names in its Listening line.
  const peer = new Child(need('ZURERA_PEER'), ['0'], {
    ZURERA_LOBBY_HOST: fakes.lobby, ZURERA_CONFIG_PATH: config, ZURERA_TX_DB_PATH: join(dir, 'tx.db'), ZURERA_GPU_PROBE: 'off',
    ...(gpu ? fakeGpuEnv(dir, gpu) : {}),
  });
  const listening = await peer.line((l) => l.includes('Listening on http://'), 0, 60_000);
  const url = listening.slice(listening.indexOf('http://')).trim();
  const port = Number(new URL(url).port);
  await peer.line((l) => l.includes('Client server is ready'), 0, 60_000);
  return {
    url, port, dir,
    async api(method, path, body) {
      const r = await fetch(url + path, {
        method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await r.text();
      if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async stop() {
      await peer.stop();
      rmSync(dir, { recursive: true, force: true });
    },
    log: () => `${peer.output.join('\n')}\n${peer.stderr}`,
  };
}

// Registers a new service through the client API: with an attached server the
// peer is then set up.
export async function registerPeer(peer) {
  await peer.api('POST', '/api/client/register', {
    has_existing_service: false, terms_accepted: true, service_name: 'browser-test', service_password: 'browser-test-password',
    contact_email: 'tester@example.com', cluster_name: 'europe',
  });
}

// Chromium with a fresh profile; every request the page makes is logged.
export async function startBrowser() {
  if (!existsSync(kChromium)) throw new Error(`${kChromium} is missing: scripts/deps installs Debian's chromium`);
  const profile = mkdtempSync(join(tmpdir(), 'zurera-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 860 },
  });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  return {
    context, requests,
    async page(url) {
      const page = await context.newPage();
      page.setDefaultTimeout(kWait);
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.errors = errors;
      // What the Content-Security-Policy refused: the page's own scripts must
      // never be among it (their hashes are in the policy).
      await page.addInitScript(() => {
        window.__cspViolations = [];
        document.addEventListener('securitypolicyviolation', (e) => {
          window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
        });
      });
      page.cspViolations = () => page.evaluate(() => window.__cspViolations);
      if (url) await page.goto(url);
      return page;
    },
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The requests that went anywhere but the peer's own origin.
export const outsideRequests = (requests, origin) => requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('data:'));

export async function screenshot(page, name) {
  const dir = process.env.ZURERA_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

// Polls `check` until it returns a truthy value (bounded).
export async function eventually(check, what, ms = kWait) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

// A peer that is set up (the fake Ollama server attached, registered with the
// fake lobby) and a browser with the dashboard open on it.
export async function startSetUpStack(peerOptions = {}) {
  const stack = {};
  stack.fakes = await startFakes();
  stack.peer = await startPeer(stack.fakes, { attach: true, ...peerOptions });
  await registerPeer(stack.peer);
  stack.browser = await startBrowser();
  stack.page = await stack.browser.page(`${stack.peer.url}/`);
  stack.stop = async () => {
    await stack.browser?.stop();
    await stack.peer?.stop();
    await stack.fakes?.stop();
  };
  return stack;
}
