// A swarm consumer killed while it reads a long streamed reply. Its
// connection to the provider closes with its process, and it had taken part
// of the reply already, so it will never ask for the request again: the
// provider stops reading the reply at once and closes its server's
// connection, so the server can stop generating.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { scenario } from './runner.mjs';
import { killedWhileReading, seesModels, slowReply, startSwarm } from './swarm_support.mjs';

const kLetGo = 20_000;  // how soon the provider's server connection closes once the consumer is killed
const kModel = 'ann-chat';
const kReply = 'Reply from Ann';

test('a swarm consumer killed mid-reply costs its provider no more generation', () => scenario('swarm_consumer_killed', async (run) => {
  const [, bob] = await startSwarm(run, [
    ['ann', [{ name: kModel, loaded: true }], kReply],
    ['bob', [], 'unused'],
  ]);
  const { fakes } = run;
  await seesModels(bob, [kModel], 60_000);
  assert.equal(await chatText(openai(bob), kModel), kReply);

  // Ann's server says a word every 400 ms for a minute.
  const words = Array.from({ length: 150 }, (_, i) => `word${i} `);
  await slowReply(fakes, 0, kModel, words, 400);
  const from = fakes.child.lines.length;
  let begun;
  const reading = new Promise((resolve) => { begun = resolve; });
  const stream = streamedChat(openai(bob), kModel, { onText: () => begun(), ms: 120_000 });
  await reading;

  const after = await killedWhileReading(fakes, bob, 0, from);
  assert.ok(after < kLetGo, `Ann's server connection for Bob's reply closed ${after} ms after Bob was killed`);
  await stream;
}));
