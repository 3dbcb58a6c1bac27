// The dashboard's root component (zureraApp): page state, start-up, polling,
// views, setup flow and every call to the client API of this origin. Data from
// the peer, the lobby, other peers and models is shown as text (x-text); only
// chat messages are rendered as Markdown, sanitised (ZureraHelpers.renderMarkdown).
(function () {
  'use strict';
  const H = window.ZureraHelpers;
  const VIEWS = ['hardware', 'llm', 'models', 'chat', 'clusters', 'swarms', 'peers', 'activity'];
  const PHONE_HIDDEN = ['hardware', 'llm', 'models'];
  // Below this window width the chat is compact, and the open sidebar (14rem)
  // would leave the main column too narrow for its controls: it starts collapsed.
  const kNarrowWindow = 768;
  const TAB_KEY = 'zurera_dashboard_tab';
  const CONTINENTS = ['africa', 'americas', 'antarctica', 'asia', 'europe', 'oceania'];
  const enc = encodeURIComponent;

  // Request helpers. Every call goes to this origin with relative URLs.
  async function send(method, url, body) {
    const init = { method };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    return fetch(url, init);
  }
  // Convention a: JSON on 2xx, else fail with the body's message.
  async function jsonAction(method, url, body) {
    const r = await send(method, url, body);
    const text = await r.text();
    if (!r.ok) throw new Error(H.bodyMessage(text));
    return text ? JSON.parse(text) : null;
  }
  // Convention c: fail with the body text.
  async function textAction(method, url, body) {
    const r = await send(method, url, body);
    const text = await r.text();
    if (!r.ok) throw new Error(text);
    return text;
  }
  // Convention e: the body as JSON whatever the status.
  async function readJson(url) {
    const r = await fetch(url);
    return r.json();
  }
  const messageOf = (e, fallback) => (e && e.message ? e.message : '') || fallback;
  // A cluster or swarm action: its failures are plain text, shown as they come.
  async function networkAction(method, url, body) {
    const r = await send(method, url, body);
    const text = await r.text();
    if (!r.ok) throw new Error(H.bodyMessage(text) || r.statusText || 'Request failed');
    return text ? JSON.parse(text) : null;
  }
  // The peer routes answer a bare status: what each refusal means.
  function peerActionError(status, fallback) {
    if (status === 400) return 'not allowed for this peer (your own id, or no reason given)';
    if (status === 404) return 'this peer is not blocked';
    if (status >= 500) return 'the peer core could not store it';
    return fallback;
  }

  window.zureraApp = function () {
    const params = new URLSearchParams(window.location.search);
    const mobile = params.get('surface') === 'mobile';
    let storedTab = null;
    try {
      storedTab = window.localStorage.getItem(TAB_KEY);
    } catch {
      storedTab = null;
    }
    const startTab = mobile ? 'chat' : VIEWS.includes(storedTab) ? storedTab : 'hardware';
    // The charts live outside the reactive state: Chart.js objects must not be
    // wrapped in Alpine's proxies.
    const charts = { gpu: null, model: null, peer: null };

    return {
      H,
      views: [
        ['hardware', 'Hardware'], ['llm', 'LLM Servers'], ['models', 'Models'], ['chat', 'Chat'],
        ['clusters', 'Clusters'], ['swarms', 'Swarms'], ['peers', 'Peers'], ['activity', 'Activity'],
      ],
      mobileSurface: mobile,
      chatCompact: mobile,
      setup: { complete: false, step: 1, has_peer: false, has_clusters: false, has_swarms: false, p2p_mode: 'cluster', has_llm: false },
      started: false,
      status: {},
      dashboardTab: startTab,
      sidebarCollapsed: mobile,
      searchQuery: '',
      searchDropdownOpen: false,
      modelsSearchQuery: '',
      subtitle: 'Loading…',
      publicClusters: [],
      fallbackPublicClusters: CONTINENTS.map((c) => ({ name: c, continent: c })),
      lobbyConfig: { peer_registration: 'open' },
      // Set when a call through the peer found the lobby taking connections
      // without answering them.
      lobbySilent: false,
      reg: {
        hasService: null, registered: null, peerId: '', serviceName: '', servicePassword: '', contactEmail: '',
        betaEmail: '', error: '', acceptTerms: false, clusterName: 'europe', loading: false, result: null, betaResult: null,
      },
      clusters: {
        mode: 'public', publicName: 'europe', createName: '', createPassword: '', publicPassword: '', privateName: '',
        privateId: '', privatePassword: '', error: '', lastCreated: '', requireAttestedBuilds: false, list: [],
        loading: false, showPanel: false,
      },
      llm: {
        servers: [], scanning: false, scanned: false, customKind: 'ollama', customUrl: 'http://127.0.0.1:11434', error: '',
        customLabel: '', customApiKey: '', customModels: [{ id: '', name: '', url: '', toolCalling: true, vision: false }],
      },
      catalogModal: {
        open: false, mode: 'local', catalogSource: 'ollama', serverId: '', serverKind: '', clusterId: '', clusterName: '', swarmId: '',
        swarmName: '', query: '', minVramMb: '', maxVramMb: '', error: '', results: [], searching: false, requesting: false,
        localRunning: false,
      },
      addServerModal: false,
      serverEditModal: { open: false, serverId: '', kind: '', url: '', apiKey: '', adminToken: '', saving: false },
      settingsPanel: false,
      quickMenu: false,
      expandedServers: {},
      localModelSearch: {},
      clusterModelSearch: {},
      expandedModelDetails: {},
      expandedModelRaw: {},
      settings: {
        autoApproveRunModelRequest: false, autoApproveInferenceConnections: true, allowUnattestedPeers: false,
        ollamaTlsInsecure: true, defaultNumPredict: '', defaultNumCtx: '', defaultScheduleEnabled: false,
        defaultScheduleStart: '09:00', defaultScheduleEnd: '17:00', gpuThermalGuardEnabled: true, gpuThermalThresholdC: 85,
        gpuThermalDurationSecs: 60, gpuThermalCooldownC: 75, gpuThermalAutoResume: true, saving: false, error: '',
      },
      modelAction: { name: '', kind: '' },
      pollTimer: null,
      gpuChartRange: 'short',
      chat: {
        model: '', models: [], messages: [], input: '', streaming: false, error: '', loadingModels: false, pickerOpen: false,
        modelFilter: '', abort: null, sessions: [], sessionId: null, sessionTitle: 'New chat', saving: false, creating: false,
        stickToBottom: true, pane: 'list',
      },
      swarms: { mode: 'join', joinToken: '', createName: '', error: '', loading: false, lastCreated: null, lastJoined: null, showPanel: false, swarmModelSearch: {} },
      reportPeerModal: { open: false, peerId: '', message: '', error: '', saving: false },
      blockedPeers: [],
      activity: { transactions: [], stats: { by_model: [], by_peer: [] }, loading: false, loadingMore: false, error: '', offset: 0, hasMore: true, pageSize: 25, statsRange: 'all' },
      statsRangeOptions: [['1h', '1h'], ['1d', '1d'], ['1w', '1w'], ['1m', '1m'], ['1y', '1y'], ['all', 'All']],
      activityPollTimer: null,
      nowTick: Date.now(),
      // Set when the cluster list cannot be read: the status names the clusters.
      clustersFromStatus: false,
      // The last failed connect, disconnect, maintenance or schedule change.
      networkError: '',
      // The membership whose schedule editor is open ("clusters:<id>" or "swarms:<id>").
      scheduleEditor: '',

      // ---- start-up -------------------------------------------------------------
      async init() {
        if (this.mobileSurface) {
          document.title = 'zureRA Chat';
          if (PHONE_HIDDEN.includes(this.dashboardTab)) this.dashboardTab = 'chat';
          this.sidebarCollapsed = true;
        }
        this.chatCompact = this.mobileSurface || window.innerWidth < kNarrowWindow;
        if (window.innerWidth < kNarrowWindow) this.sidebarCollapsed = true;
        window.addEventListener('resize', () => {
          this.chatCompact = this.mobileSurface || window.innerWidth < kNarrowWindow;
          this.resizeCharts();
        });
        this.$watch('sidebarCollapsed', () => requestAnimationFrame(() => this.resizeCharts()));
        this.$watch('gpuSignature', () => {
          if (this.dashboardTab === 'hardware') this.scheduleGpuChart();
        });
        this.$watch('searchQuery', (q) => this.expandServersMatching(q));
        setInterval(() => { this.nowTick = Date.now(); }, 30000);
        // The lobby's registration mode and public clusters fill the form when
        // they come: a slow or silent lobby must not keep the page blank.
        this.loadLobbyConfig().catch(() => {});
        this.loadPublicClusters().catch(() => {});
        try {
          this.setup = await readJson('/api/client/setup');
          await this.loadClusterList();
          this.status = await readJson('/api/client/status');
          if (this.clustersFromStatus) this.clusters.list = Array.isArray(this.status.clusters) ? this.status.clusters : [];
        } catch {
          this.started = true;
          return;
        }
        this.started = true;
        if (this.setup.complete) {
          this.enterDashboard();
          return;
        }
        // Setup may be finished elsewhere (another window, the API): the
        // status poll notices it, as the dashboard's poll notices changes.
        this.armSetupPoll();
        if (this.setup.step === 3) {
          this.subtitle = this.mobileSurface ? 'Join a cluster or swarm' : 'Select LLM server';
          if (!this.mobileSurface) this.scanLlm();
        } else if (this.setup.step === 2) {
          this.subtitle = 'Set up clusters';
        } else {
          this.subtitle = 'First-time setup';
        }
      },

      async loadLobbyConfig() {
        const r = await fetch('/api/client/lobby-config');
        const text = await r.text();
        if (!r.ok) {
          this.reg.error = H.textFirstMessage(text, r.statusText) || 'Could not load lobby config';
          this.lobbySilent = this.lobbySilent || H.lobbyDoesNotAnswer(this.reg.error);
          return;
        }
        this.lobbyConfig = JSON.parse(text);
      },

      async loadPublicClusters() {
        const r = await fetch('/api/client/clusters/public');
        const text = await r.text();
        if (!r.ok) {
          // The six continents stand in for a list the lobby did not give.
          this.reg.error = text || r.statusText || 'Could not load public clusters from lobby server';
          this.lobbySilent = this.lobbySilent || H.lobbyDoesNotAnswer(text);
          return;
        }
        let list = [];
        try {
          list = JSON.parse(text);
        } catch {
          list = [];
        }
        this.publicClusters = Array.isArray(list) ? list : [];
        if (this.publicClusters.length && !this.reg.clusterName) {
          this.reg.clusterName = this.publicClusters[0].name;
          this.clusters.publicName = this.publicClusters[0].name;
        }
      },

      async loadClusterList() {
        const r = await fetch('/api/client/clusters');
        if (!r.ok) {
          this.clustersFromStatus = true;
          this.clusters.list = Array.isArray(this.status.clusters) ? this.status.clusters : [];
          return;
        }
        this.clustersFromStatus = false;
        const body = await r.json();
        this.clusters.list = Array.isArray(body?.clusters) ? body.clusters : [];
      },

      // The dashboard of a peer that is set up, as the start-up opens it.
      enterDashboard() {
        this.loadBlockedPeers();
        if (!this.mobileSurface) this.scanLlm();
        this.armPoll();
        this.subtitle = this.mobileSurface ? 'Chat' : 'Dashboard';
        if (!this.mobileSurface) this.scheduleGpuChart();
        if (this.dashboardTab === 'chat') this.loadChatModels().then(() => this.loadChatSessions());
        if (this.dashboardTab === 'activity') this.startActivityPoll();
      },

      // ---- polling and refresh ----------------------------------------------------
      // During setup: every 10 s the setup state and the status (lobby reachable,
      // servers attached); a setup completed elsewhere opens the dashboard.
      armSetupPoll() {
        if (this.pollTimer) clearInterval(this.pollTimer);
        this.pollTimer = setInterval(() => this.pollSetup(), 10000);
      },
      async pollSetup() {
        if (this.setup.complete) return;
        let setup;
        try {
          setup = await readJson('/api/client/setup');
        } catch {
          return;
        }
        // The page's own finish may have come first.
        if (this.setup.complete) return;
        if (setup?.complete) {
          this.setup = setup;
          this.enterDashboard();
          return;
        }
        await this.refresh();
      },
      armPoll(ms) {
        if (this.pollTimer) clearInterval(this.pollTimer);
        const fast = ['clusters', 'swarms', 'peers'].includes(this.dashboardTab);
        this.pollTimer = setInterval(() => this.refresh(), ms ?? (fast ? 3000 : 10000));
      },

      async refresh() {
        let st;
        try {
          st = await readJson('/api/client/status');
        } catch {
          return;
        }
        this.status = st;
        if (this.clustersFromStatus) this.clusters.list = Array.isArray(st.clusters) ? st.clusters : [];
        const s = this.settings;
        for (const [key, field] of [['auto_approve_run_model_request', 'autoApproveRunModelRequest'],
          ['auto_approve_inference_connections', 'autoApproveInferenceConnections'],
          ['allow_unattested_peers', 'allowUnattestedPeers'], ['ollama_tls_insecure', 'ollamaTlsInsecure']]) {
          if (st[key] !== undefined) s[field] = !!st[key];
        }
        if (st.default_num_predict !== undefined && st.default_num_predict !== null) s.defaultNumPredict = String(st.default_num_predict);
        if (st.default_num_ctx !== undefined && st.default_num_ctx !== null) s.defaultNumCtx = String(st.default_num_ctx);
        if (st.default_schedule_enabled !== undefined && st.default_schedule_enabled !== null) s.defaultScheduleEnabled = !!st.default_schedule_enabled;
        if (st.default_schedule_start) s.defaultScheduleStart = st.default_schedule_start;
        if (st.default_schedule_end) s.defaultScheduleEnd = st.default_schedule_end;
        for (const [key, field] of [['gpu_thermal_guard_enabled', 'gpuThermalGuardEnabled'], ['gpu_thermal_threshold_c', 'gpuThermalThresholdC'],
          ['gpu_thermal_duration_secs', 'gpuThermalDurationSecs'], ['gpu_thermal_cooldown_c', 'gpuThermalCooldownC'],
          ['gpu_thermal_auto_resume', 'gpuThermalAutoResume']]) {
          if (st[key] !== undefined && st[key] !== null) s[field] = st[key];
        }
        if (this.dashboardTab === 'hardware') this.scheduleGpuChart();
      },

      switchDashboardTab(tab) {
        let t = tab;
        if (this.mobileSurface && PHONE_HIDDEN.includes(t)) t = 'chat';
        if (this.dashboardTab === 'hardware' && t !== 'hardware') this.destroyGpuChart();
        this.stopActivityPoll();
        this.dashboardTab = t;
        if (!this.mobileSurface) {
          try {
            window.localStorage.setItem(TAB_KEY, t);
          } catch {
            // storage unavailable: the view is simply not remembered
          }
        }
        if (t === 'hardware') {
          this.refresh();
          this.scheduleGpuChart();
        } else if (t === 'llm') {
          this.refresh();
          if (!this.llm.servers.length && !this.llm.scanning) this.scanLlm();
        } else if (t === 'models') {
          this.refresh();
        } else if (t === 'chat') {
          this.refresh();
          this.loadChatModels().then(() => this.loadChatSessions());
        } else if (t === 'activity') {
          this.startActivityPoll();
        } else if (t === 'peers') {
          this.loadBlockedPeers().then(() => this.refresh());
        } else {
          if (!this.llm.servers.length && !this.llm.scanning) this.scanLlm();
          this.refresh();
        }
        this.armPoll();
      },

      // ---- top bar -----------------------------------------------------------------
      get uniqueModels() {
        return H.uniqueModelCount(this.status);
      },
      get searchResults() {
        return H.globalSearchResults(this.status, this.searchQuery);
      },
      chooseSearchResult(name) {
        this.searchQuery = name;
        this.modelsSearchQuery = name;
        this.searchDropdownOpen = false;
        this.expandedModelDetails = { ...this.expandedModelDetails, [name]: true };
        this.switchDashboardTab('models');
      },
      // The balance is the lobby's word: while the lobby does not answer, the
      // number the status carries (0 until it first answered) is not known.
      get creditsKnown() {
        const c = this.status.credit_balance;
        return this.status.lobby_connected === true && c !== undefined && c !== null;
      },
      get creditsText() {
        if (this.status.p2p_mode === 'swarm') return 'N/A';
        return this.creditsKnown ? String(this.status.credit_balance) : '—';
      },
      get creditsTitle() {
        if (this.status.p2p_mode === 'swarm') return 'Credits not used in Swarm mode';
        const title = 'Credit balance: ' + this.creditsText;
        return this.creditsKnown ? title : `${title} (unknown until the lobby answers)`;
      },
      get peersText() {
        const c = this.status.connections || {};
        return `${Number(c.inbound_count) || 0} · ${Number(c.outbound_count) || 0}`;
      },
      get scheduleLine() {
        const d = new Date(this.nowTick);
        const s = this.settings;
        return H.scheduleStatusLine(s.defaultScheduleEnabled, s.defaultScheduleStart, s.defaultScheduleEnd, d.getHours() * 60 + d.getMinutes());
      },
      async saveSchedule() {
        const s = this.settings;
        await this.saveSettings({ default_schedule_enabled: s.defaultScheduleEnabled, default_schedule_start: s.defaultScheduleStart, default_schedule_end: s.defaultScheduleEnd });
        this.refresh();
      },
      async quickAction(url, body) {
        this.quickMenu = false;
        try {
          await send('POST', url, body);
        } catch {
          // the next status shows the real state
        }
        this.refresh();
      },
      get lobbyHint() {
        return H.lobbyHint(this.status.lobby_host, this.lobbySilent);
      },
      get lobbyLabel() {
        const base = this.status.lobby_connected ? 'Lobby online' : 'Lobby offline';
        return this.status.lobby_host ? `${base} · ${this.status.lobby_host}` : base;
      },
      get lobbyTitle() {
        const base = this.status.lobby_connected ? 'Lobby server reachable' : 'Lobby server offline';
        const host = this.status.lobby_host;
        if (host && this.status.lobby_api_url) return `${base} — ${host} (${this.status.lobby_api_url})`;
        return host ? `${base} — ${host}` : base;
      },

      // ---- incoming requests -------------------------------------------------------
      get modelOffers() {
        return this.status.auto_approve_run_model_request === false && Array.isArray(this.status.incoming_model_offers)
          ? this.status.incoming_model_offers : [];
      },
      get connectionOffers() {
        return this.status.auto_approve_inference_connections === false && Array.isArray(this.status.incoming_connection_offers)
          ? this.status.incoming_connection_offers : [];
      },
      async respondOffer(kind, offer, accept) {
        const body = H.offerAnswerBody(offer, accept);
        try {
          await textAction('POST', kind === 'model' ? '/api/client/models/respond' : '/api/client/connection/respond', body);
          this.refresh();
        } catch (e) {
          window.alert(`Response failed: ${messageOf(e, '')}`);
        }
      },

      // ---- settings ----------------------------------------------------------------
      async saveSettings(patch) {
        const s = this.settings;
        s.saving = true;
        s.error = '';
        try {
          const r = await jsonAction('PUT', '/api/client/settings', patch);
          const st = this.status;
          if (r.auto_approve_run_model_request !== undefined) {
            s.autoApproveRunModelRequest = !!r.auto_approve_run_model_request;
            st.auto_approve_run_model_request = s.autoApproveRunModelRequest;
          }
          for (const [key, field] of [['auto_approve_inference_connections', 'autoApproveInferenceConnections'],
            ['allow_unattested_peers', 'allowUnattestedPeers'], ['ollama_tls_insecure', 'ollamaTlsInsecure']]) {
            if (r[key] !== undefined) {
              s[field] = !!r[key];
              st[key] = s[field];
            }
          }
          for (const [key, field] of [['default_num_predict', 'defaultNumPredict'], ['default_num_ctx', 'defaultNumCtx']]) {
            if (r[key] !== undefined) {
              s[field] = r[key] === null ? '' : String(r[key]);
              st[key] = r[key];
            }
          }
          if (r.default_schedule_enabled !== undefined) s.defaultScheduleEnabled = !!r.default_schedule_enabled;
          if (r.default_schedule_start) s.defaultScheduleStart = r.default_schedule_start;
          if (r.default_schedule_end) s.defaultScheduleEnd = r.default_schedule_end;
          for (const [key, field] of [['gpu_thermal_threshold_c', 'gpuThermalThresholdC'], ['gpu_thermal_duration_secs', 'gpuThermalDurationSecs'],
            ['gpu_thermal_cooldown_c', 'gpuThermalCooldownC']]) {
            if (r[key] !== undefined && r[key] !== null) s[field] = r[key];
          }
          if (r.gpu_thermal_auto_resume !== undefined) s.gpuThermalAutoResume = !!r.gpu_thermal_auto_resume;
          if (r.gpu_thermal_guard_enabled !== undefined) s.gpuThermalGuardEnabled = !!r.gpu_thermal_guard_enabled;
        } catch (e) {
          s.error = messageOf(e, 'Failed to save settings');
        } finally {
          s.saving = false;
        }
      },
      saveNumber(key, field) {
        const raw = String(this.settings[field] ?? '').trim();
        if (!raw) return this.saveSettings({ [key]: null });
        const n = Number(raw);
        if (!Number.isFinite(n) || n < 1) {
          this.settings.error = 'Enter a positive number or leave empty to use the env var only';
          return undefined;
        }
        return this.saveSettings({ [key]: n });
      },
      saveThermal() {
        const s = this.settings;
        const num = (v, d) => {
          const n = Number(v);
          return !Number.isFinite(n) || n === 0 || String(v).trim() === '' ? d : n;
        };
        return this.saveSettings({
          gpu_thermal_guard_enabled: !!s.gpuThermalGuardEnabled, gpu_thermal_threshold_c: num(s.gpuThermalThresholdC, 85),
          gpu_thermal_duration_secs: num(s.gpuThermalDurationSecs, 60), gpu_thermal_cooldown_c: num(s.gpuThermalCooldownC, 75),
          gpu_thermal_auto_resume: !!s.gpuThermalAutoResume,
        });
      },
      copy(text) {
        if (!text || !navigator.clipboard) return;
        navigator.clipboard.writeText(String(text)).catch(() => {});
      },

      // ---- setup: registration --------------------------------------------------------
      get regMode() {
        return this.lobbyConfig?.peer_registration;
      },
      get regControlled() {
        return ['invitation', 'invite_only', 'register'].includes(this.regMode);
      },
      get showClusterChoice() {
        return this.regMode === 'open' || (this.regControlled && this.reg.registered === true);
      },
      get setupClusterOptions() {
        return this.publicClusters.length ? this.publicClusters : this.fallbackPublicClusters;
      },
      // A configuration file that could not be read still holds this peer: say
      // so before a registration makes a new one.
      get configKeptAsideText() {
        const kept = this.setup.config_kept_aside;
        if (!kept) return '';
        return `The configuration file ${kept.path} could not be read (${kept.reason}); it was kept as ${kept.kept_as}. `
          + `It holds this peer's identity and memberships: to restore them, stop the peer, fix the copy and put it back as ${kept.path}. `
          + 'Registering again instead makes a new peer id and leaves the old one, and its credits, behind.';
      },
      get registerLabel() {
        if (this.reg.loading) return 'Registering…';
        return this.regMode === 'open' && this.reg.hasService === false ? 'Create Account' : 'Continue';
      },
      get registerDisabled() {
        const r = this.reg;
        if (r.loading) return true;
        const filled = r.serviceName.trim() && r.servicePassword.trim();
        if (this.regMode === 'open') {
          if (r.hasService === null || !filled) return true;
          if (r.hasService === false) return !r.contactEmail.trim() || !r.acceptTerms;
          return false;
        }
        return !filled;
      },
      async doRegister() {
        const r = this.reg;
        r.loading = true;
        r.error = '';
        try {
          const newService = this.regMode === 'open' && r.hasService === false;
          if (newService && !r.acceptTerms) {
            r.error = 'You must accept the Terms & Privacy to register.';
            return;
          }
          const cluster = r.clusterName.trim() || 'europe';
          const body = this.regControlled
            ? { registered: true, has_existing_service: true, peer_id: r.peerId.trim() || null, service_name: r.serviceName.trim(), service_password: r.servicePassword.trim(), cluster_name: cluster }
            : { has_existing_service: r.hasService === true, service_name: r.serviceName.trim(), service_password: r.servicePassword.trim(), contact_email: newService ? r.contactEmail.trim() : null, terms_accepted: !!r.acceptTerms, cluster_name: cluster };
          const resp = await send('POST', '/api/client/register', body);
          const text = await resp.text();
          if (!resp.ok) {
            r.error = H.textFirstMessage(text, resp.statusText) || 'Registration failed';
            return;
          }
          r.result = text ? JSON.parse(text) : {};
          await this.goToClusters();
        } catch (e) {
          r.error = messageOf(e, 'Registration failed');
        } finally {
          r.loading = false;
        }
      },
      get betaDisabled() {
        const r = this.reg;
        return r.loading || !r.betaEmail.trim() || !r.serviceName.trim() || !r.servicePassword.trim() || !r.acceptTerms;
      },
      async doBetaSignup() {
        const r = this.reg;
        r.loading = true;
        r.error = '';
        r.betaResult = null;
        try {
          if (!r.acceptTerms) {
            r.error = 'You must accept the Terms & Privacy to register.';
            return;
          }
          const resp = await send('POST', '/api/client/beta-signup', { email: r.betaEmail.trim(), service_name: r.serviceName.trim(), service_password: r.servicePassword.trim(), terms_accepted: true });
          const text = await resp.text();
          if (!resp.ok) {
            r.error = text || resp.statusText || 'Beta signup failed';
            return;
          }
          const body = text ? JSON.parse(text) : {};
          r.betaResult = body?.message || 'Your request has been submitted.';
        } catch (e) {
          r.error = messageOf(e, 'Beta signup failed');
        } finally {
          r.loading = false;
        }
      },
      async goToClusters() {
        try {
          this.setup = await readJson('/api/client/setup');
        } catch {
          // the step below still moves on
        }
        this.setup.step = 2;
        this.subtitle = 'Set up clusters';
        await this.refresh();
        await this.loadClusterList();
      },
      async goToServers() {
        try {
          this.setup = await readJson('/api/client/setup');
        } catch {
          // the step below still moves on
        }
        this.setup.step = 3;
        this.subtitle = 'Attach LLM servers';
        await this.refresh();
        this.scanLlm();
      },
      finishSetup() {
        if (!(Number(this.status.attached_server_count) > 0)) {
          this.llm.error = 'Attach at least one server';
          return;
        }
        this.setup.complete = true;
        this.subtitle = this.mobileSurface ? 'Chat' : 'Dashboard';
        this.armPoll(10000);
        if (this.dashboardTab === 'hardware' && !this.mobileSurface) this.scheduleGpuChart();
        if (this.dashboardTab === 'chat') this.loadChatModels().then(() => this.loadChatSessions());
        if (this.dashboardTab === 'activity') this.startActivityPoll();
      },

      // ---- clusters (setup step 2 and the Clusters view) ----------------------------------
      async clusterCall(fn, fallback) {
        const c = this.clusters;
        c.loading = true;
        c.error = '';
        try {
          await fn();
          await this.loadClusterList();
          if (this.setup.complete) this.refresh();
        } catch (e) {
          c.error = messageOf(e, fallback);
        } finally {
          c.loading = false;
        }
      },
      createCluster() {
        const c = this.clusters;
        return this.clusterCall(async () => {
          const body = { name: c.createName.trim() || null, visibility: 'private' };
          if (c.createPassword.trim()) body.password = c.createPassword.trim();
          if (c.requireAttestedBuilds) body.required_attestation_flags = 1;
          const r = await networkAction('POST', '/api/client/clusters/create', body);
          c.lastCreated = r?.cluster_id || '';
          c.createName = '';
          c.createPassword = '';
        }, 'Create failed');
      },
      joinPublicCluster() {
        const c = this.clusters;
        return this.clusterCall(async () => {
          const body = { name: c.publicName };
          if (c.publicPassword.trim()) body.password = c.publicPassword.trim();
          await networkAction('POST', '/api/client/clusters/join', body);
          c.publicPassword = '';
        }, 'Join failed');
      },
      joinPrivateCluster() {
        const c = this.clusters;
        return this.clusterCall(async () => {
          const body = { name: c.privateName.trim(), cluster_id: c.privateId.trim() };
          if (c.privatePassword.trim()) body.password = c.privatePassword.trim();
          await networkAction('POST', '/api/client/clusters/join', body);
          c.privateName = '';
          c.privateId = '';
          c.privatePassword = '';
        }, 'Join failed');
      },
      async leaveCluster(id) {
        try {
          await networkAction('DELETE', `/api/client/clusters/${enc(id)}`);
          this.networkError = '';
        } catch (e) {
          this.networkError = `Leave failed: ${messageOf(e, 'request failed')}`;
        }
        await this.loadClusterList();
        if (this.setup.complete) this.refresh();
      },
      async networkPost(kind, id, action, body) {
        await this.membershipCall('POST', `/api/client/${kind}/${enc(id)}/${action}`, body, action);
      },
      // One schedule key per change, as the editor's fields change.
      async setSchedule(kind, id, key, value) {
        await this.membershipCall('PUT', `/api/client/${kind}/${enc(id)}/schedule`, { [key]: value }, 'schedule');
      },
      async membershipCall(method, url, body, what) {
        try {
          await networkAction(method, url, body);
          this.networkError = '';
        } catch (e) {
          this.networkError = `${what.charAt(0).toUpperCase()}${what.slice(1)} failed: ${messageOf(e, 'request failed')}`;
        }
        await this.refresh();
      },
      toggleScheduleEditor(kind, id) {
        const key = `${kind}:${id}`;
        this.scheduleEditor = this.scheduleEditor === key ? '' : key;
      },
      scheduleValue(n, key) {
        const own = n[`schedule_${key}`];
        if (own) return own;
        return key === 'start' ? this.settings.defaultScheduleStart || '09:00' : this.settings.defaultScheduleEnd || '17:00';
      },
      clusterState(c) {
        if (!c.connected) return ['disconnected', 'amber'];
        return c.lobby_connected ? ['cluster online', 'green'] : ['connecting…', 'amber'];
      },
      swarmState(s) {
        if (!s.connected) return ['disconnected', 'amber'];
        return s.p2p_connected ? ['connected', 'green'] : ['connecting…', 'amber'];
      },
      networkModels(n, key, map) {
        const q = H.combinedQuery(map[key], this.searchQuery);
        return (Array.isArray(n.network_models) ? n.network_models : []).filter((m) => H.modelMatches(m, q));
      },

      // ---- swarms -------------------------------------------------------------------------
      async createSwarm() {
        const s = this.swarms;
        s.loading = true;
        s.error = '';
        s.lastJoined = null;
        try {
          s.lastCreated = await networkAction('POST', '/api/client/swarms', { name: s.createName.trim() || null });
          if (this.setup.complete) this.refresh();
        } catch (e) {
          s.error = messageOf(e, 'Create failed');
        } finally {
          s.loading = false;
        }
      },
      async joinSwarm() {
        const s = this.swarms;
        s.loading = true;
        s.error = '';
        s.lastCreated = null;
        try {
          s.lastJoined = await networkAction('POST', '/api/client/swarms/join', { p2p_token: s.joinToken.trim(), name: s.createName.trim() || null });
          s.joinToken = '';
          if (this.setup.complete) this.refresh();
        } catch (e) {
          s.error = messageOf(e, 'Join failed');
        } finally {
          s.loading = false;
        }
      },
      async leaveSwarm(id) {
        try {
          await networkAction('DELETE', `/api/client/swarms/${enc(id)}`);
          this.networkError = '';
        } catch (e) {
          this.networkError = `Leave failed: ${messageOf(e, 'request failed')}`;
        }
        this.refresh();
      },

      // ---- peers ---------------------------------------------------------------------------
      get peerList() {
        const list = Array.isArray(this.status.connections?.peers) ? this.status.connections.peers : [];
        const q = this.searchQuery.trim().toLowerCase();
        return list.filter((p) => !q || [p.peer_id, p.cluster_id, p.swarm_id, p.stats?.last_model, H.peerNetworkLabel(p)]
          .some((v) => String(v ?? '').toLowerCase().includes(q)));
      },
      peersIn(direction) {
        return this.peerList.filter((p) => p.direction === direction);
      },
      get peerTotals() {
        return H.peerTotals(this.status.connections?.peers);
      },
      async loadBlockedPeers() {
        try {
          const r = await fetch('/api/client/peers/blocked');
          if (!r.ok) return;
          const body = await r.json();
          this.blockedPeers = Array.isArray(body?.peers) ? body.peers : [];
        } catch {
          // left as it was
        }
      },
      async blockPeer(id, block) {
        try {
          const r = await send(block ? 'POST' : 'DELETE', `/api/client/peers/${enc(id)}/block`, block ? {} : undefined);
          if (!r.ok) throw new Error(peerActionError(r.status, block ? 'Block failed' : 'Unblock failed'));
          this.refresh();
          this.loadBlockedPeers();
        } catch (e) {
          window.alert(`${block ? 'Failed to block peer: ' : 'Failed to unblock peer: '}${messageOf(e, '')}`);
        }
      },
      openReport(id) {
        this.reportPeerModal = { open: true, peerId: id, message: '', error: '', saving: false };
      },
      async submitReport() {
        const m = this.reportPeerModal;
        if (!m.message.trim()) {
          m.error = 'A message is required';
          return;
        }
        m.saving = true;
        m.error = '';
        try {
          const r = await send('POST', `/api/client/peers/${enc(m.peerId)}/report`, { reason: m.message.trim() });
          if (!r.ok) throw new Error(`Report failed: ${peerActionError(r.status, 'request failed')}`);
          m.open = false;
          this.refresh();
          this.loadBlockedPeers();
        } catch (e) {
          m.error = messageOf(e, 'Report failed');
        } finally {
          m.saving = false;
        }
      },

      // ---- LLM servers -----------------------------------------------------------------------
      async scanLlm() {
        this.llm.scanning = true;
        try {
          const list = await readJson('/api/client/llm/scan');
          this.llm.servers = Array.isArray(list) ? list : [];
        } catch {
          this.llm.error = 'Scan failed';
        } finally {
          this.llm.scanning = false;
          this.llm.scanned = true;
        }
      },
      configuredServer(found) {
        const trim = (u) => String(u ?? '').replace(/\/$/, '');
        return (this.status.llm_servers || []).find((s) => trim(s.url) === trim(found.url) && s.kind === found.kind);
      },
      async attachScanned(found) {
        this.llm.error = '';
        try {
          await jsonAction('POST', '/api/client/llm/select', { kind: found.kind, url: found.url });
          await this.refresh();
        } catch (e) {
          this.llm.error = messageOf(e, 'Attach failed');
        }
      },
      urlPlaceholder(kind, manualDialog) {
        if (kind === 'devavizid-urod') return 'https://127.0.0.1:8443';
        if (kind === 'ollama' || !manualDialog) return 'http://127.0.0.1:11434';
        return 'http://127.0.0.1:8000';
      },
      async addManualServer(attach) {
        const l = this.llm;
        l.error = '';
        const url = l.customUrl.trim();
        if (!url) {
          l.error = 'URL required';
          return;
        }
        const payload = { kind: l.customKind, url, label: l.customLabel.trim() || null };
        if (l.customKind === 'custom') {
          const models = l.customModels.filter((m) => m.id.trim()).map((m) => ({
            id: m.id.trim(), name: m.name.trim() || null, url: m.url.trim() || null, toolCalling: !!m.toolCalling, vision: !!m.vision,
          }));
          if (!models.length) {
            l.error = 'Custom endpoint requires at least one model id';
            return;
          }
          payload.models = models;
          payload.api_type = 'chat-completions';
          if (l.customApiKey.trim()) payload.api_key = l.customApiKey.trim();
        }
        try {
          const reply = await jsonAction('POST', '/api/client/llm/servers', payload);
          if (attach) {
            // The list shows URLs without their credentials.
            const wanted = H.redactUrlUserinfo(url.replace(/\/+$/, ''));
            const entry = (reply?.servers || []).find((s) => s.url === wanted);
            if (entry && !entry.attached) await jsonAction('POST', `/api/client/llm/servers/${enc(entry.id)}/attach`);
          }
          await this.refresh();
        } catch (e) {
          l.error = messageOf(e, 'Add failed');
        }
      },
      addCustomModelRow() {
        this.llm.customModels.push({ id: '', name: '', url: '', toolCalling: true, vision: false });
      },
      openAddServer() {
        this.quickMenu = false;
        this.addServerModal = true;
        this.llm.error = '';
        if (!this.llm.servers.length && !this.llm.scanning) this.scanLlm();
      },
      get filteredServers() {
        const q = this.searchQuery.trim().toLowerCase();
        return (this.status.llm_servers || []).filter((s) => !q
          || `${s.url}${s.kind}${s.label ?? ''}`.toLowerCase().includes(q)
          || this.serverModelsAll(s).some((m) => H.modelMatches(m, q)));
      },
      serverModelsAll(s) {
        return (this.status.local_models || []).filter((m) => m && m._source_server === s.id);
      },
      serverModels(s) {
        const q = H.combinedQuery(this.localModelSearch[s.id], this.searchQuery);
        return this.serverModelsAll(s).filter((m) => H.modelMatches(m, q));
      },
      expandServersMatching(query) {
        const q = String(query ?? '').trim();
        if (!q) return;
        const next = { ...this.expandedServers };
        for (const s of this.status.llm_servers || []) {
          if (this.serverModelsAll(s).some((m) => H.modelMatches(m, q))) next[s.id] = true;
        }
        this.expandedServers = next;
      },
      toggleMap(name, key) {
        this[name] = { ...this[name], [key]: !this[name][key] };
      },
      // The configured servers that are attached (setup step 3 lists them).
      get attachedServers() {
        return (this.status.llm_servers || []).filter((s) => s.attached);
      },
      get connectedServerCount() {
        return (this.status.llm_servers || []).filter((s) => s.attached && s.connected).length;
      },
      async serverAction(s, action) {
        this.llm.error = '';
        const id = enc(s.id);
        try {
          if (action === 'attach') await jsonAction('POST', `/api/client/llm/servers/${id}/attach`);
          else if (action === 'detach') await textAction('POST', `/api/client/llm/servers/${id}/detach`);
          else if (action === 'share') await jsonAction('PATCH', `/api/client/llm/servers/${id}`, { advertise_to_cluster: !s.advertise_to_cluster });
          else if (action === 'remove') await textAction('DELETE', `/api/client/llm/servers/${id}`);
          await this.refresh();
        } catch (e) {
          const fallback = { attach: 'Attach failed', detach: 'Detach failed', share: 'Failed to update server visibility', remove: 'Remove failed' }[action];
          this.llm.error = messageOf(e, fallback);
        }
      },
      isUrodKind: (kind) => ['devavizid-urod', 'devavizid_urod'].includes(String(kind ?? '').toLowerCase()),
      openServerEdit(s) {
        this.llm.error = '';
        this.serverEditModal = { open: true, serverId: s.id, kind: s.kind, url: s.url, apiKey: '', adminToken: '', saving: false };
      },
      async saveServerEdit() {
        const m = this.serverEditModal;
        m.saving = true;
        this.llm.error = '';
        try {
          await jsonAction('PUT', `/api/client/llm/servers/${enc(m.serverId)}/api-key`, { api_key: m.apiKey.trim() || null });
          if (this.isUrodKind(m.kind)) {
            await jsonAction('PUT', `/api/client/llm/servers/${enc(m.serverId)}/admin-token`, { admin_token: m.adminToken.trim() || null });
          }
          m.open = false;
          this.refresh();
        } catch (e) {
          this.llm.error = messageOf(e, 'API key update failed');
        } finally {
          m.saving = false;
        }
      },

      // ---- models --------------------------------------------------------------------------------
      get unifiedModels() {
        return H.unifiedModels(this.status, H.combinedQuery(this.modelsSearchQuery, this.searchQuery));
      },
      get modelCounts() {
        const unique = H.uniqueModelCount(this.status);
        const hiddenList = Array.isArray(this.status.hidden_models) ? this.status.hidden_models : [];
        const names = new Set([...(this.status.local_models || []), ...(this.status.network_models || [])].map((m) => m?.name).filter(Boolean));
        const shown = [...names].filter((n) => !hiddenList.includes(n)).length;
        return { unique, shown, hidden: hiddenList.length };
      },
      hasModelActions(m) {
        return !!m && ['ollama', 'devavizid-urod'].includes(m._source_kind);
      },
      async modelActionRun(m, action) {
        const name = m.name;
        if (action === 'delete' && m._status?.loaded
          && !window.confirm(`Model "${name}" is currently running. Deleting will unload it. Continue?`)) return;
        this.modelAction = { name, kind: action };
        try {
          if (action === 'delete') await textAction('DELETE', `/api/client/models/${enc(name)}`);
          else await textAction('POST', `/api/client/models/${enc(name)}/${action}`);
          await this.refresh();
        } catch (e) {
          window.alert(`Failed to ${action} model: ${messageOf(e, `${action} failed`)}`);
        } finally {
          this.modelAction = { name: '', kind: '' };
        }
      },
      async setVisibility(name, visible) {
        try {
          const r = await jsonAction('PATCH', '/api/client/models/visibility', { name, visible });
          if (r && Array.isArray(r.hidden_models)) this.status = { ...this.status, hidden_models: r.hidden_models };
        } catch (e) {
          console.warn('visibility update failed', e?.message);
        }
      },
      async setAllVisibility(visible) {
        try {
          const r = await jsonAction('POST', '/api/client/models/visibility/bulk', { visible });
          if (r && Array.isArray(r.hidden_models)) this.status = { ...this.status, hidden_models: r.hidden_models };
        } catch (e) {
          console.warn('bulk visibility update failed', e?.message);
        }
      },

      // ---- catalog dialog -------------------------------------------------------------------------
      openCatalog(mode, target) {
        let source = 'ollama';
        if (mode === 'local' && target) {
          if (target.catalog_source) source = target.catalog_source;
          else if (this.isUrodKind(target.kind)) source = target.inference_engine === 'ollama' ? 'ollama' : 'huggingface';
        }
        this.catalogModal = {
          open: true, mode, catalogSource: source, serverId: mode === 'local' ? target?.id || '' : '',
          serverKind: mode === 'local' ? target?.kind || '' : '',
          clusterId: mode === 'cluster' ? target?.cluster_id || '' : '', clusterName: mode === 'cluster' ? target?.name || '' : '',
          swarmId: mode === 'swarm' ? target?.swarm_id || '' : '', swarmName: mode === 'swarm' ? target?.name || '' : '',
          query: '', minVramMb: '', maxVramMb: '', error: '', results: [], searching: false, requesting: false, localRunning: false,
        };
      },
      get catalogTitle() {
        return { local: 'Run model locally', cluster: 'Run model on cluster', swarm: 'Run model on swarm' }[this.catalogModal.mode];
      },
      get catalogSubtitle() {
        const c = this.catalogModal;
        if (c.mode === 'cluster') return `${c.clusterName ? H.clusterDisplayName(c.clusterName) : 'Cluster'} · ${H.short8(c.clusterId)}`;
        if (c.mode === 'swarm') return `${c.swarmName || 'Swarm'} · ${H.short8(c.swarmId)} · P2P (no credits)`;
        return c.catalogSource === 'ollama' ? 'Search the Ollama library to pull and warm a model.' : 'Search Hugging Face GGUF models to pull into devavizid-urod.';
      },
      catalogTyped() {
        clearTimeout(this._catalogTimer);
        this._catalogTimer = setTimeout(() => this.searchModelCatalog(), 400);
      },
      async searchModelCatalog() {
        const c = this.catalogModal;
        const q = c.query.trim();
        const min = parseInt(c.minVramMb, 10);
        const max = parseInt(c.maxVramMb, 10);
        if (!q && !(min > 0) && !(max > 0)) {
          c.results = [];
          return;
        }
        c.searching = true;
        c.error = '';
        try {
          const p = new URLSearchParams({ limit: '100' });
          if (q) p.set('q', q);
          if (c.catalogSource !== 'ollama') {
            if (c.serverId) p.set('server_id', c.serverId);
            const list = JSON.parse(await textAction('GET', `/api/client/models/hf-catalog?${p}`));
            c.results = (Array.isArray(list) ? list : []).map((r) => ({ ...r, quant: r.default_quant || (r.quants || [])[0] || 'Q4_K_M' }));
            return;
          }
          if (min > 0) p.set('min_vram_mb', String(min));
          if (max > 0) p.set('max_vram_mb', String(max));
          let list = JSON.parse(await textAction('GET', `/api/client/models/catalog?${p}`));
          list = Array.isArray(list) ? list : [];
          if (q) list = list.filter((m) => H.modelMatches(m, q));
          if (q && !/\s/.test(q)) {
            const names = [q];
            if (!q.includes(':')) names.push(`${q}:latest`);
            for (const name of names) {
              if (list.some((m) => m.name === name)) continue;
              try {
                const r = await fetch(`/api/client/models/catalog/${enc(name)}`);
                if (r.ok) {
                  const m = await r.json();
                  if (m && m.name) list.push(m);
                }
              } catch {
                // an exact lookup that fails adds nothing
              }
            }
          }
          const seen = new Set();
          c.results = list.filter((m) => m && m.name && !seen.has(m.name) && seen.add(m.name));
        } catch (e) {
          c.error = messageOf(e, 'Catalog search failed');
          c.results = [];
        } finally {
          c.searching = false;
        }
      },
      async runModelLocal(r) {
        const c = this.catalogModal;
        c.localRunning = true;
        c.error = '';
        try {
          const body = { model: r.name || r.repo };
          // The run route takes a server only of the devavizid-urod kinds (it
          // refuses one for Ollama, where the attached Ollama server is used).
          if (c.serverId && this.isUrodKind(c.serverKind)) body.server_id = c.serverId;
          if (c.catalogSource !== 'ollama') {
            body.hf_repo = r.repo || r.name || body.model;
            body.quant = r.quant || r.default_quant || 'Q4_K_M';
          }
          await jsonAction('POST', '/api/client/models/run-local', body);
          await this.refresh();
        } catch (e) {
          c.error = messageOf(e, 'Local run failed');
        } finally {
          c.localRunning = false;
        }
      },
      async requestModel(r) {
        const c = this.catalogModal;
        c.error = '';
        if (c.mode === 'cluster' && !c.clusterId) return void (c.error = 'No cluster selected');
        if (c.mode === 'swarm' && !c.swarmId) return void (c.error = 'No swarm selected');
        const cl = (this.status.clusters || []).find((x) => x.cluster_id === c.clusterId);
        if (c.clusterId && cl && !cl.lobby_connected) return void (c.error = 'Cluster is not connected to the lobby');
        const sw = (this.status.swarms || []).find((x) => x.swarm_id === c.swarmId);
        if (c.swarmId && sw && !sw.p2p_connected) return void (c.error = 'Swarm is not connected');
        if (!c.clusterId && !c.swarmId) return void (c.error = 'Select a cluster or swarm first');
        c.requesting = true;
        try {
          const body = c.swarmId ? { model: r.name, swarm_id: c.swarmId } : { model: r.name, cluster_id: c.clusterId };
          await jsonAction('POST', '/api/client/models/request', body);
          await this.refresh();
        } catch (e) {
          c.error = messageOf(e, 'Request failed');
        } finally {
          c.requesting = false;
        }
        return undefined;
      },

      // ---- hardware and charts ----------------------------------------------------------------------
      get gpu() {
        return this.status.gpu_host || {};
      },
      get gpuSamples() {
        const h = this.status.gpu_history || {};
        const list = this.gpuChartRange === 'long' ? h.long : h.short;
        return Array.isArray(list) ? list : [];
      },
      get gpuSignature() {
        const s = this.gpuSamples;
        const last = s[s.length - 1] || {};
        return `${this.gpuChartRange}:${s.length}:${last.ts_unix}:${last.utilization_pct}`;
      },
      get runtimeLabel() {
        const g = this.gpu;
        if (g.cuda_version) return g.cuda_version;
        const src = String(g.source ?? '').toLowerCase();
        if (g.producer === 'Apple' || src.includes('apple')) return 'Metal';
        if (g.producer === 'AMD' || src.includes('amd') || src.includes('rocm')) return g.driver_version ? `ROCm (${g.driver_version})` : 'ROCm';
        return '—';
      },
      scheduleGpuChart() {
        if (this.mobileSurface) return;
        this.$nextTick(() => requestAnimationFrame(() => requestAnimationFrame(() => this.renderGpuChart())));
      },
      renderGpuChart() {
        const Chart = window.Chart;
        const canvas = this.$refs.gpuChart;
        if (!Chart || !canvas || this.dashboardTab !== 'hardware' || !this.gpu.available) {
          if (!this.gpu.available) this.destroyGpuChart();
          return;
        }
        const samples = this.gpuSamples;
        if (!samples.length) return;
        const long = this.gpuChartRange === 'long';
        const labels = samples.map((s) => H.formatSampleTime(s.ts_unix, !long));
        const withTemp = samples.some((s) => s.temperature_c !== undefined && s.temperature_c !== null);
        const sets = [
          { label: 'GPU %', data: samples.map((s) => Number(s.utilization_pct) || 0), borderColor: '#3b82f6', backgroundColor: 'rgba(96,165,250,0.12)', yAxisID: 'y', tension: 0.25, fill: true },
          { label: 'VRAM MB', data: samples.map((s) => s.memory_used_mb ?? null), borderColor: '#34d399', backgroundColor: 'rgba(52,211,153,0.12)', yAxisID: 'y1', tension: 0.25, fill: true },
        ];
        if (withTemp) sets.push({ label: 'Temp °C', data: samples.map((s) => s.temperature_c ?? null), borderColor: '#f87171', backgroundColor: 'rgba(248,113,113,0.12)', yAxisID: 'y2', tension: 0.25, spanGaps: false });
        if (charts.gpu) {
          charts.gpu.data.labels = labels;
          charts.gpu.data.datasets = sets;
          charts.gpu.options.scales.y2.display = withTemp;
          charts.gpu.update('none');
          charts.gpu.resize();
          return;
        }
        const axis = (title, extra) => ({ title: { display: true, text: title, color: '#9aa3b2' }, ticks: { color: '#6b7280' }, grid: { color: 'rgba(42,49,66,0.5)' }, ...extra });
        charts.gpu = new Chart(canvas, {
          type: 'line',
          data: { labels, datasets: sets },
          options: {
            maintainAspectRatio: false, animation: false, interaction: { mode: 'index', intersect: false },
            plugins: { legend: { labels: { color: '#9aa3b2' } } },
            scales: {
              x: { ticks: { color: '#6b7280', maxTicksLimit: 8 }, grid: { color: 'rgba(42,49,66,0.5)' } },
              y: axis('GPU %', { min: 0, max: 100, position: 'left' }),
              y1: axis('VRAM MB', { position: 'right', grid: { display: false } }),
              y2: axis('°C', { position: 'right', min: 0, suggestedMax: 100, display: withTemp, grid: { display: false } }),
            },
          },
        });
      },
      destroyGpuChart() {
        if (charts.gpu) {
          charts.gpu.destroy();
          charts.gpu = null;
        }
      },
      resizeCharts() {
        for (const c of [charts.gpu, charts.model, charts.peer]) if (c) c.resize();
      },

      // ---- chat -----------------------------------------------------------------------------------------
      get filteredChatModels() {
        const f = this.chat.modelFilter.toLowerCase();
        return this.chat.models.filter((m) => !f || [m.name, m.source_label, m.source_kind, m.location].some((v) => String(v ?? '').toLowerCase().includes(f)));
      },
      get currentChatModel() {
        return this.chat.models.find((m) => m.name === this.chat.model) || null;
      },
      renderMessage(text) {
        return H.renderMarkdown(text, window.marked, window.DOMPurify);
      },
      plainTitle(text) {
        return H.plainTitle(text);
      },
      async loadChatModels() {
        const c = this.chat;
        c.loadingModels = true;
        try {
          const r = await fetch('/api/client/chat/models');
          const text = await r.text();
          if (!r.ok) throw new Error(text || `Failed to load models (${r.status})`);
          const body = JSON.parse(text);
          c.models = Array.isArray(body?.models) ? body.models : [];
          if (!c.model && c.models.length) c.model = c.models[0].name;
        } catch (e) {
          c.error = messageOf(e, 'Failed to load models');
        } finally {
          c.loadingModels = false;
        }
      },
      async loadChatSessions() {
        const c = this.chat;
        let list;
        try {
          const r = await fetch('/api/client/chat/sessions');
          const text = await r.text();
          if (!r.ok) throw new Error(text || `Failed to load chats (${r.status})`);
          list = JSON.parse(text)?.sessions || [];
        } catch (e) {
          c.error = messageOf(e, 'Failed to load chats');
          return;
        }
        c.sessions = list;
        const open = list.some((s) => s.id === c.sessionId);
        if (this.chatCompact) {
          if (!open) this.closeChatSession();
          return;
        }
        if (open) return;
        if (list.length) await this.openChatSession(list[0].id, true);
        else await this.createChatSession();
      },
      closeChatSession() {
        const c = this.chat;
        c.sessionId = null;
        c.messages = [];
        c.sessionTitle = 'New chat';
        c.pane = 'list';
      },
      async reloadChatList() {
        try {
          const r = await fetch('/api/client/chat/sessions');
          if (r.ok) this.chat.sessions = (await r.json())?.sessions || [];
        } catch {
          // the list stays as it was
        }
      },
      async createChatSession() {
        const c = this.chat;
        this.stopChat();
        c.saving = true;
        // A model picked while the session is being made wins over the one it was made with.
        const picked = c.model;
        c.creating = true;
        try {
          const body = { title: 'New chat' };
          if (c.model) body.model = c.model;
          const r = await send('POST', '/api/client/chat/sessions', body);
          const text = await r.text();
          if (!r.ok) throw new Error(text || `Create chat failed (${r.status})`);
          const s = JSON.parse(text);
          c.sessionId = s.id;
          c.sessionTitle = s.title || 'New chat';
          c.messages = Array.isArray(s.messages) ? s.messages : [];
          if (c.model !== picked) await this.persistChatSession();
          else if (s.model) c.model = s.model;
          else if (!c.model && c.models.length) c.model = c.models[0].name;
          if (this.chatCompact) c.pane = 'thread';
          await this.reloadChatList();
          this.scrollChat(true);
        } catch (e) {
          c.error = messageOf(e, 'Create chat failed');
        } finally {
          c.creating = false;
          c.saving = false;
        }
      },
      async openChatSession(id, force) {
        const c = this.chat;
        if (id === c.sessionId && !force) {
          if (this.chatCompact) c.pane = 'thread';
          return;
        }
        this.stopChat();
        const picked = c.model;
        try {
          const r = await fetch(`/api/client/chat/sessions/${enc(id)}`);
          const text = await r.text();
          if (!r.ok) throw new Error(text || `Load chat failed (${r.status})`);
          const s = JSON.parse(text);
          c.sessionId = s.id;
          c.sessionTitle = s.title || 'New chat';
          c.messages = Array.isArray(s.messages) ? s.messages.map((m) => ({ role: m.role, content: m.content ?? '' })) : [];
          if (s.model && c.model === picked) c.model = s.model;
          if (this.chatCompact) c.pane = 'thread';
          this.scrollChat(true);
        } catch (e) {
          c.error = messageOf(e, 'Load chat failed');
        }
      },
      async deleteChatSession(id) {
        const c = this.chat;
        if (!window.confirm('Delete this chat?')) return;
        if (id === c.sessionId) this.stopChat();
        try {
          const r = await send('DELETE', `/api/client/chat/sessions/${enc(id)}`);
          if (!r.ok && r.status !== 204) throw new Error((await r.text()) || `Delete failed (${r.status})`);
          c.sessions = c.sessions.filter((s) => s.id !== id);
          if (id === c.sessionId) {
            this.closeChatSession();
            if (!this.chatCompact) {
              if (c.sessions.length) await this.openChatSession(c.sessions[0].id, true);
              else await this.createChatSession();
            }
          }
        } catch (e) {
          c.error = messageOf(e, 'Delete failed');
        }
      },
      async persistChatSession() {
        const c = this.chat;
        if (!c.sessionId) return;
        c.saving = true;
        try {
          const r = await send('PUT', `/api/client/chat/sessions/${enc(c.sessionId)}`, {
            title: c.sessionTitle || 'New chat', model: c.model || '', messages: c.messages.map((m) => ({ role: m.role, content: m.content })),
          });
          const text = await r.text();
          if (!r.ok) throw new Error(text || `Save chat failed (${r.status})`);
          const s = text ? JSON.parse(text) : {};
          if (s.title) c.sessionTitle = s.title;
          await this.reloadChatList();
        } catch (e) {
          c.error = messageOf(e, 'Save chat failed');
        } finally {
          c.saving = false;
        }
      },
      chooseChatModel(name) {
        this.chat.model = name;
        this.chat.pickerOpen = false;
        // While a new session is being made, the pick is saved with it.
        if (this.chat.sessionId && !this.chat.creating) this.persistChatSession();
      },
      clearChat() {
        const c = this.chat;
        this.stopChat();
        c.messages = [];
        c.error = '';
        c.sessionTitle = 'New chat';
        this.persistChatSession();
      },
      chatKey(event) {
        if (event.key === 'Enter' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
          event.preventDefault();
          this.sendChatMessage();
        }
      },
      get canSend() {
        const c = this.chat;
        return !c.streaming && !!c.model && !!c.sessionId && !!c.input.trim();
      },
      async sendChatMessage() {
        const c = this.chat;
        const text = c.input.trim();
        if (!text || !c.model || !c.sessionId || c.streaming) return;
        c.error = '';
        c.messages.push({ role: 'user', content: text });
        c.input = '';
        const history = c.messages.map((m) => ({ role: m.role, content: m.content }));
        c.messages.push({ role: 'assistant', content: '' });
        const reply = c.messages[c.messages.length - 1];
        this.scrollChat(true);
        const abort = new AbortController();
        c.abort = abort;
        c.streaming = true;
        try {
          const r = await fetch('/api/client/chat', {
            method: 'POST', headers: { 'Content-Type': 'application/json' }, signal: abort.signal,
            body: JSON.stringify({ model: c.model, messages: history, stream: true }),
          });
          if (!r.ok) throw new Error((await r.text()) || `Chat failed (${r.status})`);
          if (!r.body || !r.body.getReader) {
            const body = await r.json();
            reply.content = body?.message?.content ?? body?.response ?? '';
          } else {
            const reader = r.body.getReader();
            const decoder = new TextDecoder();
            const lines = new H.LineReader();
            const apply = (line) => {
              const piece = H.chatLine(line);
              if (!piece) return;
              if (piece.content) {
                reply.content += piece.content;
                this.scrollChat(false);
              }
              if (piece.error) throw new Error(piece.error);
            };
            for (;;) {
              const { done, value } = await reader.read();
              if (done) break;
              for (const line of lines.push(decoder.decode(value, { stream: true }))) apply(line);
            }
            const rest = lines.rest() + decoder.decode();
            try {
              if (rest.trim()) apply(rest);
            } catch {
              // an error on the unfinished last line is ignored
            }
          }
        } catch (e) {
          if (!abort.signal.aborted) {
            c.error = messageOf(e, 'Chat failed');
            const last = c.messages[c.messages.length - 1];
            if (last && last.role === 'assistant' && !last.content) c.messages.pop();
          }
        } finally {
          if (c.abort === abort) {
            c.streaming = false;
            c.abort = null;
          }
          this.scrollChat(false);
          await this.persistChatSession();
        }
      },
      stopChat() {
        const c = this.chat;
        if (c.abort) c.abort.abort();
        c.abort = null;
        c.streaming = false;
      },
      chatScrolled(el) {
        this.chat.stickToBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= 80;
      },
      scrollChat(force) {
        if (force) this.chat.stickToBottom = true;
        if (!this.chat.stickToBottom) return;
        this.$nextTick(() => {
          const el = this.$refs.chatList;
          if (el) el.scrollTop = el.scrollHeight;
        });
      },

      // ---- activity -----------------------------------------------------------------------------------
      startActivityPoll() {
        this.stopActivityPoll();
        this.refreshActivity(false);
        this.activityPollTimer = setInterval(() => this.refreshActivity(false), 30000);
      },
      stopActivityPoll() {
        if (this.activityPollTimer) clearInterval(this.activityPollTimer);
        this.activityPollTimer = null;
      },
      chooseRange(id) {
        this.activity.statsRange = id;
        this.refreshActivity(false);
      },
      async refreshActivity(paging) {
        const a = this.activity;
        if (paging) {
          if (a.loadingMore || a.loading || !a.hasMore) return;
          a.loadingMore = true;
        } else {
          a.loading = true;
          a.offset = 0;
          a.hasMore = true;
        }
        a.error = '';
        try {
          const offset = paging ? a.transactions.length : 0;
          const since = H.activitySince(a.statsRange, Math.floor(Date.now() / 1000));
          const list = fetch(`/api/client/transactions?limit=${a.pageSize}&offset=${offset}`);
          const stats = paging ? null : fetch(`/api/client/transactions/stats${since === null ? '' : `?since_unix=${since}`}`);
          const lr = await list;
          const ltext = await lr.text();
          if (!lr.ok) throw new Error(ltext);
          const body = JSON.parse(ltext);
          const rows = Array.isArray(body) ? body : body?.transactions || [];
          if (paging) a.transactions = a.transactions.concat(rows);
          else a.transactions = rows;
          a.offset = a.transactions.length;
          a.hasMore = rows.length >= a.pageSize;
          if (stats) {
            const sr = await stats;
            const stext = await sr.text();
            if (!sr.ok) throw new Error(stext);
            a.stats = JSON.parse(stext);
            this.scheduleActivityCharts();
          }
        } catch (e) {
          a.error = messageOf(e, 'Failed to load activity');
        } finally {
          a.loading = false;
          a.loadingMore = false;
        }
      },
      activityScrolled(el) {
        if (el.scrollTop + el.clientHeight >= el.scrollHeight * 0.8) this.refreshActivity(true);
      },
      scheduleActivityCharts() {
        this.$nextTick(() => requestAnimationFrame(() => {
          charts.model = this.barChart(charts.model, this.$refs.modelChart, this.activity.stats?.by_model || [], (r) => r.model || '?');
          charts.peer = this.barChart(charts.peer, this.$refs.peerChart, this.activity.stats?.by_peer || [], (r) => H.shortPeerId(r.peer_id));
        }));
      },
      barChart(chart, canvas, rows, label) {
        const Chart = window.Chart;
        if (!Chart || !canvas || this.dashboardTab !== 'activity' || !rows.length) return chart;
        const data = {
          labels: rows.map(label),
          datasets: [
            { label: 'Consumed', data: rows.map((r) => Number(r.consumed) || 0), backgroundColor: 'rgba(248,113,113,0.75)' },
            { label: 'Earned', data: rows.map((r) => Number(r.earned) || 0), backgroundColor: 'rgba(52,211,153,0.75)' },
          ],
        };
        if (chart && chart.canvas === canvas) {
          chart.data = data;
          chart.update('none');
          chart.resize();
          return chart;
        }
        if (chart) chart.destroy();
        return new Chart(canvas, {
          type: 'bar', data,
          options: {
            maintainAspectRatio: false, animation: false,
            plugins: { legend: { labels: { color: '#9aa3b2', boxWidth: 12 } } },
            scales: {
              x: { ticks: { color: '#9aa3b2', minRotation: 0, maxRotation: 45 }, grid: { color: 'rgba(42,49,66,0.45)' } },
              y: { beginAtZero: true, ticks: { color: '#9aa3b2' }, grid: { color: 'rgba(42,49,66,0.45)' } },
            },
          },
        });
      },
    };
  };
})();
