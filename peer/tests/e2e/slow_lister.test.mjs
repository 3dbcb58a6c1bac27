// A lender whose server is slow to list its models and quick to chat. Ann
// lends `ann-chat` to her cluster and her swarm from an Ollama server whose
// model list, which is also its health check, takes 12 s (longer than a
// check's 10 s bound) while it answers every chat at once. Cat (cluster) and
// Dan (swarm) ask for `ann-chat` every 2 s for a minute: every request is
// answered and the model never leaves their lists (polled every 250 ms).
// Then her server streams long replies (100 words, one every 0.5 s) and Cat
// and Dan each read one after another for two minutes, so that her health
// checks begin while replies are under way and none begins meanwhile: every
// stream comes whole and the model never leaves their lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { messages, openai, streamedChat } from './clients.mjs';
import { kCluster } from './failing_servers.mjs';
import { scenario, sleep } from './runner.mjs';
import { watchListed } from './model_lists.mjs';
import { kSwarm, seesModels, slowReply } from './swarm_support.mjs';

const kListDelay = 12_000;  // the server's model list: longer than a health check's bound
const kWatch = 60_000;
const kEvery = 2_000;      // each friend asks this often
const kLongWatch = 120_000;
const kWords = Array.from({ length: 100 }, (_, i) => `w${i} `);
const kWordEvery = 500;

test('a lender slow to list its models and quick to chat is never withdrawn', () => scenario('slow_lister', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'ann-chat', loaded: true }], reply: 'Reply from Ann' });
  await fakes.command({ llm: 0, delay_path: '/api/tags', delay_ms: kListDelay });
  await fakes.command({ llm: [1, 2], models: [] });
  // Ann comes last: her first health pass comes 15 s after her start.
  const [cat, dan] = await run.startRegistered([
    ['cat', { llm: 1, config: kCluster }],
    ['dan', { llm: 2, swarm: kSwarm }],
  ]);
  const annStarted = Date.now();
  // Her advertisement period is the default 30 s: her loops' listings, each
  // an answer of her server once it ends, are too few to answer for it.
  const [ann] = await run.startRegistered([['ann', {
    llm: 0, swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' }, env: { ZURERA_MODEL_POLL_SECS: '30' },
  }]]);
  for (const peer of [cat, dan]) await seesModels(peer, ['ann-chat'], 60_000);
  const started = Date.now();
  console.log(`ann-chat listed at Cat and Dan ${started - annStarted} ms after Ann's start`);

  const lists = await fakes.requests(0, '/api/tags');
  const sent = (await fakes.frames('updatemodels')).filter((f) => f.from_peer && f.peer_id === ann.peerId).length;
  const published = () => ann.child.lines.filter((l) => l.includes('published catalog')).length;
  const gossiped = published();
  const stopWatching = watchListed([cat, dan], ['ann-chat']);
  const ask = (peer, at) => openai(peer).chat.completions.create({ model: 'ann-chat', messages }, { timeout: 20_000 })
    .then((reply) => ({ peer: peer.name, at, text: reply.choices[0].message.content }),
      (e) => ({ peer: peer.name, at, text: `failed: ${e.message}` }));
  const asked = [];
  while (Date.now() - started < kWatch) {
    for (const peer of [cat, dan]) asked.push(ask(peer, Date.now() - started));
    await sleep(kEvery);
  }
  const answers = await Promise.all(asked);
  const gaps = await stopWatching();

  const failed = answers.filter((a) => a.text !== 'Reply from Ann');
  console.log(`in ${kWatch / 1000} s: ${answers.length - failed.length} of ${answers.length} requests answered; ` +
    `the server was asked ${await fakes.requests(0, '/api/tags') - lists} times for its model list (health checks and listings); ` +
    `Ann sent ${(await fakes.frames('updatemodels')).filter((f) => f.from_peer && f.peer_id === ann.peerId).length - sent} ` +
    `updatemodels and published ${published() - gossiped} swarm catalogues; ann-chat left a list ${gaps.length} times`);
  for (const a of failed.slice(0, 5)) console.log(`  ${a.peer} at ${Math.round(a.at / 1000)} s: ${a.text}`);
  assert.deepEqual(gaps, [], 'ann-chat left a list');
  assert.deepEqual(failed, [], 'requests for ann-chat failed');

  // Long replies, one after another at each friend: the health checks begin
  // while replies are under way, and no reply begins while they wait.
  await slowReply(fakes, 0, 'ann-chat', kWords, kWordEvery);
  const whole = kWords.join('');
  const longStarted = Date.now();
  const longLists = await fakes.requests(0, '/api/tags');
  const longSent = (await fakes.frames('updatemodels')).filter((f) => f.from_peer && f.peer_id === ann.peerId).length;
  const longGossiped = published();
  const stopWatchingLong = watchListed([cat, dan], ['ann-chat']);
  const streams = [];
  await Promise.all([cat, dan].map(async (peer) => {
    while (Date.now() - longStarted < kLongWatch) {
      const at = Date.now() - longStarted;
      const streamed = await streamedChat(openai(peer), 'ann-chat', { ms: 90_000 });
      streams.push({ peer: peer.name, at, text: streamed.text, error: streamed.error?.message });
    }
  }));
  const longGaps = await stopWatchingLong();
  const broken = streams.filter((r) => r.error || r.text !== whole);
  console.log(`in ${Math.round((Date.now() - longStarted) / 1000)} s of long replies: ${streams.length - broken.length} ` +
    `of ${streams.length} streams whole; the server was asked ${await fakes.requests(0, '/api/tags') - longLists} ` +
    `times for its model list; Ann sent ${(await fakes.frames('updatemodels'))
      .filter((f) => f.from_peer && f.peer_id === ann.peerId).length - longSent} updatemodels and published ` +
    `${published() - longGossiped} swarm catalogues; ann-chat left a list ${longGaps.length} times`);
  for (const r of broken.slice(0, 5)) {
    console.log(`  ${r.peer} at ${Math.round(r.at / 1000)} s: ${r.text.split(' ').length - 1} words, ${r.error ?? 'no error'}`);
  }
  for (const gap of longGaps.slice(0, 5)) console.log(`  ${gap}`);
  assert.deepEqual(longGaps, [], 'ann-chat left a list while her server streamed long replies');
  assert.deepEqual(broken, [], 'long streams broke');
}));
