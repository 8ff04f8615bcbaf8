"""tools/prove's arguments, read before anything else is imported, so
that a usage error ends the run at once (status 2), before any work."""

import argparse

READINGS, SIGNEDNESS = ("shipped", "observed"), ("signed", "unsigned")


def parser():
    """tools/prove's arguments: a usage error ends the run (status 2)
    before any work."""
    p = argparse.ArgumentParser(prog="tools/prove", description="The proof of message_write, its builds check "
                                "and, with --faults, the seeded faults that must fail its verdict.")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--faults", action="store_true", help="then run every seeded fault of tools/proof-faults")
    mode.add_argument("--property", nargs="+", metavar="WORD",
                      help="one property: NAME as the verdict prints it (such as "
                           "message_write_loop_invariant_chunk_spelled), then the reading (shipped or observed) "
                           "and the signedness (signed or unsigned), in either order; shipped signed by default")
    return p


def property_request(words):
    """(name, reading, signedness) from --property's WORDS, or None if
    they are not a name and at most one reading and one signedness."""
    name, rest = words[0], words[1:]
    readings = [w for w in rest if w in READINGS]
    signs = [w for w in rest if w in SIGNEDNESS]
    if name in READINGS + SIGNEDNESS or len(readings) > 1 or len(signs) > 1 or len(
            readings) + len(signs) != len(rest):
        return None
    return name, (readings or ["shipped"])[0], (signs or ["signed"])[0]


def parse(args):
    """(options, the --property request or None); a usage error exits 2."""
    p = parser()
    options = p.parse_args(args)
    request = options.property and property_request(options.property)
    if options.property and not request:
        p.error(f"--property {' '.join(options.property)}: a name, then at most one of shipped|observed and one "
                "of signed|unsigned")
    return options, request
