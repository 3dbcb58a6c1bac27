// Drives the official Ollama client against the local proxy and prints one
// JSON object: for every step its result, or the error the client raised.
// Usage: node client.mjs <proxy base URL> <phase>
//   phase "main":   chat and generate (whole and streamed), embed, show, list,
//                   version, delete and the refusals;
//   phase "delete": one more delete (the server refuses the DELETE method);
//   phase "setup":  the replies while setup is not complete;
//   phase "swarm":  chat whole and streamed with "swarm-chat", which a peer
//                   of a swarm serves.
import { Ollama } from 'ollama';

const [host, phase] = process.argv.slice(2);
const ollama = new Ollama({ host });
// The client logs how it reads error bodies; only the JSON result goes to stdout.
console.log = () => {};

const results = {};
async function step(name, run) {
  try {
    results[name] = { ok: true, value: await run() };
  } catch (e) {
    results[name] = { ok: false, status: e.status_code ?? null, message: String(e.message) };
  }
}

const messages = [{ role: 'user', content: 'hi' }];

// A streamed reply read with the clients' usual loop (every part's message
// or response read as it is), and its last part.
async function streamed(parts, field) {
  let text = '';
  let last = null;
  for await (const part of parts) {
    text += field === 'message' ? part.message.content : part.response;
    last = part;
  }
  const result = { text, done: last?.done ?? null, eval_count: last?.eval_count ?? null };
  if (field === 'message') result.last_message = last?.message ?? null;
  return result;
}

if (phase === 'main') {
  for (const model of ['gpt-local', 'llama-local']) {
    await step(`chat_whole_${model}`, async () => {
      const r = await ollama.chat({ model, messages });
      return { text: r.message.content, done: r.done, eval_count: r.eval_count ?? null };
    });
    await step(`chat_stream_${model}`, async () =>
      streamed(await ollama.chat({ model, messages, stream: true }), 'message'));
  }
  await step('generate_whole', async () => {
    const r = await ollama.generate({ model: 'llama-local', prompt: 'hi' });
    return { text: r.response, done: r.done, eval_count: r.eval_count ?? null };
  });
  await step('generate_stream', async () =>
    streamed(await ollama.generate({ model: 'llama-local', prompt: 'hi', stream: true }), 'response'));
  await step('chat_remote_stream', async () =>
    streamed(await ollama.chat({ model: 'remote-chat', messages, stream: true }), 'message'));
  await step('chat_remote_error', async () =>
    streamed(await ollama.chat({ model: 'remote-error', messages, stream: true }), 'message'));
  await step('embed', async () => (await ollama.embed({ model: 'llama-local', input: 'hi' })).embeddings);
  await step('embed_openai', () => ollama.embed({ model: 'gpt-local', input: 'hi' }));
  await step('embed_unknown', () => ollama.embed({ model: 'nope', input: 'hi' }));
  await step('show', async () => (await ollama.show({ model: 'llama-local' })).capabilities);
  await step('show_remote', async () => (await ollama.show({ model: 'remote-chat' })).details?.format ?? null);
  await step('list', async () => (await ollama.list()).models.map((m) => m.name));
  await step('version', async () => (await ollama.version()).version);
  await step('delete_openai', () => ollama.delete({ model: 'gpt-local' }));
  await step('delete', () => ollama.delete({ model: 'llama-local' }));
} else if (phase === 'delete') {
  await step('delete_after_405', () => ollama.delete({ model: 'llama-local' }));
} else if (phase === 'swarm') {
  await step('swarm_whole', async () => {
    const r = await ollama.chat({ model: 'swarm-chat', messages });
    return { text: r.message.content, done: r.done, eval_count: r.eval_count ?? null };
  });
  await step('swarm_stream', async () =>
    streamed(await ollama.chat({ model: 'swarm-chat', messages, stream: true }), 'message'));
} else if (phase === 'setup') {
  await step('chat_before_setup', () => ollama.chat({ model: 'gpt-local', messages }));
  await step('list_before_setup', () => ollama.list());
}

process.stdout.write(JSON.stringify(results));
