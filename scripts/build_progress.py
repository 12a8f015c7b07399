#!/usr/bin/env python3
"""Runs a build command, keeps its whole output in a log file and shows
only its progress: the compile steps as "[n/N] file" lines (one updating
line on a terminal), compiler diagnostics, and the end of the log when the
command fails. Exits with the command's status.

Usage: build_progress.py LOG -- COMMAND [ARG...]
"""

import os
import re
import subprocess
import sys

STEP = re.compile(r"^\[(\d+)/(\d+)\] (?:Building \w+ object |Linking \w+ \w+ (?:library )?)?(\S+)")
DIAGNOSTIC = re.compile(r"(error|warning):|FAILED:|CMake Error|ninja: build stopped")


def main() -> int:
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    log_path, command = sys.argv[1], sys.argv[3:]
    os.makedirs(os.path.dirname(log_path) or ".", exist_ok=True)
    tty = sys.stdout.isatty()
    updating = False
    with open(log_path, "w") as log:
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace", bufsize=1)
        for line in proc.stdout:
            log.write(line)
            step = STEP.match(line.strip())
            if step and step.group(1) != "0":  # [0/N]: CMake re-checking its globs
                done, total, what = step.groups()
                what = re.sub(r"^.*?CMakeFiles/[^/]+\.dir/", "", what).removesuffix(".o")
                text = f"  [{int(done):>{len(total)}}/{total}] {what}"
                if tty:
                    print("\r\033[K" + text[:150], end="", flush=True)
                    updating = True
                else:
                    print(text, flush=True)
            elif not step and DIAGNOSTIC.search(line):
                if updating:
                    print()
                    updating = False
                print(line, end="", flush=True)
        status = proc.wait()
    if updating:
        print()
    if status != 0:
        with open(log_path) as log:
            tail = log.readlines()[-40:]
        print(f"build failed ({' '.join(command[:3])} ...); the last lines of {log_path}:", file=sys.stderr)
        sys.stderr.writelines(tail)
    return status


if __name__ == "__main__":
    sys.exit(main())
