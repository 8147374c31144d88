#!/usr/bin/python3
"""The console in a real browser: headless Chromium, driven through chromedriver, against a
ravix-local with seeded records (an XSS record among them). Every count the page shows is checked
against the signed API, which this script calls with a signer of its own.

Usage: console_e2e.py RAVIX_LOCAL_BINARY SCREENSHOT_DIRECTORY
"""

import base64
import datetime
import hashlib
import hmac
import json
import os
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
BINARY = SHOTS = None

XSS_MESSAGE = "<script>window.__xss = 1</script>"
XSS_PATH = "<img src=x onerror=\"window.__xss = 2\">"
XSS_LINK = "javascript:window.__xss = 3"
LONG_LINE = "x" * 6000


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
    return records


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

    def policy_violations(self):
        return [entry["message"] for entry in self.browser.get_log("browser")
                if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]]

    # -- the flows, in the order a person goes --

    def test_console_flows(self):
        b = self.browser
        b.get(self.console_url)
        self.wait(lambda: self.by_id("sign-in-view").is_displayed(), "the sign-in form")
        self.shot("01-sign-in")

        # A wrong secret is refused by the server's own signature check.
        self.sign_in(secret="not-the-secret")
        self.wait(lambda: self.by_id("sign-in-error").is_displayed(), "the refusal of a wrong secret")
        self.assertIn("SignatureDoesNotMatch", self.by_id("sign-in-error").text)
        self.assertIsNone(self.js("return sessionStorage.getItem('ravix-local-console-key');"))

        self.sign_in()
        self.wait(lambda: self.by_id("projects-view").is_displayed(), "the projects")
        kept = json.loads(self.js("return sessionStorage.getItem('ravix-local-console-key');"))
        self.assertEqual(kept, {"ak": AK, "sk": SK, "region": REGION})
        self.assertEqual(self.js("return localStorage.length;"), 0)
        self.assertIn("shop", self.by_id("project-rows").text)
        self.shot("02-projects")

        # Browse to the unit.
        b.find_element(By.LINK_TEXT, "shop").click()
        self.wait(lambda: self.by_id("units-view").is_displayed(), "the units")
        # Each unit's records, as many as were stored.
        web_row = self.browser.find_element(By.XPATH, "//tbody[@id='unit-rows']/tr[td/a[text()='web']]")
        self.assertEqual(web_row.find_elements(By.TAG_NAME, "td")[3].text, "301")
        self.shot("03-units")
        b.find_element(By.LINK_TEXT, "web").click()
        self.wait(lambda: self.search_state() == "ready", "the unit's first search")
        self.assertIn("4 indexed fields", self.by_id("unit-facts").text)

        # The histogram's total and buckets are the API's counts.
        start, end = self.shown_range()
        self.assertEqual(end - start, 86400)
        total = self.shown_total()
        self.assertEqual(total, 301)
        self.assertEqual(total, self.api.count(self.project, self.unit, start, end))
        buckets = self.buckets()
        self.assertEqual(sum(count for _, count in buckets), total)
        width = self.bucket_seconds()
        busiest_start, busiest = max(buckets, key=lambda bucket: bucket[1])
        self.assertGreater(busiest, 0)
        self.assertEqual(busiest, self.api.count(self.project, self.unit, busiest_start, busiest_start + width))
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "#records .record")), 50)
        self.assertTrue(self.by_id("more").is_displayed())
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
        self.shot("08-zoomed")
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        self.by_id("zoom-out").click()
        self.wait(lambda: self.shown_range() == (start, end) and self.search_state() == "ready",
                  "the zoom out (%s, %s)" % ((start, end), self.shown_range()))

        # Live: a record that arrives appears at the top.
        self.by_id("live").click()
        arrival = "arrived-while-watching-%d" % os.getpid()
        self.api.put(self.unit, [{"time": time.time(), "level": "info", "status": 200, "path": "/live",
                                  "msg": arrival}])
        self.wait(lambda: arrival in b.find_element(By.CSS_SELECTOR, "#records .record").text,
                  "the live record", seconds=20)
        self.by_id("live").click()
        self.shot("09-live")

        # Export the last day as it is now, then download the file through its signed link.
        self.js("document.getElementById('search-view').dataset.state = 'sent'")
        Select(self.by_id("range")).select_by_value("86400")
        self.wait(lambda: self.search_state() == "ready", "the last day again")
        self.assertEqual(self.shown_total(), 302)
        self.by_id("export").click()
        self.wait(lambda: b.find_elements(By.ID, "download-link"), "the finished export", seconds=30)
        link = self.by_id("download-link").get_attribute("href")
        self.assertTrue(link.startswith(self.origin + "/downloads/task-"), link)
        self.assertNotIn(SK, link)
        self.assertNotIn(AK, link)
        self.shot("10-export")
        self.by_id("download-link").click()
        self.wait(lambda: [name for name in os.listdir(self.downloads) if name.endswith(".json")],
                  "the downloaded file", seconds=20)
        name = [name for name in os.listdir(self.downloads) if name.endswith(".json")][0]
        with open(os.path.join(self.downloads, name), encoding="utf-8") as file:
            lines = [json.loads(line) for line in file if line.strip()]
        self.assertEqual(len(lines), 302)
        self.assertIn(arrival, [line.get("msg") for line in lines])

        # A narrow window keeps everything inside it.
        b.set_window_size(520, 900)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth;"),
                             self.js("return window.innerWidth;"))
        self.shot("11-narrow")
        b.set_window_size(1280, 800)

        # Nothing the page did broke its own policy, and no record ran anything.
        self.assert_nothing_ran()
        violations = self.policy_violations()
        self.assertEqual(violations, [], "\n".join(violations[:3]))

        # Sign out forgets the key.
        self.by_id("sign-out").click()
        self.wait(lambda: self.by_id("sign-in-view").is_displayed(), "the sign-in form after signing out")
        self.assertIsNone(self.js("return sessionStorage.getItem('ravix-local-console-key');"))
        self.shot("12-signed-out")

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


if __name__ == "__main__":
    BINARY, SHOTS = sys.argv[1], sys.argv[2]
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
