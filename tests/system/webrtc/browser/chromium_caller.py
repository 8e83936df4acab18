#!/usr/bin/python3
"""Headless Chromium as the paging console: opens the page, which offers its (fake)
microphone to the server and applies the answer, then keeps the connection for the
given seconds. Writes what it saw as JSON to --out."""
import argparse
import os
import sys
import json
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../support"))
import chromium  # noqa: E402

args = argparse.ArgumentParser()
args.add_argument("--url", required=True)
args.add_argument("--seconds", type=float, required=True)
args.add_argument("--out", required=True)
opts = args.parse_args()

result = {"error": None, "offer": "", "answer": "", "connectedAfterMs": None, "left": [], "packetsSent": 0}
driver = chromium.start()
try:
    driver.get(opts.url)
    deadline = time.time() + 20
    state = {}
    while time.time() < deadline:
        state = driver.execute_script("return window.console_state;") or {}
        if state.get("error") or state.get("connectedAfterMs") is not None:
            break
        time.sleep(0.05)
    result.update({k: state.get(k) for k in ("error", "offer", "answer", "connectedAfterMs")})
    if result["connectedAfterMs"] is not None:
        end = time.time() + opts.seconds
        while time.time() < end:
            now = driver.execute_script("return window.console_pc.connectionState;")
            if now != "connected":
                result["left"].append(now)
            time.sleep(0.5)
        result["packetsSent"] = driver.execute_script(
            "return window.console_pc.getStats().then(r => { let n = 0;"
            " r.forEach(s => { if (s.type === 'outbound-rtp') n += s.packetsSent; }); return n; });"
        )
except Exception as e:  # reported to the test, which fails on it
    result["error"] = repr(e)
finally:
    driver.quit()
with open(opts.out, "w") as f:
    json.dump(result, f)
