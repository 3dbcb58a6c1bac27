// Two network namespaces for the cluster path across a real, if virtual,
// network: each namespace has one veth link to the host (10.N.i.2 inside,
// 10.N.i.1 on the host) and no route to the other, so the only way between
// them is a TURN relay (Debian's coturn) listening on the host ends. Needs
// root (ip netns, ip link); `netnsUnavailable()` says why it cannot be used.
// Tried by hand on the development machine: a namespace cannot reach the
// other's address, and coturn's own client (turnutils_uclient) relays between
// the host ends without loss.
//
// Still to do for the cluster scenario that uses it: the fake lobby listens
// on 127.0.0.1 only, which a namespace cannot reach; zurera-fake-servers needs
// an option to listen on the host ends (or on every address) first. A peer in
// a namespace is started through `exec` (its program and arguments, wrapped
// in `ip netns exec`), and the clients that talk to its local port run there
// too.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';

function ip(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// Why namespaces cannot be made here, or null when they can.
export function netnsUnavailable() {
  if (process.getuid?.() !== 0) return 'not root: ip netns needs CAP_SYS_ADMIN and CAP_NET_ADMIN';
  const probe = `zrprobe${randomBytes(3).toString('hex')}`;
  try {
    ip('netns', 'add', probe);
    ip('netns', 'del', probe);
    return null;
  } catch (e) {
    return `ip netns add failed: ${String(e.stderr ?? e.message).trim()}`;
  }
}

export class VirtualNetwork {
  // Two namespaces with names and addresses of their own (parallel runs do not meet).
  static create() {
    const tag = randomBytes(2).toString('hex');
    const net = new VirtualNetwork();
    net.octet = 64 + (randomBytes(1)[0] % 190);
    net.namespaces = [];
    try {
      for (const i of [1, 2]) {
        const ns = `zr${tag}n${i}`;
        const host = `zr${tag}h${i}`;
        ip('netns', 'add', ns);
        net.namespaces.push({ ns, host, hostAddress: `10.${net.octet}.${i}.1`, address: `10.${net.octet}.${i}.2` });
        ip('link', 'add', host, 'type', 'veth', 'peer', 'name', `zr${tag}p${i}`);
        ip('link', 'set', `zr${tag}p${i}`, 'netns', ns);
        ip('addr', 'add', `10.${net.octet}.${i}.1/24`, 'dev', host);
        ip('link', 'set', host, 'up');
        ip('-n', ns, 'addr', 'add', `10.${net.octet}.${i}.2/24`, 'dev', `zr${tag}p${i}`);
        ip('-n', ns, 'link', 'set', `zr${tag}p${i}`, 'up');
        ip('-n', ns, 'link', 'set', 'lo', 'up');
      }
    } catch (e) {
      net.destroy();
      throw e;
    }
    return net;
  }

  // A program and its arguments as run inside namespace `i` (0 or 1).
  exec(i, program, args) {
    return { program: 'ip', args: ['netns', 'exec', this.namespaces[i].ns, program, ...args] };
  }

  // coturn on the host ends of both links, long-term credentials; its process
  // and the ICE server list each namespace's peers use (ZURERA_ICE_SERVERS).
  startTurn(port, log) {
    const [a, b] = this.namespaces;
    const proc = spawn('turnserver', ['-n', '--no-cli', '--no-tls', '--no-dtls', '--log-file', 'stdout', '--lt-cred-mech',
      '--user', 'e2e:e2e-secret', '--realm', 'zurera.test', '--listening-port', String(port),
      '--listening-ip', a.hostAddress, '--listening-ip', b.hostAddress, '--relay-ip', a.hostAddress,
      '--min-port', '40000', '--max-port', '40999'], { stdio: ['ignore', log, log] });
    const iceServers = (end) => JSON.stringify([{ urls: [`turn:${end.hostAddress}:${port}?transport=udp`], username: 'e2e', credential: 'e2e-secret' }]);
    return { proc, iceServers: [iceServers(a), iceServers(b)] };
  }

  destroy() {
    for (const { ns, host } of this.namespaces) {
      try { ip('link', 'del', host); } catch { /* gone with its namespace */ }
      try { ip('netns', 'del', ns); } catch { /* never made */ }
    }
    this.namespaces = [];
  }
}
