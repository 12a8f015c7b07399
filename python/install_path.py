"""Makes ``import quorlix`` work from this checkout for the running interpreter.

Writes ``quorlix-checkout.pth`` (one line: this checkout's python/ folder)
into the interpreter's site-packages, falling back to the user site when the
system folder is not writable. Run it with each interpreter that should see
the package; running it again only rewrites the same line.
"""

import os
import site
import sys
import sysconfig

PTH_NAME = "quorlix-checkout.pth"


def main() -> int:
    package_root = os.path.dirname(os.path.abspath(__file__))
    candidates = [sysconfig.get_paths()["purelib"]]
    candidates += [p for p in site.getsitepackages() if p not in candidates]
    if site.ENABLE_USER_SITE:
        candidates.append(site.getusersitepackages())
    for folder in candidates:
        try:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, PTH_NAME), "w", encoding="utf-8") as f:
                f.write(package_root + "\n")
        except OSError:
            continue
        print(f"quorlix: {sys.executable} finds the package through {folder}/{PTH_NAME}")
        return 0
    print(f"quorlix: no writable site-packages for {sys.executable}; use PYTHONPATH={package_root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
