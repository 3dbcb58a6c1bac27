// A cluster request whose server thinks for 40 s before it answers, on a
// machine whose every core is kept busy by the scenario itself. Meanwhile the
// machine starves the peers outright: the provider gets no CPU for a while,
// then neither peer does, for longer than the data channel's silence time-out
// (15 s). Silence while a peer itself cannot run is no sign that the other
// is gone: the channel must stay up and the consumer's client get the reply.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { test } from 'node:test';

import { messages, openai } from './clients.mjs';
import { scenario, sleep } from './runner.mjs';
import { seesModels } from './swarm_support.mjs';

const kReply = 'Reply after a long think';
const kThinkMs = 40_000;
// The provider alone first, so that nothing it sent is still on its way when the consumer stops.
const kProviderAloneFrozenMs = 4_000;
const kBothFrozenMs = 16_000;

// One spinning child process per core, stopped at the end.
function keepCoresBusy() {
  const spinners = [];
  for (let i = 0; i < availableParallelism(); ++i) {
    spinners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  }
  return () => Promise.all(spinners.map((child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGKILL');
  })));
}

test('a cluster request answered after 40 s on a machine with every core busy', () => scenario('cluster_busy', async (run) => {
  // The cores are busy from the start: set-up, the session and the request all run on a busy machine.
  const stopSpinning = keepCoresBusy();
  try {
    const fakes = await run.startFakes(['ollama', 'ollama']);
    await fakes.command({ llm: 1, models: [{ name: 'slow-chat', loaded: true }], reply: kReply });
    await fakes.command({ llm: 0, models: [] });
    const cluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
    const [consumer, provider] = await run.startRegistered([
      ['consumer', { llm: 0, config: cluster }],
      ['provider', { llm: 1, config: cluster }],
    ]);
    await seesModels(consumer, ['slow-chat'], 60_000);
    // The server holds its whole reply back for the think, then sends it at once.
    const whole = {
      id: 'chatcmpl-busy', object: 'chat.completion', created: 0, model: 'slow-chat',
      choices: [{ index: 0, message: { role: 'assistant', content: kReply }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 },
    };
    await fakes.command({ llm: 1, chat_body: JSON.stringify(whole), piece_delay_ms: kThinkMs });

    const from = provider.child.lines.length;
    const asking = openai(consumer).chat.completions.create({ model: 'slow-chat', messages }, { timeout: 4 * kThinkMs });
    asking.catch(() => {});  // awaited below
    await provider.child.line((l) => l.includes('Forwarding proxy request'), from, 60_000);
    // While the server thinks, the provider stops first, then the consumer too.
    provider.child.proc.kill('SIGSTOP');
    await sleep(kProviderAloneFrozenMs);
    consumer.child.proc.kill('SIGSTOP');
    await sleep(kBothFrozenMs);
    for (const peer of [consumer, provider]) peer.child.proc.kill('SIGCONT');
    const asked = await asking;
    assert.equal(asked.choices[0].message.content, kReply);
  } finally {
    await stopSpinning();
  }
}));
