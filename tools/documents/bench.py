"""tools/bench: builds the bench preset and measures what the program and
the routine cost; prints the tables, writes them into docs/performance.md
(between its figure marks) and redraws docs/throughput.png.

  - Start to exit: user-space instructions (callgrind), minor page faults
    and wall time per spawn, for the floor (an entry point that only
    exits), an empty main, loop_ok dynamic and loop_ok static.  Every one of
    these runs in one fixed environment: no environment variables at all,
    no arguments, started as ./NAME from a scratch directory, because the C
    library's start-up reads each variable and the path it was started by.
  - The routine's instructions per input byte and its throughput, in the
    observed build with each of two sinks, beside a memchr dot-stuffer and
    memcpy.

Instruction counts repeat exactly for the same binaries, C library and
valgrind; wall times and GB/s vary with the machine."""

import csv
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import marks

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "bench"
PROGRAMS = {  # started and ended, as ./NAME in one scratch directory
    "floor": ("bench/floor_exit", "floor: an entry point that only exits"),
    "loop_ok_static": ("bench/loop_ok_static", "loop_ok, static (musl)"),
    "empty_main": ("bench/empty_main", "empty main, dynamic (glibc)"),
    "loop_ok": ("loop_ok", "loop_ok, dynamic (glibc), as shipped"),
    "loop_ok_without_as_needed": ("bench/loop_ok_without_as_needed", "loop_ok linked without --as-needed"),
}
SPAWNED = ("floor", "loop_ok_static", "empty_main", "loop_ok")
KINDS = ("mail", "adversarial", "random")
SIZES = (1024, 1048576, 67108864)
COPIES = {"four_byte_sink": "message_write, four-byte sink", "exact_sink": "message_write, exact sink",
          "memchr_stuffer": "memchr dot-stuffer", "memcpy": "memcpy"}


def out(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


class Bench:
    def __init__(self, work):
        self.work = Path(work)
        self.figures = self.work / "figures"
        self.figures.mkdir()
        self.valgrind = shutil.which("valgrind")
        for name, (path, _) in PROGRAMS.items():
            shutil.copy(BUILD / path, self.work / name)

    def figure(self, name, text):
        (self.figures / name).write_text(text + "\n")
        print(text, flush=True)

    def fixed(self, *argv):
        """ARGV in the fixed environment: none at all, in the scratch
        directory."""
        return subprocess.run(argv, cwd=self.work, env={}, capture_output=True, text=True)

    def instructions(self, name):
        err = self.fixed(self.valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", f"./{name}").stderr
        return int(re.search(r"Collected : ([0-9]+)", err).group(1))

    def allocations(self, name):
        err = self.fixed(self.valgrind, "--tool=memcheck", f"./{name}").stderr
        m = re.search(r"total heap usage: ([0-9,]+) allocs.*?, ([0-9,]+) bytes allocated", err)
        return f"{m.group(1)} allocations, {m.group(2)} bytes"

    def needed(self, name):
        libs = re.findall(r"\(NEEDED\).*\[(.*)\]", out(["readelf", "-d", str(self.work / name)]))
        return " ".join(libs) or "none"

    def interpreter(self, name):
        m = re.search(r"Requesting program interpreter: (.*)\]", out(["readelf", "-l", str(self.work / name)]))
        return m.group(1) if m else "none"

    def startup(self):
        rounds = os.environ.get("SPAWN_ROUNDS", "2000")
        spawn = self.fixed(str(BUILD / "bench" / "spawn_cost"), rounds, *(f"./{p}" for p in SPAWNED))
        if spawn.returncode:
            sys.exit(f"bench: spawn_cost failed:\n{spawn.stdout}{spawn.stderr}")
        rows = {r[0]: r for r in csv.reader(spawn.stdout.splitlines(), delimiter="\t")}
        counts = {p: self.instructions(p) for p in PROGRAMS}
        print(f"Start to exit, in an empty environment with no arguments ({rounds} spawns of each, interleaved):\n")
        table = ["| program | instructions | minor page faults | wall per spawn, median (10th–90th percentile) "
                 "| median / floor's |", "|---|---|---|---|---|"]
        for p in SPAWNED:
            _, median, p10, p90, ratio, faults = rows[f"./{p}"]
            table.append(f"| {PROGRAMS[p][1]} | {counts[p]} | {faults} | {median} µs ({p10}–{p90}) | {ratio} |")
            if p == "loop_ok_static":
                (self.figures / "static-start-to-exit").write_text(
                    f"{counts[p]} instructions, {faults} minor page faults and {ratio} of the floor's wall time\n")
            if p == "loop_ok":
                (self.figures / "dynamic-ratio").write_text(ratio + "\n")
        table.append(f"| {PROGRAMS['loop_ok_without_as_needed'][1]} | {counts['loop_ok_without_as_needed']} "
                     "| | | |")
        self.figure("startup-table", "\n".join(table))
        (self.figures / "without-as-needed-ratio").write_text(
            f"{counts['loop_ok_without_as_needed'] / counts['loop_ok']:.1f}\n")
        print()
        table = ["| program | heap | needed libraries | program interpreter |", "|---|---|---|---|"]
        for p in ("loop_ok_static", "loop_ok", "loop_ok_without_as_needed"):
            table.append(f"| {PROGRAMS[p][1]} | {self.allocations(p)} | {self.needed(p)} | {self.interpreter(p)} |")
        self.figure("startup-libraries-table", "\n".join(table))
        print()

    def routine_size(self):
        """The shipped routine hands nothing on, so the optimiser removes
        its work."""
        program = str(BUILD / "loop_ok")
        size = int(re.search(r"^[0-9a-f]+ ([0-9a-f]+) \S _Z13message_writePci$", out(["nm", "-S", program]),
                             re.M).group(1), 16)
        listing = out(["objdump", "-d", "--no-show-raw-insn", program]).split("<_Z13message_writePci>:\n", 1)[1]
        ops = sum(1 for line in listing.split("\n\n", 1)[0].splitlines() if len(line.split()) > 1)
        frames = []
        for flags in ("-O0", "-O2", "-O2 -DMESSAGE_WRITE_OBSERVE"):
            obj = self.work / "frame.o"
            subprocess.run(["g++", "-std=c++20", *flags.split(), "-fstack-usage", "-Imessage_write", "-c",
                            "message_write/loop_ok.cpp", "-o", str(obj)], cwd=ROOT, check=True)
            su = (self.work / "frame.su").read_text()
            frames.append(re.search(r"void message_write[^\t]*\t([0-9]+)", su).group(1) + f" B at {flags}")
        self.figure("routine-size", f"Shipped message_write: {size} byte(s) of code, {ops} instruction(s); "
                                    f"stack frame {frames[0]}, {frames[1]}, {frames[2]} (g++ -fstack-usage).")
        print()

    def per_byte(self, job):
        """Instructions of one copy of one message; only the call inside
        measured() is counted."""
        kind, size, copy = job
        program, routine = {"four_byte_sink": ("message_write_instructions", "message_write"),
                            "exact_sink": ("message_write_instructions_exact", "message_write")}.get(
            copy, ("message_write_instructions", copy))
        done = subprocess.run([self.valgrind, "--tool=callgrind", "--collect-atstart=no",
                               "--toggle-collect=*measured*", "--callgrind-out-file=/dev/null", "--error-exitcode=3",
                               str(BUILD / "bench" / program), kind, str(size), routine],
                              capture_output=True, text=True)
        if done.returncode:
            sys.exit(f"bench: {kind} {size} {copy}: failed\n{done.stdout}{done.stderr}")
        return job, int(re.search(r"Collected : ([0-9]+)", done.stderr).group(1))

    @staticmethod
    def header():
        cells = " | ".join(f"{k} {s}" for k in KINDS for s in ("1 KiB", "1 MiB", "64 MiB"))
        return [f"| copy | {cells} |", "|---|" + "---|" * (len(KINDS) * len(SIZES))]

    def instruction_table(self):
        jobs = [(k, s, c) for k in KINDS for s in SIZES for c in COPIES]
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            counts = dict(pool.map(self.per_byte, jobs))
        print("Instructions per input byte (callgrind):\n")
        table = self.header() + [
            f"| {label} | " + " | ".join(f"{counts[k, s, c] / s:.2f}" for k in KINDS for s in SIZES) + " |"
            for c, label in COPIES.items()]
        self.figure("per-byte-table", "\n".join(table))
        print()

    def throughput(self):
        """GB/s on this machine (noisy; the instruction counts are not)."""
        rates = {}
        for suffix, name_of in (("", lambda p: "four_byte_sink" if p == "message_write" else p),
                                ("_exact", lambda p: "exact_sink")):
            done = subprocess.run([str(BUILD / "bench" / f"message_write_bench{suffix}"), "--benchmark_min_time=0.2",
                                   "--benchmark_format=csv",
                                   f"--benchmark_filter={'message_write/' if suffix else '.'}"],
                                  capture_output=True, text=True)
            if done.returncode:
                sys.exit(done.stderr)
            lines = [line for line in done.stdout.splitlines() if line.startswith('"')]
            for row in csv.reader(lines):
                parts = row[0].split("/")
                allocations = int(float(row[-1]))
                if allocations:
                    sys.exit(f"bench: a copy allocated while it was timed: {row[0]}")
                rates[name_of(parts[1]), parts[2], int(parts[3])] = float(row[5]) / 1e9
        print("GB/s of input on this machine (Google Benchmark; no allocation while timed):\n")
        table = self.header() + [
            f"| {label} | " + " | ".join(f"{rates[c, k, s]:.2f}" for k in KINDS for s in SIZES) + " |"
            for c, label in COPIES.items()]
        self.figure("throughput-table", "\n".join(table))
        self.chart(rates)

    def chart(self, rates):
        """Throughput at 1 MiB by message kind, log scale."""
        data = self.work / "chart.dat"
        data.write_text("".join(f"{k} " + " ".join(f"{rates[c, k, 1048576]:.2f}" for c in COPIES) + "\n"
                                for k in KINDS))
        plot = "\n".join([
            'set terminal pngcairo size 900,500 font "sans,11" noenhanced',
            'set output "docs/throughput.png"',
            f'set title "Throughput on 1 MiB messages ({platform.machine()}, {os.cpu_count()} cores; tools/bench)"',
            'set ylabel "GB/s of input (log scale)"', "set logscale y", "set yrange [0.05:200]",
            "set style data histograms", "set style histogram clustered gap 1",
            "set style fill solid 0.85 border -1", "set boxwidth 0.9", "set key top left", "set grid ytics",
            f'plot "{data}" using 2:xtic(1) title "{COPIES["four_byte_sink"]}", '
            f'"" using 3 title "{COPIES["exact_sink"]}", "" using 4 title "{COPIES["memchr_stuffer"]}", '
            f'"" using 5 title "{COPIES["memcpy"]}"'])
        subprocess.run(["gnuplot"], input=plot, text=True, cwd=ROOT, check=True)
        print("\nChart redrawn: docs/throughput.png")

    def setting(self):
        """Where it was measured."""
        cpu = re.search(r"^model name\s*: (.*)$", Path("/proc/cpuinfo").read_text(), re.M)
        os_name = re.search(r'^PRETTY_NAME="?(.*?)"?$', Path("/etc/os-release").read_text(), re.M).group(1)
        version = lambda pkg: out(["dpkg-query", "-W", "-f=${Version}", pkg]).split("-")[0]
        (self.figures / "bench-setting").write_text(
            f"{cpu.group(1) if cpu else platform.processor()}, {os.cpu_count()} of its "
            f"{out(['nproc', '--all']).strip()} cores, {os_name}: g++ {out(['g++', '-dumpfullversion']).strip()}, "
            f"glibc {version('libc6')}, musl {version('musl-dev')}, "
            f"valgrind {out(['valgrind', '--version']).strip().removeprefix('valgrind-')}, "
            f"Google Benchmark {version('libbenchmark-dev')}\n")


def main(args):
    if args:
        print("usage: tools/bench", file=sys.stderr)
        return 2
    for tool in ("valgrind", "readelf", "objdump", "nm", "gnuplot"):
        if not shutil.which(tool):
            print(f"bench: {tool} not found; see the README's prerequisites for tools/bench", file=sys.stderr)
            return 2
    subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "bench"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as work:
        b = Bench(work)
        b.startup()
        b.routine_size()
        b.instruction_table()
        b.throughput()
        b.setting()
        marks.put_into(b.figures, [ROOT / "docs" / "performance.md"])
    print("Figures written into docs/performance.md")
    return 0
