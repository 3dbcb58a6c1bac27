// What the swarm scenarios share: members of one swarm, each with a fake
// Ollama server of its own, and the slow reply a provider can be made to send.
import { modelIds, openai } from './clients.mjs';
import { eventually } from './runner.mjs';

export const kSwarm = 'e2e-swarm';

// Starts the fakes with one Ollama server per member and the members
// themselves, registered. `members` is a list of [name, models, reply text, more peer options].
export async function startSwarm(run, members) {
  const fakes = await run.startFakes(members.map(() => 'ollama'));
  for (const [i, [, models, reply]] of members.entries()) await fakes.command({ llm: i, models, reply });
  return run.startRegistered(members.map(([name, , , options], i) => [name, { llm: i, swarm: kSwarm, ...options }]));
}

// Waits until the peer's model list (GET /v1/models) holds every one of `models`.
export function seesModels(peer, models, ms) {
  return eventually(async () => {
    const ids = await modelIds(openai(peer));
    return models.every((m) => ids.includes(m)) ? ids : null;
  }, `${peer.name} to list ${models.join(', ')}`, ms);
}

// The chat completion chunks of a reply that says `words` one every `delayMs`.
export function slowReply(fakes, llm, model, words, delayMs) {
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({
    id: 'chatcmpl-slow', object: 'chat.completion.chunk', created: 0, model, choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
  const pieces = [chunk({ role: 'assistant', content: '' }), ...words.map((w) => chunk({ content: w })), chunk({}, 'stop'), 'data: [DONE]\n\n'];
  return Promise.all([fakes.command({ llm, chat_pieces: pieces }), fakes.command({ llm, piece_delay_ms: delayMs })]);
}

// Back to whole, prompt replies.
export function promptReply(fakes, llm) {
  return Promise.all([fakes.command({ llm, chat_pieces: [] }), fakes.command({ llm, piece_delay_ms: 0 })]);
}
