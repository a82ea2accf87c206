// Game view: player setup, scoreboard, current turn, dart pad, undo,
// board-clear confirmation, recent turns and the last detection.
import { api } from './api.js';
import { h, setChildren, setText, show, dartLabel, cameraLabel, formatTime, formatNumber } from './dom.js';
import { suggestCheckout } from './checkout.js';

const MAX_PLAYERS = 8;
const NAMES_KEY = 'tavik.spelare';
const MULTIPLIERS = [
  { key: 'S', label: 'Singel' },
  { key: 'D', label: 'Dubbel' },
  { key: 'T', label: 'Trippel' },
];
const OUTCOME_LABELS = { scored: 'Poäng', bust: 'Bust', checkout: 'Utgång' };

function loadNames() {
  try {
    const saved = JSON.parse(localStorage.getItem(NAMES_KEY) || '[]');
    if (Array.isArray(saved)) return saved.filter((n) => typeof n === 'string').slice(0, MAX_PLAYERS);
  } catch (error) {
    // A broken saved list is just forgotten.
  }
  return [];
}

function saveNames(names) {
  try {
    localStorage.setItem(NAMES_KEY, JSON.stringify(names));
  } catch (error) {
    // Private windows may refuse storage; the names are only a convenience.
  }
}

function dartChip(dart) {
  return h('span', { class: dart.bust ? 'chip bust' : 'chip', title: `${dart.value} poäng` }, dartLabel(dart.notation));
}

export function createGameView(root, ctx) {
  let setupOpen = false;
  let multiplier = 'S';
  let sending = Promise.resolve();
  let resetArmedTimer = 0;
  let lastKeys = {};
  let savedNames = loadNames();
  let playerCount = Math.max(2, Math.min(MAX_PLAYERS, savedNames.length || 2));

  // ---------- setup ----------
  const countValue = h('output', { class: 'count-value', id: 'player-count', 'aria-live': 'polite' }, String(playerCount));
  const minus = h('button', { type: 'button', class: 'stepper', 'aria-label': 'Färre spelare', onclick: () => setCount(playerCount - 1) }, '−');
  const plus = h('button', { type: 'button', class: 'stepper', 'aria-label': 'Fler spelare', onclick: () => setCount(playerCount + 1) }, '+');
  const nameList = h('ol', { class: 'name-list' });
  const cancelSetup = h('button', { type: 'button', class: 'button secondary', onclick: () => { setupOpen = false; render(ctx.state); } }, 'Avbryt');
  const startButton = h('button', { type: 'submit', class: 'button primary large', id: 'start-game' }, 'Starta 501');
  const setupForm = h('form', { class: 'setup card', id: 'game-setup', onsubmit: onStart },
    h('h2', {}, 'Nytt 501-spel'),
    h('p', { class: 'muted' }, 'Dubbel ut. Välj 1–8 spelare i kastordning.'),
    h('div', { class: 'count-row' }, h('span', { class: 'count-label' }, 'Antal spelare'), minus, countValue, plus),
    nameList,
    h('div', { class: 'button-row' }, startButton, cancelSetup));

  function nameInputs() {
    return Array.from(nameList.querySelectorAll('input'));
  }

  function buildNameInputs() {
    const current = nameInputs().map((input) => input.value);
    current.forEach((value, i) => { savedNames[i] = value; });
    const items = [];
    for (let i = 0; i < playerCount; i += 1) {
      const id = `player-name-${i + 1}`;
      items.push(h('li', {},
        h('label', { for: id }, `Spelare ${i + 1}`),
        h('input', { id, type: 'text', maxlength: 32, autocomplete: 'off', placeholder: `Spelare ${i + 1}`, value: savedNames[i] || '' })));
    }
    setChildren(nameList, items);
    minus.disabled = playerCount <= 1;
    plus.disabled = playerCount >= MAX_PLAYERS;
    setText(countValue, playerCount);
  }

  function setCount(count) {
    playerCount = Math.max(1, Math.min(MAX_PLAYERS, count));
    buildNameInputs();
  }

  async function onStart(event) {
    event.preventDefault();
    const names = nameInputs().map((input) => input.value.trim());
    savedNames = names.slice();
    saveNames(names);
    startButton.disabled = true;
    const result = ctx.handleResult(await api.startGame(names));
    startButton.disabled = false;
    if (result.ok) {
      setupOpen = false;
      multiplier = 'S';
      updatePad(ctx.state);
    }
  }

  function openSetup(names) {
    if (names && names.length) {
      savedNames = names.slice(0, MAX_PLAYERS);
      playerCount = savedNames.length;
    }
    setupOpen = true;
    buildNameInputs();
    render(ctx.state);
    const first = nameInputs()[0];
    if (first) first.focus();
  }

  // ---------- turn & scoreboard ----------
  const turnTitle = h('h2', { class: 'turn-title', id: 'turn-title' });
  const turnRound = h('span', { class: 'turn-round', id: 'turn-round' });
  const turnDarts = h('ol', { class: 'turn-darts', id: 'turn-darts', 'aria-label': 'Turens pilar' });
  const turnTotal = h('div', { class: 'turn-total', id: 'turn-total' });
  const turnHint = h('div', { class: 'turn-hint', id: 'turn-hint' });
  const turnPanel = h('section', { class: 'turn card', 'aria-label': 'Aktuell tur' },
    h('div', { class: 'turn-head' }, turnTitle, turnRound), h('div', { class: 'turn-body' }, turnDarts, turnTotal), turnHint);

  const winnerName = h('div', { class: 'winner-name', id: 'winner-name' });
  const winnerBanner = h('section', { class: 'winner-banner card', id: 'winner', role: 'status' },
    h('div', { class: 'winner-label' }, 'Vinnare'), winnerName,
    h('div', { class: 'button-row' },
      h('button', { type: 'button', class: 'button primary large', id: 'play-again', onclick: playAgain }, 'Spela igen'),
      h('button', { type: 'button', class: 'button secondary large', onclick: () => openSetup(currentNames()) }, 'Nya spelare')));

  const scoreboard = h('ol', { class: 'scoreboard', id: 'scoreboard', 'aria-label': 'Poängtavla' });

  // ---------- dart pad ----------
  const clearButton = h('button', { type: 'button', class: 'clear-button', id: 'board-clear', onclick: onBoardClear },
    h('span', { class: 'clear-main' }, 'Tavlan är tom'),
    h('span', { class: 'clear-sub' }, 'Dra ut pilarna och tryck här för nästa spelare'));

  const multButtons = MULTIPLIERS.map((m) => h('button', {
    type: 'button', class: 'mult', dataset: { mult: m.key }, 'aria-pressed': m.key === multiplier ? 'true' : 'false',
    onclick: () => { multiplier = m.key; updatePadLabels(); },
  }, m.label));
  const numberButtons = [];
  for (let n = 1; n <= 20; n += 1) {
    numberButtons.push(h('button', { type: 'button', class: 'num', dataset: { number: String(n) }, onclick: () => submit(`${multiplier}${n}`) }, String(n)));
  }
  const specialButtons = [
    h('button', { type: 'button', class: 'num special', dataset: { score: 'OUTER' }, 'aria-label': 'OUTER', onclick: () => submit('OUTER') }, 'Outer 25'),
    h('button', { type: 'button', class: 'num special', dataset: { score: 'BULL' }, 'aria-label': 'BULL', onclick: () => submit('BULL') }, 'Bull 50'),
    h('button', { type: 'button', class: 'num special miss', dataset: { score: 'MISS' }, 'aria-label': 'MISS', onclick: () => submit('MISS') }, 'Miss'),
  ];
  const typed = h('input', {
    type: 'text', id: 'typed-dart', class: 'typed-dart', autocomplete: 'off', autocapitalize: 'characters', spellcheck: 'false',
    maxlength: 8, placeholder: 'T20, D16, 25 …', 'aria-label': 'Skriv en pil',
  });
  const typedForm = h('form', { class: 'typed-row', onsubmit: onTyped },
    typed, h('button', { type: 'submit', class: 'button secondary', id: 'typed-submit' }, 'Lägg till'));
  const pad = h('section', { class: 'pad card', id: 'dart-pad', 'aria-label': 'Mata in pil' },
    h('h2', { class: 'pad-title' }, 'Mata in pil'),
    h('div', { class: 'mult-row', role: 'group', 'aria-label': 'Multiplikator' }, multButtons),
    h('div', { class: 'num-grid' }, numberButtons),
    h('div', { class: 'special-row' }, specialButtons),
    typedForm);

  const undoButton = h('button', { type: 'button', class: 'button secondary', id: 'undo', onclick: onUndo }, 'Ångra senaste pil');
  const newGameButton = h('button', { type: 'button', class: 'button secondary', id: 'new-game', onclick: () => openSetup(currentNames()) }, 'Nytt spel');
  const resetButton = h('button', { type: 'button', class: 'button danger', id: 'reset-game', onclick: onReset }, 'Avsluta spelet');
  const actions = h('div', { class: 'actions' }, undoButton, newGameButton, resetButton);

  // ---------- detection ----------
  const engineBadge = h('span', { class: 'badge', id: 'engine-badge' });
  const detectionBody = h('div', { class: 'detection-body', id: 'last-detection' });
  const detectionCard = h('section', { class: 'detection card', 'aria-label': 'Senaste detektering' },
    h('div', { class: 'detection-head' }, h('h2', {}, 'Senaste detektering'), engineBadge), detectionBody);

  // ---------- history ----------
  const historyList = h('ol', { class: 'history-list', id: 'history' });
  const historyCard = h('section', { class: 'history card', 'aria-label': 'Senaste turer' }, h('h2', {}, 'Senaste turer'), historyList);

  const playArea = h('div', { class: 'game-layout', id: 'game-board' },
    h('div', { class: 'game-main' }, winnerBanner, turnPanel, scoreboard),
    h('div', { class: 'game-side' }, clearButton, pad, actions, detectionCard),
    historyCard);

  root.append(setupForm, playArea);
  buildNameInputs();

  function currentNames() {
    const game = ctx.state && ctx.state.game;
    return game && Array.isArray(game.players) ? game.players.map((p) => p.name) : [];
  }

  function submit(score) {
    // Darts go out one after another so quick taps keep their order.
    sending = sending.then(async () => {
      ctx.handleResult(await api.dart(score));
    });
    if (multiplier !== 'S') {
      multiplier = 'S';
      updatePadLabels();
    }
  }

  function onTyped(event) {
    event.preventDefault();
    const text = typed.value.trim();
    if (!text) return;
    typed.value = '';
    // The game knows every accepted form (T20, d16, 25, bull …) and explains a refusal.
    submit(text);
  }

  async function onUndo() {
    undoButton.disabled = true;
    await sending;
    ctx.handleResult(await api.undo());
  }

  async function onBoardClear() {
    clearButton.disabled = true;
    await sending;
    ctx.handleResult(await api.boardClear());
  }

  async function playAgain() {
    const names = currentNames();
    if (!names.length) { openSetup([]); return; }
    ctx.handleResult(await api.startGame(names));
  }

  async function onReset() {
    if (!resetButton.classList.contains('armed')) {
      resetButton.classList.add('armed');
      setText(resetButton, 'Tryck igen för att avsluta');
      clearTimeout(resetArmedTimer);
      resetArmedTimer = setTimeout(disarmReset, 4000);
      return;
    }
    disarmReset();
    ctx.handleResult(await api.resetGame());
  }

  function disarmReset() {
    clearTimeout(resetArmedTimer);
    resetButton.classList.remove('armed');
    setText(resetButton, 'Avsluta spelet');
  }

  function updatePadLabels() {
    for (const button of multButtons) button.setAttribute('aria-pressed', button.dataset.mult === multiplier ? 'true' : 'false');
    for (const button of numberButtons) {
      const n = button.dataset.number;
      setText(button, multiplier === 'S' ? n : `${multiplier}${n}`);
      button.setAttribute('aria-label', `${multiplier}${n}`);
    }
    pad.dataset.mult = multiplier;
  }

  function updatePad(state) {
    const game = state && state.game;
    const open = Boolean(game && game.status === 'playing' && !game.awaiting_clear);
    for (const control of [...numberButtons, ...specialButtons, ...multButtons, typed, typedForm.querySelector('button')]) control.disabled = !open;
    pad.classList.toggle('locked', !open);
  }

  function renderTurn(game) {
    const players = game.players || [];
    const active = players[game.active_player];
    const history = game.history || [];
    let darts = (game.current_turn && game.current_turn.darts) || [];
    let total = game.current_turn ? game.current_turn.total : 0;
    let title;
    let hint = '';
    const roundText = `Runda ${game.round}`;
    turnPanel.dataset.mode = 'playing';
    if (game.status === 'finished') {
      const last = history[0];
      title = 'Matchen är slut';
      if (last && last.outcome === 'checkout') {
        darts = last.darts;
        total = darts.reduce((sum, d) => sum + d.value, 0);
      }
      turnPanel.dataset.mode = 'finished';
    } else if (game.awaiting_clear && history.length) {
      const last = history[0];
      darts = last.darts;
      total = darts.reduce((sum, d) => sum + d.value, 0);
      title = last.outcome === 'bust' ? `Bust för ${last.player}` : `Tur klar för ${last.player}`;
      hint = active ? `Nästa: ${active.name} (${active.score} kvar)` : '';
      turnPanel.dataset.mode = last.outcome === 'bust' ? 'bust' : 'done';
    } else {
      title = active ? `${active.name} kastar` : '';
      const left = 3 - darts.length;
      const route = active ? suggestCheckout(active.score, left) : null;
      if (route) hint = `Utgång: ${route.map(dartLabel).join(' · ')}`;
    }
    setText(turnTitle, title);
    setText(turnRound, roundText);
    const slots = [];
    for (let i = 0; i < 3; i += 1) {
      const dart = darts[i];
      slots.push(dart
        ? h('li', { class: dart.bust ? 'slot filled bust' : 'slot filled' },
          h('span', { class: 'slot-score' }, dartLabel(dart.notation)),
          h('span', { class: 'slot-value' }, dart.bust ? 'Bust' : `${dart.value} p`))
        : h('li', { class: 'slot empty' }, h('span', { class: 'slot-score' }, '–'), h('span', { class: 'slot-value' }, `Pil ${i + 1}`)));
    }
    setChildren(turnDarts, slots);
    setChildren(turnTotal, h('span', { class: 'total-label' }, 'Summa'), h('span', { class: 'total-value' }, String(total)));
    setText(turnHint, hint);
    show(turnHint, Boolean(hint));
  }

  function lastTurnOf(game, index) {
    return (game.history || []).find((turn) => turn.player_index === index);
  }

  function renderScoreboard(game) {
    const players = game.players || [];
    scoreboard.dataset.count = String(players.length);
    setChildren(scoreboard, players.map((player, index) => {
      const last = lastTurnOf(game, index);
      let lastText = 'Inga kast än';
      if (last) {
        const scored = last.start_score - last.end_score;
        lastText = last.outcome === 'bust' ? 'Senast: bust' : `Senast: ${scored}`;
      }
      const classes = ['player'];
      if (player.active) classes.push('active');
      if (player.winner) classes.push('winner');
      return h('li', { class: classes.join(' '), dataset: { index: String(index) }, 'aria-current': player.active ? 'true' : null },
        h('div', { class: 'player-name' }, player.name),
        h('div', { class: 'player-score' }, String(player.score)),
        h('div', { class: 'player-last' }, player.winner ? 'Vinnare!' : lastText));
    }));
  }

  function renderHistory(game) {
    const history = game.history || [];
    if (!history.length) {
      setChildren(historyList, h('li', { class: 'muted empty-note' }, 'Inga turer än.'));
      return;
    }
    setChildren(historyList, history.map((turn) => h('li', { class: `history-item ${turn.outcome}` },
      h('span', { class: 'history-round' }, `R${turn.round}`),
      h('span', { class: 'history-player' }, turn.player),
      h('span', { class: 'history-darts' }, turn.darts.map(dartChip)),
      h('span', { class: 'history-scores' }, `${turn.start_score} → ${turn.end_score}`),
      h('span', { class: 'history-outcome' }, OUTCOME_LABELS[turn.outcome] || turn.outcome))));
  }

  function renderDetection(engine) {
    const running = Boolean(engine && engine.running);
    // With the cameras scoring, what they saw matters more than the pad.
    playArea.classList.toggle('engine-on', running);
    setText(engineBadge, running ? 'Dartmotorn kör' : 'Dartmotorn stoppad');
    engineBadge.dataset.state = running ? 'on' : 'off';
    const detection = engine && engine.last_detection;
    if (!detection) {
      setChildren(detectionBody, h('p', { class: 'muted' }, running ? 'Väntar på första pilen …' : 'Ingen detektering än. Kalibrera kamerorna för automatisk poängräkning.'));
      return;
    }
    const confidence = Math.round(Number(detection.confidence) * 100);
    setChildren(detectionBody,
      h('div', { class: 'detection-score' }, dartLabel(detection.score)),
      h('dl', { class: 'facts' },
        h('dt', {}, 'Säkerhet'), h('dd', {}, `${confidence} %`),
        h('dt', {}, 'Kamera'), h('dd', {}, cameraLabel(detection.camera)),
        h('dt', {}, 'Tid'), h('dd', {}, `${formatTime(detection.timestamp)} (${formatNumber(detection.processing_time, 0)} ms)`)));
  }

  // Rebuilding only what changed keeps focus and hover stable between polls.
  function changed(key, value) {
    const text = JSON.stringify(value);
    if (lastKeys[key] === text) return false;
    lastKeys[key] = text;
    return true;
  }

  function render(state) {
    if (!state) return;
    const game = state.game || {};
    const idle = !game.status || game.status === 'idle' || !(game.players || []).length;
    const showSetup = idle || setupOpen;
    show(setupForm, showSetup);
    show(playArea, !showSetup);
    show(cancelSetup, !idle);
    if (showSetup) {
      document.title = 'Tavik – 501';
      return;
    }

    const finished = game.status === 'finished';
    const activePlayer = (game.players || [])[game.active_player];
    document.title = !finished && activePlayer ? `${activePlayer.name} ${activePlayer.score} – Tavik` : 'Tavik – 501';
    show(winnerBanner, finished);
    if (finished) {
      const winner = (game.players || [])[game.winner];
      setText(winnerName, winner ? `${winner.name} vann!` : 'Matchen är slut');
    }
    if (changed('turn', [game.current_turn, game.history && game.history[0], game.status, game.awaiting_clear, game.players, game.round])) renderTurn(game);
    if (changed('players', [game.players, game.history])) renderScoreboard(game);
    if (changed('history', game.history)) renderHistory(game);
    if (changed('engine', state.engine)) renderDetection(state.engine);

    const awaiting = game.status === 'playing' && game.awaiting_clear;
    show(clearButton, awaiting);
    clearButton.disabled = false;
    show(pad, !finished && !awaiting);
    undoButton.disabled = !game.can_undo;
    updatePad(state);
  }

  updatePadLabels();

  return {
    render,
    enter() { lastKeys = {}; },
    leave() { disarmReset(); },
  };
}
