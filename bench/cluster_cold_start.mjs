// The cold start of a cluster of friends, through real peer cores
// (zurera-peer) with the fake lobby and fake Ollama servers
// (bench/cluster_cold_start.sh starts it). Eight friends of one cluster, each
// lending one model, are set up and see each other's models; then each asks
// every other friend's model 20 times, 6 requests at once per asker, before
// any session exists (the openai client, whole replies). Figures per run:
//   - request latency: p50, p90, p99 and max over every request, and the
//     failures (a failed request does not end the run: it is counted);
//   - the rows: each friend's consumer and provider transactions, which must
//     come to one per request on each side;
//   - per WebRTC session, from the peers' own lines: how long an offer (or an
//     answer) took from its start to the ICE agent's gathering, and how long
//     its channel took from the connection's "connected" to its opening (on
//     the answering side: to the offerer's opening, whose DATA_CHANNEL_OPEN
//     opens it).
// With ZURERA_BENCH_LINES=<folder>, every peer's lines of each run are
// written there with the time each arrived (milliseconds).
// Arguments: the number of runs, then one or more zurera-peer programs; with
// several, the runs take the programs in turn (A B A B ...), so a build before
// and after a change are measured side by side on the same machine's load.
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { chatText, openai } from './clients.mjs';
import { scenario } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const runs = Number(process.argv[2] ?? 3);
const programs = process.argv.slice(3);
if (programs.length === 0) programs.push(process.env.ZURERA_PEER);

const kNames = ['ann', 'bob', 'cat', 'dan', 'eve', 'fay', 'gus', 'hal'];
const kPerPair = 20;
const kAtOnce = 6;
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const model = (name) => `${name}-chat`;
const reply = (name) => `Reply from ${name}`;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
const secs = (ms) => (ms === undefined ? '-' : `${(ms / 1000).toFixed(2)} s`);
const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');

// Every line a peer writes, stdout and stderr, with the time it arrived.
function recordLines(peer) {
  const lines = [];
  for (const stream of [peer.child.proc.stdout, peer.child.proc.stderr]) {
    let rest = '';
    stream.on('data', (data) => {
      const at = Date.now();
      const parts = (rest + data.toString()).split('\n');
      rest = parts.pop();
      for (const text of parts) lines.push({ at, text });
    });
  }
  return lines;
}

// The sessions of one peer, by remote peer id and side, with the times of their steps.
function sessionTimes(lines) {
  const sessions = new Map();
  const session = (side, id) => {
    const key = `${side} ${id}`;
    if (!sessions.has(key)) sessions.set(key, { side, id });
    return sessions.get(key);
  };
  const first = (s, field, at) => {
    if (s[field] === undefined) s[field] = at;
  };
  for (const { at, text } of lines) {
    let m;
    if ((m = text.match(/Generating SDP offer for peer: (\S+)/))) first(session('to', m[1]), 'start', at);
    else if ((m = text.match(/Received incoming WebRTC session offer from '([^']+)'/))) first(session('from', m[1]), 'start', at);
    else if ((m = text.match(/WebRTC session (to|from) (\S+): ICE component gathering/))) first(session(m[1], m[2]), 'gathering', at);
    else if ((m = text.match(/WebRTC session (to|from) (\S+): connection state connected/i))) first(session(m[1], m[2]), 'connected', at);
    else if ((m = text.match(/Data channel to (\S+) is now OPEN/))) first(session('to', m[1]), 'open', at);
  }
  return [...sessions.values()];
}

// One asker's requests: every other friend's model kPerPair times, taken in
// turn (friend by friend), kAtOnce at a time.
async function ask(peer, others) {
  const client = openai(peer);
  const queue = [];
  for (let i = 0; i < kPerPair; ++i) for (const other of others) queue.push(other);
  const results = [];
  const worker = async () => {
    for (let other = queue.shift(); other; other = queue.shift()) {
      const started = performance.now();
      let error = null;
      try {
        const text = await chatText(client, model(other.name));
        if (text !== reply(other.name)) error = `got ${JSON.stringify(text)}`;
      } catch (e) {
        error = `${e.status ?? ''} ${e.message}`;
      }
      results.push({ ms: performance.now() - started, error, from: peer.name, to: other.name });
    }
  };
  await Promise.all(Array.from({ length: kAtOnce }, worker));
  return results;
}

// Both sides keep one row of every request, under the same id and model.
async function rowsAgree(friends) {
  const expected = kPerPair * (friends.length - 1);
  const rows = new Map();
  const deadline = Date.now() + 30_000;
  for (const peer of friends) {
    for (;;) {
      const listed = await peer.api('GET', '/api/client/transactions?limit=500');
      const all = Array.isArray(listed) ? listed : listed.transactions;
      const mine = { consumer: all.filter((r) => r.role === 'consumer'), provider: all.filter((r) => r.role === 'provider') };
      rows.set(peer, mine);
      if ((mine.consumer.length === expected && mine.provider.length === expected) || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
  const wrong = [];
  const key = (list) => list.map((r) => `${r.req_id} ${r.model}`).sort().join(',');
  for (const consumer of friends) {
    for (const provider of friends.filter((f) => f !== consumer)) {
      const asked = rows.get(consumer).consumer.filter((r) => r.provider_peer_id === provider.peerId);
      const served = rows.get(provider).provider.filter((r) => r.consumer_peer_id === consumer.peerId);
      if (asked.length !== kPerPair || key(asked) !== key(served)) {
        wrong.push(`${consumer.name} -> ${provider.name}: ${asked.length} asked, ${served.length} served rows`);
      }
    }
  }
  return wrong;
}

async function coldStart(program, index) {
  process.env.ZURERA_PEER = program;
  let figures;
  await scenario(`cluster_cold_start_bench_${index}`, async (run) => {
    const fakes = await run.startFakes(kNames.map(() => 'ollama'));
    for (const [i, name] of kNames.entries()) {
      await fakes.command({ llm: i, models: [{ name: model(name), loaded: true }], reply: reply(name) });
    }
    const friends = await run.startRegistered(kNames.map((name, i) => [name, { llm: i, config: kCluster }]));
    for (const friend of friends) {
      await seesModels(friend, friends.filter((f) => f !== friend).map((f) => model(f.name)), 60_000);
    }
    const lines = new Map(friends.map((f) => [f, recordLines(f)]));
    const loadBefore = load();
    const started = Date.now();
    const results = (await Promise.all(friends.map((f) => ask(f, friends.filter((o) => o !== f))))).flat();
    const wall = Date.now() - started;
    const wrongRows = await rowsAgree(friends);
    const sessions = friends.flatMap((f) => sessionTimes(lines.get(f)).map((s) => ({ ...s, peerId: f.peerId })));
    figures = { results, wall, wrongRows, sessions, load: `${loadBefore} → ${load()}` };
    if (process.env.ZURERA_BENCH_LINES) {
      for (const [f, list] of lines) {
        writeFileSync(join(process.env.ZURERA_BENCH_LINES, `${index}-${f.name}.log`),
          list.map((l) => `${l.at} ${l.text}`).join('\n'));
      }
    }
  });
  return figures;
}

function report(program, index, { results, wall, wrongRows, sessions, load: loadText }) {
  const sorted = results.map((r) => r.ms).sort((a, b) => a - b);
  const failures = results.filter((r) => r.error);
  console.log(`run ${index + 1}: ${program}`);
  console.log(`  load (1, 5, 15 min) ${loadText}; ${results.length} requests in ${secs(wall)}`);
  console.log(`  latency p50 ${secs(quantile(sorted, 0.5))}  p90 ${secs(quantile(sorted, 0.9))}  ` +
    `p99 ${secs(quantile(sorted, 0.99))}  max ${secs(sorted.at(-1))}; failures ${failures.length}`);
  for (const f of failures.slice(0, 5)) console.log(`    ${f.from} -> ${f.to}: ${f.error}`);
  console.log(`  rows: ${wrongRows.length === 0 ? 'one per request on both sides' : wrongRows.join('; ')}`);
  // An answered session's channel opens as the offerer's DATA_CHANNEL_OPEN
  // arrives, a moment after the offerer's own channel opened (its line).
  const opened = new Map(sessions.filter((s) => s.side === 'to' && s.open !== undefined)
    .map((s) => [`${s.peerId} ${s.id}`, s.open]));
  const toOpen = { to: [], from: [] };
  for (const s of sessions) {
    const open = s.side === 'to' ? s.open : opened.get(`${s.id} ${s.peerId}`);
    if (s.connected !== undefined && open !== undefined) toOpen[s.side].push(Math.max(0, open - s.connected));
  }
  const toGathering = sessions.filter((s) => s.start !== undefined && s.gathering !== undefined)
    .map((s) => s.gathering - s.start).sort((a, b) => a - b);
  const over = (values, ms) => values.filter((v) => v > ms).length;
  console.log(`  offer or answer -> gathering (${toGathering.length} sessions): median ${secs(quantile(toGathering, 0.5))}  ` +
    `max ${secs(toGathering.at(-1))}; over 1 s: ${over(toGathering, 1000)}`);
  for (const [side, what] of [['to', 'offered'], ['from', 'answered']]) {
    const values = toOpen[side].sort((a, b) => a - b);
    console.log(`  connected -> channel open, ${what} sessions (${values.length}): median ${secs(quantile(values, 0.5))}  ` +
      `p90 ${secs(quantile(values, 0.9))}  max ${secs(values.at(-1))}; over 1 s: ${over(values, 1000)}`);
  }
  const slowOpen = over(toOpen.to, 1000) + over(toOpen.from, 1000);
  return {
    p50: quantile(sorted, 0.5), p99: quantile(sorted, 0.99), max: sorted.at(-1), failures: failures.length,
    slowGathering: over(toGathering, 1000), slowOpen, load: loadText,
  };
}

const summary = programs.map(() => []);
for (let i = 0; i < runs * programs.length; ++i) {
  const which = i % programs.length;
  summary[which].push(report(programs[which], i, await coldStart(programs[which], i)));
}
console.log('summary (per run: p50 / p99 / max, failures, sessions slow to gather, sessions slow to open):');
for (const [which, program] of programs.entries()) {
  console.log(`  ${program}`);
  for (const s of summary[which]) {
    console.log(`    ${secs(s.p50)} / ${secs(s.p99)} / ${secs(s.max)}, ${s.failures} failed, ` +
      `${s.slowGathering} slow to gather, ${s.slowOpen} slow to open; load ${s.load}`);
  }
}
