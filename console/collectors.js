// "Send logs here": ready configurations of the collectors people run, for one unit of this
// server, with its address and the credential a collector uses (the ingestion token, never the
// secret key). Pure: the page computes the token and lists the syslog listeners, these functions
// write the text.

import { shellQuote } from "./query.js";

// The ingestion token of a key, as ravix-local --print-ingest-token prints it:
// "rli1.<ak>.<hex of HMAC-SHA256(secret, "ravix-local ingest token\n" + ak)>". The secret is the
// tab's non-extractable WebCrypto key (sign.js secretKey): it signs, and is never read.
export async function ingestToken(ak, secret) {
  const mac = await crypto.subtle.sign("HMAC", secret, new TextEncoder().encode("ravix-local ingest token\n" + ak));
  return "rli1." + ak + "." + Array.from(new Uint8Array(mac), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// A text inside double quotes of rsyslog's and syslog-ng's configuration languages.
function quoted(text) {
  return '"' + String(text).replace(/[\\"]/g, (c) => "\\" + c) + '"';
}

// A JavaScript string literal in single quotes, as the snippets write them.
function jsString(text) {
  return "'" + String(text).replace(/[\\']/g, (c) => "\\" + c).replace(/\n/g, "\\n") + "'";
}

// A listener's address, "tcp://127.0.0.1:5515" or "udp://[::1]:5514", as { transport, host, port };
// a listener bound to every address is reached by the name the page was opened at.
export function listenerAddress(listener, pageHost) {
  const match = /^(udp|tcp|tls):\/\/(\[[^\]]*\]|[^:]*):(\d+)$/.exec(listener);
  if (!match) return null;
  let host = match[2].replace(/^\[(.*)\]$/, "$1");
  if (host === "0.0.0.0" || host === "::") host = pageHost;
  return { transport: match[1], host, port: Number(match[3]) };
}

function httpParts(origin) {
  const url = new URL(origin);
  const https = url.protocol === "https:";
  return { origin: url.origin, host: url.hostname.replace(/^\[(.*)\]$/, "$1"), port: url.port || (https ? "443" : "80"), https };
}

function syslogSnippets(address) {
  const { transport, host, port } = address;
  const where = transport + "://" + (host.includes(":") ? "[" + host + "]" : host) + ":" + port;
  if (transport === "udp") {
    return [{
      id: "logger-udp", title: "logger (util-linux), " + where, where: "a shell",
      text: "# RFC 5424 over UDP, with a message id and structured data\n" +
        ["logger", "--udp", "--server", host, "--port", String(port), "--rfc5424", "--tag", "myapp", "--msgid", "LOGIN",
          "--sd-id", "origin@32473", "--sd-param", 'ip="10.0.0.7"', "--priority", "auth.warning", "user alice logged in"]
          .map(shellQuote).join(" "),
    }];
  }
  if (transport === "tls") {
    return [{
      id: "rsyslog-tls", title: "rsyslog over TLS, " + where, where: "/etc/rsyslog.d/ravix.conf",
      text: "# Forward every message over TLS, the server checked against ravix-local's CA: with\n" +
        "# --tls-self-signed, the file it printed at start (\"TLS CA certificate: ...\"), copied here.\n" +
        "# Needs Debian's rsyslog-gnutls.\n" +
        'global(DefaultNetstreamDriver="gtls" DefaultNetstreamDriverCAFile="/etc/rsyslog.d/ravix-local-ca.pem")\n' +
        "action(type=\"omfwd\" target=" + quoted(host) + " port=" + quoted(port) + " protocol=\"tcp\" TCP_Framing=\"octet-counted\"\n" +
        "       StreamDriver=\"gtls\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"x509/name\"\n" +
        "       StreamDriverPermittedPeers=" + quoted(host) + " template=\"RSYSLOG_SyslogProtocol23Format\"\n" +
        "       queue.type=\"LinkedList\" queue.size=\"100000\" action.resumeRetryCount=\"-1\")",
    }];
  }
  return [
    {
      id: "rsyslog", title: "rsyslog, " + where, where: "/etc/rsyslog.d/ravix.conf",
      text: "# Forward every message over TCP, octet counted; rsyslog keeps messages in its queue (and\n" +
        "# retries for ever) while ravix-local is down or pushes back.\n" +
        "action(type=\"omfwd\" target=" + quoted(host) + " port=" + quoted(port) +
        " protocol=\"tcp\" TCP_Framing=\"octet-counted\"\n" +
        "       template=\"RSYSLOG_SyslogProtocol23Format\"\n" +
        "       queue.type=\"LinkedList\" queue.size=\"100000\" action.resumeRetryCount=\"-1\")",
    },
    {
      id: "syslog-ng", title: "syslog-ng, " + where, where: "/etc/syslog-ng/conf.d/ravix.conf",
      text: "# network() sends BSD messages, newline framed; syslog() sends RFC 5424 messages, octet\n" +
        "# counted; the listener reads both. s_src is the source of Debian's syslog-ng.conf.\n" +
        "destination d_ravix_bsd { network(" + quoted(host) + " port(" + port + ") transport(\"tcp\")); };\n" +
        "destination d_ravix_5424 { syslog(" + quoted(host) + " port(" + port + ") transport(\"tcp\")); };\n" +
        "log { source(s_src); destination(d_ravix_bsd); destination(d_ravix_5424); };",
    },
    {
      id: "logger-tcp", title: "logger (util-linux), " + where, where: "a shell",
      text: "# BSD (RFC 3164), newline framed\n" +
        ["logger", "--tcp", "--server", host, "--port", String(port), "--rfc3164", "--tag", "myapp",
          "--priority", "daemon.err", "disk almost full"].map(shellQuote).join(" ") + "\n" +
        "# RFC 5424, octet counted\n" +
        ["logger", "--tcp", "--octet-count", "--server", host, "--port", String(port), "--rfc5424", "--tag", "myapp",
          "--priority", "local3.info", "job done"].map(shellQuote).join(" "),
    },
  ];
}

function httpSnippets({ origin, unit, ak, token }) {
  const http = httpParts(origin);
  const basic = shellQuote(ak + ":" + token);
  return [
    {
      id: "rsyslog-bulk", title: "rsyslog (omelasticsearch), over HTTP", where: "/etc/rsyslog.d/ravix.conf",
      text: 'module(load="omelasticsearch")\n' +
        'template(name="ravix-record" type="list" option.jsonf="on") {\n' +
        '  property(outname="@timestamp" name="timereported" dateFormat="rfc3339" format="jsonf")\n' +
        '  property(outname="host" name="hostname" format="jsonf")\n' +
        '  property(outname="app" name="programname" format="jsonf")\n' +
        '  property(outname="level" name="syslogseverity-text" format="jsonf")\n' +
        '  property(outname="facility" name="syslogfacility-text" format="jsonf")\n' +
        '  property(outname="message" name="msg" format="jsonf")\n' +
        "}\n" +
        "action(type=\"omelasticsearch\" server=" + quoted(http.host) + " serverport=" + quoted(http.port) +
        " usehttps=" + quoted(http.https ? "on" : "off") + "\n" +
        "       searchIndex=" + quoted(unit) + " template=\"ravix-record\" bulkmode=\"on\"\n" +
        "       uid=" + quoted(ak) + " pwd=" + quoted(token) + "\n" +
        "       action.resumeRetryCount=\"-1\" action.resumeInterval=\"5\")",
    },
    {
      id: "bulk-curl", title: "Bulk NDJSON, with curl", where: "a shell",
      text: "# One action line and one record a pair; a record without @timestamp gets its arrival time.\n" +
        "printf '%s\\n' '{\"index\":{}}' '{\"level\":\"info\",\"message\":\"hello from curl\"}' |\n" +
        "  curl -sS -u " + basic + " -H 'Content-Type: application/x-ndjson' --data-binary @- " +
        shellQuote(http.origin + "/" + encodeURIComponent(unit) + "/_bulk"),
    },
    {
      id: "otel-js", title: "OpenTelemetry SDK (JavaScript), OTLP/HTTP", where: "your program",
      text: "const exporter = new OTLPLogExporter({\n" +
        "  url: " + jsString(http.origin + "/v1/logs") + ",\n" +
        "  headers: { Authorization: " + jsString("Bearer " + token) + ", 'X-Ravix-Unit': " + jsString(unit) + " },\n" +
        "});\n" +
        "const provider = new LoggerProvider({\n" +
        "  resource: resourceFromAttributes({ 'service.name': 'checkout' }),\n" +
        "  processors: [new BatchLogRecordProcessor(exporter)],\n" +
        "});",
    },
    {
      id: "otel-env", title: "Any other OTLP/HTTP exporter", where: "its environment",
      text: "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT=" + shellQuote(http.origin + "/v1/logs") + "\n" +
        "OTEL_EXPORTER_OTLP_LOGS_HEADERS=" +
        shellQuote("Authorization=Bearer%20" + encodeURIComponent(token) + ",X-Ravix-Unit=" + encodeURIComponent(unit)),
    },
    {
      id: "pino-loki", title: "Loki push: pino-loki", where: "your program",
      text: "const transport = pinoLoki({\n" +
        "  host: " + jsString(http.origin) + ",\n" +
        "  basicAuth: { username: " + jsString(ak) + ", password: " + jsString(token) + " },\n" +
        "  headers: { 'X-Ravix-Unit': " + jsString(unit) + " },\n" +
        "});",
    },
    {
      id: "push-curl", title: "Loki push, with curl", where: "a shell",
      text: "# Each value is [nanoseconds since 1970, line]; labels become members.\n" +
        "curl -sS -u " + basic + " -H 'Content-Type: application/json' -H " + shellQuote("X-Ravix-Unit: " + unit) + " \\\n" +
        "  --data '{\"streams\":[{\"stream\":{\"app\":\"shell\"},\"values\":[[\"'\"$(date +%s%N)\"'\",\"hello from curl\"]]}]}' \\\n" +
        "  " + shellQuote(http.origin + "/loki/api/v1/push"),
    },
  ];
}

// The snippets for one unit: over HTTP at the page's origin, and through each syslog listener
// bound to the unit. listeners: [{ listener: "tcp://127.0.0.1:5515", unitCode }].
export function collectorSnippets({ origin, unit, ak, token, listeners = [] }) {
  const pageHost = httpParts(origin).host;
  const syslog = listeners.filter((entry) => entry.unitCode === unit)
    .map((entry) => listenerAddress(entry.listener, pageHost)).filter(Boolean)
    .flatMap(syslogSnippets);
  return [...syslog, ...httpSnippets({ origin, unit, ak, token })];
}
