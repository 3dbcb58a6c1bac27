// The official clients pointed at a peer's local port, and the few ways the
// scenarios read what they return. No retries: a retry must not hide a fault.
import OpenAI from 'openai';
import { Ollama } from 'ollama';

export const messages = [{ role: 'user', content: 'hi' }];

// A peer with a local access token (peer.token) is asked with it.
export function openai(peer) {
  return new OpenAI({ baseURL: `${peer.url}/v1`, apiKey: peer.token ?? 'not-needed', maxRetries: 0, timeout: 30_000 });
}

export function ollama(peer) {
  return new Ollama({ host: peer.url, headers: peer.token ? { Authorization: `Bearer ${peer.token}` } : undefined });
}

// A streamed chat completion read to its end: the text, the usage and the
// error the client raised (null when the stream ended well). It asks for the
// usage unless `usage` is false (as most applications leave it). A stream
// still open after `ms` is given up by the scenario: `aborted` is then true.
export async function streamedChat(client, model, { onText, ms = 45_000, usage: askUsage = true } = {}) {
  let text = '';
  let usage = null;
  const signal = AbortSignal.timeout(ms);
  const ended = (error) => ({ text, usage, error, aborted: signal.aborted });
  try {
    const stream = await client.chat.completions.create({
      model, messages, stream: true, ...(askUsage ? { stream_options: { include_usage: true } } : {}),
    }, { signal });
    for await (const chunk of stream) {
      const delta = chunk.choices[0]?.delta?.content;
      if (delta) {
        text += delta;
        await onText?.(text);
      }
      if (chunk.usage) usage = chunk.usage;
    }
    return ended(null);
  } catch (e) {
    return ended(e);
  }
}

// The text of a whole chat completion.
export async function chatText(client, model) {
  const reply = await client.chat.completions.create({ model, messages });
  return reply.choices[0].message.content;
}

// The model ids of GET /v1/models.
export async function modelIds(client) {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  return ids;
}

// The text of a streamed Ollama chat or generate reply, read with the clients'
// usual loop (every part's message or response read as it is), and whether
// its last part says done.
export async function ollamaStream(parts, field = 'message') {
  const { text, last } = await ollamaParts(parts, field);
  return { text, done: last?.done ?? null };
}

// The same loop: the text and the last part itself.
export async function ollamaParts(parts, field = 'message') {
  let text = '';
  let last = null;
  for await (const part of parts) {
    text += field === 'message' ? part.message.content : part.response;
    last = part;
  }
  return { text, last };
}
