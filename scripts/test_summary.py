#!/usr/bin/env python3
"""The summary block at the end of `make test`: each suite's counts, every
skip with its reason (grouped, with how many tests gave it), the builds'
warning setting, each stage's wall time and the verdict. Reads the
reports the suites left in REPORTS (build/reports): ctest-*.xml (ctest's
JUnit output, one per C++ build), pytest.xml, setup-packages.txt,
doc-paths.txt, clang-build.ok, make-status, started (when the run began)
and times/ (one file per stage, from scripts/timed_stage.sh: wall seconds,
exit status, start time).
Exits 1 when a suite failed or did not run.

Usage: test_summary.py [REPORTS]
"""

import collections
import glob
import os
import re
import sys
import time
import xml.etree.ElementTree as ET

SKIP_REASON = re.compile(r": Skipped\n(.*?)\n\[  SKIPPED \]", re.S)


def ctest_counts(path):
    passed, failed, skipped, reasons = 0, [], 0, collections.Counter()
    for case in ET.parse(path).getroot().iter("testcase"):
        out = case.findtext("system-out") or ""
        if case.find("skipped") is not None:
            skipped += 1
            found = SKIP_REASON.search(out)
            reasons[" ".join(found.group(1).split()) if found else "(no reason given)"] += 1
        elif case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
            failed.append(case.get("name"))
        else:
            passed += 1
    return passed, failed, skipped, reasons


def pytest_counts(path):
    passed, failed, skipped, reasons = 0, [], 0, collections.Counter()
    for case in ET.parse(path).getroot().iter("testcase"):
        name = f"{case.get('classname')}::{case.get('name')}"
        skip = case.find("skipped")
        if skip is not None:
            skipped += 1
            reason = skip.get("message") or "(no reason given)"
            reasons[re.sub(r"^Skipped: ", "", reason)] += 1
        elif case.find("failure") is not None or case.find("error") is not None:
            failed.append(name)
        else:
            passed += 1
    return passed, failed, skipped, reasons


def main() -> int:
    reports = sys.argv[1] if len(sys.argv) > 1 else "build/reports"
    lines, ok = [], True

    def line(label, text):
        lines.append(f"{label:<22}{text}")

    setup = os.path.join(reports, "setup-packages.txt")
    if os.path.exists(setup):
        gaps = [g for g in open(setup).read().splitlines() if g.strip()]
        line("setup packages", "every package the build looks up is installed by scripts/setup.sh"
             if not gaps else f"{len(gaps)} missing from scripts/setup.sh (listed above)")
        ok &= not gaps
    else:
        line("setup packages", "did not run")
        ok = False

    doc_paths = os.path.join(reports, "doc-paths.txt")
    if os.path.exists(doc_paths):
        found = [f for f in open(doc_paths).read().splitlines() if f.strip()]
        line("Markdown paths", "no absolute path of a machine" if not found
             else f"{len(found)} absolute paths of a machine (listed above)")
        ok &= not found
    else:
        line("Markdown paths", "did not run")
        ok = False

    skips = []
    suites = [("C++ tests (" + os.path.basename(p)[len("ctest-"):-len(".xml")] + ")", p, ctest_counts)
              for p in sorted(glob.glob(os.path.join(reports, "ctest-*.xml")))]
    if not suites:
        suites = [("C++ tests", os.path.join(reports, "ctest-asan.xml"), ctest_counts)]
    suites.append(("pytest", os.path.join(reports, "pytest.xml"), pytest_counts))
    for label, path, count in suites:
        if not os.path.exists(path):
            line(label, "did not run (its build or set-up failed: see above)")
            ok = False
            continue
        passed, failed, skipped, reasons = count(path)
        line(label, f"{passed} passed, {len(failed)} failed, {skipped} skipped")
        for name in failed[:20]:
            lines.append(f"{'':<22}FAILED {name}")
        if len(failed) > 20:
            lines.append(f"{'':<22}... and {len(failed) - 20} more")
        ok &= not failed
        skips += [(label, n, reason) for reason, n in reasons.most_common()]

    clang = os.path.exists(os.path.join(reports, "clang-build.ok"))
    line("clang++ build", "library and module compiled" if clang else "did not finish (see above)")
    ok &= clang

    builds = []
    for build in ("asan", "release", "clang"):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", build, "qx_warnings.txt")
        if os.path.exists(path):
            builds.append(f"build/{build}: {open(path).read().strip()}")
    if builds:
        line("compiler warnings", builds[0])
        for b in builds[1:]:
            lines.append(f"{'':<22}{b}")

    stages = []
    for path in glob.glob(os.path.join(reports, "times", "*")):
        fields = open(path).read().split()
        if len(fields) == 3:
            stages.append((float(fields[2]), os.path.basename(path), float(fields[0]), fields[1]))
    if stages:
        stages.sort()
        started = os.path.join(reports, "started")
        whole = (time.time() - float(open(started).read())) if os.path.exists(started) else sum(
            seconds for _, _, seconds, _ in stages)
        line("wall time", f"{whole / 60:.1f} min in all, by stage:")
        for _, name, seconds, status in stages:
            note = "" if status == "0" else f" (exit status {status})"
            lines.append(f"{'':<22}{name:<18}{seconds:7.0f} s{note}")

    if skips:
        lines.append("skipped, with reasons:")
        for label, n, reason in skips:
            lines.append(f"  {label}, {n} test{'s' if n > 1 else ''}: {reason}")

    status = open(os.path.join(reports, "make-status")).read().strip() if os.path.exists(
        os.path.join(reports, "make-status")) else "0"
    ok &= status == "0"
    rule = "=" * 30 + " make test summary " + "=" * 30
    print("\n" + rule)
    print("\n".join(lines))
    print("verdict: " + ("PASS" if ok else "FAIL"))
    print("=" * len(rule))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
