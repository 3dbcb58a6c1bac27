// One consumer in two swarms, each with a provider that asks its swarm to
// start a model: the consumer's status and dashboard list both swarms' offers
// side by side, answering one in the dashboard removes only that one, and a
// member that floods its swarm with 10,000 requests leaves the list bounded.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withDashboard } from './dashboard_page.mjs';
import { eventually, scenario, sleep } from './runner.mjs';

const kNorth = 'e2e-north';
const kSouth = 'e2e-south';
const membership = (id) => ({ swarm_id: id, name: id, p2p_token: `${id}-token` });
// The board's bound for one network's offers.
const kOffersPerSwarm = 64;

// Asks the provider's swarm to start a model until the consumer hears of it
// (the gossip reaches members once their subscriptions are known); each try
// names its own model, `${model}-${try}`. The first offer heard.
async function offerHeard(provider, consumer, swarmId, model) {
  let tries = 0;
  return eventually(async () => {
    const offers = (await consumer.status()).incoming_model_offers.filter((o) => o.swarm_id === swarmId);
    if (offers.length > 0) return offers[0];
    tries += 1;
    await provider.api('POST', '/api/client/models/request', { model: `${model}-${tries}`, swarm_id: swarmId });
    await sleep(1000);
    return null;
  }, `${consumer.name} to hear ${provider.name}'s request in ${swarmId}`, 60_000);
}

// Sends `count` model-start requests, a few at a time; a full queue (503) is tried again.
async function flood(provider, swarmId, count) {
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      for (;;) {
        const reply = await provider.fetch('POST', '/api/client/models/request', { model: `flood-${i}`, swarm_id: swarmId });
        if (reply.status === 200) break;
        assert.equal(reply.status, 503, reply.text);
        await sleep(20);
      }
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

test('a consumer in two swarms lists both swarms\' offers, answers one, and stays bounded under a flood', () => scenario('dashboard_swarm_offers', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'north-chat', loaded: true }] });
  await fakes.command({ llm: 1, models: [{ name: 'south-chat', loaded: true }] });
  await fakes.command({ llm: 2, models: [] });
  const [north, south, carol] = await run.startRegistered([
    ['north', { llm: 0, swarm: kNorth }],
    ['south', { llm: 1, swarm: kSouth }],
    ['carol', { llm: 2, config: { p2p_mode: 'swarm', swarms: [membership(kNorth), membership(kSouth)], auto_approve_run_model_request: false } }],
  ]);

  // Both swarms' offers, each under its own swarm.
  const northOffer = await offerHeard(north, carol, kNorth, 'north-start');
  const southOffer = await offerHeard(south, carol, kSouth, 'south-start');
  assert.equal(northOffer.requested_by, north.peerId);
  assert.equal(southOffer.requested_by, south.peerId);
  const listed = (await carol.status()).incoming_model_offers;
  assert.ok(listed.some((o) => o.req_id === northOffer.req_id), 'the first swarm\'s offer outlived the second\'s report');
  assert.ok(listed.some((o) => o.req_id === southOffer.req_id));

  // The dashboard shows both and answers the one it is asked to, in its own swarm.
  await withDashboard(run, carol, async (page) => {
    const offers = page.locator('[data-incoming="model"]');
    await eventually(async () => {
      const text = (await offers.isVisible()) ? await offers.textContent() : '';
      if (text.includes(northOffer.model) && text.includes(southOffer.model)) return true;
      await page.reload();
      return null;
    }, 'both offers on the dashboard');
    const row = offers.locator('div.flex').filter({ has: page.getByText(southOffer.model, { exact: true }) });
    await row.getByTitle('Reject request').click();
    const left = await eventually(async () => {
      const now = (await carol.status()).incoming_model_offers;
      return now.some((o) => o.req_id === southOffer.req_id) ? null : now;
    }, 'the answered offer to leave the status');
    assert.ok(left.some((o) => o.req_id === northOffer.req_id), 'the other swarm\'s offer stayed');
    await eventually(async () => !((await offers.textContent()) ?? '').includes(southOffer.model), 'the answered offer to leave the page');
    assert.ok(((await offers.textContent()) ?? '').includes(northOffer.model), 'the other swarm\'s offer stayed on the page');
    assert.deepEqual(page.errors, []);
  });

  // One member floods its swarm with requests: the list holds at most the
  // bound for that swarm, the newest ones, and the other swarm is untouched.
  await south.api('POST', '/api/client/models/request', { model: 'south-again', swarm_id: kSouth });
  await eventually(async () => (await carol.status()).incoming_model_offers.some((o) => o.model === 'south-again') || null,
    'the second south offer');
  await flood(north, kNorth, 10_000);
  let most = 0;
  await eventually(async () => {
    const offers = (await carol.status()).incoming_model_offers;
    const fromNorth = offers.filter((o) => o.swarm_id === kNorth);
    most = Math.max(most, fromNorth.length);
    assert.ok(fromNorth.length <= kOffersPerSwarm, `${fromNorth.length} offers from one swarm`);
    assert.ok(offers.some((o) => o.model === 'south-again'), 'the flood pushed out the other swarm\'s offer');
    return fromNorth.some((o) => o.model === 'flood-9999') ? fromNorth : null;
  }, 'the last flooded request', 120_000);
  const status = await carol.status();
  const northOffers = status.incoming_model_offers.filter((o) => o.swarm_id === kNorth);
  const ownStarts = (await north.status()).model_start_requests.length;
  console.log(`after 10,000 gossiped requests: carol lists ${northOffers.length} offers of that swarm ` +
    `(${status.incoming_model_offers.length} in all); north keeps ${ownStarts} of its own starts`);
  assert.equal(northOffers.length, kOffersPerSwarm);
  assert.ok(ownStarts <= kOffersPerSwarm);
}));
