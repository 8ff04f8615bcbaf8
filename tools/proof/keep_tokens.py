"""Frama-C's preprocessing command in every reading:
    keep_tokens.py OUT CPP ARGS...
runs CPP ARGS as Frama-C asked, then, for the unit, the same preprocessing
without comments (-C) or kept definitions (-dD) into OUT, so that the
builds check compares the tokens Frama-C read with what the compilers
read."""

import os
import subprocess
import sys


def main(out, command):
    status = subprocess.call(command)
    if status or not any(a.endswith("/loop_ok.cpp") for a in command):
        return status
    again, args = [], iter(command)
    for a in args:
        if a in ("-C", "-dD"):
            continue
        if a == "-o":
            next(args)
            again += ["-o", out + ".new"]
        else:
            again.append(a)
    status = subprocess.call(again)
    if status == 0:
        # Whole or not at all: the builds check starts once it is there.
        os.replace(out + ".new", out)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
