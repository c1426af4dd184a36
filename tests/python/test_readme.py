"""The guide of the README and of the docs/ pages, run as a reader follows it.

The guide is the README's "## Using Kestal", then the docs/ pages in the
order of the README's index ("## Documentation"). A reader follows it once,
from the top, in one folder, and so does this test: each "###" section of
the README's guide, and each "##" section of a page, is one case, and the
cases follow the guide in that order in one folder of their own (a case run
alone first follows the sections before it). A ```python block headed
"# name.py" writes that file, one headed "# add to name.py" appends to it.
The ```sh blocks of the section are then run from that folder: "python3 x.py"
runs to its end and must succeed, "python3 x.py &" starts in the background,
"kill %N" sends SIGTERM to the Nth background program, which must then exit
cleanly (as every background program must at the end of its block); other
lines are not run. A ```text block after a ```sh block shows what its
programs print ("..." stands for any text): every line they print on
standard output, and those lines of their log (standard error) that the
section is about. A block whose programs print on standard output is
followed by one. A ```python block without a header is one line that makes
the Queue on another backend: the section runs once more per such block, in
a folder of its own holding the guide's files as they are there, with that
line in tasks.py and the test servers' addresses. A section with no program
to run writes its files all the same, for the sections after it.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from conftest import REDIS_URL, _RedisDb, _drop_schema, require_postgres

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
STAGE = os.path.abspath(os.environ.get("KESTAL_STAGE") or ROOT / "build" / "stage")
RUN_LIMIT = 60  # seconds, for a program run to its end or asked to stop

FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)
FILE_HEADER = re.compile(r"^# (add to )?([\w.]+\.py)\n")
QUEUE_LINE = re.compile(r"^q = Queue\(.*$", re.M)  # with any comment after it


def guide_pages():
    """[(page, text split into sections at its heading)] in the guide's order."""
    text = README.read_text()
    pages = [("readme", text.split("\n## Using Kestal\n", 1)[1].split("\n## ", 1)[0].split("\n### ")[1:])]
    index = text.split("\n## Documentation\n", 1)[1].split("\n## ", 1)[0]
    for name in re.findall(r"\]\((docs/[\w-]+\.md)\)", index):
        pages.append((Path(name).stem, (ROOT / name).read_text().split("\n## ")[1:]))
    return pages


def guide_sections():
    """[(title, [(kind, value)])] of the guide, in order; kinds: file, append,
    variant, commands, expected."""
    sections = []
    for page, chunks in guide_pages():
        for chunk in chunks:
            title, body = chunk.split("\n", 1)
            items = []
            for lang, code in FENCE.findall(body):
                if lang == "python":
                    header = FILE_HEADER.match(code)
                    if header:
                        items.append(("append" if header.group(1) else "file", (header.group(2), code)))
                    else:
                        items.append(("variant", code.strip()))
                elif lang == "sh":
                    items.append(("commands", [line.split("#", 1)[0].strip() for line in code.splitlines()]))
                elif lang == "text":
                    items.append(("expected", code.splitlines()))
                else:
                    raise AssertionError(f"{page}, section {title!r}: a ```{lang} block is neither code, commands "
                                         "nor output")
            sections.append((f"{page}: {title}", items))
    return sections


SECTIONS = guide_sections()


def cases():
    """A case per section with a program to run, in the guide's order (the
    walk through one folder), then one per other backend a section names."""
    walk, others = [], []
    for index, (title, items) in enumerate(SECTIONS):
        if not any(kind == "commands" and any(_program(c) for c in value) for kind, value in items):
            continue
        slug = re.sub(r"[^a-z]+", "-", title.lower()).strip("-")
        walk.append(pytest.param(index, None, id=f"{slug}-sqlite", marks=pytest.mark.xdist_group("guide")))
        for variant in (value for kind, value in items if kind == "variant"):
            backend = re.search(r'backend="(\w+)"', variant).group(1)
            others.append(pytest.param(index, variant, id=f"{slug}-{backend}"))
    return walk + others


def _program(command):
    m = re.fullmatch(r"python3 ([\w.]+\.py)( &)?", command)
    return (m.group(1), bool(m.group(2))) if m else None


CASES = cases()
CASE_SECTIONS = {p.values[0] for p in CASES}


def write_files(folder, first, last):
    """Writes the files of the sections from `first` to `last`, in order."""
    for _, items in SECTIONS[first:last + 1]:
        for kind, value in items:
            if kind in ("file", "append"):
                name, code = value
                with open(folder / name, "a" if kind == "append" else "w") as f:
                    f.write(code)


@pytest.fixture
def backend_line(request):
    """Turns a variant's Queue line into one on the test servers; cleans up after."""
    cleanups = []

    def make(variant):
        if 'backend="postgres"' in variant:
            url, schema = require_postgres(), "t_" + uuid.uuid4().hex[:16]
            cleanups.append(lambda: _drop_schema(url, schema))
            line = re.sub(r'db_url="[^"]*"', f'db_url="{url}"', variant)
            return re.sub(r'schema="[^"]*"', f'schema="{schema}"', line)
        if 'backend="redis"' in variant:
            if not REDIS_URL:
                request.getfixturevalue("redis_url")  # skips, or fails under CI
            db = _RedisDb(REDIS_URL)
            cleanups.append(db.release)
            return re.sub(r'db_url="[^"]*"', f'db_url="{db.url}"', variant)
        raise AssertionError(f"a Queue line for no known backend: {variant}")

    yield make
    for cleanup in cleanups:
        cleanup()


def _pattern(expected):
    return re.compile(".*".join(re.escape(p) for p in expected.split("...")))


def matches(expected, lines):
    pattern = _pattern(expected)
    return any(pattern.fullmatch(line.rstrip()) for line in lines)


class Programs:
    """The programs of one ```sh block; every one is stopped by its pid."""

    def __init__(self, folder):
        self.folder = folder
        self.env = dict(os.environ, PYTHONPATH=STAGE)
        self.background = []
        self.stdout, self.stderr = [], []

    def run(self, script):
        done = subprocess.run([sys.executable, script], cwd=self.folder, env=self.env, capture_output=True,
                              text=True, timeout=RUN_LIMIT)
        self.stdout += done.stdout.splitlines()
        self.stderr += done.stderr.splitlines()
        assert done.returncode == 0, f"{script} failed:\n{done.stdout}{done.stderr}"

    def start(self, script):
        # Its output and its log apart, as `run` keeps them: a line it prints
        # from one thread is not cut by a log line another thread writes.
        n = len(self.background)
        logs = tuple(open(self.folder / f"{script}.{n}.{kind}", "w+") for kind in ("out", "err"))
        proc = subprocess.Popen([sys.executable, script], cwd=self.folder, env=self.env, stdout=logs[0],
                                stderr=logs[1])
        self.background.append((script, proc, logs))

    def stop(self, index):
        script, proc, logs = self.background[index]
        # A program is given the time to start (its first line of output)
        # before it is asked to stop, as a reader would.
        deadline = time.monotonic() + RUN_LIMIT
        while (proc.poll() is None and not any(os.path.getsize(log.name) for log in logs)
               and time.monotonic() < deadline):
            time.sleep(0.05)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(RUN_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(RUN_LIMIT)
            code = "no exit within the limit"
        printed = []
        for log in logs:
            log.seek(0)
            printed.append(log.read())
            log.close()
        self.stdout += printed[0].splitlines()
        self.stderr += printed[1].splitlines()
        text = "".join(printed)
        assert code == 0, f"{script} did not stop cleanly on SIGTERM ({code}):\n{text}"

    def stop_all(self):
        for index, (_, proc, logs) in enumerate(self.background):
            if not logs[0].closed:
                self.stop(index)

    def kill_all(self):
        for _, proc, logs in self.background:
            if proc.poll() is None:
                proc.kill()
                proc.wait(RUN_LIMIT)
            for log in logs:
                log.close()


def run_section(folder, index):
    """Runs the ```sh blocks of a section in `folder`: [(position of the
    block, what its programs printed on standard output, and on standard
    error)]."""
    title, items = SECTIONS[index]
    ran, blocks = 0, []
    for position, (kind, value) in enumerate(items):
        if kind != "commands":
            continue
        programs = Programs(folder)
        try:
            for command in value:
                program = _program(command)
                stop = re.fullmatch(r"kill %(\d+)", command)
                if program and program[1]:
                    programs.start(program[0])
                elif program:
                    programs.run(program[0])
                    ran += 1
                elif stop:
                    programs.stop(int(stop.group(1)) - 1)
            programs.stop_all()
        finally:
            programs.kill_all()
        blocks.append((position, programs.stdout, programs.stderr))
    assert ran, f"{title}: no program ran to its end"
    return blocks


def check_output(index, blocks):
    """Every line a block's text shows was printed (on standard output or in
    the log), and every line its programs printed on standard output is
    shown."""
    title, items = SECTIONS[index]
    for position, stdout, stderr in blocks:
        following = items[position + 1] if position + 1 < len(items) else None
        shown = following[1] if following and following[0] == "expected" else []
        printed = [line for line in stdout if line.strip()]
        missing = [e for e in shown if not matches(e, printed + stderr)]
        unshown = [line for line in printed if not any(_pattern(e).fullmatch(line.rstrip()) for e in shown)]
        report = "\nprinted:\n" + "\n".join(stdout) + "\nlogged:\n" + "\n".join(stderr)
        assert not missing, f"{title}: the page shows lines that were not printed: {missing}" + report
        assert not unshown, f"{title}: lines printed that the page does not show: {unshown}" + report


class Guide:
    """The guide followed once from the top in one folder, as a reader does:
    each section's files are written and its programs run after those of
    every section before it."""

    def __init__(self, folder):
        self.folder = folder
        self.followed = 0
        self.outcomes = {}
        self.failed = False

    def follow(self, index):
        """The blocks of section `index`, once every section up to it has run."""
        while self.followed <= index:
            current = self.followed
            self.followed += 1
            write_files(self.folder, current, current)
            if current in CASE_SECTIONS:
                try:
                    self.outcomes[current] = run_section(self.folder, current)
                except (AssertionError, subprocess.SubprocessError, OSError) as failed:
                    self.outcomes[current] = failed
        outcome = self.outcomes[index]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture(scope="module")
def guide(tmp_path_factory):
    """The guide's folder, kept after the run only when one of its cases failed."""
    walk = Guide(tmp_path_factory.mktemp("guide"))
    yield walk
    if not walk.failed:
        shutil.rmtree(walk.folder, ignore_errors=True)


@pytest.mark.parametrize("index,variant", CASES)
def test_guide_section_runs_as_written(request, tmp_path, backend_line, index, variant):
    if variant is None:
        walk = request.getfixturevalue("guide")
        try:
            check_output(index, walk.follow(index))
        except BaseException:
            walk.failed = True
            raise
    else:
        # Another backend: the guide's files as they are at this section, with
        # the Queue made on it.
        write_files(tmp_path, 0, index)
        tasks = (tmp_path / "tasks.py").read_text()
        assert len(QUEUE_LINE.findall(tasks)) == 1, "tasks.py makes its Queue on one line"
        (tmp_path / "tasks.py").write_text(QUEUE_LINE.sub(lambda _: backend_line(variant), tasks))
        check_output(index, run_section(tmp_path, index))


def test_every_example_file_is_used():
    """A file no command runs and no other example imports would never be checked."""
    commands, code = set(), ""
    for _, items in SECTIONS:
        for kind, value in items:
            if kind == "commands":
                commands |= {p[0] for p in map(_program, value) if p}
            elif kind in ("file", "append"):
                code += value[1]
            elif kind == "variant":
                assert re.fullmatch(r"q = Queue\(.*\)", value), f"a python block without a file header: {value[:60]}"
    files = {value[0] for _, items in SECTIONS for kind, value in items if kind == "file"}
    unused = [f for f in files if f not in commands and not re.search(rf"^from {f[:-3]} import", code, re.M)]
    assert not unused, unused
    assert commands <= files, commands - files
    pages = {page for page, _ in guide_pages()[1:]}
    assert pages == {p.stem for p in (ROOT / "docs").glob("*.md")}, "every docs/ page is in the README's index"
    assert len(CASES) >= 12


def _anchor(heading):
    """The anchor a Markdown viewer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_docs_links_and_layout_name_what_is_there():
    """Every link of the README, CHANGELOG.md and docs/ reaches its page and
    heading, and every file and folder the layout names is in the tree."""
    pages = [README, ROOT / "CHANGELOG.md", *sorted((ROOT / "docs").glob("*.md"))]
    broken = []
    for page in pages:
        text = FENCE.sub("", page.read_text())
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                broken.append(f"{page.name}: {target}")
            elif anchor and anchor not in {_anchor(h) for h in re.findall(r"^#+ (.*)$", linked.read_text(), re.M)}:
                broken.append(f"{page.name}: {target} (no such heading)")
    assert not broken, broken

    names, paths = set(), set()
    for folder, subfolders, files in os.walk(ROOT):
        subfolders[:] = [d for d in subfolders if not d.startswith(("build", ".git", ".venv", "__pycache__"))]
        rel = Path(folder).relative_to(ROOT).as_posix()
        paths.add(rel)
        paths.update(f"{rel}/{f}" for f in files)
        names.update(files)
    missing = []
    for name in re.findall(r"`([^`\s]+)`", (ROOT / "docs" / "layout.md").read_text()):
        if re.fullmatch(r"[\w-]+\.(py|cpp|hpp|md)", name):
            found = name in names
        elif re.fullmatch(r"\.?[\w-]+(/[\w.-]+)*/?", name) and "/" in name:
            name = name.rstrip("/")
            found = name in paths or any(p.endswith("/" + name) for p in paths)
        else:
            continue
        if not found:
            missing.append(name)
    assert not missing, f"the layout names what the tree does not hold: {missing}"


def _tracked_top_level():
    """The first part of every path git tracks here, or None outside a checkout."""
    try:
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    if listed.returncode != 0:
        return None
    return {path.split("/", 1)[0] for path in listed.stdout.split("\0") if path}


def test_layout_names_every_part_module_program_and_script():
    """The layout page names each top-level file and folder of the tree, each
    module of the package, each benchmark program and each set-up command: a
    newcomer looks there for what a file is."""
    named = {name.rstrip("/") for name in re.findall(r"`([^`\s]+)`", (ROOT / "docs" / "layout.md").read_text())}

    def is_named(path):
        return any(n == path or n.startswith(path + "/") or path.endswith("/" + n) for n in named)

    package = ROOT / "python" / "kestal"
    wanted = [p.relative_to(package).as_posix() for p in package.rglob("*.py") if p.name != "__init__.py"]
    wanted += [p.name for p in (ROOT / "bench").glob("*.py")]
    wanted += [p.name for p in (ROOT / "scripts").iterdir() if p.is_file()]
    top = _tracked_top_level()
    if top is not None:
        wanted += sorted(top)
    missing = [path for path in wanted if not is_named(path)]
    assert not missing, f"the layout does not name: {missing}"
