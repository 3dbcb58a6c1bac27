// The cluster path across a network: the consumer and the provider each in a
// network namespace of their own, with no route between them, so their
// WebRTC data channel can only run relay to relay through a TURN server
// (coturn, with credentials) on the host. The lobby and the LLM servers are
// on the host too. The consumer's whole and streamed requests reach the
// provider's model, and both sides keep the transactions. Skipped where
// network namespaces cannot be made (not root, no coturn).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { VirtualNetwork, netnsUnavailable } from './netns.mjs';
import { scenario, skipScenario } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kReply = 'Reply from the provider behind the relay';

test('two cluster peers in separate network namespaces are joined through a TURN relay', async (t) => {
  const unavailable = netnsUnavailable();
  if (unavailable) {
    skipScenario(t, unavailable);
    return;
  }
  const net = VirtualNetwork.create();
  try {
    // The fixture's promise: neither namespace reaches the other, nor the relay's ports.
    const [one, two] = net.namespaces;
    assert.deepEqual([net.routes(0, two.address), net.routes(1, one.address), net.routes(0, net.relayAddress),
      net.routes(1, net.relayAddress), net.routes(1, net.servicesAddress)], [false, false, false, false, true]);

    await scenario('netns_turn', async (run) => {
      const fakes = await run.startFakes(['ollama', 'ollama'], { listen: net.servicesAddress });
      await fakes.command({ llm: 1, models: [{ name: 'relayed-chat', loaded: true }], reply: kReply });
      await fakes.command({ llm: 0, models: [] });
      const iceServers = await net.startTurn(run);
      const config = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
      const [consumer, provider] = await run.startRegistered([
        ['consumer', { llm: 0, config, ...net.peerOptions(0, iceServers[0]) }],
        ['provider', { llm: 1, config, ...net.peerOptions(1, iceServers[1]) }],
      ]);

      await seesModels(consumer, ['relayed-chat'], 60_000);
      const client = openai(consumer);
      assert.equal(await chatText(client, 'relayed-chat'), kReply);
      const streamed = await streamedChat(client, 'relayed-chat');
      assert.equal(streamed.error, null, String(streamed.error));
      assert.equal(streamed.text, kReply);

      assert.deepEqual((await consumer.transactionsAs('consumer', 2)).map((r) => [r.model, r.provider_peer_id]),
        [['relayed-chat', provider.peerId], ['relayed-chat', provider.peerId]]);
      assert.deepEqual((await provider.transactionsAs('provider', 2)).map((r) => [r.model, r.consumer_peer_id]),
        [['relayed-chat', consumer.peerId], ['relayed-chat', consumer.peerId]]);
    });
  } finally {
    net.destroy();
  }
});
