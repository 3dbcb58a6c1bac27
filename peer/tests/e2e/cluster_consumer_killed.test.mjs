// Friends killed while they read a long streamed reply of a lender. Their data
// channels say nothing more, though the lender's own transport still takes in
// what it sends: the lender's heartbeat counts each friend's silence all the
// same, closes the channel after its time-out, and stops reading the reply,
// closing its server's connection so the server can stop generating. Bob asks
// sealed; Dan, with encryption off as his lender has it, in plaintext: his
// lender records and reports to the lobby what its server produced up to the
// cut. Another friend that reads a long reply meanwhile, for four time-outs
// and more, is heard through its own pings and keeps reading.
//
// The peers run with a heartbeat time-out of 5 s (ZURERA_TEST_HEARTBEAT_MS,
// read by builds made with the ZURERA_TEST_HEARTBEAT option), so that the
// live friend's reading spans several time-outs in 22 s.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { eventually, scenario, skipScenario } from './runner.mjs';
import { kSlowPromptTokens, killedWhileReading, seesModels, slowReply } from './swarm_support.mjs';

const kTimeout = 5_000;  // the channels' heartbeat time-out in this scenario
const kLetGo = 20_000;  // how soon the lender's server connection closes once a friend is killed
const kCatReads = 22_000;  // how long the live friend reads: more than four time-outs
const kHeartbeat = { ZURERA_TEST_HEARTBEAT_MS: String(kTimeout) };
const kPlain = { ...kHeartbeat, ZURERA_E2EE_ENABLED: '0' };
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kModel = 'ann-chat';  // on Ann's first server
const kPlainModel = 'ann-plain';  // on her second one, so that its let-go is told apart
const kReply = 'Reply from Ann';

test('a friend killed mid-reply costs its lender no more than the channel\'s time-out of generation', async (t) => {
  if (process.env.ZURERA_TEST_HEARTBEAT_BUILD !== '1') {
    skipScenario(t, 'needs a build with the ZURERA_TEST_HEARTBEAT option (the dev and ci presets)');
    return;
  }
  await scenario('cluster_consumer_killed', async (run) => {
    const fakes = await run.startFakes(['ollama', 'ollama', 'ollama', 'ollama', 'ollama']);
    await fakes.command({ llm: 0, models: [{ name: kModel, loaded: true }], reply: kReply });
    await fakes.command({ llm: 4, models: [{ name: kPlainModel, loaded: true }], reply: kReply });
    for (const llm of [1, 2, 3]) await fakes.command({ llm, models: [] });
    const [ann, bob, cat, dan] = await run.startRegistered([
      ['ann', { llm: [0, 4], config: kCluster, env: kPlain }],
      ['bob', { llm: 1, config: kCluster, env: kHeartbeat }],
      ['cat', { llm: 2, config: kCluster, env: kHeartbeat }],
      ['dan', { llm: 3, config: kCluster, env: kPlain }],
    ]);
    // Each friend's session to Ann is up.
    const asks = [[bob, kModel], [cat, kModel], [dan, kPlainModel]];
    for (const [friend, model] of asks) {
      await seesModels(friend, [model], 60_000);
      assert.equal(await chatText(openai(friend), model), kReply, friend.name);
    }
    const warmUps = new Set((await ann.transactionsAs('provider', asks.length)).map((r) => r.req_id));

    // Ann's servers say a word every 400 ms for a minute; the plaintext one counts its tokens as it goes.
    const words = Array.from({ length: 150 }, (_, i) => `word${i} `);
    await slowReply(fakes, 0, kModel, words, 400);
    const plainPieces = await slowReply(fakes, 4, kPlainModel, words, 400, { countTokens: true });
    const from = fakes.child.lines.length;
    let begun = 0;
    let allBegun;
    const reading = new Promise((resolve) => { allBegun = resolve; });
    const streams = [[bob, kModel, 120_000], [cat, kModel, kCatReads], [dan, kPlainModel, 120_000]].map(([friend, model, ms]) => {
      let seen = false;
      const onText = () => {
        if (seen) return;
        seen = true;
        if (++begun === 3) allBegun();
      };
      return streamedChat(openai(friend), model, { onText, ms });
    });
    await reading;

    const [bobAfter, danAfter] = await Promise.all([
      killedWhileReading(fakes, bob, 0, from),
      killedWhileReading(fakes, dan, 4, from),
    ]);
    assert.ok(bobAfter < kLetGo, `Ann's server connection for Bob's reply closed ${bobAfter} ms after Bob was killed`);
    assert.ok(danAfter < kLetGo, `Ann's server connection for Dan's reply closed ${danAfter} ms after Dan was killed`);
    // It was the scenario's heartbeat that let Bob go.
    const closed = await ann.child.line((l) => l.includes(`Data channel to ${bob.peerId} closed (no message from the remote peer for`));
    const silence = Number(closed.match(/for (\d+) ms/)[1]);
    assert.ok(silence >= kTimeout && silence < 2 * kTimeout, closed);

    // Dan's cut reply is Ann's transaction and her report to the lobby, with
    // the tokens and bytes her server had produced up to the cut.
    const cut = await eventually(async () => (await ann.transactions()).find((r) => !warmUps.has(r.req_id) &&
      r.role === 'provider' && r.consumer_peer_id === dan.peerId), 'Ann\'s transaction of Dan\'s cut reply');
    const report = await eventually(async () => {
      const frames = (await fakes.frames('reporttokenusage')).filter((f) => f.from_peer && f.peer_id === ann.peerId);
      return frames.map((f) => JSON.parse(f.text)).find((r) => r.req_id === cut.req_id);
    }, 'Ann\'s report of Dan\'s cut reply');
    assert.deepEqual([report.role, report.remote_peer_id, report.model], ['provider', dan.peerId, kPlainModel]);
    const produced = report.completion_tokens;
    assert.deepEqual([report.prompt_tokens, report.total_tokens, cut.total_tokens],
      [kSlowPromptTokens, kSlowPromptTokens + produced, kSlowPromptTokens + produced]);
    assert.ok(produced >= 1 && produced < words.length, `${produced} words reported of ${words.length}`);
    // The bytes are those of the pieces up to the last word counted (and not
    // the next one whole): the role's piece first, then a piece a word.
    const upTo = (n) => plainPieces.slice(0, n).reduce((sum, p) => sum + Buffer.byteLength(p), 0);
    assert.ok(report.bytes_sent >= upTo(produced + 1) && report.bytes_sent < upTo(produced + 2),
      `${report.bytes_sent} bytes for ${produced} words`);

    // Cat, alive all along, reads on until her own client lets the reply go.
    const catStream = await streams[1];
    assert.ok(catStream.aborted, `Cat's reply ended before her client let it go: ${catStream.error}`);
    const catWords = catStream.text.split(' ').length - 1;
    assert.ok(words.join('').startsWith(catStream.text) && catWords >= 40, `Cat read ${catWords} words`);
    // Only Bob's and Dan's replies were let go by Ann.
    const abandoned = fakes.child.lines.slice(from).filter((l) => l.startsWith('abandoned='));
    assert.equal(abandoned.length, 2, abandoned.join('\n'));
    await Promise.all([streams[0], streams[2]]);
  });
});
