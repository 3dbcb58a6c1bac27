// A swarm of three on one machine: alpha asks, bravo and charlie serve. The
// catalogue spreads to every member, a request goes to the best provider (the
// one with the model loaded), a provider that vanishes mid-stream ends the
// stream with an error the client sees, the swarm goes on without it, and it
// serves again within seconds of its restart.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, messages, modelIds, ollama, ollamaStream, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { promptReply, seesModels, slowReply, startSwarm } from './swarm_support.mjs';

const kFromBravo = 'Reply from bravo';
const kFromCharlie = 'Reply from charlie';
// How soon after its start a restarted provider serves again.
const kBackWithin = 8_000;

test('a swarm of three serves, loses a provider mid-stream and takes it back', () => scenario('swarm', async (run) => {
  const [alpha, bravo, charlie] = await startSwarm(run, [
    ['alpha', [{ name: 'alpha-chat', loaded: true }], 'Reply from alpha'],
    ['bravo', [{ name: 'shared-chat', loaded: true }], kFromBravo],
    ['charlie', [{ name: 'shared-chat', loaded: false }, { name: 'charlie-chat', loaded: true }], kFromCharlie],
  ]);
  const fakes = run.fakes;

  // The catalogue spreads: every member lists the others' models beside its own.
  await seesModels(alpha, ['alpha-chat', 'shared-chat', 'charlie-chat']);
  await seesModels(bravo, ['shared-chat', 'alpha-chat', 'charlie-chat']);
  await seesModels(charlie, ['shared-chat', 'charlie-chat', 'alpha-chat']);
  assert.ok((await ollama(alpha).list()).models.some((m) => m.name === 'charlie-chat'));

  // The best provider of shared-chat is bravo, which has it loaded.
  const client = openai(alpha);
  assert.equal(await chatText(client, 'shared-chat'), kFromBravo);
  const streamed = await streamedChat(client, 'shared-chat');
  assert.equal(streamed.error, null, String(streamed.error));
  assert.equal(streamed.text, kFromBravo);
  assert.equal((await ollama(alpha).chat({ model: 'charlie-chat', messages })).message.content, kFromCharlie);
  assert.equal((await ollamaStream(await ollama(alpha).chat({ model: 'charlie-chat', messages, stream: true }))).text, kFromCharlie);

  // Both sides keep the transactions: alpha as consumer, each provider as provider.
  const consumed = await eventually(async () => {
    const rows = (await alpha.transactions()).filter((r) => r.role !== 'local');
    return rows.length >= 4 ? rows : null;
  }, 'alpha\'s consumer transactions');
  assert.deepEqual(consumed.map((r) => [r.role, r.model, r.provider_peer_id]).sort(), [
    ['consumer', 'charlie-chat', charlie.peerId], ['consumer', 'charlie-chat', charlie.peerId],
    ['consumer', 'shared-chat', bravo.peerId], ['consumer', 'shared-chat', bravo.peerId],
  ]);
  const served = await eventually(async () => {
    const rows = await bravo.transactions();
    return rows.length >= 2 ? rows : null;
  }, 'bravo\'s provider transactions');
  for (const row of served) assert.deepEqual([row.role, row.consumer_peer_id, row.model], ['provider', alpha.peerId, 'shared-chat']);

  // Bravo vanishes mid-stream: the client gets part of the reply, then an error, not a hang or a clean end.
  await slowReply(fakes, 1, 'shared-chat', ['one ', 'two ', 'three ', 'four ', 'five ', 'six ', 'seven ', 'eight '], 400);
  let killed = null;
  const cut = await streamedChat(client, 'shared-chat', {
    onText: (text) => { if (!killed && text.length > 0) killed = bravo.stop('SIGKILL'); },
  });
  await killed;
  assert.ok(cut.text.startsWith('one '), `the reply began: ${JSON.stringify(cut.text)}`);
  assert.notEqual(cut.text, 'one two three four five six seven eight ');
  assert.equal(cut.aborted, false, 'the stream was still open long after the provider had gone');
  assert.ok(cut.error, `the stream ended without an error after ${JSON.stringify(cut.text)}`);

  // The swarm goes on without bravo: its model leaves alpha's list, charlie still serves.
  await eventually(async () => !(await modelIds(client)).includes('shared-chat'), 'shared-chat to leave alpha\'s list');
  assert.equal(await chatText(client, 'charlie-chat'), kFromCharlie);

  // Bravo, the only provider of shared-chat now, rejoins from the same folder (the same peer) on a new swarm
  // port: it registers its presence and dials the members the lobby lists as soon as its node listens, so it
  // serves again within seconds of its start, not at its first presence tick (15 s).
  await promptReply(fakes, 1);
  const restarted = Date.now();
  await bravo.start();
  await seesModels(alpha, ['shared-chat'], kBackWithin - (Date.now() - restarted));
  assert.equal(await chatText(client, 'shared-chat'), kFromBravo);
  console.log(`bravo served again ${Date.now() - restarted} ms after its start`);
  const rejoined = await eventually(async () => {
    const rows = (await alpha.transactions()).filter((r) => r.role === 'consumer' && r.model === 'shared-chat');
    return rows.length >= 3 ? rows : null;
  }, 'the consumer record of the request after the rejoin');
  // Two before bravo left, one after it came back; the cut reply is not one.
  assert.deepEqual(rejoined.map((r) => r.provider_peer_id), [bravo.peerId, bravo.peerId, bravo.peerId]);
}));
