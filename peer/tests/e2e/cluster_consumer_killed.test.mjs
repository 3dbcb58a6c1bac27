// A friend killed while it reads a long streamed reply of a lender. Its data
// channel says nothing more, though the lender's own transport still takes
// in what it sends: the lender's heartbeat counts the friend's silence all
// the same, closes the channel after its time-out, and stops reading the
// reply, closing its server's connection so the server can stop generating.
// Another friend that reads the same long reply meanwhile, for longer than
// the time-out, is heard through its own pings and keeps reading.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { scenario } from './runner.mjs';
import { killedWhileReading, seesModels, slowReply } from './swarm_support.mjs';

const kLetGo = 20_000;  // how soon the lender's server connection closes once the friend is killed
const kCatReads = 22_000;  // how long the live friend reads: longer than the channel's 15 s time-out
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kModel = 'ann-chat';
const kReply = 'Reply from Ann';

test('a friend killed mid-reply costs its lender no more than the channel\'s time-out of generation', () => scenario('cluster_consumer_killed', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: kModel, loaded: true }], reply: kReply });
  await fakes.command({ llm: 1, models: [] });
  await fakes.command({ llm: 2, models: [] });
  const [, bob, cat] = await run.startRegistered([
    ['ann', { llm: 0, config: kCluster }],
    ['bob', { llm: 1, config: kCluster }],
    ['cat', { llm: 2, config: kCluster }],
  ]);
  // Each friend's session to Ann is up.
  for (const friend of [bob, cat]) {
    await seesModels(friend, [kModel], 60_000);
    assert.equal(await chatText(openai(friend), kModel), kReply, friend.name);
  }

  // Ann's server says a word every 400 ms for a minute: four times the time-out.
  const words = Array.from({ length: 150 }, (_, i) => `word${i} `);
  await slowReply(fakes, 0, kModel, words, 400);
  const from = fakes.child.lines.length;
  let begun = 0;
  let bothBegun;
  const reading = new Promise((resolve) => { bothBegun = resolve; });
  const streams = [[bob, 120_000], [cat, kCatReads]].map(([friend, ms]) => {
    let seen = false;
    const onText = () => {
      if (seen) return;
      seen = true;
      if (++begun === 2) bothBegun();
    };
    return streamedChat(openai(friend), kModel, { onText, ms });
  });
  await reading;

  const after = await killedWhileReading(fakes, bob, 0, from);
  assert.ok(after < kLetGo, `Ann's server connection for Bob's reply closed ${after} ms after Bob was killed`);

  // Cat, alive all along, reads on until her own client lets the reply go.
  const catStream = await streams[1];
  assert.ok(catStream.aborted, `Cat's reply ended before her client let it go: ${catStream.error}`);
  const catWords = catStream.text.split(' ').length - 1;
  assert.ok(words.join('').startsWith(catStream.text) && catWords >= 40, `Cat read ${catWords} words`);
  // Only Bob's reply was let go by Ann.
  const abandoned = fakes.child.lines.slice(from).filter((l) => l.startsWith('abandoned='));
  assert.equal(abandoned.length, 1, abandoned.join('\n'));
  await streams[0];
}));
