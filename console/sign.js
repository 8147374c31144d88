// Signs a request exactly as ravix does, with WebCrypto: the canonical query, the five-line
// string to sign, a signing key chained from the secret over the date, the access key id and the
// day, and the signature in the Qel-Authorization header. The secret enters only as a
// non-extractable HMAC key for the chain's first step (secretKey), so nothing here can read it back.

const encoder = new TextEncoder();

// Letters, digits and -_.~ stay; a blank is "+"; every other byte of the UTF-8 text is %XX.
export function escapeComponent(text) {
  let out = "";
  for (const byte of encoder.encode(text)) {
    const isUnreserved = (byte >= 0x41 && byte <= 0x5a) || (byte >= 0x61 && byte <= 0x7a) ||
      (byte >= 0x30 && byte <= 0x39) || byte === 0x2d || byte === 0x5f || byte === 0x2e || byte === 0x7e;
    if (isUnreserved) out += String.fromCharCode(byte);
    else if (byte === 0x20) out += "+";
    else out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

// Byte order of the UTF-8 texts, as the server compares the pairs.
function compareBytes(a, b) {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  const common = Math.min(x.length, y.length);
  for (let i = 0; i < common; i++) {
    if (x[i] !== y[i]) return x[i] - y[i];
  }
  return x.length - y.length;
}

// The query as it is signed and sent: pairs sorted by their plain "key=value" text, each value escaped.
export function canonicalQuery(params) {
  const pairs = Object.entries(params).map(([key, value]) => [key, String(value)]);
  pairs.sort((a, b) => compareBytes(a[0] + "=" + a[1], b[0] + "=" + b[1]));
  return pairs.map(([key, value]) => key + "=" + escapeComponent(value)).join("&");
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function base64(buffer) {
  let text = "";
  for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
  return btoa(text);
}

const hmacAlgorithm = { name: "HMAC", hash: "SHA-256" };

async function hmac(keyBytes, message) {
  const key = await crypto.subtle.importKey("raw", keyBytes, hmacAlgorithm, false, ["sign"]);
  return crypto.subtle.sign("HMAC", key, encoder.encode(message));
}

// The secret as the key of the chain's first step: usable to sign, never to be read or exported.
export function secretKey(secret) {
  return crypto.subtle.importKey("raw", encoder.encode(secret), hmacAlgorithm, false, ["sign"]);
}

// The local wall-clock time "YYYYMMDDThhmmssZ" (the Z is a letter, not UTC), as the client writes it.
export function timestamp(date) {
  const two = (n) => String(n).padStart(2, "0");
  return String(date.getFullYear()).padStart(4, "0") + two(date.getMonth() + 1) + two(date.getDate()) + "T" +
    two(date.getHours()) + two(date.getMinutes()) + two(date.getSeconds()) + "Z";
}

export function stringToSign(requestId, date, query, bodyHash) {
  return "varno-qel-request-id:" + requestId + "\nqel-date:" + date + "\n\n" + query + "\n" + bodyHash;
}

// The headers of one signed request; key is { ak, region, secret } with secret from secretKey.
export async function sign({ ak, region, secret }, query, body, now = new Date()) {
  const requestId = crypto.randomUUID();
  const date = timestamp(now);
  const bodyHash = hex(await crypto.subtle.digest("SHA-256", encoder.encode(body)));
  const dateKey = await crypto.subtle.sign("HMAC", secret, encoder.encode(date));
  const akKey = await hmac(dateKey, ak);
  const dayKey = await hmac(akKey, date.substring(0, 8));
  const signature = await hmac(dayKey, stringToSign(requestId, date, query, bodyHash));
  return {
    "Varno-Qel-Request-Id": requestId,
    "Qel-Date": date,
    "Qel-Authorization": ak + " Headers=varno-qel-request-id;qel-date Signature=" + base64(signature),
    "Regionid": region,
  };
}
