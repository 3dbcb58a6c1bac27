// Providers whose only attached server is OpenAI-compatible (its /v1/models
// items report they are loaded, so they are lent): one in a swarm, one in a
// cluster. A consumer in both networks asks its own port in the Ollama form;
// each provider turns the chat-completions reply into Ollama chat before it
// leaves, so the official ollama client reads it whole and streamed. Both
// ends count the swarm's requests in their connection rows and record every
// request. With `env`, the providers run with more environment (the inference
// sidecar: their vault serves the requests).
import assert from 'node:assert/strict';

import { messages, ollama, ollamaStream } from './clients.mjs';
import { eventually } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

export const kFromSwarm = 'Reply from the swarm provider';
export const kFromCluster = 'Reply from the cluster provider';

// The consumer's and providers' peers, started and registered.
export async function startOpenAiProviders(run, { env = {} } = {}) {
  const fakes = await run.startFakes(['ollama', 'openai', 'openai']);
  await fakes.command({ llm: 0, models: [] });
  await fakes.command({ llm: 1, models: [{ name: 'swarm-oa', loaded: true }], reply: kFromSwarm });
  await fakes.command({ llm: 2, models: [{ name: 'cluster-oa', loaded: true }], reply: kFromCluster });
  const approve = { auto_approve_inference_connections: true };
  // Every registration joins the cluster "europe"; the swarm provider's scope keeps it out of the cluster.
  const [consumer, swarmPeer, clusterPeer] = await run.startRegistered([
    ['consumer', { llm: 0, swarm: kSwarm, config: { p2p_mode: 'both', ...approve } }],
    ['swarmpeer', { llm: 1, swarm: kSwarm, env }],
    ['clusterpeer', { llm: 2, config: { p2p_mode: 'cluster', ...approve }, env }],
  ]);
  await seesModels(consumer, ['swarm-oa', 'cluster-oa'], 60_000);
  return { fakes, consumer, swarmPeer, clusterPeer };
}

// The status row of `peer`'s connection to `other` in the swarm, once it has counted `count` requests.
function swarmRow(peer, other, count) {
  return eventually(async () => {
    const rows = (await peer.status()).connections?.peers ?? [];
    const row = rows.find((r) => r.peer_id === other.peerId && r.swarm_id === kSwarm);
    return row?.stats?.total_requests >= count ? row : null;
  }, `${peer.name}'s connection row to ${other.name} counting ${count} requests`);
}

// Both networks answer the ollama client, whole and streamed, and what each side keeps of it.
export async function askInOllamaForm({ consumer, swarmPeer, clusterPeer }) {
  const client = ollama(consumer);
  for (const [model, reply] of [['swarm-oa', kFromSwarm], ['cluster-oa', kFromCluster]]) {
    const whole = await client.chat({ model, messages });
    assert.equal(whole.message.content, reply, `${model}, whole`);
    assert.equal(whole.done, true);
    assert.equal(whole.model, model);
    const streamed = await ollamaStream(await client.chat({ model, messages, stream: true }));
    assert.deepEqual(streamed, { text: reply, done: true }, `${model}, streamed`);
  }

  // The swarm's two requests, counted on both ends of the connection.
  for (const [peer, other] of [[consumer, swarmPeer], [swarmPeer, consumer]]) {
    const { stats } = await swarmRow(peer, other, 2);
    assert.equal(stats.error_count, 0, `${peer.name}: ${JSON.stringify(stats)}`);
    assert.ok(stats.session_tokens > 0, `${peer.name}: ${JSON.stringify(stats)}`);
    assert.ok(stats.bytes_sent > 0 && stats.bytes_received > 0, `${peer.name}: ${JSON.stringify(stats)}`);
  }

  const sorted = (rows, other) => rows.map((r) => [r.model, r[other]]).sort();
  assert.deepEqual(sorted(await consumer.transactionsAs('consumer', 4), 'provider_peer_id'), [
    ['cluster-oa', clusterPeer.peerId], ['cluster-oa', clusterPeer.peerId],
    ['swarm-oa', swarmPeer.peerId], ['swarm-oa', swarmPeer.peerId],
  ]);
  for (const [provider, model] of [[swarmPeer, 'swarm-oa'], [clusterPeer, 'cluster-oa']]) {
    assert.deepEqual(sorted(await provider.transactionsAs('provider', 2), 'consumer_peer_id'),
      [[model, consumer.peerId], [model, consumer.peerId]]);
  }
}
