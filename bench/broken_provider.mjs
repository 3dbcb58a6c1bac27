// What a broken provider costs its consumers, through real peer cores
// (zurera-peer) with the fake lobby and fake Ollama servers
// (bench/broken_provider.sh starts it). Ann and Eve lend `shared-chat` to a
// swarm and a cluster; Dan asks for it in the swarm and Cat in the cluster,
// each a whole chat every second without waiting for the last. Ann's server
// answers every chat with a 500 for the whole run (its model list and health
// check still answer). Figures per run and consumer: requests sent, the ones
// that failed (each reached Ann's server: nothing sends a request twice) and
// when, the chats each server read, the lobby's connection requests (Cat),
// and the load.
// Arguments: the number of runs, the minutes each lasts, then one or more
// zurera-peer programs; with several, the runs take the programs in turn.
import { loadavg } from 'node:os';

import { messages, openai } from './clients.mjs';
import { eventually, scenario, sleep } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const runs = Number(process.argv[2] ?? 1);
const minutes = Number(process.argv[3] ?? 5);
const programs = process.argv.slice(4);
if (programs.length === 0) programs.push(process.env.ZURERA_PEER);

const kModel = 'shared-chat';
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kBroken = { error: { message: 'the model runner crashed', type: 'server_error' } };
const names = ['ann', 'eve'];
const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');

async function chatsRead(fakes) {
  const counts = [];
  for (const llm of names.keys()) counts.push(await fakes.requests(llm, '/v1/chat/completions'));
  return counts;
}

// A whole chat every second for `ms`: the seconds (since the start) of the ones that failed.
async function askEverySecond(peer, ms) {
  const client = openai(peer);
  const started = Date.now();
  const asked = [];
  for (let i = 0; Date.now() - started < ms; ++i) {
    const at = Date.now() - started;
    asked.push(client.chat.completions.create({ model: kModel, messages }, { timeout: 60_000 })
      .then(() => null, () => Math.round(at / 1000)));
    await sleep(started + (i + 1) * 1_000 - Date.now());
  }
  const failed = (await Promise.all(asked)).filter((at) => at !== null);
  return { sent: asked.length, failed };
}

for (let run = 0; run < runs; ++run) {
  const program = programs[run % programs.length];
  process.env.ZURERA_PEER = program;
  await scenario('broken_provider_bench', async (r) => {
    const fakes = await r.startFakes(['ollama', 'ollama', 'ollama', 'ollama']);
    for (const [llm, name] of names.entries()) {
      await fakes.command({ llm, models: [{ name: kModel, loaded: true }, { name: `${name}-chat`, loaded: true }], reply: `Reply from ${name}` });
    }
    await fakes.command({ llm: 2, models: [] });
    await fakes.command({ llm: 3, models: [] });
    const provider = { swarm: kSwarm, config: { ...kCluster, p2p_mode: 'both' } };
    const [, , cat, dan] = await r.startRegistered([
      ['ann', { llm: 0, ...provider }],
      ['eve', { llm: 1, ...provider }],
      ['cat', { llm: 2, config: kCluster }],
      ['dan', { llm: 3, swarm: kSwarm }],
    ]);
    for (const peer of [cat, dan]) await seesModels(peer, ['ann-chat', 'eve-chat', kModel], 60_000);
    for (const peer of [cat, dan]) {
      await eventually(async () => {
        const entry = ((await peer.status()).network_models ?? []).find((m) => m.name === kModel);
        return (entry?._peers?.length || entry?._clusters?.[0]?.peer_count) === 2;
      }, `${peer.name} to know both providers`, 60_000);
    }
    await fakes.command({ llm: 0, fail_path: '/v1/chat/completions', status: 500, json: kBroken });
    const readBefore = await chatsRead(fakes);
    const asksBefore = (await fakes.frames('requestpeerconnect')).length;
    const [inCluster, inSwarm] = await Promise.all([cat, dan].map((peer) => askEverySecond(peer, minutes * 60_000)));
    const read = (await chatsRead(fakes)).map((n, i) => n - readBefore[i]);
    const asks = (await fakes.frames('requestpeerconnect')).length - asksBefore;
    console.log(`run ${run + 1} (${program}), ${minutes} min with Ann's server broken, load ${load()}:`);
    for (const [name, seen] of [['Dan (swarm)', inSwarm], ['Cat (cluster)', inCluster]]) {
      console.log(`  ${name}: ${seen.failed.length} of ${seen.sent} requests failed, at ${seen.failed.join(', ')} s`);
    }
    console.log(`  chats read by Ann's server ${read[0]}, by Eve's ${read[1]}; Cat's connection requests to the lobby ${asks}`);
  });
}
