#!/usr/bin/env python3
"""Reads the window report a development build writes (SECURE_TOLLVANE_WINDOW_REPORT_DIR/<pid>.json), so the
screenshot scripts click where the window shows a control. Points are in the window's client pixels.

  window-report.py REPORT painted          exit 0 once the window has painted
  window-report.py REPORT centre ID        "X Y": the middle of control ID
  window-report.py REPORT fill ID          "X Y": a point of button ID that its text never covers
  window-report.py REPORT gap ABOVE BELOW  "X Y": the window's middle between two controls
  window-report.py REPORT said ID TEXT     exit 0 once control ID was given a text starting with TEXT
"""
import json
import sys


def window(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)["windows"][0]
    except (OSError, ValueError, KeyError, IndexError):
        sys.exit(1)


def control(w, ident):
    for c in w["controls"]:
        if c["id"] == int(ident):
            return c
    sys.exit(1)


def main(argv):
    w = window(argv[1])
    what = argv[2]
    if what == "painted":
        sys.exit(0 if w["paints"] > 0 else 1)
    if what == "centre":
        r = control(w, argv[3])["rect"]
        print((r[0] + r[2]) // 2, (r[1] + r[3]) // 2)
    elif what == "fill":
        r = control(w, argv[3])["rect"]
        print(r[0] + 8, r[1] + 4)
    elif what == "gap":
        above, below = control(w, argv[3])["rect"], control(w, argv[4])["rect"]
        print(w["client"][0] // 2, (above[3] + below[1]) // 2)
    elif what == "said":
        shown = control(w, argv[3]).get("shown", [])
        sys.exit(0 if any(s.startswith(argv[4]) for s in shown) else 1)
    else:
        sys.exit(__doc__)


main(sys.argv)
