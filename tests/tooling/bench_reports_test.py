#!/usr/bin/env python3
"""The verdicts of bench/identity and bench/captures, on made-up figures: a
new recorder counts as listed at the next check only under its own pid,
and a duration counts as listed in every run only where it was.
usage: tests/tooling/bench_reports_test.py BUILD_FOLDER (unused)"""
import contextlib, importlib.machinery, importlib.util, io, os, sys

bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")


def module(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    loaded = importlib.util.module_from_spec(spec)
    loader.exec_module(loaded)
    return loaded


identity = module("identity", os.path.join(bench, "identity.py"))
captures = module("captures", os.path.join(bench, "captures"))
failures = 0
checks = 0


def check(name, ok, detail=""):
    global failures, checks
    checks += 1
    print(("ok - " if ok else "FAIL - ") + name + ("" if ok else f": {detail}"))
    failures += 0 if ok else 1


def line(*pids):
    return {"processes": [{"bundleID": f"b{i}", "pid": pid} for i, pid in enumerate(pids)]}


# The watch's lines, as (time, line); the new recorder is 200, started at
# 10 beside 100.
before = [100]
cases = [
    ("under its pid", [(9.5, line(100)), (10.8, line(100, 200))], (0.8, True)),
    ("under pid 0", [(10.8, line(100, 0))], (0.8, False)),
    ("a line from before it started is not its", [(9.9, line(100, 200))], None),
    ("no line yet", [], None),
]
for name, lines, expected in cases:
    found = identity.first_listing(lines, 10.0, 200, before)
    if found is not None:
        found = (round(found[0], 6), found[1])
    check(f"identity: a new recorder's first line, {name}", found == expected,
          f"{found} instead of {expected}")


def identity_results(new, share=1.0):
    results = {"idle": 0.1, "pactl": 0.1}
    for name in ("connects", "connects50k", "flips50k"):
        results[name] = share
        results[name + ".new"] = new
    return results


def identity_report(new, before=None):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        identity.report(identity_results(new), 20, before)
    return [l for l in out.getvalue().splitlines() if "a new recorder" in l]


for name, new, verdict in (("under its pid at the next check", (0.8, True), "met"),
                           ("under pid 0", (0.8, False), "MISSED"),
                           ("under its pid too late", (2.5, True), "MISSED"),
                           ("never", (None, False), "MISSED")):
    lines = identity_report(new)
    check(f"identity: a new recorder listed {name} is {verdict}",
          len(lines) == 3 and all(l.endswith(f"under its pid: {verdict}") for l in lines),
          "\n".join(lines))

# A build measured beside: its figures in brackets, the verdicts the
# measured build's.
lines = identity_report((0.8, True), identity_results((None, False), 12.0))
check("identity: the figures of the build beside are in brackets after the verdicts",
      len(lines) == 3 and all("target at most" in l and "%: met); a new recorder "
                              "listed after 0.80 s, under its pid: met [before: 12.00%, "
                              "listed never, under its pid: MISSED]" in l for l in lines),
      "\n".join(lines))

for listed, shortest in (({50: 20, 20: 20, 10: 13}, "20 ms"),
                         ({50: 20, 20: 19, 10: 0}, "50 ms"),
                         ({50: 19, 20: 19, 10: 19}, "none of them"),
                         ({50: 0, 20: 0, 10: 0}, "none of them")):
    text = captures.brief_line("pulseaudio", listed, 20)
    check(f"captures: listed {listed} of 20: shortest in every run {shortest}",
          text.endswith(f"shortest listed in every run: {shortest}"), text)

print(f"the bench reports' checks: {failures} of {checks} failed")
sys.exit(1 if failures else 0)
