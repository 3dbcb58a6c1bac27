// Providers whose only attached server is OpenAI-compatible (its /v1/models
// items report they are loaded, so they are lent): one in a swarm, one in a
// cluster. A consumer in both networks, with an OpenAI-compatible server of
// its own, asks its own port in the Ollama form; each provider (and the
// consumer for its own model) turns the chat-completions reply into Ollama
// chat, so the official ollama client reads it whole and streamed with its
// usual loop, the final part's message and counts included. Both ends count
// the swarm's requests in their connection rows and record every request.
// With `env`, the providers run with more environment (the inference
// sidecar: their vault serves the requests).
import assert from 'node:assert/strict';

import { messages, ollama, ollamaParts, openai, streamedChat as streamedCompletion } from './clients.mjs';
import { eventually } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

export const kFromLocal = 'Reply from the consumer\'s own server';
export const kFromSwarm = 'Reply from the swarm provider';
export const kFromCluster = 'Reply from the cluster provider';

// The fake OpenAI-compatible servers' token counts of every reply.
const kPromptTokens = 11;
const kCompletionTokens = 7;

// The three roads of an Ollama chat to an OpenAI-compatible server: the fake
// server (its index) and the model it holds.
const kRoads = [
  { road: 'local', llm: 3, model: 'local-oa', reply: kFromLocal },
  { road: 'swarm', llm: 1, model: 'swarm-oa', reply: kFromSwarm },
  { road: 'cluster', llm: 2, model: 'cluster-oa', reply: kFromCluster },
];

// The consumer's and providers' peers, started and registered.
export async function startOpenAiProviders(run, { env = {} } = {}) {
  const fakes = await run.startFakes(['ollama', 'openai', 'openai', 'openai']);
  await fakes.command({ llm: 0, models: [] });
  await fakes.command({ llm: 1, models: [{ name: 'swarm-oa', loaded: true }], reply: kFromSwarm });
  await fakes.command({ llm: 2, models: [{ name: 'cluster-oa', loaded: true }], reply: kFromCluster });
  // Not loaded: the consumer's own model is not lent.
  await fakes.command({ llm: 3, models: [{ name: 'local-oa' }], reply: kFromLocal });
  const approve = { auto_approve_inference_connections: true };
  // Every registration joins the cluster "europe"; the swarm provider's scope keeps it out of the cluster.
  const [consumer, swarmPeer, clusterPeer] = await run.startRegistered([
    ['consumer', { llm: [0, 3], swarm: kSwarm, config: { p2p_mode: 'both', ...approve } }],
    ['swarmpeer', { llm: 1, swarm: kSwarm, env }],
    ['clusterpeer', { llm: 2, config: { p2p_mode: 'cluster', ...approve }, env }],
  ]);
  await seesModels(consumer, ['local-oa', 'swarm-oa', 'cluster-oa'], 60_000);
  return { fakes, consumer, swarmPeer, clusterPeer };
}

// The status row of `peer`'s connection to `other` in the swarm, once it has counted `count` requests.
function swarmRow(peer, other, count) {
  return eventually(async () => {
    const rows = (await peer.status()).connections?.peers ?? [];
    const row = rows.find((r) => r.peer_id === other.peerId && r.swarm_id === kSwarm);
    return row?.stats?.total_requests >= count ? row : null;
  }, `${peer.name}'s connection row to ${other.name} counting ${count} requests`);
}

// A streamed chat read with the usual loop; its final part is the one Ollama
// itself sends: done, an empty assistant message, the model and the counts
// (none when the server's stream carried no usage).
async function streamedChat(client, { model, reply }, what, { counts = true } = {}) {
  const { text, last } = await ollamaParts(await client.chat({ model, messages, stream: true }));
  assert.equal(text, reply, what);
  assert.deepEqual(
    [last.done, last.message, last.model, last.eval_count, last.prompt_eval_count],
    [true, { role: 'assistant', content: '' }, model, ...(counts ? [kCompletionTokens, kPromptTokens] : [undefined, undefined])],
    what);
}

// Each road answers the ollama client, whole and streamed, and what each side keeps of it.
export async function askInOllamaForm({ consumer, swarmPeer, clusterPeer }) {
  const client = ollama(consumer);
  for (const road of kRoads) {
    const { model, reply } = road;
    const whole = await client.chat({ model, messages });
    assert.deepEqual(
      [whole.message, whole.done, whole.model, whole.eval_count, whole.prompt_eval_count],
      [{ role: 'assistant', content: reply }, true, model, kCompletionTokens, kPromptTokens], `${road.road}, whole`);
    // The whole reply is one JSON object, as Ollama writes it: no line feed after it.
    const raw = await consumer.fetch('POST', '/api/chat', { model, messages, stream: false });
    assert.equal(raw.status, 200, `${road.road}, whole: ${raw.text}`);
    assert.equal(raw.json?.message?.content, reply, `${road.road}, whole: ${raw.text}`);
    assert.ok(!raw.text.endsWith('\n'), `${road.road}, whole: ${JSON.stringify(raw.text)}`);
    await streamedChat(client, road, `${road.road}, streamed`);
  }

  // The swarm's three requests, counted on both ends of the connection.
  for (const [peer, other] of [[consumer, swarmPeer], [swarmPeer, consumer]]) {
    const { stats } = await swarmRow(peer, other, 3);
    assert.equal(stats.error_count, 0, `${peer.name}: ${JSON.stringify(stats)}`);
    assert.ok(stats.session_tokens > 0, `${peer.name}: ${JSON.stringify(stats)}`);
    assert.ok(stats.bytes_sent > 0 && stats.bytes_received > 0, `${peer.name}: ${JSON.stringify(stats)}`);
  }

  const sorted = (rows, other) => rows.map((r) => [r.model, r[other]]).sort();
  assert.deepEqual(sorted(await consumer.transactionsAs('local', 3), 'consumer_peer_id'),
    Array(3).fill(['local-oa', consumer.peerId]));
  assert.deepEqual(sorted(await consumer.transactionsAs('consumer', 6), 'provider_peer_id'), [
    ...Array(3).fill(['cluster-oa', clusterPeer.peerId]),
    ...Array(3).fill(['swarm-oa', swarmPeer.peerId]),
  ]);
  for (const [provider, model] of [[swarmPeer, 'swarm-oa'], [clusterPeer, 'cluster-oa']]) {
    assert.deepEqual(sorted(await provider.transactionsAs('provider', 3), 'consumer_peer_id'),
      Array(3).fill([model, consumer.peerId]));
  }
}

// The error a chat ended with (null when it was answered): the text the
// ollama client raised and its status.
async function chatFailure(client, model, stream) {
  try {
    if (stream) {
      await ollamaParts(await client.chat({ model, messages, stream: true }));
    } else {
      await client.chat({ model, messages });
    }
    return null;
  } catch (e) {
    return { message: String(e.message), status: e.status_code ?? null };
  }
}

// A streamed reply's text as far as it came (a cut ends it quietly).
async function rawStream(peer, path, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (peer.token) headers.Authorization = `Bearer ${peer.token}`;
  const reply = await fetch(peer.url + path, { method: 'POST', headers, body: JSON.stringify(body) });
  const decoder = new TextDecoder();
  let text = '';
  try {
    for await (const piece of reply.body) text += decoder.decode(piece, { stream: true });
  } catch {
    // cut short: what came is the answer
  }
  return text;
}

// How many transactions `peer` has recorded so far.
async function rowCount(peer) {
  return (await peer.transactions()).length;
}

// A server whose stream is data lines that are no JSON (9 bytes, or 10 MB of
// them) gave no answer: on the road, both official clients end with the error
// that says so, the chat-completions stream carries no end marker of the
// peer's own, and neither side records anything. The road's next good reply
// is recorded once on each side, so that a junk one would have shown by then.
async function askJunkStreams({ fakes, consumer }, road, provider) {
  const { llm, model } = road;
  const client = ollama(consumer);
  const completions = openai(consumer);
  const sides = provider ? [consumer, provider] : [consumer];
  const before = await Promise.all(sides.map(rowCount));
  for (const bytes of [0, 10_000_000]) {
    const what = `${road.road}, ${bytes ? '10 MB of data lines' : 'one data line of 9 bytes'} that are no JSON`;
    await fakes.command({ llm, junk_stream: 'data: zzz', bytes });
    const chat = await chatFailure(client, model, true);
    assert.match(chat?.message ?? 'answered', /LLM server stream carried no event/, `${what}, ollama`);
    const streamed = await streamedCompletion(completions, model);
    assert.match(String(streamed.error?.message ?? 'answered'), /LLM server stream carried no event/, `${what}, openai`);
    const raw = await rawStream(consumer, '/v1/chat/completions', { model, messages, stream: true });
    assert.ok(!raw.includes('[DONE]'), `${what}: ${raw.slice(0, 300)}`);
    assert.match(raw, /data: \{"error":"[^"]*LLM server stream carried no event[^"]*"\}\n\n$/, `${what}: ${raw.slice(0, 300)}`);
  }
  await fakes.command({ llm, chat_pieces: [] });
  await streamedChat(client, road, `${road.road}, after the junk`);
  for (const [i, peer] of sides.entries()) {
    const rows = await eventually(async () => {
      const n = await rowCount(peer);
      return n > before[i] ? n : null;
    }, `${peer.name}'s row of the good reply`);
    assert.equal(rows, before[i] + 1, `${road.road}: ${peer.name} recorded a junk stream`);
  }
}

// Servers that are hard to talk to, on every road: a strict one that refuses
// request members it does not know with 422 (a FastAPI server) answers
// streamed chats all the same, the ollama client's and the openai client's
// that asks for no usage; a stream that is no event stream, and a 500 with a
// JSON error, reach the client as failures that say what happened, never as
// an empty answer or "[object Object]"; so do data lines that are no JSON.
export async function askHardServers({ fakes, consumer, swarmPeer, clusterPeer }) {
  const client = ollama(consumer);
  const completions = openai(consumer);
  for (const road of kRoads) {
    const { llm, model } = road;
    await fakes.command({ llm, refuse_members: ['stream_options'], refusal: 'pydantic' });
    // Asked again without the usage option, its stream has no counts.
    await streamedChat(client, road, `${road.road}, a strict server`, { counts: false })
      .catch((e) => { throw new Error(`${road.road}, a strict server: ${e.message}`); });
    const streamed = await streamedCompletion(completions, model, { usage: false });
    assert.deepEqual([streamed.error?.message ?? null, streamed.text, streamed.usage], [null, road.reply, null],
      `${road.road}, a strict server, the openai client`);
    await fakes.command({ llm, refuse_members: [] });

    await fakes.command({ llm, chat_pieces: ['hello'] });
    const noEvents = await chatFailure(client, model, true);
    assert.match(noEvents?.message ?? 'answered', /LLM server stream carried no event/, `${road.road}, no events`);
    await fakes.command({ llm, chat_pieces: [] });
    await askJunkStreams({ fakes, consumer }, road, { swarm: swarmPeer, cluster: clusterPeer }[road.road]);

    const error = { error: { message: 'CUDA out of memory', type: 'server_error' } };
    await fakes.command({ llm, fail_path: '/v1/chat/completions', status: 500, json: error });
    for (const stream of [false, true]) {
      const what = `${road.road}, a server error, ${stream ? 'streamed' : 'whole'}`;
      const failed = await chatFailure(client, model, stream);
      assert.match(failed?.message ?? 'answered', /CUDA out of memory/, what);
      // Locally the server's own status; from a peer the status of a failed remote request.
      if (!stream) assert.equal(failed.status, road.road === 'local' ? 500 : 502, what);
    }
    await fakes.command({ llm, clear_failures: true });
  }
}
