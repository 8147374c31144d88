// Export: a data-download task of the unit, range and query, followed to its signed link; and the
// ravix command lines that fetch the same records.

import { $, el, copyText } from "./dom.js";
import { api, ApiError, credentials } from "./api.js";
import { commandLines } from "./query.js";
import { search, pageSize } from "./state.js";
import { formatServerTime } from "./time.js";

// What export needs of the page: { fail(error), showUnitFacts(), utc() }.
let page = null;

// The ravix command lines of the search as it ran, and of the export as it is set.
export async function showCommands() {
  const key = await credentials();
  if (!key) return;
  const lines = commandLines({ endpoint: location.origin, region: key.region, ak: key.ak, project: search.projectCode,
    unit: search.unitCode, from: search.from, to: search.to, query: search.query, pageSize,
    exportLimit: exportLimit(), format: $("export-format").value });
  $("command-getlogs").textContent = lines.getLogs;
  $("command-download").textContent = lines.download;
}

function exportLimit() {
  return Math.max(1, Math.floor(Number($("export-limit").value)) || 10000);
}

function copyCommand(event) {
  const copy = event.target.closest("button.copy");
  if (copy) copyText(copy, $(copy.dataset.copy).textContent);
}

export async function startExport() {
  const status = $("export-status");
  if (search.exportTimer) clearTimeout(search.exportTimer);
  try {
    const task = await api.createTask({ unitCode: search.unitCode, from: search.from, to: search.to,
      query: search.query, format: $("export-format").value, reverse: true,
      customLogNum: exportLimit() });
    showTask(task);
    await page.showUnitFacts();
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
    parts.push(anchor, el("span", "hint", "until " + formatServerTime(link.expiresAt, page.utc())));
  }
  status.replaceChildren(...parts);
}

async function followTask(taskCode) {
  try {
    const task = await api.task(taskCode);
    if (task.status === "finished") {
      showTask(task, await api.taskLink(taskCode));
      await page.showUnitFacts();
      return;
    }
    showTask(task);
    if (task.status === "failed") await page.showUnitFacts();
    else search.exportTimer = setTimeout(() => followTask(taskCode), 400);
  } catch (error) {
    page.fail(error);
  }
}

export function setUpExport(given) {
  page = given;
  $("export").addEventListener("click", startExport);
  $("export-format").addEventListener("change", showCommands);
  $("export-limit").addEventListener("input", showCommands);
  $("commands").addEventListener("click", copyCommand);
}
