// Camera view: source selection, live snapshots with the calibration overlay,
// digital zoom and pan, calibration and the dart engine.
import { api, snapshotUrl } from './api.js';
import { h, setChildren, setText, show, formatTime, formatNumber } from './dom.js';
import { createHandEditor } from './hand_calibration.js';

const SNAPSHOT_INTERVAL_MS = 330;   // about three pictures a second per camera
const SNAPSHOT_RETRY_MS = 2000;
const CUSTOM = '__custom__';
const CALIBRATION_LABELS = {
  idle: 'Ej kalibrerad',
  capturing: 'Samlar bilder',
  analyzing: 'Analyserar',
  ready: 'Kalibrerad',
  error: 'Misslyckades',
};
const ORIENTATION_LABELS = { clips: 'klämtrådar', numbers: 'siffrorna', manual: 'för hand', none: 'ingen' };
const POSITION_LABELS = { TOP: 'Övre', MIDDLE: 'Mitten', BOTTOM: 'Nedre', UNKNOWN: 'Okänd' };
const VIEW_LIMITS = {
  zoom: { min: 1, max: 4, step: 0.1, label: 'Zoom', low: '1×', high: '4×' },
  pan_x: { min: -1, max: 1, step: 0.05, label: 'Panorera i sidled', low: 'Vänster', high: 'Höger' },
  pan_y: { min: -1, max: 1, step: 0.05, label: 'Panorera i höjdled', low: 'Upp', high: 'Ner' },
};

function yesNo(value) {
  return value ? 'ja' : 'nej';
}

function formatViewValue(key, value) {
  return key === 'zoom' ? `${formatNumber(value, 1)}×` : formatNumber(value, 2).replace('-', '−');
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function createCameraView(root, ctx) {
  let active = false;
  let loopGeneration = 0;
  let available = [];
  // Every source seen in this session stays selectable, also after it was
  // swapped out (the service only lists the files that are configured).
  const knownSources = new Map();
  let sourcesDirty = false;

  // ---------- calibration & engine ----------
  const calibBadge = h('span', { class: 'badge', id: 'calibration-state' });
  const calibMessage = h('p', { class: 'calibration-message', id: 'calibration-message' });
  const calibTimes = h('p', { class: 'muted', id: 'calibration-times' });
  const calibButton = h('button', { type: 'button', class: 'button primary large', id: 'start-calibration', onclick: onCalibrate }, 'Kalibrera');
  const engineState = h('span', { class: 'badge', id: 'engine-state' });
  const engineStart = h('button', { type: 'button', class: 'button secondary', id: 'engine-start', onclick: onEngineStart }, 'Starta dartmotorn');
  const engineStop = h('button', { type: 'button', class: 'button secondary', id: 'engine-stop', onclick: onEngineStop }, 'Stoppa dartmotorn');
  const calibCard = h('section', { class: 'card calibration', 'aria-label': 'Kalibrering' },
    h('div', { class: 'card-head' }, h('h2', {}, 'Kalibrering'), calibBadge),
    calibMessage, calibTimes,
    h('p', { class: 'muted' }, 'Ta bort alla pilar och håll kamerorna stilla medan bilderna samlas in. Dartmotorn startar av sig själv när kalibreringen lyckas.'),
    h('div', { class: 'button-row' }, calibButton),
    h('div', { class: 'card-head engine-head' }, h('h2', {}, 'Dartmotorn'), engineState),
    h('div', { class: 'button-row' }, engineStart, engineStop));

  // ---------- sources ----------
  const sourceRows = [0, 1, 2].map((i) => {
    const select = h('select', { id: `source-${i}`, onchange: () => { sourcesDirty = true; syncCustom(i); } });
    const custom = h('input', {
      type: 'text', id: `source-custom-${i}`, class: 'custom-source', placeholder: '/dev/video0 eller sökväg till videofil',
      'aria-label': `Egen källa för kamera ${i + 1}`, oninput: () => { sourcesDirty = true; },
    });
    const row = h('div', { class: 'source-row' }, h('label', { for: `source-${i}` }, `Kamera ${i + 1}`), select, custom);
    return { select, custom, row };
  });
  const applySources = h('button', { type: 'button', class: 'button primary', id: 'apply-sources', onclick: onApplySources }, 'Anslut kameror');
  const rescan = h('button', { type: 'button', class: 'button secondary', id: 'rescan', onclick: () => loadSources(true) }, 'Sök efter kameror');
  const sourcesNote = h('p', { class: 'muted', id: 'sources-note' });
  const sourcesCard = h('section', { class: 'card sources', 'aria-label': 'Kamerakällor' },
    h('h2', {}, 'Kamerakällor'), sourceRows.map((r) => r.row), sourcesNote, h('div', { class: 'button-row' }, applySources, rescan));

  // ---------- cameras ----------
  let handEditor = null;
  const cameras = [0, 1, 2].map((i) => createCameraCard(i));
  const grid = h('div', { class: 'camera-grid' }, cameras.map((c) => c.card));

  root.append(h('div', { class: 'camera-top' }, calibCard, sourcesCard), grid);

  function createCameraCard(index) {
    const badge = h('span', { class: 'badge' });
    const img = h('img', { class: 'snapshot', alt: `Bild från kamera ${index + 1}`, width: 640, height: 360 });
    const placeholder = h('div', { class: 'snapshot-wait' }, 'Hämtar bild …');
    const meta = h('p', { class: 'camera-meta' });
    const error = h('p', { class: 'camera-error', role: 'status' });
    const overlay = h('input', { type: 'checkbox', id: `overlay-${index}`, checked: true });
    const controls = {};
    const sliderRows = Object.entries(VIEW_LIMITS).map(([key, limits]) => {
      const id = `${key}-${index}`;
      const input = h('input', { type: 'range', id, min: limits.min, max: limits.max, step: limits.step, value: key === 'zoom' ? 1 : 0 });
      const output = h('output', { for: id, class: 'range-value' });
      controls[key] = { input, output };
      input.addEventListener('input', () => {
        state.editing = true;
        setText(output, formatViewValue(key, Number(input.value)));
      });
      input.addEventListener('change', () => sendView(index));
      return h('div', { class: 'range-row' },
        h('label', { for: id }, limits.label), output,
        h('div', { class: 'range-line' }, h('span', { class: 'range-limit' }, limits.low), input, h('span', { class: 'range-limit' }, limits.high)));
    });
    const resetView = h('button', { type: 'button', class: 'button secondary small', onclick: () => {
      controls.zoom.input.value = 1; controls.pan_x.input.value = 0; controls.pan_y.input.value = 0;
      sendView(index);
    } }, 'Återställ vy');
    const handButton = h('button', { type: 'button', class: 'button secondary small', id: `hand-${index}`, onclick: () => {
      if (!handEditor) handEditor = createHandEditor(ctx);
      handEditor.open(index);
    } }, 'Justera för hand');
    const handNote = h('p', { class: 'muted hand-note', id: `hand-note-${index}` });
    const calibInfo = h('div', { class: 'camera-calibration', id: `camera-calibration-${index}` });
    const card = h('article', { class: 'card camera', dataset: { index: String(index) }, 'aria-label': `Kamera ${index + 1}` },
      h('div', { class: 'card-head' }, h('h2', {}, `Kamera ${index + 1}`), badge),
      h('div', { class: 'snapshot-frame' }, img, placeholder),
      meta, error,
      h('label', { class: 'toggle', for: `overlay-${index}` }, overlay, h('span', {}, 'Visa kalibrering i bilden')),
      h('div', { class: 'view-controls' }, sliderRows),
      h('div', { class: 'button-row' }, resetView, handButton),
      handNote,
      calibInfo);
    const state = { index, card, img, placeholder, badge, meta, error, overlay, controls, calibInfo, handButton, handNote, editing: false, objectUrl: '', loaded: false };
    return state;
  }

  function currentView(cam) {
    return {
      zoom: Number(cam.controls.zoom.input.value),
      pan_x: Number(cam.controls.pan_x.input.value),
      pan_y: Number(cam.controls.pan_y.input.value),
    };
  }

  async function sendView(index) {
    const cam = cameras[index];
    cam.editing = true;
    const result = await api.setView(index, currentView(cam));
    cam.editing = false;
    ctx.handleResult(result);
  }

  // ---------- snapshots ----------
  function snapshotWidth(cam) {
    const css = cam.img.clientWidth || 640;
    const wanted = Math.ceil((css * (window.devicePixelRatio || 1)) / 160) * 160;
    return Math.max(320, Math.min(1280, wanted));
  }

  async function snapshotLoop(cam, generation) {
    while (active && generation === loopGeneration) {
      const started = performance.now();
      let delay = SNAPSHOT_INTERVAL_MS;
      try {
        const response = await fetch(snapshotUrl(cam.index, cam.overlay.checked, snapshotWidth(cam)), { cache: 'no-store' });
        if (!response.ok) throw new Error(String(response.status));
        const blob = await response.blob();
        if (generation !== loopGeneration) break;
        const url = URL.createObjectURL(blob);
        await new Promise((resolve) => {
          cam.img.addEventListener('load', resolve, { once: true });
          cam.img.addEventListener('error', resolve, { once: true });
          cam.img.src = url;
        });
        if (cam.objectUrl) URL.revokeObjectURL(cam.objectUrl);
        cam.objectUrl = url;
        cam.loaded = true;
        cam.card.dataset.frames = String(Number(cam.card.dataset.frames || 0) + 1);
        show(cam.placeholder, false);
      } catch (error) {
        delay = SNAPSHOT_RETRY_MS;
      }
      const elapsed = performance.now() - started;
      await sleep(Math.max(0, delay - elapsed));
    }
  }

  function startLoops() {
    loopGeneration += 1;
    for (const cam of cameras) snapshotLoop(cam, loopGeneration);
  }

  // ---------- sources ----------
  async function loadSources(announce) {
    rescan.disabled = true;
    const result = await api.availableCameras();
    rescan.disabled = false;
    if (!result.ok || !result.data) {
      if (announce) ctx.handleResult(result);
      return;
    }
    const listed = Array.isArray(result.data.sources) ? result.data.sources : [];
    for (const source of listed) {
      if (source && typeof source.source === 'string' && source.source) knownSources.set(source.source, source);
    }
    available = Array.from(knownSources.values());
    const configured = result.data.configured && Array.isArray(result.data.configured.cameras) ? result.data.configured.cameras : [];
    if (!sourcesDirty) fillSelects(configured.map((c) => c.source || ''));
    const devices = listed.filter((s) => s.type === 'camera').length;
    setText(sourcesNote, devices ? `${devices} kamera${devices === 1 ? '' : 'or'} hittades på datorn.` : 'Inga kameror hittades på datorn. Välj en videofil som egen källa.');
    if (announce) ctx.notify('Listan över kameror uppdaterades', 'success');
  }

  function fillSelects(configured) {
    sourceRows.forEach((row, i) => {
      const chosen = configured[i] || '';
      const options = [h('option', { value: '' }, '— ingen källa —')];
      const seen = new Set(['']);
      for (const source of available) {
        if (seen.has(source.source)) continue;
        seen.add(source.source);
        const kind = source.type === 'file' ? 'Video' : 'Kamera';
        options.push(h('option', { value: source.source, title: source.source }, `${kind}: ${source.label}`));
      }
      if (!seen.has(chosen)) options.push(h('option', { value: chosen, title: chosen }, chosen));
      options.push(h('option', { value: CUSTOM }, 'Annan källa …'));
      setChildren(row.select, options);
      row.select.value = chosen;
      row.custom.value = '';
      syncCustom(i);
    });
  }

  function syncCustom(i) {
    const row = sourceRows[i];
    show(row.custom, row.select.value === CUSTOM);
  }

  function chosenSources() {
    return sourceRows.map((row) => (row.select.value === CUSTOM ? row.custom.value.trim() : row.select.value));
  }

  async function onApplySources() {
    applySources.disabled = true;
    const result = await api.configureCameras(chosenSources());
    applySources.disabled = Boolean(ctx.state && ctx.state.calibration && ['capturing', 'analyzing'].includes(ctx.state.calibration.state));
    ctx.handleResult(result);
    if (result.status !== 0 && result.status !== 400) {
      sourcesDirty = false;
      loadSources(false);
    }
  }

  // ---------- calibration & engine ----------
  async function onCalibrate() {
    calibButton.disabled = true;
    ctx.handleResult(await api.startCalibration());
  }

  async function onEngineStart() {
    engineStart.disabled = true;
    ctx.handleResult(await api.startEngine());
  }

  async function onEngineStop() {
    engineStop.disabled = true;
    ctx.handleResult(await api.stopEngine());
  }

  // ---------- rendering ----------
  function renderCamera(cam, status) {
    if (!status) return;
    const online = Boolean(status.online);
    setText(cam.badge, online ? 'Online' : 'Offline');
    cam.badge.dataset.state = online ? 'on' : 'off';
    const parts = [];
    if (status.frame_width && status.frame_height) parts.push(`${status.frame_width}×${status.frame_height}`);
    parts.push(`${formatNumber(status.sequence || 0, 0)} bilder`);
    parts.push(status.source ? status.source : 'ingen källa');
    setText(cam.meta, parts.join(' · '));
    const hand = Array.isArray(status.calibration_points);
    cam.card.dataset.hand = hand ? 'true' : 'false';
    setText(cam.handNote, hand ? 'Kalibreras från handplacerade punkter.' : '');
    show(cam.handNote, hand);
    setText(cam.error, status.error || '');
    show(cam.error, Boolean(status.error));
    if (!cam.editing && status.view) {
      for (const key of Object.keys(VIEW_LIMITS)) {
        const control = cam.controls[key];
        const value = Number(status.view[key]);
        if (Number.isFinite(value) && document.activeElement !== control.input) {
          control.input.value = String(value);
          setText(control.output, formatViewValue(key, value));
        }
      }
    }
  }

  function renderCameraCalibration(cam, calibration) {
    const records = calibration && Array.isArray(calibration.cameras) ? calibration.cameras : [];
    const record = records.find((r) => r.index === cam.index);
    if (!record) {
      cam.calibInfo.dataset.state = 'none';
      setChildren(cam.calibInfo, h('p', { class: 'muted' }, 'Inget kalibreringsresultat än.'));
      return;
    }
    const rings = record.rings || {};
    cam.calibInfo.dataset.state = record.valid ? (record.oriented ? 'oriented' : 'valid') : 'invalid';
    setChildren(cam.calibInfo,
      h('h3', {}, 'Kalibreringsresultat'),
      h('dl', { class: 'facts' },
        h('dt', {}, 'Giltig'), h('dd', { dataset: { field: 'valid' } }, yesNo(record.valid)),
        h('dt', {}, 'Hittar 20-segmentet'), h('dd', { dataset: { field: 'oriented' } }, yesNo(record.oriented)),
        h('dt', {}, 'Orientering'), h('dd', { dataset: { field: 'orientation' } }, ORIENTATION_LABELS[record.orientation] || record.orientation || '–'),
        h('dt', {}, 'Position'), h('dd', { dataset: { field: 'position' } }, POSITION_LABELS[record.position] || record.position),
        h('dt', {}, 'Ringar'), h('dd', {}, `dubbel ${yesNo(rings.doubles)}, trippel ${yesNo(rings.triples)}, bull ${yesNo(rings.bulls)}`),
        h('dt', {}, 'Trådar'), h('dd', {}, yesNo(record.wires)),
        h('dt', {}, 'Bullens mitt'), h('dd', {}, record.bull ? `x ${record.bull.x}, y ${record.bull.y}` : '–'),
        ...(record.reason ? [h('dt', {}, 'Varför'), h('dd', { dataset: { field: 'reason' } }, record.reason)] : [])));
  }

  function render(state) {
    const calibration = state.calibration || {};
    const calibState = calibration.state || 'idle';
    const running = calibState === 'capturing' || calibState === 'analyzing';
    setText(calibBadge, CALIBRATION_LABELS[calibState] || calibState);
    calibBadge.dataset.state = calibState;
    setText(calibMessage, calibration.message || '');
    calibMessage.dataset.state = calibState;
    let times = '';
    if (calibration.started_at) {
      times = `Startad ${formatTime(calibration.started_at)}`;
      if (calibration.finished_at) {
        times += ` · klar efter ${formatNumber((calibration.finished_at - calibration.started_at) / 1000, 1)} s`;
      }
    }
    setText(calibTimes, times);
    show(calibTimes, Boolean(times));
    const camerasStatus = state.cameras || {};
    calibButton.disabled = running;
    applySources.disabled = running;
    setText(calibButton, running ? 'Kalibrerar …' : 'Kalibrera');

    const engineRunning = Boolean(state.engine && state.engine.running);
    setText(engineState, engineRunning ? 'Kör' : 'Stoppad');
    engineState.dataset.state = engineRunning ? 'on' : 'off';
    engineStart.disabled = engineRunning || running;
    engineStop.disabled = !engineRunning;

    const list = Array.isArray(camerasStatus.cameras) ? camerasStatus.cameras : [];
    for (const cam of cameras) {
      renderCamera(cam, list.find((c) => c.index === cam.index) || list[cam.index]);
      renderCameraCalibration(cam, calibration);
      for (const control of Object.values(cam.controls)) control.input.disabled = running;
      cam.handButton.disabled = running;
    }
    if (!sourcesDirty && available.length === 0 && list.length) {
      fillSelects(list.map((c) => c.source || ''));
    }
  }

  return {
    render,
    enter() {
      active = true;
      sourcesDirty = false;
      loadSources(false);
      startLoops();
    },
    leave() {
      active = false;
      loopGeneration += 1;
    },
  };
}
