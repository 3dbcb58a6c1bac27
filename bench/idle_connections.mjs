// Memory of a peer core before, during and after many idle connections to
// its local port (bench/idle_connections.sh starts it): connections that
// send nothing, as a port scanner's or a stuck client's do. Figures: resident
// memory (VmRSS) at the start, with every connection open, right after they
// closed, and every 5 s after that for `settle` seconds. The lobby is a port
// nothing listens on, so no lobby call keeps anything.
//
//   node bench/idle_connections.mjs zurera-peer [connections] [settle seconds]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

const [program, countText = '15000', settleText = '30'] = process.argv.slice(2);
const count = Number(countText);
const settle = Number(settleText);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  const server = createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

const dir = mkdtempSync(join(tmpdir(), 'zurera-idle-'));
const lobby = `127.0.0.1:${await freePort()}`;
const peer = spawn(program, ['0'], {
  env: { ...process.env, ZURERA_LOBBY_HOST: lobby, ZURERA_CONFIG_PATH: join(dir, 'client_config.json'), ZURERA_GPU_PROBE: 'off' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
let out = '';
peer.stdout.on('data', (d) => { out += d; });
const rssMb = () => Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${peer.pid}/status`, 'utf8'))[1]) / 1024;
const figure = (mb) => `${mb.toFixed(1)} MB`;

try {
  for (let waited = 0; !out.includes('Client server is ready'); waited += 100) {
    if (waited > 60_000) throw new Error(`the peer did not start:\n${out}`);
    await sleep(100);
  }
  const port = Number(/Listening on http:\/\/[^:]+:(\d+)/.exec(out)[1]);
  await sleep(2000);
  const start = rssMb();
  const sockets = [];
  let closedEarly = 0;
  let closing = false;
  for (let i = 0; i < count; i += 500) {
    const batch = Array.from({ length: Math.min(500, count - i) }, () => new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.on('connect', () => resolve(socket));
      socket.on('error', () => resolve(null));
      socket.on('close', () => { if (!closing) closedEarly += 1; });
    }));
    sockets.push(...(await Promise.all(batch)).filter(Boolean));
  }
  await sleep(2000);
  const open = rssMb();
  closing = true;
  for (const socket of sockets) socket.destroy();
  await sleep(1000);
  const closed = rssMb();
  const later = [];
  for (let s = 5; s <= settle; s += 5) {
    await sleep(5000);
    later.push(`${s} s: ${figure(rssMb())}`);
  }
  console.log(`${sockets.length} idle connections (${closedEarly} closed by the peer while open)`);
  console.log(`start ${figure(start)}, all open ${figure(open)}, just closed ${figure(closed)}; after ${later.join(', ')}`);
} finally {
  peer.kill('SIGTERM');
  await once(peer, 'exit');
  rmSync(dir, { recursive: true, force: true });
}
