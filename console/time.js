// Time as the console shows and reads it: one format everywhere ("2024-05-01 10:40:00", 24-hour),
// in the browser's zone or in UTC, the zone always named; ranges typed as "15m", "now-6h",
// "now-1d to now-2h" or two exact times. Pure: no page, no clock of its own (now is passed in).

const pad = (n, width = 2) => String(n).padStart(width, "0");

// The parts of a time in seconds, in UTC or the browser's zone.
function parts(ms, utc) {
  const d = new Date(ms);
  return utc
    ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()]
    : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];
}

// "2024-05-01 10:40:00" for a time in seconds.
export function formatTime(seconds, utc) {
  const [y, mo, d, h, mi, s] = parts(Math.floor(seconds) * 1000, utc);
  return pad(y, 4) + "-" + pad(mo) + "-" + pad(d) + " " + pad(h) + ":" + pad(mi) + ":" + pad(s);
}

// "2024-05-01 10:40:00.250" for a time in milliseconds.
export function formatMs(ms, utc) {
  const whole = Math.floor(ms / 1000);
  return formatTime(whole, utc) + "." + pad(ms - whole * 1000, 3);
}

// The zone a time is shown in: "UTC", or the browser's offset from it at that time ("UTC+02:00").
export function zoneName(seconds, utc) {
  if (utc) return "UTC";
  const offset = -new Date(Math.floor(seconds) * 1000).getTimezoneOffset();
  if (offset === 0) return "UTC";
  const size = Math.abs(offset);
  return "UTC" + (offset > 0 ? "+" : "-") + pad(Math.floor(size / 60)) + ":" + pad(size % 60);
}

// "2024-05-01 10:40:00 to 2024-05-01 11:40:00 UTC+02:00"; the day is left out of the end when it
// is the start's day.
export function formatRange(from, to, utc) {
  const start = formatTime(from, utc);
  const end = formatTime(to, utc);
  const sameDay = start.slice(0, 10) === end.slice(0, 10);
  return start + " to " + (sameDay ? end.slice(11) : end) + " " + zoneName(from, utc);
}

// A time the server wrote ("2024-05-01T10:40:00Z"), as every other time is shown, its zone named;
// "" when it is not one.
export function formatServerTime(text, utc) {
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? formatTime(ms / 1000, utc) + " " + zoneName(ms / 1000, utc) : "";
}

// An exact time typed as "2024-05-01 10:40", "2024-05-01 10:40:05" or "2024-05-01T10:40:05", in
// the zone shown; null when it is not one (or names a day that does not exist).
export function parseTime(text, utc) {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?\s*$/.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((part) => Number(part || 0));
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return null;
  const ms = utc ? Date.UTC(y, mo - 1, d, h, mi, s) : new Date(y, mo - 1, d, h, mi, s).getTime();
  const back = parts(ms, utc);
  if (back[0] !== y || back[1] !== mo || back[2] !== d) return null;
  return Math.floor(ms / 1000);
}

const unitSeconds = { s: 1, m: 60, h: 3600, d: 86400, w: 604800 };

// "now", "now-15m", "now+1h": seconds relative to now; null for anything else.
export function parseRelative(text) {
  const m = /^\s*now\s*(?:([-+])\s*(\d+)\s*([smhdw]))?\s*$/i.exec(text);
  if (!m) return null;
  if (!m[1]) return 0;
  return (m[1] === "-" ? -1 : 1) * Number(m[2]) * unitSeconds[m[3].toLowerCase()];
}

// One end of a range as typed: relative ("now-1d", kept as text; a bare span "1d" is "now-1d")
// or exact (seconds); null when it is neither.
function parseEnd(text, utc) {
  const trimmed = text.trim();
  const span = /^(\d+)\s*([smhdw])$/i.exec(trimmed);
  if (span) return "now-" + span[1] + span[2].toLowerCase();
  if (parseRelative(trimmed) !== null) return trimmed.toLowerCase().replace(/\s+/g, "");
  return parseTime(trimmed, utc);
}

// A typed range: "15m" (the last 15 minutes), "now-6h", "now-1d to now-2h", or two exact times
// joined by "to". Returns { from, to }, each end a text relative to now or seconds, or null.
export function parseRangeText(text, utc) {
  const halves = text.trim().split(/\s+to\s+/i);
  if (halves.length > 2) return null;
  const from = parseEnd(halves[0], utc);
  const to = halves.length === 2 ? parseEnd(halves[1], utc) : "now";
  return from === null || to === null ? null : { from, to };
}

const endAt = (end, now) => (typeof end === "number" ? end : parseRelative(end) === null ? null : now + parseRelative(end));

// A range's ends in seconds at the time now (seconds); null when an end cannot be read or the
// start is not before the end.
export function resolveRange(range, now) {
  const from = endAt(range.from, now);
  const to = endAt(range.to, now);
  return from === null || to === null || from >= to ? null : { from, to };
}

// A range follows the clock when one of its ends is relative to now.
export function isRolling(range) {
  return typeof range.from === "string" || typeof range.to === "string";
}

// The range as it is typed: "now-1d" alone when it ends now, "A to B" otherwise.
export function rangeText(range, utc) {
  const end = (value) => (typeof value === "number" ? formatTime(value, utc) : value);
  return range.to === "now" ? end(range.from) : end(range.from) + " to " + end(range.to);
}

// The range moved by its own length, back (-1) or forward (+1), as exact times; forward stops at now.
export function stepRange(range, direction, now) {
  const resolved = resolveRange(range, now);
  if (!resolved) return null;
  const length = resolved.to - resolved.from;
  const to = Math.min(resolved.to + direction * length, Math.max(now, resolved.to));
  return { from: to - length, to };
}

// A record's time in milliseconds: seconds since 1970 or an RFC 3339 text; 0 when it has none.
export function recordMs(record) {
  const time = record.time;
  if (typeof time === "number") return Math.round(time * 1000);
  const ms = Date.parse(time);
  return Number.isFinite(ms) ? ms : 0;
}
