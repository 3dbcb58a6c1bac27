// The Clusters, Swarms and Peers views in a real browser against a peer that
// is set up (registered with the fake lobby, which joined "europe"): clusters
// are joined, created, switched, scheduled and left; swarms are created,
// joined and left; peers are reported, blocked and unblocked, from the
// blocked list and from a connection row; and each refusal of the peer core
// is shown in the view that asked.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, screenshot, startSetUpStack } from './harness.mjs';

describe('network views', () => {
  let stack;
  let fakes;
  let peer;
  let page;
  before(async () => {
    stack = await startSetUpStack();
    ({ fakes, peer, page } = stack);
    // A second public cluster, listed by the lobby before the page loads its list.
    await fakes.command({ cluster: { name: 'lab' } });
    await page.reload();
    await page.locator('[data-view="hardware"]').waitFor();
  });
  after(() => stack?.stop());

  const nav = (id) => page.locator(`[data-nav="${id}"]`).click();
  const view = (id) => page.locator(`[data-view="${id}"]`);
  const clusters = async () => (await peer.api('GET', '/api/client/clusters')).clusters;
  const configOf = async (id) => (await clusters()).find((c) => c.cluster_id === id);

  test('clusters are joined, created, switched, scheduled and left', async () => {
    await nav('clusters');
    const v = view('clusters');
    const europe = v.locator('[data-cluster]').filter({ hasText: 'europe' });
    await europe.waitFor();
    assert.equal(await v.locator('[data-network-note]').count(), 0, 'the routes are served');

    // Join the lobby's other public cluster by name.
    await v.getByTitle('Add cluster').click();
    await v.locator('select').selectOption('lab');
    await v.getByRole('button', { name: 'Join', exact: true }).click();
    const lab = v.locator('[data-cluster]').filter({ hasText: 'lab' });
    await lab.waitFor();
    assert.deepEqual((await clusters()).map((c) => c.name), ['europe', 'lab']);

    // A private cluster of our own: its id is shown to share, and the password never comes back.
    await v.getByRole('button', { name: 'Create private cluster' }).click();
    await v.getByPlaceholder('Private cluster name').last().fill('crew');
    await v.getByPlaceholder('Password (optional)').fill('crew-secret');
    await v.getByRole('button', { name: 'Create', exact: true }).click();
    const shared = v.getByText('cluster created — share this ID:', { exact: false }).locator('code');
    await eventually(async () => (await shared.textContent())?.length === 36, 'the new cluster id');
    const crewId = await shared.textContent();
    await v.locator(`[data-cluster="${crewId}"]`).waitFor();
    assert.equal(JSON.stringify(await clusters()).includes('crew-secret'), false);

    // Joining a private cluster with a wrong id shows the peer core's text.
    await v.getByRole('button', { name: 'Join private cluster' }).click();
    await v.getByPlaceholder('Private cluster name').first().fill('crew');
    await v.getByPlaceholder('Cluster UUID').fill('not-a-uuid');
    await v.getByRole('button', { name: 'Join', exact: true }).click();
    await v.locator('.error-line').filter({ hasText: /\S/ }).first().waitFor();
    assert.equal((await clusters()).length, 3);

    // Disconnect and maintenance are saved, and the row shows them.
    const lab_id = (await clusters()).find((c) => c.name === 'lab').cluster_id;
    await lab.getByTitle('Disconnect cluster').click();
    await lab.getByText('disconnected', { exact: true }).waitFor();
    assert.equal((await configOf(lab_id)).connected, false);
    await lab.getByTitle('Pause jobs').click();
    await lab.getByText('maintenance', { exact: true }).waitFor();
    assert.equal((await configOf(lab_id)).accepting_jobs, false);
    await lab.getByTitle('Resume jobs').click();
    await eventually(async () => (await configOf(lab_id)).accepting_jobs === true, 'jobs resumed');
    await lab.getByTitle('Connect cluster').click();
    await eventually(async () => (await configOf(lab_id)).connected === true, 'the cluster connected');

    // The schedule editor sends one key per change.
    await lab.getByTitle('Schedule').click();
    const editor = lab.locator('[data-schedule-editor]');
    // Set and committed in one step: the 3-second status poll re-renders the field.
    await editor.getByLabel('Schedule start').evaluate((el) => {
      el.value = '07:30';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await eventually(async () => (await configOf(lab_id)).schedule_start === '07:30', 'the start saved');
    assert.equal((await configOf(lab_id)).schedule_enabled, undefined, 'only the start was sent');
    await editor.getByRole('checkbox').check();
    await eventually(async () => (await configOf(lab_id)).schedule_enabled === true, 'the schedule enabled');
    await screenshot(page, 'view-clusters-actions');

    // Leaving: the row goes.
    await v.locator(`[data-cluster="${crewId}"]`).getByTitle('Leave cluster').click();
    await eventually(async () => (await v.locator(`[data-cluster="${crewId}"]`).count()) === 0, 'the row to go');
    assert.deepEqual((await clusters()).map((c) => c.name), ['europe', 'lab']);
    assert.deepEqual(page.errors, []);
  });

  test('network-wide actions of the quick menu reach every membership', async () => {
    const quick = async (label) => {
      await page.getByTitle('Quick actions').click();
      await page.locator('[data-quick-menu]').getByText(label).click();
    };
    await nav('clusters');
    await quick('Pause all remote jobs');
    await eventually(async () => (await clusters()).every((c) => c.accepting_jobs === false), 'every cluster paused');
    await quick('Disconnect from all networks');
    await eventually(async () => (await clusters()).every((c) => c.connected === false), 'every cluster disconnected');
    await view('clusters').getByText('All clusters and swarms are disconnected.').waitFor();
    await quick('Reconnect to all networks');
    await quick('Resume all remote jobs');
    await eventually(async () => (await clusters()).every((c) => c.connected && c.accepting_jobs), 'all back');
  });

  test('swarms are created, joined, switched and left', async () => {
    await nav('swarms');
    const v = view('swarms');
    await v.getByText('This peer has joined no swarm yet.').waitFor();
    await v.getByTitle('Add swarm').click();

    // Create: the token to share is shown, and the swarm is listed.
    await v.getByRole('button', { name: 'Create', exact: true }).click();
    await v.getByPlaceholder('Swarm name (optional)').fill('garage');
    await v.getByRole('button', { name: 'Create swarm' }).click();
    const token = v.getByText('Share this token with peers:', { exact: false }).locator('code');
    await eventually(async () => (await token.textContent())?.length === 36, 'the token');
    const garage = v.locator('[data-swarm]').filter({ hasText: 'garage' });
    await garage.waitFor();
    const listed = await peer.api('GET', '/api/client/swarms');
    assert.equal(listed.p2p_mode, 'both');
    assert.equal(listed.swarms.length, 1);

    // Join another token; a blank one is refused with the peer core's text.
    await v.getByRole('button', { name: 'Join', exact: true }).click();
    await v.getByPlaceholder('P2P_TOKEN').fill('   ');
    await v.getByPlaceholder('Swarm name (optional)').fill('');
    await v.getByRole('button', { name: 'Join swarm' }).click();
    await v.locator('.error-line').getByText('p2p_token required').waitFor();
    await v.getByPlaceholder('P2P_TOKEN').fill('shared-token');
    await v.getByPlaceholder('Swarm name (optional)').fill('friends');
    await v.getByRole('button', { name: 'Join swarm' }).click();
    await v.getByText('Joined swarm friends', { exact: false }).waitFor();
    const friends = v.locator('[data-swarm]').filter({ hasText: 'friends' });
    await friends.waitFor();

    // Disconnect and maintenance of one swarm.
    await friends.getByTitle('Disconnect swarm').click();
    await friends.getByText('disconnected', { exact: true }).waitFor();
    await friends.getByTitle('Pause jobs').click();
    await friends.getByText('maintenance', { exact: true }).waitFor();
    const swarm = (await peer.api('GET', '/api/client/swarms')).swarms.find((s) => s.name === 'friends');
    assert.equal(swarm.connected, false);
    assert.equal(swarm.accepting_jobs, false);
    await screenshot(page, 'view-swarms-actions');

    await garage.getByTitle('Leave swarm').click();
    await eventually(async () => (await garage.count()) === 0, 'the garage swarm to go');
    assert.deepEqual((await peer.api('GET', '/api/client/swarms')).swarms.map((s) => s.name), ['friends']);
    assert.deepEqual(page.errors, []);
  });

  test('peers are reported, blocked and unblocked', async () => {
    const target = '5e1f7c2a-3333-4000-8000-00000000000c';
    await nav('peers');
    const v = view('peers');
    await v.getByText('No blocked peers').waitFor();

    // The report dialog needs a message; the report blocks the peer here.
    await page.evaluate((id) => window.Alpine.$data(document.querySelector('[data-view="peers"]')).openReport(id), target);
    const dialog = page.locator('div.card').filter({ has: page.getByRole('heading', { name: 'Report malicious peer' }) });
    const submit = dialog.getByRole('button', { name: 'Submit report' });
    assert.equal(await submit.isDisabled(), true);
    await dialog.locator('textarea').fill('  sent garbage  ');
    await submit.click();
    const row = v.locator(`[data-blocked="${target}"]`);
    await row.getByText('local · sent garbage').waitFor();
    const blocked = (await peer.api('GET', '/api/client/peers/blocked')).peers;
    assert.deepEqual(blocked.map((p) => [p.peer_id, p.reason]), [[target, 'sent garbage']]);

    // Reporting oneself is refused, and the dialog says so.
    const own = (await peer.api('GET', '/api/client/status')).peer_id;
    await page.evaluate((id) => window.Alpine.$data(document.querySelector('[data-view="peers"]')).openReport(id), own);
    await dialog.locator('textarea').fill('me');
    await dialog.getByRole('button', { name: 'Submit report' }).click();
    await dialog.locator('.error-line').getByText('Report failed: not allowed for this peer', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    // Unblock from the list; a second unblock of the same peer says it is not blocked.
    const questions = [];
    page.on('dialog', (d) => { questions.push(d.message()); d.dismiss(); });
    await row.getByTitle('Unblock peer').click();
    await v.getByText('No blocked peers').waitFor();
    assert.deepEqual((await peer.api('GET', '/api/client/peers/blocked')).peers, []);
    await page.evaluate((id) => window.Alpine.$data(document.querySelector('[data-view="peers"]')).blockPeer(id, false), target);
    await eventually(() => questions.length === 1, 'the failure message');
    assert.equal(questions[0], 'Failed to unblock peer: this peer is not blocked');
    await screenshot(page, 'view-peers-blocked');
    assert.deepEqual(page.errors, []);
  });

  test('the Peers header counts a friend connected both ways once', async () => {
    // A friend with a session each way (its figures, which are the peer's, on
    // both of its rows) and another peer with one session.
    const friend = '6a2b8d4e-4444-4000-8000-00000000000e';
    const other = '6a2b8d4e-4444-4000-8000-00000000000f';
    const stats = (rate, active, warnings) => ({ tokens_per_sec: rate, requests_per_min: 1, active_requests: active, session_tokens: 10, lifetime_tokens: 10, bytes_received: 1, bytes_sent: 1, avg_duration_ms: 5, warnings });
    await page.route('**/api/client/status', async (route) => {
      const response = await route.fetch();
      const status = await response.json();
      const row = (peerId, direction, figures) => ({ peer_id: peerId, direction, cluster_id: 'c0ffee00-0000-4000-8000-000000000001', since_secs: 5, blocked: false, data_channel_open: true, stats: figures });
      status.connections = {
        outbound_count: 2,
        inbound_count: 1,
        peers: [row(friend, 'outbound', stats(10, 2, ['slow_response'])), row(friend, 'inbound', stats(10, 2, ['slow_response'])), row(other, 'outbound', stats(5, 1, []))],
      };
      await route.fulfill({ response, json: status });
    });
    await nav('peers');
    const v = view('peers');
    await v.getByText('Inbound (1)').waitFor();
    await v.getByText('Outbound (2)').waitFor();
    await v.getByText('Live 15.00 tok/s', { exact: true }).waitFor();
    await v.getByText('Active reqs 3', { exact: true }).waitFor();
    await v.getByText('Warnings 1', { exact: true }).waitFor();
    await page.unrouteAll({ behavior: 'wait' });
    assert.deepEqual(page.errors, []);
  });

  test('a live connection row blocks and reports its peer', async () => {
    const remote = '6a2b8d4e-4444-4000-8000-00000000000d';
    // No other peer is online here: the status as the core answers it, with
    // one outbound connection to the remote peer added in the browser.
    await page.route('**/api/client/status', async (route) => {
      const response = await route.fetch();
      const status = await response.json();
      const connection = { peer_id: remote, direction: 'outbound', swarm_id: 'friends', since_secs: 5, blocked: false };
      status.connections = { outbound_count: 1, inbound_count: 0, peers: [connection] };
      await route.fulfill({ response, json: status });
    });
    await nav('peers');
    const v = view('peers');
    const connection = v.locator('div.border-t').filter({ has: page.locator('code', { hasText: remote }) });
    const blockedRow = v.locator(`[data-blocked="${remote}"]`);
    const stored = async () => (await peer.api('GET', '/api/client/peers/blocked')).peers.map((p) => [p.peer_id, p.source, p.reason]);

    await connection.getByTitle('Block peer').click();
    await blockedRow.getByText('local', { exact: true }).waitFor();
    assert.deepEqual(await stored(), [[remote, 'local', '']]);

    // A report replaces the block's record with the trimmed reason.
    await connection.getByTitle('Report malicious peer').click();
    const dialog = page.locator('div.card').filter({ has: page.getByRole('heading', { name: 'Report malicious peer' }) });
    await dialog.locator('textarea').fill('  flooding  ');
    await dialog.getByRole('button', { name: 'Submit report' }).click();
    await blockedRow.getByText('local · flooding').waitFor();
    assert.deepEqual(await stored(), [[remote, 'local', 'flooding']]);

    // A status poll may still be inside the handler: let it finish rather than
    // have it fulfil a request that the unrouted page already sent on.
    await page.unrouteAll({ behavior: 'wait' });
    await blockedRow.getByTitle('Unblock peer').click();
    await v.getByText('No blocked peers').waitFor();
    assert.deepEqual(page.errors, []);
  });
});
