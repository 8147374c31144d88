// The records of a search, newest first: each one line (its time and its text, clamped), which
// expands to its members; long values are clamped with "show all" on demand. One record is open
// at a time, known by a key of its time and text so that the address can name it.

import { $, el, button, clamped, marked } from "./dom.js";
import { queryWords } from "./query.js";
import { formatMs, recordMs } from "./time.js";
import { search } from "./state.js";
import { api, ApiError } from "./api.js";

// Dotted paths and values of a record's members, nested objects opened up.
export function flatten(value, prefix = "", out = []) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const [key, inner] of Object.entries(value)) flatten(inner, prefix ? prefix + "." + key : key, out);
  } else {
    out.push([prefix, typeof value === "string" ? value : JSON.stringify(value)]);
  }
  return out;
}

// FNV-1a over the UTF-16 units of a text, as 8 hex digits: short, and the same for the same text.
function fnv(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, "0");
}

// The key of a record in the address: its time in milliseconds and a digest of its text.
export function recordKey(record) {
  return recordMs(record) + "-" + fnv(JSON.stringify(record));
}

// The most rows the list holds.
export const rowsAtMost = 1000;

// The record each item shows.
const records = new WeakMap();

let onOpened = () => {};
let utc = () => false;

export function setUpRecords(given) {
  onOpened = given.onOpened;
  utc = given.utc;
}

// The collapsed line holds this much of a record's text, of which the style shows two lines.
const lineShown = 4000;
// A column shows this much of a value.
const cellShown = 200;

// The level of a record, folded to the few the page colours ("error", "warn", "info", "debug"),
// from a member named level, severity or lvl; "" when it has none of them.
export function levelOf(record) {
  const raw = [record.level, record.severity, record.lvl].find((value) => typeof value === "string");
  if (!raw) return "";
  const level = raw.toLowerCase();
  if (/^(fatal|crit|critical|emerg|alert|err|error|panic)/.test(level)) return "error";
  if (/^warn/.test(level)) return "warn";
  if (/^(info|notice)/.test(level)) return "info";
  if (/^(debug|trace)/.test(level)) return "debug";
  return "";
}

// The columns shown before the text: chosen, or by default level and message when the records have them.
export function defaultColumns(records) {
  const names = new Set(records.flatMap((record) => Object.keys(record)));
  return ["level", "msg", "message"].filter((name) => names.has(name)).slice(0, 2);
}

function cell(record, column, words) {
  const value = flatten(record).find(([path]) => path === column);
  const text = value ? value[1] : "";
  return el("span", "cell", null, ...marked(text.length > cellShown ? text.slice(0, cellShown) + "…" : text, words));
}

function recordItem(record, words) {
  const line = JSON.stringify(record);
  const text = el("span", "record-text", null, ...marked(line.length > lineShown ? line.slice(0, lineShown) + "…" : line, words));
  const cells = search.columns.map((column) => {
    const node = cell(record, column, words);
    node.dataset.column = column;
    return node;
  });
  const summary = el("div", "record-line", null, el("time", null, formatMs(recordMs(record), utc())), ...cells, text);
  const item = el("li", "record", null, summary);
  const level = levelOf(record);
  if (level) item.classList.add("level-" + level);
  item.tabIndex = 0;
  item.dataset.key = recordKey(record);
  item.addEventListener("click", (event) => {
    if (event.target.closest(".record-detail")) return;
    toggleRecord(item);
  });
  item.addEventListener("keydown", (event) => {
    if ((event.key === "Enter" || event.key === "o") && event.target === item) toggleRecord(item);
  });
  records.set(item, record);
  return item;
}

export function toggleRecord(item) {
  if (item.classList.contains("expanded")) closeRecord(item);
  else openRecord(item);
}

export function openRecord(item) {
  for (const other of document.querySelectorAll(".record.expanded")) closeRecord(other, false);
  const record = records.get(item);
  const words = queryWords(search.query);
  const rows = flatten(record).map(([path, value]) => {
    const copy = button("copy", "copy-value", (event) => copyValue(event, value));
    copy.title = "Copy the value of " + path;
    return el("tr", null, null, el("th", null, path), el("td", null, null, clamped("span", "value", value, words)),
      el("td", "copy-cell", null, copy));
  });
  const around = el("input", "context-size");
  around.type = "number";
  around.min = "1";
  around.max = "100";
  around.value = "5";
  around.setAttribute("aria-label", "Records on each side");
  const context = el("div", "context");
  const detail = el("div", "record-detail", null,
    el("table", "record-fields", null, el("tbody", null, null, ...rows)),
    clamped("pre", "record-json", JSON.stringify(record, null, 2), words, 2000),
    el("div", "context-bar", null, button("Show records around it", "show-context",
      () => showContext(record, Math.min(100, Math.max(1, Math.floor(Number(around.value)) || 5)), context)),
    el("label", null, null, around, " on each side, in the unit, whatever the query")),
    context);
  item.append(detail);
  item.classList.add("expanded");
  search.open = item.dataset.key;
  onOpened();
}

// The latest time a search may name (the last second of the year 9999).
const lastSecond = 253402300799;

// The records of the unit just before and after one, whatever the query: older ones from a
// newest-first read up to its second, newer ones from an oldest-first read from its second, each
// read taking it and the records of its second on the other side, then `size` more.
async function showContext(record, size, box) {
  const text = JSON.stringify(record);
  const second = Math.floor(recordMs(record) / 1000);
  const base = { projectCode: search.projectCode, unitCode: search.unitCode, query: "", limit: Math.min(1000, size + 200) };
  box.replaceChildren(el("p", "hint", "Reading the records around it…"));
  try {
    const [older, newer] = await Promise.all([
      api.logs({ ...base, startTime: 0, endTime: second + 1, reverse: true }),
      api.logs({ ...base, startTime: second, endTime: lastSecond, reverse: false }),
    ]);
    const atOld = older.logs.findIndex((r) => JSON.stringify(r) === text);
    const atNew = newer.logs.findIndex((r) => JSON.stringify(r) === text);
    if (atOld < 0 || atNew < 0) {
      box.replaceChildren(el("p", "hint", "Too many records share its second to place it among them."));
      return;
    }
    const before = older.logs.slice(atOld + 1, atOld + 1 + size).reverse();
    const after = newer.logs.slice(atNew + 1, atNew + 1 + size);
    const line = (r, mark) => el("li", mark ? "context-this" : null, null,
      el("time", null, formatMs(recordMs(r), utc())), clamped("span", "context-text", JSON.stringify(r), [], 300));
    box.replaceChildren(el("ol", "context-list", null, ...before.map((r) => line(r, false)), line(record, true),
      ...after.map((r) => line(r, false))));
  } catch (error) {
    box.replaceChildren(el("p", "error", error instanceof ApiError ? error.code + ": " + error.message : String(error)));
  }
}

async function copyValue(event, value) {
  event.stopPropagation();
  const copy = event.currentTarget;
  try {
    await navigator.clipboard.writeText(value);
    copy.textContent = "copied";
  } catch {
    copy.textContent = "not copied";
  }
  setTimeout(() => { copy.textContent = "copy"; }, 1500);
}

export function closeRecord(item, tell = true) {
  const detail = item.querySelector(".record-detail");
  if (detail) detail.remove();
  item.classList.remove("expanded");
  if (tell && search.open === item.dataset.key) {
    search.open = "";
    onOpened();
  }
}

export function closeAll() {
  for (const item of document.querySelectorAll(".record.expanded")) closeRecord(item);
}

// Adds a page of records: at the end, or (live) at the top, newest first either way; the record
// the address names opens when it arrives.
export function showPage(page, atTop) {
  const words = queryWords(search.query);
  const fresh = page.logs.filter((record) => !search.shown.has(JSON.stringify(record)));
  if (!search.columnsChosen && !search.records.length) search.columns = defaultColumns(fresh);
  for (const record of fresh) {
    search.records.push(record);
    search.shown.add(JSON.stringify(record));
    search.newestMs = Math.max(search.newestMs, recordMs(record));
  }
  const items = fresh.map((record) => recordItem(record, words));
  const list = $("records");
  if (atTop) {
    for (const item of items) item.classList.add("arrived");
    list.prepend(...items);
  } else {
    list.append(...items);
    search.cursor = page.cursor;
    $("more").hidden = !page.cursor;
  }
  // The list holds at most rowsAtMost rows, so that the page stays quick however many are read:
  // past it the oldest rows go, and "More" with them.
  if (list.children.length > rowsAtMost) {
    while (list.children.length > rowsAtMost) list.lastElementChild.remove();
    search.records = Array.from(list.children, (item) => records.get(item));
    $("more").hidden = true;
    $("capped").hidden = false;
  }
  $("no-records").hidden = list.children.length > 0;
  if (search.open && !document.querySelector(".record.expanded")) {
    const wanted = items.find((item) => item.dataset.key === search.open);
    if (wanted) openRecord(wanted);
  }
}

// The choice of columns: each member of the records shown, ticked when it is a column.
export function showColumnChoices() {
  const names = Array.from(new Set(search.records.flatMap((record) => flatten(record).map(([path]) => path))))
    .filter((name) => name && name !== "time").sort();
  const choices = names.map((name) => {
    const box = el("input");
    box.type = "checkbox";
    box.value = name;
    box.checked = search.columns.includes(name);
    box.addEventListener("change", chooseColumns);
    return el("label", "column-choice", null, box, " " + name);
  });
  $("column-choices").replaceChildren(...choices);
}

function chooseColumns() {
  search.columns = Array.from(document.querySelectorAll("#column-choices input:checked"), (box) => box.value);
  search.columnsChosen = true;
  const words = queryWords(search.query);
  const open = search.open;
  $("records").replaceChildren(...search.records.map((record) => recordItem(record, words)));
  const wanted = open && Array.from(document.querySelectorAll("#records .record")).find((item) => item.dataset.key === open);
  if (wanted) openRecord(wanted);
}

// The record next to the focused one (j: older, k: newer), focused.
export function moveFocus(step) {
  const items = Array.from(document.querySelectorAll("#records .record"));
  if (!items.length) return;
  const at = items.indexOf(document.activeElement.closest ? document.activeElement.closest(".record") : null);
  const next = items[at < 0 ? 0 : Math.min(Math.max(at + step, 0), items.length - 1)];
  next.focus();
}
