// The same as openai_provider, with the providers' inference sidecar on: each
// provider's vault opens and serves the requests, and the Ollama chat form
// leaves the vault (its one sealed reply reaches the swarm's consumer whole).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { askInOllamaForm, startOpenAiProviders } from './openai_provider.mjs';
import { scenario } from './runner.mjs';

test('through the providers\' vaults, the same Ollama chats', () => scenario('openai_provider_vault', async (run) => {
  const peers = await startOpenAiProviders(run, { env: { ZURERA_INFERENCE_SIDECAR: '1' } });
  await askInOllamaForm(peers);
  for (const peer of [peers.swarmPeer, peers.clusterPeer]) {
    assert.ok(peer.child.lines.some((l) => l.includes('Inference vault IPC listening')), `${peer.name}'s vault`);
  }
  assert.ok(peers.consumer.child.lines.some((l) => l.includes('(single shot)')), 'the vault\'s whole reply');
}));
