// A model whose server is withdrawn is answered by no other server, and the
// networks hear of it at once. Eve lends `eve-flaky` from an Ollama server and
// `eve-other` from an OpenAI-compatible server that answers whatever model a
// request names (as many servers that serve one model do), attached first
// (her default server). Cat (cluster) and Dan (swarm) ask for `eve-flaky`.
//  - Her Ollama server answers 503 while the lobby passes no model list on
//    (the fakes' `model_lists` hold): once her health check has withdrawn
//    it, Cat still lists `eve-flaky` and asks over his open session; Eve
//    refuses ("No attached server hosts model 'eve-flaky'"), and her other
//    server reads no chat.
//  - Then it answers 503 for 3 s and well for 3 s, six times, while Cat and
//    Dan ask every 300 ms: no request is answered by the other server, and
//    what the lobby (the times of Eve's `updatemodels`) and Dan's list say
//    she lends follows what she lends (her status, polled every 100 ms)
//    within a second.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, modelIds, openai } from './clients.mjs';
import { kCluster } from './failing_servers.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kFlaky = 'eve-flaky';
const kEve = 'Reply from Eve';
const kOther = 'Reply from the other server';
const kFlips = 6;
const kHalf = 3_000;     // 503 this long, then well this long
const kFollow = 1_000;   // what the networks are told follows what she lends within this
const kPoll = 100;

// Whether the peer lends `model` now: its catalogue holds it loaded.
async function lends(peer, model) {
  const status = await peer.status();
  return (status.local_models ?? []).some((m) => m.name === model && m._status?.loaded === true);
}

// A timeline of [time, value] samples of `read`, every `ms`, until stopped.
function sample(read, ms) {
  const samples = [];
  let running = true;
  const done = (async () => {
    while (running) {
      const at = Date.now();
      samples.push([at, await read().catch(() => undefined)]);
      await sleep(ms);
    }
  })();
  return async () => {
    running = false;
    await done;
    return samples;
  };
}

// The stretches in which `told` (a function of time) said otherwise than the
// samples of what was lent: { since, value, ms }, `ms` from the first sample
// that disagreed to the first that agreed again (or the last sample).
function mismatches(lent, told) {
  const stretches = [];
  let open = null;
  for (const [at, value] of lent) {
    if (value === undefined) continue;
    if (told(at) === value) {
      if (open) open.ms = at - open.since;
      open = null;
      continue;
    }
    if (!open) {
      open = { since: at, value, ms: 0 };
      stretches.push(open);
    }
    open.ms = at - open.since;
  }
  return stretches;
}

test('a withdrawn model is answered by no other server and leaves the networks at once', () => scenario('withdrawn_model', async (run) => {
  const fakes = await run.startFakes(['ollama', 'openai', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: kFlaky, loaded: true }], reply: kEve });
  await fakes.command({ llm: 1, models: [{ name: 'eve-other', loaded: true }], reply: kOther });
  await fakes.command({ llm: [2, 3], models: [] });
  const [eve, cat, dan] = await run.startRegistered([
    ['eve', { llm: [1, 0], swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' } }],
    ['cat', { llm: 2, config: kCluster }],
    ['dan', { llm: 3, swarm: kSwarm }],
  ]);
  for (const peer of [cat, dan]) await seesModels(peer, [kFlaky, 'eve-other'], 60_000);
  assert.equal(await chatText(openai(cat), kFlaky), kEve);
  const otherChats = () => fakes.requests(1, '/v1/chat/completions');

  // The lobby passes no list on; Eve's server answers 503 until her health check withdraws it.
  await fakes.command({ model_lists: 'hold' });
  await fakes.command({ llm: 0, down: true });
  await eventually(async () => !(await lends(eve, kFlaky)), 'Eve to withdraw her server', 30_000);
  const before = await otherChats();
  const asked = [];
  for (let i = 0; i < 3; ++i) asked.push(await chatText(openai(cat), kFlaky).catch((e) => `failed: ${e.message}`));
  console.log(`Cat's requests for ${kFlaky} while Eve's index lacks it: ${asked.join(' | ')}; ` +
    `her other server read ${await otherChats() - before} chats`);
  assert.ok(asked.every((a) => a.includes(`No attached server hosts model '${kFlaky}'`)), 'refused');
  assert.equal(await otherChats() - before, 0, 'the other server read a chat');
  await fakes.command({ llm: 0, down: false });
  await fakes.command({ model_lists: 'pass' });
  for (const peer of [cat, dan]) await seesModels(peer, [kFlaky], 30_000);

  // 503 for 3 s, well for 3 s, six times, while Cat and Dan keep asking.
  const started = Date.now();
  const stopLent = sample(() => lends(eve, kFlaky), kPoll);
  const stopDan = sample(async () => (await modelIds(openai(dan))).includes(kFlaky), kPoll);
  const answers = [];
  let asking = true;
  const askers = [cat, dan].map(async (peer) => {
    while (asking) {
      answers.push(await chatText(openai(peer), kFlaky).then((t) => ({ peer: peer.name, t }),
        (e) => ({ peer: peer.name, t: `failed: ${e.message}` })));
      await sleep(300);
    }
  });
  for (let k = 0; k < kFlips; ++k) {
    await fakes.command({ llm: 0, down: true });
    await sleep(kHalf);
    await fakes.command({ llm: 0, down: false });
    await sleep(kHalf);
  }
  await sleep(5_000);
  asking = false;
  await Promise.all(askers);
  const lent = await stopLent();
  const danLists = await stopDan();

  const adverts = (await fakes.frames('updatemodels'))
    .filter((f) => f.from_peer && f.peer_id === eve.peerId)
    .map((f) => ({ at: f.at, has: JSON.parse(f.text).models.some((m) => m.name === kFlaky) }));
  const lobbySays = (at) => adverts.filter((a) => a.at <= at).at(-1)?.has;
  const danSays = (at) => danLists.filter(([t, v]) => t <= at && v !== undefined).at(-1)?.[1];
  const lobbyBehind = mismatches(lent, lobbySays);
  const danBehind = mismatches(lent, danSays);
  const lobbyLags = lobbyBehind.filter((l) => l.ms > kFollow);
  const danLags = danBehind.filter((l) => l.ms > kFollow);
  const longest = (stretches) => Math.max(0, ...stretches.map((l) => l.ms));
  const byOther = answers.filter((a) => a.t === kOther);
  const count = (p) => answers.filter(p).length;
  const changes = lent.filter(([, v], i) => i > 0 && v !== undefined && v !== lent[i - 1][1]).length;
  console.log(`${kFlips} flips in ${Math.round((Date.now() - started) / 1000)} s: Eve's lending changed ${changes} times; ` +
    `${adverts.filter((a) => a.at >= started).length} updatemodels; of ${answers.length} requests ` +
    `${count((a) => a.t === kEve)} answered by her server, ${byOther.length} by the other, ` +
    `${count((a) => a.t.includes('No attached server hosts model'))} refused so, ` +
    `${count((a) => a.t.startsWith('failed') && !a.t.includes('No attached server hosts model'))} failed otherwise`);
  for (const a of answers.filter((x) => x.t.startsWith('failed')).slice(0, 4)) console.log(`  ${a.peer}: ${a.t}`);
  const told = (lags) => lags.map((l) => `${l.value ? 'lent' : 'withdrawn'} at +${l.since - started} ms, told after ${l.ms} ms`).join('; ');
  console.log(`the lobby's view lagged behind hers ${lobbyBehind.length} times, at most ${longest(lobbyBehind)} ms ` +
    `(samples every ${kPoll} ms); Dan's ${danBehind.length} times, at most ${longest(danBehind)} ms`);
  console.log(`longer than ${kFollow} ms: the lobby ${told(lobbyLags) || 'never'}; Dan ${told(danLags) || 'never'}`);
  assert.deepEqual(byOther, [], 'requests answered by the other server');
  assert.deepEqual(lobbyLags, [], 'the lobby was told late');
  assert.deepEqual(danLags, [], 'Dan was told late');
}));
