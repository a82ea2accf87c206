// Entry point: follows the service's event stream (polling the state document
// while the stream is down), routes between the views and shows the service's
// messages.
import { api } from './api.js';
import { setText } from './dom.js';
import { createGameView } from './game.js';
import { createCameraView } from './cameras.js';
import { createJournalView } from './journal.js';

const POLL_MS = 1000;
const POLL_BUSY_MS = 500;      // while a calibration runs, so its steps are visible
const POLL_OFFLINE_MS = 2000;
const STREAM_RETRY_MS = 5000;  // a failed stream is tried again after this; polling meanwhile
const MAX_EVENTS = 50;         // the journal's length in the state document

const store = {
  state: null,
  online: null,
  // Poll answers that were requested before the latest command finished
  // are older than what the command returned, so they are dropped.
  commandAt: 0,
  // Newest journal entry the stream delivered; a state document without it
  // was built before it and is dropped.
  journalId: 0,
};

let stream = null;
let streaming = false;
let streamRetryTimer = 0;

let pollTimer = 0;
let pollRunning = false;
let pollAgain = false;
let noticeTimer = 0;

const connection = document.getElementById('connection');
const offline = document.getElementById('offline');
const notice = document.getElementById('notice');

export function notify(message, kind = 'info') {
  if (!message) return;
  clearTimeout(noticeTimer);
  notice.textContent = message;
  notice.dataset.kind = kind;
  notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  notice.hidden = false;
  noticeTimer = setTimeout(() => { notice.hidden = true; }, kind === 'error' ? 8000 : 3500);
}

function setOnline(online) {
  if (store.online === online) return;
  store.online = online;
  connection.dataset.state = online ? 'online' : 'offline';
  setText(connection, online ? 'Ansluten' : 'Ingen kontakt');
  offline.hidden = online;
}

const ctx = {
  notify,
  get state() { return store.state; },
  // Shows a command's answer and folds its game document into the state.
  handleResult(result) {
    if (result.status === 0) setOnline(false);
    if (result.ok) {
      notify(result.message, 'success');
    } else {
      notify(result.message || 'Kommandot misslyckades', 'error');
    }
    // Game and camera answers carry the new documents; show them at once.
    const data = result.data;
    if (data && store.state && (data.game || (data.cameras && Array.isArray(data.cameras.cameras)))) {
      store.commandAt = performance.now();
      const next = { ...store.state };
      if (data.game) next.game = data.game;
      if (data.cameras && Array.isArray(data.cameras.cameras)) next.cameras = data.cameras;
      store.state = next;
      renderActive();
    }
    refreshSoon();
    return result;
  },
  refreshSoon,
};

const views = {
  spel: createGameView(document.getElementById('view-spel'), ctx),
  kameror: createCameraView(document.getElementById('view-kameror'), ctx),
  handelser: createJournalView(document.getElementById('view-handelser'), ctx),
};
let activeName = null;

function renderActive() {
  if (activeName && store.state) views[activeName].render(store.state);
}

function route() {
  let name = location.hash.replace(/^#/, '');
  if (!views[name]) name = 'spel';
  if (name === activeName) return;
  if (activeName) {
    views[activeName].leave();
    document.getElementById(`view-${activeName}`).hidden = true;
  }
  activeName = name;
  document.getElementById(`view-${name}`).hidden = false;
  for (const link of document.querySelectorAll('.tabs a')) {
    if (link.dataset.view === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  views[name].enter();
  renderActive();
}

function busy(state) {
  const s = state && state.calibration && state.calibration.state;
  return s === 'capturing' || s === 'analyzing';
}

function newestId(state) {
  const events = state && Array.isArray(state.events) ? state.events : [];
  return events.length && typeof events[0].id === 'number' ? events[0].id : 0;
}

function onStreamState(event) {
  let state;
  try { state = JSON.parse(event.data); } catch (error) { return; }
  if (!state || typeof state !== 'object') return;
  setOnline(true);
  if (newestId(state) < store.journalId) return;
  store.state = state;
  renderActive();
}

// The entry shows at once; the state event with the rest follows.
function onStreamJournal(event) {
  let entry;
  try { entry = JSON.parse(event.data); } catch (error) { return; }
  if (!entry || typeof entry.id !== 'number') return;
  store.journalId = Math.max(store.journalId, entry.id);
  if (!store.state) return;
  const events = (Array.isArray(store.state.events) ? store.state.events : []).filter((e) => e.id !== entry.id);
  events.unshift(entry);
  events.sort((a, b) => b.id - a.id);
  store.state = { ...store.state, events: events.slice(0, MAX_EVENTS) };
  renderActive();
}

function setLive(mode) {
  connection.dataset.live = mode;
}

// Follows /api/events; while it is down (refused when the service has too many
// streams, or lost) the page polls and tries the stream again now and then.
function openStream() {
  clearTimeout(streamRetryTimer);
  if (typeof EventSource !== 'function') { setLive('poll'); poll(); return; }
  const source = new EventSource('/api/events');
  stream = source;
  source.addEventListener('state', onStreamState);
  source.addEventListener('journal', onStreamJournal);
  source.onopen = () => {
    if (stream !== source) return;
    streaming = true;
    setLive('stream');
    clearTimeout(pollTimer);
  };
  source.onerror = () => {
    if (stream !== source) return;
    // The browser's own reconnection keeps no polling going and gives up on a
    // refusal; this page decides itself when to try again.
    source.close();
    stream = null;
    streaming = false;
    setLive('poll');
    poll();
    streamRetryTimer = setTimeout(openStream, STREAM_RETRY_MS);
  };
}

async function poll() {
  clearTimeout(pollTimer);
  if (streaming) return;
  if (pollRunning) { pollAgain = true; return; }
  pollRunning = true;
  const startedAt = performance.now();
  const result = await api.state();
  pollRunning = false;
  let delay = POLL_OFFLINE_MS;
  if (result.ok && result.data && typeof result.data === 'object') {
    setOnline(true);
    // The stream may have opened meanwhile and brought newer documents.
    const stale = (streaming && store.state) || newestId(result.data) < store.journalId;
    if (startedAt >= store.commandAt && !stale) {
      store.state = result.data;
      renderActive();
    }
    delay = busy(result.data) ? POLL_BUSY_MS : POLL_MS;
  } else {
    setOnline(false);
  }
  if (pollAgain) { pollAgain = false; delay = 0; }
  if (!streaming) pollTimer = setTimeout(poll, delay);
}

// After a command; the stream brings the new state by itself.
function refreshSoon() {
  if (streaming) return;
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, 50);
}

window.addEventListener('hashchange', route);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refreshSoon();
});
route();
poll();
openStream();
