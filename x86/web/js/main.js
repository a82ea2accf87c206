// Entry point: polls the state document, routes between the views and shows
// the service's messages.
import { api } from './api.js';
import { setText } from './dom.js';
import { createGameView } from './game.js';
import { createCameraView } from './cameras.js';
import { createJournalView } from './journal.js';

const POLL_MS = 1000;
const POLL_BUSY_MS = 500;      // while a calibration runs, so its steps are visible
const POLL_OFFLINE_MS = 2000;

const store = {
  state: null,
  online: null,
  // Poll answers that were requested before the latest command finished
  // are older than what the command returned, so they are dropped.
  commandAt: 0,
};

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

async function poll() {
  clearTimeout(pollTimer);
  if (pollRunning) { pollAgain = true; return; }
  pollRunning = true;
  const startedAt = performance.now();
  const result = await api.state();
  pollRunning = false;
  let delay = POLL_OFFLINE_MS;
  if (result.ok && result.data && typeof result.data === 'object') {
    setOnline(true);
    if (startedAt >= store.commandAt) {
      store.state = result.data;
      renderActive();
    }
    delay = busy(result.data) ? POLL_BUSY_MS : POLL_MS;
  } else {
    setOnline(false);
  }
  if (pollAgain) { pollAgain = false; delay = 0; }
  pollTimer = setTimeout(poll, delay);
}

function refreshSoon() {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, 50);
}

window.addEventListener('hashchange', route);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refreshSoon();
});
route();
poll();
