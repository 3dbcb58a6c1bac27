// What a peer shows and advertises is what its servers answer now, whichever
// of its loops hears of a change first. Ann lends `both-chat` (Bob lends it
// too) and `ann-chat` to their cluster; Cat asks. Ann's lobby session lists
// her server every second, well before her health monitor's next pass.
//   - Ann's server goes away for 15 s and comes back: `both-chat` leaves her
//     own models (her status) within one monitor pass and comes back within
//     one, while her `/v1/models` lists it throughout (Bob's copy while hers
//     is gone) and a chat for it is answered.
//   - Ann is killed and started again from her files while her server takes
//     3 s to list its loaded models, with the default advertisement period
//     (30 s): Cat lists `ann-chat` again within 15 s of Ann's start (her
//     first answer goes to the lobby at once).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, modelIds, openai } from './clients.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kMonitorPass = 15_000;  // the health monitor's period
const kHealthBound = 10_000;  // how long one health check may take
const kAnnModels = [{ name: 'both-chat', loaded: true }, { name: 'ann-chat', loaded: true }];

async function localNames(peer) {
  const status = await peer.status();
  return (status.local_models ?? []).map((m) => m.name);
}

// Polls `peer` every 250 ms until stopped: each moment its `/v1/models` missed
// `model`, and when its own models last held it or not.
function watch(peer, model) {
  const misses = [];
  const local = [];
  let running = true;
  const done = (async () => {
    while (running) {
      const [ids, names] = await Promise.all([
        modelIds(openai(peer)).catch((e) => [`(${e.message})`]),
        localNames(peer).catch(() => []),
      ]);
      if (!ids.includes(model)) misses.push(`${new Date().toISOString()}: ${ids.join(', ')}`);
      local.push({ at: Date.now(), held: names.includes(model) });
      await sleep(250);
    }
  })();
  return async () => {
    running = false;
    await done;
    return { misses, local };
  };
}

// When, after `from`, the peer's own models first held `model` (or no longer did).
function firstSeen(local, from, held) {
  return local.find((sample) => sample.at >= from && sample.held === held)?.at;
}

test('a peer shows and advertises what its servers answer now', () => scenario('catalogue_now', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: kAnnModels, reply: 'Reply from Ann' });
  await fakes.command({ llm: 1, models: [{ name: 'both-chat', loaded: true }], reply: 'Reply from Bob' });
  await fakes.command({ llm: 2, models: [] });
  const [ann, bob, cat] = await run.startRegistered([
    ['ann', { llm: 0, config: kCluster, env: { ZURERA_MODEL_POLL_SECS: '1' } }],
    ['bob', { llm: 1, config: kCluster }],
    ['cat', { llm: 2, config: kCluster }],
  ]);
  await seesModels(cat, ['both-chat', 'ann-chat'], 60_000);
  await eventually(async () => {
    const status = await ann.status();
    const entry = (status.network_models ?? []).find((m) => m.name === 'both-chat');
    return (entry?._clusters ?? []).some((c) => c.peer_count >= 2);
  }, 'ann to know of bob\'s both-chat', 60_000);

  // Ann's server goes away for 15 s, and comes back.
  const stopWatching = watch(ann, 'both-chat');
  let seen;
  let goneAt;
  let backAt;
  try {
    await sleep(1_000);
    goneAt = Date.now();
    await fakes.command({ llm: 0, gone: true });
    await sleep(5_000);
    assert.equal(await chatText(openai(ann), 'both-chat'), 'Reply from Bob', 'a chat while Ann\'s server is away');
    await sleep(10_000);
    backAt = Date.now();
    await fakes.command({ llm: 0, gone: false });
    await eventually(async () => (await localNames(ann)).includes('both-chat'), 'ann to hold both-chat again',
      kMonitorPass + kHealthBound);
    await sleep(1_000);
  } finally {
    seen = await stopWatching();
  }
  const left = firstSeen(seen.local, goneAt, false);
  const returned = firstSeen(seen.local, backAt, true);
  console.log(`Ann's own models dropped both-chat ${left - goneAt} ms after her server went away and held it ` +
              `again ${returned - backAt} ms after it came back; her /v1/models missed it ${seen.misses.length} times`);
  assert.ok(left !== undefined && left < backAt, 'both-chat stayed among Ann\'s own models while her server was away');
  assert.ok(left - goneAt <= kMonitorPass + kHealthBound, `both-chat left Ann's own models after ${left - goneAt} ms`);
  assert.ok(returned - backAt <= kMonitorPass + kHealthBound, `both-chat came back after ${returned - backAt} ms`);
  assert.deepEqual(seen.misses, [], 'Ann\'s /v1/models missed both-chat');
  assert.equal(await chatText(openai(ann), 'both-chat'), 'Reply from Ann');

  // Ann is killed and started again while her server takes 3 s to list what it has loaded.
  const loaded = kAnnModels.map((m) => ({ name: m.name, model: m.name, size: 1000, expires_at: '2030-01-01T00:00:00Z' }));
  await fakes.command({ llm: 0, fail_path: '/api/ps', status: 200, json: { models: loaded }, delay_ms: 3_000 });
  await ann.stop('SIGKILL');
  await eventually(async () => !(await modelIds(openai(cat))).includes('ann-chat'), 'cat to drop ann-chat', 30_000);
  ann.options.env = { ZURERA_MODEL_POLL_SECS: '30' };  // the peer's own default period
  await ann.start();
  const startedAt = Date.now();
  await seesModels(cat, ['ann-chat'], 60_000);
  const after = Date.now() - startedAt;
  console.log(`Cat listed ann-chat ${after} ms after Ann's restart`);
  assert.ok(after <= 15_000, `Cat listed ann-chat ${after} ms after Ann's restart`);
  assert.equal(await chatText(openai(cat), 'ann-chat'), 'Reply from Ann');
}));
