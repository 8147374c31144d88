// The console's time functions: one format, the zone named, typed ranges, steps. Run under
// TZ=Europe/Berlin (tests.cmake), so that the browser's zone is not UTC and changes in summer.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  formatTime, formatMs, formatRange, zoneName, parseTime, parseRelative, parseRangeText, resolveRange,
  isRolling, rangeText, stepRange, recordMs,
} from "../../console/time.js";

const may1 = Date.UTC(2024, 4, 1, 10, 40, 5) / 1000;   // summer: UTC+02:00 in Berlin
const jan1 = Date.UTC(2024, 0, 1, 23, 30, 0) / 1000;   // winter: UTC+01:00, and the next day locally

test("times are shown as ISO 24-hour text, in the zone chosen, the zone named", () => {
  assert.equal(process.env.TZ, "Europe/Berlin");
  const cases = [
    [may1, true, "2024-05-01 10:40:05", "UTC"],
    [may1, false, "2024-05-01 12:40:05", "UTC+02:00"],
    [jan1, false, "2024-01-02 00:30:00", "UTC+01:00"],
    [jan1 + 0.999, true, "2024-01-01 23:30:00", "UTC"],
  ];
  for (const [seconds, utc, text, zone] of cases) {
    assert.equal(formatTime(seconds, utc), text);
    assert.equal(zoneName(seconds, utc), zone);
  }
  assert.equal(formatMs(may1 * 1000 + 7, true), "2024-05-01 10:40:05.007");
  assert.equal(formatRange(may1, may1 + 3600, true), "2024-05-01 10:40:05 to 11:40:05 UTC");
  assert.equal(formatRange(jan1, jan1 + 3600, true), "2024-01-01 23:30:00 to 2024-01-02 00:30:00 UTC");
});

test("exact times are read back in the zone they are shown in", () => {
  const cases = [
    ["2024-05-01 10:40:05", true, may1],
    ["2024-05-01T12:40:05", false, may1],
    [" 2024-05-01 12:40 ", false, may1 - 5],
    ["2024-05-01", true, Date.UTC(2024, 4, 1) / 1000],
    ["2024-02-30 10:00:00", true, null],
    ["2024-13-01 10:00:00", true, null],
    ["2024-05-01 24:00:00", true, null],
    ["05/01/2024 10:40 AM", false, null],
    ["", true, null],
  ];
  for (const [text, utc, seconds] of cases) assert.equal(parseTime(text, utc), seconds, text);
  for (const seconds of [may1, jan1]) {
    for (const utc of [true, false]) assert.equal(parseTime(formatTime(seconds, utc), utc), seconds);
  }
});

test("relative times and typed ranges", () => {
  const relative = [["now", 0], ["now-15m", -900], ["NOW - 2d", -172800], ["now+1h", 3600], ["now-1w", -604800],
    ["now-", null], ["now-5y", null], ["15m", null], ["yesterday", null]];
  for (const [text, seconds] of relative) assert.equal(parseRelative(text), seconds, text);

  const ranges = [
    ["15m", { from: "now-15m", to: "now" }],
    [" 6H ", { from: "now-6h", to: "now" }],
    ["now-1d to now-2h", { from: "now-1d", to: "now-2h" }],
    ["2d to now-1d", { from: "now-2d", to: "now-1d" }],
    ["2024-05-01 10:40:05 to 2024-05-01 11:40:05", { from: may1, to: may1 + 3600 }],
    ["2024-05-01 10:40:05 to now", { from: may1, to: "now" }],
    ["now-1d to", null],
    ["a to b", null],
    ["1d to 2d to 3d", null],
  ];
  for (const [text, range] of ranges) assert.deepEqual(parseRangeText(text, true), range, text);
});

test("ranges resolve against now, roll when an end is relative, and step by their length", () => {
  const now = 1_000_000;
  assert.deepEqual(resolveRange({ from: "now-1d", to: "now-2h" }, now), { from: now - 86400, to: now - 7200 });
  assert.deepEqual(resolveRange({ from: 5, to: 9 }, now), { from: 5, to: 9 });
  assert.equal(resolveRange({ from: "now-1h", to: "now-2h" }, now), null, "start after end");
  assert.equal(resolveRange({ from: 9, to: 9 }, now), null, "empty");
  assert.equal(isRolling({ from: "now-1h", to: "now" }), true);
  assert.equal(isRolling({ from: 5, to: "now" }), true);
  assert.equal(isRolling({ from: 5, to: 9 }), false);
  assert.equal(rangeText({ from: "now-6h", to: "now" }, true), "now-6h");
  assert.equal(rangeText({ from: may1, to: "now-1h" }, true), "2024-05-01 10:40:05 to now-1h");

  assert.deepEqual(stepRange({ from: "now-1h", to: "now" }, -1, now), { from: now - 7200, to: now - 3600 });
  assert.deepEqual(stepRange({ from: now - 7200, to: now - 3600 }, 1, now), { from: now - 3600, to: now });
  // Forward never passes now: a range that nearly reaches it stops there, keeping its length.
  assert.deepEqual(stepRange({ from: now - 4000, to: now - 100 }, 1, now), { from: now - 3900, to: now });
  assert.equal(stepRange({ from: "now-1h", to: "now-2h" }, -1, now), null);
});

test("a record's time: seconds or RFC 3339, none as 0", () => {
  assert.equal(recordMs({ time: 1714560003.25 }), 1714560003250);
  assert.equal(recordMs({ time: "2024-05-01T12:40:06.500+02:00" }), Date.UTC(2024, 4, 1, 10, 40, 6, 500));
  assert.equal(recordMs({ time: "not a time" }), 0);
  assert.equal(recordMs({}), 0);
});
