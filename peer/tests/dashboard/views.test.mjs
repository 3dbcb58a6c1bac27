// The dashboard's views in a real browser against a peer that is set up (the
// fake Ollama server attached, registered with the fake lobby): every view
// renders (a screenshot each), icons and selects are drawn by the page itself,
// models are hidden and shown, a local run's progress rises to ready, the
// activity table pages, incoming requests are prompted and answered, the phone
// layout keeps to Chat with whole labels and its Send button in view, and no
// request leaves the peer's own origin.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, iconShape, outsideRequests, screenshot, startSetUpStack, textContrast } from './harness.mjs';

describe('dashboard views', () => {
  let stack;
  let fakes;
  let peer;
  let browser;
  let page;
  before(async () => {
    stack = await startSetUpStack({ gpu: 'nvidia' });
    ({ fakes, peer, browser, page } = stack);
    await page.locator('[data-view="hardware"]').waitFor();
  });
  after(() => stack?.stop());

  const nav = (id) => page.locator(`[data-nav="${id}"]`).click();
  const view = (id) => page.locator(`[data-view="${id}"]`);
  async function refreshDashboard() {
    await page.getByTitle('Quick actions').click();
    await page.locator('[data-quick-menu]').getByText('Refresh dashboard').click();
  }

  test('every view renders what the peer reports', async () => {
    const checks = {
      hardware: () => view('hardware').getByText('#1 · NVIDIA H100 PCIe').waitFor(),
      llm: () => view('llm').locator('[data-server="fake-ollama"]').getByText('connected', { exact: true }).waitFor(),
      models: () => view('models').locator('[data-model="llama3.2"]').waitFor(),
      chat: () => view('chat').locator('[data-chat-session]').first().waitFor(),
      clusters: () => view('clusters').locator('[data-cluster]').getByText('europe', { exact: true }).waitFor(),
      swarms: () => view('swarms').getByText('This peer has joined no swarm yet.').waitFor(),
      peers: () => view('peers').getByText('No inbound connections').waitFor(),
      activity: () => view('activity').getByText('Transaction history').waitFor(),
    };
    for (const [id, check] of Object.entries(checks)) {
      await nav(id);
      await view(id).waitFor();
      await check();
      for (const other of Object.keys(checks)) {
        if (other !== id) assert.equal(await view(other).isVisible(), false, `${other} hidden on ${id}`);
      }
      await screenshot(page, `view-${id}`);
    }
    // The GPU chart is drawn once the sampler has a reading.
    await nav('hardware');
    await eventually(async () => (await peer.api('GET', '/api/client/status')).gpu_history?.short?.length > 0, 'a GPU sample', 30_000);
    await refreshDashboard();
    await eventually(() => view('hardware').locator('canvas').evaluate((c) => {
      const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      return c.width > 0 && pixels.some((v, i) => i % 4 === 3 && v > 0);
    }), 'the GPU chart to be drawn');
    assert.equal(await view('hardware').getByText('Collecting GPU samples', { exact: false }).isVisible(), false);
    await screenshot(page, 'view-hardware-chart');
    // The network routes are served: no view says otherwise.
    await nav('clusters');
    assert.equal(await page.locator('[data-network-note]').count(), 0);
    // The last view survives a reload, with its data loaded.
    await nav('activity');
    await page.reload();
    await view('activity').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('zurera_dashboard_tab')), 'activity');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(await page.cspViolations(), []);
  });

  // Debian's fonts carry no emoji or media symbols (⏸ ⏻ 🕒 ⧉): a glyph left to
  // them shows as an empty box. Every icon is a drawing of the page.
  test('icons are drawn by the page, never boxes of a missing glyph; selects are readable', async () => {
    await nav('clusters');
    const card = view('clusters').locator('[data-cluster]').first();
    await card.getByTitle('Pause jobs').waitFor();
    const settings = page.locator('[data-settings]');
    const icons = [
      ['pause', () => card.getByTitle('Pause jobs')],
      ['disconnect', () => card.getByTitle('Disconnect cluster')],
      ['schedule', () => card.getByTitle('Schedule')],
      ['leave', () => card.getByTitle('Leave cluster')],
      ['add cluster', () => view('clusters').getByTitle('Add cluster')],
      ['collapse sidebar', () => page.locator('nav.sidebar').getByTitle('Collapse sidebar')],
      ['settings', () => page.locator('nav.sidebar').getByTitle('Settings')],
      ['copy peer id', async () => {
        await page.locator('nav.sidebar').getByTitle('Settings').click();
        return settings.getByTitle('Copy Peer ID');
      }],
    ];
    for (const [name, find] of icons) {
      const icon = await find();
      assert.equal(await iconShape(icon), 'drawing', name);
    }
    await screenshot(page, 'settings-panel');
    await page.keyboard.press('Escape');

    // The select of the add-cluster panel: light text on the page's dark field.
    await view('clusters').getByTitle('Add cluster').click();
    const select = view('clusters').locator('select').first();
    await select.waitFor();
    const contrast = await textContrast(select);
    assert.ok(contrast >= 4.5, `the select's text contrast is ${contrast.toFixed(2)}`);
    await screenshot(page, 'view-clusters-add-panel');
    await view('clusters').getByTitle('Hide add cluster panel').click();
  });

  test('models are listed, hidden and shown again', async () => {
    await nav('models');
    const entry = view('models').locator('[data-model="llama3.2"]');
    await entry.getByTitle('Hide from proxy & advertise').click();
    await entry.getByText('Hidden', { exact: true }).waitFor();
    await view('models').getByText('1 hidden', { exact: false }).waitFor();
    assert.deepEqual((await peer.api('GET', '/api/client/status')).hidden_models, ['llama3.2']);
    await view('models').getByRole('button', { name: 'Show all' }).click();
    await eventually(async () => !(await entry.getByText('Hidden', { exact: true }).isVisible()), 'the model to be shown');
    assert.deepEqual((await peer.api('GET', '/api/client/status')).hidden_models, []);
    // The top bar's search finds it and opens its details.
    await page.getByLabel('Global search').fill('llama');
    await page.locator('[data-search-results]').getByText('llama3.2', { exact: true }).click();
    await entry.getByText('Origins: ', { exact: false }).waitFor();
    await page.getByLabel('Global search').fill('');
  });

  test("a local run's progress bar rises to ready", async () => {
    await fakes.command({ catalog_model: { name: 'qwen3', description: 'Qwen 3 <b>small</b>', size_bytes: 2147483648, vram_estimate_mb: 2600 } });
    await fakes.command({ piece_delay_ms: 700 });
    await nav('llm');
    const row = view('llm').locator('[data-server="fake-ollama"]');
    // The global search of an earlier step may have expanded the row already.
    if (await row.getByTitle('Expand models').isVisible()) await row.getByTitle('Expand models').click();
    await view('llm').getByTitle('Run model (pull & warm)').click();
    const dialog = page.locator('[data-dialog="catalog"]');
    await dialog.getByRole('heading', { name: 'Run model locally' }).waitFor();
    await dialog.getByPlaceholder('Search models (e.g. llama3, qwen)').fill('qwen3');
    const result = dialog.locator('[data-catalog-result="qwen3"]');
    await result.getByText('Qwen 3 <b>small</b>').waitFor();
    // A query without a tag also looks up its ":latest" name; a name the search found is not looked up again.
    await eventually(() => browser.requests.some((u) => u.endsWith('/api/client/models/catalog/qwen3%3Alatest')), 'the exact lookup');
    assert.equal(browser.requests.some((u) => u.endsWith('/api/client/models/catalog/qwen3')), false);
    await result.getByTitle('Run model locally').click();
    await page.keyboard.press('Escape');

    const run = view('llm').locator('[data-run="qwen3"]');
    const seen = [];
    await eventually(async () => {
      await refreshDashboard();
      const bar = run.locator('[data-progress]');
      if (await bar.isVisible()) seen.push(Number(await bar.getAttribute('data-pct')));
      return (await run.locator('[data-run-status]').textContent().catch(() => '')) === 'ready';
    }, 'the run to be ready', 60_000);
    await fakes.command({ piece_delay_ms: 0 });
    assert.ok(seen.some((p) => p > 0 && p < 100), `a progress between 0 and 100 was shown: ${seen}`);
    assert.deepEqual(seen, [...seen].sort((a, b) => a - b), 'the bar only rises');
    await screenshot(page, 'view-llm-run-ready');
  });

  test('a server key is stored and cleared, and a loaded model is deleted only after confirmation', async () => {
    await nav('llm');
    const row = view('llm').locator('[data-server="fake-ollama"]');
    const dialog = page.locator('[data-dialog="edit-server"]');
    const saveKey = async (key) => {
      await row.getByTitle('Edit server').click();
      await dialog.getByLabel('API key').fill(key);
      await dialog.getByRole('button', { name: 'Save changes' }).click();
      await eventually(async () => !(await dialog.isVisible()), 'the dialog to close');
    };
    await saveKey('  sk-test-key ');
    await row.getByText('API key', { exact: true }).waitFor();
    assert.equal((await peer.api('GET', '/api/client/llm/servers')).servers[0].has_api_key, true);
    await saveKey('');
    await eventually(async () => !(await row.getByText('API key', { exact: true }).isVisible()), 'the key badge to go');

    // llama3.2 is loaded: deleting it asks first, and declining deletes nothing.
    if (await row.getByTitle('Expand models').isVisible()) await row.getByTitle('Expand models').click();
    const questions = [];
    page.once('dialog', (d) => { questions.push(d.message()); d.dismiss(); });
    await view('llm').locator('[data-server-model="llama3.2"]').getByTitle('Delete model from disk').click();
    await eventually(() => questions.length === 1, 'the confirmation');
    assert.equal(questions[0], 'Model "llama3.2" is currently running. Deleting will unload it. Continue?');
    assert.ok((await peer.api('GET', '/api/client/status')).local_models.some((m) => m.name === 'llama3.2'));
  });

  test('settings: a context window of 0 is refused and sends nothing, an empty one clears it', async () => {
    await page.locator('nav.sidebar').getByTitle('Settings').click();
    const field = page.locator('[data-setting="default_num_ctx"]');
    const error = page.locator('[data-settings-error]');
    await field.fill('16384');
    await field.dispatchEvent('change');
    await eventually(async () => (await peer.api('GET', '/api/client/settings')).default_num_ctx === 16384, 'the window saved');
    await field.fill('0');
    await field.dispatchEvent('change');
    await error.getByText('Enter a positive number or leave empty to use the env var only').waitFor();
    assert.equal((await peer.api('GET', '/api/client/settings')).default_num_ctx, 16384, 'nothing was sent');
    await field.fill('');
    await field.dispatchEvent('change');
    await eventually(async () => (await peer.api('GET', '/api/client/settings')).default_num_ctx === null, 'the window cleared');
    await page.keyboard.press('Escape');
  });

  test('the activity table pages 25 rows at a time', async () => {
    // Each local chat leaves one usage record.
    for (let i = 0; i < 30; i++) {
      await peer.api('POST', '/v1/chat/completions', { model: 'llama3.2', messages: [{ role: 'user', content: `hi ${i}` }] });
    }
    await eventually(async () => (await peer.api('GET', '/api/client/transactions?limit=100&offset=0')).length >= 30, '30 records');
    await nav('hardware');
    await nav('activity');
    const rows = view('activity').locator('[data-tx]');
    await eventually(async () => (await rows.count()) === 25, 'the first page');
    await view('activity').locator('[data-activity-scroll]').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await eventually(async () => (await rows.count()) >= 30, 'the second page');
    const total = await rows.count();
    await view('activity').locator('[data-activity-scroll]').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await rows.count(), total, 'a short page ends the paging');
    await screenshot(page, 'view-activity-paged');
  });

  test('incoming requests are prompted while auto-approval is off, and answered', async () => {
    const status = await eventually(async () => {
      const s = await peer.api('GET', '/api/client/status');
      return s.clusters?.[0]?.lobby_connected ? s : null;
    }, 'the lobby session of the cluster');
    const target = { peer_id: status.peer_id, cluster_id: status.clusters[0].cluster_id };
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const frame = (offer) => fakes.command({ frame: { ...target, text: JSON.stringify(offer) } });
    await frame({ type: 'modelstartoffer', req_id: 'm1', model: hostile, requested_by: 'peer-bbbbbbbbbb', estimated_vram_mb: 2048 });
    // Inference connections are approved automatically by default: no prompt.
    await frame({ type: 'connectoffer', req_id: 'c1', model: 'llama3.2', requested_by: 'peer-cccccccccc', requested_by_attestation_flags: 1 });

    await nav('hardware');
    const models = page.locator('[data-incoming="model"]');
    const connections = page.locator('[data-incoming="connection"]');
    await eventually(async () => { await refreshDashboard(); return models.isVisible(); }, 'the model start prompt');
    assert.equal(await models.getByText(hostile, { exact: true }).isVisible(), true, 'the model name is shown as text');
    await models.getByText('from peer-bbb', { exact: true }).waitFor();
    await models.getByText('Est. VRAM: 2048 MB').waitFor();
    assert.equal(await connections.isVisible(), false);

    await page.locator('nav.sidebar').getByTitle('Settings').click();
    await page.locator('[data-setting="auto_approve_inference_connections"]').uncheck();
    await eventually(async () => (await peer.api('GET', '/api/client/status')).auto_approve_inference_connections === false, 'the setting saved');
    await page.keyboard.press('Escape');
    await frame({ type: 'connectoffer', req_id: 'c2', model: 'llama3.2', requested_by: 'peer-dddddddddd', requested_by_attestation_flags: 1 });
    await eventually(async () => { await refreshDashboard(); return connections.isVisible(); }, 'the connection prompt');
    await connections.getByText('from peer-ddd', { exact: true }).waitFor();
    await screenshot(page, 'incoming-requests');

    await models.getByTitle('Reject request').click();
    await eventually(async () => !(await models.isVisible()), 'the model prompt to go');
    await connections.getByTitle('Accept connection').click();
    await eventually(async () => !(await connections.isVisible()), 'the connection prompt to go');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });

  test('the phone layout keeps to Chat, with whole labels, plain titles and Send in view', async () => {
    // A title made of a message's Markdown.
    await peer.api('POST', '/api/client/chat/sessions', { title: '**bold** phone plan', model: 'llama3.2' });
    const phone = await browser.page();
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(`${peer.url}/?surface=mobile`);
    await phone.locator('[data-view="chat"]').waitFor();
    const stored = await phone.evaluate(() => localStorage.getItem('zurera_dashboard_tab'));
    assert.equal(await phone.title(), 'zureRA Chat');
    assert.equal(await phone.evaluate(() => document.documentElement.classList.contains('mobile-surface')), true);
    for (const id of ['hardware', 'llm', 'models']) assert.equal(await phone.locator(`[data-nav="${id}"]`).isVisible(), false, id);
    // The narrow sidebar names each view in full, inside its width.
    const labels = await phone.locator('nav.sidebar [data-nav]').evaluateAll((items) => items
      .filter((item) => item.offsetParent !== null)
      .map((item) => {
        const label = [...item.querySelectorAll('span')].find((s) => s.offsetParent !== null);
        const bar = item.closest('nav').getBoundingClientRect();
        const box = label?.getBoundingClientRect();
        return {
          view: item.title, shown: label?.textContent ?? '',
          inside: !!box && box.left >= bar.left && box.right <= bar.right && label.scrollWidth <= label.clientWidth,
        };
      }));
    assert.deepEqual(labels.map((l) => l.view), ['Chat', 'Clusters', 'Swarms', 'Peers', 'Activity']);
    for (const l of labels) assert.deepEqual([l.shown, l.inside], [l.view, true], l.view);
    // Compact: the session list, and no session opened by itself.
    await phone.getByText('Chats', { exact: true }).waitFor();
    assert.equal(await phone.getByPlaceholder('Type a message… (Enter to send, Shift+Enter for newline)').isVisible(), false);
    // A session's title is shown as plain text, in the list and over its thread,
    // and the thread's Send button is within the screen.
    const session = phone.locator('[data-chat-session]').filter({ hasText: 'phone plan' });
    assert.equal((await session.locator('.truncate').first().innerText()).trim(), 'bold phone plan');
    await session.click();
    await phone.locator('[data-chat-title]').getByText('bold phone plan', { exact: true }).waitFor();
    const sendButton = await phone.getByRole('button', { name: 'Send', exact: true }).boundingBox();
    assert.ok(sendButton && sendButton.y >= 0 && sendButton.y + sendButton.height <= 844, `Send at ${JSON.stringify(sendButton)}`);
    await screenshot(phone, 'phone-chat-thread');
    await phone.getByTitle('Back to chats').click();
    await phone.locator('[data-nav="activity"]').click();
    await phone.locator('[data-view="activity"]').waitFor();
    // The phone layout does not store its view.
    assert.equal(await phone.evaluate(() => localStorage.getItem('zurera_dashboard_tab')), stored);
    await screenshot(phone, 'phone-layout');
    assert.deepEqual(phone.errors, []);
    await phone.close();
  });

  test('no request left the peer\'s own origin', () => {
    assert.ok(browser.requests.length > 0);
    assert.deepEqual(outsideRequests(browser.requests, peer.url), []);
  });
});
