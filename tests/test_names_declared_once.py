"""Interned Python names: a name that several sources look up is declared
once, in src/binding/common_names.hpp, and a source that interns names looks
them up through the interned ones rather than through a string literal that
builds and hashes a new str for each call. Another module's field is reached
through its typed `Attr`, not through a Name of the same text, and an outside
object is imported through one `ImportedName`."""
import collections
import pathlib
import re


ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
COMMON = SRC / "binding" / "common_names.hpp"
OWN_NAMES: set[str] = set()

# A Name of a source, or of a module's private header (`inline`).
DECLARED = re.compile(r'^\s*(?:inline )?constinit Name (n_\w+)\{"([^"]*)"\};', re.M)
SHARED = re.compile(r'^\s*inline constinit Name (n_\w+)\{"([^"]*)"\};', re.M)
FIELD = re.compile(r'^\s*inline constinit Attr (\w+)\{"([^"]*)"\};', re.M)
IMPORTED = re.compile(r'^\s*(?:inline )?(?:constinit )?ImportedName (\w+)\{"([^"]+)", "([^"]+)"\};', re.M)
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
COMMENT = re.compile(r"^\s*//.*$", re.M)
LITERAL = re.compile(r'\.attr\("([A-Za-z_]\w*)"\)')
# Helpers that look a field up by its text: the text is the last argument.
LOOKUP = re.compile(r'\b(config_of|getattr|setattr|hasattr|asyncio_attr|optional_attr)\((?:[^()";]*,\s*)?"([A-Za-z_]\w*)"\)')
# A module's own field of the same text as another's: the runner's
# `_resume_history` (what a resume seeds the next run with) and the client's
# `_auto_resume` (its takeover callback), not the run context's fields.
OWN_FIELDS = {
    ("mirel_computer_use/agent/runner_parts.hpp", "_resume_history"),
    ("mirel_computer_use/client.cpp", "_auto_resume"),
}


def code(path):
    return COMMENT.sub("", path.read_text())


def sources():
    for path in sorted(SRC.rglob("*.[ch]pp")):
        rel = path.relative_to(SRC).as_posix()
        if path != COMMON and rel not in OWN_NAMES:
            yield rel, code(path)


def shared_names():
    return {text: var for var, text in SHARED.findall(code(COMMON))}


def typed_fields():
    fields = collections.defaultdict(list)
    for rel, text in sources():
        for var, name in FIELD.findall(text):
            fields[name].append(f"{rel}: {var}")
    return fields


def names_of(rel, text, texts):
    """The Names a source declares and those of the module headers it includes."""
    own = {name: var for var, name in DECLARED.findall(text)}
    for header in INCLUDE.findall(text):
        if header in texts and header != rel:
            own.update({name: var for var, name in DECLARED.findall(texts[header])})
    return own


def test_a_name_is_declared_in_one_place():
    shared = shared_names()
    where = collections.defaultdict(list)
    for rel, text in sources():
        for _, name in DECLARED.findall(text):
            where[name].append(rel)
    again = {name: files for name, files in where.items() if len(files) > 1 or name in shared}
    assert not again, f"declare these once, in binding/common_names.hpp: {again}"


def test_a_source_that_interns_names_uses_them():
    shared = shared_names()
    texts = dict(sources())
    imported = {(module, attr) for text in [code(COMMON), *texts.values()] for _, module, attr in IMPORTED.findall(text)}
    fields = typed_fields()
    mixed = {}
    for rel, text in texts.items():
        own = names_of(rel, text, texts)
        uses_shared = "using namespace mrcu::names;" in text
        interned = dict(shared) if uses_shared else {}
        interned.update(own)
        # A module's own private field stays a literal unless the source interned it.
        found = {f'.attr("{name}")' for name in LITERAL.findall(text) if name in interned and (name in own or not name.startswith("_"))}
        for helper, name in LOOKUP.findall(text):
            if name in interned or name in fields or (helper == "asyncio_attr" and ("asyncio", name) in imported):
                found.add(f'{helper}(..., "{name}")')
        if found:
            mixed[rel] = sorted(found)
    assert not mixed, f"looked up by text beside the interned name, typed field or import: {mixed}"


def test_another_modules_field_is_reached_through_its_typed_field():
    # The shared names are words many objects use (`config`, `sandbox`), so
    # only a module's own Names are held against the typed fields.
    fields = typed_fields()
    beside = {}
    for rel, text in sources():
        for var, name in DECLARED.findall(text):
            if name in fields and (rel, name) not in OWN_FIELDS:
                beside[f"{rel}: {var}"] = fields[name]
    assert not beside, f"a Name beside the typed field of its text: {beside}"


def test_an_import_is_declared_in_one_place():
    where = collections.defaultdict(list)
    for rel, text in [("binding/common_names.hpp", code(COMMON)), *sources()]:
        for _, module, attr in IMPORTED.findall(text):
            where[f"{module}.{attr}"].append(rel)
    again = {name: files for name, files in where.items() if len(files) > 1}
    assert not again, f"import these once (binding/imports.hpp for the standard library): {again}"


def test_the_shared_names_are_each_declared_once_and_spelt_as_their_text():
    entries = SHARED.findall(code(COMMON))
    assert entries
    texts = [text for _, text in entries]
    assert len(texts) == len(set(texts))
    assert all(var == "n_" + text.lstrip("_") for var, text in entries)
