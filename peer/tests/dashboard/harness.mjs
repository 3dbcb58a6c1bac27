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
import { inflateSync } from 'node:zlib';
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
// names a fake GPU scenario (else the GPU probe is off); `env` adds variables;
// `config` is the configuration file's text instead of the one made here.
export async function startPeer(fakes, { attach = false, gpu = null, env = {}, config: configText = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zurera-dashboard-'));
  const config = join(dir, 'client_config.json');
  const record = { lobby_host: fakes.lobby };
  if (attach) record.llm_servers = [{ id: 'fake-ollama', kind: 'ollama', url: fakes.llm, attached: true, order: 0, source: 'manual' }];
  writeFileSync(config, configText ?? JSON.stringify(record));
  // Port 0: the system picks a free port, which the peer names in its Listening line.
  const peer = new Child(need('ZURERA_PEER'), ['0'], {
    ZURERA_LOBBY_HOST: fakes.lobby, ZURERA_CONFIG_PATH: config, ZURERA_TX_DB_PATH: join(dir, 'tx.db'), ZURERA_GPU_PROBE: 'off',
    ...(gpu ? fakeGpuEnv(dir, gpu) : {}),
    ...env,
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

// ---- what the browser drew -------------------------------------------------------

// The pixels of a PNG as Playwright writes them (8-bit RGB or RGBA, not interlaced).
export function decodePng(buffer) {
  let at = 8;
  let width = 0; let height = 0; let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace) throw new Error(`unsupported PNG: depth ${depth}, colour ${colour}, interlace ${interlace}`);
    } else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 3);
  const line = Buffer.alloc(stride);
  const prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let v = row[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) { const p = a + b - c; const pa = Math.abs(p - a); const pb = Math.abs(p - b); const pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      line[i] = v & 0xff;
    }
    for (let x = 0; x < width; x++) line.copy(out, (y * width + x) * 3, x * channels, x * channels + 3);
    line.copy(prev);
  }
  return { width, height, rgb: out };
}
// What a picture of one glyph or icon shows: 'nothing', 'box' (the hollow
// rectangle a font draws for a character it lacks) or 'drawing'.
export function glyphShape({ width, height, rgb }) {
  const at = (x, y) => (y * width + x) * 3;
  const counts = new Map();
  for (let i = 0; i < rgb.length; i += 3) { const k = rgb.readUIntBE(i, 3); counts.set(k, (counts.get(k) || 0) + 1); }
  const bg = [...counts.entries()].sort((p, q) => q[1] - p[1])[0][0];
  const bgc = [bg >> 16, (bg >> 8) & 255, bg & 255];
  const fg = (x, y) => { const i = at(x, y); return Math.max(...[0, 1, 2].map((c) => Math.abs(rgb[i + c] - bgc[c]))) > 60; };
  let x0 = width; let y0 = height; let x1 = -1; let y1 = -1; let n = 0;
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (fg(x, y)) { n++; x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y); }
  if (n < 6) return 'nothing';
  const w = x1 - x0 + 1; const h = y1 - y0 + 1;
  if (w < 5 || h < 5) return 'drawing';
  const covered = (pts) => pts.filter(([x, y]) => fg(x, y)).length / pts.length;
  const col = (x) => Array.from({ length: h }, (_, k) => [x, y0 + k]);
  const row = (y) => Array.from({ length: w }, (_, k) => [x0 + k, y]);
  const edge = (a, b) => Math.max(covered(a), covered(b));
  const edges = [edge(col(x0), col(x0 + 1)), edge(col(x1), col(x1 - 1)), edge(row(y0), row(y0 + 1)), edge(row(y1), row(y1 - 1))];
  const inner = [];
  for (let y = y0 + 2; y <= y1 - 2; y++) for (let x = x0 + 2; x <= x1 - 2; x++) inner.push([x, y]);
  const hollow = inner.length === 0 || covered(inner) <= 0.05;
  return edges.every((e) => e >= 0.8) && hollow ? 'box' : 'drawing';
}

// The shape of what an element (an icon button) shows on screen.
export async function iconShape(locator) {
  return glyphShape(decodePng(await locator.screenshot()));
}

const luminance = ([r, g, b]) => {
  const lin = (v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrastRatio = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// The contrast (1 to 21) of an element's text against what is drawn behind it:
// the pixels that change when the text is made transparent are the text's, and
// the best of them is compared with the same pixel without the text.
export async function textContrast(locator) {
  const withText = decodePng(await locator.screenshot());
  await locator.evaluate((el) => { el.dataset.probeColor = el.style.color; el.style.color = 'transparent'; });
  const without = decodePng(await locator.screenshot());
  await locator.evaluate((el) => { el.style.color = el.dataset.probeColor; delete el.dataset.probeColor; });
  let best = 1;
  for (let i = 0; i + 2 < withText.rgb.length; i += 3) {
    const a = [...withText.rgb.subarray(i, i + 3)];
    const b = [...without.rgb.subarray(i, i + 3)];
    if (a.some((v, k) => v !== b[k])) best = Math.max(best, contrastRatio(a, b));
  }
  return best;
}
