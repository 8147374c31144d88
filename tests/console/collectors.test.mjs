// "Send logs here": the ingestion token the page computes from the tab's key, and the collectors'
// configurations written for a unit, its address and its syslog listeners.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ingestToken, listenerAddress, collectorSnippets } from "../../console/collectors.js";
import { secretKey } from "../../console/sign.js";

test("the token is the server's, from a key that cannot be read back", async () => {
  const key = await secretKey("SK1");
  assert.equal(key.extractable, false);
  // ravix-local --print-ingest-token AK1 with the secret SK1 (openssl dgst -sha256 -hmac SK1).
  assert.equal(await ingestToken("AK1", key),
    "rli1.AK1.2d615f1c0c3c4dac6ec8109481b09da75cf1adb0fb44dfe937038aed26cc5a17");
  assert.equal(await ingestToken("a.b", await secretKey("ü")), await ingestToken("a.b", await secretKey("ü")));
  assert.notEqual(await ingestToken("AK2", key), await ingestToken("AK1", key));
});

test("a listener's address reads as transport, host and port; a wildcard as the page's host", () => {
  const cases = [
    ["tcp://127.0.0.1:5515", "127.0.0.1", { transport: "tcp", host: "127.0.0.1", port: 5515 }],
    ["udp://[::1]:5514", "localhost", { transport: "udp", host: "::1", port: 5514 }],
    ["tls://0.0.0.0:6514", "logs.example", { transport: "tls", host: "logs.example", port: 6514 }],
    ["tls://[::]:6514", "logs.example", { transport: "tls", host: "logs.example", port: 6514 }],
    ["http://127.0.0.1:80", "x", null],
    ["tcp://127.0.0.1", "x", null],
  ];
  for (const [listener, pageHost, expected] of cases) assert.deepEqual(listenerAddress(listener, pageHost), expected, listener);
});

const unit = "unit-0123456789ab";
const token = "rli1.AK1." + "ab".repeat(32);

function snippets(origin, listeners = []) {
  return new Map(collectorSnippets({ origin, unit, ak: "AK1", token, listeners }).map((s) => [s.id, s]));
}

test("every configuration names this server, the unit and the token, and no placeholder", () => {
  const all = snippets("http://127.0.0.1:8080", [
    { listener: "tcp://127.0.0.1:5515", unitCode: unit },
    { listener: "udp://127.0.0.1:5514", unitCode: unit },
    { listener: "tcp://127.0.0.1:5599", unitCode: "unit-other" },
  ]);
  assert.deepEqual(Array.from(all.keys()), ["rsyslog", "syslog-ng", "logger-tcp", "logger-udp", "rsyslog-bulk",
    "bulk-curl", "otel-js", "otel-env", "pino-loki", "push-curl"]);
  for (const [id, snippet] of all) {
    assert.doesNotMatch(snippet.text, /YOUR_|5599|SK1/, id);
    assert.ok(snippet.title && snippet.where, id);
  }
  const httpOnes = ["rsyslog-bulk", "bulk-curl", "otel-js", "otel-env", "pino-loki", "push-curl"];
  for (const id of httpOnes) {
    assert.match(all.get(id).text, /8080/, id);
    assert.ok(all.get(id).text.includes(unit), id + " names the unit");
    assert.ok(all.get(id).text.includes(token.slice(9)), id + " holds the token");
  }
  assert.match(all.get("rsyslog").text, /target="127\.0\.0\.1" port="5515"/);
  assert.match(all.get("syslog-ng").text, /network\("127\.0\.0\.1" port\(5515\)/);
  assert.match(all.get("logger-udp").text, /--udp --server 127\.0\.0\.1 --port 5514/);
  assert.match(all.get("rsyslog-bulk").text, /server="127\.0\.0\.1" serverport="8080" usehttps="off"/);
  assert.match(all.get("bulk-curl").text, /-u AK1:rli1\.AK1\.(ab)+ .*http:\/\/127\.0\.0\.1:8080\/unit-0123456789ab\/_bulk/s);
  assert.match(all.get("otel-env").text, /Authorization=Bearer%20rli1\.AK1\.(ab)+,X-Ravix-Unit=unit-0123456789ab/);
});

test("over HTTPS and without syslog listeners, only the HTTP collectors, with TLS on", () => {
  const all = snippets("https://logs.example");
  assert.deepEqual(Array.from(all.keys()), ["rsyslog-bulk", "bulk-curl", "otel-js", "otel-env", "pino-loki", "push-curl"]);
  assert.match(all.get("rsyslog-bulk").text, /server="logs\.example" serverport="443" usehttps="on"/);
  assert.match(all.get("otel-js").text, /url: 'https:\/\/logs\.example\/v1\/logs'/);
  const tls = snippets("https://logs.example:8443", [{ listener: "tls://0.0.0.0:6514", unitCode: unit }]);
  assert.match(tls.get("rsyslog-tls").text, /target="logs\.example" port="6514"[^]*PermittedPeers="logs\.example"/);
});

test("a key id or unit that a shell or a configuration would read is quoted", () => {
  const odd = new Map(collectorSnippets({ origin: "http://127.0.0.1:8080", unit: "u'1", ak: 'a"b c', token: "rli1.x.00",
    listeners: [] }).map((s) => [s.id, s]));
  assert.match(odd.get("rsyslog-bulk").text, /searchIndex="u'1"[^]*uid="a\\"b c"/);
  assert.match(odd.get("bulk-curl").text, /-u 'a"b c:rli1\.x\.00'/);
  assert.match(odd.get("push-curl").text, /-H 'X-Ravix-Unit: u'\\''1'/);
  assert.match(odd.get("pino-loki").text, /username: 'a"b c'[^]*'X-Ravix-Unit': 'u\\'1'/);
});
