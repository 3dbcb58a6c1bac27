// What a broken provider costs its consumers, through real peer cores
// (zurera-peer) with the fake lobby and fake Ollama servers
// (bench/broken_provider.sh starts it). Ann and Eve lend `shared-chat` to a
// swarm and a cluster; Dan asks for it in the swarm and Cat in the cluster,
// each a whole chat every second without waiting for the last. The server of
// the provider a consumer prefers answers every chat with a 500 for the whole
// run (its model list and health check still answer; one phase for both
// consumers when they prefer the same provider, else one each). Figures per
// run and consumer: requests sent, the ones that failed (each reached the
// broken server: nothing sends a request twice) and when, the chats each
// server read, the lobby's connection requests (Cat), and the load.
// Arguments: the number of runs, the minutes each lasts, then one or more
// zurera-peer programs; with several, the runs take the programs in turn.
import { loadavg } from 'node:os';

import { messages, openai } from './clients.mjs';
import { chatsRead, kBroken, kChatPath, replyOf, startTwoLenders } from './failing_servers.mjs';
import { scenario, sleep } from './runner.mjs';

const runs = Number(process.argv[2] ?? 1);
const minutes = Number(process.argv[3] ?? 5);
const programs = process.argv.slice(4);
if (programs.length === 0) programs.push(process.env.ZURERA_PEER);

const kModel = 'shared-chat';
const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');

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
    const { fakes, names, cat, dan } = await startTwoLenders(r, kModel);
    // The provider each consumer prefers: its server breaks. When they differ, one phase each.
    const preferred = async (peer) => {
      const text = (await openai(peer).chat.completions.create({ model: kModel, messages })).choices[0].message.content;
      return names.findIndex((name) => replyOf(name) === text);
    };
    const phases = [];
    const [byDan, byCat] = [await preferred(dan), await preferred(cat)];
    if (byDan === byCat) {
      phases.push({ broken: byDan, askers: [['Dan (swarm)', dan], ['Cat (cluster)', cat]] });
    } else {
      phases.push({ broken: byDan, askers: [['Dan (swarm)', dan]] }, { broken: byCat, askers: [['Cat (cluster)', cat]] });
    }
    console.log(`run ${run + 1} (${program}), ${minutes} min with the preferred provider's server broken:`);
    for (const { broken, askers } of phases) {
      await fakes.command({ llm: broken, fail_path: kChatPath, status: 500, json: kBroken });
      const readBefore = await chatsRead(fakes, names.keys());
      const asksBefore = (await fakes.frames('requestpeerconnect')).length;
      const seen = await Promise.all(askers.map(([, peer]) => askEverySecond(peer, minutes * 60_000)));
      const read = (await chatsRead(fakes, names.keys())).map((n, i) => n - readBefore[i]);
      const asks = (await fakes.frames('requestpeerconnect')).length - asksBefore;
      await fakes.command({ llm: broken, clear_failures: true });
      for (const [i, [name]] of askers.entries()) {
        console.log(`  ${name}, ${names[broken]}'s server broken: ${seen[i].failed.length} of ${seen[i].sent} requests failed, at ${seen[i].failed.slice(0, 12).join(', ')}${seen[i].failed.length > 12 ? ', …' : ''} s`);
      }
      console.log(`  chats read by ${names.map((n, i) => `${n}'s server ${read[i]}`).join(', ')}; Cat's connection requests to the lobby ${asks}; load ${load()}`);
    }
  });
}
