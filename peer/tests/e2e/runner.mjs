// The scenario runner: real peer cores (zurera-peer), each in a folder and on
// ports of its own, the fake lobby and fake LLM servers (zurera-fake-servers),
// all on 127.0.0.1. A scenario gets a `Run` that starts them and stops every
// one at its end; when the scenario fails, the run's folder (configurations,
// databases, every process's output) is kept under ZURERA_E2E_ARTIFACTS and
// its path printed. Paths come from the environment CTest sets: ZURERA_PEER,
// ZURERA_FAKES, ZURERA_SOURCE_DIR and ZURERA_E2E_ARTIFACTS.
//
// Scenarios run in parallel (one CTest test per file): nothing here uses a
// fixed port or a shared folder. A scenario that cannot run on this machine
// or build calls `skipScenario`: CTest then reports it skipped (exit code 77).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { cpSync, createWriteStream, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const kWait = 30_000;

// The exit code CTest reads as "skipped" (SKIP_RETURN_CODE of the e2e tests).
export const kSkipExitCode = 77;

// Marks the test `t` skipped for `why`, and the scenario's process with it.
export function skipScenario(t, why) {
  t.skip(why);
  process.exitCode = kSkipExitCode;
}

// Whether the peer was built with the ZURERA_TEE_MOCK option (the ci preset),
// which lets a test peer announce trusted execution.
export const teeMockBuild = process.env.ZURERA_TEE_MOCK_BUILD === '1';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the scenarios run under CTest)`);
  return value;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns a truthy value; the last value it saw is in the error.
export async function eventually(check, what, ms = kWait) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${last})`);
    await sleep(250);
  }
}

// A child process: its standard output and error read line by line, both streams copied to `<log>.log`.
class Child {
  constructor(program, args, env, log) {
    this.lines = [];
    this.errLines = [];
    this.file = createWriteStream(`${log}.log`, { flags: 'a' });
    this.proc = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = once(this.proc, 'exit');
    this.proc.stderr.on('data', (d) => this.file.write(d));
    createInterface({ input: this.proc.stderr }).on('line', (line) => this.errLines.push(line));
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.file.write(`${line}\n`);
    });
  }
  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  // The first line from `from` on that passes `test` (bounded).
  line(test, from = 0, ms = kWait) {
    return eventually(() => {
      const found = this.lines.slice(from).find(test);
      if (found !== undefined) return found;
      if (!this.running()) throw new Error(`the process ended (${this.proc.exitCode ?? this.proc.signalCode})`);
      return undefined;
    }, 'an output line', ms);
  }
  async stop(signal = 'SIGTERM') {
    if (this.running()) {
      this.proc.kill(signal);
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10_000);
      await this.exited;
      clearTimeout(timer);
    }
    this.proc.stdin.destroy();
    await new Promise((resolve) => this.file.end(resolve));
  }
}

// The fake lobby (open registration, cluster "europe") and fake LLM servers,
// all on `listen` (127.0.0.1 by default): `llms[i]` is the i-th server's base
// URL; `command` sends one command line (see zurera-fake-servers) and waits
// for its answer.
class Fakes {
  static async start(run, llmKinds, listen) {
    const args = ['--commands'];
    if (listen) args.push('--listen', listen);
    for (const kind of llmKinds.slice(1)) args.push('--llm', kind);
    if (llmKinds[0] !== 'ollama') throw new Error('the first fake LLM server is an Ollama server');
    const fakes = new Fakes();
    fakes.kinds = llmKinds;
    fakes.child = new Child(need('ZURERA_FAKES'), args, {}, join(run.dir, 'fakes'));
    const value = async (key) => (await fakes.child.line((l) => l.startsWith(`${key}=`))).slice(key.length + 1);
    fakes.lobby = await value('lobby');
    fakes.llms = [await value('llm')];
    for (let i = 1; i < llmKinds.length; ++i) fakes.llms.push(await value(`llm${i}`));
    return fakes;
  }
  async command(object) {
    const from = this.child.lines.length;
    this.child.proc.stdin.write(`${JSON.stringify(object)}\n`);
    const answer = await this.child.line((l) => l === 'ok' || l.startsWith('error:'), from);
    if (answer !== 'ok') throw new Error(`fake servers: ${answer} (${JSON.stringify(object)})`);
    return from;
  }
  // How many requests for `path` the llm-th fake LLM server has had so far
  // (`llm` a list of servers: all of theirs together).
  async requests(llm, path) {
    const from = await this.command({ llm, requests: path });
    const end = this.child.lines.indexOf('ok', from);
    return this.child.lines.slice(from, end).filter((l) => l.startsWith('requests='))
      .reduce((sum, l) => sum + Number(l.slice('requests='.length)), 0);
  }
  // When the llm-th fake LLM server read each of its requests for `path` so
  // far (milliseconds since 1970, as Date.now()).
  async requestTimes(llm, path) {
    const from = await this.command({ llm, request_times: path });
    const end = this.child.lines.indexOf('ok', from);
    return this.child.lines.slice(from, end).filter((l) => l.startsWith('request_at='))
      .map((l) => Number(l.slice('request_at='.length)));
  }
  // The first streamed reply of LLM server `llm` that its client left before
  // its end (announced after output line `from`; bounded by `ms`):
  // { llm, path, written, pieces, at }, `at` the time it was seen.
  async abandoned(llm, from, ms) {
    const parse = (line) => JSON.parse(line.slice('abandoned='.length));
    const line = await this.child.line((l) => l.startsWith('abandoned=') && parse(l).llm === llm, from, ms);
    return { ...parse(line), at: Date.now() };
  }
  // The lobby's WebSocket frames of `type` so far (either direction), each
  // { peer_id, cluster_id, from_peer, text, at } (`at` as Date.now()).
  async frames(type) {
    const from = await this.command({ frames: type });
    const end = this.child.lines.indexOf('ok', from);
    return this.child.lines.slice(from, end).filter((l) => l.startsWith('frame=')).map((l) => JSON.parse(l.slice(6)));
  }
}

// A fake GPU tool (nvidia-smi) on a PATH of the peer's own (peer/tests/fakes/gpu).
const { fakeGpuEnv } = await import(join(need('ZURERA_SOURCE_DIR'), 'peer/tests/fakes/gpu/fake_gpu_env.mjs'));

// One peer core: its folder (configuration, database) survives a restart, so
// a restarted peer is the same peer.
class Peer {
  constructor(run, name, options) {
    this.run = run;
    this.name = name;
    this.options = options;
    this.dir = join(run.dir, name);
    mkdirSync(this.dir);
    const record = { lobby_host: run.fakes.lobby, ...options.config };
    if (options.llm !== undefined) {
      record.llm_servers = [options.llm].flat().map((i, order) => ({
        id: `${name}-llm${i}`, kind: run.fakes.kinds[i], url: run.fakes.llms[i], attached: true, order, source: 'manual',
      }));
    }
    if (options.swarm) {
      record.p2p_mode = options.config?.p2p_mode ?? 'swarm';
      record.swarms = [{ swarm_id: options.swarm, name: options.swarm, p2p_token: `${options.swarm}-token`, ...options.swarmFields }];
    }
    writeFileSync(join(this.dir, 'client_config.json'), JSON.stringify(record, null, 2));
    this.token = options.env?.ZURERA_PROXY_TOKEN;
    this.starts = 0;
  }

  // Starts the process on a port the system picks and waits until it serves.
  async start() {
    this.starts += 1;
    const { program, args } = (this.options.wrap ?? ((p, a) => ({ program: p, args: a })))(need('ZURERA_PEER'), ['0']);
    this.child = new Child(program, args, {
      ZURERA_LOBBY_HOST: this.run.fakes.lobby,
      ZURERA_CONFIG_PATH: join(this.dir, 'client_config.json'),
      ZURERA_TX_DB_PATH: join(this.dir, 'zurera_transactions.db'),
      ZURERA_GPU_PROBE: 'off',
      // Nothing leaves this machine: the location lookup gets a closed port.
      ZURERA_GEO_LOOKUP_URL: 'http://127.0.0.1:9/',
      // The swarm nodes of one machine reach each other on loopback.
      ZURERA_P2P_ALLOW_LOCAL_ADDRS: '1',
      ZURERA_P2P_ANNOUNCE_HOST: '127.0.0.1',
      ZURERA_MODEL_POLL_SECS: '2',
      ...(this.options.gpu ? fakeGpuEnv(this.dir, this.options.gpu) : {}),
      ...this.options.env,
    }, join(this.run.dir, `${this.name}-${this.starts}`));
    const listening = await this.child.line((l) => l.includes('Listening on http://'));
    this.url = listening.slice(listening.indexOf('http://')).trim();
    // A port on every address is reached at the address the options name.
    if (this.options.reach) this.url = this.url.replace(/^http:\/\/(\[[^\]]*\]|[^:/]+)/, `http://${this.options.reach}`);
    await this.child.line((l) => l.includes('Client server is ready'));
    return this;
  }

  // Ends the process: SIGTERM stops it in order, SIGKILL is a peer that vanishes.
  stop(signal = 'SIGTERM') {
    return this.child.stop(signal);
  }

  // A request to the peer's port, with its local token when it has one.
  async fetch(method, path, body) {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    const reply = await fetch(this.url + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    return { status: reply.status, text, json };
  }

  async api(method, path, body) {
    const reply = await this.fetch(method, path, body);
    if (reply.status >= 400) throw new Error(`${this.name}: ${method} ${path}: ${reply.status} ${reply.text}`);
    return reply.json;
  }

  status() {
    return this.api('GET', '/api/client/status');
  }

  // Registers a new service of its own through the client API (the fake lobby is open).
  async register() {
    await this.api('POST', '/api/client/register', {
      has_existing_service: false, terms_accepted: true, service_name: `e2e-${this.name}`,
      service_password: `e2e-${this.name}-password`, contact_email: `${this.name}@example.com`, cluster_name: 'europe',
    });
    const setup = await eventually(async () => {
      const s = await this.api('GET', '/api/client/setup');
      return s.complete ? s : null;
    }, `${this.name} to be set up`);
    this.peerId = (await this.status()).peer_id;
    return setup;
  }

  async transactions() {
    const listed = await this.api('GET', '/api/client/transactions');
    return Array.isArray(listed) ? listed : listed.transactions;
  }

  // The transactions in which this peer had `role`, once there are at least `count`.
  transactionsAs(role, count) {
    return eventually(async () => {
      const rows = (await this.transactions()).filter((r) => r.role === role);
      return rows.length >= count ? rows : null;
    }, `${this.name}'s ${role} transactions`);
  }
}

// One scenario's processes and folder.
class Run {
  constructor(name) {
    this.name = name;
    this.dir = mkdtempSync(join(tmpdir(), `zurera-e2e-${name}-`));
    this.peers = [];
    this.helpers = [];
  }

  // The fakes: `llms` lists the kinds of the fake LLM servers (the first is an
  // Ollama server); `listen` is the address they all listen on (default 127.0.0.1).
  async startFakes(llms = ['ollama'], { listen } = {}) {
    this.fakes = await Fakes.start(this, llms, listen);
    return this.fakes;
  }

  // Another process of the scenario (a relay, a forwarder), its output in
  // `<name>.log`; it is stopped after the peers and before the fakes.
  startHelper(name, program, args, env = {}) {
    const child = new Child(program, args, env, join(this.dir, name));
    this.helpers.push(child);
    return child;
  }

  // A peer core. Options: llm (the index of its attached fake server, or a list of them),
  // swarm (a swarm id it is a member of; its network scope is then "swarm" unless config says otherwise), swarmFields (more of that
  // membership), config (more of its configuration record), gpu (a fake GPU
  // fixture scenario), env (more environment; a ZURERA_PROXY_TOKEN there is
  // what the clients and the runner's own requests present), wrap ((program,
  // args) => the { program, args } that run it, e.g. in a network namespace),
  // reach (the address its URL names when its port listens on every address).
  async startPeer(name, options = {}) {
    const peer = new Peer(this, name, options);
    this.peers.push(peer);
    return peer.start();
  }

  // Peers set up and registered one after another (registrations take turns at the lobby anyway).
  async startRegistered(specs) {
    const peers = [];
    for (const [name, options] of specs) {
      const peer = await this.startPeer(name, options);
      await peer.register();
      peers.push(peer);
    }
    return peers;
  }

  async close(failure) {
    for (const peer of this.peers) await peer.child?.stop();
    for (const helper of this.helpers) await helper.stop();
    await this.fakes?.child.stop();
    if (!failure) {
      rmSync(this.dir, { recursive: true, force: true });
      return;
    }
    const root = process.env.ZURERA_E2E_ARTIFACTS;
    if (!root) {
      console.error(`scenario ${this.name} failed; its folder and logs: ${this.dir}`);
      return;
    }
    const kept = join(root, this.name);
    mkdirSync(root, { recursive: true });
    rmSync(kept, { recursive: true, force: true });
    try {
      renameSync(this.dir, kept);
    } catch {
      cpSync(this.dir, kept, { recursive: true });
      rmSync(this.dir, { recursive: true, force: true });
    }
    console.error(`scenario ${this.name} failed; its folder and logs: ${kept}`);
  }
}

// Runs `body(run)` and stops everything afterwards; a failure keeps the logs.
export async function scenario(name, body) {
  const run = new Run(name);
  try {
    await body(run);
  } catch (e) {
    await run.close(e);
    throw e;
  }
  await run.close(null);
}
