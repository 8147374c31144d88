// The console's page: sign-in, browsing projects and units, and searching a unit with its
// histogram, records, field panel, live view and export. What it shows is named by the address
// (state.js), so that a reload, a shared link and Back and Forward keep it.

import { api, ApiError, credentials, keep, forget, keyOf } from "./api.js";
import { $, el, showOnly } from "./dom.js";
import { drawHistogram, setUpHistogram } from "./histogram.js";
import { showFields, showUnindexed } from "./fields.js";
import { showPage, setUpRecords, closeAll, moveFocus, toggleRecord, showColumnChoices, turnPage, rowsPerPage } from "./records.js";
import { withCondition } from "./query.js";
import { offerFields, setUpCompletion } from "./completion.js";
import { dropBuffered, setUpLive, stopLive, toggleLive } from "./live.js";
import { setUpExport, showCommands } from "./export.js";
import { setUpSendLogs, showSendLogs } from "./send.js";
import { search, projectNames, encodeView, decodeView, pageSize } from "./state.js";
import { formatRange, formatServerTime, formatTime, isRolling, parseRangeText, resolveRange, stepRange, zoneName } from "./time.js";

// ---- preferences: the zone times are shown in, and light or dark ----------------------------------

const zoneSetting = "ravix-local-console-zone";
const themeSetting = "ravix-local-console-theme";
const utc = () => localStorage.getItem(zoneSetting) === "utc";

function applyTheme() {
  const chosen = localStorage.getItem(themeSetting);
  if (chosen === "dark" || chosen === "light") document.documentElement.dataset.theme = chosen;
  else delete document.documentElement.dataset.theme;
  const dark = chosen ? chosen === "dark" : matchMedia("(prefers-color-scheme: dark)").matches;
  $("theme").textContent = dark ? "Light" : "Dark";
  $("theme").title = "Show the page " + (dark ? "light" : "dark") + " (now " + (chosen ? "chosen" : "as the system's") + ")";
}

function switchTheme() {
  const dark = document.documentElement.dataset.theme === "dark" ||
    (!document.documentElement.dataset.theme && matchMedia("(prefers-color-scheme: dark)").matches);
  localStorage.setItem(themeSetting, dark ? "light" : "dark");
  applyTheme();
  if (!$("search-view").hidden) runSearch({ keepRecords: true });
}

function switchZone() {
  if (utc()) localStorage.removeItem(zoneSetting);
  else localStorage.setItem(zoneSetting, "utc");
  if (!$("search-view").hidden) {
    showRange();
    runSearch();
  }
}

// ---- failures ---------------------------------------------------------------------------------------

function fail(error) {
  const box = $("failure");
  box.textContent = error instanceof ApiError ? error.code + ": " + error.message : String(error);
  box.hidden = false;
  if (error instanceof ApiError && error.status === 401 && error.code !== "SignatureDoesNotMatch") signOut();
}

function clearFailure() {
  $("failure").hidden = true;
}

// A refusal at sign-in, said plainly; the server's own words on demand.
function signInRefusal(error, ak) {
  if (!(error instanceof ApiError)) return [el("span", null, String(error))];
  const plain = {
    SignatureDoesNotMatch: "The secret key does not match access key id " + ak + ".",
    InvalidAccessKeyId: "This server has no access key id " + ak + ".",
  }[error.code];
  if (!plain) return [el("span", null, error.code + ": " + error.message)];
  return [el("span", null, plain),
    el("details", "refusal-details", null, el("summary", null, "Details"),
      el("p", "code", error.code + " (HTTP " + error.status + "): " + error.message))];
}

// ---- sign-in and routing ----------------------------------------------------------------------------

async function signIn(event) {
  event.preventDefault();
  const ak = $("ak").value.trim();
  const region = $("region").value.trim();
  $("sign-in-error").hidden = true;
  let key;
  try {
    key = await keyOf(ak, $("sk").value, region);
    await api.projects(key);
  } catch (error) {
    $("sign-in-error").replaceChildren(...signInRefusal(error, ak));
    $("sign-in-error").hidden = false;
    return;
  }
  $("sk").value = "";
  await keep(key);
  lastRouted = null;
  route();
}

async function signOut() {
  stopLive();
  await forget();
  search.unitCode = "";
  if (location.hash !== "" && location.hash !== "#/") history.pushState(null, "", "#/");
  lastRouted = null;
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

let lastRouted = null;

async function route() {
  if (location.hash === lastRouted) return;
  lastRouted = location.hash;
  clearFailure();
  const key = await credentials();
  $("who").hidden = !key;
  $("sign-out").hidden = !key;
  if (!key) {
    stopLive();
    setCrumbs([]);
    showOnly("sign-in-view");
    $("ak").focus();
    return;
  }
  $("who").textContent = key.ak + " · " + key.region;
  const view = decodeView(location.hash);
  try {
    if (view.unit) await openUnit(view);
    else {
      stopLive();
      search.unitCode = "";
      if (view.project) await openProject(view.project);
      else await openProjects();
    }
  } catch (error) {
    fail(error);
  }
}

// The address of the search as it stands: a new history entry for a new search, the same entry
// for a record opened or closed.
function rememberView(replace) {
  const hash = encodeView({ project: search.projectCode, unit: search.unitCode, query: search.query,
    range: search.range, open: search.open });
  if (hash === location.hash) return;
  if (replace) history.replaceState(null, "", hash);
  else history.pushState(null, "", hash);
  lastRouted = location.hash;
}

// ---- browsing ---------------------------------------------------------------------------------------

function linkCell(text, href) {
  const link = el("a", null, text);
  link.href = href;
  return el("td", null, null, link);
}

const serverTime = (text) => formatServerTime(text, utc());

async function openProjects() {
  setCrumbs([["Projects", null]]);
  const listing = await api.projects();
  const rows = listing.list.map((project) => el("tr", null, null,
    linkCell(project.projectName, encodeView({ project: project.projectCode })),
    el("td", null, project.aliasName),
    el("td", "code", project.projectCode),
    el("td", "num", String(project.unitCount)),
    el("td", null, serverTime(project.createdAt))));
  showListing("project", rows);
}

// A listing's rows (kind "project" or "unit"), or the line that says it is empty, shown alone.
function showListing(kind, rows) {
  $(kind + "-rows").replaceChildren(...rows);
  $(kind + "s-empty").hidden = rows.length > 0;
  showOnly(kind + "s-view");
}

async function projectNamed(projectCode) {
  if (!projectNames.has(projectCode)) {
    const listing = await api.projects();
    for (const project of listing.list) projectNames.set(project.projectCode, project.projectName);
  }
  return projectNames.get(projectCode) || projectCode;
}

async function openProject(projectCode) {
  const name = await projectNamed(projectCode);
  setCrumbs([["Projects", "#/"], [name, null]]);
  $("units-title").textContent = "Log units of " + name;
  const [listing, counted] = await Promise.all([api.units(projectCode), api.unitRecordCounts(projectCode)]);
  const records = new Map(counted.units.map((unit) => [unit.unitCode, unit.records]));
  const rows = listing.list.map((unit) => el("tr", null, null,
    linkCell(unit.unitName, encodeView({ project: projectCode, unit: unit.unitCode })),
    el("td", null, unit.aliasName),
    el("td", "code", unit.unitCode),
    el("td", "num", records.has(unit.unitCode) ? records.get(unit.unitCode).toLocaleString("en-US") : ""),
    el("td", "num", String(unit.ttlDays)),
    el("td", null, serverTime(unit.createdAt))));
  showListing("unit", rows);
}

// ---- a unit's search ---------------------------------------------------------------------------------

async function openUnit(view) {
  if (view.unit !== search.unitCode || view.project !== search.projectCode) {
    stopLive();
    const [projectName, unit] = await Promise.all([projectNamed(view.project), api.unit(view.unit)]);
    setCrumbs([["Projects", "#/"], [projectName, encodeView({ project: view.project })], [unit.unitName, null]]);
    search.projectCode = view.project;
    search.unitCode = view.unit;
    search.unit = unit;
    search.index = null;
    try {
      search.index = await api.index(view.project, view.unit);
    } catch (error) {
      if (!(error instanceof ApiError) || error.code !== "IndexNotFound") throw error;
    }
    await showUnitFacts();
    $("export-status").replaceChildren();
    if ($("send-logs").open) showSendLogs();
  }
  $("query").value = view.query;
  search.range = view.range;
  search.wholeRange = null;
  search.open = view.open;
  showRange();
  showOnly("search-view");
  await runSearch({ fromAddress: true });
  if (!document.activeElement || document.activeElement === document.body) $("query").focus();
}

async function showUnitFacts() {
  const unit = search.unit;
  const tasks = await api.tasks(unit.unitCode);
  const fields = search.index ? search.index.fields.map((f) => f.fieldName + " (" + f.dataType + ")").join(", ") : "";
  const index = !search.index ? "no index" :
    "full text " + (search.index.fullTextIndex ? "on" : "off") + "; " + search.index.fields.length +
    " indexed field" + (search.index.fields.length === 1 ? "" : "s") + (fields ? ": " + fields : "");
  const taskItems = tasks.list.map((task) => el("li", null, task.taskCode + " · " + task.status + " · " +
    task.recordCount + " records · " + task.format));
  const open = $("unit-facts").querySelector("details[open]") !== null;
  const details = el("details", null, null, el("summary", null, "Download tasks (" + tasks.total + ")"),
    el("ul", "tasks", null, ...taskItems));
  details.open = open;
  $("unit-facts").replaceChildren(
    el("h1", null, unit.unitName),
    el("p", "hint", unit.unitCode + " · keeps " + unit.ttlDays + " days · " + index),
    details);
}

// ---- the range ----------------------------------------------------------------------------------------

const quickRanges = ["now-15m", "now-1h", "now-1d", "now-7d"];

// The range boxes, the quick choice and the marks as the range stands.
function showRange() {
  const range = search.range;
  const shownEnd = (end) => (typeof end === "number" ? formatTime(end, utc()) : end);
  $("from").value = shownEnd(range.from);
  $("to").value = shownEnd(range.to);
  $("range").value = range.to === "now" && quickRanges.includes(range.from) ? range.from : "custom";
  $("zone").textContent = zoneName(Date.now() / 1000, utc());
  $("zone-switch").textContent = utc() ? "Show local time" : "Show UTC";
  const rolling = isRolling(range);
  $("range-fixed").hidden = rolling;
  $("step-forward").disabled = rolling && range.to === "now";
  $("zoom-out").hidden = !search.wholeRange;
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000) + 1;
}

// The range typed in the boxes ("15m", "now-6h", exact times), or null with the reason shown.
function rangeFromBoxes() {
  const text = $("from").value.trim() + " to " + ($("to").value.trim() || "now");
  const range = parseRangeText(text, utc());
  if (!range || !resolveRange(range, nowSeconds())) {
    fail("the range needs a start before its end: a span such as 15m or 2d, now-6h, or 2024-05-01 10:00:00");
    return null;
  }
  return range;
}

function setRange(range, whole) {
  search.range = range;
  search.wholeRange = whole;
  showRange();
}

function narrow(from, to) {
  setRange({ from, to }, search.wholeRange || search.range);
  runSearch();
}

function widen() {
  if (!search.wholeRange) return;
  setRange(search.wholeRange, null);
  runSearch();
}

function step(direction) {
  const moved = stepRange(search.range, direction, nowSeconds());
  if (!moved) return;
  setRange(moved, null);
  runSearch();
}

// ---- running a search ----------------------------------------------------------------------------------

async function submitSearch(event) {
  event.preventDefault();
  $("suggestions").hidden = true;
  const range = rangeFromBoxes();
  if (!range) return;
  const changed = JSON.stringify(range) !== JSON.stringify(search.range);
  setRange(range, changed ? null : search.wholeRange);
  await runSearch();
}

// The search view's state, for whoever waits on it (the end-to-end tests): loading, ready, refused or failed.
function setSearchState(value) {
  $("search-view").dataset.state = value;
}

function showRangeShown() {
  $("range-shown").textContent = formatRange(search.from, search.to, utc());
  $("range-shown").dataset.from = String(search.from);
  $("range-shown").dataset.to = String(search.to);
}

// "More" reads a page of the list.
const morePageSize = rowsPerPage;

function summaryParams() {
  return { projectCode: search.projectCode, unitCode: search.unitCode, startTime: search.from, endTime: search.to,
    query: search.query };
}

// Runs the query over the range: summary and first page. With keepRecords (live, a redraw) only
// the summary is asked again and the records shown stay.
async function runSearch({ fromAddress = false, keepRecords = false } = {}) {
  // Only the latest search shows: an earlier one that answers late is dropped.
  const generation = ++search.generation;
  const resolved = resolveRange(search.range, nowSeconds());
  if (!resolved) {
    fail("the range needs a start before its end");
    return;
  }
  setSearchState("loading");
  clearFailure();
  search.from = resolved.from;
  search.to = resolved.to;
  if (!keepRecords) {
    search.query = $("query").value;
    search.cursor = "";
    search.shown = new Set();
    search.records = [];
    search.pageStart = 0;
    search.capped = false;
    search.newestMs = 0;
    if (!fromAddress) search.open = "";
    $("records").replaceChildren();
    $("more").hidden = true;
    $("capped").hidden = true;
    $("pager").hidden = true;
    dropBuffered();
    rememberView(fromAddress);
  }
  showRangeShown();
  showCommands();
  const base = summaryParams();
  try {
    const [summary, page] = await Promise.all([
      api.summary({ ...base, buckets: 60, topValues: 5 }),
      keepRecords ? null : api.logs({ ...base, reverse: true, limit: pageSize }),
    ]);
    if (generation !== search.generation) return;
    markQuery(null);
    showSummary(summary);
    if (page) showPage(page, false);
    showUnindexedFields();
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
    const page = await api.logs({ ...summaryParams(), reverse: true, limit: morePageSize, cursor: search.cursor });
    showPage(page, false);
    showUnindexedFields();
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
  $("query-error-text").replaceChildren(text.slice(0, at), el("mark", "at", text.slice(at, at + 1) || " "), text.slice(at + 1));
  $("query-error-message").textContent = error.code + ": " + error.message;
  box.hidden = false;
  // What is still drawn belongs to the query before: shown faded until a query runs.
  $("search-view").classList.add("stale");
  $("total").textContent = "";
  $("records").replaceChildren();
  input.focus();
  input.setSelectionRange(at, Math.min(at + 1, text.length));
}

function showSummary(summary) {
  $("total").textContent = summary.total.toLocaleString("en-US") + (summary.total === 1 ? " record" : " records");
  $("total").dataset.total = String(summary.total);
  const rows = summary.buckets.map((bucket) => {
    const row = el("tr", null, null, el("td", null, formatTime(bucket.start, utc())), el("td", null, String(bucket.count)));
    row.dataset.start = String(bucket.start);
    row.dataset.count = String(bucket.count);
    return row;
  });
  const table = $("histogram-table");
  table.dataset.bucketSeconds = String(summary.bucketSeconds);
  table.tBodies[0].replaceChildren(...rows);
  drawHistogram(summary);
  showFields(summary.fields, !!search.index, addCondition);
  offerFields(summary.fields);
}

function showUnindexedFields() {
  showColumnChoices();
  // The time is each record's first column already.
  const known = new Set(["time", ...(search.index ? search.index.fields.map((field) => field.fieldName) : [])]);
  showUnindexed(search.records, known);
}

function addCondition(condition, exclude) {
  $("query").value = withCondition($("query").value, condition, exclude);
  runSearch();
}

// ---- keys --------------------------------------------------------------------------------------------------

function typing(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
}

function onKey(event) {
  if (event.key === "Escape") {
    if (!$("keys").hidden) $("keys").hidden = true;
    else closeAll();
    return;
  }
  if (typing(event.target) || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === "?") {
    $("keys").hidden = !$("keys").hidden;
    return;
  }
  if ($("search-view").hidden) return;
  const record = event.target.closest ? event.target.closest(".record") : null;
  if (event.key === "/") {
    event.preventDefault();
    $("query").focus();
  } else if (event.key === "j" || event.key === "k") {
    moveFocus(event.key === "j" ? 1 : -1);
  } else if ((event.key === "o" || event.key === "Enter") && record && event.target === record) {
    return;  // the record's own handler opens it
  } else if (event.key === "o") {
    const first = document.querySelector("#records .record");
    if (first) toggleRecord(first);
  } else if (event.key === "l") {
    $("live").checked = !$("live").checked;
    toggleLive();
  }
}

// ---- start ------------------------------------------------------------------------------------------------

function start() {
  applyTheme();
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
  setUpHistogram({ onNarrow: narrow, onWiden: widen, utc });
  setUpRecords({ onOpened: () => rememberView(true), utc });
  $("sign-in-form").addEventListener("submit", signIn);
  $("sign-out").addEventListener("click", signOut);
  $("theme").addEventListener("click", switchTheme);
  $("search-form").addEventListener("submit", submitSearch);
  $("range").addEventListener("change", () => {
    if ($("range").value === "custom") {
      $("from").focus();
      return;
    }
    setRange({ from: $("range").value, to: "now" }, null);
    runSearch();
  });
  $("zone-switch").addEventListener("click", switchZone);
  $("step-back").addEventListener("click", () => step(-1));
  $("step-forward").addEventListener("click", () => step(1));
  $("more").addEventListener("click", loadMore);
  $("newer").addEventListener("click", () => turnPage(-1));
  $("older").addEventListener("click", () => turnPage(1));
  $("zoom-out").addEventListener("click", widen);
  setUpLive({ nowSeconds, summaryParams, runSearch, fail });
  setUpExport({ fail, showUnitFacts, utc });
  setUpCompletion();
  setUpSendLogs();
  $("keys-close").addEventListener("click", () => { $("keys").hidden = true; });
  document.addEventListener("keydown", onKey);
  window.addEventListener("popstate", route);
  window.addEventListener("hashchange", route);
  route();
}

start();
