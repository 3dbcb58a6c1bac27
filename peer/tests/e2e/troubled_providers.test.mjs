// Providers in trouble in ways a first byte does not show. Ann and Eve lend
// `shared-chat` to a swarm and a cluster; Dan asks in the swarm, Cat in the
// cluster, with the official `openai` client.
//
// First one provider's server fails a chat and is mended at once, while the
// other's fails every chat: twenty requests 0.3 s apart. Both rank behind
// after their first failures; of the two, the one whose failure is older is
// chosen, serves, and takes the rest, so at most the first two requests fail.
//
// Then the server of the provider a consumer prefers sends a reply's first
// event and then nothing (a GPU stuck after the prompt), or in the swarm
// drips a byte every 20 s after it, while the consumer asks every second
// with streamed requests whose clients give up after 10 s: a reply that has
// gone quiet far longer than its provider's replies usually pause puts that
// provider behind, so every request sent from 10 s on is answered by the
// other provider.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { messages, openai } from './clients.mjs';
import { chatsRead, kBroken, replyOf, startTwoLenders } from './failing_servers.mjs';
import { scenario, sleep } from './runner.mjs';

const kModel = 'shared-chat';
const kChatPath = '/v1/chat/completions';
const kRequests = 20;
const kAsking = 20_000;  // how long a consumer asks while the server is quiet
const kGiveUp = 10_000;  // how long each of those clients waits
const kOtherFrom = 10_000;  // requests sent from then on go to the other provider
const names = ['ann', 'eve'];
const replies = names.map(replyOf);

// One chat, whole or streamed, given up after `ms`: its text, or why it failed.
async function ask(peer, stream, ms = 30_000) {
  const client = openai(peer);
  const options = { signal: AbortSignal.timeout(ms) };
  try {
    if (!stream) {
      const reply = await client.chat.completions.create({ model: kModel, messages }, options);
      return reply.choices[0].message.content;
    }
    const parts = await client.chat.completions.create({ model: kModel, messages, stream: true }, options);
    let text = '';
    for await (const part of parts) text += part.choices[0]?.delta?.content ?? '';
    return text;
  } catch (e) {
    return `failed: ${e.message}`;
  }
}

// The server (index) that answers `consumer` now.
async function preferredBy(fakes, consumer) {
  const before = await chatsRead(fakes, names.keys());
  const text = await ask(consumer, false);
  assert.ok(replies.includes(text), `${consumer.name}'s probe: ${text}`);
  return (await chatsRead(fakes, names.keys())).findIndex((n, i) => n > before[i]);
}

// The preferred server fails one chat and is mended; the other fails every
// chat. Which of kRequests requests (0.3 s apart) failed.
async function mendedBesideBroken(fakes, consumer) {
  const mended = await preferredBy(fakes, consumer);
  for (const llm of names.keys()) await fakes.command({ llm, fail_path: kChatPath, status: 500, json: kBroken });
  const failed = [];
  for (let i = 0; i < kRequests; ++i) {
    const started = Date.now();
    if (!replies.includes(await ask(consumer, i % 2 === 1))) failed.push(i);
    if (i === 0) await fakes.command({ llm: mended, clear_failures: true });
    await sleep(300 - (Date.now() - started));
  }
  await fakes.command({ llm: 1 - mended, clear_failures: true });
  console.log(`${consumer.name}: ${names[mended]} failed a chat and was mended, ${names[1 - mended]} failed every chat: ` +
              `${failed.length} of ${kRequests} requests failed (${failed.join(', ')})`);
  return { name: `${consumer.name}: one mended, one broken`, failed };
}

// The first event of a chat completion stream.
function firstEvent() {
  const event = { id: 'q', object: 'chat.completion.chunk', created: 0, model: kModel, choices: [{ index: 0, delta: { role: 'assistant', content: 'Hel' }, finish_reason: null }] };
  return `data: ${JSON.stringify(event)}\n\n`;
}

// The preferred server goes quiet after its first event (`quiet`: the fakes'
// command) while `consumer` asks every second for kAsking: the answers.
async function quietPreferred(fakes, consumer, what, quiet) {
  const stuck = await preferredBy(fakes, consumer);
  await fakes.command({ llm: stuck, chat_pieces: [firstEvent()], hang: true, ...quiet });
  const start = Date.now();
  const asked = [];
  for (let i = 0; Date.now() - start < kAsking; ++i) {
    const at = Date.now() - start;
    asked.push(ask(consumer, true, kGiveUp).then((text) => ({ at, text })));
    await sleep(start + (i + 1) * 1_000 - Date.now());
  }
  const answers = await Promise.all(asked);
  await fakes.command({ llm: stuck, chat_pieces: [] });
  const other = replies[1 - stuck];
  const elsewhere = answers.filter((a) => a.text !== other);
  console.log(`${consumer.name}: ${names[stuck]}'s server ${what}: ${elsewhere.length} of ${answers.length} requests ` +
              `not answered by ${names[1 - stuck]} (sent at ${elsewhere.map((a) => `${(a.at / 1000).toFixed(0)} s`).join(', ')})`);
  return { name: `${consumer.name}: ${what}`, answers, other };
}

test('providers that fail again and replies gone quiet are passed over; a mended provider is taken back', () => scenario('troubled_providers', async (run) => {
  const { fakes, cat, dan } = await startTwoLenders(run, kModel);

  // Every case is tried before any is judged: each says what it saw.
  const mended = [];
  for (const consumer of [dan, cat]) mended.push(await mendedBesideBroken(fakes, consumer));
  const quiet = [
    await quietPreferred(fakes, dan, 'went quiet after its first event', {}),
    await quietPreferred(fakes, dan, 'dripped a byte every 20 s after its first event', { drip: ' ', drip_ms: 20_000, drips: 30 }),
    await quietPreferred(fakes, cat, 'went quiet after its first event', {}),
  ];

  for (const { name, failed } of mended) {
    assert.ok(failed.length <= 2 && failed.every((i) => i < 2), `${name}: requests failed: ${failed.join(', ')}`);
  }
  for (const { name, answers, other } of quiet) {
    const late = answers.filter((a) => a.at >= kOtherFrom);
    assert.deepEqual(late.map((a) => a.text), late.map(() => other), `${name}: requests sent from ${kOtherFrom} ms on`);
  }
}));
