// The page follows the service's event stream: a dart entered through the API
// by another program shows up without the page asking for the state; when the
// stream is refused (all places taken) the page polls, and it goes back to the
// stream once a place is free.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Service, launchBrowser, watchPage, eventually as eventuallyWithin } from './harness.mjs';

let service;
let browser;
let page;
let watch;
let stateRequests = 0;

const eventually = (check, what, timeout = 20000) => eventuallyWithin(check, what, timeout);

async function scores() {
  return page.$$eval('#scoreboard .player', (items) => items.map((li) => [
    li.querySelector('.player-name').textContent,
    Number(li.querySelector('.player-score').textContent),
  ]));
}

async function expectScores(expected) {
  await eventually(async () => {
    assert.deepEqual(await scores(), expected);
    return true;
  }, `poängen ${JSON.stringify(expected)}`);
}

const live = () => page.getAttribute('#connection', 'data-live');

// Another program's stream, held open until `close` is called.
function openStream(port) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/api/events' }, (response) => {
      response.resume();
      resolve({ status: response.statusCode, close: () => request.destroy() });
    });
    request.on('error', (error) => (error.code === 'ECONNRESET' ? null : reject(error)));
  });
}

before(async () => {
  service = new Service();
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  watch = watchPage(page);
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/state') stateRequests += 1;
  });
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.cleanup();
});

test('en pil från ett annat program syns via händelseströmmen, utan att sidan frågar', async () => {
  await page.goto(`${service.url}/`);
  await eventually(async () => (await live()) === 'stream', 'händelseströmmen');
  assert.equal((await service.request('POST', '/api/game/start', { players: ['Anna', 'Bertil'] })).status, 200);
  await expectScores([['Anna', 501], ['Bertil', 501]]);

  const asked = stateRequests;
  assert.equal((await service.request('POST', '/api/game/dart', { score: 'T20', source: 'manual' })).status, 200);
  await expectScores([['Anna', 441], ['Bertil', 501]]);
  // The journal view got the entry as well.
  await page.click('a[data-view="handelser"]');
  await eventually(async () => (await page.textContent('#journal')).includes('T20'), 'pilen i händelseloggen');
  await page.click('a[data-view="spel"]');
  assert.equal(stateRequests, asked, 'sidan ska inte ha frågat efter tillståndet medan strömmen var öppen');
  assert.equal(await live(), 'stream');
  assert.deepEqual(watch.problems.splice(0), []);
});

test('när strömmen nekas frågar sidan själv, och går tillbaka till strömmen', async () => {
  // All places taken by other programs (the page's own is freed once the
  // service sees it gone): the page's next stream is refused.
  await page.goto('about:blank');
  const others = [];
  while (others.length < 32) {
    const other = await openStream(service.port);
    if (other.status === 200) {
      others.push(other);
    } else {
      other.close();
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  await watch.allow(/api\/events|503|EventSource/i, async () => {
    await page.goto(`${service.url}/`);
    await eventually(async () => (await live()) === 'poll', 'reservläget');
    const asked = stateRequests;
    assert.equal((await service.request('POST', '/api/game/dart', { score: 'S5', source: 'manual' })).status, 200);
    await expectScores([['Anna', 436], ['Bertil', 501]]);
    assert.ok(stateRequests > asked, 'sidan ska ha frågat efter tillståndet');
  });

  for (const other of others) other.close();
  await eventually(async () => (await live()) === 'stream', 'händelseströmmen igen');
  assert.equal((await service.request('POST', '/api/game/dart', { score: 'D10', source: 'manual' })).status, 200);
  await expectScores([['Anna', 416], ['Bertil', 501]]);
  assert.deepEqual(watch.problems.splice(0), []);
});

test('när tjänsten stoppas visar sidan att kontakten är borta', async () => {
  await service.stop();
  await eventually(async () => (await page.textContent('#connection')) === 'Ingen kontakt', 'ingen kontakt');
  await eventually(async () => (await live()) === 'poll', 'reservläget');
});
