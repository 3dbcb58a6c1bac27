// Local only: one peer set up through its client API with an Ollama and an
// OpenAI-compatible server attached; the official clients get their replies
// whole and streamed, with tools and through the Responses API, and every
// reply is a "local" transaction in the peer's store.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, messages, modelIds, ollama, ollamaStream, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';

const kOllamaReply = 'Hello from the Ollama server';
const kOpenAiReply = 'Hello from the OpenAI-compatible server';
const tools = [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } } }];

test('a local application is answered by the attached servers through the official clients', () => scenario('local', async (run) => {
  const fakes = await run.startFakes(['ollama', 'openai']);
  await fakes.command({ llm: 0, models: [{ name: 'llama-local', loaded: true }], reply: kOllamaReply });
  await fakes.command({ llm: 1, models: [{ name: 'gpt-local', loaded: true }], reply: kOpenAiReply });
  await fakes.command({ llm: 1, tool_call: { name: 'get_weather', arguments: '{"city":"Oslo"}' } });
  const peer = await run.startPeer('solo', { llm: [0, 1] });

  // Before setup the clients are told so.
  const early = await modelIds(openai(peer)).catch((e) => e);
  assert.equal(early.status, 503);
  assert.match(early.message, /Setup not complete/);

  await peer.register();
  const client = openai(peer);
  // The registry's first catalogue may still be on its way when setup completes
  // (the model list answers 502 "no catalog" until then).
  const listed = await eventually(async () => (await modelIds(client)).sort(), 'the local catalogue');
  assert.deepEqual(listed, ['gpt-local', 'llama-local']);

  assert.equal(await chatText(client, 'gpt-local'), kOpenAiReply);
  assert.equal(await chatText(client, 'llama-local'), kOllamaReply);
  for (const model of ['gpt-local', 'llama-local']) {
    const streamed = await streamedChat(client, model);
    assert.equal(streamed.error, null, `${model}: ${streamed.error}`);
    assert.equal(streamed.text, model === 'gpt-local' ? kOpenAiReply : kOllamaReply);
  }

  const called = await client.chat.completions.create({ model: 'gpt-local', messages, tools });
  assert.equal(called.choices[0].finish_reason, 'tool_calls');
  assert.deepEqual(called.choices[0].message.tool_calls[0].function, { name: 'get_weather', arguments: '{"city":"Oslo"}' });

  const response = await client.responses.create({ model: 'gpt-local', input: 'hi' });
  assert.equal(response.status, 'completed');
  assert.equal(response.output_text, kOpenAiReply);
  const streamedResponse = await client.responses.stream({ model: 'llama-local', input: 'hi' }).finalResponse();
  assert.equal(streamedResponse.output_text, kOllamaReply);

  const local = ollama(peer);
  assert.deepEqual((await local.list()).models.map((m) => m.name).sort(), ['gpt-local', 'llama-local']);
  assert.equal((await local.chat({ model: 'llama-local', messages })).message.content, kOllamaReply);
  assert.deepEqual(await ollamaStream(await local.chat({ model: 'gpt-local', messages, stream: true })), { text: kOpenAiReply, done: true });
  assert.deepEqual(await ollamaStream(await local.generate({ model: 'llama-local', prompt: 'hi', stream: true }), 'response'),
    { text: kOllamaReply, done: true });

  // Ten replies, each a "local" transaction of this peer with the server's token counts.
  const rows = await eventually(async () => {
    const listed = await peer.transactions();
    return listed.length >= 10 ? listed : null;
  }, 'the usage records');
  assert.equal(rows.length, 10);
  for (const row of rows) assert.deepEqual([row.role, row.consumer_peer_id, row.total_tokens], ['local', peer.peerId, 18]);
  assert.deepEqual([...new Set(rows.map((r) => r.model))].sort(), ['gpt-local', 'llama-local']);
}));
