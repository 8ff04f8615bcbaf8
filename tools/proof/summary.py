"""The proof's summary table: per reading and function, the properties
Report's table calls Valid and Considered valid, and the goals each prover
closed, from WP's own report."""

import json
from collections import Counter

HEADER = ("| reading | function | completely validated | considered valid | goals closed by | budget per goal |\n"
          "|---|---|---|---|---|---|")


def _prover(name):
    """WP's prover names (qed, CVC4:1.8, Z3:4.8.12) as the table shows them."""
    return "Qed" if name == "qed" else name.split(":", 1)[0]


def _closed(section):
    return ", ".join(f"{_prover(p)} {section[p]['valid']}" for p in sorted(section)
                     if p != "wp:main" and section[p].get("valid")) or "-"


def rows(table, wp_report_text, reading, budget):
    """TABLE: outputs.table rows; WP_REPORT_TEXT: WP's JSON report."""
    wp = json.loads(wp_report_text)
    valid = Counter(s.function for s in table if s.status == "Valid")
    assumed = Counter(s.function for s in table if s.status == "Considered valid")
    out = []
    for fn in sorted(set(valid) | set(assumed)):
        section = wp.get("wp:functions", {}).get(fn, {}).get("wp:section", {})
        out.append(f"| {reading} | {fn} | {valid[fn]} | {assumed[fn]} | {_closed(section)} | {budget} |")
    lemmas = wp.get("wp:axiomatics", {}).get("", {}).get("wp:section", {})
    out.append(f"| {reading} | (lemmas) | {lemmas.get('wp:main', {}).get('valid', 0)} | 0 | "
               f"{_closed(lemmas)} | {budget} |")
    return out
