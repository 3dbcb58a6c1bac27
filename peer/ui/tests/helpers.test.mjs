// The dashboard's pure helpers, run by node's test runner (no browser).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const H = createRequire(import.meta.url)('../src/helpers.cjs');

describe('model matching', () => {
  const model = {
    name: 'llama3.2:3b-instruct-q4_K_M', _source_kind: 'ollama',
    details: { family: 'llama', families: ['llama', 'clip'], parameter_size: '3.2B', quantization_level: 'Q4_K_M' },
  };
  const cases = [
    ['', true],
    ['LLAMA', true],
    ['llama 3b', true],                 // every token somewhere
    ['llama qwen', false],              // one token missing
    ['llama3.2 3b', true],
    ['llama32', true],                  // separators removed on both sides
    ['q4km', true],
    ['3.2b', true],
    ['clip', true],                     // families
    ['ollama', true],                   // source kind
    ['mistral', false],
    ['::', false],                      // normalises to nothing
  ];
  for (const [query, expected] of cases) {
    test(`"${query}" ${expected ? 'matches' : 'does not match'}`, () => assert.equal(H.modelMatches(model, query), expected));
  }
  test('a combined query needs both parts', () => {
    assert.equal(H.combinedQuery('  llama ', '', ' 3b'), 'llama 3b');
    assert.equal(H.modelMatches(model, H.combinedQuery('llama', 'qwen')), false);
  });
});

describe('formatters', () => {
  test('model size', () => {
    assert.equal(H.formatModelSize(undefined), 'Size unknown');
    assert.equal(H.formatModelSize(0), 'Size unknown');
    assert.equal(H.formatModelSize(500 * 1048576), '500 MB');
    assert.equal(H.formatModelSize(1023.6 * 1048576), '1024 MB');
    assert.equal(H.formatModelSize(1024 * 1048576), '1.0 GB');
    assert.equal(H.formatModelSize(2.25 * 1024 * 1048576), '2.3 GB');
  });
  test('token, byte and rate counts', () => {
    assert.deepEqual([H.formatTokenCount(999), H.formatTokenCount(1000), H.formatTokenCount(2_500_000), H.formatTokenCount('x')],
      ['999', '1.0k', '2.5M', '0']);
    assert.deepEqual([H.formatBytes(1023), H.formatBytes(1024), H.formatBytes(1048576 * 3.5)], ['1023 B', '1.0 KB', '3.5 MB']);
    assert.deepEqual([H.formatRate(12.345), H.formatRate(12.345, 1), H.formatRate(1500)], ['12.35', '12.3', '1.5k']);
  });
  test('names and ids', () => {
    assert.deepEqual([H.clusterDisplayName(''), H.clusterDisplayName('/'), H.clusterDisplayName('europe')], ['Halvoria', 'Halvoria', 'europe']);
    assert.equal(H.shortPeerId(''), '—');
    assert.equal(H.shortPeerId('123456789012'), '123456789012');
    assert.equal(H.shortPeerId('1234567890123'), '12345678…');
  });
  test('peer summary of a model', () => {
    assert.equal(H.modelPeerSummary({}), '1 peer');
    assert.equal(H.modelPeerSummary({ _peers: ['a', 'b'] }), '2 peers');
    assert.equal(H.modelPeerSummary({ _peer_count: 3, _loaded_count: 2 }), '2/3 loaded');
  });
  test('attestation and warnings', () => {
    assert.equal(H.attestationLabel(5), 'Attested build, TEE attested');
    assert.equal(H.attestationLabel(0), 'Unattested');
    assert.equal(H.warningLabel('token_mismatch'), 'Token mismatch');
    assert.equal(H.warningLabel('odd_code'), 'odd_code');
  });
  test('transactions', () => {
    assert.equal(H.transactionTime({ settled_at_unix: 0, reported_at_unix: 0 }), '—');
    assert.notEqual(H.transactionTime({ settled_at_unix: 0, reported_at_unix: 1_700_000_000 }), '—');
    assert.deepEqual([H.creditDelta(3), H.creditDelta(-2), H.creditDelta(undefined)].map((d) => d.text), ['+3', '-2', '0']);
    assert.equal(H.activitySince('1d', 1_000_000), 1_000_000 - 86_400);
    assert.equal(H.activitySince('all', 1_000_000), null);
  });
  test('session time', () => {
    const now = 1_000_000_000_000;
    assert.equal(H.sessionTime(0, now), '');
    assert.equal(H.sessionTime(now / 1000 - 30, now), 'just now');
    assert.equal(H.sessionTime(now / 1000 - 600, now), '10m');
    assert.equal(H.sessionTime(now / 1000 - 7200, now), '2h');
  });
});

describe('daily schedule window', () => {
  const at = (hm) => H.minutesOf(hm);
  const cases = [
    ['22:00', '06:00', '23:30', true],
    ['22:00', '06:00', '05:59', true],
    ['22:00', '06:00', '06:00', false],
    ['22:00', '06:00', '12:00', false],
    ['09:00', '17:00', '09:00', true],
    ['09:00', '17:00', '17:00', false],
    ['09:00', '09:00', '03:00', true],
    ['x:30', '17:00', '00:29', false],   // a non-numeric hour counts 0
  ];
  for (const [start, end, now, inside] of cases) {
    test(`${start}–${end} at ${now}`, () => assert.equal(H.insideWindow(start, end, at(now)), inside));
  }
  test('status line', () => {
    assert.equal(H.scheduleStatusLine(false, '09:00', '17:00', 600), '');
    assert.equal(H.scheduleStatusLine(true, '', '', 600), 'Online now (09:00–17:00) — clusters & swarms stay connected');
    assert.match(H.scheduleStatusLine(true, '09:00', '17:00', 1200), /^Offline hours \(09:00–17:00\)/);
  });
});

describe('unified model list', () => {
  const status = {
    llm_servers: [{ id: 's1', kind: 'ollama', url: 'http://127.0.0.1:11434', label: 'box' }],
    clusters: [{ cluster_id: 'c0ffee00-1111', name: 'europe' }],
    swarms: [],
    hidden_models: ['qwen'],
    local_models: [{ name: 'llama', _source_server: 's1', _source_kind: 'ollama', _show_info: { capabilities: ['completion'] } }],
    network_models: [
      { name: 'llama', _clusters: [{ cluster_id: 'c0ffee00-1111', peer_count: 2 }] },
      { name: 'qwen', _swarms: [{ swarm_id: 'abcdef1234' }] },
      { name: 'phi' },
    ],
  };
  test('a model both local and in a cluster is one entry with both chips, details from the local model', () => {
    const [llama] = H.unifiedModels(status, 'llama');
    assert.equal(llama.model, status.local_models[0]);
    assert.deepEqual(llama.chips.map((o) => [o.kind, o.short, o.location]), [['local', 'box', 'local'], ['cluster', 'europe', 'remote']]);
    assert.equal(llama.summary, 'box (ollama) · http://127.0.0.1:11434 · Cluster · europe');
    const rows = Object.fromEntries(H.modelDetailRows(llama, status));
    assert.equal(rows.Origins, 'box (ollama) · http://127.0.0.1:11434; Cluster · europe');
    assert.equal(rows.Capabilities, 'completion');
    assert.equal(rows.Clusters, undefined);
    const qwen = H.unifiedModels({ ...status, swarms: [{ swarm_id: 'abcdef1234', name: 'lab' }] }, 'qwen')[0];
    assert.equal(Object.fromEntries(H.modelDetailRows(qwen, status)).Swarms, 'abcdef12 (0 peers, 0 loaded)');
  });
  test('unknown swarms and bare network models, hidden names, sorted', () => {
    const all = H.unifiedModels(status, '');
    assert.deepEqual(all.map((e) => e.name), ['llama', 'phi', 'qwen']);
    assert.equal(all[1].chips[0].label, 'Network');
    assert.equal(all[2].chips[0].label, 'Swarm · abcdef12');
    assert.equal(all[2].visible, false);
    assert.equal(H.uniqueModelCount(status), 3);
  });
  test('global search lists locations and stops at 20', () => {
    const [r] = H.globalSearchResults(status, 'llama');
    assert.deepEqual(r, { name: 'llama', where: 'Local · europe', peers: '1 peer' });
    assert.deepEqual(H.globalSearchResults(status, 'l'), []);
    const many = { local_models: Array.from({ length: 30 }, (_, i) => ({ name: `model-${i}` })) };
    assert.equal(H.globalSearchResults(many, 'model').length, 20);
  });
  test('badges', () => {
    assert.equal(H.capabilityBadge({ _show_info: { capabilities: ['embedding'] } }), 'embedding');
    assert.equal(H.capabilityBadge({ _show_info: { capabilities: ['completion', 'embedding'] } }), 'generate');
    assert.equal(H.loadable({ _show_info: { capabilities: ['vision'] } }), false);
    assert.equal(H.runtimeBadge({ _status: { loaded: false } }), null);
    assert.deepEqual(H.runtimeBadge({ _status: { loaded: true, processor: 'mixed', gpu_pct: 60, cpu_pct: 40, size: 2097152, size_vram: 1048576 } }),
      { text: 'GPU 60% · CPU 40%', tone: 'violet', title: 'Processor: mixed · VRAM: 1/2 MB' });
  });
});

describe('server URLs', () => {
  // As the peer shows them: the user part never, however it is written.
  test('the user part of a URL is hidden', () => {
    const cases = [
      ['http://user:pw@host:8080/v1', 'http://***@host:8080/v1'],
      ['https://token@host/', 'https://***@host/'],
      ['http://u:p@ss/w?rd#x@host/', 'http://***@host/'],
      ['user:pw@host', '***@host'],
      ['http://host:11434', 'http://host:11434'],
      ['', ''],
    ];
    for (const [url, shown] of cases) assert.equal(H.redactUrlUserinfo(url), shown, url);
  });
});

describe('replies', () => {
  test('error messages of JSON actions and of text-first calls', () => {
    assert.equal(H.bodyMessage('"Server not found"'), 'Server not found');
    assert.equal(H.bodyMessage('{"a":1}'), '{"a":1}');
    assert.equal(H.bodyMessage('Server not found'), 'Server not found');
    assert.equal(H.textFirstMessage('', 'Bad Gateway'), 'Bad Gateway');
    assert.equal(H.textFirstMessage('{"error":"nope","message":"m"}', ''), 'nope');
    assert.equal(H.textFirstMessage('{"message":"m"}', ''), 'm');
    assert.equal(H.textFirstMessage('[1]', ''), '[1]');
  });
});

describe('the lobby warning of the setup flow', () => {
  test('a lobby that takes connections and never answers is named as such after the usual hint', () => {
    const usual = 'Trying to reach 127.0.0.1:8080 — check the address and that the server is running.';
    assert.equal(H.lobbyHint('127.0.0.1:8080', false), usual);
    const silent = H.lobbyHint('127.0.0.1:8080', true);
    assert.ok(silent.startsWith(`${usual} `), silent);
    assert.match(silent, /accepts connections but does not answer/);
    assert.equal(H.lobbyDoesNotAnswer('Lobby config fetch failed: Lobby unreachable at http://127.0.0.1:8080/api/public/config: '
      + 'timeout: request took longer than 30000 ms — the lobby at 127.0.0.1:8080 accepts connections but does not answer'), true);
    assert.equal(H.lobbyDoesNotAnswer('connect: Connection refused'), false);
    assert.equal(H.lobbyDoesNotAnswer(undefined), false);
  });
});

describe('chat stream', () => {
  const lines = [
    JSON.stringify({ message: { role: 'assistant', content: 'Grüße, ' } }),
    'not json',
    '',
    JSON.stringify({ message: { content: 'Welt' } }),
    JSON.stringify({ done: true }),
  ];
  const body = lines.join('\n');

  // Every split of the body into two chunks gives the same text, each line parsed once.
  test('every chunk split gives the same pieces', () => {
    for (let cut = 0; cut <= body.length; cut++) {
      const reader = new H.LineReader();
      const got = [...reader.push(body.slice(0, cut)), ...reader.push(body.slice(cut))];
      const rest = reader.rest();
      if (rest) got.push(rest);
      const text = got.map(H.chatLine).filter(Boolean).map((p) => p.content).join('');
      assert.equal(text, 'Grüße, Welt', `split at ${cut}`);
    }
  });
  test('error members', () => {
    assert.equal(H.chatLine('{"error":"model gone"}').error, 'model gone');
    assert.equal(H.chatLine('{"error":{"code":1}}').error, '{"code":1}');
    for (const none of ['null', 'false', '0', '""']) assert.equal(H.chatLine(`{"error":${none}}`).error, null);
    assert.equal(H.chatLine('   '), null);
  });
});

describe('Markdown rendering without the libraries', () => {
  test('text is escaped, never inserted as HTML', () => {
    assert.equal(H.renderMarkdown('<img src=x onerror=alert(1)>\nb & c', null, null), '&lt;img src=x onerror=alert(1)&gt;<br>b &amp; c');
  });
  test('a Markdown library without a sanitiser still gives escaped text', () => {
    const marked = { parse: (t) => `<p>${t}</p>` };
    assert.equal(H.renderMarkdown('<script>x</script>', marked, null), '&lt;script&gt;x&lt;/script&gt;');
  });
  test('a throwing conversion gives escaped text without line breaks', () => {
    const marked = { parse: () => { throw new Error('boom'); } };
    const purify = { sanitize: (h) => h };
    assert.equal(H.renderMarkdown('a\n<b>', marked, purify), 'a\n&lt;b&gt;');
  });
});

describe('chat titles as plain text', () => {
  const cases = [
    ['**bold** move', 'bold move'],
    ['# Plan the trip', 'Plan the trip'],
    ['Explain `ls -la` and ~~this~~', 'Explain ls -la and this'],
    ['_why_ and *how* with ***both***', 'why and how with both'],
    ['see [the docs](https://example.com/docs)', 'see the docs'],
    ['snake_case_name and 2 * 3 * 4 stay', 'snake_case_name and 2 * 3 * 4 stay'],
    ['<b>tags</b> are text', '<b>tags</b> are text'],
  ];
  for (const [title, plain] of cases) test(`"${title}"`, () => assert.equal(H.plainTitle(title), plain));
});

describe('offers waiting for the user', () => {
  test('an answer names the network its offer came from', () => {
    assert.deepEqual(H.offerAnswerBody({ req_id: 'r', swarm_id: 's1' }, true), { req_id: 'r', accept: true, swarm_id: 's1' });
    assert.deepEqual(H.offerAnswerBody({ req_id: 'r', cluster_id: 'c1' }, false), { req_id: 'r', accept: false, cluster_id: 'c1' });
    assert.deepEqual(H.offerAnswerBody({ req_id: 'r' }, false), { req_id: 'r', accept: false });
  });
  test('the same request id in two networks is two offers', () => {
    const keys = [{ req_id: 'r', swarm_id: 's1' }, { req_id: 'r', swarm_id: 's2' }, { req_id: 'r', cluster_id: 's1' }].map(H.offerKey);
    assert.equal(new Set(keys).size, 3);
  });
});
