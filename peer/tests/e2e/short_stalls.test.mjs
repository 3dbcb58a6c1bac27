// A server that stalls for a moment, again and again, and answers between.
// Eve lends `eve-chat` to her cluster and her swarm; Cat (cluster) and Dan
// (swarm) watch their lists (polled every 250 ms). Her server stops answering
// for 9.5 s and answers for 6 s, four times, each stall beginning 1 to 2.5 s
// before one of her health checks (found by when the server read its
// requests: a check reads the model list alone, a listing goes on to the
// loaded models at once). Each of those checks gets no answer and times out 1.5 to 3 s after
// the server answers again; the listings her loops sent during a stall give
// up a minute later. `eve-chat` never leaves a list.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { kCluster } from './failing_servers.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { watchListed } from './model_lists.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kEnv = { ZURERA_MODEL_POLL_SECS: '3' };
const kMonitorPass = 15_000;  // the health monitor's period
const kStall = 9_500;
const kAnswering = 6_000;
const kStalls = 4;
const kAhead = 2_500;         // the first stall begins this long before a check

test('a server that stalls for moments is not withdrawn', () => scenario('short_stalls', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'eve-chat', loaded: true }], reply: 'Reply from Eve' });
  await fakes.command({ llm: [1, 2], models: [] });
  const [eve, cat, dan] = await run.startRegistered([
    ['eve', { llm: 0, swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' }, env: kEnv }],
    ['cat', { llm: 1, config: kCluster, env: kEnv }],
    ['dan', { llm: 2, swarm: kSwarm, env: kEnv }],
  ]);
  for (const peer of [cat, dan]) await seesModels(peer, ['eve-chat'], 60_000);

  const checkAt = await lastCheck(fakes, 0, Date.now());
  const lists = await fakes.requests(0, '/api/tags');
  const sent = (await fakes.frames('updatemodels')).filter((f) => f.from_peer && f.peer_id === eve.peerId).length;
  const published = () => eve.child.lines.filter((l) => l.includes('published catalog')).length;
  const gossiped = published();
  const stopWatching = watchListed([cat, dan], ['eve-chat']);
  const first = checkAt + kMonitorPass - kAhead;
  const inStalls = [];
  for (let k = 0; k < kStalls; ++k) {
    await sleep(first + k * (kStall + kAnswering) - Date.now());
    const before = await fakes.requests(0, '/api/tags');
    await fakes.command({ llm: 0, hung: true });
    await sleep(kStall);
    await fakes.command({ llm: 0, hung: false });
    inStalls.push(await fakes.requests(0, '/api/tags') - before);
  }
  await sleep(kAnswering);
  const gaps = await stopWatching();

  console.log(`${kStalls} stalls: the server read ${inStalls.join(', ')} requests for its model list during them; ` +
    `in all it was asked ${await fakes.requests(0, '/api/tags') - lists} times (health checks and listings); ` +
    `Eve sent ${(await fakes.frames('updatemodels')).filter((f) => f.from_peer && f.peer_id === eve.peerId).length - sent} ` +
    `updatemodels and published ${published() - gossiped} swarm catalogues; eve-chat left a list ${gaps.length} times`);
  for (const gap of gaps.slice(0, 5)) console.log(`  ${gap}`);
  assert.ok(inStalls.every((n) => n > 0), 'a request for the model list came in each stall');
  assert.deepEqual(gaps, [], 'eve-chat left a list');
}));

// When a health check of Ollama server `llm` came in, the latest one after
// `since`: a check reads the model list alone, a listing goes on to the
// loaded models within milliseconds.
async function lastCheck(fakes, llm, since) {
  return eventually(async () => {
    const lists = await fakes.requestTimes(llm, '/api/tags');
    for (const at of await fakes.requestTimes(llm, '/api/ps')) {
      const listing = lists.findLastIndex((t) => t <= at && t > at - 100);
      if (listing >= 0) lists.splice(listing, 1);
    }
    return lists.filter((at) => at > since && at < Date.now() - 500).at(-1);
  }, 'a health check', 2 * kMonitorPass);
}
