// The query text the console builds and reads: a field condition from a value, a condition added
// to a query (included or excluded), the words to mark in records, and shell quoting for the
// command lines that fetch the same records. Pure.

// `path:"/a b"`: a value with blanks, the query's own marks or a keyword's spelling is quoted.
export function fieldCondition(field, value) {
  const text = String(value);
  const plain = text.length > 0 && !/[\s()":<>=\\*]/.test(text) && !/^(and|or|not)$/i.test(text);
  return field + ":" + (plain ? text : "\"" + text.replace(/["\\]/g, (c) => "\\" + c) + "\"");
}

// The query with a condition added (AND), or its negation when excluded; a query with an OR is
// put in brackets first so that the condition holds for all of it.
export function withCondition(query, condition, exclude = false) {
  const term = exclude ? "NOT " + condition : condition;
  const current = query.trim();
  if (!current) return term;
  return (/\bOR\b/i.test(current) ? "(" + current + ")" : current) + " " + term;
}

// The words of the query's terms, folded, for marking them in records (field conditions and
// keywords aside; a prefix term keeps its "*" and marks the words it begins).
export function queryWords(query) {
  const words = [];
  const tokens = query.match(/"(?:[^"\\]|\\.)*"|[^\s()]+/g) || [];
  for (const token of tokens) {
    const quoted = token.startsWith('"');
    if (!quoted && (/^(and|or|not)$/i.test(token) || /[:<>=]/.test(token))) continue;
    const text = quoted ? token.slice(1, -1) : token;
    for (const word of text.toLowerCase().match(/[\p{L}\p{N}]+\*?/gu) || []) words.push(word);
  }
  return words;
}

// Where the query's words fall in a text: [start, end) pairs in order, for marking.
export function wordSpans(text, words) {
  const spans = [];
  if (!words.length) return spans;
  const lower = text.toLowerCase();
  for (const match of lower.matchAll(/[\p{L}\p{N}]+/gu)) {
    const word = match[0];
    if (words.some((w) => (w.endsWith("*") ? word.startsWith(w.slice(0, -1)) : word === w))) {
      spans.push([match.index, match.index + word.length]);
    }
  }
  return spans;
}

// One word for a POSIX shell: left bare when it holds only characters no shell reads specially,
// otherwise in single quotes, each single quote written as '\''.
export function shellQuote(word) {
  const text = String(word);
  if (/^[A-Za-z0-9_\-.,:/@%+=]+$/.test(text)) return text;
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// The ravix command lines that fetch what the page shows: the first page of records (newest
// first, as many as the page shows) and a data-download task of the same unit, range and query.
// The secret is not in them: they read it from the environment variable RAVIX_SK.
export function commandLines({ endpoint, region, ak, project, unit, from, to, query, pageSize, exportLimit, format }) {
  const words = (list) => list.map(shellQuote).join(" ");
  const connection = words(["--endpoint=" + endpoint, "--region_id=" + region, "--ak=" + ak]) + " --sk=\"$RAVIX_SK\"";
  const queryFlag = query ? ["--query=" + query] : [];
  return {
    getLogs: words(["ravix", "log", "getLogs", "--project_code=" + project, "--unit_code=" + unit,
      "--start_time=" + from, "--end_time=" + to, ...queryFlag, "--reverse=true", "--limit=" + pageSize]) +
      " " + connection,
    download: words(["ravix", "dataDownload", "create", "--unit_code=" + unit, "--from=" + from, "--to=" + to,
      "--log_num=" + exportLimit, ...queryFlag, "--format=" + format, "--reverse=true"]) + " " + connection,
  };
}

const completedAtMost = 200;

// What completes the term the text ends in: a field name (as "name:"), or, after "name:", the
// field's known values (as whole conditions). fields: [{ fieldName, values }]. Returns where the
// term starts and up to `most` completions, none when the term is complete or nothing fits.
export function completionsAt(text, fields, most = 8) {
  const start = Math.max(text.lastIndexOf(" "), text.lastIndexOf("("), text.lastIndexOf("\t")) + 1;
  const term = text.slice(start);
  const none = { start, items: [] };
  if (!term || /^(and|or|not)$/i.test(term)) return none;
  const colon = term.indexOf(":");
  if (colon < 0) {
    const lower = term.toLowerCase();
    const items = fields.map((field) => field.fieldName).filter((name) => name.toLowerCase().startsWith(lower) && name !== term);
    return { start, items: items.slice(0, most).map((name) => name + ":") };
  }
  const field = fields.find((f) => f.fieldName === term.slice(0, colon));
  if (!field) return none;
  const prefix = term.slice(colon + 1).replace(/^"/, "").toLowerCase();
  // A value too long to type is not offered either.
  const items = field.values.map((value) => fieldCondition(field.fieldName, value))
    .filter((condition, i) => String(field.values[i]).length <= completedAtMost &&
      String(field.values[i]).toLowerCase().startsWith(prefix) && condition !== term);
  return { start, items: items.slice(0, most) };
}
