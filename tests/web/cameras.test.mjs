// The camera view against the real service running on the simulator's three
// videos: live snapshots, overlay, zoom and pan, a calibration to its ready
// message, the dart engine and a change of sources.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, launchBrowser, watchPage, simulatorVideos, screenshot, openView, eventually as eventuallyWithin } from './harness.mjs';

const CALIBRATION_TIMEOUT_MS = 240000;

let service;
let browser;
let page;
let watch;
let videos;
const snapshotRequests = [];

const eventually = (check, what, timeout = 15000) => eventuallyWithin(check, what, timeout);

async function expectNotice(text, kind) {
  await eventually(async () => {
    assert.equal(await page.locator('#notice').isVisible(), true);
    assert.equal(await page.textContent('#notice'), text);
    if (kind) assert.equal(await page.getAttribute('#notice', 'data-kind'), kind);
    return true;
  }, `meddelandet "${text}"`);
}

async function frames(index) {
  return Number(await page.getAttribute(`.camera[data-index="${index}"]`, 'data-frames') || 0);
}

async function assertClean(step) {
  const problems = watch.problems.splice(0);
  assert.deepEqual(problems, [], `konsolfel eller sidfel efter ${step}`);
  assert.deepEqual(await watch.cspViolations(), [], `CSP-överträdelser efter ${step}`);
}

// Moves a slider the way a user's drag ends: input events, then change.
async function setSlider(selector, value) {
  await page.$eval(selector, (input, v) => {
    input.value = String(v);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

before(async () => {
  videos = simulatorVideos();
  service = new Service({ cams: videos });
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  watch = watchPage(page);
  page.on('request', (request) => {
    const url = new URL(request.url());
    const match = url.pathname.match(/^\/api\/cameras\/(\d)\/snapshot\.jpg$/);
    if (match) snapshotRequests.push({ index: Number(match[1]), overlay: url.searchParams.get('overlay') });
  });
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.cleanup();
});

test('kameravyn visar tre levande bilder och de valda källorna', async () => {
  await page.goto(`${service.url}/#kameror`);
  for (const index of [0, 1, 2]) {
    // Several pictures per camera: the snapshot keeps refreshing.
    await eventually(async () => (await frames(index)) >= 3, `tre bilder från kamera ${index + 1}`);
    const size = await page.$eval(`.camera[data-index="${index}"] img.snapshot`, (img) => [img.naturalWidth, img.naturalHeight]);
    assert.ok(size[0] >= 320 && size[1] > 0, `kamera ${index + 1} visar en bild (${size})`);
    await eventually(async () => (await page.textContent(`.camera[data-index="${index}"] .badge`)) === 'Online', `kamera ${index + 1} online`);
    await eventually(async () => (await page.inputValue(`#source-${index}`)) === videos[index], `källan för kamera ${index + 1}`);
  }
  const before = await frames(0);
  await page.waitForTimeout(1500);
  assert.ok(await frames(0) >= before + 2, 'bilden uppdateras flera gånger per sekund');
  await assertClean('kameravyn');
});

test('kalibreringsöverlägg, zoom och panorering inom sina gränser', async () => {
  assert.deepEqual(await page.$eval('#zoom-0', (el) => [el.min, el.max]), ['1', '4']);
  assert.deepEqual(await page.$eval('#pan_x-0', (el) => [el.min, el.max]), ['-1', '1']);
  assert.deepEqual(await page.$eval('#pan_y-0', (el) => [el.min, el.max]), ['-1', '1']);

  await page.uncheck('#overlay-1');
  let mark = snapshotRequests.length;
  await eventually(() => snapshotRequests.slice(mark).some((r) => r.index === 1 && r.overlay === '0'), 'bild utan överlägg');
  await page.check('#overlay-1');
  mark = snapshotRequests.length;
  await eventually(() => snapshotRequests.slice(mark).some((r) => r.index === 1 && r.overlay === '1'), 'bild med överlägg');

  let [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/cameras/0/view') && r.request().method() === 'PUT'),
    setSlider('#zoom-0', 2),
  ]);
  assert.equal(response.status(), 200);
  assert.deepEqual(response.request().postDataJSON(), { zoom: 2, pan_x: 0, pan_y: 0 });
  await expectNotice('Kamerautsikt uppdaterad', 'success');
  assert.equal(await page.textContent('output[for="zoom-0"]'), '2,0×');
  [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/cameras/0/view')),
    setSlider('#pan_x-0', -0.5),
  ]);
  assert.deepEqual(response.request().postDataJSON(), { zoom: 2, pan_x: -0.5, pan_y: 0 });
  let state = await service.state();
  assert.deepEqual(state.cameras.cameras[0].view, { pan_x: -0.5, pan_y: 0, zoom: 2 });
  assert.equal(await page.textContent('output[for="pan_x-0"]'), '−0,50');

  [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/cameras/0/view')),
    page.click('.camera[data-index="0"] button:has-text("Återställ vy")'),
  ]);
  assert.equal(response.status(), 200);
  state = await service.state();
  assert.deepEqual(state.cameras.cameras[0].view, { pan_x: 0, pan_y: 0, zoom: 1 });
  await eventually(async () => (await page.inputValue('#zoom-0')) === '1', 'zoomreglaget tillbaka på 1');
  await assertClean('zoom och panorering');
});

// The videos show darts being thrown; calibrate while the board is empty:
// shortly before the scene loops or right after. The capture starts past the
// lead-in, so camera 1's n-th frame shows scene time (n - 1) / fps.
async function waitForEmptyBoard() {
  const truth = JSON.parse(fs.readFileSync(path.join(path.dirname(videos[0]), 'truth.json'), 'utf8'));
  await eventually(async () => {
    const state = await service.state();
    const sequence = Number(state.cameras.cameras[0].sequence) || 0;
    const scene = (Math.max(sequence - 1, 0) / truth.fps) % truth.duration_s;
    return scene >= truth.duration_s - 4.0 || scene < 1.0;
  }, 'tom tavla i videorna', 120000);
}

test('kalibrering till klart-meddelandet och dartmotorn', { timeout: CALIBRATION_TIMEOUT_MS + 180000 }, async () => {
  await waitForEmptyBoard();
  await page.click('#start-calibration');
  await expectNotice('Kalibrering startad', 'success');
  // Wait for the end of the calibration, and stop at once on a failure.
  const deadline = Date.now() + CALIBRATION_TIMEOUT_MS;
  let calibState = '';
  while (Date.now() < deadline) {
    calibState = await page.getAttribute('#calibration-state', 'data-state');
    if (calibState === 'ready' || calibState === 'error') break;
    await page.waitForTimeout(250);
  }
  const calibMessage = await page.textContent('#calibration-message');
  if (calibState === 'error') await screenshot(page, 'kameror-kalibreringsfel-laptop');
  assert.equal(calibMessage, 'Alla kameror är kalibrerade', `kalibreringen slutade i läget "${calibState}"`);
  assert.equal(await page.textContent('#calibration-state'), 'Kalibrerad');
  assert.equal(await page.isDisabled('#start-calibration'), false);
  await eventually(async () => (await page.$$eval('.camera-calibration dd[data-field="valid"]', (els) => els.map((el) => el.textContent))).join() === 'ja,ja,ja',
    'alla tre kamerorna giltiga');
  const oriented = await page.$$eval('.camera-calibration dd[data-field="oriented"]', (els) => els.map((el) => el.textContent));
  assert.ok(oriented.includes('ja'), 'minst en kamera hittar 20-segmentet');
  const positions = await page.$$eval('.camera-calibration dd[data-field="position"]', (els) => els.map((el) => el.textContent));
  for (const position of positions) assert.ok(['Övre', 'Mitten', 'Nedre', 'Okänd'].includes(position), position);
  // The engine starts by itself after a successful calibration.
  await eventually(async () => (await page.textContent('#engine-state')) === 'Kör', 'dartmotorn kör');
  await page.waitForTimeout(800);
  await screenshot(page, 'kameror-kalibrerad-laptop');

  await page.click('#engine-stop');
  await expectNotice('Dartmotorn stoppades', 'success');
  await eventually(async () => (await page.textContent('#engine-state')) === 'Stoppad', 'dartmotorn stoppad');
  await page.click('#engine-start');
  await expectNotice('Dartmotorn kör', 'success');
  await eventually(async () => (await page.textContent('#engine-state')) === 'Kör', 'dartmotorn kör igen');
  const state = await service.state();
  assert.equal(state.engine.running, true);
  assert.equal(state.calibration.state, 'ready');

  await openView(page, 'handelser');
  const success = page.locator('#journal .journal-item', { hasText: 'Kalibreringen lyckades' }).first();
  await eventually(() => success.isVisible(), 'kalibreringen i händelseloggen');
  assert.match(await success.locator('.journal-summary').textContent(), /3 av 3 kameror hittade tavlan/);
  await openView(page, 'kameror');
  await assertClean('kalibreringen');
});

test('byte av kamerakällor med en saknad källa', async () => {
  await page.selectOption('#source-2', '');
  await watch.allow(/status of 409/, async () => {
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/cameras') && r.request().method() === 'PUT'),
      page.click('#apply-sources'),
    ]);
    assert.equal(response.status(), 409);
    assert.deepEqual(response.request().postDataJSON(), { sources: [videos[0], videos[1], ''] });
    const message = (await response.json()).message;
    await expectNotice(message, 'error');
  });
  await eventually(async () => (await page.textContent('.camera[data-index="2"] .badge')) === 'Offline', 'kamera 3 offline');
  await eventually(async () => (await page.textContent('#calibration-message')) === 'Kamerorna ändrades – kalibrera igen', 'kalibreringen släpps');
  assert.equal(await page.textContent('#engine-state'), 'Stoppad');

  await page.selectOption('#source-2', videos[2]);
  await page.click('#apply-sources');
  await expectNotice('Tre kameror är anslutna', 'success');
  await eventually(async () => (await page.textContent('.camera[data-index="2"] .badge')) === 'Online', 'kamera 3 online igen');
  await assertClean('källbytet');
});
