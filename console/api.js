// The signed JSON API as the console calls it: one function per call, every refusal thrown as an
// ApiError carrying the server's code and data.
//
// The key of this tab: the access key id and region in the tab's session storage, the secret only
// as a non-extractable WebCrypto key (sign.js secretKey) in memory and in the origin's IndexedDB
// under an id that only this tab's session storage names, so that a reload keeps the sign-in.
// Script of this origin can sign with it while it is kept; none can read the secret back.

import { sign, canonicalQuery, secretKey } from "./sign.js";

export class ApiError extends Error {
  constructor(status, code, message, data) {
    super(message);
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

const sessionName = "ravix-local-console-session";
const databaseName = "ravix-local-console";
const storeName = "keys";
// A kept key that no tab has opened for this long (its tab was closed without signing out) is dropped.
const keptFor = 12 * 3600 * 1000;

let current = null;  // { ak, region, secret: CryptoKey } once read

function openDatabase() {
  return new Promise((resolve, reject) => {
    const opening = indexedDB.open(databaseName, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(storeName);
    opening.onsuccess = () => resolve(opening.result);
    opening.onerror = () => reject(opening.error);
  });
}

// One request on the store, in a transaction of its own.
async function withStore(mode, use) {
  const db = await openDatabase();
  try {
    return await new Promise((resolve, reject) => {
      const transaction = db.transaction(storeName, mode);
      const request = use(transaction.objectStore(storeName));
      transaction.oncomplete = () => resolve(request ? request.result : undefined);
      transaction.onerror = () => reject(transaction.error);
    });
  } finally {
    db.close();
  }
}

function session() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(sessionName) || "null");
    return kept && typeof kept.tab === "string" ? kept : null;
  } catch {
    return null;
  }
}

// The key this tab signed in with, or null.
export async function credentials() {
  if (current) return current;
  const kept = session();
  if (!kept) return null;
  const entry = await withStore("readonly", (store) => store.get(kept.tab)).catch(() => null);
  if (!entry || !(entry.secret instanceof CryptoKey)) return null;
  current = { ak: kept.ak, region: kept.region, secret: entry.secret };
  // Opened again: kept for another while, and keys that no tab opened for that long are dropped.
  await withStore("readwrite", (store) => {
    store.put({ secret: entry.secret, touched: Date.now() }, kept.tab);
    const cursor = store.openCursor();
    cursor.onsuccess = () => {
      const at = cursor.result;
      if (!at) return;
      if (Date.now() - at.value.touched > keptFor) at.delete();
      at.continue();
    };
    return null;
  }).catch(() => {});
  return current;
}

// A key typed at sign-in, as the calls use it; the secret text is not kept.
export async function keyOf(ak, secret, region) {
  return { ak, region, secret: await secretKey(secret) };
}

// Keeps the key for this tab; where the browser refuses IndexedDB, in memory only (a reload then
// asks to sign in again).
export async function keep(key) {
  const tab = crypto.randomUUID();
  current = key;
  try {
    await withStore("readwrite", (store) => store.put({ secret: key.secret, touched: Date.now() }, tab));
    sessionStorage.setItem(sessionName, JSON.stringify({ ak: key.ak, region: key.region, tab }));
  } catch {
    sessionStorage.removeItem(sessionName);
  }
}

export async function forget() {
  const kept = session();
  current = null;
  sessionStorage.removeItem(sessionName);
  if (kept) await withStore("readwrite", (store) => store.delete(kept.tab)).catch(() => {});
}

async function call(method, path, params = {}, given = null) {
  const key = given || (await credentials());
  if (!key) throw new ApiError(401, "NotSignedIn", "sign in first", null);
  const query = method === "GET" ? canonicalQuery(params) : "";
  const body = method === "GET" ? "" : JSON.stringify(params);
  const headers = await sign(key, query, body);
  if (method !== "GET") headers["Content-Type"] = "application/json";
  const response = await fetch(query ? path + "?" + query : path, {
    method, headers, body: method === "GET" ? undefined : body, cache: "no-store", credentials: "omit",
  });
  let envelope = null;
  try {
    envelope = await response.json();
  } catch {
    throw new ApiError(response.status, "NotJson", "the server answered " + response.status + " without JSON", null);
  }
  if (!response.ok || envelope.code !== "OK") {
    throw new ApiError(response.status, envelope.code, envelope.message, envelope.data);
  }
  return envelope.data;
}

const get = (path, params, key) => call("GET", path, params, key);
const post = (path, params, key) => call("POST", path, params, key);

export const api = {
  projects: (key) => get("/v1/project/list", {}, key),
  units: (projectCode) => get("/v1/unit/list", { projectCode }),
  unit: (unitCode) => get("/v1/unit/get", { unitCode }),
  index: (projectCode, unitCode) => get("/v1/index/getIndex", { projectCode, unitCode }),
  tasks: (unitCode) => get("/v1/dataDownload/listTask", { unitCode, pageNum: 1, pageSize: 100 }),
  logs: (params) => post("/v1/content/getLogs", params),
  summary: (params) => post("/v1/local/summarizeLogs", params),
  unitRecordCounts: (projectCode) => get("/v1/local/countUnitRecords", { projectCode }),
  around: (params) => post("/v1/local/getLogsAround", params),
  work: () => get("/v1/local/listWork", {}),
  createTask: (params) => post("/v1/dataDownload/create", params),
  task: (taskCode) => get("/v1/dataDownload/query", { taskCode }),
  taskLink: (taskCode) => get("/v1/dataDownload/getSignUrl", { taskCode }),
};
