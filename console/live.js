// Live: records newer than the newest shown, every 2 seconds while the tab is visible, with the
// total and histogram following; paused, what arrives is held until resumed.

import { $ } from "./dom.js";
import { api } from "./api.js";
import { search } from "./state.js";
import { showPage, recordsAtMost } from "./records.js";
import { isRolling, recordMs } from "./time.js";

// What live needs of the search: { nowSeconds(), summaryParams(), runSearch(options), fail(error) }.
let page = null;

const livePeriodMs = 2000;

export function startLive() {
  if (search.liveTimer) clearInterval(search.liveTimer);
  search.liveTimer = setInterval(pollLive, livePeriodMs);
  $("live-pause").hidden = false;
}

export function stopLive() {
  if (search.liveTimer) clearInterval(search.liveTimer);
  search.liveTimer = null;
  $("live").checked = false;
  $("live-pause").hidden = true;
  resume();
}

export function toggleLive() {
  if ($("live").checked) startLive();
  else stopLive();
}

export function dropBuffered() {
  search.paused = false;
  search.buffered = [];
  search.bufferedIds = new Set();
  search.bufferedNewestMs = 0;
  $("live-pause").textContent = "Pause";
}

// Paused, live keeps reading (the counts follow) but holds what arrives until resumed.
function togglePause() {
  if (search.paused) {
    resume();
    return;
  }
  search.paused = true;
  $("live-pause").textContent = "Resume";
}

function resume() {
  const held = search.buffered;
  dropBuffered();
  if (held.length) showPage({ logs: held }, true);
}

// The most records one live step reads: when more arrive between two steps, the newest show
// (the counts still count them all).
const livePageSize = 1000;

// Records newer than the newest shown (from its second on: records of that second already shown
// are known by their text), added at the top, or held while paused; then the total and histogram
// over the range as it now stands (a rolling range moves with the clock). Only while the tab is visible.
async function pollLive() {
  if (document.visibilityState !== "visible" || $("search-view").hidden) return;
  const now = page.nowSeconds() + 1;
  const end = isRolling(search.range) ? now : Math.min(now, search.to);
  const newest = Math.max(search.newestMs, search.bufferedNewestMs);
  const from = newest ? Math.floor(newest / 1000) : search.from;
  if (from >= end) return;
  const generation = search.generation;
  try {
    const read = await api.logs({ ...page.summaryParams(), startTime: from, endTime: end, reverse: true, limit: livePageSize });
    if (generation !== search.generation) return;
    const before = search.shown.size + search.buffered.length;
    if (search.paused) hold(read.logs);
    else showPage(read, true);
    if (search.shown.size + search.buffered.length !== before || isRolling(search.range)) {
      await page.runSearch({ keepRecords: true });
    }
  } catch (error) {
    stopLive();
    page.fail(error);
  }
}

function hold(logs) {
  const fresh = logs.filter((record) => {
    const id = JSON.stringify(record);
    return !search.shown.has(id) && !search.bufferedIds.has(id);
  });
  for (const record of fresh) {
    search.bufferedIds.add(JSON.stringify(record));
    search.bufferedNewestMs = Math.max(search.bufferedNewestMs, recordMs(record));
  }
  // Newest first, as the list shows them; no more than the list could hold.
  search.buffered = fresh.concat(search.buffered).slice(0, recordsAtMost);
  $("live-pause").textContent = "Resume (" + search.bufferedIds.size.toLocaleString("en-US") + " new)";
}

export function setUpLive(given) {
  page = given;
  $("live").addEventListener("change", toggleLive);
  $("live-pause").addEventListener("click", togglePause);
}
