// Token lifetimes: whole seconds from 1 to 7 days, shown in readable units.

export const kMinSeconds = 1;
export const kMaxSeconds = 7 * 86400;

const kUnits = [
  { seconds: 86400, one: 'day', many: 'days' },
  { seconds: 3600, one: 'hour', many: 'hours' },
  { seconds: 60, one: 'minute', many: 'minutes' },
  { seconds: 1, one: 'second', many: 'seconds' },
];

// "1 day 2 hours 30 seconds"; "0 seconds" for 0. Non-integers are shown raw.
export function describeSeconds(seconds) {
  if (!Number.isInteger(seconds) || seconds < 0) return String(seconds);
  if (seconds === 0) return '0 seconds';
  const parts = [];
  let rest = seconds;
  for (const unit of kUnits) {
    const count = Math.floor(rest / unit.seconds);
    if (count > 0) parts.push(`${count} ${count === 1 ? unit.one : unit.many}`);
    rest -= count * unit.seconds;
  }
  return parts.join(' ');
}

// The largest unit in which `seconds` is a whole number: {value, unit}.
export function largestWholeUnit(seconds) {
  for (const unit of kUnits) {
    if (seconds > 0 && seconds % unit.seconds === 0) {
      return { value: seconds / unit.seconds, unit: unit.seconds };
    }
  }
  return { value: seconds, unit: 1 };
}

// Reads what the administrator typed in a unit of `unitSeconds`.
// Returns {seconds} for a whole count within range, else {error}.
export function parseLifetime(text, unitSeconds) {
  const trimmed = String(text).trim();
  if (trimmed === '') return { error: 'Enter the new lifetime.' };
  if (!/^\d+$/.test(trimmed)) return { error: 'Enter a whole number, like 30.' };
  const seconds = Number(trimmed) * unitSeconds;
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    return { error: `The lifetime must be from 1 second to 7 days (${kMaxSeconds} seconds); ${describeSeconds(seconds)} is out of range.` };
  }
  return { seconds };
}
