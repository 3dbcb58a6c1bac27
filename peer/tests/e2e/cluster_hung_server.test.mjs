// A friend lending from a healthy server beside attached servers that hang.
// Ann lends `ann-chat` to her cluster and her swarm from a healthy server; her
// second server stops answering (accepts, never answers), and a third, an
// Ollama server, answers its health checks while its list of loaded models
// never comes. Her friends' first requests to her are served as fast as their
// first requests to Bob, who has no hung server; `ann-chat` never leaves their
// lists; a model added to her healthy server, or taken off it, reaches their
// lists within one advertisement period; and the busy server is not asked for
// its models again while it still owes an answer.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, messages, openai } from './clients.mjs';
import { scenario, sleep } from './runner.mjs';
import { timeUntil, watchListed } from './model_lists.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kPeriod = 3_000;  // every peer's advertisement period (ZURERA_MODEL_POLL_SECS)
const kSlack = 2_000;   // the lobby's relay and the lists' polling
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kEnv = { ZURERA_MODEL_POLL_SECS: String(kPeriod / 1000) };

// How long one whole chat takes, and its text; a request still unanswered after a minute fails.
async function timedChat(peer, model) {
  const started = Date.now();
  const text = await openai(peer).chat.completions.create({ model, messages }, { timeout: 60_000 })
    .then((reply) => reply.choices[0].message.content, (e) => `failed: ${e.message}`);
  return { ms: Date.now() - started, text };
}

test('a hung attached server holds back neither a friend\'s requests nor its healthy models', () => scenario('cluster_hung_server', async (run) => {
  const fakes = await run.startFakes(['ollama', 'openai', 'ollama', 'ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'ann-chat', loaded: true }], reply: 'Reply from Ann' });
  await fakes.command({ llm: 1, models: [{ name: 'ann-big', loaded: true }] });
  await fakes.command({ llm: 5, models: [{ name: 'ann-busy', loaded: true }] });
  await fakes.command({ llm: 2, models: [{ name: 'bob-chat', loaded: true }], reply: 'Reply from Bob' });
  await fakes.command({ llm: 3, models: [] });
  await fakes.command({ llm: 4, models: [] });
  const [ann, bob, cat, dan] = await run.startRegistered([
    ['ann', { llm: [0, 1, 5], swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' }, env: kEnv }],
    ['bob', { llm: 2, config: kCluster, env: kEnv }],
    ['cat', { llm: 3, config: kCluster, env: kEnv }],
    ['dan', { llm: 4, swarm: kSwarm, env: kEnv }],
  ]);
  const friends = [bob, cat];
  for (const friend of friends) await seesModels(friend, ['ann-chat', 'ann-big'], 60_000);
  await seesModels(cat, ['bob-chat'], 30_000);
  await seesModels(dan, ['ann-chat'], 60_000);

  // Ann's second server hangs, and her third one's listings; a few of her advertisement ticks go by.
  await fakes.command({ llm: 1, hung: true });
  await fakes.command({ llm: 5, fail_path: '/api/ps', hang: true });
  const hungAt = Date.now();
  const asked = await requestsFor(fakes, 1, '/v1/models');
  const listed = await requestsFor(fakes, 5, '/api/ps');
  const stopWatching = watchListed([bob, cat, dan], ['ann-chat']);
  let gaps;
  try {
    await hungAndServing(fakes, bob, cat, dan);
  } finally {
    gaps = await stopWatching();
  }
  const seconds = (Date.now() - hungAt) / 1000;
  const listings = await requestsFor(fakes, 5, '/api/ps') - listed;
  console.log(`in ${Math.round(seconds)} s the hung server was asked ${await requestsFor(fakes, 1, '/v1/models') - asked} ` +
    `times for its models (health checks and listings), the busy one listed ${listings} times; ` +
    `ann-chat left a list ${gaps.length} times`);
  assert.deepEqual(gaps, [], 'ann-chat left a list');
  // One listing at a time, each bounded at 60 s.
  assert.ok(listings <= 1 + Math.floor(seconds / 60), `the busy server was listed ${listings} times in ${seconds} s`);
  assert.equal(await chatText(openai(cat), 'ann-chat'), 'Reply from Ann');
}));

// How many requests for `path` the fake server has read.
async function requestsFor(fakes, llm, path) {
  const from = await fakes.command({ llm, requests: path });
  const line = fakes.child.lines.slice(from).find((l) => l.startsWith('requests='));
  return Number(line.slice('requests='.length));
}

// What the friends see while Ann's second server hangs.
async function hungAndServing(fakes, bob, cat, dan) {
  const friends = [bob, cat];
  await sleep(2 * kPeriod);

  // Cat's first request to Bob, then the friends' first requests to Ann (and Dan's, through the swarm).
  const toBob = await timedChat(cat, 'bob-chat');
  assert.equal(toBob.text, 'Reply from Bob');
  const askers = [cat, bob, dan];
  const toAnn = [];
  for (const asker of askers) toAnn.push(await timedChat(asker, 'ann-chat'));
  console.log(`first requests: cat to bob ${toBob.ms} ms; to ann: ${toAnn.map((a, i) =>
    `${askers[i].name} ${a.ms} ms (${a.text})`).join(', ')}`);
  for (const [i, asked] of toAnn.entries()) {
    assert.equal(asked.text, 'Reply from Ann', `${askers[i].name}'s first request to Ann`);
    assert.ok(asked.ms < toBob.ms + 5_000, `${askers[i].name}'s first request to Ann took ${asked.ms} ms (to Bob: ${toBob.ms} ms)`);
  }

  // A model added to Ann's healthy server, then taken off it again.
  await fakes.command({ llm: 0, models: [{ name: 'ann-chat', loaded: true }, { name: 'ann-new', loaded: true }] });
  const added = await timeUntil(friends, 'ann-new', true, 60_000);
  await fakes.command({ llm: 0, models: [{ name: 'ann-chat', loaded: true }] });
  const removed = await timeUntil(friends, 'ann-new', false, 60_000);
  console.log(`ann-new listed at her friends after ${added} ms, gone after ${removed} ms`);
  assert.ok(added < kPeriod + kSlack, `ann-new was listed after ${added} ms`);
  assert.ok(removed < kPeriod + kSlack, `ann-new was still listed after ${removed} ms`);
}
