"""What a run of the test command owns, and its end however it ends.

Each run of scripts/test has a folder of its own, and exports its path in
KESTAL_TEST_RUN and TMPDIR (the folder itself) before it starts anything:
every process the run starts inherits both, in new sessions too, so the run's
processes are those whose environment holds that KESTAL_TEST_RUN, and every
temporary file of the run (its servers, pytest's folders, the C++ tests'
folders, its logs) is under the folder. PostgreSQL and Redis write over their
own environment (their process titles), so a server of the run is known
instead by the pid file that whoever started it in the run left in the run's
folder (own_servers.py, `record_in_run`).

    run_support.py begin --owner PID   makes the run's folder, prints its path
                                       and leaves a watcher that ends the run
                                       once PID has gone
    run_support.py end FOLDER          ends the run: every process of it but
                                       the caller and the caller's own parents,
                                       and its servers; a folder that `begin`
                                       did not make is refused
    run_support.py keep FOLDER INTO    moves what pytest kept of a failing
                                       run's cases to a new folder in INTO and
                                       says where

Ending a run: SIGTERM to each process of the run (and to each that starts
meanwhile) for up to GRACE seconds, so that pytest tears its fixtures down;
then its servers are stopped as servers are (PostgreSQL releasing its shared
memory); then SIGKILL to whatever of the run is left, until the processes are
listed without finding one. A process the run did not start is never
signalled: it does not carry the run's folder in KESTAL_TEST_RUN."""

import argparse
import contextlib
import os
import shutil
import signal
import sys
import tempfile
import time

from own_servers import RUN_VAR, alive, escaped, process_stat, servers_of_run, stop_servers, watch

# A folder that `begin` made holds this file, naming the folder itself.
MARK = "run"
GRACE = 10  # seconds the run's processes are given to end on SIGTERM
SETTLE = 15  # seconds at most for SIGKILL to leave no process of the run
SERVER_PROGRAMS = {"postgres", "redis-server"}


def _lineage(pid):
    """`pid` and its parents up to the first process."""
    found = set()
    while pid > 0 and pid not in found:
        found.add(pid)
        stat = process_stat(pid)
        pid = stat.parent if stat else 0
    return found


def _inside(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def is_run(folder):
    """Whether `begin` made `folder`."""
    try:
        with open(os.path.join(folder, MARK)) as f:
            return f.read() == os.path.realpath(folder)
    except OSError:
        return False


def run_processes(folder, spared=()):
    """The processes of the run of `folder` but those in `spared`: process id
    to (start time, whether it is one of the run's servers)."""
    folder = os.path.realpath(folder)
    mark = f"\0{RUN_VAR}={folder}\0".encode()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in spared:
            continue
        pid = int(name)
        stat = process_stat(pid)
        if stat is None or stat.state == "Z":
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                marked = mark in b"\0" + f.read()
            with open(f"/proc/{pid}/comm") as f:
                program = f.read().strip()
        except OSError:  # gone, or another user's
            continue
        if marked:
            found[pid] = (stat, program in SERVER_PROGRAMS)
    return found


def _signal(pid, born, sig):
    # The process id is the run's only while it names the process listed.
    if alive(pid, born):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, sig)


def end_run(folder, grace=GRACE):
    """Ends every process of the run of `folder` but this one and its parents,
    and stops the run's servers. Returns how many processes it signalled."""
    spared = _lineage(os.getpid())
    signalled = {}
    deadline = time.monotonic() + grace
    while True:
        left = {pid: born for pid, (born, server) in run_processes(folder, spared).items() if not server}
        for pid, born in left.items():
            # Once per process: one whose state or parent changed since (a
            # child left to init as its parent ends) is still the one signalled.
            if signalled.get(pid) != born.started:
                signalled[pid] = born.started
                _signal(pid, born, signal.SIGTERM)
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    stop_servers(servers_of_run(folder))
    deadline = time.monotonic() + SETTLE
    empty = 0
    while empty < 2 and time.monotonic() < deadline:
        left = run_processes(folder, spared)
        for pid, (born, _) in left.items():
            signalled[pid] = born.started
            _signal(pid, born, signal.SIGKILL)
        empty = 0 if left else empty + 1
        time.sleep(0.1)
    return len(signalled)


def _tidy(tree):
    """Leaves in `tree` what would mean something once moved: pytest names the
    latest folder of a case by a link `<case>current` holding its absolute
    path, so a link into the tree is made relative; one whose folder is gone
    (a passing case's, removed) goes, and so does every folder left empty."""
    tree = os.path.realpath(tree)
    changed = True
    while changed:
        changed = False
        for path, dirs, files in os.walk(tree, topdown=False):
            for name in dirs + files:
                entry = os.path.join(path, name)
                if os.path.islink(entry):
                    target = os.path.realpath(entry)
                    if not os.path.exists(target):
                        os.unlink(entry)
                        changed = True
                    elif _inside(target, tree) and os.path.isabs(os.readlink(entry)):
                        os.unlink(entry)
                        os.symlink(os.path.relpath(target, path), entry)
                elif os.path.isdir(entry) and not os.listdir(entry):
                    os.rmdir(entry)
                    changed = True


def keep_failed(folder, into):
    """Moves what pytest kept in the run of `folder` (the folders of its
    failing cases, under pytest/) to a new folder in `into`, tidied; returns
    that folder, or None when nothing was kept."""
    tree = os.path.join(folder, "pytest")
    if not os.path.isdir(tree):
        return None
    _tidy(tree)
    if not os.listdir(tree):
        return None
    kept = tempfile.mkdtemp(prefix="kestal-failed-", dir=into)
    for name in os.listdir(tree):
        shutil.move(os.path.join(tree, name), kept)
    return kept


def _end_and_remove(folder):
    end_run(folder)
    shutil.rmtree(folder, ignore_errors=True)


def begin(owner):
    """Makes the run's folder (under TMPDIR), watched for `owner`'s end."""
    folder = os.path.realpath(tempfile.mkdtemp(prefix="kestal-run-"))
    # Open to all (root runs PostgreSQL as postgres, which makes its cluster here).
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, MARK), "w") as f:
        f.write(folder)
    watch(owner, folder, _end_and_remove)
    return folder


def failed_cases(report):
    """The cases a JUnit report (pytest's or CTest's) lists as failed or in
    error, a line each: the case's name and the first line that says why."""
    import xml.etree.ElementTree as ET

    lines = []
    for case in ET.parse(report).getroot().iter("testcase"):
        name, where = case.get("name", ""), case.get("classname", "")
        for outcome in ("failure", "error"):
            found = case.find(outcome)
            if found is None:
                continue
            # CTest names a case twice and says why only in its output.
            said = (found.get("message") or "").strip().splitlines()
            if where != name:
                name = f"{where.replace('.', '/')}.py::{name}"
            else:
                output = case.findtext("system-out") or ""
                said = [line for line in output.splitlines() if "Failure" in line or "ERROR" in line][-1:]
            lines.append(f"{name} ({outcome}){': ' + said[0].strip()[:200] if said else ''}")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    start = sub.add_parser("begin")
    start.add_argument("--owner", type=int, required=True, help="end the run once this process has gone")
    stop = sub.add_parser("end")
    stop.add_argument("folder")
    keep = sub.add_parser("keep")
    keep.add_argument("folder")
    keep.add_argument("into")
    report = sub.add_parser("failed-cases")
    report.add_argument("report")
    a = ap.parse_args()
    if a.command == "failed-cases":
        try:
            print("\n".join(failed_cases(a.report)))
        except (OSError, SyntaxError) as e:
            print(f"pytest's report could not be read: {e}")
        return
    if a.command == "begin":
        try:
            print(begin(a.owner))
        except OSError as e:
            sys.exit(f"cannot make the run's folder: {e}")
        return
    if not is_run(a.folder):
        sys.exit(f"{escaped(a.folder)} is not a test run's folder (one that run_support.py begin made): left as it is")
    if a.command == "end":
        end_run(a.folder)
        return
    try:
        kept = keep_failed(a.folder, a.into)
    except OSError as e:
        sys.exit(f"the folders of the failing tests could not be kept: {e}")
    if kept:
        print(f"the folders of the failing tests are kept in {kept}")


if __name__ == "__main__":
    main()
