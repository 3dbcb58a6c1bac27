// A swarm provider and a cluster provider whose only servers are
// OpenAI-compatible answer the official ollama client on the consumer, whole
// and streamed, in Ollama chat form; both ends of the swarm connection count
// the requests in the status (openai_provider.mjs).
import { test } from 'node:test';

import { askInOllamaForm, startOpenAiProviders } from './openai_provider.mjs';
import { scenario } from './runner.mjs';

test('providers with only an OpenAI-compatible server answer Ollama chats', () => scenario('openai_provider', async (run) => {
  await askInOllamaForm(await startOpenAiProviders(run));
}));
