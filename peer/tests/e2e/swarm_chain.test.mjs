// A swarm joined in a chain: alpha first, bravo through alpha, charlie through
// bravo. The lobby lists nobody (its presence list stays empty) and there is no
// rendezvous point, so charlie hears of alpha, and alpha of charlie, only
// through bravo passing their announcements on. Charlie is behind a NAT: it
// announces an address nobody can dial, so nobody reaches it but by its own
// connections.
//
// Every member lists every provider within one announcement period and a
// heartbeat of charlie's joining, and charlie, having heard of alpha, connects
// to it and is served by it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { kSwarm, memberAddress, seesModels } from './swarm_support.mjs';

// The catalogue period and the gossip heartbeat of a swarm node.
const kAnnouncementMs = 30_000;
const kHeartbeatMs = 10_000;
const kModels = ['alpha-chat', 'bravo-chat', 'charlie-chat'];

// Whether `peer` has a swarm connection to `other`.
async function connected(peer, other) {
  const rows = (await peer.status()).connections?.peers ?? [];
  return rows.some((r) => r.peer_id === other.peerId && r.swarm_id === kSwarm);
}

test('a swarm joined in a chain lists every provider at every member', () => scenario('swarm_chain', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  for (const [i, name] of ['alpha', 'bravo', 'charlie'].entries()) {
    await fakes.command({ llm: i, models: [{ name: `${name}-chat`, loaded: true }], reply: `Reply from ${name}` });
  }
  await fakes.command({ lobby_route: '/api/public/p2p/swarm/peers', status: 200, json: { peers: [] } });

  const member = (llm, env = {}) => ({ llm, swarm: kSwarm, env });
  const [alpha] = await run.startRegistered([['alpha', member(0)]]);
  const [bravo] = await run.startRegistered([['bravo', member(1, { ZURERA_BOOTNODES: await memberAddress(alpha) })]]);
  await seesModels(bravo, ['alpha-chat', 'bravo-chat']);
  const [charlie] = await run.startRegistered([
    ['charlie', member(2, { ZURERA_BOOTNODES: await memberAddress(bravo), ZURERA_P2P_ANNOUNCE_HOST: '192.0.2.1' })],
  ]);
  await seesModels(charlie, ['bravo-chat']);
  const joined = Date.now();

  // Through bravo alone, within one announcement period and a heartbeat.
  const within = kAnnouncementMs + kHeartbeatMs;
  await Promise.all([alpha, bravo, charlie].map((peer) => seesModels(peer, kModels, within)));
  console.log(`every member listed every provider ${Date.now() - joined} ms after charlie joined`);

  // Charlie dials the member it heard of; alpha, which cannot reach it, is reached.
  await eventually(async () => await connected(charlie, alpha) && await connected(alpha, charlie), 'charlie and alpha to connect');
  assert.equal(await chatText(openai(charlie), 'alpha-chat'), 'Reply from alpha');
  assert.equal(await chatText(openai(alpha), 'charlie-chat'), 'Reply from charlie');
}));
