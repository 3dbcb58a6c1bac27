// Four friends in one cluster, each lending two models, ask each other cold
// and several at once, as agents, editors and batch jobs do: every friend
// sends every other friend's two models four requests at the same moment
// (the openai and the ollama client, whole and streamed) before any session
// exists. Each answer comes, one session carries each asker's requests to
// each lender, and both sides keep the same transaction rows.
//
// Every peer counts its connection request ids from 1, so two friends that
// have just started ask one provider under the same id: both are approved
// and served (the lobby holds both requests back until both are there).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { messages, ollama, ollamaStream, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kNames = ['ann', 'bob', 'cat', 'dan'];
const reply = (name) => `Reply from ${name}`;
const lent = (name) => [`${name}-chat`, `${name}-code`];

// The four ways an application asks: [label, (peer, model) => the reply's text].
const kAsks = [
  ['openai whole', async (peer, model) => (await openai(peer).chat.completions.create({ model, messages })).choices[0].message.content],
  ['openai streamed', async (peer, model) => {
    const streamed = await streamedChat(openai(peer), model);
    if (streamed.error) throw streamed.error;
    return streamed.text;
  }],
  ['ollama whole', async (peer, model) => (await ollama(peer).chat({ model, messages })).message.content],
  ['ollama streamed', async (peer, model) => {
    const { text, done } = await ollamaStream(await ollama(peer).chat({ model, messages, stream: true }));
    if (!done) throw new Error('the stream ended without its last part');
    return text;
  }],
];

// Every ask at once; the ones that failed or got the wrong text, as lines.
async function askAll(asks) {
  const outcomes = await Promise.all(asks.map(async ({ peer, model, how, ask, expected }) => {
    const label = `${peer.name} ${how} ${model}`;
    try {
      const text = await ask(peer, model);
      return text === expected ? null : `${label}: got ${JSON.stringify(text)}`;
    } catch (e) {
      return `${label}: ${e.status ?? ''} ${e.message}`;
    }
  }));
  return outcomes.filter((o) => o !== null);
}

// The requests that need a new connection id (the lobby's requestpeerconnect frames) of a peer.
async function connectRequests(fakes, peer) {
  return (await fakes.frames('requestpeerconnect')).filter((f) => f.from_peer && f.peer_id === peer.peerId)
    .map((f) => JSON.parse(f.text));
}

test('four cluster friends ask each other\'s models cold and several at once', () => scenario('cluster_four', async (run) => {
  const fakes = await run.startFakes(kNames.map(() => 'ollama'));
  for (const [i, name] of kNames.entries()) {
    await fakes.command({ llm: i, models: lent(name).map((m) => ({ name: m, loaded: true })), reply: reply(name) });
  }
  const friends = await run.startRegistered(kNames.map((name, i) => [name, { llm: i, config: kCluster }]));
  for (const friend of friends) {
    await seesModels(friend, friends.filter((f) => f !== friend).flatMap((f) => lent(f.name)), 60_000);
  }

  // Every friend asks every other friend's two models, four ways each, all at once.
  const asks = [];
  for (const peer of friends) {
    for (const other of friends.filter((f) => f !== peer)) {
      for (const model of lent(other.name)) {
        for (const [how, ask] of kAsks) asks.push({ peer, model, how, ask, expected: reply(other.name) });
      }
    }
  }
  const started = Date.now();
  const failed = await askAll(asks);
  assert.deepEqual(failed, [], `${failed.length} of ${asks.length} requests failed`);
  console.log(`${asks.length} requests answered in ${Date.now() - started} ms`);

  // One session from each asker to each lender carried all its requests.
  const offers = (await fakes.frames('route')).filter((f) => f.from_peer && JSON.parse(f.text).payload?.sdp_type === 'offer');
  const offered = offers.map((f) => `${f.peer_id}>${JSON.parse(f.text).to}`).sort();
  assert.deepEqual(offered, friends.flatMap((p) => friends.filter((o) => o !== p).map((o) => `${p.peerId}>${o.peerId}`)).sort());

  // Both sides keep a row of every request, under the same id and model.
  const perPair = lent('x').length * kAsks.length;
  for (const peer of friends) {
    const asked = await peer.transactionsAs('consumer', perPair * 3);
    const served = await peer.transactionsAs('provider', perPair * 3);
    assert.equal(asked.length, perPair * 3, `${peer.name}'s consumer rows`);
    assert.equal(served.length, perPair * 3, `${peer.name}'s provider rows`);
  }
  for (const consumer of friends) {
    const asked = await consumer.transactionsAs('consumer', perPair * 3);
    for (const provider of friends.filter((f) => f !== consumer)) {
      const served = (await provider.transactionsAs('provider', perPair * 3)).filter((r) => r.consumer_peer_id === consumer.peerId);
      const mine = asked.filter((r) => r.provider_peer_id === provider.peerId);
      const key = (rows) => rows.map((r) => `${r.req_id} ${r.model}`).sort();
      assert.equal(mine.length, perPair, `${consumer.name}'s rows for ${provider.name}`);
      assert.deepEqual(key(served), key(mine), `${provider.name}'s rows for ${consumer.name}`);
    }
  }

  // Cat and Dan start again: each counts its connection ids from 1 anew. Their
  // first requests go to Ann at the same moment, both under "connect_1".
  const [ann, , cat, dan] = friends;
  const servedBefore = new Set((await ann.transactionsAs('provider', perPair * 3)).map((r) => r.req_id));
  for (const peer of [cat, dan]) {
    await peer.stop();
    await peer.start();
    await seesModels(peer, lent('ann'), 60_000);
  }
  const before = {
    cat: (await connectRequests(fakes, cat)).length,
    dan: (await connectRequests(fakes, dan)).length,
  };
  await fakes.command({ connect_offers: 'hold' });
  const asking = askAll([
    { peer: cat, model: 'ann-chat', how: 'openai whole', ask: kAsks[0][1], expected: reply('ann') },
    { peer: dan, model: 'ann-code', how: 'ollama whole', ask: kAsks[2][1], expected: reply('ann') },
  ]);
  const ids = await eventually(async () => {
    const catIds = (await connectRequests(fakes, cat)).slice(before.cat).map((m) => m.req_id);
    const danIds = (await connectRequests(fakes, dan)).slice(before.dan).map((m) => m.req_id);
    return catIds.length && danIds.length ? [catIds, danIds] : null;
  }, 'both requests at the lobby');
  assert.deepEqual(ids, [['connect_1'], ['connect_1']]);
  await fakes.command({ connect_offers: 'pass' });
  assert.deepEqual(await asking, []);
  const served = (await ann.transactionsAs('provider', perPair * 3 + 2)).filter((r) => !servedBefore.has(r.req_id));
  assert.deepEqual(served.map((r) => [r.consumer_peer_id, r.model]).sort(),
    [[cat.peerId, 'ann-chat'], [dan.peerId, 'ann-code']].sort());
}));
