// Strangers that stall their handshakes on a provider's swarm port, from five
// addresses, while a newcomer joins the swarm: the newcomer still connects to
// the provider and is served.
//
// Ten stallers, two from each of 127.0.0.2 to 127.0.0.6 (all reach loopback):
// together they can hold every place the provider has for set-ups. Each agrees
// on Noise, sends the first Noise message and waits; each comes back 50 ms
// after the provider lets it go. The newcomer (whose dials
// leave from 127.0.0.1) announces an address nobody can dial, so the provider
// cannot reach it: the newcomer's own connection to the provider's port is its
// only way in.
import assert from 'node:assert/strict';
import { connect, createServer } from 'node:net';
import { test } from 'node:test';

import { chatText, openai } from './clients.mjs';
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

// One staller from `from`, again and again until stopped. `stalled` counts the
// connections the provider took into its handshake (it answered the Noise message).
class Staller {
  constructor(from, port, tally) {
    this.from = from;
    this.port = port;
    this.tally = tally;
    this.stopped = false;
    this.open();
  }

  open() {
    if (this.stopped) return;
    let answered = 0;
    this.socket = connect({ host: '127.0.0.1', port: this.port, localAddress: this.from });
    this.socket.on('connect', () => this.socket.write(kStall));
    this.socket.on('data', (data) => {
      answered += data.length;
      if (answered > kStall.length - 34 && !this.counted) {
        this.counted = true;
        this.tally.stalled += 1;
      }
    });
    this.socket.on('error', () => {});
    this.socket.on('close', () => {
      this.tally.ended += 1;
      this.counted = false;
      setTimeout(() => this.open(), 50);
    });
  }

  stop() {
    this.stopped = true;
    this.socket.destroy();
  }
}

test('a newcomer connects to a provider whose port ten strangers stall', () => scenario('swarm_stallers', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'bravo-chat', loaded: true }], reply: kFromBravo });
  await fakes.command({ llm: 1, models: [{ name: 'alpha-chat', loaded: true }], reply: 'Reply from alpha' });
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
}));
