#!/usr/bin/env python3
"""The report page's cost in headless Chromium: the time from navigation to
the tables drawn, each text's filter from its first key to its answer (the
page waits for a pause in the typing: 200 ms in a table of more than 20,000
rows), and a sort by name. Not run in CI.

    bench_report_page.py CHROMIUM REPORT.html [TEXT...]
"""
import json
import os
import sys
import tempfile
import shutil
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "report"))
import browse_report as br  # noqa: E402


def main():
    executable, report = sys.argv[1:3]
    profile = tempfile.mkdtemp(prefix="tessarin-bench-")
    browser = br.Browser(executable, profile)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Page.enable", {}, session)
        started = time.monotonic()
        browser.call("Page.navigate", {"url": "file://" + os.path.abspath(report)}, session)
        browser.wait_for_event("Page.loadEventFired", session)
        br.wait_until(browser, session, "document.body.dataset.ready === 'yes'")
        rows = br.evaluate(browser, session, "document.getElementById('functions').dataset.matches")
        print("%s: %.1f MB, %s functions, drawn in %.2f s" %
              (report, os.path.getsize(report) / 1e6, rows, time.monotonic() - started))
        for text in sys.argv[3:]:
            br.evaluate(browser, session, "(() => { const i = document.getElementById('functions-filter');"
                                          " i.value = ''; i.focus(); })()")
            started = time.monotonic()
            for ch in text:
                browser.call("Input.dispatchKeyEvent", {"type": "keyDown", "text": ch, "unmodifiedText": ch, "key": ch},
                             session)
            br.wait_until(browser, session,
                          "document.getElementById('functions').dataset.query === " + json.dumps(text.lower()))
            matches = br.evaluate(browser, session, "document.getElementById('functions').dataset.matches")
            print("  filter %r: %s matches in %.2f s" % (text, matches, time.monotonic() - started))
        started = time.monotonic()
        br.evaluate(browser, session, "document.querySelector('#functions th:nth-child(2)').click()")
        print("  sort by the second column: %.2f s" % (time.monotonic() - started))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
