// The field panel: each indexed field's most frequent values among the matches, with their
// counts; a click on a value includes it in the query (field:value), "exclude" beside it leaves it
// out (NOT field:value). Long values are clamped.

import { $, el, button } from "./dom.js";
import { fieldCondition } from "./query.js";
import { flatten } from "./records.js";

// How much of a value a field's button shows until "show all" is asked for.
const valueShown = 60;

function valueItem(field, entry, most, addCondition) {
  const text = typeof entry.value === "string" ? entry.value : String(entry.value);
  const condition = fieldCondition(field.fieldName, entry.value);
  const long = text.length > valueShown;
  const valueText = el("span", "value-text", long ? text.slice(0, valueShown) + "…" : text);
  const include = el("button", "value", null, valueText, el("span", "count", entry.count.toLocaleString("en-US")));
  include.type = "button";
  const named = long ? field.fieldName + ":…" : condition;
  const counted = entry.count.toLocaleString("en-US") + (entry.count === 1 ? " record" : " records");
  include.title = "Include: add " + named + " to the query";
  include.setAttribute("aria-label", "Include " + named + " (" + counted + ")");
  include.dataset.condition = condition;
  const bar = el("span", "bar");
  bar.dataset.share = String(Math.round((100 * entry.count) / most));
  include.append(bar);
  include.addEventListener("click", () => addCondition(condition, false));
  const exclude = button("exclude", "exclude", () => addCondition(condition, true));
  exclude.title = "Exclude: add NOT " + named + " to the query";
  exclude.setAttribute("aria-label", "Exclude " + named + " (NOT)");
  const item = el("li", null, null, el("div", "value-row", null, include, exclude));
  if (long) {
    item.append(button("show all " + text.length.toLocaleString("en-US") + " characters", "show-all", (event) => {
      valueText.textContent = text;
      event.currentTarget.remove();
    }));
  }
  return item;
}

// The members of the records given that the index does not hold, each with its records, distinct
// values and most frequent values (most first, equal counts in value order), fields by name.
export function countFields(records, indexed, top = 5) {
  const fields = new Map();
  for (const record of records) {
    for (const [path, value] of flatten(record)) {
      if (indexed.has(path) || path === "") continue;
      if (!fields.has(path)) fields.set(path, new Map());
      const values = fields.get(path);
      values.set(value, (values.get(value) || 0) + 1);
    }
  }
  return Array.from(fields, ([fieldName, values]) => ({
    fieldName,
    records: Array.from(values.values()).reduce((a, b) => a + b, 0),
    distinct: values.size,
    top: Array.from(values, ([value, count]) => ({ value, count }))
      .sort((a, b) => b.count - a.count || (a.value < b.value ? -1 : a.value > b.value ? 1 : 0)).slice(0, top),
  })).sort((a, b) => (a.fieldName < b.fieldName ? -1 : 1));
}

// The fields no index holds, from the records read: their values can be read, not searched.
export function showUnindexed(records, indexed) {
  const sections = countFields(records, indexed).map((field) => {
    const most = field.top.length ? field.top[0].count : 1;
    const items = field.top.map((entry) => {
      const text = entry.value.length > valueShown ? entry.value.slice(0, valueShown) + "…" : entry.value;
      const row = el("div", "value unindexed-value", null, el("span", "value-text", text),
        el("span", "count", entry.count.toLocaleString("en-US")));
      const bar = el("span", "bar");
      bar.dataset.share = String(Math.round((100 * entry.count) / most));
      row.append(bar);
      return el("li", null, null, row);
    });
    return el("section", "field unindexed", null,
      el("h3", null, field.fieldName, el("span", "hint", " not indexed · " + field.records.toLocaleString("en-US") +
        " of the records read")),
      el("ul", null, null, ...items));
  });
  const box = $("fields-unindexed");
  box.replaceChildren(...(sections.length ? [el("h2", "unindexed-title", "Not indexed",
    el("span", "hint", " counted from the records read; add a field to the index to search it")), ...sections] : []));
  sizeBars(box);
}

function sizeBars(box) {
  // Bars are sized through the CSSOM: the policy allows no inline style attribute.
  for (const bar of box.querySelectorAll(".bar")) bar.style.width = bar.dataset.share + "%";
}

export function showFields(fields, hasIndex, addCondition) {
  const panel = $("fields-indexed");
  if (!fields.length) {
    panel.replaceChildren(el("p", "hint", hasIndex ? "No indexed field." : "This unit has no index."));
    return;
  }
  const sections = fields.map((field) => {
    const most = field.top.length ? field.top[0].count : 1;
    const items = field.top.map((entry) => valueItem(field, entry, most, addCondition));
    return el("section", "field", null,
      el("h3", null, field.fieldName, el("span", "hint", " " + field.dataType + " · " +
        field.records.toLocaleString("en-US") + " in " + field.distinct.toLocaleString("en-US") +
        (field.distinct === 1 ? " value" : " values"))),
      el("ul", null, null, ...items));
  });
  panel.replaceChildren(el("h2", null, "Fields"),
    el("p", "hint", "Click a value to include it; \u201cexclude\u201d leaves it out."), ...sections);
  sizeBars(panel);
}
