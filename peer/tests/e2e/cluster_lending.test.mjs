// Two friends in one cluster lend each other their models: each lends two,
// and each asks for both of the other's twice, whole and streamed, over the
// WebRTC sessions the lobby approved (the second model rides the session the
// first one opened). Both list each other in the Peers view (an outbound and
// an inbound row each) and count the sessions in their cluster row; when one
// disconnects from the cluster, its rows leave the other's view, and a peer
// that disconnects, disconnects all or leaves no longer lists the other's
// model: a request for it gets the answer for a model nobody holds.
//
// A friend who leaves, disconnects, pauses, shuts down or vanishes leaves the
// other's list within seconds, and a request that waited for its approval
// fails at once; a lobby restart in the middle of a streamed reply leaves the
// reply whole.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, modelIds, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { promptReply, seesModels, slowReply } from './swarm_support.mjs';

const kTick = 25_000;  // one keeper pass (15 s) and the catalogue's refresh, with room
const kGone = 5_000;   // how soon a friend who left or vanished is seen gone

const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };

// The peer's rows in the Peers view for `remote`, as [direction, data channel open].
async function rows(peer, remote) {
  const status = await peer.status();
  return status.connections.peers.filter((c) => c.peer_id === remote)
    .map((c) => [c.direction, c.data_channel_open]).sort();
}

async function clusterRow(peer) {
  return (await peer.status()).clusters[0];
}

// The model has left the peer's list within `ms`, and asking for it is
// refused as for a model nobody holds.
async function forgets(peer, model, ms = kTick) {
  await eventually(async () => !(await modelIds(openai(peer))).includes(model), `${peer.name} to forget ${model}`, ms);
  await assert.rejects(chatText(openai(peer), model), (e) => {
    assert.equal(e.status, 502, String(e));  // what a model no network holds gets
    assert.match(e.message, new RegExp(`No network advertises model ${model}`));
    return true;
  });
}

// Ann lends ann-chat and ann-code from fake server 0, Bob bob-chat and
// bob-code from server 1; both see each other's models.
async function startFriends(run) {
  const fakes = await run.startFakes(['ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'ann-chat', loaded: true }, { name: 'ann-code', loaded: true }], reply: 'Reply from Ann' });
  await fakes.command({ llm: 1, models: [{ name: 'bob-chat', loaded: true }, { name: 'bob-code', loaded: true }], reply: 'Reply from Bob' });
  const [ann, bob] = await run.startRegistered([
    ['ann', { llm: 0, config: kCluster }],
    ['bob', { llm: 1, config: kCluster }],
  ]);
  await seesModels(ann, ['bob-chat', 'bob-code'], 60_000);
  await seesModels(bob, ['ann-chat', 'ann-code'], 60_000);
  return { fakes, ann, bob };
}

// The models of the last advertisement the peer sent the lobby.
async function lastAdvertised(fakes, peer) {
  const sent = (await fakes.frames('updatemodels')).filter((f) => f.from_peer && f.peer_id === peer.peerId);
  return JSON.parse(sent.at(-1).text).models.map((m) => m.name);
}

test('two cluster peers lend each other two models each, both ways, twice each', () => scenario('cluster_lending', async (run) => {
  const { ann, bob } = await startFriends(run);

  const times = [];
  for (let round = 1; round <= 2; ++round) {
    for (const [asker, models, text] of [[ann, ['bob-chat', 'bob-code'], 'Reply from Bob'], [bob, ['ann-chat', 'ann-code'], 'Reply from Ann']]) {
      const client = openai(asker);
      for (const model of models) {
        let started = Date.now();
        assert.equal(await chatText(client, model), text, `${asker.name}, ${model}, round ${round}, whole`);
        times.push(`${asker.name} ${model} ${round} whole ${Date.now() - started} ms`);
        started = Date.now();
        const streamed = await streamedChat(client, model);
        assert.equal(streamed.error, null, `${asker.name}, ${model}, round ${round}, streamed: ${streamed.error}`);
        assert.equal(streamed.text, text);
        times.push(`${asker.name} ${model} ${round} streamed ${Date.now() - started} ms`);
      }
    }
  }
  console.log(`request times: ${times.join('; ')}`);

  // Each side offered one session, which carried both of the other's models.
  const offers = (await run.fakes.frames('route')).filter((f) => f.from_peer && JSON.parse(f.text).payload?.sdp_type === 'offer');
  assert.deepEqual(offers.map((f) => f.peer_id).sort(), [ann.peerId, bob.peerId].sort());

  // Each side served eight requests and asked eight, four for each model.
  for (const [peer, other] of [[ann, bob], [bob, ann]]) {
    const asked = await peer.transactionsAs('consumer', 8);
    const served = await peer.transactionsAs('provider', 8);
    assert.ok(asked.every((r) => r.provider_peer_id === other.peerId), JSON.stringify(asked));
    assert.ok(served.every((r) => r.consumer_peer_id === other.peerId), JSON.stringify(served));
    const byModel = (records) => records.reduce((n, r) => ({ ...n, [r.model]: (n[r.model] ?? 0) + 1 }), {});
    assert.deepEqual(byModel(asked), { [`${other.name}-chat`]: 4, [`${other.name}-code`]: 4 });
    assert.deepEqual(byModel(served), { [`${peer.name}-chat`]: 4, [`${peer.name}-code`]: 4 });
  }

  // The Peers view: one row per direction, both channels open, and the cluster row counts them.
  for (const [peer, other] of [[ann, bob], [bob, ann]]) {
    const seen = await eventually(async () => {
      const found = await rows(peer, other.peerId);
      return found.length === 2 && found.every(([, open]) => open) ? found : null;
    }, `${peer.name}'s rows for ${other.name}`);
    assert.deepEqual(seen, [['inbound', true], ['outbound', true]]);
    const row = await clusterRow(peer);
    assert.equal(row.outbound_peers, 1);
    assert.equal(row.inbound_peers, 1);
  }

  // Ann disconnects from the cluster: her sessions close, Bob's rows for her
  // go and his counts fall; Ann no longer lists Bob's model.
  const clusterId = (await clusterRow(ann)).cluster_id;
  await ann.api('POST', `/api/client/clusters/${clusterId}/disconnect`);
  await forgets(ann, 'bob-chat');
  await eventually(async () => (await rows(bob, ann.peerId)).length === 0, 'Bob\'s rows for Ann to go', kTick);
  await eventually(async () => {
    const row = await clusterRow(bob);
    return row.outbound_peers === 0 && row.inbound_peers === 0;
  }, 'Bob\'s cluster row to count no sessions', kTick);
  assert.deepEqual((await ann.status()).connections.peers, []);

  // Back in, the model returns; disconnecting every network forgets it again.
  await ann.api('POST', `/api/client/clusters/${clusterId}/connect`);
  await seesModels(ann, ['bob-chat'], 60_000);
  assert.equal(await chatText(openai(ann), 'bob-chat'), 'Reply from Bob');
  await ann.api('POST', '/api/client/network/disconnect-all');
  await forgets(ann, 'bob-chat');

  // Leaving the cluster does the same for Bob.
  const left = await bob.fetch('DELETE', `/api/client/clusters/${clusterId}`);
  assert.equal(left.status, 204, left.text);
  await forgets(bob, 'ann-chat');
}));

test('a friend who leaves, disconnects, pauses, shuts down or vanishes is gone from the other\'s list within seconds', () => scenario('cluster_lending_gone', async (run) => {
  const { fakes, ann, bob } = await startFriends(run);
  const clusterId = (await clusterRow(ann)).cluster_id;

  // Each way Bob can stop lending, and how he comes back. He tells the lobby
  // first (his last advertisement lists nothing), Ann drops his models at
  // once and asking for them is refused; when he left the cluster, she also
  // drops both of her rows for him (the sessions each way) at once.
  const stops = [
    ['leaves', () => bob.api('DELETE', `/api/client/clusters/${clusterId}`), () => bob.api('POST', '/api/client/clusters/join', { name: 'europe' }), true],
    ['disconnects', () => bob.api('POST', `/api/client/clusters/${clusterId}/disconnect`), () => bob.api('POST', `/api/client/clusters/${clusterId}/connect`), true],
    ['pauses', () => bob.api('POST', '/api/client/network/pause-all', { enabled: true }), () => bob.api('POST', '/api/client/network/pause-all', { enabled: false }), false],
    ['shuts down', () => bob.stop('SIGTERM'), () => bob.start(), true],
  ];
  for (const [how, stop, back, sessionsGo] of stops) {
    // A session each way, so that Ann has an outbound and an inbound row for Bob.
    assert.equal(await chatText(openai(ann), 'bob-chat'), 'Reply from Bob', how);
    assert.equal(await chatText(openai(bob), 'ann-chat'), 'Reply from Ann', how);
    await eventually(async () => (await rows(ann, bob.peerId)).length === 2, `Ann's two rows for Bob before he ${how}`);

    await stop();
    await forgets(ann, 'bob-chat', kGone);
    await forgets(ann, 'bob-code', kGone);
    assert.deepEqual(await lastAdvertised(fakes, bob), [], how);
    if (sessionsGo) await eventually(async () => (await rows(ann, bob.peerId)).length === 0, `Ann's rows for Bob to go when he ${how}`, kGone);

    await back();
    await seesModels(ann, ['bob-chat', 'bob-code'], 60_000);
    await seesModels(bob, ['ann-chat', 'ann-code'], 60_000);
  }

  // Bob now approves connections himself. Ann's request waits for his
  // answer; he vanishes meanwhile: the request fails at once, saying why,
  // and his models leave Ann's list.
  await bob.api('PUT', '/api/client/settings', { auto_approve_inference_connections: false });
  await ann.api('DELETE', `/api/client/clusters/${clusterId}`);  // no session left that could serve her
  await ann.api('POST', '/api/client/clusters/join', { name: 'europe' });
  await seesModels(ann, ['bob-chat'], 60_000);
  const asked = chatText(openai(ann), 'bob-chat');
  asked.catch(() => {});  // awaited below
  await eventually(async () => (await bob.status()).incoming_connection_offers.length === 1, 'Bob to hold Ann\'s connection offer');
  await bob.stop('SIGKILL');
  const vanished = Date.now();
  await assert.rejects(asked, (e) => {
    assert.match(e.message, /is gone/, String(e));
    return true;
  });
  assert.ok(Date.now() - vanished < kGone, `the request failed ${Date.now() - vanished} ms after Bob vanished`);
  await forgets(ann, 'bob-chat', kGone);
}));

test('a lobby restart in the middle of a streamed cluster reply leaves the reply whole', () => scenario('cluster_lending_lobby_restart', async (run) => {
  const { fakes, ann, bob } = await startFriends(run);
  assert.equal(await chatText(openai(ann), 'bob-chat'), 'Reply from Bob');

  // The lobby goes away while the reply streams, and comes back.
  const words = ['one ', 'two ', 'three ', 'four ', 'five ', 'six ', 'seven ', 'eight '];
  await slowReply(fakes, 1, 'bob-chat', words, 400);
  let restart = null;
  const streamed = await streamedChat(openai(ann), 'bob-chat', {
    onText: () => {
      restart ??= (async () => {
        await fakes.command({ lobby_sockets: 'refuse' });
        await fakes.command({ lobby_sockets: 'drop' });
        await eventually(async () => !(await clusterRow(ann)).lobby_connected, 'Ann to see the lobby gone');
        await fakes.command({ lobby_sockets: 'normal' });
      })();
    },
  });
  await restart;
  assert.equal(streamed.error, null, String(streamed.error));
  assert.equal(streamed.text, words.join(''));

  // Both are back with the lobby, and the session still serves.
  await eventually(async () => (await clusterRow(ann)).lobby_connected && (await clusterRow(bob)).lobby_connected,
    'both back with the lobby');
  await promptReply(fakes, 1);
  assert.equal(await chatText(openai(ann), 'bob-code'), 'Reply from Bob');
}));
