// Drives the official OpenAI client against the local proxy and prints one
// JSON object: for every step its result, or the error the client raised.
// Usage: node client.mjs <proxy base URL> <phase>
//   phase "main":  chat (whole, streamed, helpers, tools), responses (whole,
//                  streamed, tools), the model list, network models and the
//                  error replies;
//   phase "setup": the replies while setup is not complete;
//   phase "strict": streams from a server that refuses "stream_options":
//                  chat and responses as applications usually ask for them
//                  (no usage option), and a chat that asks for the usage;
//   phase "swarm": chat whole and streamed with "swarm-chat", which a peer of
//                  a swarm serves.
import OpenAI from 'openai';

const [base, phase] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'not-needed', maxRetries: 0, timeout: 30000 });

const results = {};
async function step(name, run) {
  try {
    results[name] = { ok: true, value: await run() };
  } catch (e) {
    results[name] = { ok: false, status: e.status ?? null, message: String(e.message), error: e.error ?? null };
  }
}

const messages = [{ role: 'user', content: 'hi' }];
const chatTools = [
  {
    type: 'function',
    function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
  },
];
const responsesTools = [
  { type: 'function', name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
];

async function streamedChat(model, extra = {}) {
  const stream = await client.chat.completions.create({
    model,
    messages,
    stream: true,
    stream_options: { include_usage: true },
    ...extra,
  });
  let text = '';
  let usage = null;
  const calls = [];
  for await (const chunk of stream) {
    const delta = chunk.choices[0]?.delta ?? {};
    if (delta.content) text += delta.content;
    for (const call of delta.tool_calls ?? []) calls.push(call);
    if (chunk.usage) usage = chunk.usage;
  }
  return { text, usage, calls };
}

async function rawEvents(path, body) {
  const reply = await fetch(`${base}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, type: reply.headers.get('content-type'), done: text.split('data: [DONE]').length - 1 };
}

if (phase === 'main') {
  await step('chat_whole', async () => {
    const r = await client.chat.completions.create({ model: 'gpt-local', messages });
    return { content: r.choices[0].message.content, usage: r.usage };
  });
  await step('chat_whole_ollama', async () => {
    const r = await client.chat.completions.create({ model: 'llama-local', messages });
    return { content: r.choices[0].message.content };
  });
  await step('chat_stream', () => streamedChat('gpt-local'));
  await step('chat_stream_ollama', () => streamedChat('llama-local'));
  await step('chat_stream_helper', async () => {
    const stream = client.chat.completions.stream({ model: 'gpt-local', messages });
    return { content: await stream.finalContent() };
  });
  await step('chat_tools_whole', async () => {
    const r = await client.chat.completions.create({ model: 'gpt-local', messages, tools: chatTools });
    return { finish: r.choices[0].finish_reason, call: r.choices[0].message.tool_calls[0].function };
  });
  await step('chat_tools_stream_helper', async () => {
    const stream = client.chat.completions.stream({ model: 'gpt-local', messages, tools: chatTools });
    const final = await stream.finalChatCompletion();
    return { finish: final.choices[0].finish_reason, call: final.choices[0].message.tool_calls[0].function };
  });
  await step('responses_whole', async () => {
    const r = await client.responses.create({ model: 'gpt-local', input: 'hi' });
    return { object: r.object, status: r.status, text: r.output_text };
  });
  await step('responses_tools_whole', async () => {
    const r = await client.responses.create({ model: 'gpt-local', input: 'hi', tools: responsesTools });
    const call = r.output.find((item) => item.type === 'function_call');
    return { name: call.name, arguments: call.arguments };
  });
  await step('responses_stream_raw', async () => {
    const stream = await client.responses.create({ model: 'gpt-local', input: 'hi', stream: true });
    const types = [];
    let text = '';
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') text += event.delta;
    }
    return { types, text };
  });
  await step('responses_stream_helper', async () => {
    const stream = client.responses.stream({ model: 'gpt-local', input: 'hi' });
    let deltas = '';
    stream.on('response.output_text.delta', (event) => {
      deltas += event.delta;
    });
    const final = await stream.finalResponse();
    return { deltas, text: final.output_text, status: final.status, usage: final.usage ?? null };
  });
  await step('responses_tools_stream_helper', async () => {
    const stream = client.responses.stream({ model: 'gpt-local', input: 'hi', tools: responsesTools });
    const final = await stream.finalResponse();
    const call = final.output.find((item) => item.type === 'function_call');
    return { name: call.name, arguments: call.arguments };
  });
  await step('models', async () => {
    const ids = [];
    for await (const model of client.models.list()) ids.push({ id: model.id, owned_by: model.owned_by });
    return ids;
  });
  await step('raw_chat_stream', () =>
    rawEvents('/v1/chat/completions', { model: 'gpt-local', messages, stream: true }));
  await step('raw_chat_stream_done_sent', () =>
    rawEvents('/v1/chat/completions', { model: 'llama-local', messages, stream: true, tools: chatTools }));
  await step('remote_whole', async () => {
    const r = await client.chat.completions.create({ model: 'remote-chat', messages });
    return { content: r.choices[0].message.content };
  });
  await step('remote_stream', () => streamedChat('remote-chat'));
  await step('remote_responses_stream', async () => {
    const stream = client.responses.stream({ model: 'remote-chat', input: 'hi' });
    return { text: (await stream.finalResponse()).output_text };
  });
  await step('remote_error_whole', () => client.chat.completions.create({ model: 'remote-error', messages }));
  await step('remote_error_stream', () => streamedChat('remote-error'));
  await step('remote_silent_stream', () => streamedChat('remote-silent'));
  await step('no_model', () => client.chat.completions.create({ model: undefined, messages }));
  await step('unknown_model', () => client.chat.completions.create({ model: 'nope', messages }));
} else if (phase === 'swarm') {
  await step('swarm_whole', async () => {
    const r = await client.chat.completions.create({ model: 'swarm-chat', messages });
    return { content: r.choices[0].message.content, usage: r.usage };
  });
  await step('swarm_stream', () => streamedChat('swarm-chat'));
} else if (phase === 'strict') {
  await step('chat_stream', () => streamedChat('gpt-local', { stream_options: undefined }));
  await step('chat_stream_helper', async () => {
    const stream = client.chat.completions.stream({ model: 'gpt-local', messages });
    return { content: await stream.finalContent() };
  });
  await step('responses_stream_helper', async () => {
    const stream = client.responses.stream({ model: 'gpt-local', input: 'hi' });
    return { text: (await stream.finalResponse()).output_text };
  });
  await step('chat_stream_usage_asked', () => streamedChat('gpt-local'));
} else if (phase === 'setup') {
  await step('chat_before_setup', () => client.chat.completions.create({ model: 'gpt-local', messages }));
  await step('models_before_setup', async () => {
    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    return ids;
  });
}

process.stdout.write(`${JSON.stringify(results)}\n`);
