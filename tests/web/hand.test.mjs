// Calibration by hand in the camera view against the real service: drag a marker with the
// mouse and another by touch, the rings and wires follow them, save, restart the service, and
// the points are back.
// No camera is needed: the editor places its markers on the service's stand-in picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Service, launchBrowser, watchPage, screenshot, eventually } from './harness.mjs';

let service;
let browser;
let page;
let watch;

before(async () => {
  service = new Service();
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  watch = watchPage(page);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.cleanup();
});

async function openEditor(index) {
  await page.click(`#hand-${index}`);
  await eventually(async () => (await page.getAttribute('#hand-dialog', 'data-ready')) === 'true', 'redigeraren är redo');
}

async function drawn() {
  return page.evaluate(() => {
    const svg = document.getElementById('hand-drawing');
    const wire = svg.querySelector('[data-wire="1"]');
    const ring = svg.querySelector('[data-ring="5"]').getAttribute('points').trim().split(/\s+/).map((p) => p.split(',').map(Number));
    return {
      points: JSON.parse(svg.dataset.points),
      valid: svg.dataset.valid,
      wireEnd: [Number(wire.getAttribute('x2')), Number(wire.getAttribute('y2'))],
      ring,
    };
  });
}

// Screen position of a point of the picture.
async function screenOf([x, y]) {
  return page.evaluate(([px, py]) => {
    const svg = document.getElementById('hand-drawing');
    const box = svg.getBoundingClientRect();
    const [, , w, h] = svg.getAttribute('viewBox').split(' ').map(Number);
    return [box.left + (px / w) * box.width, box.top + (py / h) * box.height];
  }, [x, y]);
}

const near = (a, b, tolerance) => Math.hypot(a[0] - b[0], a[1] - b[1]) <= tolerance;

test('en markör dras, ritningen följer, punkterna sparas och finns kvar efter omstart', async () => {
  await page.goto(`${service.url}/#kameror`);
  await openEditor(0);
  assert.equal(await page.getAttribute('#hand-dialog', 'data-source'), 'default');
  const before = await drawn();
  assert.equal(before.valid, 'true');
  assert.ok(near(before.wireEnd, before.points[0], 0.05), 'tråden 20|1 slutar i markör 1');

  // Drag marker 1 with the mouse in small steps, as a hand does.
  const from = await screenOf(before.points[0]);
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  const target = [from[0] + 40, from[1] + 25];
  await page.mouse.move(target[0], target[1], { steps: 8 });
  // The drawing follows while the button is still held.
  const during = await drawn();
  await page.mouse.up();
  assert.ok(!near(during.points[0], before.points[0], 10), `markören flyttades (${during.points[0]})`);
  const expected = await screenOf(during.points[0]);
  assert.ok(near(expected, target, 1.5), `markören ligger under musen (${expected} mot ${target})`);
  assert.ok(near(during.wireEnd, during.points[0], 0.05), 'tråden 20|1 följer markören');
  assert.ok(during.ring.some((p) => near(p, during.points[0], 0.05)), 'dubbelringen går genom markören');
  assert.ok(!before.ring.some((p) => near(p, during.points[0], 1)), 'dubbelringen är omritad');
  for (const i of [1, 2, 3]) assert.deepEqual(during.points[i], before.points[i], `markör ${i + 1} står still`);
  await screenshot(page, 'hand-dragged');

  // Marker 2 by touch: Chromium turns the touches into the same pointer events.
  const cdp = await page.context().newCDPSession(page);
  const start2 = await screenOf(during.points[1]);
  const end2 = [start2[0] - 30, start2[1] + 20];
  const touch = (type, [x, y]) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
  await touch('touchStart', start2);
  for (let s = 1; s <= 6; s += 1) await touch('touchMove', [start2[0] + ((end2[0] - start2[0]) * s) / 6, start2[1] + ((end2[1] - start2[1]) * s) / 6]);
  await touch('touchEnd', end2);
  const touched = await drawn();
  assert.ok(near(await screenOf(touched.points[1]), end2, 1.5), `markör 2 följde fingret (${touched.points[1]})`);
  assert.deepEqual(touched.points[0], during.points[0], 'markör 1 står kvar');
  during.points = touched.points;

  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/cameras/0/calibration-points') && r.request().method() === 'PUT'),
    page.click('#hand-save'),
  ]);
  assert.equal(response.status(), 200);
  await eventually(async () => !(await page.locator('#hand-dialog').isVisible()), 'redigeraren stängs');
  await eventually(async () => (await page.getAttribute('.camera[data-index="0"]', 'data-hand')) === 'true', 'kortet visar handpunkterna');
  const saved = (await service.request('GET', '/api/cameras/0/calibration-points')).data.points;
  assert.deepEqual(saved, during.points);

  // The open page keeps asking while the service is down.
  await watch.allow(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|ERR_FAILED|Failed to fetch|api\/events/, async () => {
    await service.stop();
    await service.start();
    await page.goto(`${service.url}/#kameror`);
  });
  await openEditor(0);
  assert.equal(await page.getAttribute('#hand-dialog', 'data-source'), 'saved');
  const after = await drawn();
  assert.deepEqual(after.points, saved);
  assert.ok(near(after.wireEnd, saved[0], 0.05), 'ritningen utgår från de sparade punkterna');

  // "Automatisk" drops them again.
  await page.click('#hand-automatic');
  await eventually(async () => (await page.getAttribute('.camera[data-index="0"]', 'data-hand')) === 'false', 'kortet visar automatisk kalibrering');
  assert.equal((await service.request('GET', '/api/cameras/0/calibration-points')).data.points, null);

  assert.deepEqual(watch.problems, [], 'inga konsolfel eller sidfel');
  assert.deepEqual(await watch.cspViolations(), [], 'inga CSP-överträdelser');
});
