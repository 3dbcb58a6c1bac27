// The cluster road beside the swarm road and the local road, through real
// peer cores (zurera-peer) with the fake lobby and fake Ollama servers, side
// by side in one run (bench/cluster_road.sh starts it). One consumer in a
// swarm and a cluster at once asks for three models: its own ("local"), a
// swarm member's ("swarm") and a cluster member's ("cluster"), each over a
// session that is already open. Figures:
//   - whole request: the median time of a whole chat completion per road over
//     the rounds (the roads interleave), and what each remote road adds to
//     the local road;
//   - concurrency: a streamed reply of 5 pieces 40 ms apart, once alone and
//     then 8 at once to the same provider, per road (median of the rounds).
// Any failed request fails the run.
import { chatText, openai, streamedChat } from './clients.mjs';
import { scenario } from './runner.mjs';
import { kSwarm, seesModels, slowReply } from './swarm_support.mjs';

const rounds = Number(process.argv[2] ?? 20);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (value) => `${value.toFixed(1)} ms`;

async function timed(fn) {
  const started = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - started) / 1e6;
}

async function streamed(client, model) {
  const reply = await streamedChat(client, model);
  if (reply.error) throw new Error(`${model}: ${reply.error}`);
  if (!reply.text) throw new Error(`${model}: an empty reply`);
}

await scenario('cluster_road_bench', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  const roads = [['local', 'local-chat', 0], ['swarm', 'swarm-chat', 1], ['cluster', 'cluster-chat', 2]];
  for (const [, model, llm] of roads) {
    await fakes.command({ llm, models: [{ name: model, loaded: true }], reply: `Reply from ${model}` });
  }
  const approve = { auto_approve_inference_connections: true };
  const [consumer] = await run.startRegistered([
    ['consumer', { llm: 0, swarm: kSwarm, config: { p2p_mode: 'both', ...approve } }],
    ['swarmpeer', { llm: 1, swarm: kSwarm }],
    ['clusterpeer', { llm: 2, config: { p2p_mode: 'cluster', ...approve } }],
  ]);
  await seesModels(consumer, roads.map(([, model]) => model), 60_000);
  const client = openai(consumer);

  // The first request of each road opens its session.
  const first = {};
  for (const [road, model] of roads) first[road] = await timed(() => chatText(client, model));
  for (let i = 0; i < 3; ++i) for (const [, model] of roads) await chatText(client, model);

  const whole = Object.fromEntries(roads.map(([road]) => [road, []]));
  for (let round = 0; round < rounds; ++round) {
    for (const [road, model] of roads) whole[road].push(await timed(() => chatText(client, model)));
  }

  for (const [, model, llm] of roads) await slowReply(fakes, llm, model, ['a ', 'b ', 'c ', 'd ', 'e'], 40);
  const alone = Object.fromEntries(roads.map(([road]) => [road, []]));
  const eight = Object.fromEntries(roads.map(([road]) => [road, []]));
  for (let round = 0; round < Math.max(3, Math.floor(rounds / 4)); ++round) {
    for (const [road, model] of roads) {
      alone[road].push(await timed(() => streamed(client, model)));
      eight[road].push(await timed(() => Promise.all(Array.from({ length: 8 }, () => streamed(client, model)))));
    }
  }

  const local = median(whole.local);
  console.log(`first request (opens the session): ${roads.map(([road]) => `${road} ${ms(first[road])}`).join(', ')}`);
  console.log(`whole request, median of ${rounds}:`);
  for (const [road] of roads) {
    const figure = median(whole[road]);
    console.log(`  ${road.padEnd(8)} ${ms(figure).padStart(10)}   added ${ms(figure - local).padStart(10)}`);
  }
  const swarmAdded = median(whole.swarm) - local;
  const clusterAdded = median(whole.cluster) - local;
  console.log(`  cluster adds ${(clusterAdded / swarmAdded).toFixed(2)}x what the swarm road adds`);
  console.log('streamed reply of 5 pieces 40 ms apart, 1 alone and 8 at once to one provider (medians):');
  for (const [road] of roads) {
    const one = median(alone[road]);
    const many = median(eight[road]);
    console.log(`  ${road.padEnd(8)} 1: ${ms(one).padStart(10)}   8: ${ms(many).padStart(10)}   ratio ${(many / one).toFixed(2)}`);
  }
});
