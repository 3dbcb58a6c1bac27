// Applications that give up on their requests. Ann and Eve lend
// `shared-chat` to a swarm and a cluster; Dan asks in the swarm, Cat in the
// cluster, with the official `openai` client.
//
// First the server of the provider a consumer prefers hangs for 10 s and then
// answers again, while the consumer sends a request every second whose client
// gives up after 5 s. A request whose client left ends at once at the
// consumer: it no longer makes its provider look stalled, and its provider,
// which left it unanswered past its stall bound, ranks behind for 30 s from
// then and is then tried with one request. So the recovered provider serves
// again about half a minute after its recovery, and no request reaches a
// server twice.
//
// Then a client leaves a long streamed reply (a word every 400 ms) after
// 3.5 s. The consumer records what came up to the cut. In the swarm the
// provider hears of it (it resets the exchange and refuses the next piece),
// closes its server's request within about a second and records the cut
// too; a data channel has no frame that could tell it, so the cluster's
// provider reads its server's reply to the end.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { messages, openai, streamedChat } from './clients.mjs';
import { chatsRead, replyOf, startTwoLenders } from './failing_servers.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { promptReply, slowReply } from './swarm_support.mjs';

const kModel = 'shared-chat';
const kHang = 10_000;  // how long the preferred server hangs
const kGiveUp = 5_000;  // how long each client waits for its answer
// The recovered provider is served again within this of its recovery (30 s
// behind from the last request it left unanswered, sent at most 5 s before
// it recovered, then one request; before, it took minutes).
const kBackWithin = 40_000;
const kLeaveAfter = 3_500;  // a reader of the long reply leaves after this
const kLetGo = 2_500;  // a swarm provider closes its server's request within this of the client leaving
const kChatPaths = ['/v1/chat/completions', '/api/chat'];
const names = ['ann', 'eve'];
const replies = names.map(replyOf);

// One chat, whole or streamed, given up after `ms`: its text, or why it failed.
async function ask(peer, stream, ms) {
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

// The preferred provider's server hangs for kHang and then answers again,
// while `consumer` asks every second (each client gives up after kGiveUp),
// until a request sent after the recovery is answered by that provider (or
// kBackWithin and 15 s more have passed).
async function hangThenRecover(fakes, consumer) {
  const hung = replies.indexOf(await ask(consumer, false, 30_000));
  assert.ok(hung >= 0, `${consumer.name}'s first request`);
  const readBefore = await chatsRead(fakes, names.keys(), kChatPaths);
  for (const path of kChatPaths) await fakes.command({ llm: hung, fail_path: path, hang: true });
  const start = Date.now();
  let recoveredAt = null;
  let backAt = null;  // when the first request it answered after its recovery was sent
  const asked = [];
  for (let i = 0; backAt === null; ++i) {
    const at = Date.now() - start;
    if (recoveredAt === null && at >= kHang) {
      await fakes.command({ llm: hung, clear_failures: true });
      recoveredAt = Date.now() - start;
    }
    if (recoveredAt !== null && at > recoveredAt + kBackWithin + 15_000) break;
    const sentAfterRecovery = recoveredAt !== null;
    asked.push(ask(consumer, i % 2 === 1, kGiveUp).then((text) => {
      if (text === replies[hung] && sentAfterRecovery && backAt === null) backAt = at;
      return { at, text };
    }));
    await sleep(start + (i + 1) * 1_000 - Date.now());
  }
  const answers = await Promise.all(asked);
  const read = (await chatsRead(fakes, names.keys(), kChatPaths)).map((n, i) => n - readBefore[i]);
  const lost = answers.filter((a) => !replies.includes(a.text));
  console.log(`${consumer.name}: ${names[hung]}'s server hung from 0 to ${(recoveredAt / 1000).toFixed(1)} s; ` +
              `${names[hung]} served again a request sent at ${backAt === null ? 'none' : `${(backAt / 1000).toFixed(1)} s`}; ` +
              `${lost.length} of ${answers.length} requests not answered (sent at ` +
              `${lost.map((a) => `${(a.at / 1000).toFixed(0)} s`).join(', ')}); chats read ${read.join(', ')}`);
  return { hung, recoveredAt, backAt, answers, read };
}

// A client reads a long streamed reply for kLeaveAfter and leaves: how soon
// the server's connection for it closed (none: not within 10 s), and the
// provider that served it.
async function leaveLongReply(fakes, consumer, providers) {
  const before = await chatsRead(fakes, names.keys());
  const from = fakes.child.lines.length;
  const seen = await streamedChat(openai(consumer), kModel, { ms: kLeaveAfter });
  const leftAt = Date.now();
  assert.ok(seen.aborted && seen.text.length > 0, `${consumer.name} read part of the reply (${seen.error})`);
  const served = (await chatsRead(fakes, names.keys())).findIndex((n, i) => n > before[i]);
  let letGo = null;
  try {
    letGo = (await fakes.abandoned(served, from, 10_000)).at - leftAt;
  } catch {
    // The provider reads on: its transport could not tell it.
  }
  console.log(`${consumer.name} left ${names[served]}'s long reply after ${seen.text.length} characters; ` +
              `${names[served]}'s server connection for it ${letGo === null ? 'stayed open for 10 s' : `closed ${letGo} ms later`}`);
  return { letGo, provider: providers[served] };
}

// Whether `check` comes true within `ms` (the record of a cut reply, say).
async function within(ms, check) {
  try {
    await eventually(check, 'a record', ms);
    return true;
  } catch {
    return false;
  }
}

test('requests whose clients give up end at once: a recovered provider serves again, a left reply is let go', () => scenario('clients_give_up', async (run) => {
  const { fakes, ann, eve, cat, dan } = await startTwoLenders(run, kModel);

  // Both networks are tried before either is judged: each says what it saw.
  const hangs = [];
  for (const consumer of [dan, cat]) hangs.push({ consumer, ...await hangThenRecover(fakes, consumer) });

  // A long reply: a word every 400 ms for a minute, from both servers.
  const words = Array.from({ length: 150 }, (_, i) => `word${i} `);
  for (const llm of names.keys()) await slowReply(fakes, llm, kModel, words, 400);
  const cuts = [];
  for (const consumer of [dan, cat]) {
    const earlier = new Set((await consumer.transactions()).map((r) => r.req_id));
    const { letGo, provider } = await leaveLongReply(fakes, consumer, [ann, eve]);
    // The consumer records what came up to the cut; a swarm provider, told, does too.
    let reqId = null;
    const recorded = await within(10_000, async () => {
      const row = (await consumer.transactions()).find((r) => r.role === 'consumer' && r.model === kModel && !earlier.has(r.req_id));
      reqId = row?.req_id ?? null;
      return row;
    });
    const providerRecorded = recorded && await within(10_000, async () => (await provider.transactions())
      .some((r) => r.role === 'provider' && r.req_id === reqId));
    console.log(`${consumer.name}'s record of the cut reply: ${recorded ? 'kept' : 'none'}; ` +
                `${provider.name}'s: ${providerRecorded ? 'kept' : 'none'}`);
    cuts.push({ consumer, provider, letGo, recorded, providerRecorded });
  }
  for (const llm of names.keys()) await promptReply(fakes, llm);

  for (const { consumer, recoveredAt, backAt, answers, read } of hangs) {
    assert.ok(backAt !== null && backAt - recoveredAt <= kBackWithin,
              `${consumer.name}: the recovered provider served a request sent ${backAt === null ? 'never' : `${backAt - recoveredAt} ms`} after its recovery`);
    assert.ok(read[0] + read[1] <= answers.length, `${consumer.name}: chats read ${read.join(' + ')} for ${answers.length} requests`);
  }
  for (const { consumer, provider, letGo, recorded, providerRecorded } of cuts) {
    assert.ok(recorded, `${consumer.name} recorded the reply it left`);
    if (consumer !== dan) continue;
    assert.ok(letGo !== null && letGo <= kLetGo, `${provider.name}'s server connection for Dan's left reply closed ${letGo} ms after he left`);
    assert.ok(providerRecorded, `${provider.name} recorded the reply Dan left`);
  }
}));
