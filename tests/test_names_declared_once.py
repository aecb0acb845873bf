"""Interned Python names: a name that several sources look up is declared
once, in src/binding/common_names.hpp, and a source that interns names looks
them up through the interned ones rather than through a string literal that
builds and hashes a new str for each call."""
import collections
import pathlib
import re


ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
COMMON = SRC / "binding" / "common_names.hpp"
OWN_NAMES: set[str] = set()

DECLARED = re.compile(r'^\s*constinit Name (n_\w+)\{"([^"]*)"\};', re.M)
SHARED = re.compile(r'^\s*inline constinit Name (n_\w+)\{"([^"]*)"\};', re.M)
LITERAL = re.compile(r'\.attr\("([A-Za-z_]\w*)"\)')


def sources():
    for path in sorted(SRC.rglob("*.[ch]pp")):
        rel = path.relative_to(SRC).as_posix()
        if path != COMMON and rel not in OWN_NAMES:
            yield rel, path.read_text()


def shared_names():
    return {text: var for var, text in SHARED.findall(COMMON.read_text())}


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
    mixed = {}
    for rel, text in sources():
        own = {name: var for var, name in DECLARED.findall(text)}
        uses_shared = "using namespace mrcu::names;" in text
        if not own and not uses_shared:
            continue
        interned = dict(shared) if uses_shared else {}
        interned.update(own)
        # A module's own private field stays a literal unless the source interned it.
        found = sorted({name for name in LITERAL.findall(text) if name in interned and (name in own or not name.startswith("_"))})
        if found:
            mixed[rel] = found
    assert not mixed, f".attr(\"...\") beside the interned name: {mixed}"


def test_the_shared_names_are_each_declared_once_and_spelt_as_their_text():
    entries = SHARED.findall(COMMON.read_text())
    assert entries
    texts = [text for _, text in entries]
    assert len(texts) == len(set(texts))
    assert all(var == "n_" + text.lstrip("_") for var, text in entries)
