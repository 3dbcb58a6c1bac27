// What the scenarios watch of peers' model lists (GET /v1/models).
import { modelIds, openai } from './clients.mjs';
import { eventually, sleep } from './runner.mjs';

// How long until every peer lists `model` (listed true) or none does (false).
export async function timeUntil(peers, model, listed, ms) {
  const started = Date.now();
  await Promise.all(peers.map((peer) => eventually(async () => {
    const ids = await modelIds(openai(peer));
    return ids.includes(model) === listed;
  }, `${peer.name} to ${listed ? 'list' : 'drop'} ${model}`, ms)));
  return Date.now() - started;
}

// Polls the peers' model lists every 250 ms until stopped: every moment one
// of them missed one of `models` is kept.
export function watchListed(peers, models) {
  const gaps = [];
  let running = true;
  const done = (async () => {
    while (running) {
      for (const peer of peers) {
        const ids = await modelIds(openai(peer)).catch((e) => [`(${e.message})`]);
        const missing = models.filter((m) => !ids.includes(m));
        if (missing.length) gaps.push(`${peer.name} at ${new Date().toISOString()} missed ${missing.join(', ')}: ${ids.join(', ')}`);
      }
      await sleep(250);
    }
  })();
  return async () => {
    running = false;
    await done;
    return gaps;
  };
}
