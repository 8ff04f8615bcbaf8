"""tools/check-page: the proof's page, tested in a real browser
(Debian's chromium, headless).  The pages are drawn from recorded runs (a
passing one and one whose property fails) and, given as arguments, from
real runs.  For each, at 1400 and at 800 pixels wide, a probe script put
at the top of a copy of the page records every script error and every
request the page's policy refused, then, once the page has loaded, reads
back what it shows and works it: the marks and their lines, the readings'
counts, every link's target, a mark opened, the goals table sorted and
filtered, the page's width.  The browser writes the DOM it ends with
(--dump-dom), and the probe's findings are read from it and compared with
Frama-C's own files.  With scripts off the page must still hold its
marks.  A screenshot of each page is kept in the output directory.

  tools/check-page [--out DIR] [PAGE.html ...]"""

import html.parser
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import page, outputs

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
ROOT = HERE.parent.parent
WIDTHS = (1400, 800)

PROBE = """<script>
window.__probe = {errors: [], refused: []};
window.addEventListener('error', function (e) { __probe.errors.push(String(e.message || e)); });
document.addEventListener('securitypolicyviolation', function (e) { __probe.refused.push(e.blockedURI + ' ' + e.violatedDirective); });
window.addEventListener('load', function () { setTimeout(function () {
  var r = {errors: __probe.errors, refused: __probe.refused, scripts: document.body.dataset.scripts};
  r.marks = Array.prototype.map.call(document.querySelectorAll('details.mark'), function (d) {
    return [d.dataset.file, parseInt(d.dataset.line, 10), d.dataset.status,
            d.closest('tr') ? d.closest('tr').id : ''];
  });
  r.readings = Array.prototype.map.call(document.querySelectorAll('#readings-table tr[data-reading]'), function (t) {
    return [t.dataset.reading, parseInt(t.cells[2].textContent, 10), parseInt(t.cells[3].textContent, 10)];
  });
  r.unlanded = Array.prototype.filter.call(document.querySelectorAll('a[href^="#"]'), function (a) {
    return !document.getElementById(a.getAttribute('href').slice(1));
  }).map(function (a) { return a.getAttribute('href'); });
  r.failing = Array.prototype.map.call(document.querySelectorAll('#failing li'), function (li) {
    return [li.dataset.property, li.dataset.status];
  });
  var mark = Array.prototype.find.call(document.querySelectorAll('details.mark'), function (d) {
    return d.querySelector('table.mark-goals tr[data-goal]');
  });
  if (mark) { var g = mark.querySelector('.goals'); var closed = g.checkVisibility(); mark.open = true;
    r.opened = {closed: closed, open: g.checkVisibility() && g.offsetHeight > 0,
                goals: mark.querySelectorAll('tr[data-goal]').length}; }
  var t = document.getElementById('goals-table'), rows = function () { return Array.prototype.slice.call(t.tBodies[0].rows); };
  var head = t.querySelector('th[data-key=steps] button');
  head.click(); r.sorted_down = rows().map(function (x) { return parseInt(x.dataset.steps, 10); });
  head.click(); r.sorted_up = rows().map(function (x) { return parseInt(x.dataset.steps, 10); });
  var pick = document.getElementById('filter-reading'), choice = pick.options[pick.options.length - 1].value;
  pick.value = choice; pick.dispatchEvent(new Event('change'));
  r.filtered = {choice: choice, shown: rows().filter(function (x) { return !x.hidden; }).map(function (x) { return x.dataset.reading; }),
                hidden: rows().filter(function (x) { return x.hidden; }).length};
  pick.value = ''; pick.dispatchEvent(new Event('change'));
  r.width = {page: document.documentElement.scrollWidth, window: window.innerWidth};
  var out = document.createElement('pre'); out.id = 'probe-result'; out.textContent = JSON.stringify(r);
  document.body.appendChild(out);
}, 0); });
</script>"""


class Findings(html.parser.HTMLParser):
    """The probe's result, and the marks, in a dumped DOM."""

    def __init__(self, text):
        super().__init__()
        self.result, self.marks, self.inside, self.hidden = None, [], False, []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "hidden" in a:
            self.hidden.append(tag)
        self.inside = a.get("id") == "probe-result"
        if tag == "details" and "mark" in (a.get("class") or ""):
            self.marks.append((a["data-file"], int(a["data-line"])))

    def handle_data(self, data):
        if self.inside:
            self.result = json.loads(data)
            self.inside = False


def chromium(url, width, *options):
    # --no-sandbox: CI runs as root, where chromium's sandbox does not start.
    done = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                           "--allow-file-access-from-files", f"--window-size={width},1000",
                           "--virtual-time-budget=5000", *options, url], capture_output=True, text=True, timeout=120)
    if done.returncode:
        raise RuntimeError(f"chromium failed on {url}:\n{done.stderr[-2000:]}")
    return done.stdout


def recorded(failing):
    """A page drawn from fixtures/page/, a recorded shipped signed run; with
    FAILING, one of its properties made unknown.  Returns the page's text
    and the properties file it was drawn from."""
    props = (FIXTURES / "page" / "properties").read_text()
    name = "message_write_loop_invariant_chunk_so_far"
    if failing:
        props = "".join(l.rsplit("\t", 1)[0] + "\tunknown\n" if l.startswith(name + "\t") else l + "\n"
                        for l in props.splitlines())
    with tempfile.TemporaryDirectory() as d:
        shutil.copytree(FIXTURES / "page", d, dirs_exist_ok=True)
        Path(d, "properties").write_text(props)
        meta = {"verdict": "failed" if failing else "proved", "budgets": {"CVC4": 400_000, "Z3": 40_000_000},
                "contract": [{"name": k, "text": v} for k, v in
                             outputs.contract((HERE / "contract.acsl").read_text()).items()],
                "assumptions": [], "faults": [], "builds_check": {}}
        collected = page.collect([("shipped signed", d, [f"{name}: Unknown status"] if failing else [], [],
                                   ["frama-c"])],
                                 {f"message_write/{f}": ROOT / "message_write" / f for f in
                                  ("loop_ok.cpp", "message_write.h")}, meta)
    return page.html(page.model(collected)), props, (name if failing else None)


def check(name, text, props, failing, out, statuses):
    """The failures of one page, in words."""
    found = []
    probe_copy = out / f"{name}.probe.html"
    probe_copy.write_text(text.replace("<head>", "<head>" + PROBE, 1))
    page_file = out / f"{name}.html"
    page_file.write_text(text)
    own = sorted({(p["file"], p["first"]) for p in page.properties(props) if p["file"].startswith("message_write/")})
    for width in WIDTHS:
        dom = chromium(probe_copy.resolve().as_uri(), width, "--dump-dom")
        r = Findings(dom).result
        if r is None:
            found.append(f"{name} at {width} px: the probe wrote nothing (the page did not load, or a script "
                         "stopped it)")
            continue
        where = f"{name} at {width} px"
        if r["errors"]:
            found.append(f"{where}: script errors: {r['errors']}")
        if r["refused"]:
            found.append(f"{where}: requests beyond the file (refused by its policy): {r['refused']}")
        if r["scripts"] != "on":
            found.append(f"{where}: the page's own script did not run")
        marks = sorted({(f, n) for f, n, _, _ in r["marks"]})
        if marks != own:
            found.append(f"{where}: the marks stand on other lines than Frama-C's properties: "
                         f"missing {sorted(set(own) - set(marks))[:5]}, extra {sorted(set(marks) - set(own))[:5]}")
        misplaced = [m for m in r["marks"] if m[3] != page.anchor(m[0], m[1])]
        if misplaced:
            found.append(f"{where}: marks on a row that is not their line: {misplaced[:3]}")
        if statuses is not None:
            rows = outputs.table(statuses)
            expected = [["shipped signed", sum(s.status == "Valid" for s in rows),
                         sum(s.status == "Considered valid" for s in rows)]]
            if r["readings"] != expected:
                found.append(f"{where}: the readings' counts are {r['readings']}, Report's table says {expected}")
        if r["unlanded"]:
            found.append(f"{where}: links that land nowhere: {r['unlanded'][:5]}")
        opened = r.get("opened")
        if not opened or opened["closed"] or not opened["open"] or opened["goals"] <= 0:
            found.append(f"{where}: opening a mark does not show its goals: {opened}")
        if r["sorted_down"] != sorted(r["sorted_down"], reverse=True) or r["sorted_up"] != sorted(r["sorted_up"]):
            found.append(f"{where}: the goals table does not sort by steps")
        f = r["filtered"]
        if not f["shown"] or set(f["shown"]) != {f["choice"]}:
            found.append(f"{where}: filtering the goals by reading shows {sorted(set(f['shown']))}, not {f['choice']}")
        if r["width"]["page"] > r["width"]["window"]:
            found.append(f"{where}: the page is {r['width']['page']} px wide, wider than the window")
        first = r["failing"][:1]
        if failing and first != [[failing, "failed"]]:
            found.append(f"{where}: the first failure listed is {first}, not {failing}, marked failing")
        if not failing and r["failing"]:
            found.append(f"{where}: a passing run lists failures: {r['failing']}")
        chromium(page_file.resolve().as_uri(), width, f"--screenshot={out / f'{name}.{width}.png'}")
    # With scripts off the page is its own HTML (headless chromium neither
    # dumps a DOM nor takes a screenshot with scripts disabled): every mark
    # is in it, and nothing is hidden for a script to show.
    off = Findings(text)
    if sorted(set(off.marks)) != own:
        found.append(f"{name} with scripts off: the marks are not all there")
    if off.hidden:
        found.append(f"{name} with scripts off: {len(off.hidden)} elements are hidden for a script to show")
    return found


def main(args):
    out = ROOT / "build" / "prove" / "browser"
    if args[:1] == ["--out"]:
        if len(args) < 2:
            print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
            return 2
        out, args = Path(args[1]), args[2:]
    if any(a.startswith("-") for a in args):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    if not shutil.which("chromium"):
        print("check-page: chromium not found; apt-get install -y --no-install-recommends chromium",
              file=sys.stderr)
        return 2
    out.mkdir(parents=True, exist_ok=True)
    statuses = (FIXTURES / "page" / "statuses.csv").read_text()
    cases = []
    for failing in (False, True):
        text, props, name = recorded(failing)
        cases.append(("recorded-failing" if failing else "recorded-passing", text, props, name, statuses))
    for n, path in enumerate(args):
        model = json.loads(Path(path).with_suffix(".json").read_text())
        props = "".join(f"{p['name']}\t{p['file']}\t{p['first']}\t{p['last']}\t{p['worst']}\n"
                        for p in model["properties"])
        cases.append((f"given-{n}", Path(path).read_text(), props, (model["failing"] or [None])[0], None))
    failures = []
    for name, text, props, failing, table in cases:
        failures += check(name, text, props, failing, out, table)
    for f in failures:
        print(f"check-page: {f}")
    if failures:
        return 1
    print(f"check-page: {len(cases)} pages load with no script error and no request, every mark on its line, "
          f"the counts Report's, every link landing, a mark opening on its goals, the goals sorting and filtering, "
          f"nothing wider than {min(WIDTHS)} px, and the marks there with scripts off; screenshots in {out}")
    return 0
