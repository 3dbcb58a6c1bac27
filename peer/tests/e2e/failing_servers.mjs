// What the scenarios of failing and stalling providers share: two lenders of
// one model in a swarm and a cluster with a consumer in each, how a
// consumer's providers are counted, the ways a server is made to fail, and
// how a consumer fares while the server of the provider it prefers fails.
import assert from 'node:assert/strict';

import { eventually } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

export const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
export const kChatPath = '/v1/chat/completions';
// A chat's error as a server in trouble writes it.
export const kBroken = { error: { message: 'the model runner crashed', type: 'server_error' } };

// Fake Ollama servers for Ann and Eve (each lends `model` and a model of its
// own to a swarm and a cluster), Cat (a cluster consumer) and Dan (a swarm
// consumer), registered; resolves once Cat and Dan know both providers.
export async function startTwoLenders(run, model) {
  const names = ['ann', 'eve'];
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama', 'ollama']);
  for (const [llm, name] of names.entries()) {
    await fakes.command({ llm, models: [{ name: model, loaded: true }, { name: `${name}-chat`, loaded: true }], reply: replyOf(name) });
  }
  await fakes.command({ llm: 2, models: [] });
  await fakes.command({ llm: 3, models: [] });
  const provider = { swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' } };
  const [ann, eve, cat, dan] = await run.startRegistered([
    ['ann', { llm: 0, ...provider }],
    ['eve', { llm: 1, ...provider }],
    ['cat', { llm: 2, config: kCluster }],
    ['dan', { llm: 3, swarm: kSwarm }],
  ]);
  for (const peer of [cat, dan]) await seesModels(peer, [...names.map((n) => `${n}-chat`), model], 60_000);
  for (const peer of [cat, dan]) await knowsProviders(peer, model, names.length);
  return { fakes, names, ann, eve, cat, dan };
}

// The text of every chat reply of a lender's server.
export const replyOf = (name) => `Reply from ${name}`;

// Waits until the peer knows `count` providers of `model` (a swarm lists
// them; a cluster's lobby counts them).
export function knowsProviders(peer, model, count) {
  return eventually(async () => {
    const entry = ((await peer.status()).network_models ?? []).find((m) => m.name === model);
    return (entry?._peers?.length || entry?._clusters?.[0]?.peer_count) === count;
  }, `${peer.name} to know ${count} providers of ${model}`, 60_000);
}

// How many chats each of the `servers` (fake server indices) has read so far.
export async function chatsRead(fakes, servers, paths = [kChatPath]) {
  const counts = [];
  for (const llm of servers) {
    let n = 0;
    for (const path of paths) n += await fakes.requests(llm, path);
    counts.push(n);
  }
  return counts;
}

// The fakes' command that makes a server cut every stream after its first event.
export function cutAfterFirstEvent(model) {
  const event = { id: 'c', object: 'chat.completion.chunk', created: 0, model, choices: [{ index: 0, delta: { role: 'assistant', content: 'Hel' }, finish_reason: null }] };
  return { chat_pieces: [`data: ${JSON.stringify(event)}\n\n`], cut: true };
}

// Requests a consumer sends while the server of the provider it prefers fails.
export const kWhileBroken = 20;

// For each of `failures` ({ name, stream, break: the fakes' command }): finds
// the provider a whole request goes to (by the chats each of `servers` read),
// breaks its server so, sends kWhileBroken requests one after another with
// `ask(stream)` (resolves to { error }), then lets the server answer again
// (still ranking behind). Returns what each saw: { failure, preferred (its
// index in `servers`), failed (the requests' numbers), calls (the chats each
// server read meanwhile) }; `label(preferred)` names the provider on the
// lines it prints.
export async function failPreferredInTurn(fakes, servers, ask, failures, label) {
  const callsOf = () => chatsRead(fakes, servers);
  const seen = [];
  for (const failure of failures) {
    const stepStarted = Date.now();
    const start = await callsOf();
    const probe = await ask(false);
    assert.equal(probe.error, null, String(probe.error));
    const preferred = (await callsOf()).findIndex((n, i) => n > start[i]);
    await fakes.command({ llm: servers[preferred], ...failure.break });
    const fromCalls = await callsOf();
    const failed = [];
    for (let i = 0; i < kWhileBroken; ++i) {
      const { error } = await ask(failure.stream);
      if (error) failed.push(i);
    }
    const calls = (await callsOf()).map((n, i) => n - fromCalls[i]);
    console.log(`${label(preferred)}'s server failing with ${failure.name}: ${failed.length} of ${kWhileBroken} requests failed (${failed.join(', ')}); upstream calls ${calls.join(', ')}; ${Date.now() - stepStarted} ms`);
    seen.push({ failure, preferred, failed, calls });
    await fakes.command({ llm: servers[preferred], clear_failures: true, chat_pieces: [] });
  }
  return seen;
}

// What failPreferredInTurn saw, judged once every way was tried: at most the
// first two requests failed each time, and each reached one server once.
export function assertFewFailed(seen) {
  for (const { failure, failed, calls } of seen) {
    assert.ok(failed.length <= 2 && failed.every((i) => i < 2), `${failure.name}: requests failed: ${failed.join(', ')}`);
    assert.equal(calls.reduce((a, b) => a + b, 0), kWhileBroken, `${failure.name}: one upstream call per request`);
  }
}
