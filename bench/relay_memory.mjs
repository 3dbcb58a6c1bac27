// Memory of idle peers after large relayed replies (bench/relay_memory.sh
// starts it), through real peer cores (zurera-peer) with the fake lobby and
// fake Ollama servers. The local road: a peer outside any swarm asks its own
// server. The remote road: a consumer asks a swarm provider, which asks its
// server; both relay. Each road gets N requests at once for a reply of 10 MB,
// streamed as ten events of 1 MB or whole. Figures per peer: resident memory
// (VmRSS) before the replies, at their peak (sampled every 100 ms), right
// after them and 15 s later. Any failed or short reply fails the run.
import { readFileSync } from 'node:fs';

import { openai } from './clients.mjs';
import { scenario, sleep } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const count = Number(process.argv[2] ?? 32);
const mode = process.argv[3] ?? 'stream';
const kModel = 'big-chat';
const kEventText = 'abcdefghi '.repeat(104_858);
const kReply = kEventText.repeat(10);

const rssMb = (peer) => Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${peer.child.proc.pid}/status`, 'utf8'))[1]) / 1024;

function serveBig(fakes, llm) {
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({
    id: 'chatcmpl-big', object: 'chat.completion.chunk', created: 0, model: kModel, choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
  const pieces = [chunk({ role: 'assistant', content: '' }), ...Array.from({ length: 10 }, () => chunk({ content: kEventText })),
    chunk({}, 'stop'), 'data: [DONE]\n\n'];
  return Promise.all([fakes.command({ llm, models: [{ name: kModel, loaded: true }] }),
    mode === 'stream' ? fakes.command({ llm, chat_pieces: pieces }) : fakes.command({ llm, reply: kReply })]);
}

async function ask(peer) {
  const client = openai(peer);
  const lengths = await Promise.all(Array.from({ length: count }, async () => {
    if (mode !== 'stream') {
      const reply = await client.chat.completions.create({ model: kModel, messages: [{ role: 'user', content: 'hi' }] }, { timeout: 600_000 });
      return reply.choices[0].message.content.length;
    }
    const stream = await client.chat.completions.create({ model: kModel, messages: [{ role: 'user', content: 'hi' }], stream: true }, { timeout: 600_000 });
    let length = 0;
    for await (const part of stream) length += part.choices[0]?.delta?.content?.length ?? 0;
    return length;
  }));
  if (lengths.some((l) => l !== kReply.length)) throw new Error(`a reply was not whole: ${lengths}`);
}

async function road(name, asked, peers) {
  const before = peers.map(rssMb);
  const peak = [...before];
  const sampler = setInterval(() => peers.forEach((p, i) => { peak[i] = Math.max(peak[i], rssMb(p)); }), 100);
  const started = Date.now();
  await ask(asked);
  clearInterval(sampler);
  const took = (Date.now() - started) / 1000;
  const after = peers.map(rssMb);
  await sleep(15_000);
  const later = peers.map(rssMb);
  for (const [i, p] of peers.entries()) {
    console.log(`${name.padEnd(7)} ${p.name.padEnd(9)} ${before[i].toFixed(1).padStart(7)} ${peak[i].toFixed(1).padStart(7)} ` +
      `${after[i].toFixed(1).padStart(7)} ${later[i].toFixed(1).padStart(7)}   (${took.toFixed(1)} s for the replies)`);
  }
}

await scenario('relay_memory_bench', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [] });
  await serveBig(fakes, 1);
  await serveBig(fakes, 2);
  const [consumer, provider, lone] = await run.startRegistered([
    ['consumer', { llm: 0, swarm: kSwarm }],
    ['provider', { llm: 1, swarm: kSwarm }],
    ['lone', { llm: 2, config: { p2p_mode: 'cluster' } }],
  ]);
  await seesModels(consumer, [kModel], 60_000);
  await seesModels(lone, [kModel], 60_000);
  console.log(`${count} ${mode} replies of 10 MB at once; resident memory (MB)`);
  console.log('road    peer       before    peak   after  +15 s');
  await road('local', lone, [lone]);
  await road('remote', consumer, [consumer, provider]);
});
