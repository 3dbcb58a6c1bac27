// Two providers of one model and two consumers that keep asking for it. One
// provider pauses, resumes, and then loses its LLM server for a while (its
// port closes): the consumers' requests never fail (a paused provider's
// refusal sends the request on to the other provider, and so does a provider
// that cannot connect to its server), each change reaches the consumers' lists
// at once (the provider announces when it pauses, resumes, or its server's
// health changes), and a server that answers again is listed again within
// seconds. At the end a consumer is killed while it reads a long streamed
// reply: its connection closes with its process, and it had taken part of the
// reply, so it will never ask for the request again: the provider stops
// reading the reply at once and closes its server's connection, so the server
// can stop generating.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { keepAsking, killedWhileReading, seesModels, slowReply, startSwarm } from './swarm_support.mjs';

const kModel = 'shared-chat';
const kReplies = ['Reply from alpha', 'Reply from bravo'];
const kLetGo = 20_000;  // how soon a provider's server connection closes once its consumer is killed

// The client peer ids a peer's network catalogue names as providers of `model`.
async function providersOf(peer, model) {
  const status = await peer.status();
  const entry = (status.network_models ?? []).find((m) => m.name === model);
  return (entry?._peers ?? []).map((p) => p.id).sort();
}

// Waits until every consumer's catalogue names exactly `providers` for the model.
function listed(consumers, providers, what, ms) {
  const wanted = [...providers].sort();
  return Promise.all(consumers.map((peer) => eventually(async () => {
    const seen = await providersOf(peer, kModel);
    return JSON.stringify(seen) === JSON.stringify(wanted) ? seen : null;
  }, `${peer.name} to list ${what}`, ms)));
}

test('a provider that pauses, resumes and loses its server fails no request', () => scenario('swarm_pause', async (run) => {
  const [alpha, bravo, charlie, delta] = await startSwarm(run, [
    ['alpha', [{ name: kModel, loaded: true }], kReplies[0]],
    ['bravo', [{ name: kModel, loaded: true }], kReplies[1]],
    ['charlie', [{ name: 'charlie-chat', loaded: true }], 'Reply from charlie'],
    ['delta', [{ name: 'delta-chat', loaded: true }], 'Reply from delta'],
  ]);
  const consumers = [charlie, delta];
  for (const peer of consumers) await seesModels(peer, [kModel]);
  await listed(consumers, [alpha.peerId, bravo.peerId], 'both providers');

  const phase = { now: 'start' };
  const askers = consumers.map((peer) => keepAsking(peer, phase, kModel, kReplies));
  const servedBy = async (count) => eventually(
    () => askers.every((a) => a.served() >= count),
    `every consumer to be served ${count} times`,
  );
  try {
    await servedBy(4);

    // Alpha pauses: it leaves both consumers' lists at once.
    phase.now = 'the pause';
    let from = askers.map((a) => a.served());
    await alpha.api('POST', '/api/client/network/pause-all', { enabled: true });
    await listed(consumers, [bravo.peerId], 'bravo alone after alpha paused', 3_000);
    await eventually(() => askers.every((a, i) => a.served() >= from[i] + 4), 'requests while alpha is paused');

    // Alpha resumes: listed again within 3 s.
    phase.now = 'the resume';
    await alpha.api('POST', '/api/client/network/pause-all', { enabled: false });
    await listed(consumers, [alpha.peerId, bravo.peerId], 'alpha again after it resumed', 3_000);
    from = askers.map((a) => a.served());
    await eventually(() => askers.every((a, i) => a.served() >= from[i] + 4), 'requests after alpha resumed');

    // Alpha's server is gone for at least 10 s: its model leaves the lists
    // (once alpha has found its server down), and comes back within 3 s of
    // the server answering again.
    phase.now = 'the server outage';
    const down = Date.now();
    await run.fakes.command({ llm: 0, gone: true });
    await listed(consumers, [bravo.peerId], 'bravo alone while alpha\'s server is down', 20_000);
    await sleep(Math.max(0, 10_000 - (Date.now() - down)));
    from = askers.map((a) => a.served());
    phase.now = 'the server\'s return';
    await run.fakes.command({ llm: 0, gone: false });
    await listed(consumers, [alpha.peerId, bravo.peerId], 'alpha again after its server came back', 3_000);
    await eventually(() => askers.every((a, i) => a.served() >= from[i] + 4), 'requests after the server came back');
  } finally {
    await Promise.all(askers.map((a) => a.stop()));
    for (const failure of askers.flatMap((a) => a.failures)) console.log(`failed request: ${failure}`);
  }
  assert.deepEqual(askers.flatMap((a) => a.failures), []);

  // Alpha serves again: a request it is the only provider of reaches it.
  await bravo.api('POST', '/api/client/network/pause-all', { enabled: true });
  await listed(consumers, [alpha.peerId], 'alpha alone after bravo paused', 3_000);
  assert.equal(await chatText(openai(charlie), kModel), kReplies[0]);

  // Charlie is killed while it reads alpha's reply of a word every 400 ms for a minute.
  const words = Array.from({ length: 150 }, (_, i) => `word${i} `);
  await slowReply(run.fakes, 0, kModel, words, 400);
  const fakesFrom = run.fakes.child.lines.length;
  let begun;
  const reading = new Promise((resolve) => { begun = resolve; });
  const stream = streamedChat(openai(charlie), kModel, { onText: () => begun(), ms: 120_000 });
  await reading;
  const after = await killedWhileReading(run.fakes, charlie, 0, fakesFrom);
  assert.ok(after < kLetGo, `alpha's server connection for charlie's reply closed ${after} ms after charlie was killed`);
  await stream;
}));
