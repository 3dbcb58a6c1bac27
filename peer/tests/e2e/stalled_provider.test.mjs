// A provider whose server takes chats and never answers them (a hung GPU, a
// runner stuck loading) while its model list and health check still answer.
// Ann and Eve lend `shared-chat` to their swarm and their cluster; Dan asks
// in the swarm and Cat in the cluster, each a request a second without
// waiting for the last. The server of the provider a consumer prefers stalls:
// a request that has waited for its reply to begin well beyond what that
// provider's replies take puts it behind the other for new requests, so every
// request sent from 10 s on is answered by the other provider; no request is
// sent twice (the stalled server gets only the requests sent to it before).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { messages, openai } from './clients.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kModel = 'shared-chat';
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kAsking = 20_000;   // how long a consumer asks, once the server stalls
const kOtherFrom = 10_000; // requests sent from then on go to the other provider
const kClientBound = 25_000;
const kChatPaths = ['/v1/chat/completions', '/api/chat'];
const names = ['ann', 'eve'];
const replies = ['Reply from Ann', 'Reply from Eve'];

// One chat, whole or streamed: the text it got, or why it failed.
async function ask(peer, at, stream) {
  const client = openai(peer);
  try {
    // A stream's head may come at once: the signal bounds its body too.
    const options = { timeout: kClientBound, signal: AbortSignal.timeout(kClientBound) };
    if (!stream) {
      const reply = await client.chat.completions.create({ model: kModel, messages }, options);
      return { at, text: reply.choices[0].message.content };
    }
    const parts = await client.chat.completions.create({ model: kModel, messages, stream: true }, options);
    let text = '';
    for await (const part of parts) text += part.choices[0]?.delta?.content ?? '';
    return { at, text };
  } catch (e) {
    return { at, text: `failed: ${e.message}` };
  }
}

// The chats the server of each provider has read so far.
async function chatsRead(fakes) {
  const counts = [];
  for (const llm of names.keys()) {
    let n = 0;
    for (const path of kChatPaths) n += await fakes.requests(llm, path);
    counts.push(n);
  }
  return counts;
}

// `consumer` asks once to learn which provider it prefers, then that
// provider's server stalls while the consumer asks every second for
// kAsking: the answers, and the chats each server read meanwhile.
async function stallPreferred(fakes, consumer) {
  const first = await ask(consumer, 0, false);
  const stalled = replies.indexOf(first.text);
  assert.ok(stalled >= 0, `${consumer.name}'s first request: ${first.text}`);
  for (const path of kChatPaths) await fakes.command({ llm: stalled, fail_path: path, hang: true });
  const readBefore = await chatsRead(fakes);
  const stalledAt = Date.now();
  const asked = [];
  for (let i = 0; Date.now() - stalledAt < kAsking; ++i) {
    asked.push(ask(consumer, Date.now() - stalledAt, i % 2 === 1));
    await sleep(stalledAt + (i + 1) * 1_000 - Date.now());
  }
  const answers = await Promise.all(asked);
  const read = (await chatsRead(fakes)).map((n, i) => n - readBefore[i]);
  await fakes.command({ llm: stalled, clear_failures: true });
  return { stalled, answers, read };
}

function check(consumer, { stalled, answers, read }) {
  const other = replies[1 - stalled];
  const late = answers.filter((a) => a.at >= kOtherFrom);
  assert.ok(late.length >= 8, `${consumer.name} sent ${late.length} requests from ${kOtherFrom} ms on`);
  assert.deepEqual(late.map((a) => a.text), late.map(() => other), `${consumer.name}'s requests sent from ${kOtherFrom} ms on`);
  // No request was sent twice: each reached one server once.
  assert.equal(read[0] + read[1], answers.length, `${consumer.name}: chats read by the servers`);
}

function report(consumer, { stalled, answers, read }) {
  const other = replies[1 - stalled];
  const lost = answers.filter((a) => a.text !== other);
  console.log(`${consumer.name}: ${names[stalled]}'s server stalled; ${lost.length} of ${answers.length} requests ` +
              `not answered by ${names[1 - stalled]} (sent at ${lost.map((a) => `${(a.at / 1000).toFixed(1)} s`).join(', ')}); ` +
              `chats read by ${names[stalled]}'s server ${read[stalled]}, by ${names[1 - stalled]}'s ${read[1 - stalled]}`);
}

test('a provider whose server stalls is passed over within seconds, in a swarm and in a cluster', () => scenario('stalled_provider', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama', 'ollama']);
  for (const [llm, name] of names.entries()) {
    await fakes.command({ llm, models: [{ name: kModel, loaded: true }, { name: `${name}-chat`, loaded: true }], reply: replies[llm] });
  }
  await fakes.command({ llm: 2, models: [] });
  await fakes.command({ llm: 3, models: [] });
  const provider = { swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' } };
  const [, , cat, dan] = await run.startRegistered([
    ['ann', { llm: 0, ...provider }],
    ['eve', { llm: 1, ...provider }],
    ['cat', { llm: 2, config: kCluster }],
    ['dan', { llm: 3, swarm: kSwarm }],
  ]);
  for (const peer of [cat, dan]) await seesModels(peer, ['ann-chat', 'eve-chat', kModel], 60_000);
  for (const peer of [cat, dan]) {
    await eventually(async () => {
      const entry = ((await peer.status()).network_models ?? []).find((m) => m.name === kModel);
      // A swarm lists the providers; a cluster's lobby counts them.
      return (entry?._peers?.length || entry?._clusters?.[0]?.peer_count) === 2;
    }, `${peer.name} to know both providers of ${kModel}`, 60_000);
  }

  // Both networks are tried before either is judged: each says what it saw.
  const inSwarm = await stallPreferred(fakes, dan);
  const inCluster = await stallPreferred(fakes, cat);
  report(dan, inSwarm);
  report(cat, inCluster);
  check(dan, inSwarm);
  check(cat, inCluster);
}));
