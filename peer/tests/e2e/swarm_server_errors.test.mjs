// Five providers of one model, and a consumer asking for it with the official
// openai client. First the server of the provider it prefers fails every chat
// (out of memory, a broken model file) while its model list still says
// loaded: its first failure ranks it behind the providers that have not
// failed, so the next requests go to them, and no request runs twice. The
// same for a server that fails any other way: it cuts every stream after its
// first event, answers 200 with a body that is no JSON, or streams no event
// (each time the provider preferred then, while the ones before still rank
// behind). Then
// the servers all fail the same way. A server's answer, whatever it says (a
// 400 for a bad request, a 500), is the request's answer: one upstream call,
// and the client gets it at once through the consumer's 502 "Upstream error:
// …" (a streamed one as the stream's error event). Only a request that never
// reached a server (the provider could not connect to its own) goes on to
// another provider, and to three providers at most.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import OpenAI from 'openai';

import { messages } from './clients.mjs';
import { assertFewFailed, cutAfterFirstEvent, failPreferredInTurn, kBroken, kChatPath as kPath, knowsProviders } from './failing_servers.mjs';
import { eventually, scenario } from './runner.mjs';
import { seesModels, startSwarm } from './swarm_support.mjs';

const kModel = 'shared-chat';
const kProviders = ['alpha', 'bravo', 'charlie', 'delta', 'echo'];
// Each server takes this long to answer with its error.
const kAnswerDelayMs = 300;
const kBadRequest = { error: { message: 'temperature must be at most 2', type: 'invalid_request_error' } };

// The consumer's openai client, retrying 502 as many times as told.
function client(peer, maxRetries) {
  return new OpenAI({ baseURL: `${peer.url}/v1`, apiKey: 'not-needed', maxRetries, timeout: 60_000 });
}

// One chat request, whole or streamed: the error it ends with (none: null) and how long it took.
async function ask(peer, { stream, maxRetries }) {
  const started = Date.now();
  try {
    const reply = await client(peer, maxRetries).chat.completions.create({ model: kModel, messages, stream });
    if (stream) for await (const chunk of reply) void chunk;
    return { error: null, ms: Date.now() - started };
  } catch (e) {
    return { error: e, ms: Date.now() - started };
  }
}

test('a failing server ranks its provider behind; a server\'s error is the answer, and a request goes to three providers at most', () => scenario('swarm_server_errors', async (run) => {
  const peers = await startSwarm(run, [
    // A provider that looks at its server's models only every minute does not
    // find it gone before the request of the last case.
    ...kProviders.map((name) => [name, [{ name: kModel, loaded: true }], `Reply from ${name}`, { env: { ZURERA_MODEL_POLL_SECS: '60' } }]),
    ['foxtrot', [{ name: 'foxtrot-chat', loaded: true }], 'Reply from foxtrot'],
  ]);
  const providers = peers.slice(0, kProviders.length);
  const consumer = peers[kProviders.length];
  const fakes = run.fakes;
  await seesModels(consumer, [kModel]);
  await knowsProviders(consumer, kModel, kProviders.length);

  const servers = kProviders.map((_, i) => i);
  const upstreamCalls = () => fakes.requests(servers, kPath);
  const everyServer = (command) => fakes.command({ llm: servers, ...command });

  // The preferred provider (the one a first request goes to) fails every chat
  // in one way: at most the first requests fail, each with one upstream call.
  const failures = [
    { name: 'a 500', stream: false, words: 'Upstream error: upstream 500', break: { fail_path: kPath, status: 500, json: kBroken } },
    { name: 'a stream cut after its first event', stream: true, words: 'Upstream error: ', break: cutAfterFirstEvent(kModel) },
    { name: 'a 200 that is no JSON', stream: false, words: 'LLM server reply is not JSON', break: { fail_path: kPath, status: 200, body: '<html>Bad gateway</html>' } },
    { name: 'a stream with no event', stream: true, words: 'LLM server stream carried no event', break: { fail_path: kPath, status: 200, body: '' } },
  ];
  const seen = await failPreferredInTurn(fakes, servers, (stream) => ask(consumer, { stream, maxRetries: 0 }), failures,
    (preferred) => providers[preferred].name);
  // Every way is tried before any is judged: each says what it saw.
  assertFewFailed(seen);
  for (const { failure, preferred } of seen) {
    await eventually(() => consumer.child.errLines.some((l) => l.includes(`failed at provider ${providers[preferred].peerId}: `) && l.includes(failure.words)),
      `the consumer's line of a request failed by ${failure.name} to name its provider`);
  }

  // Servers that answer with an error: one call for each attempt of the client.
  const answered = [
    { name: '400, whole', status: 400, json: kBadRequest, words: 'temperature must be at most 2', stream: false },
    { name: '400, streamed', status: 400, json: kBadRequest, words: 'temperature must be at most 2', stream: true },
    { name: '500, whole', status: 500, json: kBroken, words: 'the model runner crashed', stream: false },
  ];
  for (const c of answered) {
    await everyServer({ fail_path: kPath, status: c.status, json: c.json, delay_ms: kAnswerDelayMs });
    // The client does not retry a stream's error event: one attempt tells it.
    for (const maxRetries of c.stream ? [0] : [0, 2]) {
      const before = await upstreamCalls();
      const { error, ms } = await ask(consumer, { stream: c.stream, maxRetries });
      const calls = (await upstreamCalls()) - before;
      console.log(`${c.name}, ${maxRetries} retries: ${calls} upstream call(s) in ${ms} ms: ${error?.status} ${error?.message}`);
      assert.ok(error, `${c.name}: the request was answered`);
      assert.ok(error.message.includes('Upstream error: ') && error.message.includes(c.words), `${c.name}: ${error.message}`);
      // A streamed reply has begun (200) when the error comes as its event, which the client does not retry.
      if (!c.stream) assert.equal(error.status, 502, `${c.name}: ${error.message}`);
      assert.equal(calls, c.stream ? 1 : 1 + maxRetries, `${c.name}, ${maxRetries} retries: upstream calls`);
    }
  }

  // Servers nobody can connect to: the request goes on, to three providers in
  // all. It is sent at once, before the providers find their servers gone.
  await everyServer({ clear_failures: true });
  await everyServer({ gone: true });
  const from = providers.map((peer) => peer.child.lines.length);
  const { error, ms } = await ask(consumer, { stream: false, maxRetries: 0 });
  const tried = providers.filter((peer, i) => peer.child.lines.slice(from[i]).some((l) => l.startsWith('Backend POST ')));
  console.log(`servers gone: ${tried.length} provider(s) tried (${tried.map((p) => p.name).join(', ')}) in ${ms} ms: ${error?.status} ${error?.message}`);
  assert.ok(error, 'the request was answered');
  assert.equal(error.status, 502, error.message);
  assert.ok(error.message.includes('Upstream error: connect: '), error.message);
  assert.equal(tried.length, 3);
}));
