// A server that hangs for 40 s and answers again, with one more model. Ann
// and Eve each lend a model of their own and `shared-chat` to their cluster
// and their swarm. The server of the one Dan (a swarm consumer) prefers stops
// answering for 40 s, longer than its peer's advertisement period and shorter
// than the 60 s bound of the listing that peer sent it meanwhile:
//   - its peer's models leave the friends' lists (Cat in the cluster, Dan in
//     the swarm) within one health pass, a health check's bound and the bound
//     of its second asking, and Dan's requests for `shared-chat` sent from
//     35 s on are answered by the other;
//   - once the server answers again, its model and the new one are listed at
//     both friends within 15 s and stay, past the time the listing sent
//     during the hang gives up.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { messages, openai } from './clients.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { timeUntil, watchListed } from './model_lists.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kEnv = { ZURERA_MODEL_POLL_SECS: '3' };
const kHang = 40_000;
// A health pass, a check's bound, the bound of the check asked again after
// its time-out, the lobby's relay.
const kWithdrawn = 15_000 + 10_000 + 5_000 + 3_000;
const kOtherFrom = 35_000;                   // Dan's requests sent from then on go to Eve
const kListingBound = 60_000;                // a listing of a server gives up after this
const models = (name) => [{ name: `${name}-chat`, loaded: true }, { name: 'shared-chat', loaded: true }];

test('a server that hangs lends nothing until it answers again, and is listed afresh then', () => scenario('hung_and_back', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama', 'ollama']);
  const names = ['ann', 'eve'];
  const replies = ['Reply from Ann', 'Reply from Eve'];
  for (const [llm, name] of names.entries()) await fakes.command({ llm, models: models(name), reply: replies[llm] });
  await fakes.command({ llm: 2, models: [] });
  await fakes.command({ llm: 3, models: [] });
  const provider = { swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' }, env: kEnv };
  const [, , cat, dan] = await run.startRegistered([
    ['ann', { llm: 0, ...provider }],
    ['eve', { llm: 1, ...provider }],
    ['cat', { llm: 2, config: kCluster, env: kEnv }],
    ['dan', { llm: 3, swarm: kSwarm, env: kEnv }],
  ]);
  for (const peer of [cat, dan]) await seesModels(peer, ['ann-chat', 'eve-chat', 'shared-chat'], 60_000);
  await eventually(async () => {
    const entry = ((await dan.status()).network_models ?? []).find((m) => m.name === 'shared-chat');
    return (entry?._peers ?? []).length === 2;
  }, 'dan to know both providers of shared-chat', 60_000);
  const ask = (at) => openai(dan).chat.completions.create({ model: 'shared-chat', messages }, { timeout: 20_000 })
    .then((reply) => ({ at, text: reply.choices[0].message.content }), (e) => ({ at, text: `failed: ${e.message}` }));
  const hung = replies.indexOf((await ask(0)).text);
  assert.ok(hung >= 0, 'Dan\'s first request was answered');
  const mine = `${names[hung]}-chat`;
  const other = replies[1 - hung];

  // The preferred provider's server hangs; Dan asks for shared-chat every second meanwhile.
  const hungAt = Date.now();
  await fakes.command({ llm: hung, hung: true });
  const asked = [];
  const asking = (async () => {
    while (Date.now() - hungAt < kHang) {
      asked.push(ask(Date.now() - hungAt));
      await sleep(1_000);
    }
  })();
  const left = await Promise.all([cat, dan].map((peer) => timeUntil([peer], mine, false, kHang)));
  console.log(`${mine} left Cat's list ${left[0]} ms and Dan's ${left[1]} ms after its server hung`);
  for (const [i, ms] of left.entries()) {
    assert.ok(ms <= kWithdrawn, `${mine} left ${[cat, dan][i].name}'s list ${ms} ms after the hang`);
  }
  await asking;

  // The server answers again, with one more model.
  const added = `${names[hung]}-new`;
  await fakes.command({ llm: hung, models: [...models(names[hung]), { name: added, loaded: true }] });
  await fakes.command({ llm: hung, hung: false });
  const backAt = Date.now();
  const back = [mine, added];
  await Promise.all([cat, dan].map((peer) => seesModels(peer, back, 15_000)));
  console.log(`${back.join(' and ')} listed at Cat and Dan ${Date.now() - backAt} ms after the server answered again`);
  const stopWatching = watchListed([cat, dan], back);
  await sleep(hungAt + kListingBound + 5_000 - Date.now());
  const gaps = await stopWatching();
  assert.deepEqual(gaps, [], 'the models left a list after their server came back');

  const answers = await Promise.all(asked);
  const late = answers.filter((a) => a.at >= kOtherFrom);
  console.log(`Dan's requests during the hang: ${answers.map((a) => `${Math.round(a.at / 1000)} s ${a.text}`).join('; ')}`);
  assert.ok(late.length > 0, 'no request was sent from 35 s on');
  assert.deepEqual(late.map((a) => a.text), late.map(() => other), 'requests sent from 35 s on');
}));
