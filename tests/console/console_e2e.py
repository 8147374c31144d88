#!/usr/bin/python3
"""The console in a real browser: headless Chromium, driven through chromedriver, against a
ravix-local with seeded records (an XSS record and a 50 KB value among them). Every count the page
shows is checked against the signed API, which this script calls with a signer of its own. The
server, the browser and this script run in a zone that is not UTC (Europe/Berlin), as the request
date is local time and the page must name its zone.

Usage: console_e2e.py RAVIX_LOCAL_BINARY SCREENSHOT_DIRECTORY RAVIX_BINARY
"""

import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

AK, SK, REGION = "consoleAK", "console-secret", "local-1"
BINARY = SHOTS = RAVIX = None

XSS_MESSAGE = "<script>window.__xss = 1</script>"
XSS_PATH = "<img src=x onerror=\"window.__xss = 2\">"
XSS_LINK = "javascript:window.__xss = 3"
LONG_LINE = "x" * 6000
LONG_VALUE = "v" * 50000
ZONE = "Europe/Berlin"
ISO = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


# ---- a signer of our own, written from the documented rules -----------------------------------

def escape(value):
    out = []
    for byte in value.encode():
        char = chr(byte)
        if char.isascii() and (char.isalnum() or char in "-_.~"):
            out.append(char)
        elif byte == 0x20:
            out.append("+")
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def canonical_query(params):
    pairs = sorted(((k, str(v)) for k, v in params.items()), key=lambda p: (p[0] + "=" + p[1]).encode())
    return "&".join(k + "=" + escape(v) for k, v in pairs)


def mac(key, message):
    return hmac.new(key, message.encode(), hashlib.sha256).digest()


def signed_headers(query, body):
    request_id = str(uuid.uuid4())
    date = time.strftime("%Y%m%dT%H%M%SZ", time.localtime())
    to_sign = "varno-qel-request-id:%s\nqel-date:%s\n\n%s\n%s" % (
        request_id, date, query, hashlib.sha256(body).hexdigest())
    key = mac(mac(mac(SK.encode(), date), AK), date[:8])
    signature = base64.b64encode(hmac.new(key, to_sign.encode(), hashlib.sha256).digest()).decode()
    return {"Varno-Qel-Request-Id": request_id, "Qel-Date": date, "Regionid": REGION,
            "Qel-Authorization": AK + " Headers=varno-qel-request-id;qel-date Signature=" + signature}


class Api:
    def __init__(self, origin):
        self.origin = origin

    def call(self, method, path, params=None, raw_body=None, query=None):
        params = params or {}
        wire = canonical_query(query if query is not None else (params if method == "GET" else {}))
        body = raw_body if raw_body is not None else (b"" if method == "GET" else json.dumps(params).encode())
        url = self.origin + path + ("?" + wire if wire else "")
        request = urllib.request.Request(url, data=body if method == "POST" else None, method=method,
                                         headers=signed_headers(wire, body))
        with urllib.request.urlopen(request) as reply:
            envelope = json.load(reply)
        assert envelope["code"] == "OK", envelope
        return envelope["data"]

    def count(self, project, unit, start, end, query=""):
        page = self.call("POST", "/v1/content/getLogs", {
            "projectCode": project, "unitCode": unit, "startTime": start, "endTime": end,
            "query": query, "limit": 1000})
        assert page["cursor"] == "", "a count above one page"
        return page["count"]

    def put(self, unit, records):
        lines = "".join(json.dumps(r) + "\n" for r in records).encode()
        return self.call("POST", "/v1/local/putLogs", raw_body=lines, query={"unitCode": unit})


def seed_records(now):
    """Records over the last ten hours, the newest a minute ago: levels, statuses, paths and
    latencies to count, and one record of untrusted markup."""
    levels = ["info", "info", "info", "warn", "error"]
    paths = ["/api/users", "/api/orders", "/health", "/login"]
    statuses = [200, 200, 201, 404, 500]
    records = []
    for i in range(300):
        records.append({
            "time": now - 60 - i * 120,
            "level": levels[i % 5],
            "status": statuses[(i * 7) % 5],
            "path": paths[i % 4],
            "latency": (i * 37) % 1000,
            "msg": "request %d %s done" % (i, "slowly" if i % 9 == 0 else "quickly"),
        })
    records.append({"time": now - 90, "level": "error", "status": 500, "path": XSS_PATH,
                    "msg": XSS_MESSAGE, "link": XSS_LINK, "long": LONG_LINE})
    records.append({"time": now - 150, "level": LONG_VALUE, "status": 200, "path": "/health",
                    "msg": "a long level value"})
    return records


def zone_name():
    """The zone as the page names it: "UTC+01:00" for this process's zone now."""
    offset = time.strftime("%z")
    return "UTC" if offset in ("+0000", "-0000") else "UTC%s:%s" % (offset[:3], offset[3:])


# ---- the test ---------------------------------------------------------------------------------

class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ravix-console-e2e-")
        cls.downloads = os.path.join(cls.work, "browser-downloads")
        os.makedirs(cls.downloads)
        cls.server = subprocess.Popen(
            [BINARY, "--listen", "127.0.0.1:0", "--db", os.path.join(cls.work, "e2e.db"), "--quiet",
             "--key", "%s:%s:%s" % (AK, SK, REGION)],
            stdout=subprocess.PIPE, text=True)
        lines = [cls.server.stdout.readline().strip() for _ in range(2)]
        assert lines[0].startswith("listening on "), lines
        assert lines[1].startswith("console: "), lines
        cls.origin = lines[0][len("listening on "):]
        cls.console_url = lines[1][len("console: "):]
        assert cls.console_url == cls.origin + "/console/", lines

        cls.api = Api(cls.origin)
        cls.now = int(time.time())
        project = cls.api.call("POST", "/v1/project/create", {"projectName": "shop"})
        cls.project = project["projectCode"]
        unit = cls.api.call("POST", "/v1/unit/create", {"projectCode": cls.project, "unitName": "web"})
        cls.unit = unit["unitCode"]
        cls.api.call("POST", "/v1/index/createIndex", {
            "projectCode": cls.project, "unitCode": cls.unit, "fullTextIndex": True,
            "fields": [{"fieldName": "level", "dataType": "text"}, {"fieldName": "status", "dataType": "double"},
                       {"fieldName": "path", "dataType": "text"}, {"fieldName": "latency", "dataType": "double"}]})
        cls.api.put(cls.unit, seed_records(cls.now))

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,800",
                     "--disable-gpu", "--lang=en-US"]:
            options.add_argument(flag)
        options.add_experimental_option("prefs", {"download.default_directory": cls.downloads,
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        cls.browser = webdriver.Chrome(service=service, options=options)
        cls.browser.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.terminate()
        cls.server.wait(timeout=20)
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        # Whatever a test did, the page broke no rule of its policy and no script of it failed.
        violations = self.policy_violations()
        self.assertEqual(violations, [], "\n".join(violations[:3]))

    # -- helpers --

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def wait(self, condition, what, seconds=15):
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.1).until(lambda _: condition())
        except TimeoutException:
            self.shot("failed-" + what.split(" (")[0].replace(" ", "-"))
            self.fail("timed out waiting for %s; the search view is %s, showing %s, failure: %s" % (
                what, self.search_state(), self.shown_range(), self.by_id("failure").text))

    def by_id(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def search_state(self):
        return self.by_id("search-view").get_attribute("data-state")

    def run_query(self, text):
        box = self.by_id("query")
        box.clear()
        box.send_keys(text)
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        box.send_keys(Keys.ENTER)
        self.wait(lambda: self.search_state() in ("ready", "refused", "failed"), "the search of " + text)

    def shown_total(self):
        return int(self.by_id("total").get_attribute("data-total"))

    def shown_range(self):
        shown = self.by_id("range-shown")
        return int(shown.get_attribute("data-from")), int(shown.get_attribute("data-to"))

    def buckets(self):
        return self.js("""return Array.from(document.querySelectorAll('#histogram-table tbody tr'),
                          (row) => [Number(row.dataset.start), Number(row.dataset.count)]);""")

    def bucket_seconds(self):
        return int(self.by_id("histogram-table").get_attribute("data-bucket-seconds"))

    def sign_in(self, secret=SK):
        for field, value in (("ak", AK), ("sk", secret), ("region", REGION)):
            self.by_id(field).clear()
            self.by_id(field).send_keys(value)
        self.by_id("sign-in-form").submit()

    def assert_nothing_ran(self):
        self.assertIsNone(self.js("return window.__xss === undefined ? null : window.__xss;"))
        self.assertEqual(self.js("return document.querySelectorAll('#records img, #records script').length;"), 0)

    def open_unit(self, query=None):
        """The unit's search view, signed in, at its default range; then the query, if one."""
        self.browser.get(self.console_url)
        self.wait(lambda: self.by_id("sign-in-view").is_displayed() or self.by_id("projects-view").is_displayed(),
                  "the first view")
        if self.by_id("sign-in-view").is_displayed():
            self.sign_in()
            self.wait(lambda: self.by_id("projects-view").is_displayed(), "the projects")
        self.browser.get(self.console_url + "#/p/%s/u/%s" % (self.project, self.unit))
        self.wait(lambda: self.by_id("search-view").is_displayed() and self.search_state() == "ready",
                  "the search view")
        if query is not None:
            self.run_query(query)

    def local_seconds(self, text):
        """Seconds of a time the page shows ("2024-05-01 10:40:00", in this process's zone)."""
        return int(time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S")))

    def hovered(self):
        """The hover label as a person reads it: (start, end, records)."""
        text = self.by_id("hovered").text
        m = re.match(r"(%s) to (?:(\d{4}-\d\d-\d\d) )?(\d\d:\d\d:\d\d)\b.*: ([\d,]+) records?$" % ISO, text)
        self.assertIsNotNone(m, "hover label: %r" % text)
        start = self.local_seconds(m.group(1))
        end = self.local_seconds((m.group(2) or m.group(1)[:10]) + " " + m.group(3))
        return start, end, int(m.group(4).replace(",", ""))

    def drawn_bars(self):
        """Where the chart is filled, read from its pixels: the first and last filled x across the
        middle of the plot, as offsets from the centre of #histogram in CSS pixels."""
        return self.js("""
            const box = document.getElementById('histogram').getBoundingClientRect();
            let best = null;
            for (const canvas of document.querySelectorAll('#histogram canvas')) {
              const rect = canvas.getBoundingClientRect();
              if (!canvas.width || !rect.width) continue;
              const scale = canvas.width / rect.width;
              const y = Math.floor(canvas.height * 0.55);
              const row = canvas.getContext('2d').getImageData(0, y, canvas.width, 1).data;
              const filled = [];
              for (let x = 0; x < canvas.width; x++) {
                const [r, g, b, a] = row.slice(x * 4, x * 4 + 4);
                if (a > 0 && b > r + 50) filled.push(x);
              }
              if (filled.length && (!best || filled.length > best.count)) {
                best = { count: filled.length,
                         left: rect.left - box.left + filled[0] / scale - box.width / 2,
                         right: rect.left - box.left + (filled[filled.length - 1] + 1) / scale - box.width / 2 };
              }
            }
            return best;""")

    def point_at(self, offset_x):
        chart = self.by_id("histogram")
        ActionChains(self.browser).move_to_element_with_offset(chart, int(round(offset_x)), 0).perform()

    def kept_keys(self):
        """What the origin's IndexedDB holds of keys: for each, whether it is a CryptoKey, whether it
        can be extracted, and whether exporting it fails."""
        return self.browser.execute_async_script("""
            return (async () => {
            const done = arguments[arguments.length - 1];
            if (!(await indexedDB.databases()).some((db) => db.name === 'ravix-local-console')) {
              done([]);
              return;
            }
            const opening = indexedDB.open('ravix-local-console');
            opening.onerror = () => done('no database');
            opening.onsuccess = () => {
              const db = opening.result;
              if (!db.objectStoreNames.contains('keys')) { db.close(); done([]); return; }
              const all = db.transaction('keys').objectStore('keys').getAll();
              all.onsuccess = async () => {
                db.close();
                const out = [];
                for (const entry of all.result) {
                  const key = entry.secret;
                  let exported = 'refused';
                  try { await crypto.subtle.exportKey('raw', key); exported = 'exported'; } catch (e) {}
                  out.push({ cryptoKey: key instanceof CryptoKey, extractable: key.extractable,
                             algorithm: key.algorithm && key.algorithm.name, exported,
                             text: JSON.stringify(entry) });
                }
                done(out);
              };
            };
            })();""")

    def page_records(self, texts=None):
        """The records the page read, newest first, each as JSON.stringify writes it in the page
        (from its own state module, the same instance the page runs); and `texts` (JSON texts)
        written the same way, for comparing like with like."""
        return self.browser.execute_async_script("""
            const [texts, done] = arguments;
            import('/console/state.js').then((m) => done([m.search.records.map((r) => JSON.stringify(r)),
                                                       (texts || []).map((t) => JSON.stringify(JSON.parse(t)))]));""",
                                                 texts)

    def storage_text(self):
        return self.js("return JSON.stringify([Object.entries(sessionStorage), Object.entries(localStorage)]);")

    def policy_violations(self):
        """What the policy refused, and every script error, since the last call (refused requests,
        such as the wrong secret's 401, are the page's to show, not errors)."""
        return [entry["message"] for entry in self.browser.get_log("browser")
                if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]
                or (entry["level"] == "SEVERE" and "Failed to load resource" not in entry["message"])]

    # -- the flows, in the order a person goes --

    def test_console_flows(self):
        b = self.browser
        b.get(self.console_url)
        self.wait(lambda: self.by_id("sign-in-view").is_displayed(), "the sign-in form")
        self.shot("01-sign-in")

        # A wrong secret is refused by the server's own signature check, said plainly; the server's
        # words (the string it signed) only on demand.
        self.sign_in(secret="not-the-secret")
        self.wait(lambda: self.by_id("sign-in-error").is_displayed(), "the refusal of a wrong secret")
        refusal = self.by_id("sign-in-error")
        self.assertIn("secret key does not match", refusal.text)
        self.assertLess(len(refusal.text), 120, refusal.text)
        self.assertNotIn("varno-qel-request-id", refusal.text)
        refusal.find_element(By.CSS_SELECTOR, "details summary").click()
        self.assertIn("SignatureDoesNotMatch", refusal.text)
        self.shot("01b-wrong-secret")
        self.assertNotIn(SK, self.storage_text())
        self.assertEqual(self.kept_keys(), [])

        self.sign_in()
        self.wait(lambda: self.by_id("projects-view").is_displayed(), "the projects")
        # The secret is nowhere in clear: not in either storage, nor in the page; the tab keeps
        # only a key that signs and cannot be read back.
        self.assertNotIn(SK, self.storage_text())
        self.assertNotIn(SK, self.js("return document.documentElement.outerHTML;"))
        self.assertEqual(self.by_id("sk").get_attribute("value"), "")
        keys = self.kept_keys()
        self.assertEqual(len(keys), 1, keys)
        self.assertEqual({k: keys[0][k] for k in ("cryptoKey", "extractable", "algorithm", "exported")},
                         {"cryptoKey": True, "extractable": False, "algorithm": "HMAC", "exported": "refused"})
        self.assertNotIn(SK, keys[0]["text"])
        self.assertIn("shop", self.by_id("project-rows").text)
        self.shot("02-projects")

        # Browse to the unit.
        b.find_element(By.LINK_TEXT, "shop").click()
        self.wait(lambda: self.by_id("units-view").is_displayed(), "the units")
        # Each unit's records, as many as were stored.
        web_row = self.browser.find_element(By.XPATH, "//tbody[@id='unit-rows']/tr[td/a[text()='web']]")
        self.assertEqual(web_row.find_elements(By.TAG_NAME, "td")[3].text, "302")
        self.shot("03-units")
        b.find_element(By.LINK_TEXT, "web").click()
        self.wait(lambda: self.search_state() == "ready", "the unit's first search")
        self.assertIn("4 indexed fields", self.by_id("unit-facts").text)

        # The histogram's total and buckets are the API's counts.
        start, end = self.shown_range()
        self.assertEqual(end - start, 86400)
        total = self.shown_total()
        self.assertEqual(total, 302)
        self.assertEqual(total, self.api.count(self.project, self.unit, start, end))
        buckets = self.buckets()
        self.assertEqual(sum(count for _, count in buckets), total)
        width = self.bucket_seconds()
        busiest_start, busiest = max(buckets, key=lambda bucket: bucket[1])
        self.assertGreater(busiest, 0)
        self.assertEqual(busiest, self.api.count(self.project, self.unit, busiest_start, busiest_start + width))
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "#records .record")), 50)
        self.assertTrue(self.by_id("more").is_displayed())
        # Time is shown one way: ISO 24-hour, the zone named; a rolling range is not marked fixed.
        self.assertEqual(self.by_id("from").get_attribute("type"), "text")
        self.assertEqual((self.by_id("from").get_attribute("value"), self.by_id("to").get_attribute("value")),
                         ("now-1d", "now"))
        self.assertEqual(self.by_id("zone").text, zone_name())
        self.assertRegex(self.by_id("range-shown").text, r"^%s to (\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d %s$" % (
            ISO, re.escape(zone_name())))
        self.assertEqual(self.local_seconds(self.by_id("range-shown").text[:19]), start)
        for shown in b.find_elements(By.CSS_SELECTOR, "#records .record time")[:5]:
            self.assertRegex(shown.text, r"^%s\.\d{3}$" % ISO)
        self.assertFalse(self.by_id("range-fixed").is_displayed())
        self.shot("04-search")

        # The record of markup shows as text and runs nothing; its long line stays inside the page.
        self.assertIn(XSS_MESSAGE, self.by_id("records").text)
        self.assert_nothing_ran()
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth;"),
                             self.js("return window.innerWidth;"))

        # A query; its matched words are marked.
        self.run_query("slowly")
        self.assertEqual(self.search_state(), "ready")
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, start, end, "slowly"))
        marks = b.find_elements(By.CSS_SELECTOR, "#records .record-text mark")
        self.assertTrue(marks)
        self.assertTrue(all(mark.text.lower() == "slowly" for mark in marks))

        # A record expands to its fields and Esc closes it.
        self.run_query("")
        xss = [item for item in b.find_elements(By.CSS_SELECTOR, "#records .record") if XSS_MESSAGE in item.text][0]
        xss.click()
        self.wait(lambda: xss.find_elements(By.CSS_SELECTOR, ".record-fields"), "the expanded record")
        fields = xss.find_element(By.CSS_SELECTOR, ".record-fields").text
        for shown in (XSS_MESSAGE, XSS_PATH, XSS_LINK):
            self.assertIn(shown, fields)
        self.assertEqual(xss.find_elements(By.CSS_SELECTOR, "a"), [])
        self.assert_nothing_ran()
        self.shot("05-record-expanded")
        b.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        self.wait(lambda: not xss.find_elements(By.CSS_SELECTOR, ".record-fields"), "Esc to close the record")

        # The field panel: a click adds field:value to the query and runs it.
        level_values = b.find_elements(By.CSS_SELECTOR, "#fields .field:first-of-type .value")
        self.assertEqual(level_values[0].find_element(By.CSS_SELECTOR, ".value-text").text, "info")
        self.assertEqual(int(level_values[0].find_element(By.CSS_SELECTOR, ".count").text),
                         self.api.count(self.project, self.unit, start, end, "level:info"))
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        level_values[0].click()
        self.wait(lambda: self.search_state() == "ready", "the search of a field value")
        self.assertEqual(self.by_id("query").get_attribute("value"), "level:info")
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, start, end, "level:info"))
        self.shot("06-field-value")

        # A refused query: the server's message, its position marked.
        self.run_query("level:info AND colour:red")
        self.assertEqual(self.search_state(), "refused")
        self.assertTrue(self.by_id("query-error").is_displayed())
        self.assertIn("FieldNotIndexed", self.by_id("query-error-message").text)
        self.assertEqual(b.find_element(By.CSS_SELECTOR, "#query-error-text mark.at").text, "c")
        self.assertIn("refused", self.by_id("query").get_attribute("class"))
        self.assertEqual(self.js("return document.getElementById('query').selectionStart;"), 15)
        self.shot("07-refused-query")

        # Dragging across the histogram narrows the range; the counts follow it.
        self.run_query("")
        start, end = self.shown_range()  # a quick range ends at the time it is run
        chart = self.by_id("histogram")
        width_px = chart.size["width"]
        actions = ActionChains(b)
        actions.move_to_element_with_offset(chart, int(width_px * 0.15) - width_px // 2, 0).click_and_hold()
        actions.move_by_offset(int(width_px * 0.3), 0).release().perform()
        self.wait(lambda: self.shown_range() != (start, end) and self.search_state() == "ready", "the zoom")
        zoom_start, zoom_end = self.shown_range()
        self.assertGreaterEqual(zoom_start, start)
        self.assertLessEqual(zoom_end, end)
        self.assertLess(zoom_end - zoom_start, end - start)
        self.assertTrue(self.by_id("zoom-out").is_displayed())
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, zoom_start, zoom_end))
        # The range stopped rolling, and says so; its boxes hold its exact ends, as shown elsewhere.
        self.assertTrue(self.by_id("range-fixed").is_displayed())
        self.assertEqual([self.local_seconds(self.by_id(box).get_attribute("value")) for box in ("from", "to")],
                         [zoom_start, zoom_end])
        self.shot("08-zoomed")
        # A double click widens it back to the last day, rolling again.
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        ActionChains(b).double_click(chart).perform()
        self.wait(lambda: self.search_state() == "ready" and self.shown_range()[1] - self.shown_range()[0] == 86400,
                  "the double click to widen (%s, %s)" % ((start, end), self.shown_range()))
        self.assertGreaterEqual(self.shown_range()[1], end)
        self.assertFalse(self.by_id("range-fixed").is_displayed())
        self.assertFalse(self.by_id("zoom-out").is_displayed())
        # The button does the same.
        actions = ActionChains(b)
        actions.move_to_element_with_offset(chart, int(width_px * 0.15) - width_px // 2, 0).click_and_hold()
        actions.move_by_offset(int(width_px * 0.3), 0).release().perform()
        self.wait(lambda: self.by_id("zoom-out").is_displayed() and self.search_state() == "ready", "the second zoom")
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        self.by_id("zoom-out").click()
        self.wait(lambda: self.search_state() == "ready" and self.shown_range()[1] - self.shown_range()[0] == 86400,
                  "the zoom out")

        # Live: a record that arrives appears at the top.
        self.by_id("live").click()
        arrival = "arrived-while-watching-%d" % os.getpid()
        self.api.put(self.unit, [{"time": time.time(), "level": "info", "status": 200, "path": "/live",
                                  "msg": arrival}])
        self.wait(lambda: arrival in b.find_element(By.CSS_SELECTOR, "#records .record").text,
                  "the live record", seconds=20)
        # The total and the histogram follow what arrives.
        self.wait(lambda: self.shown_total() == 303, "the total to count the live record", seconds=10)
        self.assertEqual(sum(count for _, count in self.buckets()), 303)
        self.by_id("live").click()
        self.shot("09-live")

        # Export the last day as it is now, then download the file through its signed link.
        self.assertEqual(Select(self.by_id("range")).first_selected_option.get_attribute("value"), "now-1d")
        self.run_query("")
        self.assertEqual(self.shown_total(), 303)
        self.assertIn("Download tasks (0)", self.by_id("unit-facts").text)
        self.by_id("export").click()
        self.wait(lambda: b.find_elements(By.ID, "download-link"), "the finished export", seconds=30)
        self.wait(lambda: "Download tasks (1)" in self.by_id("unit-facts").text, "the unit's task count")
        link = self.by_id("download-link").get_attribute("href")
        self.assertTrue(link.startswith(self.origin + "/downloads/task-"), link)
        self.assertNotIn(SK, link)
        self.assertNotIn(AK, link)
        self.shot("10-export")
        self.by_id("download-link").click()
        # The browser may name the file before it has written it: wait until nothing is in flight.
        self.wait(lambda: [name for name in os.listdir(self.downloads) if name.endswith(".json")
                           and os.path.getsize(os.path.join(self.downloads, name)) > 0]
                  and not [name for name in os.listdir(self.downloads) if name.endswith(".crdownload")],
                  "the downloaded file", seconds=20)
        name = [name for name in os.listdir(self.downloads) if name.endswith(".json")][0]
        with open(os.path.join(self.downloads, name), encoding="utf-8") as file:
            lines = [json.loads(line) for line in file if line.strip()]
        self.assertEqual(len(lines), 303)
        self.assertIn(arrival, [line.get("msg") for line in lines])

        # A narrow window keeps everything inside it.
        b.set_window_size(520, 900)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth;"),
                             self.js("return window.innerWidth;"))
        self.shot("11-narrow")
        b.set_window_size(1280, 800)

        # Nothing the page did broke its own policy or failed in a script, and no record ran anything.
        self.assert_nothing_ran()
        violations = self.policy_violations()
        self.assertEqual(violations, [], "\n".join(violations[:3]))

        # Sign out forgets the key.
        self.by_id("sign-out").click()
        self.wait(lambda: self.by_id("sign-in-view").is_displayed(), "the sign-in form after signing out")
        self.assertEqual(self.js("return sessionStorage.length;"), 0)
        self.assertEqual(self.kept_keys(), [])
        self.shot("12-signed-out")

    def test_copy_as_command(self):
        """The command lines the page offers fetch, with ravix, the records it shows, and make the
        export it would make; they hold no secret."""
        b = self.browser
        self.open_unit("level:error OR path:\"/login\"")
        b.find_element(By.CSS_SELECTOR, "#commands summary").click()
        get_logs = self.by_id("command-getlogs").text
        download = self.by_id("command-download").text
        self.assertNotIn(SK, get_logs + download)
        self.shot("17-commands")
        shown = self.js("return Array.from(document.querySelectorAll('#records .record-text'), (t) => t.textContent);")
        self.assertEqual(len(shown), 50)

        def run(line):
            env = dict(os.environ, RAVIX_SK=SK, PATH=os.path.dirname(RAVIX) + os.pathsep + os.environ["PATH"])
            work = tempfile.mkdtemp(dir=self.work)
            done = subprocess.run(["bash", "-c", line], cwd=work, env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            reply = [line for line in done.stdout.splitlines() if line.startswith("response: ")]
            self.assertEqual(len(reply), 1, done.stdout)
            return json.loads(reply[0][len("response: "):])["data"]

        fetched = [json.dumps(record) for record in run(get_logs)["logs"]]
        held, fetched = self.page_records(fetched)
        self.assertEqual(fetched, held)
        self.assertTrue(any(len(text) > 6000 for text in held), "the long record is compared whole")
        task = run(download)
        start, end = self.shown_range()
        self.assertEqual((task["unitCode"], task["from"], task["to"], task["query"], task["customLogNum"]),
                         (self.unit, start, end, "level:error OR path:\"/login\"", 10000))

    def test_hover_names_the_bucket_under_the_pointer(self):
        """The label names the bucket drawn under the pointer, over either half of a bar, and never
        a bucket past the range's end."""
        self.open_unit("250")
        self.assertEqual(self.shown_total(), 1)
        record_time = self.now - 60 - 250 * 120
        bars = self.drawn_bars()
        self.assertIsNotNone(bars, "no bar drawn")
        for share in (0.25, 0.75):
            self.point_at(bars["left"] + share * (bars["right"] - bars["left"]))
            self.wait(lambda: self.by_id("hovered").text, "the hover label")
            start, end, records = self.hovered()
            self.assertEqual(records, 1, "over %d%% of the bar: %s" % (share * 100, self.by_id("hovered").text))
            self.assertLessEqual(start, record_time)
            self.assertLess(record_time, end)
        self.shot("13-hover")

        # The newest records sit in the last bucket, which ends where the range ends.
        self.run_query("window")
        range_end = self.shown_range()[1]
        bars = self.drawn_bars()
        self.point_at(bars["left"] + 0.9 * (bars["right"] - bars["left"]))
        self.wait(lambda: self.by_id("hovered").text, "the hover label of the last bucket")
        start, end, records = self.hovered()
        self.assertEqual(records, 1, self.by_id("hovered").text)
        self.assertLessEqual(end, range_end, self.by_id("hovered").text)
        self.assertLess(start, self.now - 90)
        # Past the plot there is no bucket to name.
        self.point_at(self.by_id("histogram").size["width"] // 2 - 2)
        self.wait(lambda: self.by_id("hovered").text == "", "the label to clear past the range")

    def rows(self):
        return self.browser.find_elements(By.CSS_SELECTOR, "#records .record")

    def row_messages(self):
        return self.js("return Array.from(document.querySelectorAll('#records .record-text'),"
                       " (t) => JSON.parse(t.textContent).msg);")

    def read_everything(self):
        """Clicks "More" until the server has nothing more to give (or the list its cap)."""
        while self.by_id("more").is_displayed():
            shown = self.by_id("page-shown").text + str(len(self.rows()))
            self.by_id("more").click()
            self.wait(lambda: self.by_id("page-shown").text + str(len(self.rows())) != shown, "the next page")

    def big_unit(self, name, count):
        unit = self.api.call("POST", "/v1/unit/create", {"projectCode": self.project, "unitName": name})["unitCode"]
        for first in range(0, count, 5000):
            self.api.put(unit, [{"time": self.now - 20000 + i, "level": ("info", "warn", "error")[i % 3],
                                 "msg": "bulk %d" % i} for i in range(first, min(count, first + 5000))])
        self.open_unit()
        self.browser.get(self.console_url + "#/p/%s/u/%s" % (self.project, unit))
        self.wait(lambda: self.search_state() == "ready" and self.shown_total() == count, "the unit " + name)
        return unit

    def test_pages_and_live_pause(self):
        """"More" reads on and shows the page it read, 500 rows a page at most, and Newer and Older
        page through what was read; live pauses, holding what arrives, and shows it on resume."""
        unit = self.big_unit("big", 1500)
        self.assertTrue(self.by_id("pager").get_attribute("hidden"))
        self.read_everything()
        self.assertEqual(len(self.rows()), 500)
        self.assertEqual(self.by_id("page-shown").text, "Records 1,001–1,500 of the 1,500 read")
        self.assertEqual([self.row_messages()[i] for i in (0, -1)], ["bulk 499", "bulk 0"])
        self.assertFalse(self.by_id("capped").is_displayed())
        self.assertFalse(self.by_id("more").is_displayed(), "nothing more to read")
        self.assertFalse(self.by_id("older").is_enabled())
        self.by_id("newer").click()
        self.assertEqual(self.by_id("page-shown").text, "Records 501–1,000 of the 1,500 read")
        self.assertEqual([self.row_messages()[i] for i in (0, -1)], ["bulk 999", "bulk 500"])
        self.by_id("newer").click()
        self.assertEqual(self.row_messages()[0], "bulk 1499")
        self.assertFalse(self.by_id("newer").is_enabled())
        self.by_id("older").click()
        self.js("arguments[0].scrollIntoView({block: 'center'});", self.by_id("pager"))
        self.shot("21-pages")
        self.by_id("newer").click()

        self.by_id("live").click()
        self.by_id("live-pause").click()
        self.api.put(unit, [{"time": time.time(), "level": "warn", "msg": "held back"}])
        self.wait(lambda: self.by_id("live-pause").text == "Resume (1 new)", "the record held", seconds=20)
        self.assertNotIn("held back", self.rows()[0].text)
        self.wait(lambda: self.shown_total() == 1501, "the total to count it while paused", seconds=10)
        self.shot("22-paused")
        self.by_id("live-pause").click()
        self.wait(lambda: "held back" in self.rows()[0].text, "the held record on resume")
        self.assertEqual(len(self.rows()), 500)
        self.assertEqual(self.by_id("page-shown").text, "Records 1–500 of the 1,501 read")
        self.by_id("live").click()

    def test_ten_thousand_records(self):
        """With 10,000 records read the list still holds one page of 500 rows: the oldest record is
        reached by paging, opens like any other, and past 10,000 the list says it stops. The
        figures printed (scrolling and opening, in this browser) are for reading, not asserted."""
        b = self.browser
        self.big_unit("huge", 10200)
        self.read_everything()
        self.assertTrue(self.by_id("capped").is_displayed())
        self.assertEqual(self.by_id("page-shown").text, "Records 9,501–10,000 of the 10,000 read")
        self.assertEqual(len(self.rows()), 500)
        self.assertFalse(self.by_id("more").is_displayed())
        held = self.page_records()[0]
        self.assertEqual(len(held), 10000)
        self.assertEqual([json.loads(held[i])["msg"] for i in (0, -1)], ["bulk 10199", "bulk 200"])
        self.assertEqual(self.row_messages()[-1], "bulk 200")

        timing = self.browser.execute_async_script("""
            const done = arguments[0];
            const list = document.getElementById('records');
            const frames = [];
            let last = performance.now();
            let steps = 0;
            const step = () => {
              const now = performance.now();
              frames.push(now - last);
              last = now;
              window.scrollBy(0, 400);
              if (++steps < 60) requestAnimationFrame(step);
              else {
                const row = list.children[250];
                const before = performance.now();
                row.click();
                const opened = performance.now() - before;
                requestAnimationFrame(() => done({ frames, opened, painted: performance.now() - before }));
              }
            };
            window.scrollTo(0, 0);
            requestAnimationFrame(step);""")
        frames = sorted(timing["frames"][1:])
        print("\n10,000 records read, 500 rows shown: scrolling 400 px a frame, median frame %.1f ms, "
              "slowest %.1f ms; opening a record %.1f ms, painted after %.1f ms" % (
                  frames[len(frames) // 2], frames[-1], timing["opened"], timing["painted"]), file=sys.stderr)
        opened = self.rows()[250]
        self.assertIn("expanded", opened.get_attribute("class"))
        self.js("arguments[0].scrollIntoView();", opened)
        self.shot("23-ten-thousand")
        b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        try:
            self.js("arguments[0].scrollIntoView();", self.by_id("pager"))
            self.shot("dark-ten-thousand")
        finally:
            b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_long_values_are_clamped(self):
        """A 50 KB value neither stretches the field panel nor an open record; "show all" shows it."""
        b = self.browser
        self.open_unit("")
        page_top = lambda element: self.js("return arguments[0].getBoundingClientRect().top + window.scrollY;", element)
        long_button = [button for button in b.find_elements(By.CSS_SELECTOR, "#fields .value")
                       if button.find_element(By.CSS_SELECTOR, ".value-text").text.startswith("vvvv")]
        self.assertEqual(len(long_button), 1)
        self.assertLess(long_button[0].size["height"], 120)
        self.assertLess(page_top(b.find_element(By.CSS_SELECTOR, ".export")), 4000)
        item = [item for item in b.find_elements(By.CSS_SELECTOR, "#records .record")
                if item.find_element(By.CSS_SELECTOR, ".record-text").get_attribute("textContent")
                .startswith('{"level":"vvvv')][0]
        self.assertLess(item.size["height"], 120)
        item.click()
        self.wait(lambda: "expanded" in item.get_attribute("class"), "the long record to open")
        self.assertLess(item.size["height"], 1500)
        self.shot("14-long-value")
        # On demand, each clamped value shows whole: in the record, and in the field panel.
        value = [row for row in item.find_elements(By.CSS_SELECTOR, ".record-fields tr")
                 if row.find_element(By.TAG_NAME, "th").text == "level"][0]
        value.find_element(By.CSS_SELECTOR, ".show-all").click()
        self.assertEqual(self.js("return arguments[0].querySelector('td').textContent;", value), LONG_VALUE)
        long_item = long_button[0].find_element(By.XPATH, "./ancestor::li")
        long_item.find_element(By.CSS_SELECTOR, ".show-all").click()
        self.assertEqual(long_item.find_element(By.CSS_SELECTOR, ".value-text").get_attribute("textContent"),
                         LONG_VALUE)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth;"),
                             self.js("return window.innerWidth;"))

    def test_the_address_holds_the_view(self):
        """Query, range and open record live in the address: a reload keeps them (and the sign-in),
        and Back and Forward step through searches."""
        b = self.browser
        self.open_unit("slowly")
        first = b.current_url
        self.assertIn("q=slowly", first)
        self.assertNotIn(SK, first)
        self.run_query("level:error")
        errors = self.shown_total()
        item = b.find_element(By.CSS_SELECTOR, "#records .record")
        item.click()
        self.wait(lambda: "open=" in b.current_url, "the open record in the address")
        opened_text = item.find_element(By.CSS_SELECTOR, ".record-text").text

        b.refresh()
        self.wait(lambda: self.by_id("search-view").is_displayed() and self.search_state() == "ready", "the reload")
        self.assertEqual(self.by_id("query").get_attribute("value"), "level:error")
        self.assertEqual(self.shown_total(), errors)
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "#records .record.expanded"), "the record to open again")
        self.assertEqual(b.find_element(By.CSS_SELECTOR, "#records .record.expanded .record-text").text, opened_text)
        self.shot("25-address-reload")

        b.back()
        self.wait(lambda: self.by_id("query").get_attribute("value") == "slowly" and self.search_state() == "ready",
                  "Back to the search before")
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, *self.shown_range(), "slowly"))
        b.forward()
        self.wait(lambda: self.by_id("query").get_attribute("value") == "level:error" and self.search_state() == "ready",
                  "Forward again")
        self.assertEqual(self.shown_total(), errors)

    def test_time_fields_and_keys(self):
        """Typed ranges, steps, the zone switch, include and exclude from a value, the keys."""
        b = self.browser
        self.open_unit("")

        # A typed span, then the range before it, which no longer rolls.
        for box, text in (("from", "6h"), ("to", "now")):
            self.by_id(box).clear()
            self.by_id(box).send_keys(text)
        self.run_query("")
        start, end = self.shown_range()
        self.assertEqual(end - start, 6 * 3600)
        self.assertIn("from=now-6h", b.current_url)
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, start, end))
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        self.by_id("step-back").click()
        self.wait(lambda: self.search_state() == "ready", "the step back")
        back_start, back_end = self.shown_range()
        # The six hours before the range as it stood at the click (now has moved on a little).
        self.assertEqual(back_end - back_start, 6 * 3600)
        self.assertLessEqual(abs(back_end - start), 5)
        self.assertTrue(self.by_id("range-fixed").is_displayed())
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, back_start, back_end))
        # A range between two relative ends.
        self.by_id("from").clear()
        self.by_id("from").send_keys("now-1d")
        self.by_id("to").clear()
        self.by_id("to").send_keys("now-2h")
        self.run_query("")
        start, end = self.shown_range()
        self.assertEqual(end - start, 22 * 3600)
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, start, end))

        # The zone switch: every time in UTC, named so, and back.
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        self.by_id("zone-switch").click()
        self.wait(lambda: self.search_state() == "ready" and self.by_id("zone").text == "UTC", "times in UTC")
        shown = self.by_id("range-shown").text
        self.assertEqual(shown[:19], time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(self.shown_range()[0])))
        self.assertTrue(shown.endswith(" UTC"), shown)
        self.shot("15-utc")
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        self.by_id("zone-switch").click()
        self.wait(lambda: self.search_state() == "ready" and self.by_id("zone").text == zone_name(), "local time")

        # Include and exclude from a field's value.
        Select(self.by_id("range")).select_by_value("now-1d")
        self.wait(lambda: self.search_state() == "ready", "the last day")
        start, end = self.shown_range()
        # Each button says what it does, to the eye and to a screen reader.
        first_value = b.find_element(By.CSS_SELECTOR, "#fields .field:first-of-type li")
        include = first_value.find_element(By.CSS_SELECTOR, ".value")
        exclude = first_value.find_element(By.CSS_SELECTOR, ".exclude")
        self.assertEqual(exclude.text, "exclude")
        self.assertEqual(exclude.accessible_name, "Exclude level:info (NOT)")
        self.assertRegex(include.accessible_name, r"^Include level:info \(\d+ records\)$")
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        exclude.click()
        self.wait(lambda: self.search_state() == "ready", "the exclusion")
        self.assertEqual(self.by_id("query").get_attribute("value"), "NOT level:info")
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, start, end, "NOT level:info"))
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        b.find_element(By.CSS_SELECTOR, "#fields .field:nth-of-type(2) .value").click()
        self.wait(lambda: self.search_state() == "ready", "the inclusion")
        query = self.by_id("query").get_attribute("value")
        self.assertRegex(query, r"^NOT level:info status:\d+$")
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, start, end, query))

        # Keys: / to the query, j and k through records, o to open, Esc to close, l for live, ? for help.
        self.run_query("")
        body = b.find_element(By.TAG_NAME, "body")
        b.execute_script("document.activeElement.blur();")
        body.send_keys("j")
        records = b.find_elements(By.CSS_SELECTOR, "#records .record")
        self.assertEqual(b.switch_to.active_element, records[0])
        ActionChains(b).send_keys("jjk").perform()
        self.assertEqual(b.switch_to.active_element, records[1])
        ActionChains(b).send_keys("o").perform()
        self.wait(lambda: "expanded" in records[1].get_attribute("class"), "o to open")
        ActionChains(b).send_keys(Keys.ESCAPE).perform()
        self.wait(lambda: "expanded" not in records[1].get_attribute("class"), "Esc to close")
        ActionChains(b).send_keys("l").perform()
        self.assertTrue(self.by_id("live").is_selected())
        ActionChains(b).send_keys("l").perform()
        self.assertFalse(self.by_id("live").is_selected())
        ActionChains(b).send_keys("?").perform()
        self.assertTrue(self.by_id("keys").is_displayed())
        self.shot("16-keys")
        ActionChains(b).send_keys(Keys.ESCAPE).perform()
        self.assertFalse(self.by_id("keys").is_displayed())
        ActionChains(b).send_keys("/").perform()
        self.assertEqual(b.switch_to.active_element, self.by_id("query"))

    def test_query_help_and_completion(self):
        """The syntax at a glance; field names completed, then their most frequent values."""
        b = self.browser
        self.open_unit("")
        self.by_id("syntax-toggle").click()
        self.assertTrue(self.by_id("syntax").is_displayed())
        self.assertIn("level:error", self.by_id("syntax").text)
        suggestions = lambda: [li.text for li in b.find_elements(By.CSS_SELECTOR, "#suggestions li")]
        box = self.by_id("query")
        box.clear()
        box.send_keys("lev")
        self.wait(lambda: suggestions() == ["level:"], "the field name offered (%s)" % suggestions())
        box.send_keys(Keys.TAB)
        self.assertEqual(box.get_attribute("value"), "level:")
        self.wait(lambda: suggestions()[:3] == ["level:info", "level:error", "level:warn"],
                  "the field's values offered (%s)" % suggestions())
        self.shot("19-completion")
        box.send_keys("e")
        self.wait(lambda: suggestions() == ["level:error"], "the value narrowed (%s)" % suggestions())
        box.send_keys(Keys.TAB)
        self.assertEqual(box.get_attribute("value"), "level:error ")
        self.assertFalse(self.by_id("suggestions").is_displayed())
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        box.send_keys(Keys.ENTER)
        self.wait(lambda: self.search_state() == "ready", "the completed search")
        self.assertEqual(self.shown_total(), self.api.count(self.project, self.unit, *self.shown_range(), "level:error"))

    def test_records_as_a_table(self):
        """Level and message as columns by default, coloured by level; more columns on choice; an
        open record as pretty-printed JSON with each member's value to copy; and the fields no
        index holds, counted from the records shown."""
        b = self.browser
        b.execute_cdp_cmd("Browser.grantPermissions", {"origin": self.origin,
                                                      "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.open_unit("request")
        rows = self.js("""return Array.from(document.querySelectorAll('#records .record'), (item) => ({
            record: JSON.parse(item.querySelector('.record-text').textContent),
            cells: Object.fromEntries(Array.from(item.querySelectorAll('.cell'), (c) => [c.dataset.column, c.textContent])),
            border: getComputedStyle(item).borderLeftColor, classes: item.className}));""")
        self.assertEqual(len(rows), 50)
        for row in rows:
            self.assertEqual(row["cells"], {"level": row["record"]["level"], "msg": row["record"]["msg"]})
            self.assertIn("level-" + row["record"]["level"], row["classes"])
        borders = {level: {row["border"] for row in rows if row["record"]["level"] == level}
                   for level in ("info", "warn", "error")}
        self.assertTrue(all(len(colours) == 1 for colours in borders.values()), borders)
        self.assertEqual(len(set.union(*borders.values())), 3, borders)

        # The fields no index holds: msg, from the 50 records shown, marked and not clickable.
        unindexed = b.find_elements(By.CSS_SELECTOR, "#fields-unindexed .field h3")
        self.assertEqual([h.text.split(" ")[0] for h in unindexed], ["msg"])
        self.assertIn("not indexed", unindexed[0].text)
        self.assertIn("50 of the records read", unindexed[0].text)
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "#fields-unindexed button"), [])

        # A column chosen: path beside level and message.
        b.find_element(By.CSS_SELECTOR, "#columns summary").click()
        b.find_element(By.CSS_SELECTOR, "#column-choices input[value=path]").click()
        first = b.find_element(By.CSS_SELECTOR, "#records .record")
        record = json.loads(first.find_element(By.CSS_SELECTOR, ".record-text").get_attribute("textContent"))
        self.assertEqual(first.find_element(By.CSS_SELECTOR, ".cell[data-column=path]").text, record["path"])

        # Open: the record pretty-printed, and a member's value copied.
        first.click()
        self.wait(lambda: first.find_elements(By.CSS_SELECTOR, ".record-json"), "the open record")
        pretty = first.find_element(By.CSS_SELECTOR, ".record-json").get_attribute("textContent")
        self.assertEqual(pretty, json.dumps(record, indent=2, ensure_ascii=False))
        path_row = [row for row in first.find_elements(By.CSS_SELECTOR, ".record-fields tr")
                    if row.find_element(By.TAG_NAME, "th").text == "path"][0]
        path_row.find_element(By.CSS_SELECTOR, ".copy-value").click()
        self.wait(lambda: path_row.find_element(By.CSS_SELECTOR, ".copy-value").text != "copy", "the copy")
        self.assertEqual(path_row.find_element(By.CSS_SELECTOR, ".copy-value").text, "copied")
        self.assertEqual(self.browser.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0]('unread: ' + e));"), record["path"])
        self.shot("18-table")

    def test_records_around_one(self):
        """An open record shows the records before and after it in the unit, whatever the query,
        itself marked: exact by the unit's order even when 300 records share its millisecond,
        which two searches through a second could not place."""
        b = self.browser
        crowd = self.api.call("POST", "/v1/unit/create", {"projectCode": self.project, "unitName": "crowd"})["unitCode"]
        moment = self.now - 600.5
        self.api.put(crowd, [{"time": moment - 1, "n": n, "msg": "before"} for n in range(3)] +
                     [{"time": moment, "n": n, "msg": "same moment"} for n in range(3, 303)] +
                     [{"time": moment + 1, "n": n, "msg": "after"} for n in range(303, 306)])
        cases = [
            # (unit, query, which row of the list, records on each side)
            (self.unit, "slowly", 2, 3),
            (crowd, "", 150, 4),
            (crowd, "", 4, 5),
        ]
        for unit, query, row, size in cases:
            self.open_unit()
            b.get(self.console_url + "#/p/%s/u/%s" % (self.project, unit))
            self.wait(lambda: self.search_state() == "ready" and b.current_url.find(unit) > 0, "the unit " + unit)
            self.run_query(query)
            if row >= 50:
                self.by_id("more").click()
                self.wait(lambda: len(b.find_elements(By.CSS_SELECTOR, "#records .record")) > row, "more records")
            item = b.find_elements(By.CSS_SELECTOR, "#records .record")[row]
            record = json.loads(item.find_element(By.CSS_SELECTOR, ".record-text").get_attribute("textContent"))
            self.js("arguments[0].scrollIntoView();", item)
            item.click()
            self.wait(lambda: item.find_elements(By.CSS_SELECTOR, ".show-context"), "the open record")
            box = item.find_element(By.CSS_SELECTOR, ".context-size")
            box.clear()
            box.send_keys(str(size))
            item.find_element(By.CSS_SELECTOR, ".show-context").click()
            self.wait(lambda: item.find_elements(By.CSS_SELECTOR, ".context-list li"), "the records around it")
            shown = [json.loads(text.get_attribute("textContent"))
                     for text in item.find_elements(By.CSS_SELECTOR, ".context-list li .context-text")]
            everything = self.api.call("POST", "/v1/content/getLogs", {
                "projectCode": self.project, "unitCode": unit, "startTime": 0, "endTime": self.now + 3600,
                "query": "", "limit": 1000})["logs"]
            at = everything.index(record)
            self.assertEqual(shown, everything[max(0, at - size):at + size + 1], (unit, row))
            marked = item.find_elements(By.CSS_SELECTOR, ".context-list li.context-this")
            self.assertEqual(len(marked), 1)
            self.assertEqual(json.loads(marked[0].find_element(By.CSS_SELECTOR, ".context-text").get_attribute("textContent")),
                             record)
            self.shot("20-context" + ("" if unit == self.unit else "-crowd-%d" % row))
        # Row 4 of the crowd, newest first, is n 301: the five before it share its millisecond, and
        # only four records of the unit come after it, so the list says where the unit ends.
        self.assertEqual([r["n"] for r in shown], list(range(296, 306)))
        self.assertEqual(len(item.find_elements(By.CSS_SELECTOR, ".context-list li.context-edge")), 1)

    def start_server(self, database, *extra):
        """Another ravix-local on a free port with the same key; its process, origin and console."""
        server = subprocess.Popen([BINARY, "--listen", "127.0.0.1:0", "--db", database, "--quiet",
                                   "--key", "%s:%s:%s" % (AK, SK, REGION), *extra], stdout=subprocess.PIPE, text=True)
        lines = []
        while not lines or not lines[-1].startswith("console: "):
            line = server.stdout.readline()
            self.assertTrue(line, "ravix-local ended: %s" % lines)
            lines.append(line.strip())
        origin = [line for line in lines if line.startswith("listening on ")][0][len("listening on "):]
        return server, origin, [line for line in lines if line.startswith("syslog: ")]

    def test_send_logs_here(self):
        """The unit's collectors' configurations name this server, the unit, its syslog listeners and
        the ingestion token (the one ravix-local prints, never the secret); run as shown, logger and
        curl store records that a search then finds."""
        b = self.browser
        database = os.path.join(self.work, "relay.db")
        first, origin, _ = self.start_server(database)
        try:
            api = Api(origin)
            project = api.call("POST", "/v1/project/create", {"projectName": "relay"})["projectCode"]
            unit = api.call("POST", "/v1/unit/create", {"projectCode": project, "unitName": "inbox"})["unitCode"]
        finally:
            first.terminate()
            first.wait(timeout=20)
            first.stdout.close()
        server, origin, listeners = self.start_server(database, "--syslog-tcp", "127.0.0.1:0=" + unit,
                                                      "--syslog-udp", "127.0.0.1:0=" + unit)
        try:
            self.assertEqual(len(listeners), 2, listeners)
            api = Api(origin)
            b.get(origin + "/console/")
            self.wait(lambda: self.by_id("sign-in-view").is_displayed(), "the other server's sign-in")
            self.sign_in()
            self.wait(lambda: self.by_id("projects-view").is_displayed(), "the projects")
            b.get(origin + "/console/#/p/%s/u/%s" % (project, unit))
            self.wait(lambda: self.search_state() == "ready", "the unit")
            b.find_element(By.CSS_SELECTOR, "#send-logs summary").click()
            self.wait(lambda: b.find_elements(By.ID, "ingest-token"), "the configurations")
            printed = subprocess.run([BINARY, "--key", "%s:%s:%s" % (AK, SK, REGION), "--print-ingest-token", AK],
                                     capture_output=True, text=True, timeout=20)
            self.assertEqual(printed.returncode, 0, printed.stderr)
            token = printed.stdout.strip()
            self.assertEqual(b.find_element(By.CSS_SELECTOR, "#ingest-token .token").text, token)
            panel = self.by_id("send-logs").text
            self.assertNotIn(SK, panel)
            snippets = {pre.get_attribute("id")[len("snippet-"):]: pre.get_attribute("textContent")
                        for pre in b.find_elements(By.CSS_SELECTOR, "#send-logs pre")}
            self.assertEqual(sorted(snippets), sorted(["rsyslog", "syslog-ng", "logger-tcp", "logger-udp", "rsyslog-bulk",
                                                       "bulk-curl", "otel-js", "otel-env", "pino-loki", "push-curl"]))
            port = origin.rsplit(":", 1)[1]
            for name, text in snippets.items():
                self.assertNotIn("YOUR_", text, name)
                if name in ("rsyslog-bulk", "bulk-curl", "otel-js", "otel-env", "pino-loki", "push-curl"):
                    self.assertIn(unit, text, name)
                    self.assertIn(port, text, name)
            for listener in listeners:
                address = listener.split(" ")[1]
                self.assertIn(address.rsplit(":", 1)[1], snippets["logger-" + address.split(":")[0]])
            self.js("arguments[0].scrollIntoView();", self.by_id("send-logs"))
            self.shot("24-send-logs")
            self.js("arguments[0].scrollIntoView();", self.by_id("snippet-rsyslog-bulk"))
            self.shot("24b-send-logs-http")

            for name in ("logger-tcp", "logger-udp", "bulk-curl", "push-curl"):
                done = subprocess.run(["bash", "-e", "-c", snippets[name]], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, name + ": " + done.stdout + done.stderr)
            expected = ["disk almost full", "hello from curl", "hello from curl", "job done", "user alice logged in"]
            found = lambda: sorted(record.get("message", "") for record in api.call("POST", "/v1/content/getLogs", {
                "projectCode": project, "unitCode": unit, "startTime": 0, "endTime": int(time.time()) + 60,
                "query": "", "limit": 100})["logs"])
            self.wait(lambda: found() == expected, "the records sent (%s)" % found(), seconds=20)

            b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            try:
                self.js("arguments[0].scrollIntoView();", self.by_id("send-logs"))
                self.shot("dark-send-logs")
            finally:
                b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        finally:
            server.terminate()
            server.wait(timeout=20)
            server.stdout.close()

    def test_views_in_dark_mode(self):
        """The views again with the system in dark mode: each one's colours come from the dark set."""
        b = self.browser
        b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        try:
            self.open_unit("level:error OR slowly")
            dark_paper = self.js("return getComputedStyle(document.querySelector('.records')).backgroundColor;")
            self.assertEqual(dark_paper, "rgb(27, 33, 39)")
            # The field panel with include and exclude, the table of records, the zone and range.
            self.shot("dark-fields-table-time")
            item = b.find_elements(By.CSS_SELECTOR, "#records .record")[1]
            item.click()
            self.wait(lambda: item.find_elements(By.CSS_SELECTOR, ".show-context"), "the open record")
            item.find_element(By.CSS_SELECTOR, ".show-context").click()
            self.wait(lambda: item.find_elements(By.CSS_SELECTOR, ".context-list li"), "the records around it")
            self.js("arguments[0].scrollIntoView();", item)
            self.shot("dark-record-context")
            # The open record is in the address: a reload opens it again.
            self.wait(lambda: "open=" in b.current_url, "the open record in the address")
            b.refresh()
            self.wait(lambda: self.search_state() == "ready" and
                      b.find_elements(By.CSS_SELECTOR, "#records .record.expanded"), "the reload")
            self.shot("dark-address-reload")
            # Live, paused.
            self.by_id("live").click()
            self.by_id("live-pause").click()
            self.wait(lambda: self.by_id("live-pause").text.startswith("Resume"), "the pause")
            self.js("window.scrollTo(0, 0);")
            self.shot("dark-live-paused")
            self.by_id("live").click()
            self.by_id("syntax-toggle").click()
            box = self.by_id("query")
            box.send_keys(Keys.END, " path:")
            self.wait(lambda: self.by_id("suggestions").is_displayed(), "the completions")
            self.shot("dark-syntax-completion")
            box.send_keys(Keys.ESCAPE)
            b.execute_script("document.activeElement.blur();")
            ActionChains(b).send_keys("?").perform()
            b.find_element(By.CSS_SELECTOR, "#commands summary").click()
            self.js("document.getElementById('commands').scrollIntoView();")
            self.shot("dark-keys-commands")
        finally:
            b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_search_view_for_the_readme(self):
        """The picture README shows: the search view with its histogram, at 1280x800."""
        b = self.browser
        b.get(self.console_url)
        if self.by_id("sign-in-view").is_displayed():
            self.sign_in()
        b.get(self.console_url + "#/p/%s/u/%s" % (self.project, self.unit))
        self.wait(lambda: self.search_state() == "ready", "the search view")
        self.run_query("level:error OR status:404")
        self.assertEqual(self.search_state(), "ready")
        self.shot("console-search")

        # Dark, as the system prefers; the switch overrides it, and is remembered.
        background = lambda: self.js("return getComputedStyle(document.documentElement).backgroundColor;")
        light = background()
        b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.wait(lambda: background() != light, "the dark page")
        dark = background()
        self.assertLess(sum(int(v) for v in re.findall(r"\d+", dark)[:3]), 150, dark)
        self.run_query("level:error OR status:404")
        self.shot("console-search-dark")
        self.by_id("theme").click()
        self.wait(lambda: background() == light, "the switch to light")
        b.refresh()
        self.wait(lambda: self.search_state() == "ready", "the reload")
        self.assertEqual(background(), light)
        self.js("localStorage.removeItem('ravix-local-console-theme');")
        b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


if __name__ == "__main__":
    os.environ["TZ"] = ZONE
    time.tzset()
    BINARY, SHOTS, RAVIX = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
