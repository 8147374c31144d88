// The signed JSON API as the console calls it: one function per call, the credentials from this
// tab's session storage, every refusal thrown as an ApiError carrying the server's code and data.
"use strict";

class ApiError extends Error {
  constructor(status, code, message, data) {
    super(message);
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

const RavixApi = (() => {
  const storageKey = "ravix-local-console-key";

  function credentials() {
    const kept = sessionStorage.getItem(storageKey);
    return kept ? JSON.parse(kept) : null;
  }

  function keep(key) {
    sessionStorage.setItem(storageKey, JSON.stringify(key));
  }

  function forget() {
    sessionStorage.removeItem(storageKey);
  }

  async function call(method, path, params = {}, key = credentials()) {
    if (!key) throw new ApiError(401, "NotSignedIn", "sign in first", null);
    const query = method === "GET" ? RavixSign.canonicalQuery(params) : "";
    const body = method === "GET" ? "" : JSON.stringify(params);
    const headers = await RavixSign.sign(key, query, body);
    if (method !== "GET") headers["Content-Type"] = "application/json";
    const response = await fetch(query ? path + "?" + query : path, {
      method, headers, body: method === "GET" ? undefined : body, cache: "no-store", credentials: "omit",
    });
    let envelope = null;
    try {
      envelope = await response.json();
    } catch (e) {
      throw new ApiError(response.status, "NotJson", "the server answered " + response.status + " without JSON", null);
    }
    if (!response.ok || envelope.code !== "OK") {
      throw new ApiError(response.status, envelope.code, envelope.message, envelope.data);
    }
    return envelope.data;
  }

  const get = (path, params, key) => call("GET", path, params, key);
  const post = (path, params, key) => call("POST", path, params, key);

  return {
    credentials, keep, forget,
    projects: (key) => get("/v1/project/list", {}, key),
    units: (projectCode) => get("/v1/unit/list", { projectCode }),
    unit: (unitCode) => get("/v1/unit/get", { unitCode }),
    index: (projectCode, unitCode) => get("/v1/index/getIndex", { projectCode, unitCode }),
    tasks: (unitCode) => get("/v1/dataDownload/listTask", { unitCode, pageNum: 1, pageSize: 100 }),
    logs: (params) => post("/v1/content/getLogs", params),
    summary: (params) => post("/v1/local/summarizeLogs", params),
    unitRecordCounts: (projectCode) => get("/v1/local/countUnitRecords", { projectCode }),
    createTask: (params) => post("/v1/dataDownload/create", params),
    task: (taskCode) => get("/v1/dataDownload/query", { taskCode }),
    taskLink: (taskCode) => get("/v1/dataDownload/getSignUrl", { taskCode }),
  };
})();
