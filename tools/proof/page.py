"""The proof's page: one self-contained HTML file for a run of
tools/prove, and the model (JSON) it is drawn from.  collect() reads a
run's files; model() and html() are pure functions of what it read, so
that the page is tested on recorded runs without Frama-C.  The page names
no file and fetches nothing: its style and its few scripts are inline, its
Content-Security-Policy forbids every request, and without scripts it
still reads (marks open as <details>)."""

import json
import re
from pathlib import Path

import jinja2
import markupsafe

from . import outputs, pins, settings

# Worst first: a line's mark shows the worst status of its properties over
# the readings.
ORDER = ("invalid", "inconsistent", "invalid_under_hypotheses", "unknown", "valid_under_hypotheses", "never_tried",
         "dead", "considered_valid", "valid")
SHOWN = {"valid": ("proved", "✓"), "considered_valid": ("assumed", "◆"), "never_tried": ("not tried", "○"),
         "dead": ("dead code", "○")}
FAILED = ("failed", "✗")
# A goal proved with less than this many times its steps under its budget
# is marked near its budget (the headroom check fails below 2).
NEAR = 3.0
CSP = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:"


# WP's smoke tests, each a goal that must not be provable.
SMOKE = re.compile(r"^\[wp\] \[(\w+)\] Smoke-test (typed_\S+)", re.M)


def shown(status):
    return SHOWN.get(status, FAILED)


def worst(statuses):
    return min(statuses, key=ORDER.index) if statuses else "never_tried"


def properties(text):
    """The properties file properties.ml writes: name, file, first line,
    last line, status."""
    rows = []
    for line in text.splitlines():
        name, file, first, last, status = line.split("\t")
        rows.append({"name": name, "file": file, "first": int(first), "last": int(last), "status": status})
    return rows


def owner(goal, names):
    """The property a WP goal belongs to: the longest name it extends."""
    best = None
    for n in names:
        if (goal == f"typed_{n}" or goal.startswith(f"typed_{n}_")) and (best is None or len(n) > len(best)):
            best = n
    return best


def collect(runs, sources, meta):
    """What a page is drawn from.  RUNS: [(reading label, run directory,
    verdict's failure texts, goals the clock stopped, command argv)];
    SOURCES: {path as Frama-C names it: file}; META: the rest, as the
    model holds it (verdict, versions, commit, date, budgets, contract,
    assumptions, faults, builds check, previous model)."""
    read = []
    for label, directory, failures, stopped, command in runs:
        d = Path(directory)

        def text(name):
            p = d / name
            return p.read_text(errors="replace") if p.is_file() else ""
        read.append({"label": label, "statuses": text(outputs.TABLE), "properties": text("properties"),
                     "log": text(outputs.LOG), "failures": list(failures), "stopped": list(stopped),
                     "command": list(command)})
    return {"runs": read, "sources": {k: Path(v).read_text() for k, v in sources.items()}, **meta}


def meta(verdict, headline, versions, commit, date, faults, builds_check, figures):
    """What a page shows besides the runs: the verdict, the tools' versions,
    the commit (None outside a repository), the budgets, the pinned
    contract and assumptions with why each holds, the faults' outcomes,
    the builds check, and the figures for machines."""
    why = {(r[0], r[1]): r[2] for r in pins.read(settings.HERE / "assumptions-why.tsv") if not r[0].startswith("#")}
    return {"verdict": verdict, "headline": headline, "versions": versions,
            "commit": commit or "not a git checkout (or git is not installed)", "date": date,
            "budgets": settings.BUDGETS,
            "contract": [{"name": k, "text": v} for k, v in outputs.contract(pins.contract()).items()],
            "assumptions": [{"readings": r[0], "function": r[1], "kind": r[2], "property": r[3],
                             "why": why.get((r[1], r[2]), "")} for r in pins.assumptions()],
            "faults": list(faults), "builds_check": builds_check, "figures": figures}


def model(collected):
    """The page's model: every fact the page shows, as data."""
    budgets = collected.get("budgets", {})
    props, goals, readings = {}, [], []
    for run in collected["runs"]:
        label = run["label"]
        table = outputs.table(run["statuses"]) if run["statuses"] else []
        for p in properties(run["properties"]):
            entry = props.setdefault(p["name"], {"name": p["name"], "file": p["file"], "first": p["first"],
                                                 "last": p["last"], "statuses": {}, "goals": []})
            entry["statuses"][label] = p["status"]
        names = [p["name"] for p in properties(run["properties"])]
        attempts = outputs.attempts(run["log"])
        last = {}
        for a in attempts:
            last.setdefault(a.goal, []).append(a)
        for goal, tries in last.items():
            final = tries[-1]
            budget = budgets.get(final.prover)
            row = {"reading": label, "goal": goal, "prover": final.prover, "result": final.result,
                   "steps": final.steps, "budget": budget,
                   "ratio": round(budget / final.steps, 2) if budget and final.steps else None,
                   "property": owner(goal, names), "smoke": "_wp_smoke_" in goal,
                   "attempts": [{"prover": t.prover, "result": t.result, "steps": t.steps} for t in tries[:-1]]}
            goals.append(row)
            if row["property"] in props:
                props[row["property"]]["goals"].append(row)
        for result, goal in SMOKE.findall(run["log"]):
            goals.append({"reading": label, "goal": goal, "prover": "WP", "result": result, "steps": None,
                          "budget": None, "ratio": None, "property": owner(goal, names), "smoke": True,
                          "attempts": []})
        status = "inconclusive" if run["stopped"] else "failed" if run["failures"] else "proved"
        readings.append({"name": label, "status": status, "failures": run["failures"], "stopped": run["stopped"],
                         "valid": sum(s.status == "Valid" for s in table),
                         "assumed": sum(s.status == "Considered valid" for s in table),
                         "rows": len(table), "command": run["command"]})
    for p in props.values():
        p["worst"] = worst(list(p["statuses"].values()))
    ordered = sorted(props.values(), key=lambda p: (ORDER.index(p["worst"]) if p["worst"] not in ("valid",)
                                                     else len(ORDER), p["file"], p["first"], p["name"]))
    goals.sort(key=lambda g: (g["smoke"], -(g["steps"] or 0) / (g["budget"] or 1), g["reading"], g["goal"]))
    m = {k: v for k, v in collected.items() if k not in ("runs", "previous")}
    m.update({"readings": readings, "properties": ordered, "goals": goals,
              "failing": [p["name"] for p in ordered if shown(p["worst"])[0] == "failed"],
              "sources": {k: v.splitlines() for k, v in collected["sources"].items()}})
    m["comparison"] = compare(collected.get("previous"), m) if collected.get("previous") else None
    return m


def compare(before, now):
    """What changed since BEFORE, an earlier run's model."""
    def statuses(m):
        return {(p["name"], r): s for p in m["properties"] for r, s in p["statuses"].items()}

    def steps(m):
        return {(g["reading"], g["goal"]): g["steps"] for g in m["goals"]}
    a, b = statuses(before), statuses(now)
    sa, sb = steps(before), steps(now)
    return {"statuses": sorted([list(k) + [a.get(k), b.get(k)] for k in set(a) | set(b) if a.get(k) != b.get(k)]),
            "goals_added": sorted([list(k) for k in set(sb) - set(sa)]),
            "goals_gone": sorted([list(k) for k in set(sa) - set(sb)]),
            "steps_moved": sorted([list(k) + [sa[k], sb[k]] for k in set(sa) & set(sb)
                                   if sa[k] is not None and sb[k] is not None and sa[k] != sb[k]])}


CLAUSE = re.compile(r"^\s*(requires|ensures|assigns|terminates)\b\s*(\w+:(?!:))?")


def clause_property(function, line):
    """The property name Frama-C gives a contract's clause line."""
    m = CLAUSE.match(" ".join(line.split()))
    kind, label = m.group(1), (m.group(2) or "")[:-1]
    return f"{function}_{kind}" + (f"_{label}" if label and kind in ("requires", "ensures") else "")


def anchor(file, line):
    return "L-" + re.sub(r"[^A-Za-z0-9]+", "-", file) + f"-{line}"


def _by_reading(statuses):
    return ", ".join(f"{r} {s}" for r, s in sorted(statuses.items()))


def _goal_rows(goals):
    rows = []
    for g in goals:
        rows.append({
            "near": g["ratio"] is not None and g["ratio"] < NEAR, "reading": g["reading"], "prover": g["prover"],
            "result": g["result"], "goal": g["goal"], "steps_key": g["steps"] or 0,
            "steps": "" if g["steps"] is None else f"{g['steps']:,}",
            "budget": "" if g["budget"] is None else f"{g['budget']:,}",
            "ratio": "" if g["ratio"] is None else str(g["ratio"]),
            "earlier": "; ".join(f"{a['prover']} {a['result']}" + (f" ({a['steps']:,})" if a["steps"] else "")
                                 for a in g["attempts"])})
    return rows


def _contract_rows(m):
    by_name = {p["name"]: p for p in m["properties"]}
    rows = []
    for entry in m.get("contract", []):
        function = re.sub(r" \((shipped|observed)\)$", "", entry["name"][len("contract of "):]) \
            if entry["name"].startswith("contract of ") else None
        clauses = []
        for line in entry["text"].splitlines() if function else ():
            if CLAUSE.match(line):
                clauses.append(line.strip())
            elif clauses:
                clauses[-1] += "\n  " + line.strip()
        if not clauses:
            rows.append({"entry": entry["name"], "definition": entry["text"]})
        for line in clauses:
            p = by_name.get(clause_property(function, line))
            rows.append({"entry": entry["name"], "clause": line, "word": shown(p["worst"])[0] if p else "not tried",
                         "anchor": anchor(p["file"], p["first"]) if p else None,
                         "statuses": _by_reading(p["statuses"]) if p else ""})
    return rows


def _source(m):
    by_line = {}
    for p in m["properties"]:
        by_line.setdefault((p["file"], p["first"]), []).append(p)
    files = []
    for file, lines in m["sources"].items():
        rows = []
        for n, text in enumerate(lines, 1):
            here = by_line.get((file, n), [])
            mark = None
            if here:
                word, sign = shown(worst([p["worst"] for p in here]))
                mark = {"word": word, "sign": sign, "count": len(here),
                        "properties": [{"name": p["name"], "statuses": _by_reading(p["statuses"])} for p in here],
                        "goals": _goal_rows([g for p in here for g in p["goals"]])}
            rows.append({"n": n, "anchor": anchor(file, n), "text": text or " ", "mark": mark})
        files.append({"file": file, "lines": rows})
    return files


def _patch(replacements):
    return "\n".join(f"--- {file}\n" + "".join(f"-{l}\n" for l in old.splitlines()) +
                     "".join(f"+{l}\n" for l in new.splitlines()) for file, old, new in replacements)


def view(m):
    """What the page shows, row by row, from a model: every text the
    template writes, which it escapes."""
    failing = [p for p in m["properties"] if p["name"] in m["failing"]]
    comparison = m.get("comparison")
    check = m.get("builds_check") or {}
    return {
        "verdict": m["verdict"], "headline": m.get("headline", m["verdict"]), "near": f"{NEAR:g}",
        # The policy is the module's own constant, not a field.
        "csp": markupsafe.Markup(CSP),
        "readings": m["readings"], "versions": sorted(m.get("versions", {}).items()),
        "commit": m.get("commit", ""), "date": m.get("date", ""),
        "commands": [(r["name"], " ".join(r["command"])) for r in m["readings"]],
        "all_passed": not failing and all(not r["failures"] for r in m["readings"]),
        "failing": [{"name": p["name"], "file": p["file"], "first": p["first"],
                     "anchor": anchor(p["file"], p["first"]), "statuses": _by_reading(p["statuses"])}
                    for p in failing],
        "stopped": [{"name": r["name"], "status": r["status"],
                     "text": "\n".join(r["failures"] + [f"stopped by the clock: {g}" for g in r["stopped"]])}
                    for r in m["readings"] if r["failures"] or r["stopped"]],
        "contract": _contract_rows(m),
        "examples": [{"name": p["name"], "anchor": anchor(p["file"], p["first"]),
                      "statuses": _by_reading(p["statuses"]),
                      "provers": "; ".join(sorted({f'{g["prover"]} {g["steps"]:,}' for g in p["goals"]
                                                   if g["steps"]}))}
                     for p in m["properties"] if p["name"].startswith(("check_lemma_", "lemma_"))],
        "assumptions": m.get("assumptions", []),
        "source": _source(m),
        "goal_readings": sorted({g["reading"] for g in m["goals"]}),
        "goal_provers": sorted({g["prover"] for g in m["goals"]}),
        "goals": _goal_rows([g for g in m["goals"] if not g["smoke"]]),
        "smoke": _goal_rows([g for g in m["goals"] if g["smoke"]]),
        "faults_run": bool(m.get("faults")),
        "faults": [{"name": f["name"], "ok": f["ok"], "expect": ", ".join(f["expect"]), "seeds": f["seeds"],
                    "patch": _patch(f["replacements"]), "lines": "\n".join(f["lines"])}
                   for f in m.get("faults", [])],
        "builds_check": {"error": check.get("error"), "builds": check.get("builds", []),
                         "tied": check.get("tied", []), "options": check.get("options", [])},
        "comparison": comparison and {
            "statuses": comparison["statuses"], "goals_added": comparison["goals_added"],
            "goals_gone": comparison["goals_gone"],
            "steps_moved": [(r, g, f"{a:,}", f"{b:,}") for r, g, a, b in comparison["steps_moved"]]},
    }


# Autoescaping: every value the template writes is escaped, in text and in
# attributes alike; the template holds no markup from the model.
_TEMPLATES = jinja2.Environment(loader=jinja2.FileSystemLoader(Path(__file__).parent / "templates"),
                                autoescape=True, undefined=jinja2.StrictUndefined, trim_blocks=True,
                                lstrip_blocks=True)


def html(m):
    """The page, from a model."""
    return _TEMPLATES.get_template("page.html").render(view(m))


def write(path, m):
    """Writes the page at PATH and its model beside it (.json)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(html(m))
    path.with_suffix(".json").write_text(json.dumps(m, indent=1, ensure_ascii=False))
    return path
