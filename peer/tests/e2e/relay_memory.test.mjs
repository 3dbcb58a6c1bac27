// Memory after large replies: a provider whose server streams 10 MB replies
// (ten events of 1 MB), asked for 32 at once by a local application (the
// local road) and then for 8 at once by a consumer of its swarm (the remote
// road, the consumer relaying what the provider relayed from its server; the
// end-to-end sealing makes it slow). Once the replies are done, each peer
// goes back near the memory it had before them.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { openai } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { seesModels, startSwarm } from './swarm_support.mjs';

const kModel = 'big-chat';
const kEvents = 10;
// The text of each event: words of 9 letters and a space, about 1 MB.
const kEventText = 'abcdefghi '.repeat(104_858);
const kLocalAtOnce = 32;
const kRemoteAtOnce = 8;
// How far above its memory before the replies an idle peer may stay (MB).
const kNearStartMb = 32;

const rssMb = (peer) => {
  const status = readFileSync(`/proc/${peer.child.proc.pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) / 1024;
};

// The server's streamed reply: kEvents events of kEventText each.
function bigStream(fakes, llm) {
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({
    id: 'chatcmpl-big', object: 'chat.completion.chunk', created: 0, model: kModel, choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
  const pieces = [chunk({ role: 'assistant', content: '' }), ...Array.from({ length: kEvents }, () => chunk({ content: kEventText })),
    chunk({}, 'stop'), 'data: [DONE]\n\n'];
  return fakes.command({ llm, chat_pieces: pieces });
}

// Asks `peer` for `count` streamed replies at once and checks each is whole.
async function bigReplies(peer, count) {
  const client = openai(peer);
  const lengths = await Promise.all(Array.from({ length: count }, async () => {
    const stream = await client.chat.completions.create({
      model: kModel, messages: [{ role: 'user', content: 'hi' }], stream: true,
    }, { timeout: 120_000 });
    let length = 0;
    for await (const part of stream) length += part.choices[0]?.delta?.content?.length ?? 0;
    return length;
  }));
  assert.deepEqual(new Set(lengths), new Set([kEvents * kEventText.length]), 'a reply was not whole');
}

// Waits until every peer is back within kNearStartMb of where it started; the
// memory each reached is in the message when one does not get there.
async function backNearStart(peers, before, road, count) {
  const after = new Map();
  try {
    await eventually(() => peers.every((p) => {
      after.set(p.name, rssMb(p));
      return after.get(p.name) <= before.get(p.name) + kNearStartMb;
    }), `every peer back near its start after the ${road} road`, 30_000);
  } finally {
    console.log(`${road} road, ${count} replies of 10 MB: ` +
      peers.map((p) => `${p.name} ${before.get(p.name).toFixed(1)} -> ${after.get(p.name)?.toFixed(1)} MB`).join(', '));
  }
}

test('peers give back the memory of large relayed replies', () => scenario('relay_memory', async (run) => {
  const [consumer, provider] = await startSwarm(run, [
    ['consumer', [], 'unused'],
    ['provider', [{ name: kModel, loaded: true }], 'unused'],
  ]);
  await bigStream(run.fakes, 1);
  await seesModels(consumer, [kModel], 60_000);
  const before = new Map([consumer, provider].map((p) => [p.name, rssMb(p)]));

  await bigReplies(provider, kLocalAtOnce);
  await backNearStart([provider], before, 'local', kLocalAtOnce);

  await bigReplies(consumer, kRemoteAtOnce);
  await backNearStart([consumer, provider], before, 'remote', kRemoteAtOnce);
}));
