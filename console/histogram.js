// The histogram of a search's matches over its range (dygraphs, a step chart): the bucket under
// the pointer named beside the total, a drag across it narrowing the range, a double click
// widening it back. Dygraph is the global the chart library defines.

import { $ } from "./dom.js";
import { formatRange } from "./time.js";

// The bucket that holds a time (seconds): its index among buckets of `width` seconds from `start`,
// the last one ending at `end`; -1 outside [start, end).
export function bucketAt(seconds, start, width, count, end) {
  if (!(width > 0) || count <= 0 || seconds < start || seconds >= end) return -1;
  return Math.min(Math.floor((seconds - start) / width), count - 1);
}

// The end of bucket i: the next one's start, the range's end for the last.
export function bucketEnd(i, start, width, count, end) {
  return i === count - 1 ? end : start + (i + 1) * width;
}

let chart = null;
let shown = null;     // the summary drawn
let handlers = null;  // { onNarrow(from, to), onWiden(), utc() }

const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

function describe(i) {
  const { buckets, bucketSeconds, startTime, endTime } = shown;
  const start = buckets[i].start;
  const end = bucketEnd(i, startTime, bucketSeconds, buckets.length, endTime);
  const count = buckets[i].count;
  const hovered = $("hovered");
  hovered.textContent = formatRange(start, end, handlers.utc()) + ": " + count.toLocaleString("en-US") +
    (count === 1 ? " record" : " records");
  hovered.dataset.start = String(start);
  hovered.dataset.end = String(end);
  hovered.dataset.count = String(count);
}

function clearHovered() {
  const hovered = $("hovered");
  hovered.textContent = "";
  delete hovered.dataset.start;
  delete hovered.dataset.end;
  delete hovered.dataset.count;
}

// The bucket under the pointer, from where the pointer is, not from the nearest drawn point (a
// step's point sits at its left edge, so the nearest point over a bucket's right half is the next one).
function onPointer(event) {
  if (!chart || !shown || !shown.buckets.length) return;
  const area = chart.getArea();
  const x = event.clientX - chart.graphDiv.getBoundingClientRect().left;
  if (x < area.x || x > area.x + area.w) {
    clearHovered();
    return;
  }
  const seconds = chart.toDataXCoord(x) / 1000;
  const i = bucketAt(seconds, shown.startTime, shown.bucketSeconds, shown.buckets.length, shown.endTime);
  if (i < 0) clearHovered();
  else describe(i);
}

export function setUpHistogram(given) {
  handlers = given;
  const box = $("histogram");
  box.addEventListener("mousemove", onPointer);
  box.addEventListener("mouseleave", clearHovered);
  // The chart is drawn without a zoom window (a drag runs a new search instead), so its own
  // double click has nothing to undo: the widening is the console's.
  box.addEventListener("dblclick", () => handlers.onWiden());
}

export function drawHistogram(summary) {
  shown = summary;
  clearHovered();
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
    colors: [css("--accent") || "#2f6db5"],
    includeZero: true,
    drawGrid: true,
    gridLineColor: css("--grid") || "#e3e6ea",
    axisLineColor: css("--muted") || "#5b6670",
    axisLabelFontSize: 12,
    height: 160,
    // The bucket under the pointer is named beside the total (the legend plugin is left out), and
    // no point is ringed: the nearest point is not the bucket under the pointer.
    legend: "never",
    highlightCircleSize: 0,
    labelsUTC: handlers.utc(),
    dateWindow: null,
    valueRange: null,
    // Dragging across the chart narrows the range to what it covers.
    zoomCallback: (minX, maxX) => onZoom(minX, maxX),
  };
  if (!chart) {
    // The legend plugin measures its type with an inline style even when it shows nothing, which
    // the page's policy refuses; the console does without it.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((plugin) => plugin !== Dygraph.Plugins.Legend);
    chart = new Dygraph($("histogram"), data, options);
  } else {
    chart.updateOptions({ file: data, ...options });
  }
}

function onZoom(minMs, maxMs) {
  const from = Math.floor(minMs / 1000);
  const to = Math.ceil(maxMs / 1000);
  if (!shown || to - from < 1) return;
  // The chart's own unzoom reports the range it already shows: nothing to narrow.
  if (from <= shown.startTime && to >= shown.endTime) return;
  handlers.onNarrow(Math.max(from, shown.startTime), Math.min(to, shown.endTime));
}
