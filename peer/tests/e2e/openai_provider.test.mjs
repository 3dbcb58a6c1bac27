// A swarm provider and a cluster provider whose only servers are
// OpenAI-compatible, and the consumer's own OpenAI-compatible server, answer
// the official ollama client on the consumer, whole and streamed, in Ollama
// chat form; both ends of the swarm connection count the requests in the
// status. Then the servers turn hard: a strict one (asked by both clients), a
// stream that is no event stream, a 500 (openai_provider.mjs).
import { test } from 'node:test';

import { askHardServers, askInOllamaForm, startOpenAiProviders } from './openai_provider.mjs';
import { scenario } from './runner.mjs';

test('providers with only an OpenAI-compatible server answer Ollama chats', () => scenario('openai_provider', async (run) => {
  const peers = await startOpenAiProviders(run);
  await askInOllamaForm(peers);
  await askHardServers(peers);
}));
