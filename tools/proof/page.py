"""The proof's report page: one self-contained HTML file for a run of
tools/prove, and the model (JSON) it is drawn from.  collect() reads a
run's files; model() and html() are pure functions of what it read, so
that the page is tested on recorded runs without Frama-C.  The page names
no file and fetches nothing: its style and its few scripts are inline, its
Content-Security-Policy forbids every request, and without scripts it
still reads (marks open as <details>)."""

import html as escape
import json
import re
from pathlib import Path

from . import report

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
    assumptions, faults, readings check, previous model)."""
    read = []
    for label, directory, failures, stopped, command in runs:
        d = Path(directory)

        def text(name):
            p = d / name
            return p.read_text(errors="replace") if p.is_file() else ""
        read.append({"label": label, "statuses": text(report.TABLE), "properties": text("properties"),
                     "log": text(report.LOG), "failures": list(failures), "stopped": list(stopped),
                     "command": list(command)})
    return {"runs": read, "sources": {k: Path(v).read_text() for k, v in sources.items()}, **meta}


def model(collected):
    """The page's model: every fact the page shows, as data."""
    budgets = collected.get("budgets", {})
    props, goals, readings = {}, [], []
    for run in collected["runs"]:
        label = run["label"]
        table = report.table(run["statuses"]) if run["statuses"] else []
        for p in properties(run["properties"]):
            entry = props.setdefault(p["name"], {"name": p["name"], "file": p["file"], "first": p["first"],
                                                 "last": p["last"], "statuses": {}, "goals": []})
            entry["statuses"][label] = p["status"]
        names = [p["name"] for p in properties(run["properties"])]
        attempts = report.attempts(run["log"])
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


def _e(text):
    return escape.escape(str(text), quote=True)


def anchor(file, line):
    return "L-" + re.sub(r"[^A-Za-z0-9]+", "-", file) + f"-{line}"


STYLE = """
body{font:15px/1.45 system-ui,sans-serif;margin:0 auto;max-width:1300px;padding:0 16px;color:#1b1b1b}
h1{font-size:1.5em}h2{margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;max-width:100%}td,th{border:1px solid #ddd;padding:2px 6px;vertical-align:top}
th{background:#f3f3f3;text-align:left}.wide{display:block;overflow-x:auto}
pre,code{font:13px/1.35 ui-monospace,monospace;white-space:pre-wrap;overflow-wrap:anywhere;margin:0}
.banner{padding:10px 14px;border-radius:6px;font-size:1.2em;font-weight:600}
.proved{background:#dff3df}.failed{background:#fadcdc}.inconclusive{background:#fbefcf}
.s-proved summary,.s-proved{color:#1c7c1c}.s-assumed summary,.s-assumed{color:#2456b3}
.s-failed summary,.s-failed{color:#c01818;font-weight:700}.s-not-tried summary,.s-not-tried{color:#777}
.src{width:100%;table-layout:fixed}.src td{border:none;padding:0 6px}
.src .n{color:#999;text-align:right;user-select:none;width:3em}.src .m{width:1.6em;position:relative}
.src tr:target{background:#fff6c8}details.mark summary{cursor:pointer;list-style:none}
details.mark[open] .goals{position:absolute;left:2em;top:1.4em;z-index:2;width:min(62em,calc(100vw - 7em));
background:#f7f7ff;border:1px solid #99a;padding:6px;box-shadow:0 2px 8px #0003}
.goals{font-size:13px}.goals table{width:100%}.goals code{overflow-wrap:anywhere}.near{background:#fff1d6}
.legend span{margin-right:1.2em}#goals-table td:nth-child(4),#goals-table td:nth-child(5){text-align:right}
"""

SCRIPT = """
(function(){
  var t=document.getElementById('goals-table');if(!t)return;
  var body=t.tBodies[0],reading=document.getElementById('filter-reading'),prover=document.getElementById('filter-prover');
  function filter(){for(var i=0;i<body.rows.length;i++){var r=body.rows[i];
    r.hidden=(reading.value&&r.dataset.reading!==reading.value)||(prover.value&&r.dataset.prover!==prover.value);}}
  reading.addEventListener('change',filter);prover.addEventListener('change',filter);
  var heads=t.tHead.rows[0].cells;
  for(var c=0;c<heads.length;c++)(function(c){var b=heads[c].querySelector('button');if(!b)return;
    b.addEventListener('click',function(){var rows=Array.prototype.slice.call(body.rows),key=heads[c].dataset.key,
      down=heads[c].dataset.dir!=='down';heads[c].dataset.dir=down?'down':'up';
      rows.sort(function(a,b){var x=a.dataset[key],y=b.dataset[key],nx=parseFloat(x),ny=parseFloat(y);
        var v=(!isNaN(nx)&&!isNaN(ny))?nx-ny:String(x).localeCompare(String(y));return down?-v:v;});
      rows.forEach(function(r){body.appendChild(r);});});})(c);
  document.body.dataset.scripts='on';
})();
"""


def _goal_rows(goals):
    out = []
    for g in goals:
        near = g["ratio"] is not None and g["ratio"] < NEAR
        earlier = "; ".join(f"{a['prover']} {a['result']}" + (f" ({a['steps']:,})" if a["steps"] else "")
                            for a in g["attempts"])
        steps = "" if g["steps"] is None else f"{g['steps']:,}"
        budget = "" if g["budget"] is None else f"{g['budget']:,}"
        ratio = "" if g["ratio"] is None else str(g["ratio"])
        out.append(
            f'<tr class="{"near" if near else ""}" data-reading="{_e(g["reading"])}" data-prover="{_e(g["prover"])}" '
            f'data-steps="{g["steps"] or 0}" data-ratio="{ratio}" data-goal="{_e(g["goal"])}">'
            f'<td>{_e(g["reading"])}</td><td><code>{_e(g["goal"])}</code></td>'
            f'<td>{_e(g["prover"])} {_e(g["result"])}</td><td>{steps}</td><td>{budget}</td>'
            f'<td>{ratio}{" near its budget" if near else ""}</td><td>{_e(earlier)}</td></tr>')
    return out


GOAL_HEAD = ("<tr><th data-key=reading><button>reading</button></th><th data-key=goal><button>goal</button></th>"
             "<th data-key=prover><button>prover, result</button></th><th data-key=steps><button>steps</button></th>"
             "<th>budget</th><th data-key=ratio><button>budget over steps</button></th><th>earlier attempts</th></tr>")


def html(m):
    """The page, from a model."""
    verdict = m["verdict"]
    parts = [f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
             f'<meta http-equiv="Content-Security-Policy" content="{CSP}">'
             f'<meta name="viewport" content="width=device-width, initial-scale=1">'
             f'<title>loop_ok proof: {_e(verdict)}</title><style>{STYLE}</style></head><body data-scripts="off">',
             f'<h1>The proof of loop_ok</h1><p id="verdict" class="banner {_e(verdict)}" data-verdict="{_e(verdict)}">'
             f'{_e(m.get("headline", verdict))}</p>',
             '<nav><a href="#failures">failures</a> · <a href="#proved">what is proved</a> · '
             '<a href="#assumed">what is assumed</a> · <a href="#source">the source</a> · <a href="#goals">goals</a> · '
             '<a href="#faults">seeded faults</a> · <a href="#readings-check">readings check</a>'
             + (' · <a href="#comparison">since the last run</a>' if m.get("comparison") else "") + '</nav>',
             '<h2 id="readings">The four readings</h2><table id="readings-table"><tr><th>reading</th><th>verdict</th>'
             '<th>valid</th><th>assumed</th><th>rows of Report\'s table</th></tr>']
    for r in m["readings"]:
        parts.append(f'<tr data-reading="{_e(r["name"])}" data-valid="{r["valid"]}" data-assumed="{r["assumed"]}" '
                     f'data-rows="{r["rows"]}"><td>{_e(r["name"])}</td><td class="{_e(r["status"])}">'
                     f'{_e(r["status"])}</td><td>{r["valid"]}</td><td>{r["assumed"]}</td><td>{r["rows"]}</td></tr>')
    parts.append("</table>")
    parts.append('<details><summary>versions, commit, date and command lines</summary><ul>')
    for k, v in sorted(m.get("versions", {}).items()):
        parts.append(f"<li>{_e(k)}: <code>{_e(v)}</code></li>")
    parts.append(f'<li>commit <code>{_e(m.get("commit", ""))}</code>, {_e(m.get("date", ""))}</li>')
    for r in m["readings"]:
        parts.append(f'<li>{_e(r["name"])}: <pre>{_e(" ".join(r["command"]))}</pre></li>')
    parts.append("</ul></details>")
    parts.append('<p class="legend">Marks: <span class="s-proved">✓ proved</span><span class="s-assumed">◆ assumed '
                 '(considered valid)</span><span class="s-failed">✗ failed: unknown, invalid or valid only under '
                 'hypotheses not proved</span><span class="s-not-tried">○ not tried</span>. A line\'s mark is the '
                 'worst status of its properties over the four readings; open it for their goals.</p>')
    # Failures first.
    parts.append('<h2 id="failures">Failures</h2>')
    failing = [p for p in m["properties"] if p["name"] in m["failing"]]
    if not failing and all(not r["failures"] for r in m["readings"]):
        parts.append('<p id="no-failures">None: every reading passed its verdict.</p>')
    parts.append('<ol id="failing">')
    for p in failing:
        parts.append(f'<li class="s-failed" data-status="failed" data-property="{_e(p["name"])}"><a href="#'
                     f'{anchor(p["file"], p["first"])}"><code>{_e(p["name"])}</code></a> ({_e(p["file"])}:'
                     f'{p["first"]}): {_e(", ".join(f"{r} {s}" for r, s in sorted(p["statuses"].items())))}</li>')
    parts.append("</ol>")
    for r in m["readings"]:
        if r["failures"] or r["stopped"]:
            parts.append(f'<details open><summary>{_e(r["name"])}: {_e(r["status"])}, as the verdict says</summary>'
                         f'<pre>{_e(chr(10).join(r["failures"] + [f"stopped by the clock: {g}" for g in r["stopped"]]))}'
                         "</pre></details>")
    # What is proved.
    parts.append('<h2 id="proved">What is proved</h2><p>The pinned contract, entry by entry, as Frama-C prints it '
                 '(<code>tools/proof/contract.acsl</code>), and the worked examples.</p>')
    by_name = {p["name"]: p for p in m["properties"]}
    parts.append('<table id="contract"><tr><th>entry</th><th>clause</th><th>status by reading</th></tr>')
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
            parts.append(f'<tr><td><code>{_e(entry["name"])}</code></td><td colspan="2"><details><summary>'
                         f'definition</summary><pre>{_e(entry["text"])}</pre></details></td></tr>')
        for line in clauses:
            p = by_name.get(clause_property(function, line))
            status = (f'<a href="#{anchor(p["file"], p["first"])}">'
                      + _e(", ".join(f"{r} {s}" for r, s in sorted(p["statuses"].items()))) + "</a>") if p else ""
            word = shown(p["worst"])[0] if p else "not tried"
            parts.append(f'<tr><td><code>{_e(entry["name"])}</code></td><td><pre>{_e(line)}</pre></td>'
                         f'<td class="s-{word.replace(" ", "-")}">{status}</td></tr>')
    parts.append("</table>")
    parts.append('<table id="examples"><tr><th>worked example</th><th>status by reading</th><th>proved by</th></tr>')
    for p in m["properties"]:
        if p["name"].startswith(("check_lemma_", "lemma_")):
            provers = sorted({f'{g["prover"]} {g["steps"]:,}' for g in p["goals"] if g["steps"]})
            parts.append(f'<tr><td><a href="#{anchor(p["file"], p["first"])}"><code>{_e(p["name"])}</code></a></td>'
                         f'<td>{_e(", ".join(f"{r} {s}" for r, s in sorted(p["statuses"].items())))}</td>'
                         f'<td>{_e("; ".join(provers))}</td></tr>')
    parts.append("</table>")
    # What is assumed.
    parts.append('<h2 id="assumed">What is assumed</h2><table id="assumptions"><tr><th>readings</th><th>function</th>'
                 '<th>kind</th><th>property</th><th>why, and what backs it</th></tr>')
    for a in m.get("assumptions", []):
        parts.append(f'<tr><td>{_e(a["readings"])}</td><td>{_e(a["function"])}</td><td>{_e(a["kind"])}</td>'
                     f'<td><code>{_e(a["property"])}</code></td><td>{_e(a["why"])}</td></tr>')
    parts.append("</table>")
    # The source, each annotation marked.
    parts.append('<h2 id="source">The source</h2>')
    by_line = {}
    for p in m["properties"]:
        by_line.setdefault((p["file"], p["first"]), []).append(p)
    for file, lines in m["sources"].items():
        parts.append(f'<h3>{_e(file)}</h3><table class="src" data-file="{_e(file)}">')
        for n, text in enumerate(lines, 1):
            here = by_line.get((file, n), [])
            mark = ""
            if here:
                status = worst([p["worst"] for p in here])
                word, sign = shown(status)
                goals = [g for p in here for g in p["goals"]]
                inner = "".join(
                    f'<li><code>{_e(p["name"])}</code>: '
                    f'{_e(", ".join(f"{r} {s}" for r, s in sorted(p["statuses"].items())))}</li>' for p in here)
                rows = "".join(_goal_rows(goals))
                mark = (f'<details class="mark s-{word.replace(" ", "-")}" data-status="{_e(word)}" '
                        f'data-file="{_e(file)}" data-line="{n}" data-properties="{len(here)}">'
                        f'<summary title="{_e(word)}">{sign}</summary><div class="goals"><ul>{inner}</ul>'
                        + (f'<table class="mark-goals"><tr><th>reading</th><th>goal</th><th>prover, result</th>'
                           f'<th>steps</th><th>budget</th><th>budget over steps</th><th>earlier attempts</th></tr>'
                           f'{rows}</table>' if rows else "<p>No goal of WP's: the kernel or Report decided it.</p>")
                        + "</div></details>")
            parts.append(f'<tr id="{anchor(file, n)}"><td class="m">{mark}</td><td class="n">{n}</td>'
                         f'<td><pre>{_e(text) or " "}</pre></td></tr>')
        parts.append("</table>")
    # Goals.
    readings = sorted({g["reading"] for g in m["goals"]})
    provers = sorted({g["prover"] for g in m["goals"]})
    parts.append('<h2 id="goals">Goals, tightest first</h2><p>Each goal\'s prover, its steps and its budget; '
                 f'a goal with less than {NEAR:g} times its steps under its budget is marked near it (the run fails '
                 'below 2). Filter: <select id="filter-reading"><option value="">every reading</option>'
                 + "".join(f"<option>{_e(r)}</option>" for r in readings) +
                 '</select> <select id="filter-prover"><option value="">every prover</option>'
                 + "".join(f"<option>{_e(p)}</option>" for p in provers) + "</select></p>")
    parts.append(f'<div class="wide"><table id="goals-table"><thead>{GOAL_HEAD}</thead><tbody>'
                 + "".join(_goal_rows([g for g in m["goals"] if not g["smoke"]])) + "</tbody></table></div>")
    parts.append('<h3>Smoke tests</h3><p>Goals that must not be provable: none of them may be proved.</p>'
                 '<div class="wide"><table id="smoke-table">' + GOAL_HEAD.replace("<button>", "").replace(
                     "</button>", "") + "".join(_goal_rows([g for g in m["goals"] if g["smoke"]])) + "</table></div>")
    # Seeded faults.
    parts.append('<h2 id="faults">Seeded faults</h2>')
    if not m.get("faults"):
        parts.append("<p>Not run: <code>tools/prove --faults</code> runs them.</p>")
    for f in m.get("faults", []):
        patch = "\n".join(f"--- {file}\n" + "".join(f"-{l}\n" for l in old.splitlines()) +
                          "".join(f"+{l}\n" for l in new.splitlines()) for file, old, new in f["replacements"])
        parts.append(f'<details class="fault {"ok" if f["ok"] else "failed"}" data-fault="{_e(f["name"])}">'
                     f'<summary><code>{_e(f["name"])}</code>: {"behaves as listed" if f["ok"] else "DOES NOT"} '
                     f'(expects {_e(", ".join(f["expect"]))})</summary><p>{_e(f["seeds"])}</p>'
                     f'<pre>{_e(patch)}</pre><pre>{_e(chr(10).join(f["lines"]))}</pre></details>')
    # Readings check.
    rc = m.get("readings_check") or {}
    parts.append('<h2 id="readings-check">Readings check</h2>')
    if rc.get("error"):
        parts.append(f'<pre class="s-failed">{_e(rc["error"])}</pre>')
    parts.append("<ul>" + "".join(f"<li>{_e(b)}</li>" for b in rc.get("builds", [])) + "</ul>")
    parts.append("<p>Programs traced to their checked links:</p><ul>" +
                 "".join(f"<li>{_e(t)}</li>" for t in rc.get("tied", [])) + "</ul>")
    for build in rc.get("options", []):
        parts.append(f'<details><summary>{_e(build["where"])}: every word as classified</summary><table>'
                     + "".join(f"<tr><td><code>{_e(w)}</code></td><td>{_e(k)}</td></tr>" for w, k in build["words"])
                     + "</table></details>")
    # Comparison.
    c = m.get("comparison")
    if c:
        parts.append('<h2 id="comparison">Since the last run</h2>')
        parts.append("<h3>Statuses changed</h3><ul>" + "".join(
            f"<li><code>{_e(n)}</code> ({_e(r)}): {_e(a)} → {_e(b)}</li>" for n, r, a, b in c["statuses"]) + "</ul>")
        parts.append("<h3>Goals added</h3><ul>" + "".join(
            f"<li>{_e(r)} <code>{_e(g)}</code></li>" for r, g in c["goals_added"]) + "</ul>")
        parts.append("<h3>Goals gone</h3><ul>" + "".join(
            f"<li>{_e(r)} <code>{_e(g)}</code></li>" for r, g in c["goals_gone"]) + "</ul>")
        parts.append("<h3>Steps moved</h3><ul>" + "".join(
            f"<li>{_e(r)} <code>{_e(g)}</code>: {a:,} → {b:,}</li>" for r, g, a, b in c["steps_moved"]) + "</ul>")
    parts.append(f"<script>{SCRIPT}</script></body></html>")
    return "\n".join(parts)


def write(path, m):
    """Writes the page at PATH and its model beside it (.json)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(html(m))
    path.with_suffix(".json").write_text(json.dumps(m, indent=1, ensure_ascii=False))
    return path
