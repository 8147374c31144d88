// The records of a search, newest first: each one line (its time and its text, clamped), which
// expands to its members; long values are clamped with "show all" on demand. One record is open
// at a time, known by a key of its time and text so that the address can name it.

import { $, el, button, clamped, copyText, marked } from "./dom.js";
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

// The record each item shows.
const records = new WeakMap();

let onOpened = () => {};
let utc = () => false;

export function setUpRecords(given) {
  onOpened = given.onOpened;
  utc = given.utc;
}

// Records on each side of one that "Show records around it" reads at most (the server's limit).
const contextAtMost = 100;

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
  around.max = String(contextAtMost);
  around.value = "5";
  around.setAttribute("aria-label", "Records on each side");
  const context = el("div", "context");
  const detail = el("div", "record-detail", null,
    el("table", "record-fields", null, el("tbody", null, null, ...rows)),
    clamped("pre", "record-json", JSON.stringify(record, null, 2), words, 2000),
    el("div", "context-bar", null, button("Show records around it", "show-context",
      () => showContext(record, Math.min(contextAtMost, Math.max(1, Math.floor(Number(around.value)) || 5)), context)),
    el("label", null, null, around, " on each side, in the unit, whatever the query")),
    context);
  item.append(detail);
  item.classList.add("expanded");
  search.open = item.dataset.key;
  onOpened();
}

// The records of the unit just before and after one, whatever the query, from the server's own
// path: exact by the unit's order however many records share its time.
async function showContext(record, size, box) {
  box.replaceChildren(el("p", "hint", "Reading the records around it…"));
  try {
    const around = await api.around({ projectCode: search.projectCode, unitCode: search.unitCode,
      record: JSON.stringify(record), size });
    const line = (r, mark) => el("li", mark ? "context-this" : null, null,
      el("time", null, formatMs(recordMs(r), utc())), clamped("span", "context-text", JSON.stringify(r), [], 300));
    const edge = (text) => el("li", "context-edge hint", text);
    box.replaceChildren(el("ol", "context-list", null,
      ...(around.before.length < size ? [edge("the unit begins here")] : []),
      ...around.before.map((r) => line(r, false)), line(around.record, true), ...around.after.map((r) => line(r, false)),
      ...(around.after.length < size ? [edge("the unit ends here")] : [])));
  } catch (error) {
    box.replaceChildren(el("p", "error", error instanceof ApiError ? error.code + ": " + error.message : String(error)));
  }
}

function copyValue(event, value) {
  event.stopPropagation();
  copyText(event.currentTarget, value, "copied", "not copied");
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

// The list: every record read, newest first, up to recordsAtMost, shown rowsPerPage at a time
// so that the page stays quick however many were read. "Newer" and "Older" move through what was
// read; "More" reads on from the server and shows the page that holds what it read.

// The most records a search keeps; past it the oldest go, and "More" with them.
export const recordsAtMost = 10000;
// The rows the list shows at once.
export const rowsPerPage = 500;

// Where a page starts and what it shows of `total` records read: the first and last row (from 1),
// whether there are newer or older pages. Pure.
export function pageOf(pageStart, total, perPage = rowsPerPage) {
  const start = Math.max(0, Math.min(pageStart, Math.max(0, total - 1)));
  const first = total ? start + 1 : 0;
  const last = Math.min(total, start + perPage);
  return { start, first, last, newer: start > 0, older: last < total };
}

// The start of the page one step newer (-1) or older (+1). Pure.
export function steppedPage(pageStart, step, total, perPage = rowsPerPage) {
  const moved = pageStart + step * perPage;
  if (moved < 0) return 0;
  return moved >= total ? pageStart : moved;
}

// Adds records read: at the end ("More", the first page), or (live) at the top; newest first
// either way. The record the address names opens when it shows.
export function showPage(page, atTop) {
  let fresh = page.logs.filter((record) => !search.shown.has(JSON.stringify(record)));
  if (!atTop && search.records.length + fresh.length > recordsAtMost) {
    // Read past the cap: the rest stays unread.
    fresh = fresh.slice(0, recordsAtMost - search.records.length);
    search.capped = true;
  }
  if (!search.columnsChosen && !search.records.length) search.columns = defaultColumns(fresh);
  for (const record of fresh) {
    search.shown.add(JSON.stringify(record));
    search.newestMs = Math.max(search.newestMs, recordMs(record));
  }
  const words = queryWords(search.query);
  const list = $("records");
  if (atTop) {
    search.records = fresh.concat(search.records);
    if (search.pageStart > 0) {
      // The page shown stays where it is; the new records wait on the newest page.
      search.pageStart += fresh.length;
    } else {
      const items = fresh.map((record) => recordItem(record, words));
      for (const item of items) item.classList.add("arrived");
      list.prepend(...items);
      while (list.children.length > rowsPerPage) list.lastElementChild.remove();
    }
    if (search.records.length > recordsAtMost) {
      // Live past the cap: the oldest go, and reading on from them ("More") with them.
      for (const dropped of search.records.splice(recordsAtMost)) search.shown.delete(JSON.stringify(dropped));
      search.capped = true;
      if (search.pageStart + rowsPerPage > recordsAtMost) {
        search.pageStart = Math.min(search.pageStart, recordsAtMost - rowsPerPage);
        renderPage();
      }
    }
  } else {
    const firstNew = search.records.length;
    search.records.push(...fresh);
    search.cursor = page.cursor;
    if (fresh.length && firstNew >= search.pageStart + rowsPerPage) {
      // "More" past the page shown: the page that holds what it read.
      search.pageStart = firstNew - (firstNew % rowsPerPage);
      renderPage();
    } else {
      const room = search.records.slice(search.pageStart + list.children.length, search.pageStart + rowsPerPage);
      list.append(...room.map((record) => recordItem(record, words)));
    }
  }
  showPager();
  openNamed();
}

// The page at search.pageStart, drawn anew.
function renderPage() {
  const words = queryWords(search.query);
  const shown = search.records.slice(search.pageStart, search.pageStart + rowsPerPage);
  $("records").replaceChildren(...shown.map((record) => recordItem(record, words)));
  showPager();
  openNamed();
}

function openNamed() {
  if (!search.open || document.querySelector(".record.expanded")) return;
  const wanted = Array.from($("records").children).find((item) => item.dataset.key === search.open);
  if (wanted) openRecord(wanted);
}

function showPager() {
  const at = pageOf(search.pageStart, search.records.length);
  $("no-records").hidden = search.records.length > 0;
  $("pager").hidden = !at.newer && !at.older;
  $("page-shown").textContent = "Records " + at.first.toLocaleString("en-US") + "–" + at.last.toLocaleString("en-US") +
    " of the " + search.records.length.toLocaleString("en-US") + " read";
  $("newer").disabled = !at.newer;
  $("older").disabled = !at.older;
  $("more").hidden = !search.cursor || search.capped;
  $("capped").hidden = !search.capped;
}

// Moves one page newer (-1) or older (+1) through the records read.
export function turnPage(step) {
  const moved = steppedPage(search.pageStart, step, search.records.length);
  if (moved === search.pageStart) return;
  search.pageStart = moved;
  renderPage();
  $("records").scrollIntoView({ block: "start" });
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
  renderPage();
}

// The record next to the focused one (j: older, k: newer), focused.
export function moveFocus(step) {
  const items = Array.from(document.querySelectorAll("#records .record"));
  if (!items.length) return;
  const at = items.indexOf(document.activeElement.closest ? document.activeElement.closest(".record") : null);
  const next = items[at < 0 ? 0 : Math.min(Math.max(at + step, 0), items.length - 1)];
  next.focus();
}
