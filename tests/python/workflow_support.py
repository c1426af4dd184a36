"""Helpers shared by the workflow tests: building a workflow, reading rows
behind the queue's back, and planting triggers that refuse job inserts."""

import re
import sqlite3
import subprocess

import kestal._kestal as k


def build(*steps):
    """A builder with the given steps: (name, task_name) or (name, task_name, after) or
    (name, task_name, after, {keyword arguments})."""
    b = k.PyWorkflowBuilder()
    for step in steps:
        name, task = step[0], step[1]
        after = step[2] if len(step) > 2 else None
        extra = step[3] if len(step) > 3 else {}
        b.add_step(name, task, after, **extra)
    return b


def documents(*steps):
    """The two documents of a builder with these steps."""
    return build(*steps).serialize()


def payloads(*names):
    return {n: f"payload-{n}".encode() for n in names}


_INT = re.compile(r"-?\d+\Z")


def rows(make_queue, statement):
    """The rows of a query on the queue's database, as tuples; NULL is None."""
    if make_queue.backend == "sqlite":
        con = sqlite3.connect(make_queue.db_path)
        try:
            return [tuple(r) for r in con.execute(statement)]
        finally:
            con.close()
    out = subprocess.run(["psql", make_queue.url, "-qAt", "-F", "\x1f", "-P", "null=\\N", "-v", "ON_ERROR_STOP=1",
                          "-c", f'SET search_path TO "{make_queue.schema}"', "-c", statement],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr

    def value(v):
        if v == "\\N":
            return None
        return int(v) if _INT.match(v) else v

    return [tuple(value(v) for v in line.split("\x1f")) for line in out.stdout.splitlines() if line]


def table_exists(make_queue, table):
    if make_queue.backend == "sqlite":
        return bool(rows(make_queue, f"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '{table}'"))
    return bool(rows(make_queue, "SELECT 1 FROM information_schema.tables "
                                 f"WHERE table_schema = '{make_queue.schema}' AND table_name = '{table}'"))


def refuse_jobs_when(make_queue, name, condition, message):
    """A trigger that makes every job insert matching `condition` (an SQL
    expression over NEW) fail with `message`."""
    if make_queue.backend == "sqlite":
        make_queue.sql(f"CREATE TRIGGER {name} BEFORE INSERT ON jobs WHEN {condition} "
                       f"BEGIN SELECT RAISE(ABORT, '{message}'); END")
        return
    # PostgreSQL allows no subquery in a trigger's WHEN: the test runs in the function.
    make_queue.sql(f"CREATE FUNCTION {name}() RETURNS trigger LANGUAGE plpgsql AS "
                   f"$f$ BEGIN IF {condition} THEN RAISE EXCEPTION '{message}'; END IF; RETURN NEW; END $f$; "
                   f"CREATE TRIGGER {name} BEFORE INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION {name}()")


def metadata_member(make_queue, member):
    """SQL for one member of a job row's metadata, on the queue's dialect."""
    if make_queue.backend == "sqlite":
        return f"json_extract(NEW.metadata, '$.{member}')"
    return f"(NEW.metadata::json ->> '{member}')"
