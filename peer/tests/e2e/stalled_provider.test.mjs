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
import { chatsRead, replyOf, startTwoLenders } from './failing_servers.mjs';
import { scenario, sleep } from './runner.mjs';

const kModel = 'shared-chat';
const kAsking = 20_000;   // how long a consumer asks, once the server stalls
const kOtherFrom = 10_000; // requests sent from then on go to the other provider
// A request still unanswered this long after the asking ended is lost (one
// to the other provider is answered in milliseconds, or within seconds on a
// loaded machine): the scenario stops waiting for it.
const kGrace = 8_000;
const kChatPaths = ['/v1/chat/completions', '/api/chat'];
const names = ['ann', 'eve'];
const replies = names.map(replyOf);

// One chat, whole or streamed: the text it got, or why it failed.
async function ask(peer, at, stream, signal) {
  const client = openai(peer);
  try {
    // A stream's head may come at once: the signal bounds its body too.
    const options = { signal };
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

// `consumer` asks once to learn which provider it prefers, then that
// provider's server stalls while the consumer asks every second for
// kAsking: the answers, and the chats each server read meanwhile.
async function stallPreferred(fakes, consumer) {
  const first = await ask(consumer, 0, false, AbortSignal.timeout(30_000));
  const stalled = replies.indexOf(first.text);
  assert.ok(stalled >= 0, `${consumer.name}'s first request: ${first.text}`);
  for (const path of kChatPaths) await fakes.command({ llm: stalled, fail_path: path, hang: true });
  const readBefore = await chatsRead(fakes, names.keys(), kChatPaths);
  const asksBefore = (await fakes.frames('requestpeerconnect')).length;
  const stalledAt = Date.now();
  const asked = [];
  const giveUp = new AbortController();
  for (let i = 0; Date.now() - stalledAt < kAsking; ++i) {
    asked.push(ask(consumer, Date.now() - stalledAt, i % 2 === 1, giveUp.signal));
    await sleep(stalledAt + (i + 1) * 1_000 - Date.now());
  }
  const stopWaiting = setTimeout(() => giveUp.abort(), kGrace);
  const answers = await Promise.all(asked);
  clearTimeout(stopWaiting);
  const read = (await chatsRead(fakes, names.keys(), kChatPaths)).map((n, i) => n - readBefore[i]);
  const asks = (await fakes.frames('requestpeerconnect')).length - asksBefore;
  await fakes.command({ llm: stalled, clear_failures: true });
  return { stalled, answers, read, asks };
}

function check(consumer, { stalled, answers, read }) {
  const other = replies[1 - stalled];
  const late = answers.filter((a) => a.at >= kOtherFrom);
  assert.ok(late.length >= 8, `${consumer.name} sent ${late.length} requests from ${kOtherFrom} ms on`);
  assert.deepEqual(late.map((a) => a.text), late.map(() => other), `${consumer.name}'s requests sent from ${kOtherFrom} ms on`);
  // No request was sent twice: each reached one server once.
  assert.equal(read[0] + read[1], answers.length, `${consumer.name}: chats read by the servers`);
}

function report(consumer, { stalled, answers, read, asks }) {
  const other = replies[1 - stalled];
  const lost = answers.filter((a) => a.text !== other);
  console.log(`${consumer.name}: ${names[stalled]}'s server stalled; ${lost.length} of ${answers.length} requests ` +
              `not answered by ${names[1 - stalled]} (sent at ${lost.map((a) => `${(a.at / 1000).toFixed(1)} s`).join(', ')}); ` +
              `chats read by ${names[stalled]}'s server ${read[stalled]}, by ${names[1 - stalled]}'s ${read[1 - stalled]}; ` +
              `connection requests to the lobby ${asks}`);
}

test('a provider whose server stalls is passed over within seconds, in a swarm and in a cluster', () => scenario('stalled_provider', async (run) => {
  const { fakes, cat, dan } = await startTwoLenders(run, kModel);

  // Both networks are tried before either is judged: each says what it saw.
  const inSwarm = await stallPreferred(fakes, dan);
  const inCluster = await stallPreferred(fakes, cat);
  report(dan, inSwarm);
  report(cat, inCluster);
  check(dan, inSwarm);
  check(cat, inCluster);
}));
