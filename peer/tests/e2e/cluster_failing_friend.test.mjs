// Friends of a cluster whose server fails every chat while its model list
// still answers. Ann, Bob and Eve lend `shared-chat`; Cat asks for it with the
// official openai client. The server of the friend Cat's requests go to fails
// every chat, first with a 500, then (another friend's, while the first still
// ranks behind, answering again) by cutting every stream after its first event: its first
// failure ranks it behind the friends that have not failed, so Cat's next
// requests go to another friend's session (opened through the lobby when Cat
// has none), at most the first two fail, and no request runs twice.
import { test } from 'node:test';

import { messages, openai } from './clients.mjs';
import { assertFewFailed, cutAfterFirstEvent, failPreferredInTurn, kBroken, kChatPath, kCluster, knowsProviders, replyOf } from './failing_servers.mjs';
import { scenario } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kModel = 'shared-chat';
const names = ['ann', 'bob', 'eve'];

// One chat, whole or streamed, read to its end: the error it ends with (none: null).
async function ask(peer, stream) {
  try {
    const reply = await openai(peer).chat.completions.create({ model: kModel, messages, stream });
    if (stream) for await (const part of reply) void part;
    return { error: null };
  } catch (e) {
    return { error: e };
  }
}

test('a friend whose server fails ranks behind the others for a consumer in a cluster', () => scenario('cluster_failing_friend', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama', 'ollama']);
  for (const [llm, name] of names.entries()) {
    await fakes.command({ llm, models: [{ name: kModel, loaded: true }], reply: replyOf(name) });
  }
  await fakes.command({ llm: 3, models: [] });
  const [, , , cat] = await run.startRegistered([
    ...names.map((name, llm) => [name, { llm, config: kCluster }]),
    ['cat', { llm: 3, config: kCluster }],
  ]);
  await seesModels(cat, [kModel], 60_000);
  await knowsProviders(cat, kModel, names.length);

  const failures = [
    { name: 'a 500', stream: false, break: { fail_path: kChatPath, status: 500, json: kBroken } },
    { name: 'a stream cut after its first event', stream: true, break: cutAfterFirstEvent(kModel) },
  ];
  const seen = await failPreferredInTurn(fakes, [...names.keys()], (stream) => ask(cat, stream), failures,
    (preferred) => names[preferred]);
  // Every way is tried before any is judged: each says what it saw.
  assertFewFailed(seen);
}));
