// Plays a manual two-player 501 game through the web page against the real
// service: a bust, an undo, board clears, a refused dart and a checkout;
// then the journal, a service restart and the phone layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Service, launchBrowser, watchPage, horizontalOverflow, screenshot, openView, LAPTOP, PHONE, eventually as eventuallyWithin } from './harness.mjs';

let service;
let browser;
let page;
let watch;

const eventually = (check, what, timeout = 10000) => eventuallyWithin(check, what, timeout);

async function clickAndWait(selector, apiPath) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(apiPath) && r.request().method() === 'POST'),
    page.click(selector),
  ]);
  return response;
}

// Enters a dart with the pad the way a player would.
async function throwDart(notation) {
  if (['MISS', 'OUTER', 'BULL'].includes(notation)) return clickAndWait(`#dart-pad [data-score="${notation}"]`, '/api/game/dart');
  const mult = notation[0];
  await page.click(`#dart-pad .mult[data-mult="${mult}"]`);
  return clickAndWait(`#dart-pad .num[data-number="${notation.slice(1)}"]`, '/api/game/dart');
}

async function scoreboard() {
  return page.$$eval('#scoreboard .player', (items) => items.map((li) => ({
    name: li.querySelector('.player-name').textContent,
    score: Number(li.querySelector('.player-score').textContent),
    active: li.classList.contains('active'),
    winner: li.classList.contains('winner'),
  })));
}

async function expectScores(anna, bertil, activeName) {
  await eventually(async () => {
    const board = await scoreboard();
    assert.deepEqual(board.map((p) => [p.name, p.score]), [['Anna', anna], ['Bertil', bertil]]);
    if (activeName !== undefined) assert.deepEqual(board.filter((p) => p.active).map((p) => p.name), activeName ? [activeName] : []);
    return true;
  }, `poäng Anna ${anna}, Bertil ${bertil}`);
}

async function turnDarts() {
  return page.$$eval('#turn-darts .slot.filled .slot-score', (els) => els.map((el) => el.textContent));
}

async function expectNotice(text, kind) {
  await eventually(async () => {
    const notice = page.locator('#notice');
    assert.equal(await notice.isVisible(), true);
    assert.equal(await notice.textContent(), text);
    if (kind) assert.equal(await notice.getAttribute('data-kind'), kind);
    return true;
  }, `meddelandet "${text}"`);
}

async function clearBoard() {
  await eventually(() => page.locator('#board-clear').isVisible(), 'knappen "Tavlan är tom"');
  assert.equal(await page.locator('#dart-pad').isVisible(), false, 'pilknapparna ska vara dolda tills tavlan är tom');
  await clickAndWait('#board-clear', '/api/game/board-clear');
  await expectNotice('Tavlan är redo för nästa spelare', 'success');
  await eventually(async () => !(await page.locator('#board-clear').isVisible()) && page.locator('#dart-pad').isVisible(), 'pilknapparna igen');
}

async function playTurn(darts) {
  for (const dart of darts) await throwDart(dart);
}

async function assertClean(step) {
  const problems = watch.problems.splice(0);
  assert.deepEqual(problems, [], `konsolfel eller sidfel efter ${step}`);
  assert.deepEqual(await watch.cspViolations(), [], `CSP-överträdelser efter ${step}`);
}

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

test('sidan laddas under tjänstens säkerhetspolicy', async () => {
  const response = await page.goto(`${service.url}/`);
  assert.equal(response.status(), 200);
  const csp = response.headers()['content-security-policy'] || '';
  assert.match(csp, /script-src 'self'/);
  assert.match(csp, /style-src 'self'/);
  await eventually(async () => (await page.textContent('#connection')) === 'Ansluten', 'anslutning');
  assert.equal(await page.locator('#game-setup').isVisible(), true);
  assert.equal(await page.getAttribute('html', 'lang'), 'sv');
  // The stylesheet really applied (it would be blocked if served or linked wrongly).
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(14, 18, 22)');
  await screenshot(page, 'spel-start-laptop');
  await assertClean('start');
});

test('ett manuellt parti med bust, ångra, tom tavla och utgång', async () => {
  await page.fill('#player-name-1', 'Anna');
  await page.fill('#player-name-2', 'Bertil');
  await clickAndWait('#start-game', '/api/game/start');
  await expectNotice('501-spelet har startat', 'success');
  await expectScores(501, 501, 'Anna');
  assert.equal(await page.textContent('#turn-title'), 'Anna kastar');
  assert.equal(await page.textContent('#turn-round'), 'Runda 1');
  assert.equal(await page.locator('#undo').isDisabled(), true);

  // Round 1: Anna scores 180.
  await throwDart('T20');
  await expectNotice('T20 registrerad');
  await eventually(async () => (await page.textContent('#turn-total .total-value')) === '60', 'summa 60');
  await throwDart('T20');
  await throwDart('T20');
  await expectNotice('Tur klar – ta bort pilarna');
  await expectScores(321, 501, 'Bertil');
  assert.equal(await page.textContent('#turn-title'), 'Tur klar för Anna');
  assert.deepEqual(await turnDarts(), ['T20', 'T20', 'T20']);
  await clearBoard();

  // Bertil mistypes T5, undoes it and enters T19.
  await throwDart('T20');
  await throwDart('T5');
  await expectScores(321, 426, 'Bertil');
  assert.deepEqual(await turnDarts(), ['T20', 'T5']);
  await clickAndWait('#undo', '/api/game/undo');
  await expectNotice('Senaste kastet ångrades', 'success');
  await expectScores(321, 441, 'Bertil');
  await eventually(async () => JSON.stringify(await turnDarts()) === '["T20"]', 'bara T20 kvar i turen');
  await throwDart('T19');
  await throwDart('S20');
  await expectScores(321, 364, 'Anna');
  await clearBoard();
  assert.equal(await page.textContent('#turn-round'), 'Runda 2');

  // Round 2.
  await playTurn(['T20', 'T20', 'T20']);
  await expectScores(141, 364, 'Bertil');
  await clearBoard();
  // Typed darts: the game refuses a treble bull and says why; "m" is a miss.
  await watch.allow(/status of 409/, async () => {
    await page.fill('#typed-dart', 't25');
    const [refused] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/game/dart')),
      page.press('#typed-dart', 'Enter'),
    ]);
    assert.equal(refused.status(), 409);
    await expectNotice('Ogiltigt kast: t25', 'error');
  });
  await page.fill('#typed-dart', 'm');
  await clickAndWait('#typed-submit', '/api/game/dart');
  await expectNotice('MISS registrerad', 'success');
  assert.equal(await page.inputValue('#typed-dart'), '');
  await playTurn(['OUTER', 'BULL']);
  await expectScores(141, 289, 'Anna');
  await eventually(async () => JSON.stringify(await turnDarts()) === '["Miss","Outer","Bull"]', 'Miss, Outer, Bull');

  await clearBoard();

  // Another client (a second phone) enters Anna's darts before this page
  // has seen them: the page's own dart is refused and the refusal shown.
  // Without its event stream the page only polls, and the polls are held.
  await page.route('**/api/events', (route) => route.abort());
  const held = [];
  await watch.allow(/status of 409|ERR_FAILED|api\/events/, async () => {
    await page.reload();
    await eventually(async () => (await page.getAttribute('#connection', 'data-live')) === 'poll', 'reservläget');
    await expectScores(141, 289, 'Anna');
    await page.route('**/api/state', (route) => { held.push(route); });
    for (const score of ['T20', 'T20', 'S1']) {
      assert.equal((await service.request('POST', '/api/game/dart', { score })).status, 200);
    }
    const response = await throwDart('S1');
    assert.equal(response.status(), 409);
    await expectNotice('Ta bort pilarna och bekräfta att tavlan är tom', 'error');
    await page.unroute('**/api/events');
  });
  await page.unroute('**/api/state');
  for (const route of held) await route.continue().catch(() => {});
  await expectScores(20, 289, 'Bertil');
  assert.equal(await page.locator('#board-clear').isVisible(), true);
  // Undo the other client's last dart so Anna can bust from 21 herself.
  await clickAndWait('#undo', '/api/game/undo');
  await expectScores(21, 289, 'Anna');
  await eventually(async () => JSON.stringify(await turnDarts()) === '["T20","T20"]', 'T20, T20 i turen');
  assert.equal(await page.locator('#dart-pad').isVisible(), true);

  // Bust: 21 - 60 goes below zero.
  await throwDart('T20');
  await expectNotice('Bust – turens poäng återställdes');
  await expectScores(141, 289, 'Bertil');
  assert.equal(await page.textContent('#turn-title'), 'Bust för Anna');
  assert.equal(await page.locator('#turn-darts .slot.bust').count(), 1);
  const bustRow = page.locator('#history .history-item').first();
  assert.match(await bustRow.textContent(), /Anna.*141 → 141.*Bust/);
  await clearBoard();
  await playTurn(['S1', 'S1', 'S1']);
  await expectScores(141, 286, 'Anna');
  await clearBoard();

  // Round 4: checkout 141 = T20 T19 D12.
  await eventually(async () => (await page.textContent('#turn-hint')).startsWith('Utgång:'), 'utgångsförslag');
  await throwDart('T20');
  await throwDart('T19');
  await throwDart('D12');
  await expectNotice('Anna vann med D12', 'success');
  await eventually(() => page.locator('#winner').isVisible(), 'vinnarrutan');
  assert.equal(await page.textContent('#winner-name'), 'Anna vann!');
  const board = await scoreboard();
  assert.deepEqual(board.map((p) => [p.name, p.score, p.winner, p.active]), [['Anna', 0, true, false], ['Bertil', 286, false, false]]);
  assert.equal(await page.locator('#dart-pad').isVisible(), false);
  assert.match(await page.locator('#history .history-item').first().textContent(), /Anna.*141 → 0.*Utgång/);

  const state = await service.state();
  assert.equal(state.game.status, 'finished');
  assert.equal(state.game.winner, 0);
  await screenshot(page, 'spel-vinst-laptop');
  await assertClean('partiet');
});

test('händelseloggen visar partiet, nyaste först', async () => {
  await openView(page, 'handelser');
  await eventually(() => page.locator('#journal .journal-item').first().isVisible(), 'händelser');
  const messages = await page.$$eval('#journal .journal-message', (els) => els.map((el) => el.textContent));
  assert.equal(messages[0], 'Anna vann med D12');
  for (const text of ['Bust – turens poäng återställdes', 'Senaste kastet ångrades', 'Tavlan är redo för nästa spelare', '501-spelet har startat']) {
    assert.ok(messages.includes(text), `saknar "${text}" i loggen`);
  }
  assert.ok(messages.indexOf('Bust – turens poäng återställdes') < messages.indexOf('Senaste kastet ångrades'), 'nyaste ska stå först');
  const refused = page.locator('#journal .journal-item', { hasText: 'Ta bort pilarna och bekräfta att tavlan är tom' }).first();
  assert.match(await refused.locator('.journal-summary').textContent(), /S1.*avvisad/);
  await screenshot(page, 'handelser-laptop');
  await assertClean('händelseloggen');
});

test('ny match med samma spelare och telefonlayout', async () => {
  await openView(page, 'spel');
  await clickAndWait('#play-again', '/api/game/start');
  await expectScores(501, 501, 'Anna');
  await throwDart('T20');
  await page.setViewportSize(PHONE);
  for (const view of ['spel', 'kameror', 'handelser']) {
    await openView(page, view);
    await page.waitForTimeout(300);
    assert.ok(await horizontalOverflow(page) <= 0, `vyn ${view} ska inte behöva rullas i sidled på en telefon`);
    await screenshot(page, `${view}-telefon`);
  }
  await openView(page, 'spel');
  // Finger-sized buttons: at least 40 CSS pixels high on the phone.
  const heights = await page.$$eval('#dart-pad button', (buttons) => buttons.map((b) => b.getBoundingClientRect().height));
  assert.ok(Math.min(...heights) >= 40, `för små knappar: ${Math.min(...heights)}`);
  const scoreSize = await page.$eval('#scoreboard .player-score', (el) => parseFloat(getComputedStyle(el).fontSize));
  assert.ok(scoreSize >= 44, `poängen ska vara stora även på telefon (${scoreSize}px)`);
  await page.setViewportSize(LAPTOP);
  const bigScore = await page.$eval('#scoreboard .player-score', (el) => parseFloat(getComputedStyle(el).fontSize));
  assert.ok(bigScore >= 90, `poängen ska gå att läsa på två meters håll (${bigScore}px)`);
  await assertClean('telefonlayouten');
});

test('senaste detekteringen visas med sin säkerhet', async () => {
  await openView(page, 'spel');
  assert.match(await page.textContent('#last-detection'), /Ingen detektering än/);
  assert.equal(await page.textContent('#engine-badge'), 'Dartmotorn stoppad');
  // The camera engine's document, as the processing loop stores it, laid
  // into the real state answer.
  const detection = { camera: 1, confidence: 0.95, position: { x: 612.5, y: 301.25 }, processing_time: 14, score: 'D16', timestamp: Date.now() };
  await page.route('**/api/state', async (route) => {
    const response = await route.fetch();
    const state = await response.json();
    state.engine = { last_detection: detection, running: true };
    await route.fulfill({ response, json: state });
  });
  // Without its event stream the page polls the state answer laid out above.
  await page.route('**/api/events', (route) => route.abort());
  await watch.allow(/ERR_FAILED|api\/events/, async () => {
    await page.reload();
    await eventually(async () => (await page.textContent('#engine-badge')) === 'Dartmotorn kör', 'dartmotorn kör');
  });
  await eventually(async () => (await page.textContent('#last-detection .detection-score')) === 'D16', 'detekteringen D16');
  const facts = await page.$$eval('#last-detection dd', (els) => els.map((el) => el.textContent));
  assert.equal(facts[0], '95 %');
  assert.equal(facts[1], 'Kamera 2');
  assert.match(facts[2], /14 ms/);
  await page.unroute('**/api/state');
  await page.unroute('**/api/events');
  await eventually(async () => (await page.textContent('#engine-badge')) === 'Dartmotorn stoppad', 'tillbaka till tjänstens läge');
  await eventually(async () => (await page.getAttribute('#connection', 'data-live')) === 'stream', 'händelseströmmen igen');
  await assertClean('detekteringen');
});

test('sidan klarar att tjänsten startas om', async () => {
  await openView(page, 'spel');
  await watch.allow(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|Failed to fetch/, async () => {
    await service.stop();
    await eventually(() => page.locator('#offline').isVisible(), 'varning om bruten anslutning');
    assert.equal(await page.textContent('#connection'), 'Ingen kontakt');
    await service.start();
    await eventually(async () => (await page.textContent('#connection')) === 'Ansluten', 'återansluten', 15000);
  });
  assert.equal(await page.locator('#offline').isVisible(), false);
  // A restarted service has no game: the page offers a new one by itself.
  await eventually(() => page.locator('#game-setup').isVisible(), 'spelinställningen efter omstart');
  assert.equal(await page.inputValue('#player-name-1'), 'Anna');
  await assertClean('omstarten');
});
