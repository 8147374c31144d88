// "Send logs here": the collectors' configurations for the unit shown, written by collectors.js
// with this server's address, the unit, its syslog listeners, and the ingestion token computed here
// from the tab's key (which can sign, and cannot be read back). Drawn when the panel opens.

import { $, el, button, copyText } from "./dom.js";
import { api, ApiError, credentials } from "./api.js";
import { collectorSnippets, ingestToken } from "./collectors.js";
import { search } from "./state.js";

function snippetItem(snippet) {
  const text = el("pre", "snippet-text", snippet.text);
  text.id = "snippet-" + snippet.id;
  const copy = button("Copy", "copy", (event) => copyText(event.currentTarget, snippet.text));
  copy.setAttribute("aria-label", "Copy the " + snippet.title + " configuration");
  return el("section", "snippet", null, el("h3", null, snippet.title, el("span", "hint", " · " + snippet.where)),
    el("div", "command", null, text, copy));
}

// The panel's contents for the unit shown: the token, then one configuration per collector.
export async function showSendLogs() {
  const box = $("send-logs-body");
  const key = await credentials();
  if (!key || !search.unitCode) return;
  box.replaceChildren(el("p", "hint", "Writing the configurations…"));
  try {
    const [token, work] = await Promise.all([ingestToken(key.ak, key.secret), api.work()]);
    const listeners = work.syslog || [];
    const snippets = collectorSnippets({ origin: location.origin, unit: search.unitCode, ak: key.ak, token, listeners });
    const tokenLine = el("p", "token-line", null, el("span", null, "Ingestion token of " + key.ak + ": "),
      el("code", "token", token));
    tokenLine.id = "ingest-token";
    const ownListeners = listeners.filter((entry) => entry.unitCode === search.unitCode);
    const syslogNote = ownListeners.length ? [] : [el("p", "hint",
      "No syslog listener of this server is bound to this unit; start ravix-local with --syslog-tcp ADDRESS:PORT=" +
      search.unitCode + " (or --syslog-udp, --syslog-tls) for rsyslog, syslog-ng and logger.")];
    box.replaceChildren(tokenLine, ...syslogNote, ...snippets.map(snippetItem));
  } catch (error) {
    box.replaceChildren(el("p", "error", error instanceof ApiError ? error.code + ": " + error.message : String(error)));
  }
}

export function setUpSendLogs() {
  $("send-logs").addEventListener("toggle", () => {
    if ($("send-logs").open) showSendLogs();
  });
}
