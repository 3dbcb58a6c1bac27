// A blocked peer: the lobby bans alpha and tells delta, which blocks it
// locally; delta's reply to alpha's next request is a refusal that alpha's
// client sees, and delta's status marks alpha as blocked.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { seesModels, startSwarm } from './swarm_support.mjs';

test('a provider refuses a peer the lobby banned', () => scenario('blocked', async (run) => {
  const [alpha, delta] = await startSwarm(run, [
    ['alpha', [{ name: 'alpha-chat', loaded: true }], 'Reply from alpha'],
    // Delta's scope "both" keeps its lobby session of the cluster open, which the ban arrives on.
    ['delta', [{ name: 'delta-chat', loaded: true }], 'Reply from delta', { config: { p2p_mode: 'both' } }],
  ]);
  await seesModels(alpha, ['delta-chat']);
  const client = openai(alpha);
  assert.equal(await chatText(client, 'delta-chat'), 'Reply from delta');

  // The ban reaches delta through its lobby session of the cluster.
  const cluster = await eventually(async () => (await delta.status()).clusters?.find((c) => c.lobby_connected), 'delta\'s lobby session');
  const ban = JSON.stringify({ type: 'peerbanned', peer_id: alpha.peerId, report_count: 10 });
  await run.fakes.command({ frame: { peer_id: delta.peerId, cluster_id: cluster.cluster_id, text: ban } });
  await eventually(async () => (await delta.status()).connections.peers.some((c) => c.peer_id === alpha.peerId && c.blocked),
    'delta to show its connection with alpha as blocked');

  const refused = await client.chat.completions.create({ model: 'delta-chat', messages: [{ role: 'user', content: 'hi' }] }).catch((e) => e);
  assert.equal(refused.status, 502, String(refused));
  assert.match(refused.message, /blocked/i);
  const streamed = await streamedChat(client, 'delta-chat');
  assert.equal(streamed.text, '');
  assert.match(String(streamed.error?.message), /blocked/i);

  // Delta served alpha once, before the ban, and never after.
  const served = await delta.transactions();
  assert.deepEqual(served.map((r) => [r.role, r.consumer_peer_id]), [['provider', alpha.peerId]]);
}));
