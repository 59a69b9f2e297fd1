#!/usr/bin/env python3
"""Opens an HTML report in headless Chromium, types into one of its filters
key by key, and prints as JSON what the page then shows: the table's count
and rows, its scripts and images, what the page tried to fetch and what its
content policy refused; one object for each text, each typed into the page
freshly loaded. Talks to the browser over --remote-debugging-pipe
(messages ending in NUL on file descriptors 3 and 4): nothing but the
standard library.

    browse_report.py CHROMIUM REPORT.html TABLE_ID TEXT...
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

DEADLINE = 60.0


class Browser:
    def __init__(self, executable, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def place_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox will not start as root
        self.process = subprocess.Popen([executable] + flags + ["about:blank"], preexec_fn=place_pipes,
                                        pass_fds=(3, 4), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.started = time.monotonic()

    def left(self):
        remaining = DEADLINE - (time.monotonic() - self.started)
        if remaining <= 0:
            raise SystemExit("the browser took longer than %d s" % DEADLINE)
        return remaining

    def read_message(self):
        while b"\0" not in self.buffer:
            ready, _, _ = select.select([self.from_browser], [], [], self.left())
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise SystemExit("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.read_message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise SystemExit("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for_event(self, method, session):
        while True:
            for event in self.events:
                if event.get("method") == method and event.get("sessionId") == session:
                    return event
            self.events.append(self.read_message())

    def close(self):
        try:
            self.call("Browser.close")
        except SystemExit:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def evaluate(browser, session, expression):
    result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    if "exceptionDetails" in result:
        raise SystemExit("the page's script failed: %s" % json.dumps(result["exceptionDetails"]))
    return result["result"].get("value")


def wait_until(browser, session, expression):
    while not evaluate(browser, session, expression):
        browser.left()
        time.sleep(0.05)


def type_and_read(browser, session, url, table, text):
    wait_until(browser, session, "document.body.dataset.ready === 'yes'")
    box = "document.getElementById(%s)" % json.dumps(table)
    before = evaluate(browser, session, box + ".dataset.matches")

    evaluate(browser, session, "document.getElementById(%s).focus()" % json.dumps(table + "-filter"))
    for ch in text:
        browser.call("Input.dispatchKeyEvent", {"type": "keyDown", "text": ch, "unmodifiedText": ch, "key": ch},
                     session)
        browser.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": ch}, session)
    wait_until(browser, session, box + ".dataset.query === " + json.dumps(text.lower()))

    seen = evaluate(browser, session, """(() => {
      const box = %s;
      return {
        typed: document.getElementById(%s).value,
        matches: Number(box.dataset.matches),
        rows: Array.from(box.querySelectorAll('tbody tr')).map(tr => Array.from(tr.cells).map(td => td.textContent)),
        links: Array.from(box.querySelectorAll('tbody a')).map(a => a.getAttribute('href')),
        scripts: document.querySelectorAll('script').length,
        images: document.images.length,
        handlers: Array.from(document.querySelectorAll('*')).filter(e =>
          Array.from(e.attributes).some(a => a.name.startsWith('on'))).length,
        pwned: window.__pwned === undefined ? null : String(window.__pwned),
        refused: window.__refused,
        title: document.title,
      };
    })()""" % (box, json.dumps(table + "-filter")))
    seen["before"] = int(before)
    seen["requests"] = sorted({e["params"]["request"]["url"] for e in browser.events
                               if e.get("method") == "Network.requestWillBeSent"} - {url})
    return seen


def main():
    executable, report, table = sys.argv[1:4]
    profile = tempfile.mkdtemp(prefix="tessarin-browser-")
    browser = Browser(executable, profile)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Page.enable", {}, session)
        browser.call("Network.enable", {}, session)
        # Before any of the page's own script: what its policy refuses is kept.
        browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.__refused = [];"
            "document.addEventListener('securitypolicyviolation',"
            " e => window.__refused.push(e.violatedDirective + ' ' + e.blockedURI));")}, session)
        url = "file://" + os.path.abspath(report)
        results = []
        for text in sys.argv[4:]:
            browser.events = []
            browser.call("Page.navigate", {"url": url}, session)
            browser.wait_for_event("Page.loadEventFired", session)
            results.append(type_and_read(browser, session, url, table, text))
        print(json.dumps(results))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
