// Calibration by hand: the camera's still picture with four numbered markers where the outer
// edge of the double ring meets the wires 20|1, 6|10, 3|19 and 11|14. The rings and wires are
// drawn from the markers as they move, through the board plane the four points fix.
import { api, request } from './api.js';
import { h, setText } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';
// Millimetres from the bull: bull's-eye, outer bull, treble and double bands.
const RING_EDGES_MM = [6.35, 15.9, 99, 107, 162, 170];
const DOUBLE_OUTER_MM = 170;
// Board angle (degrees anticlockwise from the right) of wire k, counted clockwise from the wire
// where 20 begins.
const wireAngle = (k) => 99 - 18 * k;
// The wires the four markers sit on, in marker order.
const POINT_WIRES = [1, 6, 11, 16];
const POINT_NAMES = ['20|1', '6|10', '3|19', '11|14'];
const SECTORS = [20, 1, 18, 4, 13, 6, 10, 15, 2, 17, 3, 19, 7, 16, 8, 11, 14, 9, 12, 5];
// Every ring is drawn through points 3 degrees apart, so it passes exactly through the markers.
const RING_STEP_DEG = 3;

function boardPoint(angleDeg, radius) {
  const t = (angleDeg * Math.PI) / 180;
  return [radius * Math.cos(t), radius * Math.sin(t)];
}

// Homography taking the four source points to the four target points (null when degenerate).
export function homography(from, to) {
  const a = [];
  const b = [];
  for (let i = 0; i < 4; i += 1) {
    const [x, y] = from[i];
    const [u, v] = to[i];
    a.push([x, y, 1, 0, 0, 0, -u * x, -u * y]);
    b.push(u);
    a.push([0, 0, 0, x, y, 1, -v * x, -v * y]);
    b.push(v);
  }
  // Gaussian elimination with partial pivoting on the 8x8 system.
  for (let c = 0; c < 8; c += 1) {
    let pivot = c;
    for (let r = c + 1; r < 8; r += 1) if (Math.abs(a[r][c]) > Math.abs(a[pivot][c])) pivot = r;
    if (Math.abs(a[pivot][c]) < 1e-12) return null;
    [a[c], a[pivot]] = [a[pivot], a[c]];
    [b[c], b[pivot]] = [b[pivot], b[c]];
    for (let r = 0; r < 8; r += 1) {
      if (r === c) continue;
      const f = a[r][c] / a[c][c];
      for (let k = c; k < 8; k += 1) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  const m = b.map((value, i) => value / a[i][i]);
  return [[m[0], m[1], m[2]], [m[3], m[4], m[5]], [m[6], m[7], 1]];
}

function apply(hm, [x, y]) {
  const w = hm[2][0] * x + hm[2][1] * y + hm[2][2];
  return [(hm[0][0] * x + hm[0][1] * y + hm[0][2]) / w, (hm[1][0] * x + hm[1][1] * y + hm[1][2]) / w];
}

// Same check as the service: four points turning clockwise on screen, a convex shape.
function convexClockwise(points) {
  let span = 0;
  for (const p of points) span = Math.max(span, Math.hypot(p[0] - points[0][0], p[1] - points[0][1]));
  for (let i = 0; i < 4; i += 1) {
    const p = points[i];
    const q = points[(i + 1) % 4];
    const r = points[(i + 2) % 4];
    const cross = (q[0] - p[0]) * (r[1] - q[1]) - (q[1] - p[1]) * (r[0] - q[0]);
    if (!(cross > 0.01 * span * span)) return false;
  }
  return true;
}

// Where the markers start without saved points or a calibration: a board in the middle.
function defaultPoints(width, height) {
  const r = height * 0.3;
  return POINT_WIRES.map((k) => {
    const [x, y] = boardPoint(wireAngle(k), r);
    return [width / 2 + x, height / 2 - y];
  });
}

function svg(tag, attrs) {
  const el = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs || {})) el.setAttribute(key, String(value));
  return el;
}

const round2 = (v) => Math.round(v * 100) / 100;

export function createHandEditor(ctx) {
  let cameraIndex = -1;
  let width = 1280;
  let height = 720;
  let points = [];
  let dragging = -1;
  let objectUrl = '';

  const title = h('h2', { id: 'hand-title' }, 'Justera för hand');
  const help = h('p', { class: 'muted' },
    'Dra de fyra punkterna dit dubbelringens yttre kant möter trådarna: 1 mellan 20 och 1, 2 mellan 6 och 10, 3 mellan 3 och 19, 4 mellan 11 och 14. Ringar och trådar ritas medan du drar. Piltangenterna flyttar en vald punkt en bildpunkt i taget.');
  const img = h('img', { class: 'hand-picture', alt: 'Stillbild från kameran' });
  const drawing = svg('svg', { class: 'hand-drawing', id: 'hand-drawing', preserveAspectRatio: 'none' });
  const rings = svg('g', { class: 'hand-rings' });
  const wires = svg('g', { class: 'hand-wires' });
  const labels = svg('g', { class: 'hand-labels' });
  const markers = svg('g', { class: 'hand-markers' });
  drawing.append(rings, wires, labels, markers);
  const stage = h('div', { class: 'hand-stage' }, img, drawing);
  const status = h('p', { class: 'hand-status', id: 'hand-status', role: 'status' });
  const save = h('button', { type: 'button', class: 'button primary', id: 'hand-save', onclick: onSave }, 'Spara');
  const automatic = h('button', { type: 'button', class: 'button secondary', id: 'hand-automatic', onclick: onAutomatic }, 'Automatisk');
  const close = h('button', { type: 'button', class: 'button secondary', id: 'hand-close', onclick: () => dialog.close() }, 'Stäng');
  const dialog = h('dialog', { class: 'hand-dialog', id: 'hand-dialog', 'aria-labelledby': 'hand-title' },
    title, help, stage, status, h('div', { class: 'button-row' }, save, automatic, close));
  document.body.append(dialog);
  dialog.addEventListener('close', () => {
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = '';
  });

  const markerEls = POINT_NAMES.map((name, i) => {
    const group = svg('g', { class: 'hand-marker', 'data-marker': i, tabindex: 0, role: 'button', 'aria-label': `Punkt ${i + 1}: ${name}` });
    const ring = svg('circle', { r: 18, class: 'hand-marker-ring' });
    const dot = svg('circle', { r: 3, class: 'hand-marker-dot' });
    const label = svg('text', { class: 'hand-marker-label', dx: 20, dy: -14 });
    label.textContent = String(i + 1);
    group.append(ring, dot, label);
    group.addEventListener('pointerdown', (event) => {
      dragging = i;
      drawing.setPointerCapture(event.pointerId);
      event.preventDefault();
    });
    // Arrow keys move a focused marker by a pixel, with Shift by ten.
    group.addEventListener('keydown', (event) => {
      const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[event.key];
      if (!steps || !points[i]) return;
      const size = event.shiftKey ? 10 : 1;
      points[i] = [
        Math.min(width - 1, Math.max(0, points[i][0] + steps[0] * size)),
        Math.min(height - 1, Math.max(0, points[i][1] + steps[1] * size)),
      ];
      redraw();
      event.preventDefault();
    });
    markers.append(group);
    return group;
  });

  // Picture pixels (processing size) of a pointer event.
  function toPicture(event) {
    const box = drawing.getBoundingClientRect();
    return [
      Math.min(width - 1, Math.max(0, ((event.clientX - box.left) / box.width) * width)),
      Math.min(height - 1, Math.max(0, ((event.clientY - box.top) / box.height) * height)),
    ];
  }

  drawing.addEventListener('pointermove', (event) => {
    if (dragging < 0) return;
    points[dragging] = toPicture(event);
    redraw();
  });
  const endDrag = () => { dragging = -1; };
  drawing.addEventListener('pointerup', endDrag);
  drawing.addEventListener('pointercancel', endDrag);

  function redraw() {
    drawing.dataset.points = JSON.stringify(points.map(([x, y]) => [round2(x), round2(y)]));
    points.forEach(([x, y], i) => markerEls[i].setAttribute('transform', `translate(${x} ${y})`));
    const valid = convexClockwise(points);
    const hm = valid ? homography(POINT_WIRES.map((k) => boardPoint(wireAngle(k), DOUBLE_OUTER_MM)), points) : null;
    drawing.dataset.valid = hm ? 'true' : 'false';
    save.disabled = !hm;
    rings.replaceChildren();
    wires.replaceChildren();
    labels.replaceChildren();
    if (!hm) {
      setText(status, 'Punkterna måste följa tavlan medurs: 20|1, 6|10, 3|19, 11|14.');
      status.dataset.kind = 'error';
      return;
    }
    setText(status, '');
    status.dataset.kind = '';
    RING_EDGES_MM.forEach((radius, r) => {
      const path = [];
      for (let a = 0; a < 360; a += RING_STEP_DEG) path.push(apply(hm, boardPoint(a, radius)));
      rings.append(svg('polygon', {
        class: radius > 160 ? 'hand-ring double' : 'hand-ring',
        'data-ring': r,
        points: path.map(([x, y]) => `${round2(x)},${round2(y)}`).join(' '),
      }));
    });
    for (let k = 0; k < 20; k += 1) {
      const [x1, y1] = apply(hm, boardPoint(wireAngle(k), 15.9));
      const [x2, y2] = apply(hm, boardPoint(wireAngle(k), DOUBLE_OUTER_MM));
      wires.append(svg('line', { class: k === 0 ? 'hand-wire first' : 'hand-wire', 'data-wire': k, x1: round2(x1), y1: round2(y1), x2: round2(x2), y2: round2(y2) }));
      const [tx, ty] = apply(hm, boardPoint(wireAngle(k) - 9, 188));
      const text = svg('text', { class: 'hand-number', x: round2(tx), y: round2(ty) });
      text.textContent = String(SECTORS[k]);
      labels.append(text);
    }
  }

  async function loadPicture(index) {
    const response = await fetch(`/api/cameras/${index}/snapshot.jpg?overlay=0&width=1280&t=${Date.now()}`, { cache: 'no-store' });
    if (!response.ok) return;
    const blob = await response.blob();
    objectUrl = URL.createObjectURL(blob);
    await new Promise((resolve) => {
      img.addEventListener('load', resolve, { once: true });
      img.addEventListener('error', resolve, { once: true });
      img.src = objectUrl;
    });
  }

  async function open(index) {
    cameraIndex = index;
    setText(title, `Justera kamera ${index + 1} för hand`);
    dialog.dataset.camera = String(index);
    dialog.dataset.ready = 'false';
    if (!dialog.open) dialog.showModal();
    const [answer] = await Promise.all([request('GET', `/api/cameras/${index}/calibration-points`), loadPicture(index)]);
    if (!answer.ok || !answer.data) {
      ctx.handleResult(answer);
      return;
    }
    width = Number(answer.data.width) || 1280;
    height = Number(answer.data.height) || 720;
    drawing.setAttribute('viewBox', `0 0 ${width} ${height}`);
    stage.style.aspectRatio = `${width} / ${height}`;
    // Saved points first, then where the current calibration puts them, else a guess.
    const start = answer.data.points || answer.data.current || defaultPoints(width, height);
    points = start.map(([x, y]) => [Number(x), Number(y)]);
    dialog.dataset.source = answer.data.points ? 'saved' : (answer.data.current ? 'calibration' : 'default');
    redraw();
    dialog.dataset.ready = 'true';
  }

  async function onSave() {
    save.disabled = true;
    const result = await api.setCalibrationPoints(cameraIndex, points.map(([x, y]) => [round2(x), round2(y)]));
    save.disabled = false;
    ctx.handleResult(result);
    if (result.ok) dialog.close();
  }

  async function onAutomatic() {
    const result = await api.clearCalibrationPoints(cameraIndex);
    ctx.handleResult(result);
    if (result.ok) dialog.close();
  }

  return { open };
}
