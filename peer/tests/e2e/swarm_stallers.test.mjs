// Strangers that stall their handshakes on a provider's swarm port, from five
// addresses, while a newcomer joins the swarm: the newcomer still connects to
// the provider and is served. Then strangers that dribble their handshakes,
// from twenty addresses, while a newcomer on a slow link joins: it is served too.
// Then strangers from five addresses that break their handshakes off within a
// second, again and again, while another newcomer on a slow link joins: it is
// served as well.
//
// Ten stallers, two from each of 127.0.0.2 to 127.0.0.6 (all reach loopback):
// together they can hold every place the provider has for set-ups. Each agrees
// on Noise, sends the first Noise message and waits; each comes back 50 ms
// after the provider lets it go. The newcomer (whose dials
// leave from 127.0.0.1) announces an address nobody can dial, so the provider
// cannot reach it: the newcomer's own connection to the provider's port is its
// only way in.
//
// Forty dribblers, two from each of 127.0.4.1 to 127.0.4.20, write the same
// bytes one every 500 ms (never silent for a second, never a whole message
// within a step's 3 s deadline) and dial again 10 ms after the provider lets
// them go: those the provider refuses at accept come back at once, so every
// place it frees goes to one of them. The second newcomer joins once ten of
// their set-ups have run out that deadline (the attack as it goes on; in its
// first 3 s or so, strangers from addresses that have not stalled yet take
// each other's places, and a newcomer that finds every place just taken is
// admitted at its next dial). It knows the provider only as its bootnode, a
// slow link (250 ms each way) that reaches the provider from 127.0.0.50, an
// address that never completed a handshake.
//
// Ten strangers, two from each of 127.0.6.1 to 127.0.6.5, send the bytes of a
// staller at once and close their connections 0.9 s after they opened (never
// silent for a second, never running out a deadline), then dial again 10 ms
// later: each takes back the place it frees. The third newcomer joins once
// they have broken off three rounds, the same way as the second, from
// 127.0.0.51.
//
// Then strangers from 127.0.7.1 to 127.0.7.5 each complete a handshake with
// the provider (any identity does: they know no swarm token) and go, then
// stall set-ups from the same addresses, three each (one more than the
// provider takes into set-up from one address, so that a place freed is taken
// again within 10 ms): one holds its set-up after the first Noise message,
// two break theirs off 0.9 s after they opened, and each dials again 10 ms
// after its connection closed. A fifth newcomer joins over a slow link from
// 127.0.0.52 once they have broken off three rounds: it is in by the dial at
// its start, within seconds.
import assert from 'node:assert/strict';
import { connect, createServer } from 'node:net';
import { test } from 'node:test';

import { chatText, openai } from './clients.mjs';
import { completeHandshake } from './libp2p_handshake.mjs';
import { eventually, scenario } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kFromBravo = 'Reply from bravo';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A multistream message: its varint length, the text and a line feed.
function multistream(text) {
  const body = Buffer.from(`${text}\n`);
  return Buffer.concat([Buffer.from([body.length]), body]);
}

// The bytes every staller sends: the header, "/noise", and the first Noise
// message (a 2-byte length and an ephemeral key); then nothing more.
const kStall = Buffer.concat([
  multistream('/multistream/1.0.0'), multistream('/noise'), Buffer.from([0x00, 0x20]), Buffer.alloc(32, 0x42),
]);

// One staller from `from`, again and again until stopped, each back
// `renewalMs` after its connection closed. `stalled` counts the connections
// the provider took into its handshake (it answered the Noise message). One
// that breaks off (`breakOffMs`) closes its connection itself that long after
// it opened (`brokeOff` counts those): it never stalls long enough to be
// taken for a staller.
class Staller {
  constructor(from, port, tally, { renewalMs = 50, breakOffMs = null } = {}) {
    this.from = from;
    this.port = port;
    this.tally = tally;
    this.renewalMs = renewalMs;
    this.breakOffMs = breakOffMs;
    this.stopped = false;
    this.open();
  }

  open() {
    if (this.stopped) return;
    let answered = 0;
    let breakOff;
    this.socket = connect({ host: '127.0.0.1', port: this.port, localAddress: this.from });
    this.socket.on('connect', () => {
      this.socket.write(kStall);
      if (this.breakOffMs !== null) {
        breakOff = setTimeout(() => {
          this.tally.brokeOff += 1;
          this.socket.destroy();
        }, this.breakOffMs);
      }
    });
    this.socket.on('data', (data) => {
      answered += data.length;
      if (answered > kStall.length - 34 && !this.counted) {
        this.counted = true;
        this.tally.stalled += 1;
      }
    });
    this.socket.on('error', () => {});
    this.socket.on('close', () => {
      clearTimeout(breakOff);
      this.tally.ended += 1;
      this.counted = false;
      setTimeout(() => this.open(), this.renewalMs);
    });
  }

  stop() {
    this.stopped = true;
    this.socket.destroy();
  }
}

// One dribbler from `from`, again and again until stopped: it writes kStall a
// byte every `everyMs`, and dials again 10 ms after its connection closes.
// `tally` counts its connections: held (open for half a second or more: the
// provider took it into its set-up) or refused (closed before that), and
// those that lasted until the step's deadline.
class Dribbler {
  constructor(from, port, everyMs, tally) {
    this.from = from;
    this.port = port;
    this.everyMs = everyMs;
    this.tally = tally;
    this.stopped = false;
    this.open();
  }

  open() {
    if (this.stopped) return;
    const opened = Date.now();
    let sent = 0;
    let timer;
    this.openedAt = null;
    this.socket = connect({ host: '127.0.0.1', port: this.port, localAddress: this.from });
    const next = () => {
      if (sent >= kStall.length) return;
      this.socket.write(kStall.subarray(sent, sent + 1));
      sent += 1;
      timer = setTimeout(next, this.everyMs);
    };
    this.socket.on('connect', () => {
      this.openedAt = Date.now();
      next();
    });
    this.socket.on('error', () => {});
    this.socket.on('close', () => {
      clearTimeout(timer);
      this.openedAt = null;
      const lasted = Date.now() - opened;
      if (lasted >= 500) this.tally.held += 1;
      else this.tally.refused += 1;
      if (lasted >= 2900) this.tally.ranOut += 1;
      setTimeout(() => this.open(), 10);
    });
  }

  // Whether its connection has been open for half a second or more.
  holding() {
    return this.openedAt !== null && Date.now() - this.openedAt >= 500;
  }

  stop() {
    this.stopped = true;
    this.socket.destroy();
  }
}

// A slow link to `port`: every connection to the returned port goes on to it
// from `from`, each piece arriving `delayMs` after it came, each way.
async function slowLink(port, from, delayMs) {
  const sockets = new Set();
  const server = createServer((near) => {
    const far = connect({ host: '127.0.0.1', port, localAddress: from });
    for (const socket of [near, far]) {
      sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => {
        sockets.delete(socket);
        near.destroy();
        far.destroy();
      });
    }
    const pass = (a, b) => a.on('data', (piece) => setTimeout(() => b.write(piece), delayMs));
    pass(near, far);
    pass(far, near);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close() {
      server.close();
      for (const socket of sockets) socket.destroy();
    },
  };
}

// A newcomer that knows the provider only as its bootnode, reached through
// `link`, and announces an address nobody can dial, joins: it lists the
// provider's model within `ms` of its start and is served (the provider's
// `served`th transaction). It dials its bootnode at its start and again every
// 15 s. Resolves to the time from its start until it was served.
async function joinsOverLink(run, provider, [name, llm], link, ms, served) {
  const started = Date.now();
  const [peer] = await run.startRegistered([
    [name, { llm, swarm: kSwarm, env: {
      ZURERA_BOOTNODES: `/ip4/127.0.0.1/tcp/${link.port}`, ZURERA_P2P_ANNOUNCE_HOST: '192.0.2.1',
    } }],
  ]);
  await seesModels(peer, ['bravo-chat'], ms);
  assert.equal(await chatText(openai(peer), 'bravo-chat'), kFromBravo);
  const rows = await provider.transactionsAs('provider', served);
  assert.ok(rows.some((r) => r.consumer_peer_id === peer.peerId), JSON.stringify(rows));
  return Date.now() - started;
}

test('a newcomer connects to a provider whose port ten strangers stall', () => scenario('swarm_stallers', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'bravo-chat', loaded: true }], reply: kFromBravo });
  await fakes.command({ llm: 1, models: [{ name: 'alpha-chat', loaded: true }], reply: 'Reply from alpha' });
  await fakes.command({ llm: 2, models: [{ name: 'charlie-chat', loaded: true }], reply: 'Reply from charlie' });
  await fakes.command({ llm: 3, models: [{ name: 'delta-chat', loaded: true }], reply: 'Reply from delta' });
  await fakes.command({ llm: 4, models: [{ name: 'echo-chat', loaded: true }], reply: 'Reply from echo' });
  const port = await freePort();
  const [bravo] = await run.startRegistered([
    ['bravo', { llm: 0, swarm: kSwarm, env: { ZURERA_P2P_LISTEN_PORT: String(port) } }],
  ]);

  const tally = { stalled: 0, ended: 0 };
  const stallers = [];
  for (let i = 0; i < 10; ++i) stallers.push(new Staller(`127.0.0.${2 + (i % 5)}`, port, tally));
  try {
    await eventually(() => tally.stalled >= 10, 'the stallers to hold every place in the provider\'s set-up');

    // The newcomer joins: its dials reach the provider, the provider's dials
    // reach nothing (192.0.2.1 is a documentation address).
    const [alpha] = await run.startRegistered([
      ['alpha', { llm: 1, swarm: kSwarm, env: { ZURERA_P2P_ANNOUNCE_HOST: '192.0.2.1' } }],
    ]);
    await seesModels(alpha, ['bravo-chat', 'alpha-chat'], 60_000);
    assert.equal(await chatText(openai(alpha), 'bravo-chat'), kFromBravo);
    const served = await bravo.transactionsAs('provider', 1);
    assert.deepEqual(served.map((r) => [r.consumer_peer_id, r.model]), [[alpha.peerId, 'bravo-chat']]);
    // The strangers kept at it throughout: their set-ups ended and they came back.
    assert.ok(tally.ended > 0, `the stallers' connections: ${JSON.stringify(tally)}`);
    console.log(`stallers: ${JSON.stringify(tally)}`);
  } finally {
    for (const staller of stallers) staller.stop();
  }

  // Dribblers from twenty addresses, and a newcomer on a slow link that finds
  // the provider only through its bootnode (nobody learns an address from the
  // lobby from now on).
  await fakes.command({ lobby_route: '/api/public/p2p/swarm/peers', status: 200, json: { peers: [] } });
  const dribbled = { held: 0, refused: 0, ranOut: 0 };
  const dribblers = [];
  for (let i = 0; i < 40; ++i) dribblers.push(new Dribbler(`127.0.4.${1 + (i % 20)}`, port, 500, dribbled));
  const link = await slowLink(port, '127.0.0.50', 250);
  try {
    await eventually(() => dribbled.ranOut >= 10 && dribblers.filter((d) => d.holding()).length >= 10,
      'the dribblers to hold every place in the provider\'s set-up, ten of theirs having run out its deadline');
    // Within 25 s the newcomer has had two tries.
    const tookMs = await joinsOverLink(run, bravo, ['charlie', 2], link, 25_000, 2);
    assert.ok(dribbled.refused > 0, `the dribblers' connections: ${JSON.stringify(dribbled)}`);
    console.log(`dribblers' connections: ${JSON.stringify(dribbled)}; the newcomer on a slow link served ${tookMs} ms after its start`);
  } finally {
    for (const dribbler of dribblers) dribbler.stop();
    link.close();
  }

  // Strangers breaking off, and a fourth peer on a slow link from an address
  // that never completed a handshake (127.0.0.50 did, above).
  const broken = { stalled: 0, ended: 0, brokeOff: 0 };
  const breaking = Date.now();
  const breakers = [];
  for (let i = 0; i < 10; ++i) {
    breakers.push(new Staller(`127.0.6.${1 + (i % 5)}`, port, broken, { renewalMs: 10, breakOffMs: 900 }));
  }
  const slowDelta = await slowLink(port, '127.0.0.51', 250);
  try {
    // Three rounds: each of their addresses has broken off set-ups again and again.
    await eventually(() => broken.brokeOff >= 30, 'the strangers to break off three rounds of set-ups');
    // Within 20 s: a dial at its start or 15 s later gets in.
    const tookMs = await joinsOverLink(run, bravo, ['delta', 3], slowDelta, 20_000, 3);
    const gaveWay = bravo.child.lines.filter((l) => l.includes('gave its place to a newcomer from /ip4/127.0.0.51'));
    assert.ok(gaveWay.length > 0, 'the provider says a stranger\'s set-up gave way to the newcomer');
    console.log(`the newcomer on a slow link served ${tookMs} ms after its start; ${gaveWay[0]}`);
  } finally {
    for (const breaker of breakers) breaker.stop();
    slowDelta.close();
    // Those the provider closed were refused at accept or gave way.
    console.log(`strangers breaking off, ${Date.now() - breaking} ms: ${JSON.stringify(broken)}`);
  }

  // Strangers that completed a handshake, then hold or break off set-ups
  // from the same addresses, and a fifth peer on a slow link from an address
  // that never completed a handshake.
  const known = Array.from({ length: 5 }, (_, i) => `127.0.7.${i + 1}`);
  for (const from of known) await completeHandshake(port, from);
  const held = { stalled: 0, ended: 0, brokeOff: 0 };
  const knownStrangers = [];
  for (const from of known) {
    knownStrangers.push(new Staller(from, port, held, { renewalMs: 10 }));
    for (let i = 0; i < 2; ++i) knownStrangers.push(new Staller(from, port, held, { renewalMs: 10, breakOffMs: 900 }));
  }
  const slowEcho = await slowLink(port, '127.0.0.52', 250);
  try {
    await eventually(() => held.brokeOff >= 15, 'the strangers to break off three rounds of set-ups');
    // Within 12 s: by the dial at its start (the next comes 15 s later).
    const tookMs = await joinsOverLink(run, bravo, ['echo', 4], slowEcho, 12_000, 4);
    // (What the provider says of them, at most a line of each kind every 10 s.)
    const said = bravo.child.lines.filter((l) => l.includes('/ip4/127.0.7.') || l.includes('/ip4/127.0.0.52'));
    console.log(`the newcomer on a slow link served ${tookMs} ms after its start; ${said.join('\n')}`);
  } finally {
    for (const stranger of knownStrangers) stranger.stop();
    slowEcho.close();
    console.log(`strangers that completed a handshake: ${JSON.stringify(held)}`);
  }
}));
