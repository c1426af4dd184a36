"""docs/reference.md against the modules it describes.

The page has a section for each module and each public class of the modules
a program uses: a heading ("##" or "###") whose first code span is the
dotted name (`kestal.app.Queue`). A heading without one groups the entries
of the section above it. An entry is a list item that opens with a code span:
`name(arguments)` for a function or method (the class's own name for its
constructor) and `name` for an attribute or a constant, followed by what it
does. The arguments are written as inspect.signature shows them (without
self), so a method added, removed or renamed, or an argument added, renamed
or given another default, makes the page differ from the module.
"""

import enum
import inspect
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "reference.md"

# The modules whose public classes and functions a program calls, with the
# package's own helpers (kestal.program_signals, kestal.task_errors,
# kestal.async_support) left out.
MODULES = ("kestal.app", "kestal.workflows", "kestal.context", "kestal.events", "kestal.exceptions",
           "kestal.log_config", "kestal.steps.errors", "kestal.prefork", "kestal._kestal")

HEADING = re.compile(r"^(#{2,3}) (.*)$", re.M)
OWNER = re.compile(r"`(kestal(?:\.\w+)+)`")
ENTRY = re.compile(r"^- `([^`]+)`(.*(?:\n  .*)*)", re.M)  # with its indented lines


def _default(value):
    return "..." if value is Ellipsis else repr(value)


def _signature(name, sig, drop_self):
    """`name(arguments)` as the page writes it."""
    params = list(sig.parameters.values())
    if drop_self and params and params[0].name == "self":
        params = params[1:]
    shown, marker = [], None
    for p in params:
        if p.kind is p.KEYWORD_ONLY and marker is None:
            shown.append("*")
            marker = True
        if p.kind is p.VAR_POSITIONAL:
            marker = True
            shown.append(f"*{p.name}")
        elif p.kind is p.VAR_KEYWORD:
            shown.append(f"**{p.name}")
        elif p.default is p.empty:
            shown.append(p.name)
        else:
            shown.append(f"{p.name}={_default(p.default)}")
        if p.kind is p.POSITIONAL_ONLY and (len(params) == 1 or params[params.index(p) + 1].kind
                                            is not p.POSITIONAL_ONLY):
            shown.append("/")
    return f"{name}({', '.join(shown)})"


def _public(names):
    return [n for n in names if not n.startswith("_")]


def _constructor(cls):
    """The signature a program makes the class with, or None where it does not
    (an enum, a value only the engine makes, a class that takes its base's)."""
    if issubclass(cls, enum.Enum):
        return None
    if inspect.isfunction(vars(cls).get("__init__")) or getattr(cls, "__text_signature__", None):
        return _signature(cls.__name__, inspect.signature(cls), drop_self=False)
    return None


def _class_entries(cls):
    entries = {e for e in [_constructor(cls)] if e}
    own = vars(cls)
    for name in _public(own):
        member = own[name]
        if inspect.isfunction(member) or isinstance(member, (staticmethod, classmethod)) or (
                inspect.ismethoddescriptor(member) and callable(member)):
            entries.add(_signature(name, inspect.signature(getattr(cls, name)), drop_self=True))
        else:
            entries.add(name)  # an attribute, a property, a constant or an enum member
    return entries


def module_model():
    """{section: {entry}} for every module of MODULES and each of their public classes."""
    import importlib

    model = {}
    for modname in MODULES:
        module = importlib.import_module(modname)
        names = getattr(module, "__all__", None)
        if names is None:
            names = [n for n, v in vars(module).items()
                     if (inspect.isclass(v) or inspect.isfunction(v)) and v.__module__ == modname]
        entries = model.setdefault(modname, set())
        for name in _public(names):
            value = getattr(module, name)
            if inspect.isclass(value):
                model[f"{modname}.{name}"] = _class_entries(value)
            elif callable(value):
                entries.add(_signature(name, inspect.signature(value), drop_self=False))
            else:
                entries.add(name)
    return model


def page_model(text):
    """{section: [entry]} of the page, with each entry's text after its name;
    entries outside any section go under None."""
    model, descriptions = {}, {}
    owner = top = None
    spans = [(m.start(), "heading", m) for m in HEADING.finditer(text)]
    spans += [(m.start(), "entry", m) for m in ENTRY.finditer(text)]
    for _, kind, m in sorted(spans, key=lambda s: s[0]):
        if kind == "heading":
            named = OWNER.match(m.group(2).strip())
            if len(m.group(1)) == 2:
                top = owner = named.group(1) if named else None
            else:
                owner = named.group(1) if named else top
            if named:
                model.setdefault(owner, [])
            continue
        entry = " ".join(m.group(1).split()).replace("( ", "(").replace(" )", ")")
        model.setdefault(owner, []).append(entry)
        descriptions[(owner, entry)] = m.group(2)
    return model, descriptions


def test_the_reference_page_lists_every_public_name_with_its_arguments():
    module = module_model()
    page, descriptions = page_model(PAGE.read_text())
    problems = []
    for section in sorted(set(module) | set(page), key=str):
        if section not in page:
            if module[section]:  # a module whose public names are all classes needs no section of its own
                problems.append(f"no section `{section}`")
            continue
        if section not in module:
            problems.append(f"the section `{section}` names nothing the modules have")
            continue
        listed = page[section]
        twice = sorted({e for e in listed if listed.count(e) > 1})
        problems += [f"`{section}`: `{e}` is listed twice" for e in twice]
        problems += [f"`{section}`: `{e}` is not on the page" for e in sorted(module[section] - set(listed))]
        problems += [f"`{section}`: `{e}` is on the page but not in the module (as written)"
                     for e in sorted(set(listed) - module[section])]
    problems += [f"`{section}`: `{entry}` says nothing of what it does" for (section, entry), said in
                 descriptions.items() if not re.match(r":\s+\S", said)]
    assert not problems, "docs/reference.md and the modules differ:\n" + "\n".join(problems)


def test_the_page_check_sees_a_change_of_the_module():
    """The comparison above tells a renamed argument, a new default, a new
    method and a missing section from the page as the module has them."""

    class Sample:
        """A class of a module."""

        def __init__(self, path, *, size=2):
            pass

        def fetch(self, job_id, limit=10, **options):
            return None

        colour = "red"

    entries = _class_entries(Sample)
    assert entries == {"Sample(path, *, size=2)", "fetch(job_id, limit=10, **options)", "colour"}

    page = """## `kestal.sample.Sample`

- `Sample(path, *, size=2)`: makes one.
- `fetch(job_id, limit=10,
  **options)`: reads one.
- `colour`: its colour.

### A group

- `fetch(job, limit=10, **options)`: the same, renamed.

## Other things

- `stray()`: under no section.
"""
    model, descriptions = page_model(page)
    assert model == {"kestal.sample.Sample": ["Sample(path, *, size=2)", "fetch(job_id, limit=10, **options)",
                                              "colour", "fetch(job, limit=10, **options)"],
                     None: ["stray()"]}
    assert set(model["kestal.sample.Sample"]) - entries == {"fetch(job, limit=10, **options)"}
    assert descriptions[("kestal.sample.Sample", "colour")] == ": its colour."


def test_an_enum_lists_its_members_and_an_exception_its_own_constructor():
    from kestal.events import EventType
    from kestal.steps.errors import StepDivergedError, StepError

    assert issubclass(EventType, enum.Enum)
    assert _class_entries(EventType) == {m.name for m in EventType}
    assert _class_entries(StepError) == {"StepError(message='', should_retry=False)"}
    assert _class_entries(StepDivergedError) == set()
