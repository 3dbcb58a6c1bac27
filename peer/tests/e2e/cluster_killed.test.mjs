// A friend killed in the middle of its replies, and started again at once
// from its files (as a service manager does). Ann and Cat read streamed
// replies of both of Bob's models when Bob's process is killed: each stream
// ends within seconds with an error that says Bob is gone, not after the data
// channel's long silence time-out. Bob comes back as the same peer in a new
// process; the next request of each friend reaches the new process over a new
// session instead of going out on the dead one. A friend that merely pauses
// also leaves the lobby's list, but answers over its session: its running
// reply finishes whole and its session stays.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chatText, openai, streamedChat } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { promptReply, seesModels, slowReply } from './swarm_support.mjs';

const kGone = 5_000;  // how soon the friends' streams end once Bob is killed
const kCluster = { p2p_mode: 'cluster', auto_approve_inference_connections: true };
const kModels = ['bob-chat', 'bob-code'];
const kReply = 'Reply from Bob';

// The offers the peer sent through the lobby so far.
async function offersFrom(fakes, peer) {
  return (await fakes.frames('route')).filter((f) => f.from_peer && f.peer_id === peer.peerId &&
    JSON.parse(f.text).payload?.sdp_type === 'offer').length;
}

test('a friend killed mid-stream ends its friends\' streams within seconds, and its new process serves the next requests', () => scenario('cluster_killed', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [] });
  await fakes.command({ llm: 1, models: kModels.map((name) => ({ name, loaded: true })), reply: kReply });
  await fakes.command({ llm: 2, models: [] });
  const [ann, bob, cat] = await run.startRegistered([
    ['ann', { llm: 0, config: kCluster }],
    ['bob', { llm: 1, config: kCluster }],
    ['cat', { llm: 2, config: kCluster }],
  ]);
  const friends = [ann, cat];
  for (const friend of friends) await seesModels(friend, kModels, 60_000);
  // Each friend's session to Bob is up and carries both models.
  for (const friend of friends) {
    for (const model of kModels) assert.equal(await chatText(openai(friend), model), kReply, `${friend.name}, ${model}`);
  }
  const offersBefore = await Promise.all(friends.map((friend) => offersFrom(fakes, friend)));

  // Bob's server says a word every 400 ms; each friend reads both models' replies.
  const words = Array.from({ length: 40 }, (_, i) => `word${i} `);
  await slowReply(fakes, 1, kModels[0], words, 400);
  let begun = 0;
  let allBegun;
  const reading = new Promise((resolve) => { allBegun = resolve; });
  const streams = [];
  for (const friend of friends) {
    for (const model of kModels) {
      let seen = false;
      const onText = () => {
        if (seen) return;
        seen = true;
        if (++begun === friends.length * kModels.length) allBegun();
      };
      streams.push(streamedChat(openai(friend), model, { onText, ms: 60_000 })
        .then((streamed) => ({ ...streamed, who: `${friend.name}'s ${model} stream`, endedAt: Date.now() })));
    }
  }
  const ended = Promise.all(streams);
  await Promise.race([reading, ended.then(() => { throw new Error('a stream ended before every stream had begun'); })]);

  // Bob's process is killed; his service manager starts him again at once.
  await bob.stop('SIGKILL');
  const killedAt = Date.now();
  await promptReply(fakes, 1);
  const restarted = bob.start();

  const cut = await ended;
  console.log(`streams ended after the kill: ${cut.map((s) => `${s.who} ${s.endedAt - killedAt} ms`).join('; ')}`);
  for (const streamed of cut) {
    const after = streamed.endedAt - killedAt;
    assert.equal(streamed.aborted, false, `${streamed.who} was still open ${after} ms after Bob was killed`);
    assert.ok(streamed.error, `${streamed.who} ended without an error ${after} ms after Bob was killed: ${JSON.stringify(streamed.text)}`);
    assert.match(String(streamed.error.message), /Provider .* left the lobby's list and did not answer within 3 s/, `${streamed.who}, ${after} ms after Bob was killed: ${streamed.error}`);
    assert.ok(after < kGone, `${streamed.who} ended ${after} ms after Bob was killed (${streamed.error.message})`);
    assert.notEqual(streamed.text, words.join(''), streamed.who);
  }

  // The new process is listed again, and each friend's next requests reach it.
  await restarted;
  const times = [];
  for (const friend of friends) {
    await seesModels(friend, kModels, 30_000);
    for (const model of kModels) {
      const asked = Date.now();
      assert.equal(await chatText(openai(friend), model), kReply, `${friend.name}, ${model}, after Bob came back`);
      times.push(`${friend.name} ${model} ${Date.now() - asked} ms`);
    }
  }
  console.log(`first requests after the restart: ${times.join('; ')}`);
  // Each rode a new session that the friend offered to Bob's new process.
  const offersAfter = await Promise.all(friends.map((friend) => offersFrom(fakes, friend)));
  assert.deepEqual(offersAfter, offersBefore.map((n) => n + 1));
  // Each friend's Peers view shows its one open session to Bob.
  for (const friend of friends) {
    await eventually(async () => {
      const rows = (await friend.status()).connections.peers.filter((c) => c.peer_id === bob.peerId);
      return rows.length === 1 && rows[0].direction === 'outbound' && rows[0].data_channel_open;
    }, `${friend.name}'s one open row for Bob`);
  }

  // Bob now pauses while Ann reads a streamed reply: his models leave the
  // lobby's list as when he was killed, Ann asks him over the session, he
  // answers, and the running reply finishes whole on the session that stays.
  const pauseWords = Array.from({ length: 12 }, (_, i) => `paused${i} `);
  await slowReply(fakes, 1, kModels[0], pauseWords, 400);
  const from = ann.child.lines.length;
  let pausing = null;
  const whole = await streamedChat(openai(ann), kModels[0], {
    onText: () => { pausing ??= bob.api('POST', '/api/client/network/pause-all', { enabled: true }); },
  });
  await pausing;
  assert.equal(whole.error, null, String(whole.error));
  assert.equal(whole.text, pauseWords.join(''));
  await ann.child.line((l) => l.includes(`Provider ${bob.peerId} answered`), from);
  assert.deepEqual(await Promise.all(friends.map((friend) => offersFrom(fakes, friend))), offersAfter);
}));
