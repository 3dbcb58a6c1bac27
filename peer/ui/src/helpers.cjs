// The dashboard's pure helpers: model matching, the unified model list,
// formatters, the daily schedule window, reply-message rules and the chat
// stream's line reader. No DOM and no requests here, so node's test runner
// can load this file as it is (peer/ui/tests); the page inlines it and reads
// it as window.ZureraHelpers.
(function (root) {
  'use strict';

  const isSet = (v) => v !== undefined && v !== null && v !== '';
  const lower = (v) => String(v ?? '').toLowerCase();

  // ---- model matching ----------------------------------------------------

  function modelSearchText(m) {
    if (!m || typeof m !== 'object') return '';
    const d = m.details && typeof m.details === 'object' ? m.details : {};
    const parts = [m.name, m.model, m.description, m._source_kind, d.display_name, d.family,
      Array.isArray(d.families) ? d.families.join(' ') : d.families, d.parameter_size,
      d.quantization_level, d.parent_model];
    return parts.filter(isSet).map(String).join(' ').toLowerCase();
  }

  const normalise = (text) => lower(text).replace(/[\s:_.\-/]/g, '');

  // Every token of the query is in the model's text, literally or with
  // separators removed on both sides; an empty query matches everything.
  function modelMatches(m, query) {
    const q = lower(query).trim();
    if (!q) return true;
    const text = modelSearchText(m);
    const flat = normalise(text);
    return q.split(/\s+/).every((token) => {
      if (text.includes(token)) return true;
      const n = normalise(token);
      return n !== '' && flat.includes(n);
    });
  }

  const combinedQuery = (...parts) => parts.map((p) => String(p ?? '').trim()).filter(Boolean).join(' ');

  // ---- formatters --------------------------------------------------------

  function formatModelSize(size) {
    const n = Number(size);
    if (!n) return 'Size unknown';
    const mib = n / 1048576;
    return mib >= 1024 ? `${(mib / 1024).toFixed(1)} GB` : `${Math.round(mib)} MB`;
  }

  function formatTokenCount(value) {
    const n = Number(value);
    if (!Number.isFinite(n)) return '0';
    if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
    if (n >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
    return String(Math.round(n));
  }

  function formatBytes(value) {
    const n = Number(value) || 0;
    if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
    if (n >= 1024) return `${(n / 1024).toFixed(1)} KB`;
    return `${n} B`;
  }

  function formatRate(value, digits = 2) {
    const n = Number(value) || 0;
    return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : n.toFixed(digits);
  }

  const pad2 = (n) => String(n).padStart(2, '0');

  function formatSampleTime(tsUnix, withSeconds = true) {
    if (!isSet(tsUnix)) return '';
    const d = new Date(Number(tsUnix) * 1000);
    const hm = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    return withSeconds ? `${hm}:${pad2(d.getSeconds())}` : hm;
  }

  const clusterDisplayName = (name) => (!isSet(name) || name === '/' ? 'Halvoria' : String(name));

  function modelPeerSummary(m) {
    const peers = Number(m?._peer_count) || (Array.isArray(m?._peers) ? m._peers.length : 0) || 1;
    const loaded = Number(m?._loaded_count) || 0;
    if (loaded > 0) return `${loaded}/${peers} loaded`;
    return `${peers} ${peers === 1 ? 'peer' : 'peers'}`;
  }

  const shortPeerId = (id) => (!isSet(id) ? '—' : String(id).length <= 12 ? String(id) : `${String(id).slice(0, 8)}…`);
  const short8 = (id) => String(id ?? '').slice(0, 8);

  // ---- the daily schedule ----------------------------------------------

  function minutesOf(hm) {
    const [h, m] = String(hm ?? '').split(':');
    const num = (v) => (/^\d+$/.test(String(v ?? '').trim()) ? Number(String(v).trim()) : 0);
    return num(h) * 60 + num(m);
  }

  // Whether `nowMinutes` (since local midnight) lies in the window; a window
  // whose end is before its start runs over midnight; start = end is always on.
  function insideWindow(start, end, nowMinutes) {
    const s = minutesOf(start);
    const e = minutesOf(end);
    if (s === e) return true;
    if (s < e) return nowMinutes >= s && nowMinutes < e;
    return nowMinutes >= s || nowMinutes < e;
  }

  function scheduleStatusLine(enabled, start, end, nowMinutes) {
    if (!enabled) return '';
    const s = start || '09:00';
    const e = end || '17:00';
    return insideWindow(s, e, nowMinutes)
      ? `Online now (${s}–${e}) — clusters & swarms stay connected`
      : `Offline hours (${s}–${e}) — clusters & swarms disconnect until the window opens`;
  }

  // ---- model badges --------------------------------------------------------

  function capabilities(m) {
    const caps = m?._show_info?.capabilities;
    return Array.isArray(caps) ? caps.map(String) : [];
  }

  function capabilityBadge(m) {
    const caps = capabilities(m);
    if (!caps.length) return '';
    if (caps.includes('embedding') && !caps.includes('completion')) return 'embedding';
    if (caps.includes('completion')) return 'generate';
    return caps[0];
  }

  function loadable(m) {
    const caps = capabilities(m);
    return !caps.length || caps.includes('completion') || caps.includes('embedding');
  }

  function runtimeBadge(m) {
    const st = m?._status;
    if (!st || !st.loaded) return null;
    const gpu = Number(st.gpu_pct) || 0;
    const cpu = Number(st.cpu_pct) || 0;
    let text;
    let tone;
    if (st.processor === 'gpu' || gpu === 100) [text, tone] = [`GPU ${gpu}%`, 'blue'];
    else if (st.processor === 'cpu' || gpu === 0) [text, tone] = [`CPU ${cpu}%`, 'grey'];
    else [text, tone] = [`GPU ${gpu}% · CPU ${cpu}%`, 'violet'];
    const parts = [`Processor: ${st.processor || 'unknown'}`];
    if (isSet(st.size_vram) && isSet(st.size)) {
      parts.push(`VRAM: ${Math.round(st.size_vram / 1048576)}/${Math.round(st.size / 1048576)} MB`);
    }
    return { text, tone, title: parts.join(' · ') };
  }

  function modelStartTone(status) {
    if (['already_running', 'ready'].includes(status)) return 'green';
    if (['downloading', 'warming', 'approved'].includes(status)) return 'blue';
    if (status === 'pending_approval') return 'amber';
    if (['rejected', 'failed', 'no_capacity'].includes(status)) return 'red';
    return 'grey';
  }

  function serverDisplayLabel(s) {
    const kind = s?.kind || 'server';
    const head = isSet(s?.label) ? `${s.label} (${s?.kind || 'server'})` : kind;
    return `${head} · ${s?.url ?? ''}`;
  }

  // A server URL as the peer shows it: its user part (up to the last "@" after
  // the scheme) replaced by "***", as the peer does before any URL leaves it.
  function redactUrlUserinfo(url) {
    const text = String(url ?? '');
    const schemeEnd = text.indexOf('://');
    const start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    const at = text.lastIndexOf('@');
    return at < start ? text : `${text.slice(0, start)}***${text.slice(at)}`;
  }

  const isRemoteKind = (kind) => ['openai', 'custom', 'customendpoint'].includes(lower(kind));

  // ---- the unified model list -------------------------------------------------

  function networkLabel(kind, id, list, idKey) {
    const joined = (list || []).find((n) => n && n[idKey] === id);
    if (kind === 'cluster') {
      if (joined && isSet(joined.name)) return clusterDisplayName(joined.name);
      return short8(id) || 'cluster';
    }
    if (joined && isSet(joined.name)) return String(joined.name);
    return short8(id) || 'swarm';
  }

  function unifiedModels(status, query) {
    const st = status || {};
    const servers = Array.isArray(st.llm_servers) ? st.llm_servers : [];
    const hidden = new Set(Array.isArray(st.hidden_models) ? st.hidden_models : []);
    const byName = new Map();
    const entry = (name) => {
      if (!byName.has(name)) byName.set(name, { name, local: null, network: null, origins: [] });
      return byName.get(name);
    };
    for (const m of Array.isArray(st.local_models) ? st.local_models : []) {
      if (!m || !isSet(m.name)) continue;
      const e = entry(String(m.name));
      e.local = m;
      const server = servers.find((s) => s && s.id === m._source_server);
      const kind = server?.kind || m._source_kind;
      e.origins.push({
        kind: 'local',
        id: m._source_server || 'local',
        label: server ? serverDisplayLabel(server) : m._source_kind || 'Local',
        short: server?.label || m._source_kind || 'Local',
        location: isRemoteKind(kind) ? 'remote' : 'local',
      });
    }
    for (const m of Array.isArray(st.network_models) ? st.network_models : []) {
      if (!m || !isSet(m.name)) continue;
      const e = entry(String(m.name));
      e.network = m;
      let gained = 0;
      for (const c of Array.isArray(m._clusters) ? m._clusters : []) {
        const l = networkLabel('cluster', c?.cluster_id, st.clusters, 'cluster_id');
        e.origins.push({ kind: 'cluster', id: c?.cluster_id, label: `Cluster · ${l}`, short: l, location: 'remote' });
        gained++;
      }
      for (const s of Array.isArray(m._swarms) ? m._swarms : []) {
        const l = networkLabel('swarm', s?.swarm_id, st.swarms, 'swarm_id');
        e.origins.push({ kind: 'swarm', id: s?.swarm_id, label: `Swarm · ${l}`, short: l, location: 'remote' });
        gained++;
      }
      if (!gained) e.origins.push({ kind: 'network', id: 'network', label: 'Network', short: 'Network', location: 'remote' });
    }
    const out = [];
    for (const e of byName.values()) {
      const seen = new Set();
      e.chips = e.origins.filter((o) => {
        const key = `${o.kind}:${o.id}`;
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
      });
      e.summary = e.chips.map((o) => o.label).join(' · ');
      e.model = e.local || e.network;
      e.visible = !hidden.has(e.name);
      if (modelMatches(e.model, query)) out.push(e);
    }
    return out.sort((a, b) => a.name.localeCompare(b.name));
  }

  function uniqueModelCount(status) {
    const names = new Set();
    for (const m of [...(status?.local_models || []), ...(status?.network_models || [])]) {
      if (m && isSet(m.name)) names.add(String(m.name));
    }
    return names.size;
  }

  // The top bar's search: local names first, then network names, at most 20.
  function globalSearchResults(status, query) {
    const q = String(query ?? '').trim();
    if (q.length < 2) return [];
    const seen = new Map();
    const add = (m, where) => {
      if (!m || !isSet(m.name)) return;
      const name = String(m.name);
      if (!seen.has(name)) seen.set(name, { name, model: m, places: [] });
      const r = seen.get(name);
      for (const w of where) if (!r.places.includes(w)) r.places.push(w);
    };
    for (const m of status?.local_models || []) add(m, ['Local']);
    for (const m of status?.network_models || []) {
      const places = [];
      for (const c of m?._clusters || []) places.push(networkLabel('cluster', c?.cluster_id, status?.clusters, 'cluster_id'));
      for (const s of m?._swarms || []) places.push(networkLabel('swarm', s?.swarm_id, status?.swarms, 'swarm_id'));
      add(m, places.length ? places : ['Network']);
    }
    const out = [];
    for (const r of seen.values()) {
      if (!modelMatches(r.model, q)) continue;
      out.push({ name: r.name, where: r.places.join(' · '), peers: modelPeerSummary(r.model) });
      if (out.length === 20) break;
    }
    return out;
  }

  function modelDetailRows(e, status) {
    const m = e.model || {};
    const d = m.details || {};
    const rows = [];
    const add = (label, value) => {
      if (!isSet(value) || (Array.isArray(value) && !value.length)) return;
      rows.push([label, Array.isArray(value) ? value.join(', ') : String(value)]);
    };
    add('Name', m.name);
    add('Model ID', m.model);
    add('Digest', m.digest);
    add('Modified', m.modified_at);
    add('Description', m.description);
    add('Parameter size', d.parameter_size);
    add('Quantization', d.quantization_level);
    add('Family', d.family);
    add('Families', d.families);
    add('Display name', d.display_name);
    add('Parent model', d.parent_model);
    if (isSet(m.size) && Number(m.size)) add('Size', formatModelSize(m.size));
    if (m._status) {
      add('Loaded', m._status.loaded ? 'Yes' : 'No');
      if (m._status.loaded) {
        add('Processor', m._status.processor);
        add('CPU %', m._status.cpu_pct);
        add('GPU %', m._status.gpu_pct);
        if (isSet(m._status.size_vram)) add('VRAM size', formatModelSize(m._status.size_vram));
        add('Expires', m._status.expires_at);
      }
    }
    add('Capabilities', capabilities(m));
    add('Source kind', m._source_kind);
    add('Source URL', m._source_url);
    add('Origins', e.chips.map((o) => o.label).join('; '));
    add('Peers', m._peer_count);
    add('Loaded on peers', m._loaded_count);
    add('Network scope', m._network_scope);
    const counted = (list, kind, key) => (list || []).map((c) => {
      const l = networkLabel(kind, c?.[key], kind === 'cluster' ? status?.clusters : status?.swarms, key) || '?';
      return `${l} (${Number(c?.peer_count) || 0} peers, ${Number(c?.loaded_count) || 0} loaded)`;
    }).join('; ');
    add('Clusters', counted(m._clusters, 'cluster', 'cluster_id'));
    add('Swarms', counted(m._swarms, 'swarm', 'swarm_id'));
    return rows;
  }

  // ---- peers and activity -------------------------------------------------

  function attestationLabel(flags) {
    const f = Number(flags) || 0;
    const names = [];
    if (f & 1) names.push('Attested build');
    if (f & 2) names.push('LLM server attested');
    if (f & 4) names.push('TEE attested');
    return names.length ? names.join(', ') : 'Unattested';
  }

  const kWarnings = {
    high_request_rate: 'High req rate', token_mismatch: 'Token mismatch', high_error_rate: 'High errors',
    large_payload: 'Large payload', slow_response: 'Slow response',
  };
  const warningLabel = (code) => kWarnings[code] ?? String(code);

  function peerNetworkLabel(p) {
    let head = '';
    if (isSet(p?.cluster_id)) head = `cluster ${short8(p.cluster_id)}`;
    else if (isSet(p?.swarm_id)) head = `swarm ${short8(p.swarm_id)}`;
    return `${head ? `${head} · ` : ''}${Number(p?.since_secs) || 0}s`;
  }

  // The Peers header: live rate, active requests and peers with a warning.
  // A row's figures are its peer's (the same on each of its rows: a friend
  // connected both ways, or through two networks), so each peer counts once.
  function peerTotals(list) {
    const rows = Array.isArray(list) ? list : [];
    const counted = new Set();
    let rate = 0;
    let active = 0;
    let warned = 0;
    for (const p of rows) {
      if (!p?.stats || counted.has(p.peer_id)) continue;
      counted.add(p.peer_id);
      rate += Number(p.stats.tokens_per_sec) || 0;
      active += Number(p.stats.active_requests) || 0;
      if (Array.isArray(p.stats.warnings) && p.stats.warnings.length) warned++;
    }
    return { rate, active, warned, any: rows.length > 0 };
  }

  // An offer waiting for the user is one of its network's: the answer names
  // that network (a swarm's answer goes to the swarm, a cluster's to its
  // lobby session), and two networks may use the same request id.
  function offerAnswerBody(offer, accept) {
    const body = { req_id: offer.req_id, accept };
    if (isSet(offer?.cluster_id)) body.cluster_id = offer.cluster_id;
    if (isSet(offer?.swarm_id)) body.swarm_id = offer.swarm_id;
    return body;
  }
  const offerKey = (offer) => (isSet(offer?.swarm_id) ? `swarm:${offer.swarm_id}` : `cluster:${offer?.cluster_id ?? ''}`)
    + `:${offer?.req_id}`;

  const kRangeSeconds = { '1h': 3600, '1d': 86400, '1w': 604800, '1m': 2592000, '1y': 31536000 };
  // The `since_unix` of a statistics period, or null for "all".
  const activitySince = (range, nowUnix) => (kRangeSeconds[range] ? nowUnix - kRangeSeconds[range] : null);

  function transactionTime(tx) {
    const t = Number(tx?.settled_at_unix) || Number(tx?.reported_at_unix) || 0;
    if (!t) return '—';
    return new Date(t * 1000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  function creditDelta(value) {
    const n = Number(value) || 0;
    if (n > 0) return { text: `+${n}`, tone: 'green' };
    if (n < 0) return { text: String(n), tone: 'red' };
    return { text: '0', tone: 'grey' };
  }

  const kTxTones = { settled: 'green', pending: 'amber', local: 'blue', swarm: 'violet', mismatched: 'red', rejected: 'red' };
  const transactionTone = (status) => kTxTones[status] ?? 'grey';

  function sessionTime(unix, nowMs) {
    const t = Number(unix);
    if (!t) return '';
    const age = nowMs / 1000 - t;
    if (age < 60) return 'just now';
    if (age < 3600) return `${Math.floor(age / 60)}m`;
    if (age < 86400) return `${Math.floor(age / 3600)}h`;
    return new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  }

  // ---- replies ---------------------------------------------------------------

  // Convention a: a JSON string body is the message; another JSON value its
  // compact text; anything else the body as it is.
  function bodyMessage(text) {
    try {
      const v = JSON.parse(text);
      return typeof v === 'string' ? v : JSON.stringify(v);
    } catch {
      return String(text ?? '');
    }
  }

  // Convention b (lobby config, registration): an object's `error`, else its
  // `message`, else the whole text; an empty body gives the status text.
  function textFirstMessage(text, statusText) {
    if (!text) return statusText || 'Request failed';
    try {
      const v = JSON.parse(text);
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        if (isSet(v.error)) return String(v.error);
        if (isSet(v.message)) return String(v.message);
      }
    } catch {
      // not JSON: the text itself
    }
    return text;
  }

  // ---- the lobby ----------------------------------------------------------------

  // What the peer adds to a lobby call's error when the lobby took the
  // connection and let the time-out pass without a reply.
  const kLobbySilence = 'accepts connections but does not answer';
  const lobbyDoesNotAnswer = (text) => String(text ?? '').includes(kLobbySilence);

  // The warning of the setup flow while the lobby is not reached; a lobby that
  // is there but silent is named as such after it.
  function lobbyHint(host, silent) {
    const hint = `Trying to reach ${host} — check the address and that the server is running.`;
    if (!silent) return hint;
    return `${hint} A server is running there: it ${kLobbySilence} (it may be stuck or overloaded, or another program holds that port).`;
  }

  // ---- the chat stream ---------------------------------------------------------

  // Splits a streamed body into lines across chunk borders: push() returns the
  // lines completed by a chunk, rest() the unfinished tail.
  class LineReader {
    constructor() {
      this.buffer = '';
    }
    push(text) {
      this.buffer += text;
      const lines = this.buffer.split('\n');
      this.buffer = lines.pop();
      return lines;
    }
    rest() {
      const r = this.buffer;
      this.buffer = '';
      return r;
    }
  }

  // One line of the chat stream: its text piece and its error, if any; null
  // for a blank or unparsable line.
  function chatLine(line) {
    const t = String(line).trim();
    if (!t) return null;
    let v;
    try {
      v = JSON.parse(t);
    } catch {
      return null;
    }
    if (!v || typeof v !== 'object') return null;
    const content = typeof v.message?.content === 'string' ? v.message.content : '';
    const e = v.error;
    const error = e === undefined || e === null || e === false || e === 0 || e === '' ? null
      : typeof e === 'string' ? e : JSON.stringify(e);
    return { content, error };
  }

  // ---- Markdown -------------------------------------------------------------------

  const escapeHtml = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

  // Elements that could load something from elsewhere or take input are never
  // kept, whatever the model wrote.
  const kPurify = {
    FORBID_TAGS: ['img', 'picture', 'source', 'video', 'audio', 'iframe', 'object', 'embed', 'form', 'input',
      'button', 'textarea', 'select', 'style', 'link', 'meta', 'svg', 'math'],
    FORBID_ATTR: ['style', 'srcset'],
  };

  // marked with raw HTML turned into text: HTML that a model writes is shown,
  // never parsed (one parser per library object).
  const kMarkedInstances = new WeakMap();
  function markdownParser(marked) {
    if (typeof marked.Marked !== 'function') return (text) => marked.parse(text, { breaks: true, gfm: true, async: false });
    if (!kMarkedInstances.has(marked)) {
      const instance = new marked.Marked({ breaks: true, gfm: true, async: false });
      instance.use({ renderer: { html: (token) => escapeHtml(typeof token === 'string' ? token : token.text) } });
      kMarkedInstances.set(marked, (text) => instance.parse(text));
    }
    return kMarkedInstances.get(marked);
  }

  // Links in a reply open in a new window without referrer: a click never
  // replaces the dashboard (once per sanitiser object).
  const kHooked = new WeakSet();
  function hookLinks(purify) {
    if (kHooked.has(purify) || typeof purify.addHook !== 'function') return;
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    kHooked.add(purify);
  }

  // Markdown as sanitised HTML; escaped text when a library is missing (never
  // unsanitised HTML).
  function renderMarkdown(text, marked, purify) {
    const raw = String(text ?? '');
    if (!marked || !purify || typeof purify.sanitize !== 'function') return escapeHtml(raw).replace(/\n/g, '<br>');
    hookLinks(purify);
    try {
      return purify.sanitize(markdownParser(marked)(raw), kPurify);
    } catch {
      return escapeHtml(raw);
    }
  }

  // A chat title (the first words of a message) as plain text: the Markdown
  // marks of emphasis, code, headings, quotes and links go, their words stay.
  // Underscores inside a word belong to it (snake_case).
  function plainTitle(text) {
    return String(text ?? '')
      .replace(/^\s{0,3}(#{1,6}|>)\s+/, '')
      .replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, '$1')
      .replace(/`+([^`\n]+)`+/g, '$1')
      .replace(/(\*\*|~~)(?=\S)(.*?\S)\1/g, '$2')
      .replace(/(^|[^\w])__(?=\S)(.*?\S)__(?!\w)/g, '$1$2')
      .replace(/\*(?=\S)(.*?\S)\*/g, '$1')
      .replace(/(^|[^\w])_(?=\S)(.*?\S)_(?!\w)/g, '$1$2');
  }

  root.ZureraHelpers = {
    modelSearchText, normalise, modelMatches, combinedQuery,
    formatModelSize, formatTokenCount, formatBytes, formatRate, formatSampleTime, clusterDisplayName,
    modelPeerSummary, shortPeerId, short8,
    minutesOf, insideWindow, scheduleStatusLine,
    capabilities, capabilityBadge, loadable, runtimeBadge, modelStartTone, serverDisplayLabel, isRemoteKind,
    redactUrlUserinfo,
    unifiedModels, uniqueModelCount, globalSearchResults, modelDetailRows,
    attestationLabel, warningLabel, peerNetworkLabel, peerTotals, offerAnswerBody, offerKey, activitySince, transactionTime, creditDelta, transactionTone,
    sessionTime, bodyMessage, textFirstMessage, lobbyDoesNotAnswer, lobbyHint, LineReader, chatLine, escapeHtml, renderMarkdown, plainTitle,
  };
  if (typeof module === 'object' && module.exports) module.exports = root.ZureraHelpers;
})(typeof window !== 'undefined' ? window : globalThis);
