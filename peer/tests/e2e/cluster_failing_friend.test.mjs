// Friends of a cluster whose server fails every chat while its model list
// still answers. Ann, Bob and Eve lend `shared-chat`; Cat asks for it with the
// official openai client. The server of the friend Cat's requests go to fails
// every chat, first with a 500, then (another friend's, while the first still
// ranks behind, answering again) by cutting every stream after its first event: its first
// failure ranks it behind the friends that have not failed, so Cat's next
// requests go to another friend's session (opened through the lobby when Cat
// has none), at most the first two fail, and no request runs twice.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import OpenAI from 'openai';

import { messages } from './clients.mjs';
import { chatsRead, cutAfterFirstEvent, kBroken, kChatPath, kCluster, knowsProviders, replyOf } from './failing_servers.mjs';
import { scenario } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kModel = 'shared-chat';
const kWhileBroken = 20;
const names = ['ann', 'bob', 'eve'];

async function ask(peer, stream) {
  const client = new OpenAI({ baseURL: `${peer.url}/v1`, apiKey: 'not-needed', maxRetries: 0, timeout: 30_000 });
  try {
    const reply = await client.chat.completions.create({ model: kModel, messages, stream });
    let text = '';
    if (stream) {
      for await (const part of reply) text += part.choices[0]?.delta?.content ?? '';
    } else {
      text = reply.choices[0].message.content;
    }
    return { text, error: null };
  } catch (e) {
    return { text: '', error: e };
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

  const callsOf = () => chatsRead(fakes, names.keys());
  const failures = [
    { name: 'a 500', stream: false, break: { fail_path: kChatPath, status: 500, json: kBroken } },
    { name: 'a stream cut after its first event', stream: true, break: cutAfterFirstEvent(kModel) },
  ];
  const seen = [];
  for (const failure of failures) {
    const start = await callsOf();
    const probe = await ask(cat, false);
    assert.equal(probe.error, null, String(probe.error));
    const preferred = (await callsOf()).findIndex((n, i) => n > start[i]);
    await fakes.command({ llm: preferred, ...failure.break });
    const fromCalls = await callsOf();
    const failed = [];
    for (let i = 0; i < kWhileBroken; ++i) {
      const { error } = await ask(cat, failure.stream);
      if (error) failed.push(i);
    }
    const calls = (await callsOf()).map((n, i) => n - fromCalls[i]);
    console.log(`${names[preferred]}'s server failing with ${failure.name}: ${failed.length} of ${kWhileBroken} requests failed (${failed.join(', ')}); upstream calls ${calls.join(', ')}`);
    seen.push({ failure, failed, calls });
    // It answers again, still ranking behind (for 30 s, or until a reply of it comes whole).
    await fakes.command({ llm: preferred, clear_failures: true, chat_pieces: [] });
  }
  // Every way is tried before any is judged: each says what it saw.
  for (const { failure, failed, calls } of seen) {
    assert.ok(failed.length <= 2 && failed.every((i) => i < 2), `${failure.name}: requests failed: ${failed.join(', ')}`);
    assert.equal(calls.reduce((a, b) => a + b, 0), kWhileBroken, `${failure.name}: one upstream call per request`);
  }
}));
