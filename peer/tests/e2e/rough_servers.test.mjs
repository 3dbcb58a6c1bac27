// Rough local servers at start-up: beside a healthy Ollama server, an Ollama
// server and an OpenAI-compatible one that accept connections and never answer
// (a server busy loading a large model, a stuck one), and an Ollama server that
// is down when the peer starts and comes up later. The port opens at once, the
// healthy server's model is served at once through both official clients, the
// servers that have not answered are named in the refusal of a model they may
// hold and in the status's server list, and the late server's model is served
// once the health monitor finds it answering.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { test } from 'node:test';

import { chatText, messages, modelIds, ollama, openai } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';

const kHealthyReply = 'Hello from the healthy server';
const kLateReply = 'Hello from the server that came up late';

// A port nothing listens on (the system picked it, then it was let go).
// A port free now that the late server takes only later, so it lies below
// the system's ephemeral range: a port the system hands out itself may be
// taken meanwhile as the source port of any connection on the machine (the
// peer's own attempts to reach this very port among them), and the late
// server then found its port in use.
async function freePort() {
  const [low] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  const top = Math.min(low || 32768, 65536) - 1;
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * (top - 10000));
    const server = createServer();
    const bound = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (!bound) continue;
    await new Promise((resolve) => server.close(resolve));
    return port;
  }
}

// The refusal the openai client raises for a model, with its status and text.
async function refusal(client, model) {
  const error = await client.chat.completions.create({ model, messages }).then(() => null, (e) => e);
  assert.ok(error, `${model} was answered`);
  return error;
}

test('a hung or late local server holds neither the port nor the healthy server\'s models', () => scenario('rough_servers', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'openai']);
  await fakes.command({ llm: 0, models: [{ name: 'llama3.2', loaded: true }], reply: kHealthyReply });
  await fakes.command({ llm: 1, models: [{ name: 'big-model' }] });
  await fakes.command({ llm: 2, models: [{ name: 'stuck-gpt', loaded: true }] });
  const lateUrl = `http://127.0.0.1:${await freePort()}`;
  // The hung servers come first in order, the healthy one after them.
  const server = (id, kind, url, order) => ({ id, kind, url, attached: true, order, source: 'manual' });
  const peer = await run.startPeer('solo', {
    config: {
      llm_servers: [
        server('hung-ollama', 'ollama', fakes.llms[1], 0),
        server('stuck-openai', 'openai', fakes.llms[2], 1),
        server('healthy', 'ollama', fakes.llms[0], 2),
        server('late', 'ollama', lateUrl, 3),
      ],
    },
  });
  await peer.register();
  await peer.stop();

  // Started again, set up, while two of its servers never answer.
  await fakes.command({ llm: 1, hung: true });
  await fakes.command({ llm: 2, hung: true });
  const started = Date.now();
  await peer.start();
  const health = await peer.fetch('GET', '/health');
  const opened = Date.now() - started;
  assert.equal(health.status, 200);
  assert.equal(health.json.attached_servers, 4);
  assert.ok(opened < 5_000, `the port opened ${opened} ms after the start`);

  // The healthy server's model is served at once, not after the hung listings.
  const client = openai(peer);
  assert.equal(await eventually(() => chatText(client, 'llama3.2'), 'the healthy server\'s model', 5_000), kHealthyReply);
  assert.equal((await ollama(peer).chat({ model: 'llama3.2', messages })).message.content, kHealthyReply);
  assert.deepEqual(await modelIds(client), ['llama3.2']);
  assert.deepEqual((await ollama(peer).list()).models.map((m) => m.name), ['llama3.2']);

  // A model the hung servers may hold is refused naming them; the network is not blamed alone.
  const hung = await refusal(client, 'big-model');
  assert.equal(hung.status, 502);
  assert.ok(hung.message.includes('No network advertises model big-model for p2p_mode Cluster; '), hung.message);
  assert.ok(hung.message.includes(`ollama at ${fakes.llms[1]} has not answered yet`), hung.message);
  assert.ok(hung.message.includes(`openai at ${fakes.llms[2]} has not answered yet`), hung.message);
  assert.ok(hung.message.includes('big-model may be one of its models'), hung.message);
  assert.ok(!hung.message.includes(fakes.llms[0]), hung.message);
  // The server that is down is named as such.
  const down = await refusal(client, 'late-model');
  assert.ok(down.message.startsWith('502 No network advertises model late-model for p2p_mode Cluster; '), down.message);
  assert.ok(down.message.includes(`ollama at ${lateUrl} is not answering`), down.message);

  // The status's server list says which servers have not answered yet, and which is down.
  const servers = (await peer.status()).llm_servers;
  assert.deepEqual(
    Object.fromEntries(servers.map((s) => [s.id, { waiting: s.waiting === true, connected: s.connected, models: s.model_count }])),
    {
      'hung-ollama': { waiting: true, connected: false, models: 0 },
      'stuck-openai': { waiting: true, connected: false, models: 0 },
      healthy: { waiting: false, connected: true, models: 1 },
      late: { waiting: false, connected: false, models: 0 },
    },
  );

  // The late server comes up: its model is served once the health monitor's pass finds it.
  const late = run.startHelper('late-llm', process.env.ZURERA_FAKES,
    ['--commands', '--ollama-port', String(new URL(lateUrl).port)]);
  await late.line((l) => l.startsWith('llm='));
  const from = late.lines.length;
  late.proc.stdin.write(`${JSON.stringify({ models: [{ name: 'late-model', loaded: true }], reply: kLateReply })}\n`);
  await late.line((l) => l === 'ok', from);
  assert.equal(await eventually(() => chatText(client, 'late-model'), 'the late server\'s model', 60_000), kLateReply);
  assert.equal(await chatText(client, 'llama3.2'), kHealthyReply);
}));
