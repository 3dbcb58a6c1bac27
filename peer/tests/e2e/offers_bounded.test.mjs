// Offers with 100 KB texts, from the lobby and gossiped by a real second
// peer of a swarm: the status keeps each text's start and says it was cut, so
// it stays small; the console prints the lines of a few offers of one sender
// a second, each line short, and says how many it held back.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, scenario, sleep } from './runner.mjs';

const kSwarm = 'e2e-offers';
const kHuge = 100 * 1024;
// What the status and the log keep of a text: its first bytes and the cut
// marker, 256 bytes in all.
const kTextLimit = 256;
const kCut = `…[cut: ${kHuge} bytes]`;
// The offers of one sender whose lines go out in one second.
const kLinesPerSecond = 5;

const huge = (start) => (start + 'x'.repeat(kHuge)).slice(0, kHuge);
const cut = (start) => huge(start).slice(0, kTextLimit - Buffer.byteLength(kCut)) + kCut;

test('offers with huge texts stay bounded in the status and the log', () => scenario('offers_bounded', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [] });
  await fakes.command({ llm: 1, models: [] });
  const waits = { auto_approve_inference_connections: false, auto_approve_run_model_request: false, allow_unattested_peers: true };
  const [carol, mallory] = await run.startRegistered([
    ['carol', { llm: 0, swarm: kSwarm, config: { p2p_mode: 'both', ...waits } }],
    ['mallory', { llm: 1, swarm: kSwarm }],
  ]);

  // Gossip: mallory asks the swarm to start a model with a 100 KB name until
  // carol hears of it (gossip reaches members once their subscriptions are known).
  const model = huge('gossiped-');
  const gossiped = await eventually(async () => {
    const offers = (await carol.status()).incoming_model_offers.filter((o) => o.swarm_id === kSwarm);
    if (offers.length > 0) return offers[0];
    await mallory.api('POST', '/api/client/models/request', { model, swarm_id: kSwarm });
    await sleep(1000);
    return null;
  }, 'carol to hear mallory\'s request', 60_000);
  assert.equal(gossiped.model, cut('gossiped-'));
  assert.equal(gossiped.requested_by, mallory.peerId);
  const asked = (await mallory.status()).model_start_requests;
  assert.ok(asked.length > 0 && asked.every((s) => s.model === cut('gossiped-')), 'mallory\'s own start is bounded too');

  // The lobby: 200 connection offers, 200 model-start offers and 200 progress
  // reports of model starts, every text 100 KB, all from one sender.
  const clusterId = await eventually(async () => {
    const frame = (await fakes.frames('updatemodels')).find((f) => f.peer_id === carol.peerId);
    return frame?.cluster_id;
  }, 'carol\'s lobby session');
  const sender = huge('sender-');
  const logFrom = carol.child.lines.length;
  const started = Date.now();
  // Each kind in one command: the fakes send the frame 200 times, "{n}" numbered.
  const push = (object) => fakes.command({
    frame: { peer_id: carol.peerId, cluster_id: clusterId, text: JSON.stringify(object), count: 200 },
  });
  const id = (kind) => huge(`${kind}-{n}-`);
  await push({ type: 'connectoffer', req_id: id('connect'), model: huge('model-'), requested_by: sender });
  await push({ type: 'modelstartoffer', req_id: id('start'), model: huge('model-'), requested_by: sender, estimated_vram_mb: 1 });
  await push({
    type: 'modelstartupdate', req_id: id('update'), model: huge('model-'), status: huge('status-'),
    provider_peer: huge('provider-'), peers: [huge('peer-0-'), ...Array.from({ length: 39 }, (_, p) => `peer-${p + 1}`)],
    message: huge('message-'),
  });
  const status = await eventually(async () => {
    const reply = await carol.fetch('GET', '/api/client/status');
    const s = reply.json;
    const last = (list, kind) => list.some((e) => e.req_id === cut(`${kind}-199-`));
    return s && last(s.incoming_connection_offers, 'connect') && last(s.incoming_model_offers, 'start') &&
      last(s.model_start_requests, 'update') ? { s, bytes: reply.text.length } : null;
  }, 'the last offers in carol\'s status', 120_000);

  console.log(`status after 600 offers with 100 KB texts: ${status.bytes} bytes`);
  assert.ok(status.bytes < 1_000_000, `the status is ${status.bytes} bytes`);
  for (const offer of status.s.incoming_connection_offers) {
    assert.equal(offer.model, cut('model-'));
    assert.equal(offer.requested_by, cut('sender-'));
  }
  const started1 = status.s.model_start_requests.find((s) => s.req_id === cut('update-199-'));
  assert.deepEqual([started1.status, started1.provider_peer, started1.message],
    [cut('status-'), cut('provider-'), cut('message-')]);
  assert.equal(started1.peers.length, 16);
  assert.equal(started1.peers[0], cut('peer-0-'));
  assert.equal(started1.peers[14], 'peer-14');
  assert.equal(started1.peers[15], '…[cut: 25 more]');

  // A cut offer is answered as the status shows it, and leaves.
  const answered = status.s.incoming_connection_offers[0];
  await carol.api('POST', '/api/client/connection/respond', { req_id: answered.req_id, accept: false, cluster_id: clusterId });
  await eventually(async () => !(await carol.status()).incoming_connection_offers.some((o) => o.req_id === answered.req_id),
    'the answered offer to leave');

  // The console: the lines of at most kLinesPerSecond offers of the sender a
  // second, each short; once a new second has begun, the sender's next line
  // says how many were held back (a small offer at a time until one does).
  let extra = 0;
  const noted = await eventually(async () => {
    const found = carol.child.lines.slice(logFrom).find((l) => / \(\d+ more offer\(s\) from this sender not shown\)$/.test(l));
    if (found) return found;
    extra += 1;
    await fakes.command({ frame: { peer_id: carol.peerId, cluster_id: clusterId,
      text: JSON.stringify({ type: 'connectoffer', req_id: `late-${extra}`, model: 'm', requested_by: sender }) } });
    return null;
  }, 'a line that says what was held back');
  const lines = carol.child.lines.slice(logFrom).filter((l) => l.includes(' offer: model='));
  const took = (Date.now() - started) / 1000;
  const seconds = Math.ceil(took) + 1;
  console.log(`${lines.length} offer lines for ${400 + extra} offers in ${took.toFixed(1)} s; ${noted.slice(noted.lastIndexOf(' ('))}`);
  assert.ok(lines.length <= kLinesPerSecond * seconds, `${lines.length} offer lines in ${seconds} s`);
  assert.ok(lines.every((l) => l.length < 2000), `an offer line of ${Math.max(...lines.map((l) => l.length))} characters`);
}));
