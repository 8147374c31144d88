// What the console is showing, and its address: the view (projects, a project's units, or a
// unit's search with its query, range and open record) lives in the URL's fragment, so that a
// reload keeps it, a link shares it and Back and Forward step through searches. The fragment
// never holds a key. The URL functions are pure.

import { parseRelative } from "./time.js";

export const defaultRange = Object.freeze({ from: "now-1d", to: "now" });

// One end of a range in the URL: relative text as it is ("now-6h"), exact seconds as digits.
function endFromUrl(text, fallback) {
  if (text === null) return fallback;
  if (/^\d{1,12}$/.test(text)) return Number(text);
  return parseRelative(text) === null ? fallback : text.toLowerCase();
}

// The fragment of a view: "#/", "#/p/PROJECT", or "#/p/PROJECT/u/UNIT?q=...&from=...&to=...&open=...".
export function encodeView(view) {
  if (!view.project) return "#/";
  const base = "#/p/" + encodeURIComponent(view.project);
  if (!view.unit) return base;
  const params = new URLSearchParams();
  if (view.query) params.set("q", view.query);
  const range = view.range || defaultRange;
  params.set("from", String(range.from));
  params.set("to", String(range.to));
  if (view.open) params.set("open", view.open);
  return base + "/u/" + encodeURIComponent(view.unit) + "?" + params.toString();
}

// The view a fragment names; what it leaves out takes its default, what cannot be read is left out.
export function decodeView(hash) {
  const text = hash.replace(/^#\/?/, "");
  const mark = text.indexOf("?");
  const path = (mark < 0 ? text : text.slice(0, mark)).split("/").filter(Boolean);
  const params = new URLSearchParams(mark < 0 ? "" : text.slice(mark + 1));
  const decode = (part) => {
    try {
      return decodeURIComponent(part);
    } catch {
      return "";
    }
  };
  const view = { project: "", unit: "", query: "", range: defaultRange, open: "" };
  if (path[0] !== "p" || !path[1]) return view;
  view.project = decode(path[1]);
  if (path[2] !== "u" || !path[3]) return view;
  view.unit = decode(path[3]);
  view.query = params.get("q") || "";
  const range = { from: endFromUrl(params.get("from"), defaultRange.from), to: endFromUrl(params.get("to"), defaultRange.to) };
  view.range = range;
  view.open = params.get("open") || "";
  return view;
}

// The unit's search as it stands: filled in as the view opens and as searches run.
export const search = {
  projectCode: "", unitCode: "", index: null,
  range: defaultRange,       // the range as chosen: ends relative to now, or exact seconds
  from: 0, to: 0,            // that range resolved, as the last search ran it
  wholeRange: null,          // the range before a drag narrowed it (null when not narrowed)
  query: "", cursor: "", shown: new Set(), records: [], newestMs: 0, open: "",
  pageStart: 0, capped: false,  // the first record of the page shown; whether reading stopped at the cap
  columns: [], columnsChosen: false,  // the fields shown as columns, and whether a person chose them
  liveTimer: null, exportTimer: null, generation: 0,
  paused: false, buffered: [], bufferedIds: new Set(), bufferedNewestMs: 0,  // live, paused: what arrived meanwhile
};

// The records of a search's first page (and of the command line that fetches the same).
export const pageSize = 50;

// Project names by code, as listed.
export const projectNames = new Map();
