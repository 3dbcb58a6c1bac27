// The mixed scope "both": a consumer that takes part in a swarm and in a
// cluster at once. A model that only the swarm peer holds and one that only
// the cluster peer holds are both answered through the consumer's own port,
// whole and streamed; a model that both hold goes to the swarm, which such a
// consumer prefers. Every request is stored on both of its sides, and only
// the cluster's requests are reported to the lobby.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, messages, ollama, ollamaStream, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { kSwarm } from './swarm_support.mjs';

const kFromSwarm = 'Reply from the swarm peer';
const kFromCluster = 'Reply from the cluster peer';

// The transactions of `peer` in `role`, once there are `count`, as [model, other side] sorted.
async function rows(peer, role, count) {
  const other = role === 'consumer' ? 'provider_peer_id' : 'consumer_peer_id';
  return (await peer.transactionsAs(role, count)).map((r) => [r.model, r[other]]).sort();
}

test('a consumer in a swarm and a cluster is answered by both', () => scenario('both', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [] });
  await fakes.command({ llm: 1, models: [{ name: 'swarm-chat', loaded: true }, { name: 'shared-chat', loaded: true }], reply: kFromSwarm });
  await fakes.command({ llm: 2, models: [{ name: 'cluster-chat', loaded: true }, { name: 'shared-chat', loaded: true }], reply: kFromCluster });
  const approve = { auto_approve_inference_connections: true };
  // Every registration joins the cluster "europe"; the swarm peer's scope keeps it out of the cluster.
  const [consumer, swarmPeer, clusterPeer] = await run.startRegistered([
    ['consumer', { llm: 0, swarm: kSwarm, config: { p2p_mode: 'both', ...approve } }],
    ['swarmpeer', { llm: 1, swarm: kSwarm }],
    ['clusterpeer', { llm: 2, config: { p2p_mode: 'cluster', ...approve } }],
  ]);
  assert.equal((await consumer.status()).p2p_mode, 'both');

  // The consumer's list names each model's network: one swarm, one cluster, one both.
  const local = ollama(consumer);
  const scopes = await eventually(async () => {
    const listed = Object.fromEntries((await local.list()).models.map((m) => [m.name, m._network_scope]));
    return listed['swarm-chat'] && listed['cluster-chat'] && listed['shared-chat'] === 'both' ? listed : null;
  }, 'the consumer to list the models of both networks', 60_000);
  assert.deepEqual(scopes, { 'swarm-chat': 'swarm', 'cluster-chat': 'cluster', 'shared-chat': 'both' });

  const client = openai(consumer);
  for (const [model, reply] of [['swarm-chat', kFromSwarm], ['cluster-chat', kFromCluster]]) {
    assert.equal(await chatText(client, model), reply, model);
    const streamed = await streamedChat(client, model);
    assert.equal(streamed.error, null, `${model}: ${streamed.error}`);
    assert.equal(streamed.text, reply, model);
  }
  // Held by both networks: the swarm serves it, whole and streamed.
  assert.equal((await local.chat({ model: 'shared-chat', messages })).message.content, kFromSwarm);
  assert.deepEqual(await ollamaStream(await local.chat({ model: 'shared-chat', messages, stream: true })),
    { text: kFromSwarm, done: true });

  assert.deepEqual(await rows(consumer, 'consumer', 6), [
    ['cluster-chat', clusterPeer.peerId], ['cluster-chat', clusterPeer.peerId],
    ['shared-chat', swarmPeer.peerId], ['shared-chat', swarmPeer.peerId],
    ['swarm-chat', swarmPeer.peerId], ['swarm-chat', swarmPeer.peerId],
  ]);
  assert.deepEqual(await rows(swarmPeer, 'provider', 4), [
    ['shared-chat', consumer.peerId], ['shared-chat', consumer.peerId],
    ['swarm-chat', consumer.peerId], ['swarm-chat', consumer.peerId],
  ]);
  assert.deepEqual(await rows(clusterPeer, 'provider', 2), [['cluster-chat', consumer.peerId], ['cluster-chat', consumer.peerId]]);

  // The lobby hears of the cluster's two requests from each side, and of no swarm request.
  const reports = await eventually(async () => {
    const frames = (await fakes.frames('reporttokenusage')).filter((f) => f.from_peer);
    return frames.length >= 4 ? frames.map((f) => ({ sender: f.peer_id, ...JSON.parse(f.text) })) : null;
  }, 'the usage reports at the lobby');
  assert.deepEqual(reports.map((r) => [r.sender, r.role, r.model]).sort(), [
    [clusterPeer.peerId, 'provider', 'cluster-chat'], [clusterPeer.peerId, 'provider', 'cluster-chat'],
    [consumer.peerId, 'consumer', 'cluster-chat'], [consumer.peerId, 'consumer', 'cluster-chat'],
  ].sort());
}));
