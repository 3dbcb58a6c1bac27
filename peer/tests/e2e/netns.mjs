// Two network namespaces for the cluster path across a real, if virtual,
// network. Namespace i (1 or 2) has one veth link to the host: 10.N.i.2
// inside, 10.N.i.1 on the host end. Neither has a route to the other, nor to
// 10.N.3.1, a host address on no link's subnet where the TURN relay (Debian's
// coturn, long-term credentials) allocates its relayed ports: the only way
// between the namespaces is relay to relay. The fakes (lobby, LLM servers)
// listen on 10.N.1.1, which the second namespace reaches through a host route.
//
// Needs root (ip netns, ip link); `netnsUnavailable()` says why it cannot be
// used. Namespaces carry this process's id in their names; their links go
// with them. `destroy()` removes them, and so does this process's exit, a
// SIGINT or a SIGTERM; namespaces left by a process that was killed outright
// are removed by the next `create()`.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

const kPrefix = 'zre2e';
const kTurnPort = 3478;

function ip(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Removes the namespaces and host links of scenario runs that no longer exist.
function sweepStale() {
  for (const [, ns, pid] of ip('netns', 'list').matchAll(new RegExp(`^(${kPrefix}(\\d+)n\\d)\\b`, 'gm'))) {
    if (alive(Number(pid))) continue;
    try { ip('netns', 'del', ns); } catch { /* removed meanwhile */ }
  }
  for (const [, link, pid] of ip('-o', 'link', 'show').matchAll(/^\d+: (zr(\d+)h\d)@/gm)) {
    if (alive(Number(pid))) continue;
    try { ip('link', 'del', link); } catch { /* removed meanwhile */ }
  }
}

// A second octet no address of this machine uses under 10/8.
function freeOctet() {
  const used = new Set([...ip('-o', '-4', 'addr', 'show').matchAll(/inet 10\.(\d+)\./g)].map((m) => Number(m[1])));
  const start = 64 + (process.pid % 190);
  for (let i = 0; i < 190; ++i) {
    const octet = 64 + ((start - 64 + i) % 190);
    if (!used.has(octet)) return octet;
  }
  throw new Error('no free 10.N.0.0/16 range for the virtual network');
}

// Why the scenario cannot run here, or null when it can; `turn`: the scenario
// needs the TURN relay (coturn) too.
export function netnsUnavailable({ turn = true } = {}) {
  if (process.getuid?.() !== 0) return 'not root: ip netns needs CAP_SYS_ADMIN and CAP_NET_ADMIN';
  if (turn && !existsSync('/usr/bin/turnserver')) return 'coturn is not installed (scripts/deps installs it)';
  const probe = `${kPrefix}${process.pid}probe`;
  try {
    ip('netns', 'add', probe);
    ip('netns', 'del', probe);
    return null;
  } catch (e) {
    return `ip netns add failed: ${String(e.stderr ?? e.message).trim()}`;
  }
}

export class VirtualNetwork {
  static create() {
    sweepStale();
    const net = new VirtualNetwork();
    net.octet = freeOctet();
    net.namespaces = [];
    const cleanup = () => net.destroy();
    const onSignal = (signal) => {
      net.destroy();
      process.kill(process.pid, signal);
    };
    net.hooks = [['exit', cleanup], ['SIGINT', onSignal], ['SIGTERM', onSignal]];
    for (const [event, hook] of net.hooks) process.once(event, hook);
    try {
      for (const i of [1, 2]) {
        const ns = `${kPrefix}${process.pid}n${i}`;
        const host = `zr${process.pid}h${i}`;
        const inside = `zr${process.pid}p${i}`;
        ip('netns', 'add', ns);
        net.namespaces.push({ ns, host, hostAddress: `10.${net.octet}.${i}.1`, address: `10.${net.octet}.${i}.2` });
        ip('link', 'add', host, 'type', 'veth', 'peer', 'name', inside);
        ip('link', 'set', inside, 'netns', ns);
        ip('addr', 'add', `10.${net.octet}.${i}.1/24`, 'dev', host);
        ip('link', 'set', host, 'up');
        ip('-n', ns, 'addr', 'add', `10.${net.octet}.${i}.2/24`, 'dev', inside);
        ip('-n', ns, 'link', 'set', inside, 'up');
        ip('-n', ns, 'link', 'set', 'lo', 'up');
      }
      net.relayAddress = `10.${net.octet}.3.1`;
      ip('addr', 'add', `${net.relayAddress}/32`, 'dev', net.namespaces[0].host);
      net.servicesAddress = net.namespaces[0].hostAddress;
      ip('-n', net.namespaces[1].ns, 'route', 'add', `${net.servicesAddress}/32`, 'via', net.namespaces[1].hostAddress);
    } catch (e) {
      net.destroy();
      throw e;
    }
    return net;
  }

  // Whether namespace `i` (0 or 1) has a route to `address`.
  routes(i, address) {
    try {
      ip('-n', this.namespaces[i].ns, 'route', 'get', address);
      return true;
    } catch {
      return false;
    }
  }

  // Starts coturn for the run (its output in turn.log) and waits until it
  // serves; returns the ICE server list (ZURERA_ICE_SERVERS) of each namespace:
  // the relay on that namespace's host end, with credentials.
  async startTurn(run) {
    const listen = this.namespaces.flatMap((n) => ['--listening-ip', n.hostAddress]);
    const turn = run.startHelper('turn', '/usr/bin/turnserver', ['-n', '--no-cli', '--no-tls', '--no-dtls',
      '--log-file', 'stdout', '--simple-log', '--fingerprint', '--lt-cred-mech', '--user', 'e2e:e2e-secret',
      '--realm', 'zurera.test', '--listening-port', String(kTurnPort), ...listen, '--relay-ip', this.relayAddress,
      '--min-port', '40000', '--max-port', '40999', '--db', join(run.dir, 'turndb'), '--pidfile', join(run.dir, 'turn.pid')]);
    await turn.line((l) => l.includes('Total General servers'));
    return this.namespaces.map((n) => JSON.stringify([
      { urls: [`turn:${n.hostAddress}:${kTurnPort}?transport=udp`], username: 'e2e', credential: 'e2e-secret' },
    ]));
  }

  // Peer options (runner's startPeer) for a peer in namespace `i`: the
  // program runs there, its port listens on the namespace's address, or on
  // `bind` (every address: "0.0.0.0", "[::]") and is reached at the
  // namespace's address; either asks for a local token, which the runner and
  // the clients present. Its ICE servers are `iceServers` when given.
  peerOptions(i, iceServers, { bind } = {}) {
    const { ns, address } = this.namespaces[i];
    const env = { ZURERA_PROXY_BIND: bind ?? address, ZURERA_PROXY_TOKEN: `e2e-token-${i}` };
    if (iceServers) env.ZURERA_ICE_SERVERS = iceServers;
    return { wrap: (program, args) => this.inside(i, program, args), env, reach: address };
  }

  // { program, args } that run `program` with `args` in namespace `i`.
  inside(i, program, args) {
    return { program: 'ip', args: ['netns', 'exec', this.namespaces[i].ns, program, ...args] };
  }

  destroy() {
    for (const { ns, host } of this.namespaces ?? []) {
      try { ip('link', 'del', host); } catch { /* gone with its namespace */ }
      try { ip('netns', 'del', ns); } catch { /* never made */ }
    }
    this.namespaces = [];
    for (const [event, hook] of this.hooks ?? []) process.removeListener(event, hook);
    this.hooks = [];
  }
}
