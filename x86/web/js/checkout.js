// Suggests a double-out finish for a remaining score with the darts left in
// the turn. Only a hint for the player; the game decides what counts.

const DOUBLE_PREFERENCE = [20, 16, 18, 12, 10, 8, 19, 17, 14, 15, 13, 11, 9, 6, 4, 7, 5, 3, 2, 1];
const GOOD_DOUBLES = new Set([20, 16, 18, 12, 10, 8]);
const TREBLES = [20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1];

function finishingDart(score, goodOnly = false) {
  if (score === 50) return goodOnly ? null : 'BULL';
  if (score >= 2 && score <= 40 && score % 2 === 0 && (!goodOnly || GOOD_DOUBLES.has(score / 2))) return `D${score / 2}`;
  return null;
}

// Low scores set up a double with a single; higher ones with a treble or the
// bull, preferring the usual doubles.
function twoDarts(score) {
  for (const d of DOUBLE_PREFERENCE) {
    const rest = score - 2 * d;
    if (rest >= 1 && rest <= 20) return [`S${rest}`, `D${d}`];
  }
  for (const goodOnly of [true, false]) {
    for (const t of TREBLES) {
      const finish = finishingDart(score - 3 * t, goodOnly);
      if (finish) return [`T${t}`, finish];
    }
    for (const [dart, value] of [['OUTER', 25], ['BULL', 50]]) {
      const finish = finishingDart(score - value, goodOnly);
      if (finish) return [dart, finish];
    }
  }
  return null;
}

export function suggestCheckout(score, dartsLeft) {
  if (!Number.isInteger(score) || score < 2 || score > 170 || dartsLeft < 1) return null;
  const one = finishingDart(score);
  if (one) return [one];
  if (dartsLeft >= 2) {
    const two = twoDarts(score);
    if (two) return two;
  }
  if (dartsLeft >= 3) {
    for (const t of TREBLES) {
      const rest = score - 3 * t;
      if (rest < 2) continue;
      const finish = finishingDart(rest) ? [finishingDart(rest)] : twoDarts(rest);
      if (finish) return [`T${t}`, ...finish];
    }
    const viaBull = score - 25 >= 2 ? twoDarts(score - 25) : null;
    if (viaBull) return ['OUTER', ...viaBull];
  }
  return null;
}
