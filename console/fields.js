// The field panel: each indexed field's most frequent values among the matches, with their
// counts; a value adds itself to the query (or its negation, with "not"). Long values are clamped.

import { $, el, button } from "./dom.js";
import { fieldCondition } from "./query.js";

// How much of a value a field's button shows until "show all" is asked for.
const valueShown = 60;

function valueItem(field, entry, most, addCondition) {
  const text = typeof entry.value === "string" ? entry.value : String(entry.value);
  const condition = fieldCondition(field.fieldName, entry.value);
  const long = text.length > valueShown;
  const valueText = el("span", "value-text", long ? text.slice(0, valueShown) + "…" : text);
  const include = el("button", "value", null, valueText, el("span", "count", entry.count.toLocaleString("en-US")));
  include.type = "button";
  include.title = "Add " + (long ? field.fieldName + ":…" : condition) + " to the query";
  include.dataset.condition = condition;
  const bar = el("span", "bar");
  bar.dataset.share = String(Math.round((100 * entry.count) / most));
  include.append(bar);
  include.addEventListener("click", () => addCondition(condition, false));
  const exclude = button("not", "exclude", () => addCondition(condition, true));
  exclude.title = "Leave out records with this value (NOT)";
  exclude.setAttribute("aria-label", "Exclude " + field.fieldName + " value " + text.slice(0, valueShown));
  const item = el("li", null, null, el("div", "value-row", null, include, exclude));
  if (long) {
    item.append(button("show all " + text.length.toLocaleString("en-US") + " characters", "show-all", (event) => {
      valueText.textContent = text;
      event.currentTarget.remove();
    }));
  }
  return item;
}

export function showFields(fields, hasIndex, addCondition) {
  const panel = $("fields");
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
  panel.replaceChildren(el("h2", null, "Fields"), ...sections);
  // Bars are sized through the CSSOM: the policy allows no inline style attribute.
  for (const bar of panel.querySelectorAll(".bar")) bar.style.width = bar.dataset.share + "%";
}
