// Talks to the Tavik service. Every call resolves (never rejects) with
// { ok, status, data, message } so views only deal with one shape.

// Generous: while the board is being analysed the service answers only when
// the analysis is done, which can take many seconds on a busy machine.
const REQUEST_TIMEOUT_MS = 30000;

export async function request(method, path, body) {
  const options = { method, cache: 'no-store', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  options.signal = controller.signal;
  let response;
  try {
    response = await fetch(path, options);
  } catch (error) {
    clearTimeout(timer);
    return { ok: false, status: 0, data: null, message: 'Ingen kontakt med Tavik-tjänsten' };
  }
  let data = null;
  try {
    data = await response.json();
  } catch (error) {
    data = null;
  } finally {
    clearTimeout(timer);
  }
  let message = data && typeof data.message === 'string' ? data.message : '';
  if (!message && !response.ok) message = describeStatus(response.status);
  return { ok: response.ok, status: response.status, data, message };
}

function describeStatus(status) {
  if (status === 404) return 'Funktionen finns inte i den här versionen av tjänsten';
  if (status === 413) return 'Förfrågan är för stor';
  if (status >= 500) return `Serverfel (${status})`;
  return `Tjänsten svarade med status ${status}`;
}

export const api = {
  state: () => request('GET', '/api/state'),
  startGame: (players) => request('POST', '/api/game/start', { players }),
  dart: (score) => request('POST', '/api/game/dart', { score, source: 'manual' }),
  undo: () => request('POST', '/api/game/undo'),
  boardClear: () => request('POST', '/api/game/board-clear'),
  resetGame: () => request('POST', '/api/game/reset'),
  availableCameras: () => request('GET', '/api/cameras/available'),
  configureCameras: (sources) => request('PUT', '/api/cameras', { sources }),
  setView: (index, view) => request('PUT', `/api/cameras/${index}/view`, view),
  setCalibrationPoints: (index, points) => request('PUT', `/api/cameras/${index}/calibration-points`, { points }),
  clearCalibrationPoints: (index) => request('DELETE', `/api/cameras/${index}/calibration-points`),
  startCalibration: () => request('POST', '/api/calibration/start'),
  startEngine: () => request('POST', '/api/engine/start'),
  stopEngine: () => request('POST', '/api/engine/stop'),
};

export function snapshotUrl(index, overlay, width) {
  return `/api/cameras/${index}/snapshot.jpg?overlay=${overlay ? 1 : 0}&width=${width}&t=${Date.now()}`;
}
