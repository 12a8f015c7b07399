"""A long differential run from the command line:

    build/venv/bin/python -P tests/differential/run.py --seed 7 --queries 20000

prints the figures (agreed, refused by kind, departures) and every departure's
shrunk reproduction; exits 1 when there is a departure."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402


def main():
    p = argparse.ArgumentParser(description="Compare quorlix with the peer engine on generated queries.")
    p.add_argument("--seed", default="1", help="generator seed (any text)")
    p.add_argument("--queries", type=int, default=20000)
    p.add_argument("--first-world", type=int, default=0, help="start at this world of tables")
    p.add_argument("--no-steer", action="store_true",
                   help="also generate the shapes of the known faults that are being mended")
    p.add_argument("--no-shrink", action="store_true", help="print departures as found, unshrunk")
    p.add_argument("--max-departures", type=int, default=50)
    p.add_argument("--examples", action="store_true", help="print one query of each kind of refusal")
    p.add_argument("--out", help="append each departure's reproduction to this file too")
    args = p.parse_args()

    def report(text):
        print(text + "\n", flush=True)
        if args.out:
            with open(args.out, "a") as f:
                f.write(text + "\n\n")

    steer = frozenset() if args.no_steer else harness.KNOWN_FAULTS
    tally = harness.run(args.seed, args.queries, steer=steer, first_world=args.first_world,
                        shrink=not args.no_shrink, on_departure=report, max_departures=args.max_departures)
    if args.examples:
        print(tally.example_text())
    print(tally.summary())
    return 1 if tally.departures else 0


if __name__ == "__main__":
    sys.exit(main())
