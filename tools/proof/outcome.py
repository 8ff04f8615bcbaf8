"""The outcome of a seeded fault, once its run is over: whether it behaved
as its file says, and the lines that say how.  Pure: the run (Frama-C's
verdict on the fault's tree, or the builds check's disagreement) is
cli.FaultRunner's; each function here judges what it found."""


def _lines(failures):
    return [f"  {f.text}" for f in failures]


def of_proves(name, where, failures):
    """A fault that keeps the contracts: the complete verdict (FAILURES)
    must pass it."""
    if failures:
        return False, [f"prove: fault {name} meets the contracts but does not pass the verdict ({where}):",
                       *_lines(failures)]
    return True, [f"prove: fault {name}: proves, as it should ({where})"]


def of_builds_check(name, check, disagreement):
    """A fault for the builds check: DISAGREEMENT, the check's failure
    (None when it passed), must come from the part CHECK names, if any."""
    if disagreement is None:
        return False, [f"prove: fault {name}: the builds check passed it"]
    first = str(disagreement).splitlines()[0]
    if check and disagreement.check != check:
        return False, [f"prove: fault {name}: caught by the builds check's {disagreement.check} part, not its "
                       f"{check} part: {first}"]
    return True, [f"prove: fault {name}: caught by the builds check ({disagreement.check}): {first}"]


def of_caught(name, where, expect, failures):
    """A fault the verdict must fail on one of the properties EXPECT names;
    FAILURES, the verdict on its selection."""
    if not failures:
        return False, [f"prove: fault {name}: the verdict passed it ({where}; expected: {', '.join(expect)})"]
    caught = next((k for k in expect if any(f.key == k for f in failures)), None)
    if caught:
        return True, [f"prove: fault {name}: caught ({where}), on {caught}; the verdict:",
                      *(f"    {line.strip()}" for f in failures for line in f.text.splitlines())]
    return False, [f"prove: fault {name}: failed the verdict, but on none of {', '.join(expect)}:",
                   *_lines(failures)]
