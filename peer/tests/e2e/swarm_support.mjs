// What the swarm scenarios share: members of one swarm, each with a fake
// Ollama server of its own, and the slow reply a provider can be made to send.
import { chatText, modelIds, openai, streamedChat } from './clients.mjs';
import { eventually, sleep } from './runner.mjs';

export const kSwarm = 'e2e-swarm';

// Starts the fakes with one Ollama server per member and the members
// themselves, registered. `members` is a list of [name, models, reply text, more peer options].
export async function startSwarm(run, members) {
  const fakes = await run.startFakes(members.map(() => 'ollama'));
  for (const [i, [, models, reply]] of members.entries()) await fakes.command({ llm: i, models, reply });
  return run.startRegistered(members.map(([name, , , options], i) => [name, { llm: i, swarm: kSwarm, ...options }]));
}

// The member's swarm address without its peer id (from its "announcing" line):
// a bootnode that names no peer is dialled as a member, not taken for a
// rendezvous point.
export async function memberAddress(peer) {
  const line = await peer.child.line((l) => l.includes(`Swarm ${kSwarm} announcing: `));
  const first = line.slice(line.indexOf('announcing: ') + 'announcing: '.length).split(', ')[0];
  return first.slice(0, first.indexOf('/p2p/'));
}

// Waits until the peer's model list (GET /v1/models) holds every one of `models`.
export function seesModels(peer, models, ms) {
  return eventually(async () => {
    const ids = await modelIds(openai(peer));
    return models.every((m) => ids.includes(m)) ? ids : null;
  }, `${peer.name} to list ${models.join(', ')}`, ms);
}

// The chat completion chunks of a reply that says `words` one every `delayMs`;
// with `countTokens`, each word's chunk carries the usage so far (one token a
// word), as a server that reports usage continuously does. Resolves to the pieces.
export async function slowReply(fakes, llm, model, words, delayMs, { countTokens = false } = {}) {
  const chunk = (delta, finish = null, usage = undefined) => `data: ${JSON.stringify({
    id: 'chatcmpl-slow', object: 'chat.completion.chunk', created: 0, model, choices: [{ index: 0, delta, finish_reason: finish }], usage,
  })}\n\n`;
  const counted = (n) => (countTokens ? { prompt_tokens: kSlowPromptTokens, completion_tokens: n, total_tokens: kSlowPromptTokens + n } : undefined);
  const pieces = [chunk({ role: 'assistant', content: '' }), ...words.map((w, i) => chunk({ content: w }, null, counted(i + 1))),
    chunk({}, 'stop'), 'data: [DONE]\n\n'];
  await Promise.all([fakes.command({ llm, chat_pieces: pieces }), fakes.command({ llm, piece_delay_ms: delayMs })]);
  return pieces;
}

// The prompt's tokens in the usage of a slow reply that counts its tokens.
export const kSlowPromptTokens = 5;

// Back to whole, prompt replies.
export function promptReply(fakes, llm) {
  return Promise.all([fakes.command({ llm, chat_pieces: [] }), fakes.command({ llm, piece_delay_ms: 0 })]);
}

// A consumer asking for `model` again and again, whole and streamed in turn,
// until told to stop. Every failure is kept with the phase it fell in
// (`phase.now` when the request began), and every answer is counted by phase
// and text; a reply that is none of `replies` counts as a failure.
export function keepAsking(peer, phase, model, replies) {
  const client = openai(peer);
  const failures = [];
  const answers = {};
  let served = 0;
  let running = true;
  const loop = (async () => {
    for (let i = 0; running; ++i) {
      const during = phase.now;
      try {
        let text;
        if (i % 2 === 0) {
          text = await chatText(client, model);
        } else {
          const streamed = await streamedChat(client, model);
          if (streamed.error) throw streamed.error;
          text = streamed.text;
        }
        if (!replies.includes(text)) throw new Error(`unexpected reply ${JSON.stringify(text)}`);
        served += 1;
        answers[during] ??= {};
        answers[during][text] = (answers[during][text] ?? 0) + 1;
      } catch (e) {
        failures.push(`${peer.name} during ${during}: ${e.status ?? ''} ${e.message}`);
      }
      await sleep(50);
    }
  })();
  return {
    failures,
    answers,
    served: () => served,
    stop: async () => {
      running = false;
      await loop;
    },
  };
}

// Kills `consumer` (SIGKILL) while it reads a streamed reply of LLM server
// `llm`, and waits until that server sees the reply's client go (announced
// after the fakes' output line `from`): how many ms after the kill, logged.
export async function killedWhileReading(fakes, consumer, llm, from) {
  await consumer.stop('SIGKILL');
  const killedAt = Date.now();
  const letGo = await fakes.abandoned(llm, from, 90_000);
  const after = letGo.at - killedAt;
  console.log(`the server connection for ${consumer.name}'s reply closed ${after} ms after ${consumer.name} ` +
              `was killed (${letGo.written} of ${letGo.pieces} pieces written)`);
  return after;
}
