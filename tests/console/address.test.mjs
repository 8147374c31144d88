// The console's pure functions besides time: the address (what a reload, a link and Back keep),
// query building and completion, shell quoting, buckets, fields counted from records, levels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { encodeView, decodeView, defaultRange } from "../../console/state.js";
import { fieldCondition, withCondition, queryWords, wordSpans, shellQuote, commandLines, completionsAt } from "../../console/query.js";
import { bucketAt, bucketEnd } from "../../console/histogram.js";
import { countFields } from "../../console/fields.js";
import { levelOf, defaultColumns, pageOf, steppedPage } from "../../console/records.js";

test("a view goes into the address and comes back the same", () => {
  const views = [
    { project: "", unit: "", query: "", range: defaultRange, open: "" },
    { project: "proj-1", unit: "", query: "", range: defaultRange, open: "" },
    { project: "proj-1", unit: "unit-2", query: "", range: defaultRange, open: "" },
    { project: "a/b c", unit: "é#?&", query: "status:500 AND path:\"/a b\" OR x&y=z #1 %20",
      range: { from: "now-1d", to: "now-2h" }, open: "1714560003250-0badf00d" },
    { project: "p", unit: "u", query: "", range: { from: 1714557600, to: 1714561200 }, open: "" },
  ];
  for (const view of views) {
    const hash = encodeView(view);
    assert.ok(hash.startsWith("#/"), hash);
    assert.ok(!/[\s#]/.test(hash.slice(1)), "one fragment, no blank: " + hash);
    const back = decodeView(hash);
    assert.deepEqual(back, view, hash);
  }
});

test("an address that cannot be read falls back to defaults, part by part", () => {
  const cases = [
    ["", { project: "" }],
    ["#/nothing/here", { project: "" }],
    ["#/p/proj/u/unit?from=yesterday&to=now-1h", { unit: "unit", range: { from: "now-1d", to: "now-1h" } }],
    ["#/p/proj/u/unit?from=12&to=now", { range: { from: 12, to: "now" } }],
    ["#/p/%E0%A4%A/u/unit", { project: "", unit: "unit" }],
    ["#/p/proj/x/unit?q=a", { project: "proj", unit: "", query: "" }],
  ];
  for (const [hash, expected] of cases) {
    const view = decodeView(hash);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(view[key], value, hash + " " + key);
  }
});

test("field conditions and the query they are added to", () => {
  const conditions = [
    ["level", "info", "level:info"],
    ["status", 500, "status:500"],
    ["path", "/a b", "path:\"/a b\""],
    ["msg", "say \"hi\" \\o/", "msg:\"say \\\"hi\\\" \\\\o/\""],
    ["level", "OR", "level:\"OR\""],
    ["level", "", "level:\"\""],
    ["path", "/api*", "path:\"/api*\""],
  ];
  for (const [field, value, condition] of conditions) assert.equal(fieldCondition(field, value), condition);

  const queries = [
    ["", "level:info", false, "level:info"],
    ["  ", "level:info", true, "NOT level:info"],
    ["error", "level:info", false, "error level:info"],
    ["error OR warn", "level:info", false, "(error OR warn) level:info"],
    ["error or warn", "status:500", true, "(error or warn) NOT status:500"],
    ["organ", "level:info", false, "organ level:info"],
  ];
  for (const [query, condition, exclude, result] of queries) assert.equal(withCondition(query, condition, exclude), result);
});

test("the words a query marks, and where they fall", () => {
  assert.deepEqual(queryWords("Slowly AND NOT level:info OR (\"Disk full\" conn*) latency>=5"),
    ["slowly", "disk", "full", "conn*"]);
  const text = "Connection reset; conn pool SLOWLY reconnecting";
  const spans = wordSpans(text, ["slowly", "conn*"]);
  assert.deepEqual(spans.map(([a, b]) => text.slice(a, b)), ["Connection", "conn", "SLOWLY"]);
  assert.deepEqual(wordSpans(text, []), []);
});

test("shell quoting keeps every byte as it is", () => {
  const cases = [
    ["plain-word_1.2", "plain-word_1.2"],
    ["--query=a", "--query=a"],
    ["", "''"],
    ["a b", "'a b'"],
    ["it's", "'it'\\''s'"],
    ["$(rm -rf /) `x` \"y\" \\z", "'$(rm -rf /) `x` \"y\" \\z'"],
    ["level:info AND path:\"/a b\"", "'level:info AND path:\"/a b\"'"],
    ["line\nbreak", "'line\nbreak'"],
  ];
  for (const [word, quoted] of cases) assert.equal(shellQuote(word), quoted);
});

test("the bucket under a time: within the range only, the last one ending at the range's end", () => {
  // Three buckets of 100 s from 1000; the last one is cut short at 1250.
  const cases = [[999, -1], [1000, 0], [1099.9, 0], [1100, 1], [1199, 1], [1200, 2], [1249.5, 2], [1250, -1], [5000, -1]];
  for (const [seconds, index] of cases) assert.equal(bucketAt(seconds, 1000, 100, 3, 1250), index, String(seconds));
  assert.equal(bucketAt(1000, 1000, 0, 3, 1250), -1, "no width");
  assert.equal(bucketAt(1000, 1000, 100, 0, 1250), -1, "no bucket");
  assert.deepEqual([0, 1, 2].map((i) => bucketEnd(i, 1000, 100, 3, 1250)), [1100, 1200, 1250]);
});

test("the command lines name the same unit, range and query, and no secret", () => {
  const lines = commandLines({ endpoint: "http://127.0.0.1:8080", region: "local-1", ak: "AK", project: "proj-1",
    unit: "unit-2", from: 100, to: 200, query: "msg:\"it's\" OR $(x)", pageSize: 50, exportLimit: 10000, format: "csv" });
  const connection = "--endpoint=http://127.0.0.1:8080 --region_id=local-1 --ak=AK --sk=\"$RAVIX_SK\"";
  assert.equal(lines.getLogs, "ravix log getLogs --project_code=proj-1 --unit_code=unit-2 --start_time=100 " +
    "--end_time=200 '--query=msg:\"it'\\''s\" OR $(x)' --reverse=true --limit=50 " + connection);
  assert.equal(lines.download, "ravix dataDownload create --unit_code=unit-2 --from=100 --to=200 --log_num=10000 " +
    "'--query=msg:\"it'\\''s\" OR $(x)' --format=csv --reverse=true " + connection);
  const empty = commandLines({ endpoint: "e", region: "r", ak: "a", project: "p", unit: "u", from: 1, to: 2, query: "",
    pageSize: 50, exportLimit: 1, format: "json" });
  assert.ok(!empty.getLogs.includes("--query"), empty.getLogs);
});

test("fields no index holds, counted from records; levels folded for colour", () => {
  const records = [{ a: 1, b: { c: "x" }, msg: "m" }, { a: 1, time: 5, msg: "m" }, { a: 2, b: { c: "y" }, list: [1, 2] }];
  assert.deepEqual(countFields(records, new Set(["b.c", "time"]), 1), [
    { fieldName: "a", records: 3, distinct: 2, top: [{ value: "1", count: 2 }] },
    { fieldName: "list", records: 1, distinct: 1, top: [{ value: "[1,2]", count: 1 }] },
    { fieldName: "msg", records: 2, distinct: 1, top: [{ value: "m", count: 2 }] },
  ]);
  assert.deepEqual(countFields([], new Set()), []);

  const levels = [[{ level: "ERROR" }, "error"], [{ severity: "Warning" }, "warn"], [{ lvl: "notice" }, "info"],
    [{ level: "trace" }, "debug"], [{ level: "fatal" }, "error"], [{ level: "custom" }, ""], [{ level: 3 }, ""], [{}, ""]];
  for (const [record, level] of levels) assert.equal(levelOf(record), level, JSON.stringify(record));
  assert.deepEqual(defaultColumns([{ level: "info", msg: "a" }, { message: "b" }]), ["level", "msg"]);
  assert.deepEqual(defaultColumns([{ text: "a" }]), []);
});

test("completion of field names and of their values", () => {
  const fields = [{ fieldName: "level", values: ["info", "error", "e".repeat(201)] }, { fieldName: "latency", values: [120] },
    { fieldName: "path", values: ["/api users", "/health"] }];
  const cases = [
    ["l", 0, ["level:", "latency:"]],
    ["error AND LE", 10, ["level:"]],
    ["(pa", 1, ["path:"]],
    ["level:", 0, ["level:info", "level:error"]],
    ["x level:e", 2, ["level:error"]],
    ["path:\"/a", 0, ["path:\"/api users\""]],
    ["latency:1", 0, ["latency:120"]],
    ["level:info", 0, []],
    ["colour:", 0, []],
    ["AND", 0, []],
    ["error ", 6, []],
  ];
  for (const [text, start, items] of cases) assert.deepEqual(completionsAt(text, fields), { start, items }, text);
});

test("a page of the records read: its rows, and whether newer and older pages exist", () => {
  const cases = [
    // [pageStart, total, expected]
    [0, 0, { start: 0, first: 0, last: 0, newer: false, older: false }],
    [0, 50, { start: 0, first: 1, last: 50, newer: false, older: false }],
    [0, 500, { start: 0, first: 1, last: 500, newer: false, older: false }],
    [0, 501, { start: 0, first: 1, last: 500, newer: false, older: true }],
    [500, 1500, { start: 500, first: 501, last: 1000, newer: true, older: true }],
    [1000, 1500, { start: 1000, first: 1001, last: 1500, newer: true, older: false }],
    [503, 1001, { start: 503, first: 504, last: 1001, newer: true, older: false }],
    [2000, 1500, { start: 1499, first: 1500, last: 1500, newer: true, older: false }],
  ];
  for (const [start, total, expected] of cases) assert.deepEqual(pageOf(start, total), expected, start + " of " + total);
});

test("stepping through pages stops at the newest and at the last record read", () => {
  const cases = [
    // [pageStart, step, total, expected]
    [0, -1, 1500, 0],
    [0, 1, 1500, 500],
    [500, 1, 1500, 1000],
    [1000, 1, 1500, 1000],
    [1000, 1, 1501, 1500],
    [503, -1, 2000, 3],
    [3, -1, 2000, 0],
    [0, 1, 500, 0],
  ];
  for (const [start, step, total, expected] of cases) assert.equal(steppedPage(start, step, total), expected, [start, step, total].join(" "));
});
