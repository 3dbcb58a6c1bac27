// A schedule window closing: the provider's swarm membership is scheduled for
// a window that closes a minute after it starts. While it is open the
// consumer is served; once the network scheduler has seen it close, the
// provider has left the swarm and its model is gone from the consumer's list.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, modelIds, openai } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { kSwarm, seesModels, startSwarm } from './swarm_support.mjs';

const hhmm = (date) => date.toISOString().slice(11, 16);

test('a provider leaves the swarm when its schedule window closes', () => scenario('schedule', async (run) => {
  // The peers' local time is UTC. The scheduler's first pass comes a minute
  // after the peer starts: the window is open before it and closed at it.
  const now = Date.now();
  const window = { schedule_enabled: true, schedule_start: hhmm(new Date(now - 2 * 3600_000)), schedule_end: hhmm(new Date(now + 60_000)) };
  const [alpha, golf] = await startSwarm(run, [
    ['alpha', [{ name: 'alpha-chat', loaded: true }], 'Reply from alpha', { env: { TZ: 'UTC' } }],
    ['golf', [{ name: 'golf-chat', loaded: true }], 'Reply from golf', { env: { TZ: 'UTC' }, swarmFields: window }],
  ]);
  await seesModels(alpha, ['golf-chat']);
  const client = openai(alpha);
  assert.equal(await chatText(client, 'golf-chat'), 'Reply from golf');
  assert.equal((await golf.status()).swarms.find((s) => s.swarm_id === kSwarm).connected, true);

  await eventually(async () => (await golf.status()).swarms.find((s) => s.swarm_id === kSwarm).connected === false,
    'golf\'s window to close', 100_000);
  await eventually(async () => !(await modelIds(client)).includes('golf-chat'), 'golf-chat to leave alpha\'s list');
  const refused = await client.chat.completions.create({ model: 'golf-chat', messages: [{ role: 'user', content: 'hi' }] }).catch((e) => e);
  assert.equal(refused.status, 502, String(refused));
}));
