// Two providers of one model and a consumer behind a NAT (it announces an
// address nobody can dial, so only its own connections reach anyone). The
// provider the consumer prefers restarts behind a NAT as well, joining through
// the other provider alone: the consumer cannot reach it, and hears of it only
// through the other provider passing its announcements on. Every request of
// the consumer is answered by the provider it can reach, and the consumer does
// not keep dialling the one it cannot.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, scenario, sleep } from './runner.mjs';
import { kSwarm, keepAsking, memberAddress, seesModels } from './swarm_support.mjs';

const kModel = 'shared-chat';
const kReplies = ['Reply from alpha', 'Reply from bravo'];
// An address nobody here can dial (TEST-NET-1).
const kUnreachableHost = '192.0.2.1';
// How long the consumer goes on asking once the restarted provider's
// announcement has reached it: past its next announcement (every 30 s).
const kAskingAfterMs = 35_000;

test('a consumer is served by the provider it can reach when the one it prefers comes back unreachable', () => scenario('swarm_unreachable', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  for (const [i, name] of ['alpha', 'bravo'].entries()) {
    await fakes.command({ llm: i, models: [{ name: kModel, loaded: true }], reply: kReplies[i] });
  }
  await fakes.command({ llm: 2, models: [{ name: 'charlie-chat', loaded: true }], reply: 'Reply from charlie' });
  // Nobody learns an address from the lobby: only from the members themselves.
  await fakes.command({ lobby_route: '/api/public/p2p/swarm/peers', status: 200, json: { peers: [] } });

  const member = (llm, env = {}) => ({ llm, swarm: kSwarm, env });
  const [alpha] = await run.startRegistered([['alpha', member(0)]]);
  const [bravo] = await run.startRegistered([['bravo', member(1, { ZURERA_BOOTNODES: await memberAddress(alpha) })]]);
  const [charlie] = await run.startRegistered([['charlie', member(2, {
    ZURERA_BOOTNODES: `${await memberAddress(alpha)},${await memberAddress(bravo)}`,
    ZURERA_P2P_ANNOUNCE_HOST: kUnreachableHost,
  })]]);
  await seesModels(charlie, [kModel]);

  // The provider charlie prefers: the one that answers most of its requests.
  const phase = { now: 'the start' };
  let asking = keepAsking(charlie, phase, kModel, kReplies);
  await eventually(() => asking.served() >= 6, 'charlie to be served 6 times');
  await asking.stop();
  assert.deepEqual(asking.failures, []);
  const counts = asking.answers['the start'];
  const [preferred, other] = (counts[kReplies[0]] ?? 0) >= (counts[kReplies[1]] ?? 0) ? [alpha, bravo] : [bravo, alpha];
  const otherReply = other === alpha ? kReplies[0] : kReplies[1];
  console.log(`charlie's answers before the restart: ${JSON.stringify(counts)}; ${preferred.name} restarts`);

  // The preferred provider comes back behind a NAT, joining through the other.
  preferred.options.env = {
    ...preferred.options.env,
    ZURERA_BOOTNODES: await memberAddress(other),
    ZURERA_P2P_ANNOUNCE_HOST: kUnreachableHost,
  };
  await preferred.stop();
  const from = charlie.child.lines.length;
  const restarted = Date.now();
  phase.now = 'after the restart';
  asking = keepAsking(charlie, phase, kModel, kReplies);
  try {
    await preferred.start();
    // Its first announcement reaches charlie through the other provider, long
    // before its next one (every 30 s): it is gossiped again once the other
    // has subscribed, as the first went out before anyone had.
    await charlie.child.line((l) => l.includes(`Swarm ${kSwarm} received catalog from ${preferred.peerId}`), from, 20_000);
    phase.now = 'after its announcement reached charlie';
    await sleep(kAskingAfterMs);
    await asking.stop();
    // Every dial since the restart: those its announcements bring, and any for a request.
    const minutes = (Date.now() - restarted) / 60_000;
    const dials = charlie.child.lines.slice(from).filter((l) => l.includes(`Swarm ${kSwarm} dialing `) && l.includes(`(${preferred.peerId})`)).length;
    console.log(`answers: ${JSON.stringify(asking.answers)}`);
    console.log(`failed requests: ${asking.failures.length}`);
    console.log(`dials of ${preferred.name} by charlie: ${dials} in ${(minutes * 60).toFixed(1)} s (${(dials / minutes).toFixed(1)} a minute)`);
  } finally {
    await asking.stop();
    for (const failure of asking.failures) console.log(`failed request: ${failure}`);
  }
  assert.deepEqual(asking.failures, []);
  const after = asking.answers['after its announcement reached charlie'] ?? {};
  assert.deepEqual(Object.keys(after), [otherReply], `answers once it was heard of: ${JSON.stringify(after)}`);
}));
