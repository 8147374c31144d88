// The console's page: sign-in, browsing projects and units, and searching a unit with its
// histogram, records, field panel, live view and export. Records are untrusted: everything taken
// from the server goes into the page as text (textContent), never as markup.
"use strict";

const $ = (id) => document.getElementById(id);

// An element with its class and text; children appended in order.
function el(tag, className, text, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  for (const child of children) node.append(child);
  return node;
}

function showOnly(viewId) {
  for (const id of ["sign-in-view", "projects-view", "units-view", "search-view"]) $(id).hidden = id !== viewId;
}

function fail(error) {
  const box = $("failure");
  box.textContent = error instanceof ApiError ? error.code + ": " + error.message : String(error);
  box.hidden = false;
  if (error instanceof ApiError && error.status === 401 && error.code !== "SignatureDoesNotMatch") signOut();
}

function clearFailure() {
  $("failure").hidden = true;
}

const pad2 = (n) => String(n).padStart(2, "0");

// "2024-05-01 10:40:00" in the browser's local time.
function localText(seconds) {
  const d = new Date(seconds * 1000);
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " + pad2(d.getHours()) + ":" +
    pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// The value of a datetime-local input for a time in seconds, and back.
function inputValue(seconds) {
  return localText(seconds).replace(" ", "T");
}

function fromInput(value) {
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

// A record's time in milliseconds: seconds since 1970 or an RFC 3339 text.
function recordMs(record) {
  const time = record.time;
  if (typeof time === "number") return Math.round(time * 1000);
  const ms = Date.parse(time);
  return Number.isFinite(ms) ? ms : 0;
}

function recordTimeText(record) {
  const ms = recordMs(record);
  return localText(Math.floor(ms / 1000)) + "." + String(ms % 1000).padStart(3, "0");
}

// ---- sign-in and routing ------------------------------------------------------------------------

async function signIn(event) {
  event.preventDefault();
  const key = { ak: $("ak").value.trim(), sk: $("sk").value, region: $("region").value.trim() };
  $("sign-in-error").hidden = true;
  try {
    await RavixApi.projects(key);
  } catch (error) {
    $("sign-in-error").textContent = error instanceof ApiError ? error.code + ": " + error.message : String(error);
    $("sign-in-error").hidden = false;
    return;
  }
  RavixApi.keep(key);
  $("sk").value = "";
  route();
}

function signOut() {
  stopLive();
  RavixApi.forget();
  if (location.hash !== "" && location.hash !== "#/") location.hash = "#/";
  route();
}

function setCrumbs(parts) {
  const crumbs = $("crumbs");
  crumbs.replaceChildren();
  for (const [label, href] of parts) {
    crumbs.append(el("span", "sep", "/"));
    if (href) {
      const link = el("a", null, label);
      link.href = href;
      crumbs.append(link);
    } else {
      crumbs.append(el("span", "here", label));
    }
  }
}

async function route() {
  clearFailure();
  stopLive();
  const key = RavixApi.credentials();
  $("who").hidden = !key;
  $("sign-out").hidden = !key;
  if (!key) {
    setCrumbs([]);
    showOnly("sign-in-view");
    $("ak").focus();
    return;
  }
  $("who").textContent = key.ak + " · " + key.region;
  const parts = location.hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
  try {
    if (parts[0] === "p" && parts[2] === "u" && parts[3]) await openUnit(parts[1], parts[3]);
    else if (parts[0] === "p" && parts[1]) await openProject(parts[1]);
    else await openProjects();
  } catch (error) {
    fail(error);
  }
}

// ---- browsing -----------------------------------------------------------------------------------

function linkCell(text, href) {
  const link = el("a", null, text);
  link.href = href;
  return el("td", null, null, link);
}

function isoDay(text) {
  return typeof text === "string" ? text.replace("T", " ").replace("Z", " UTC") : "";
}

async function openProjects() {
  setCrumbs([["Projects", null]]);
  const listing = await RavixApi.projects();
  const rows = listing.list.map((project) => el("tr", null, null,
    linkCell(project.projectName, "#/p/" + encodeURIComponent(project.projectCode)),
    el("td", null, project.aliasName),
    el("td", "code", project.projectCode),
    el("td", "num", String(project.unitCount)),
    el("td", null, isoDay(project.createdAt))));
  $("project-rows").replaceChildren(...rows);
  $("projects-empty").hidden = rows.length > 0;
  showOnly("projects-view");
}

const state = { projects: new Map() };

async function projectNamed(projectCode) {
  if (!state.projects.has(projectCode)) {
    const listing = await RavixApi.projects();
    for (const project of listing.list) state.projects.set(project.projectCode, project.projectName);
  }
  return state.projects.get(projectCode) || projectCode;
}

async function openProject(projectCode) {
  const name = await projectNamed(projectCode);
  setCrumbs([["Projects", "#/"], [name, null]]);
  $("units-title").textContent = "Log units of " + name;
  const [listing, counted] = await Promise.all([RavixApi.units(projectCode), RavixApi.unitRecordCounts(projectCode)]);
  const records = new Map(counted.units.map((unit) => [unit.unitCode, unit.records]));
  const rows = listing.list.map((unit) => el("tr", null, null,
    linkCell(unit.unitName, "#/p/" + encodeURIComponent(projectCode) + "/u/" + encodeURIComponent(unit.unitCode)),
    el("td", null, unit.aliasName),
    el("td", "code", unit.unitCode),
    el("td", "num", records.has(unit.unitCode) ? records.get(unit.unitCode).toLocaleString("en-US") : ""),
    el("td", "num", String(unit.ttlDays)),
    el("td", null, isoDay(unit.createdAt))));
  $("unit-rows").replaceChildren(...rows);
  $("units-empty").hidden = rows.length > 0;
  showOnly("units-view");
}

// ---- searching a unit ---------------------------------------------------------------------------

const search = {
  projectCode: "", unitCode: "", index: null,
  from: 0, to: 0, wholeFrom: 0, wholeTo: 0,  // the range shown, and the range before any zoom
  query: "", cursor: "", shown: new Set(), newestMs: 0,
  chart: null, liveTimer: null, exportTimer: null, generation: 0,
};

async function openUnit(projectCode, unitCode) {
  const [projectName, unit] = await Promise.all([projectNamed(projectCode), RavixApi.unit(unitCode)]);
  setCrumbs([["Projects", "#/"], [projectName, "#/p/" + encodeURIComponent(projectCode)], [unit.unitName, null]]);
  search.projectCode = projectCode;
  search.unitCode = unitCode;
  search.index = null;
  try {
    search.index = await RavixApi.index(projectCode, unitCode);
  } catch (error) {
    if (!(error instanceof ApiError) || error.code !== "IndexNotFound") throw error;
  }
  const tasks = await RavixApi.tasks(unitCode);
  showUnitFacts(unit, tasks);
  $("query").value = "";
  $("export-status").replaceChildren();
  showOnly("search-view");
  applyQuickRange();
  await runSearch();
  $("query").focus();
}

function showUnitFacts(unit, tasks) {
  const facts = $("unit-facts");
  const fields = search.index ? search.index.fields.map((f) => f.fieldName + " (" + f.dataType + ")").join(", ") : "";
  const index = !search.index ? "no index" :
    "full text " + (search.index.fullTextIndex ? "on" : "off") + "; " + search.index.fields.length +
    " indexed field" + (search.index.fields.length === 1 ? "" : "s") + (fields ? ": " + fields : "");
  const taskItems = tasks.list.map((task) => el("li", null, task.taskCode + " · " + task.status + " · " +
    task.recordCount + " records · " + task.format));
  const taskList = el("ul", "tasks", null, ...taskItems);
  facts.replaceChildren(
    el("h1", null, unit.unitName),
    el("p", "hint", unit.unitCode + " · keeps " + unit.ttlDays + " days · " + index),
    el("details", null, null, el("summary", null, "Download tasks (" + tasks.total + ")"), taskList));
}

function applyQuickRange() {
  const choice = $("range").value;
  const custom = choice === "custom";
  for (const label of document.querySelectorAll(".exact")) label.classList.toggle("shown", custom);
  if (custom) return;
  const now = Math.floor(Date.now() / 1000) + 1;
  setRange(now - Number(choice), now, true);
}

function setRange(from, to, whole) {
  search.from = from;
  search.to = to;
  if (whole) {
    search.wholeFrom = from;
    search.wholeTo = to;
  }
  $("from").value = inputValue(from);
  $("to").value = inputValue(to);
  $("zoom-out").hidden = from === search.wholeFrom && to === search.wholeTo;
}

function rangeFromInputs() {
  if ($("range").value !== "custom") return true;
  const from = fromInput($("from").value);
  const to = fromInput($("to").value);
  if (from === null || to === null || from >= to) {
    fail("the exact range needs a start before its end");
    return false;
  }
  setRange(from, to, true);
  return true;
}

async function submitSearch(event) {
  event.preventDefault();
  if (!rangeFromInputs()) return;
  if ($("range").value !== "custom") applyQuickRange();
  await runSearch();
}

// The search view's state, for whoever waits on it (the end-to-end tests): loading, ready, refused or failed.
function setSearchState(value) {
  $("search-view").dataset.state = value;
}

async function runSearch() {
  // Only the latest search shows: an earlier one that answers late is dropped.
  const generation = ++search.generation;
  setSearchState("loading");
  clearFailure();
  search.query = $("query").value;
  search.cursor = "";
  search.shown = new Set();
  search.newestMs = 0;
  $("records").replaceChildren();
  $("more").hidden = true;
  $("range-shown").textContent = localText(search.from) + " to " + localText(search.to);
  $("range-shown").dataset.from = String(search.from);
  $("range-shown").dataset.to = String(search.to);
  const base = { projectCode: search.projectCode, unitCode: search.unitCode, startTime: search.from,
                 endTime: search.to, query: search.query };
  try {
    const [summary, page] = await Promise.all([
      RavixApi.summary({ ...base, buckets: 60, topValues: 5 }),
      RavixApi.logs({ ...base, reverse: true, limit: 50 }),
    ]);
    if (generation !== search.generation) return;
    markQuery(null);
    showSummary(summary);
    showPage(page, false);
    setSearchState("ready");
  } catch (error) {
    if (generation !== search.generation) return;
    if (error instanceof ApiError && error.data && typeof error.data.position === "number") {
      markQuery(error);
      setSearchState("refused");
      return;
    }
    setSearchState("failed");
    fail(error);
  }
}

async function loadMore() {
  try {
    const page = await RavixApi.logs({ projectCode: search.projectCode, unitCode: search.unitCode,
      startTime: search.from, endTime: search.to, query: search.query, reverse: true, limit: 50,
      cursor: search.cursor });
    showPage(page, false);
  } catch (error) {
    fail(error);
  }
}

// A refused query: the server's message, and the character it names marked in the box and below it.
function markQuery(error) {
  const box = $("query-error");
  const input = $("query");
  input.classList.toggle("refused", !!error);
  input.setAttribute("aria-invalid", error ? "true" : "false");
  if (!error) {
    box.hidden = true;
    $("search-view").classList.remove("stale");
    return;
  }
  const text = input.value;
  const at = Math.min(Math.max(error.data.position - 1, 0), text.length);
  const shown = $("query-error-text");
  shown.replaceChildren(text.slice(0, at), el("mark", "at", text.slice(at, at + 1) || " "), text.slice(at + 1));
  $("query-error-message").textContent = error.code + ": " + error.message;
  box.hidden = false;
  // What is still drawn belongs to the query before: shown faded until a query runs.
  $("search-view").classList.add("stale");
  $("total").textContent = "";
  $("records").replaceChildren();
  input.focus();
  input.setSelectionRange(at, Math.min(at + 1, text.length));
}

// ---- histogram and field panel ------------------------------------------------------------------

function showSummary(summary) {
  $("total").textContent = summary.total.toLocaleString("en-US") + (summary.total === 1 ? " record" : " records");
  $("total").dataset.total = String(summary.total);
  const rows = summary.buckets.map((bucket) => {
    const row = el("tr", null, null, el("td", null, localText(bucket.start)), el("td", null, String(bucket.count)));
    row.dataset.start = String(bucket.start);
    row.dataset.count = String(bucket.count);
    return row;
  });
  const table = $("histogram-table");
  table.dataset.bucketSeconds = String(summary.bucketSeconds);
  table.tBodies[0].replaceChildren(...rows);
  drawHistogram(summary);
  showFields(summary.fields);
}

function drawHistogram(summary) {
  // One point per bucket start, and one at the range's end so that the last step has its width.
  const data = summary.buckets.map((bucket) => [new Date(bucket.start * 1000), bucket.count]);
  const last = summary.buckets.length ? summary.buckets[summary.buckets.length - 1].count : 0;
  data.push([new Date(summary.endTime * 1000), last]);
  const options = {
    labels: ["Time", "Records"],
    stepPlot: true,
    fillGraph: true,
    fillAlpha: 0.45,
    strokeWidth: 1,
    colors: ["#2f6db5"],
    includeZero: true,
    drawGrid: true,
    gridLineColor: "#e3e6ea",
    axisLabelFontSize: 12,
    height: 160,
    // The bucket under the pointer is shown beside the total (the legend plugin is left out).
    legend: "never",
    highlightCallback: (event, x, points) => showHoveredBucket(points),
    unhighlightCallback: () => showHoveredBucket([]),
    labelsUTC: false,
    dateWindow: null,
    valueRange: null,
    // Dragging across the chart narrows the range to what it covers; a double click widens it back.
    zoomCallback: (minX, maxX, yRanges) => onZoom(minX, maxX),
  };
  if (!search.chart) {
    // The legend plugin measures its type with an inline style even when it shows nothing, which
    // the page's policy refuses; the console does without it.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((plugin) => plugin !== Dygraph.Plugins.Legend);
    search.chart = new Dygraph($("histogram"), data, options);
  } else {
    search.chart.updateOptions({ file: data, ...options });
  }
}

function showHoveredBucket(points) {
  const hovered = $("hovered");
  const point = points && points[0];
  const width = Number($("histogram-table").dataset.bucketSeconds || 0);
  if (!point || !width) {
    hovered.textContent = "";
    return;
  }
  const start = Math.floor(point.xval / 1000);
  hovered.textContent = localText(start) + " to " + localText(start + width) + ": " +
    point.yval.toLocaleString("en-US") + (point.yval === 1 ? " record" : " records");
}

function onZoom(minMs, maxMs) {
  const from = Math.floor(minMs / 1000);
  const to = Math.ceil(maxMs / 1000);
  if (to - from < 1) return;
  // A double click unzooms: the chart then reports the range it already shows.
  if (from <= search.from && to >= search.to) return;
  $("range").value = "custom";
  for (const label of document.querySelectorAll(".exact")) label.classList.add("shown");
  setRange(Math.max(from, search.from), Math.min(to, search.to), false);
  runSearch();
}

function zoomOut() {
  setRange(search.wholeFrom, search.wholeTo, false);
  runSearch();
}

// "path:"/a b"": a value with blanks or the query's own marks is quoted.
function fieldCondition(field, value) {
  const text = String(value);
  const plain = text.length > 0 && !/[\s()":<>=\\*]/.test(text) && !/^(and|or|not)$/i.test(text);
  return field + ":" + (plain ? text : "\"" + text.replace(/["\\]/g, (c) => "\\" + c) + "\"");
}

function showFields(fields) {
  const panel = $("fields");
  if (!fields.length) {
    panel.replaceChildren(el("p", "hint", search.index ? "No indexed field." : "This unit has no index."));
    return;
  }
  const sections = fields.map((field) => {
    const most = field.top.length ? field.top[0].count : 1;
    const items = field.top.map((entry) => {
      const button = el("button", "value", null,
        el("span", "value-text", typeof entry.value === "string" ? entry.value : String(entry.value)),
        el("span", "count", entry.count.toLocaleString("en-US")));
      button.type = "button";
      button.title = "Add " + fieldCondition(field.fieldName, entry.value) + " to the query";
      button.dataset.condition = fieldCondition(field.fieldName, entry.value);
      const bar = el("span", "bar");
      bar.dataset.share = String(Math.round((100 * entry.count) / most));
      button.append(bar);
      button.addEventListener("click", () => addCondition(button.dataset.condition));
      return el("li", null, null, button);
    });
    return el("section", "field", null,
      el("h3", null, field.fieldName, el("span", "hint", " " + field.dataType + " · " +
        field.records.toLocaleString("en-US") + " in " + field.distinct.toLocaleString("en-US") +
        (field.distinct === 1 ? " value" : " values"))),
      el("ul", null, null, ...items));
  });
  panel.replaceChildren(el("h2", null, "Fields"), ...sections);
  // Bars are sized through the CSSOM: the policy allows no inline style attribute.
  for (const bar of panel.querySelectorAll(".bar")) bar.style.width = bar.dataset.share + "%";
}

function addCondition(condition) {
  const query = $("query");
  const current = query.value.trim();
  query.value = current ? (/\bOR\b/i.test(current) ? "(" + current + ") " : current + " ") + condition : condition;
  runSearch();
}

// ---- records ------------------------------------------------------------------------------------

// The words of the query's terms, folded, for marking them in records (field conditions and
// keywords aside; a prefix term marks the words it begins).
function queryWords(query) {
  const words = [];
  const tokens = query.match(/"(?:[^"\\]|\\.)*"|[^\s()]+/g) || [];
  for (const token of tokens) {
    const quoted = token.startsWith('"');
    if (!quoted && (/^(and|or|not)$/i.test(token) || /[:<>=]/.test(token))) continue;
    const text = quoted ? token.slice(1, -1) : token;
    for (const word of text.toLowerCase().match(/[\p{L}\p{N}]+\*?/gu) || []) words.push(word);
  }
  return words;
}

// The text with the query's words marked: text nodes and <mark> elements, nothing parsed as markup.
function marked(text, words) {
  const nodes = [];
  if (!words.length) return [text];
  const lower = text.toLowerCase();
  const pattern = new RegExp("[\\p{L}\\p{N}]+", "gu");
  let last = 0;
  for (const match of lower.matchAll(pattern)) {
    const word = match[0];
    const hit = words.some((w) => (w.endsWith("*") ? word.startsWith(w.slice(0, -1)) : word === w));
    if (!hit) continue;
    nodes.push(text.slice(last, match.index), el("mark", null, text.slice(match.index, match.index + word.length)));
    last = match.index + word.length;
  }
  nodes.push(text.slice(last));
  return nodes;
}

// Dotted paths and values of a record's members, nested objects opened up.
function flatten(value, prefix, out) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const [key, inner] of Object.entries(value)) flatten(inner, prefix ? prefix + "." + key : key, out);
  } else {
    out.push([prefix, typeof value === "string" ? value : JSON.stringify(value)]);
  }
  return out;
}

function recordItem(record, words) {
  const line = JSON.stringify(record);
  const summary = el("div", "record-line", null, el("time", null, recordTimeText(record)),
    el("span", "record-text", null, ...marked(line, words)));
  const item = el("li", "record", null, summary);
  item.tabIndex = 0;
  item.addEventListener("click", (event) => {
    if (event.target.closest(".record-fields")) return;
    toggleRecord(item, record, words);
  });
  item.addEventListener("keydown", (event) => {
    if (event.key === "Enter") toggleRecord(item, record, words);
  });
  return item;
}

function toggleRecord(item, record, words) {
  const open = item.querySelector(".record-fields");
  if (open) {
    closeRecord(item);
    return;
  }
  for (const other of document.querySelectorAll(".record.expanded")) closeRecord(other);
  const rows = flatten(record, "", []).map(([path, value]) =>
    el("tr", null, null, el("th", null, path), el("td", null, null, ...marked(value, words))));
  item.append(el("table", "record-fields", null, el("tbody", null, null, ...rows)));
  item.classList.add("expanded");
}

function closeRecord(item) {
  const fields = item.querySelector(".record-fields");
  if (fields) fields.remove();
  item.classList.remove("expanded");
}

function recordId(record) {
  return JSON.stringify(record);
}

// Adds a page of records: at the end, or (live) at the top, newest first either way.
function showPage(page, atTop) {
  const words = queryWords(search.query);
  const fresh = page.logs.filter((record) => !search.shown.has(recordId(record)));
  for (const record of fresh) {
    search.shown.add(recordId(record));
    search.newestMs = Math.max(search.newestMs, recordMs(record));
  }
  const items = fresh.map((record) => recordItem(record, words));
  if (atTop) {
    for (const item of items) item.classList.add("arrived");
    $("records").prepend(...items);
  } else {
    $("records").append(...items);
    search.cursor = page.cursor;
    $("more").hidden = !page.cursor;
  }
  $("no-records").hidden = $("records").children.length > 0;
}

// ---- live -----------------------------------------------------------------------------------------

const livePeriodMs = 2000;

function startLive() {
  stopLive();
  search.liveTimer = setInterval(pollLive, livePeriodMs);
}

function stopLive() {
  if (search.liveTimer) clearInterval(search.liveTimer);
  search.liveTimer = null;
}

function toggleLive() {
  if ($("live").checked) startLive();
  else stopLive();
}

// Records newer than the newest shown (from its second on: records of that second already shown
// are known by their text), added at the top; only while the tab is visible.
async function pollLive() {
  if (document.visibilityState !== "visible" || $("search-view").hidden) return;
  const now = Math.floor(Date.now() / 1000) + 2;
  const from = search.newestMs ? Math.floor(search.newestMs / 1000) : search.from;
  if (from >= now) return;
  try {
    const page = await RavixApi.logs({ projectCode: search.projectCode, unitCode: search.unitCode, startTime: from,
      endTime: now, query: search.query, reverse: true, limit: 100 });
    showPage(page, true);
  } catch (error) {
    $("live").checked = false;
    stopLive();
    fail(error);
  }
}

// ---- export ---------------------------------------------------------------------------------------

async function startExport() {
  const status = $("export-status");
  if (search.exportTimer) clearTimeout(search.exportTimer);
  try {
    const task = await RavixApi.createTask({ unitCode: search.unitCode, from: search.from, to: search.to,
      query: search.query, format: $("export-format").value, reverse: true,
      customLogNum: Math.max(1, Number($("export-limit").value) || 10000) });
    showTask(task);
    followTask(task.taskCode);
  } catch (error) {
    status.replaceChildren(el("p", "error", error instanceof ApiError ? error.code + ": " + error.message : String(error)));
  }
}

function showTask(task, link) {
  const status = $("export-status");
  const progress = el("progress", null, null);
  progress.max = 100;
  progress.value = task.progress;
  const parts = [el("span", "task-state", task.taskCode + " · " + task.status + " · " + task.recordCount + " records"),
    progress];
  if (task.message) parts.push(el("span", "error", task.message));
  if (link) {
    const anchor = el("a", "download", "Download " + task.format.toUpperCase() + " file");
    // Only a link of this server's own kind is followed; it carries no key, and no referrer goes with it.
    if (/^https?:\/\//.test(link.url)) anchor.href = link.url;
    anchor.rel = "noreferrer noopener";
    anchor.id = "download-link";
    parts.push(anchor, el("span", "hint", "until " + isoDay(link.expiresAt)));
  }
  status.replaceChildren(...parts);
}

async function followTask(taskCode) {
  try {
    const task = await RavixApi.task(taskCode);
    if (task.status === "finished") {
      showTask(task, await RavixApi.taskLink(taskCode));
      return;
    }
    showTask(task);
    if (task.status !== "failed") search.exportTimer = setTimeout(() => followTask(taskCode), 400);
  } catch (error) {
    fail(error);
  }
}

// ---- start ----------------------------------------------------------------------------------------

function start() {
  $("sign-in-form").addEventListener("submit", signIn);
  $("sign-out").addEventListener("click", signOut);
  $("search-form").addEventListener("submit", submitSearch);
  $("range").addEventListener("change", () => {
    applyQuickRange();
    if ($("range").value !== "custom") runSearch();
  });
  $("more").addEventListener("click", loadMore);
  $("live").addEventListener("change", toggleLive);
  $("zoom-out").addEventListener("click", zoomOut);
  $("export").addEventListener("click", startExport);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    for (const item of document.querySelectorAll(".record.expanded")) closeRecord(item);
  });
  window.addEventListener("hashchange", route);
  route();
}

document.addEventListener("DOMContentLoaded", start);
