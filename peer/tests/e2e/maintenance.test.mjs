// Maintenance: a provider whose swarm membership is paused (not accepting
// jobs) stays a member and still tells the swarm what it holds, but its models
// are not offered to the others; its status says so, a consumer's client is
// refused, and its own applications are still served.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, messages, modelIds, openai } from './clients.mjs';
import { scenario } from './runner.mjs';
import { kSwarm, startSwarm } from './swarm_support.mjs';

test('a provider in maintenance is not offered to the swarm', () => scenario('maintenance', async (run) => {
  const [alpha, echo] = await startSwarm(run, [
    ['alpha', [{ name: 'alpha-chat', loaded: true }], 'Reply from alpha'],
    ['echo', [{ name: 'echo-chat', loaded: true }], 'Reply from echo', { swarmFields: { accepting_jobs: false } }],
  ]);
  const swarm = (await echo.status()).swarms.find((s) => s.swarm_id === kSwarm);
  assert.equal(swarm.accepting_jobs, false);

  // Only once alpha has taken in echo's announcement does the list below say anything.
  await alpha.child.line((l) => l.includes(`received catalog from ${echo.peerId}`));
  const client = openai(alpha);
  assert.deepEqual(await modelIds(client), ['alpha-chat']);
  const refused = await client.chat.completions.create({ model: 'echo-chat', messages }).catch((e) => e);
  assert.equal(refused.status, 502, String(refused));
  assert.match(refused.message, /No network advertises model echo-chat/);
  assert.deepEqual(await echo.transactions(), []);
  assert.equal(await chatText(openai(echo), 'echo-chat'), 'Reply from echo');
}));
