// Journal view: the service's event journal, newest first.
import { h, setChildren, formatDateTime, dartLabel, cameraLabel } from './dom.js';

const TYPE_LABELS = {
  camera: 'Kamera',
  config: 'Inställningar',
  calibration: 'Kalibrering',
  engine: 'Dartmotor',
  game: 'Spel',
  dart: 'Pil',
};
const SOURCE_LABELS = { manual: 'manuell', detector: 'kamerorna' };

// One readable line from an entry's details; the full details stay one click away.
function summary(entry) {
  const d = entry.details;
  if (!d || typeof d !== 'object') return '';
  const parts = [];
  if (d.detection && typeof d.detection === 'object') {
    const det = d.detection;
    parts.push(`${dartLabel(det.score)}, säkerhet ${Math.round(Number(det.confidence) * 100)} %`);
    if (det.camera >= 0) parts.push(cameraLabel(det.camera));
  }
  if (typeof d.score === 'string' && !d.detection) parts.push(`pil: ${d.score === '' ? '(tom)' : d.score}`);
  if (typeof d.source === 'string') parts.push(`inmatad: ${SOURCE_LABELS[d.source] || d.source}`);
  if (typeof d.accepted === 'boolean') parts.push(d.accepted ? 'godkänd' : 'avvisad');
  if (Array.isArray(d.cameras)) {
    const valid = d.cameras.filter((c) => c.valid).length;
    const oriented = d.cameras.filter((c) => c.oriented).length;
    parts.push(`${valid} av ${d.cameras.length} kameror hittade tavlan, ${oriented} hittade 20-segmentet`);
  }
  return parts.join(' · ');
}

export function createJournalView(root) {
  const list = h('ol', { class: 'journal-list', id: 'journal' });
  root.append(h('section', { class: 'card journal', 'aria-label': 'Händelselogg' },
    h('h2', {}, 'Händelser'),
    h('p', { class: 'muted' }, 'De senaste 50 händelserna, nyaste först.'),
    list));
  let lastText = '';
  const open = new Set();

  function render(state) {
    const events = Array.isArray(state.events) ? state.events : [];
    const text = JSON.stringify(events);
    if (text === lastText) return;
    lastText = text;
    for (const item of list.querySelectorAll('details[open]')) open.add(item.dataset.id);
    if (!events.length) {
      setChildren(list, h('li', { class: 'muted empty-note' }, 'Inga händelser än.'));
      return;
    }
    setChildren(list, events.map((entry) => {
      const line = summary(entry);
      const hasDetails = entry.details !== undefined;
      const details = hasDetails
        ? h('details', { dataset: { id: String(entry.id) }, open: open.has(String(entry.id)) },
          h('summary', {}, 'Detaljer'), h('pre', {}, JSON.stringify(entry.details, null, 2)))
        : null;
      return h('li', { class: 'journal-item', dataset: { type: entry.type } },
        h('time', { class: 'journal-time', datetime: new Date(entry.timestamp).toISOString() }, formatDateTime(entry.timestamp)),
        h('span', { class: 'journal-type' }, TYPE_LABELS[entry.type] || entry.type),
        h('div', { class: 'journal-text' },
          h('div', { class: 'journal-message' }, entry.message),
          line ? h('div', { class: 'journal-summary' }, line) : null,
          details));
    }));
  }

  return { render, enter() { lastText = ''; }, leave() {} };
}
