#!/usr/bin/env python3
"""Mutation runner: does a driver's test suite notice a plainly wrong change?

It applies one textual change ("mutant") at a time to a source file, rebuilds
only the named targets, runs the named tests, and restores the file, whatever
happens (an error, Ctrl-C, a time-out). Each mutant is reported as

  KILLED      a test failed (or the run hung past the time limit): good
  SURVIVED    every test passed: a fault the tests do not see
  EQUIVALENT  survived, and the list says why no caller, wire or log can tell
  INVALID     the text was not found exactly once, or the change did not build

A list of mutants is a small text file kept beside the tests it judges:

  # comment lines and blank lines are ignored
  targets: kd_tcpx_unit_tests kd_tcpx_ops_tests   # build targets (space separated)
  tests: ^kd_tcpx_                                # ctest -R regular expression
  timeout: 600                                    # seconds for one mutant's test run
  file: devices/drivers/ingenico_tcpx/tcpx_tables.cpp

  mutant: french-sent-as-spanish
  - {"FR", 2},
  + {"FR", 3},

  mutant: refund-flag-dropped
  - flags |= TCPX_START_REFUND;
  equivalent: (optional) why this change cannot be seen

A mutant's "-" lines are the text to replace (it must occur exactly once in
the file; add surrounding lines to make it unique), its "+" lines the text put
in its place (none: the text is deleted). "- " and "+ " are followed by the
line as it stands, indentation included; a lone "-" or "+" is an empty line.
targets:, tests:, timeout: and file: hold for the mutants that follow them.

Usage: scripts/mutate.py LIST [--preset asan] [--only NAME ...] [--no-baseline]
                              [--jobs N] [--test-jobs N] [--verbose]
       scripts/mutate.py --check LIST...
Exit code: 0 when no mutant survived, 1 when one did, 2 on bad usage, a bad
list or a red baseline. --check only reads the lists and finds each mutant's
text in its file (ctest runs it over every list as mutation_lists_apply):
exit code 1 when a list does not read or a text is not found exactly once.
"""

import argparse
import fnmatch
import os
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ListError(Exception):
    pass


class Mutant:
    def __init__(self, name, lineno, settings):
        self.name = name
        self.lineno = lineno
        self.file = settings.get("file")
        self.targets = settings.get("targets", "").split()
        self.tests = settings.get("tests")
        self.timeout = int(settings.get("timeout", "600"))
        self.old = []
        self.new = []
        self.equivalent = None


def parse_list(path):
    """Reads a list of mutants; raises ListError naming the line at fault."""
    settings = {}
    mutants = []
    cur = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, raw in enumerate(lines, 1):
        line = raw.rstrip("\r")
        if cur is not None and (line.startswith("-") or line.startswith("+")):
            body = line[2:] if len(line) > 1 and line[1] == " " else line[1:]
            if len(line) > 1 and line[1] != " ":
                raise ListError(f"{path}:{n}: '-' or '+' must be followed by a space or nothing")
            if line.startswith("-"):
                if cur.new:
                    raise ListError(f"{path}:{n}: '-' lines must come before '+' lines")
                cur.old.append(body)
            else:
                cur.new.append(body)
            continue
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        m = re.match(r"^(targets|tests|timeout|file|mutant|equivalent):\s*(.*?)\s*$", line)
        if not m:
            raise ListError(f"{path}:{n}: cannot read this line: {line!r}")
        key, value = m.group(1), m.group(2)
        if key in ("targets", "tests", "file"):
            # A trailing "# comment" on a setting line is allowed.
            value = re.sub(r"\s+#.*$", "", value)
        if key == "mutant":
            if not value:
                raise ListError(f"{path}:{n}: a mutant needs a name")
            if any(x.name == value for x in mutants):
                raise ListError(f"{path}:{n}: mutant {value!r} is named twice")
            cur = Mutant(value, n, settings)
            mutants.append(cur)
        elif key == "equivalent":
            if cur is None:
                raise ListError(f"{path}:{n}: 'equivalent' outside a mutant")
            cur.equivalent = value or "(no reason given)"
        else:
            if key == "timeout" and not value.isdigit():
                raise ListError(f"{path}:{n}: timeout must be a number of seconds")
            if key == "file" and not os.path.isfile(os.path.join(ROOT, value)):
                raise ListError(f"{path}:{n}: no such file {value}")
            settings[key] = value
            cur = None
    for m in mutants:
        where = f"{path}:{m.lineno}: mutant {m.name!r}"
        if not m.file:
            raise ListError(f"{where}: no 'file:' before it")
        if not m.targets:
            raise ListError(f"{where}: no 'targets:' before it")
        if not m.tests:
            raise ListError(f"{where}: no 'tests:' before it")
        if not m.old:
            raise ListError(f"{where}: no '-' lines")
    return mutants


def locate(text, m):
    """How often the mutant's text occurs in text, and the text to replace
    and to put in its place."""
    old = "\n".join(m.old)
    new = "\n".join(m.new)
    if not m.new and m.old:
        # A deletion takes the line ends of the deleted lines with it.
        found = text.count(old + "\n")
        if found == 1:
            return found, old + "\n", new
    return text.count(old), old, new


def check_lists(paths):
    """Reads every list and finds each mutant's text, building nothing: a
    list whose code moved on under it shows here, not in its next run."""
    bad = 0
    total = 0
    texts = {}  # file -> its text, read once however many changes quote it
    for path in paths:
        try:
            mutants = parse_list(path)
        except (ListError, OSError) as e:
            print(f"mutate: {e}")
            bad += 1
            continue
        for m in mutants:
            total += 1
            if m.file not in texts:
                with open(os.path.join(ROOT, m.file), encoding="utf-8", newline="") as f:
                    texts[m.file] = f.read()
            found, _, _ = locate(texts[m.file], m)
            if found != 1:
                print(f"{path}:{m.lineno}: mutant {m.name!r}: text found {found} times in {m.file}")
                bad += 1
    print(f"{total} mutants in {len(paths)} lists, {bad} not applicable")
    return 1 if bad else 0


class Restorer:
    """Keeps a file's original bytes and puts them back on every way out.

    A copy also lies beside the file while it is changed, so that even a kill
    that no handler sees leaves the original recoverable: the next run puts it
    back before it does anything else."""

    def __init__(self):
        self.path = None
        self.original = None

    @staticmethod
    def backup_of(path):
        return path + ".mutate-orig"

    def change(self, path, text):
        with open(path, "rb") as f:
            self.original = f.read()
        self.path = path
        with open(self.backup_of(path), "wb") as f:
            f.write(self.original)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def restore(self):
        if self.path is None:
            return
        with open(self.path, "wb") as f:
            f.write(self.original)
        os.unlink(self.backup_of(self.path))
        self.path = None
        self.original = None


def recover_leftovers(mutants):
    for f in sorted({m.file for m in mutants}):
        path = os.path.join(ROOT, f)
        backup = Restorer.backup_of(path)
        if os.path.exists(backup):
            print(f"restoring {f} from a run that did not end cleanly")
            os.replace(backup, path)


def run(cmd, timeout=None, verbose=False):
    """Runs a command in its own process group; returns (rc, output, timed_out)."""
    proc = subprocess.Popen(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        timed_out = True
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise
    if verbose:
        sys.stdout.write(out)
    return proc.returncode, out, timed_out


def build(args, targets):
    cmd = ["cmake", "--build", "--preset", args.preset, "-j", str(args.jobs), "--target", *targets]
    rc, out, _ = run(cmd, verbose=args.verbose)
    return rc == 0, out


def test(args, regex, timeout):
    cmd = ["ctest", "--preset", args.preset, "-R", regex, "-j", str(args.test_jobs),
           "--timeout", str(timeout), "--no-tests=error"]
    rc, out, timed_out = run(cmd, timeout=timeout + 60, verbose=args.verbose)
    failed = re.findall(r"^\s*\d+ - (\S+)(?:\s+#.*)? \([^()]*\)\s*$", out, re.M)
    return rc == 0 and not timed_out, failed, timed_out


def main():
    ap = argparse.ArgumentParser(description="Apply one change at a time and see whether the tests notice.")
    ap.add_argument("list", nargs="+", help="file of mutants (with --check: any number)")
    ap.add_argument("--check", action="store_true",
                    help="only read the lists and find each mutant's text; build and run nothing")
    ap.add_argument("--preset", default="asan", help="CMake preset whose build and tests are used (default asan)")
    ap.add_argument("--only", action="append", default=[], metavar="NAME",
                    help="run only mutants whose name matches (shell pattern; repeatable)")
    ap.add_argument("--no-baseline", action="store_true", help="skip the unchanged run")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="build jobs")
    ap.add_argument("--test-jobs", type=int, default=os.cpu_count() or 2, help="ctest jobs")
    ap.add_argument("--verbose", action="store_true", help="show build and test output")
    args = ap.parse_args()
    if args.check:
        return check_lists(args.list)
    if len(args.list) != 1:
        print("mutate: one list at a time (or --check)", file=sys.stderr)
        return 2

    try:
        mutants = parse_list(args.list[0])
    except (ListError, OSError) as e:
        print(f"mutate: {e}", file=sys.stderr)
        return 2
    if args.only:
        mutants = [m for m in mutants if any(fnmatch.fnmatch(m.name, p) for p in args.only)]
        if not mutants:
            print("mutate: no mutant matches --only", file=sys.stderr)
            return 2
    recover_leftovers(mutants)

    # SIGTERM and SIGHUP end the run the way Ctrl-C does, through the finally below.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    all_targets = sorted({t for m in mutants for t in m.targets})
    groups = sorted({(m.tests, m.timeout) for m in mutants})
    if not args.no_baseline:
        ok, out = build(args, all_targets)
        if not ok:
            print(out)
            print("mutate: the unchanged tree does not build", file=sys.stderr)
            return 2
        for regex, timeout in groups:
            ok, failed, timed_out = test(args, regex, timeout)
            if not ok:
                why = "timed out" if timed_out else "failed: " + " ".join(failed)
                print(f"mutate: the unchanged tests ({regex}) {why}", file=sys.stderr)
                return 2
        print(f"baseline green: {len(mutants)} mutants to run")

    restorer = Restorer()
    counts = {"KILLED": 0, "SURVIVED": 0, "EQUIVALENT": 0, "INVALID": 0}
    stale_equivalent = []
    try:
        for i, m in enumerate(mutants, 1):
            path = os.path.join(ROOT, m.file)
            with open(path, encoding="utf-8", newline="") as f:
                text = f.read()
            found, old, new = locate(text, m)
            started = time.monotonic()
            if found != 1:
                verdict, detail = "INVALID", f"text found {found} times in {m.file}"
            else:
                restorer.change(path, text.replace(old, new, 1))
                try:
                    ok, out = build(args, m.targets)
                    if not ok:
                        errors = [l.strip() for l in out.splitlines() if "error:" in l][:2]
                        verdict, detail = "INVALID", "does not build: " + " | ".join(errors)
                    else:
                        passed, failed, timed_out = test(args, m.tests, m.timeout)
                        if passed:
                            if m.equivalent:
                                verdict, detail = "EQUIVALENT", m.equivalent
                            else:
                                verdict, detail = "SURVIVED", ""
                        else:
                            verdict = "KILLED"
                            detail = "timed out" if timed_out else " ".join(failed[:4])
                            if len(failed) > 4:
                                detail += f" (+{len(failed) - 4})"
                            if m.equivalent:
                                stale_equivalent.append(m.name)
                finally:
                    restorer.restore()
            counts[verdict] += 1
            secs = time.monotonic() - started
            print(f"[{i}/{len(mutants)}] {verdict:10} {m.name}  ({secs:.0f} s){'  ' + detail if detail else ''}",
                  flush=True)
    except KeyboardInterrupt:
        restorer.restore()
        print("mutate: interrupted; the file is restored", file=sys.stderr)
        return 2
    finally:
        restorer.restore()
        # Leave the build matching the sources again.
        if any(counts.values()):
            build(args, all_targets)

    judged = counts["KILLED"] + counts["SURVIVED"] + counts["EQUIVALENT"]
    print(f"summary: {counts['KILLED']} killed, {counts['SURVIVED']} survived, "
          f"{counts['EQUIVALENT']} equivalent, {counts['INVALID']} invalid "
          f"({counts['KILLED']} of {judged - counts['EQUIVALENT']} non-equivalent changes killed)")
    for name in stale_equivalent:
        print(f"note: {name} is marked equivalent but was killed: drop the mark")
    return 1 if counts["SURVIVED"] else 0


if __name__ == "__main__":
    sys.exit(main())
