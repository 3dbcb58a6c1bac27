// Two peers of one cluster on the fake lobby: the consumer asks its own port
// for the provider's model, the request crosses an encrypted WebRTC data
// channel whose signalling the lobby relays, and both sides keep the
// transaction; both report the request's token usage to the lobby.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kReply = 'Reply from the provider';

test('two cluster peers: the consumer\'s request is served by the provider over WebRTC', () => scenario('cluster', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama']);
  await fakes.command({ llm: 1, models: [{ name: 'cluster-chat', loaded: true }], reply: kReply });
  await fakes.command({ llm: 0, models: [] });
  const cluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
  const sealed = { ZURERA_E2EE_ENABLED: '1' };  // the default, stated
  const [consumer, provider] = await run.startRegistered([
    ['consumer', { llm: 0, config: cluster, env: sealed }],
    ['provider', { llm: 1, config: cluster, env: sealed }],
  ]);

  await seesModels(consumer, ['cluster-chat'], 60_000);
  const client = openai(consumer);
  assert.equal(await chatText(client, 'cluster-chat'), kReply);
  const streamed = await streamedChat(client, 'cluster-chat');
  assert.equal(streamed.error, null, String(streamed.error));
  assert.equal(streamed.text, kReply);

  const consumed = await eventually(async () => {
    const rows = (await consumer.transactions()).filter((r) => r.role !== 'local');
    return rows.length >= 2 ? rows : null;
  }, 'the consumer\'s transactions');
  assert.deepEqual(consumed.map((r) => [r.role, r.model, r.provider_peer_id]),
    [['consumer', 'cluster-chat', provider.peerId], ['consumer', 'cluster-chat', provider.peerId]]);
  const served = await eventually(async () => {
    const rows = await provider.transactions();
    return rows.length >= 2 ? rows : null;
  }, 'the provider\'s transactions');
  assert.deepEqual(served.map((r) => [r.role, r.model, r.consumer_peer_id]),
    [['provider', 'cluster-chat', consumer.peerId], ['provider', 'cluster-chat', consumer.peerId]]);

  // Each request is reported by both sides, each in its own role and with the other as its remote.
  const reports = await eventually(async () => {
    const frames = (await fakes.frames('reporttokenusage')).filter((f) => f.from_peer);
    return frames.length >= 4 ? frames.map((f) => ({ sender: f.peer_id, ...JSON.parse(f.text) })) : null;
  }, 'the usage reports at the lobby');
  const seen = (role) => reports.filter((r) => r.role === role).map((r) => [r.sender, r.remote_peer_id, r.model, r.req_id]).sort();
  const consumerReports = seen('consumer');
  assert.deepEqual(consumerReports.map((r) => r.slice(0, 3)),
    [[consumer.peerId, provider.peerId, 'cluster-chat'], [consumer.peerId, provider.peerId, 'cluster-chat']]);
  assert.deepEqual(seen('provider').map((r) => r.slice(0, 3)),
    [[provider.peerId, consumer.peerId, 'cluster-chat'], [provider.peerId, consumer.peerId, 'cluster-chat']]);
  assert.deepEqual(seen('provider').map((r) => r[3]), consumerReports.map((r) => r[3]));
  assert.ok(reports.every((r) => r.completion_tokens > 0), JSON.stringify(reports));
}));
