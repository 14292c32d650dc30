// The console's page: reads the API with the token kept in this tab, follows the audit stream
// and redraws what it changes. No library, nothing from the network but this server.
'use strict';

const state = {
  token: sessionStorage.getItem('trustbus-token') || '',
  me: null,
  nodes: [],
  now: 0,
  sort: { key: 'node_uuid', up: true },
  view: 'fleet',
  node: null,
  lastSeq: 0,
  feed: [],
  refreshTimer: 0,
  streamAbort: null,
};
const $ = (id) => document.getElementById(id);
const FEED_KEPT = 200;

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}
const short = (hex) => (hex ? hex.slice(0, 16) + '…' : '-');
const ago = (s) => (s === null || s === undefined ? 'never' : s < 90 ? `${s} s ago` : s < 5400 ? `${Math.round(s / 60)} min ago` : `${Math.round(s / 3600)} h ago`);
const utc = (t) => (t ? new Date(t * 1000).toISOString().replace('T', ' ').slice(0, 19) : '-');
function verdictText(v) {
  const names = {
    '-1': 'none yet', '-2': 'no answer', '-3': 'revoked', 0: 'registered', 1: 'same', 2: 'different', 15: 'not recorded',
    // The node's measurement logs, judged once its quote held (docs/attestation.md).
    17: 'boot log not replayed', 18: 'boot entry not allowed', 19: 'runtime list out of step',
    20: 'runtime entry not allowed', 21: 'logs unreadable', 22: 'policy not loaded',
  };
  return v === undefined ? '-' : `${v} ${names[v] || 'refused'}`;
}
function say(text) { $('status').textContent = text; }

async function api(path, options = {}) {
  const headers = { Authorization: `Bearer ${state.token}`, ...(options.headers || {}) };
  const r = await fetch(path, { ...options, headers, cache: 'no-store' });
  let body = null;
  try { body = await r.json(); } catch (_) { /* a body that is not JSON */ }
  if (r.status === 401) { signOut('The token was not accepted.'); throw new Error('unauthorized'); }
  if (!r.ok) throw new Error((body && body.error) || `HTTP ${r.status}`);
  return body;
}

// ------------------------------------------------------------------ views

function show(view) {
  state.view = view;
  for (const s of document.querySelectorAll('main > section')) s.hidden = s.id !== `view-${view}`;
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

async function route() {
  if (!state.me) return show('signin');
  const hash = location.hash || '#/fleet';
  const node = hash.match(/^#\/node\/([0-9a-f]{64})$/);
  try {
    if (node) { show('node'); await loadNode(node[1]); }
    else if (hash === '#/enrollments') { show('enrollments'); await loadEnrollments(); }
    else if (hash === '#/audit') { show('audit'); renderFeed(); }
    else { show('fleet'); await loadFleet(); }
    say('');
  } catch (e) { if (e.message !== 'unauthorized') say(`Could not load: ${e.message}`); }
}

// ------------------------------------------------------------------ fleet

async function loadFleet() {
  const r = await api('/api/v1/nodes');
  state.nodes = r.nodes;
  state.now = r.now;
  renderFleet();
  updatePendingCount();
}

function sortValue(n, key) {
  const v = n[key];
  if (key === 'standing') return ['failing', 'stale', 'unknown', 'good'].indexOf(v);
  return v === null || v === undefined ? -Infinity : v;
}

function renderFleet() {
  const filter = $('standing-filter').value;
  const { key, up } = state.sort;
  const rows = state.nodes.filter((n) => !filter || n.standing === filter)
    .sort((a, b) => {
      const x = sortValue(a, key), y = sortValue(b, key);
      return (x < y ? -1 : x > y ? 1 : 0) * (up ? 1 : -1);
    });
  const body = $('fleet-table').tBodies[0];
  body.replaceChildren(...rows.map((n) => el('tr', { 'data-node': n.node_uuid },
    el('td', {}, el('a', { href: `#/node/${n.node_uuid}`, class: 'mono', text: short(n.node_uuid) })),
    el('td', {}, el('span', { class: `badge ${n.standing}`, 'data-standing': n.standing, text: n.standing })),
    el('td', { text: n.key }),
    el('td', { text: n.key_fingerprint ? `${n.root || 'not recorded'} (${n.key_class})` : '-' }),
    el('td', { text: n.attested ? verdictText(n.last_verdict) : '-' }),
    el('td', { text: n.attested ? ago(n.since_last_quote_s) : '-' }),
    el('td', { text: n.attested ? String(n.failures) : '-' }))));
  if (!rows.length) body.append(el('tr', {}, el('td', { colspan: 7, class: 'hint', text: 'No nodes.' })));
  const count = (s) => state.nodes.filter((n) => n.standing === s).length;
  $('fleet-summary').textContent = `${state.nodes.length} nodes: ${count('good')} good, ${count('failing')} failing, ${count('stale')} stale, ${count('unknown')} unknown`;
  for (const th of $('fleet-table').tHead.rows[0].cells) {
    const b = th.querySelector('button');
    if (b.dataset.sort === key) th.setAttribute('aria-sort', up ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  }
}

// ------------------------------------------------------------------ a node

async function loadNode(uuid) {
  const r = await api(`/api/v1/nodes/${uuid}/history`);
  state.node = r;
  const n = r.node;
  $('node-title').textContent = short(n.node_uuid);
  const facts = [
    ['uuid', n.node_uuid], ['address', n.address || '-'], ['standing', n.standing], ['key', n.key],
    ['key fingerprint', n.key_fingerprint || '-'], ['root of the key', rootText(n)],
    ['EK certificate', n.ek ? `${n.ek.subject} (issuer ${n.ek.issuer}, serial ${n.ek.serial})` : '-'],
    ['last verdict', n.attested ? verdictText(n.last_verdict) : '-'],
    ['last quote', n.attested ? ago(n.since_last_quote_s) : '-'],
    ['last good', n.attested ? utc(n.last_good) : '-'], ['failures in a row', n.attested ? n.failures : '-'],
    ['last start', utc(n.offered_at)],
  ];
  const mono = ['uuid', 'address', 'key fingerprint'];
  $('node-facts').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { class: mono.includes(k) ? 'mono' : '', text: String(v) })]));
  $('node-facts').querySelector('dd:nth-of-type(3)').dataset.standing = n.standing;
  renderNodeActions(n);
  drawChart(r);
  const body = $('history-table').tBodies[0];
  body.replaceChildren(...r.history.slice().reverse().map((h) => el('tr', {},
    el('td', { text: String(h.seq) }), el('td', { text: utc(h.at) }),
    el('td', {}, el('span', { class: `badge ${h.good ? 'good' : 'failing'}`, text: verdictText(h.verdict) })),
    el('td', { text: String(h.verify_result) }), el('td', { class: 'mono', text: short(h.pcr_value) }),
    el('td', {}, el('button', { type: 'button', class: 'link', onclick: () => loadReport(h.report_uuid), text: `report ${short(h.report_uuid)}` })))));
  if (!r.history.length) body.append(el('tr', {}, el('td', { colspan: 6, class: 'hint', text: 'No quote answered yet.' })));
}

function rootText(n) {
  if (!n.key_fingerprint) return '-';
  const by = { ek_ca: "EK certificate of a maker's CA, credential activated", operator: "an operator's approval", first_use: 'trust on first use' };
  return `${by[n.root] || 'not recorded'}; ${n.key_class} class`;
}

// An operator may revoke an enrolled key, in two steps: the first only asks.
function renderNodeActions(n) {
  const box = $('node-actions');
  if (state.me.role !== 'operator' || !n.key_fingerprint) {
    box.replaceChildren(el('p', { class: 'hint', text: n.key_fingerprint ? 'Revoking the key needs an operator.' : '' }));
    return;
  }
  const ask = el('button', { type: 'button', class: 'revoke', text: 'Revoke the key…' });
  ask.addEventListener('click', () => {
    const yes = el('button', { type: 'button', class: 'revoke confirm', text: `Revoke the key of ${short(n.node_uuid)}` });
    const no = el('button', { type: 'button', text: 'Keep it' });
    yes.addEventListener('click', () => revoke(n.node_uuid, yes));
    no.addEventListener('click', () => renderNodeActions(n));
    box.replaceChildren(el('span', { class: 'hint', text: "Its users are signed off and the node fails until it enrolls anew. " }), yes, ' ', no);
    yes.focus();
  });
  box.replaceChildren(ask);
}

async function revoke(uuid, button) {
  button.disabled = true;
  try {
    await api(`/api/v1/nodes/${uuid}/revoke`, { method: 'POST' });
    say(`Revoked the key of node ${short(uuid)}.`);
    await loadNode(uuid);
  } catch (e) {
    button.disabled = false;
    if (e.message !== 'unauthorized') say(`Revocation of ${short(uuid)}: ${e.message}`);
  }
}

async function loadReport(uuid) {
  try {
    const r = await api(`/api/v1/reports/${uuid}`);
    $('report').hidden = false;
    $('report-title').textContent = short(uuid);
    const facts = [['report', r.report_uuid], ['node', r.node_uuid], ['bank', r.describe], ['PCR selection', `0x${r.pcr_select.toString(16)}`],
      ['PCR values', r.pcr_values], ['nonce', r.nonce], ['signature', r.signature]];
    $('report-facts').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { class: 'mono wrap', text: v })]));
    $('report').scrollIntoView({ block: 'nearest' });
  } catch (e) { if (e.message !== 'unauthorized') say(`Report: ${e.message}`); }
}

// Standing bands between quotes: good after a good verdict until the staleness bound, stale past
// it, failing after any other verdict.
function bands(history, staleAfter, now) {
  const out = [];
  for (let i = 0; i < history.length; i++) {
    const h = history[i], end = i + 1 < history.length ? history[i + 1].at : now;
    if (!h.good) { out.push([h.at, end, 'failing']); continue; }
    const staleAt = staleAfter > 0 ? h.at + staleAfter : end;
    out.push([h.at, Math.min(end, staleAt), 'good']);
    if (staleAt < end) out.push([staleAt, end, 'stale']);
  }
  return out;
}

function drawChart(r) {
  const NS = 'http://www.w3.org/2000/svg';
  const svg = (tag, attrs) => { const e = document.createElementNS(NS, tag); for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v); return e; };
  const W = 720, H = 180, L = 8, R = 8, T = 14, B = 26;
  const h = r.history, now = state.now || Math.floor(Date.now() / 1000);
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-labelledby': 'chart-caption', class: 'chart-svg' });
  if (!h.length) { $('chart').replaceChildren(el('p', { class: 'hint', text: 'No verdicts yet.' })); return; }
  const t0 = Math.min(h[0].at, ...r.restarts), t1 = Math.max(now, h[h.length - 1].at + 1);
  const x = (t) => L + ((t - t0) / Math.max(1, t1 - t0)) * (W - L - R);
  const staleAfter = r.node.good_until && r.node.last_good ? r.node.good_until - r.node.last_good : 0;
  for (const [a, b, s] of bands(h, staleAfter, now))
    chart.append(svg('rect', { x: x(a), y: T, width: Math.max(1, x(b) - x(a)), height: H - T - B, class: `band ${s}` }));
  for (const t of r.restarts) {
    chart.append(svg('line', { x1: x(t), x2: x(t), y1: T - 4, y2: H - B, class: 'restart' }));
    const label = svg('text', { x: x(t) + 3, y: T - 4, class: 'label' }); label.textContent = 'restart'; chart.append(label);
  }
  for (const c of r.policy_changes.filter((c) => c.at >= t0)) {
    chart.append(svg('line', { x1: x(c.at), x2: x(c.at), y1: T - 4, y2: H - B, class: 'policy-change' }));
    const label = svg('text', { x: x(c.at) + 3, y: H - B - 4, class: 'label' }); label.textContent = `${c.name} v${c.version}`; chart.append(label);
  }
  for (const q of h) {
    const dot = svg('circle', { cx: x(q.at), cy: q.good ? T + 20 : H - B - 20, r: 4, class: `quote ${q.good ? 'good' : 'failing'}` });
    const tip = svg('title', {}); tip.textContent = `#${q.seq} ${utc(q.at)}: verdict ${verdictText(q.verdict)}`; dot.append(tip);
    chart.append(dot);
  }
  chart.append(svg('line', { x1: L, x2: W - R, y1: H - B, y2: H - B, class: 'axis' }));
  for (const [t, anchor] of [[t0, 'start'], [t1, 'end']]) {
    const label = svg('text', { x: x(t), y: H - 8, 'text-anchor': anchor, class: 'label' }); label.textContent = utc(t).slice(11); chart.append(label);
  }
  $('chart').replaceChildren(chart);
}

// ------------------------------------------------------------------ enrollments

async function loadEnrollments() {
  const r = await api('/api/v1/enrollments?state=pending');
  const operator = state.me.role === 'operator';
  $('enroll-note').textContent = operator ? '' : 'Approving needs an operator; you are signed in as a viewer.';
  const body = $('enroll-table').tBodies[0];
  body.replaceChildren(...r.enrollments.map((e) => el('tr', { 'data-node': e.node_uuid },
    el('td', {}, el('a', { href: `#/node/${e.node_uuid}`, class: 'mono', text: short(e.node_uuid) })),
    el('td', { text: utc(e.offered_at) }), el('td', { text: offeredKey(e) }),
    el('td', {}, operator ? el('button', { type: 'button', class: 'approve', onclick: (ev) => approve(e.node_uuid, ev.target), text: 'Approve' })
      : el('span', { class: 'hint', text: 'waits for an operator' })))));
  if (!r.enrollments.length) body.append(el('tr', {}, el('td', { colspan: 4, class: 'hint', text: 'No key waits for approval.' })));
  $('pending-count').textContent = r.enrollments.length ? String(r.enrollments.length) : '';
}

// The offered key, and what its offer proves of it: an approver's question.
function offeredKey(e) {
  const what = e.key_class === 'tpm' ? `TPM key, EK ${e.ek ? e.ek.subject : 'certified'}` : 'software key (no TPM proven)';
  return `${short(e.key_fingerprint)} ${what}`;
}

async function approve(uuid, button) {
  button.disabled = true;
  try {
    await api(`/api/v1/enrollments/${uuid}/approve`, { method: 'POST' });
    say(`Approved node ${short(uuid)}.`);
    await loadEnrollments();
  } catch (e) {
    button.disabled = false;
    if (e.message !== 'unauthorized') say(`Approval of ${short(uuid)}: ${e.message}`);
  }
}

async function updatePendingCount() {
  const pending = state.nodes.filter((n) => n.key === 'pending').length;
  $('pending-count').textContent = pending ? String(pending) : '';
}

// ------------------------------------------------------------------ the audit stream

function entryText(e) {
  if (e.text) return e.text;
  const parts = [e.event, e.outcome, e.user && `user ${e.user}`, e.object, e.reason].filter(Boolean);
  return parts.join(' · ');
}

function renderFeed() {
  const all = $('show-requests').checked;
  const items = state.feed.filter((e) => all || e.module !== 'console').slice(-FEED_KEPT).reverse();
  $('audit-feed').replaceChildren(...items.map((e) => el('li', { class: `level-${e.level}`, 'data-seq': e.seq },
    el('time', { datetime: e.time, text: e.time.slice(11, 19) }), ' ', el('span', { class: 'module', text: e.module }), ' ',
    el('span', { text: entryText(e) }))));
}

function onEntry(e) {
  state.lastSeq = Math.max(state.lastSeq, e.seq);
  state.feed.push(e);
  if (state.feed.length > 4 * FEED_KEPT) state.feed.splice(0, state.feed.length - FEED_KEPT);
  if (state.view === 'audit') renderFeed();
  // What the console itself writes (its requests) changes no record: no redraw for it.
  if (e.module === 'console') return;
  clearTimeout(state.refreshTimer);
  state.refreshTimer = setTimeout(() => { if (state.view !== 'audit') route(); }, 250);
}

// Server-sent events read with fetch, so that the token goes in a header, not the address.
async function follow() {
  let wait = 1000;
  while (state.me) {
    const abort = new AbortController();
    state.streamAbort = abort;
    try {
      const from = state.lastSeq ? `?after=${state.lastSeq}` : '';
      const r = await fetch(`/api/v1/audit/stream${from}`, { headers: { Authorization: `Bearer ${state.token}` }, signal: abort.signal, cache: 'no-store' });
      if (r.status === 401) return signOut('The token was not accepted.');
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      $('stream-state').textContent = 'live';
      wait = 1000;
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
          if (data) onEntry(JSON.parse(data));
        }
      }
    } catch (e) {
      if (abort.signal.aborted) return;
    }
    $('stream-state').textContent = 'reconnecting…';
    await new Promise((ok) => setTimeout(ok, wait));
    wait = Math.min(wait * 2, 30000);
  }
}

// ------------------------------------------------------------------ signing in

async function signIn(token) {
  state.token = token;
  try {
    state.me = await api('/api/v1/whoami');
  } catch (e) {
    state.me = null;
    if (e.message !== 'unauthorized') say(`Could not sign in: ${e.message}`);
    return show('signin');
  }
  sessionStorage.setItem('trustbus-token', token);
  $('who-text').textContent = `${state.me.name} (${state.me.role})`;
  $('who').hidden = false;
  $('nav').hidden = false;
  const page = await api('/api/v1/audit?limit=100');
  for (const e of page.entries) onEntry(e);
  state.lastSeq = page.last;
  follow();
  await route();
}

function signOut(why) {
  state.me = null;
  state.token = '';
  sessionStorage.removeItem('trustbus-token');
  if (state.streamAbort) state.streamAbort.abort();
  $('who').hidden = true;
  $('nav').hidden = true;
  show('signin');
  say(why || 'Signed out.');
  $('token').focus();
}

document.addEventListener('DOMContentLoaded', () => {
  $('signin-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    signIn($('token').value.trim());
    $('token').value = '';
  });
  $('sign-out').addEventListener('click', () => signOut());
  $('standing-filter').addEventListener('change', renderFleet);
  $('show-requests').addEventListener('change', renderFeed);
  for (const b of document.querySelectorAll('#fleet-table th button'))
    b.addEventListener('click', () => {
      const key = b.dataset.sort;
      state.sort = { key, up: state.sort.key === key ? !state.sort.up : true };
      renderFleet();
    });
  window.addEventListener('hashchange', () => { route(); $('main').focus(); });
  if (state.token) signIn(state.token);
  else show('signin');
});
