// Which swarm provider serves, beyond "the one with the model loaded" (a peer
// announces only its loaded models): a provider that announces trusted
// execution comes before one that does not, whatever their round-trip times
// and loads, and a consumer that requires trusted execution is served only by
// such a provider, and told when none holds the model. A test peer announces
// trusted execution only in a build with the ZURERA_TEE_MOCK option (the ci
// preset); the scenario is skipped in other builds.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, ollama, openai, streamedChat } from './clients.mjs';
import { eventually, scenario, skipScenario, teeMockBuild } from './runner.mjs';
import { startSwarm } from './swarm_support.mjs';

const kFromBravo = 'Reply from bravo';
const kFromCharlie = 'Reply from charlie, in trusted execution';

// Waits until `peer` lists `model` as held by `count` peers.
function heldBy(peer, model, count) {
  return eventually(async () => {
    const entry = (await ollama(peer).list()).models.find((m) => m.name === model);
    return entry?._peer_count === count ? entry : null;
  }, `${peer.name} to list ${model} from ${count} peers`, 60_000);
}

test('a provider in trusted execution ranks first; a consumer can require one', async (t) => {
  if (!teeMockBuild) {
    skipScenario(t, 'needs a build with the ZURERA_TEE_MOCK option (the ci preset)');
    return;
  }
  await scenario('swarm_ranking', async (run) => {
    const [alpha, , , delta] = await startSwarm(run, [
      ['alpha', [], 'Reply from alpha'],
      ['bravo', [{ name: 'ranked-chat', loaded: true }, { name: 'plain-chat', loaded: true }], kFromBravo],
      ['charlie', [{ name: 'ranked-chat', loaded: true }], kFromCharlie, { env: { ZURERA_TEE_MOCK: '1' } }],
      ['delta', [], 'Reply from delta', { env: { ZURERA_REQUIRE_TEE: '1' } }],
    ]);
    for (const consumer of [alpha, delta]) {
      await heldBy(consumer, 'ranked-chat', 2);
      await heldBy(consumer, 'plain-chat', 1);
    }

    // Charlie, in trusted execution, is chosen over bravo, every time.
    const client = openai(alpha);
    for (let i = 0; i < 3; ++i) assert.equal(await chatText(client, 'ranked-chat'), kFromCharlie);
    const streamed = await streamedChat(client, 'ranked-chat');
    assert.equal(streamed.error, null, String(streamed.error));
    assert.equal(streamed.text, kFromCharlie);
    assert.equal(await chatText(client, 'plain-chat'), kFromBravo);

    // Delta requires trusted execution: charlie serves it, and bravo's model is out of its reach.
    const strict = openai(delta);
    assert.equal(await chatText(strict, 'ranked-chat'), kFromCharlie);
    const refused = await chatText(strict, 'plain-chat').catch((e) => e);
    assert.ok(refused instanceof Error, `plain-chat was answered: ${JSON.stringify(refused)}`);
    assert.match(String(refused.message), /No swarm peers for model plain-chat/);
  });
});
