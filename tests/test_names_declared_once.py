"""Interned Python names: a name that several sources look up is declared
once, in src/binding/common_names.hpp, and a source that interns names looks
them up through the interned ones rather than through a string literal that
builds and hashes a new str for each call. Another module's field is reached
through its typed `Attr`, not through a Name of the same text, and an outside
object is imported through one `ImportedName`. A setting that has its typed
field in config.hpp is read through it wherever it is read, and a C++ member
that a module shows to Python (a private property of a native class) is
never reached by its text from another module.

A source sees what the headers of the tree it includes bring in (a module's
private header, `cua_parts.hpp` say, gives its sources the shared names and
its own Names), so each source is checked with them. The checks run on a map
of sources' texts; `MUTATIONS` runs them on changed copies of the tree's
texts, each of which they must catch."""
import collections
import pathlib
import re

import pytest

pytestmark = pytest.mark.once  # the same answer for every build: the release pass runs it

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
COMMON = "binding/common_names.hpp"

# A Name of a source, or of a module's private header (`inline`).
DECLARED = re.compile(r'^\s*(?:inline )?constinit Name (n_\w+)\{"([^"]*)"\};', re.M)
SHARED = re.compile(r'^\s*inline constinit Name (n_\w+)\{"([^"]*)"\};', re.M)
FIELD = re.compile(r'^\s*inline constinit Attr (\w+)\{"([^"]*)"\};', re.M)
# An import of a module's object, or of the module itself.
IMPORTED = re.compile(r'^\s*(?:inline )?(?:constinit )?ImportedName (\w+)\{"([^"]+)"(?:, "([^"]+)")?\};', re.M)
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
COMMENT = re.compile(r"^\s*//.*$", re.M)
LITERAL = re.compile(r'\.attr\("([A-Za-z_]\w*)"\)')
USES_SHARED = "using namespace mrcu::names;"
# Helpers that look a field up by its text: the text is the last argument,
# or get_optional_attr's second.
LOOKUP = re.compile(r'\b(config_of|getattr|setattr|hasattr|asyncio_attr|optional_attr)\((?:[^()";]*,\s*)?"([A-Za-z_]\w*)"\)')
OPTIONAL_LOOKUP = re.compile(r'\b(get_optional_attr)\([^;"]*?,\s*"([A-Za-z_]\w*)",')
# The settings with a typed field, declared in the configuration's header,
# and every setting, a row each of the configuration's field table.
SETTINGS = "mirel_computer_use/config.hpp"
CONFIG = "mirel_computer_use/config.cpp"
FIELD_TABLE = re.compile(r"^std::vector<FieldDef> field_table\(\) \{$(.*?)^\}$", re.M | re.S)
SETTING_ROW = re.compile(r'^\s*\{"([a-z]\w*)", ', re.M)
# The desktop providers read no setting by its text, whether or not it has
# its typed field yet.
PROVIDERS = "mirel_computer_use/sandbox/"
# A C++ member a module shows to Python under a private name.
MEMBER = re.compile(r'\.property\("(_\w+)"')
MODULE = re.compile(r"^MRCU_MODULE\(", re.M)
# A module's own field of the same text as another's: the runner's
# `_resume_history` (what a resume seeds the next run with) and the client's
# `_auto_resume` (its takeover callback), not the run context's fields; the
# sandbox accessor's `_screenshot_seq` (the number of its next upload), not
# the runner's.
OWN_FIELDS = {
    ("mirel_computer_use/agent/runner_parts.hpp", "_resume_history"),
    ("mirel_computer_use/client.cpp", "_auto_resume"),
    ("mirel_computer_use/session/accessor.cpp", "_screenshot_seq"),
}


def code(text):
    return COMMENT.sub("", text)


def tree_texts():
    """Every source and header of the tree, by its path below src/, without comments."""
    return {path.relative_to(SRC).as_posix(): code(path.read_text()) for path in sorted(SRC.rglob("*.[ch]pp"))}


def sources(texts):
    return {rel: text for rel, text in texts.items() if rel != COMMON}


def brought_in(rel, texts):
    """The headers of the tree that `rel` includes, directly or through one
    another, in the order they are met."""
    seen, order, todo = {rel}, [], [rel]
    while todo:
        for header in INCLUDE.findall(texts[todo.pop(0)]):
            if header in texts and header not in seen:
                seen.add(header)
                order.append(header)
                todo.append(header)
    return order


def shared_names(texts):
    return {text: var for var, text in SHARED.findall(texts[COMMON])}


def module_of(rel, texts):
    """The module a source belongs to: the module source whose stem its own
    begins with (runner_tokens.cpp, runner_parts.hpp: runner.cpp), or, for a
    shared header, the source itself."""
    folder, _, stem = rel.rpartition("/")
    stem = stem.split(".")[0]
    modules = [other for other, text in texts.items() if MODULE.search(text) and other.rpartition("/")[0] == folder]
    owners = [m for m in modules if stem == m.rpartition("/")[2].split(".")[0] or stem.startswith(m.rpartition("/")[2].split(".")[0] + "_")]
    return max(owners, key=len) if owners else rel


def settings(texts):
    return {name for _, name in FIELD.findall(texts[SETTINGS])}


def all_settings(texts):
    table = FIELD_TABLE.search(texts[CONFIG])
    assert table, f"no field_table() in {CONFIG} any more"
    return set(SETTING_ROW.findall(table.group(1)))


def shown_members(texts):
    """Private property names of native classes -> the module that shows them."""
    return {name: module_of(rel, texts) for rel, text in sources(texts).items() for name in MEMBER.findall(text)}


def typed_fields(texts):
    fields = collections.defaultdict(list)
    for rel, text in sources(texts).items():
        for var, name in FIELD.findall(text):
            fields[name].append(f"{rel}: {var}")
    return fields


def names_declared_twice(texts):
    shared = shared_names(texts)
    where = collections.defaultdict(list)
    for rel, text in sources(texts).items():
        for _, name in DECLARED.findall(text):
            where[name].append(rel)
    return {name: files for name, files in where.items() if len(files) > 1 or name in shared}


def lookups_by_text(texts):
    """Per source, the lookups by text of a name the source has interned (its
    own Names and those of the headers it includes, and the shared ones when
    it or one of those headers uses them), of another module's typed field,
    of a setting that has its typed field, of a C++ member another module
    shows to Python, or of an imported asyncio name."""
    shared = shared_names(texts)
    imported = {(module, attr) for text in texts.values() for _, module, attr in IMPORTED.findall(text) if attr}
    fields = typed_fields(texts)
    members = shown_members(texts)
    settings_module = module_of(SETTINGS, texts)
    every_setting = all_settings(texts)
    mixed = {}
    for rel, text in sources(texts).items():
        seen = [text] + [texts[header] for header in brought_in(rel, texts) if header != COMMON]
        own = {name: var for part in seen for var, name in DECLARED.findall(part)}
        interned = dict(shared) if any(USES_SHARED in part for part in seen) else {}
        interned.update(own)
        module = module_of(rel, texts)
        # The configuration reads its own fields as it likes.
        typed_settings = settings(texts) if module != settings_module else set()
        if rel.startswith(PROVIDERS):
            typed_settings |= every_setting
        # A module's own private field stays a literal unless the source interned it.
        found = {
            f'.attr("{name}")'
            for name in LITERAL.findall(text)
            if (name in interned and (name in own or not name.startswith("_")))
            or name in typed_settings
            or (members.get(name, module) != module and (rel, name) not in OWN_FIELDS)
        }
        for helper, name in LOOKUP.findall(text) + OPTIONAL_LOOKUP.findall(text):
            if name in interned or name in fields or name in typed_settings or (helper == "asyncio_attr" and ("asyncio", name) in imported):
                found.add(f'{helper}(..., "{name}")')
        if found:
            mixed[rel] = sorted(found)
    return mixed


def names_beside_typed_fields(texts):
    # The shared names are words many objects use (`config`, `sandbox`), so
    # only a module's own Names are held against the typed fields.
    fields = typed_fields(texts)
    beside = {}
    for rel, text in sources(texts).items():
        for var, name in DECLARED.findall(text):
            if name in fields and (rel, name) not in OWN_FIELDS:
                beside[f"{rel}: {var}"] = fields[name]
    return beside


def imports_declared_twice(texts):
    where = collections.defaultdict(list)
    for rel, text in texts.items():
        for _, module, attr in IMPORTED.findall(text):
            where[f"{module}.{attr}" if attr else module].append(rel)
    return {name: files for name, files in where.items() if len(files) > 1}


TEXTS = tree_texts()


def test_a_name_is_declared_in_one_place():
    again = names_declared_twice(TEXTS)
    assert not again, f"declare these once, in binding/common_names.hpp: {again}"


def test_a_source_that_interns_names_uses_them():
    mixed = lookups_by_text(TEXTS)
    assert not mixed, f"looked up by text beside the interned name, typed field or import: {mixed}"


def test_another_modules_field_is_reached_through_its_typed_field():
    beside = names_beside_typed_fields(TEXTS)
    assert not beside, f"a Name beside the typed field of its text: {beside}"


def test_an_import_is_declared_in_one_place():
    again = imports_declared_twice(TEXTS)
    assert not again, f"import these once (binding/imports.hpp for the standard library): {again}"


def test_the_shared_names_are_each_declared_once_and_spelt_as_their_text():
    entries = SHARED.findall(TEXTS[COMMON])
    assert entries
    texts = [text for _, text in entries]
    assert len(texts) == len(set(texts))
    assert all(var == "n_" + text.lstrip("_") for var, text in entries)


def added(line):
    """A mutation that adds `line` at the end of a source."""
    return lambda text: text + "\n" + line + "\n"


# A change of one source of the tree -> the check that must catch it, and
# what it must report.
MUTATIONS = {
    "a text lookup beside a shared name, in a source that has it from its private header": (
        "mirel_computer_use/agent/cua.cpp", added('py::object t = ctx.attr("task_id");'),
        lookups_by_text, ("mirel_computer_use/agent/cua.cpp", '.attr("task_id")'),
    ),
    "a text lookup beside a shared name, in a source that uses them itself": (
        "mirel_computer_use/client.cpp", added('py::object t = ctx.attr("task_id");'),
        lookups_by_text, ("mirel_computer_use/client.cpp", '.attr("task_id")'),
    ),
    "a text lookup beside a Name of the private header": (
        "mirel_computer_use/agent/runner_sandbox.cpp", added('py::object r = self.attr("_recorder");'),
        lookups_by_text, ("mirel_computer_use/agent/runner_sandbox.cpp", '.attr("_recorder")'),
    ),
    "a lookup helper given the text of a Name the private header declares": (
        "mirel_computer_use/agent/runner_tokens.cpp", added('py::object m = getattr(config, "strict_snapshot");'),
        lookups_by_text, ("mirel_computer_use/agent/runner_tokens.cpp", 'getattr(..., "strict_snapshot")'),
    ),
    "a lookup helper given the text of another module's typed field": (
        "mirel_computer_use/session/session.cpp", added('py::object s = getattr(runner, "_stream_url");'),
        lookups_by_text, ("mirel_computer_use/session/session.cpp", 'getattr(..., "_stream_url")'),
    ),
    "a setting read by its text beside its typed field": (
        "mirel_computer_use/sandbox/e2b.cpp", added('py::object t = config.attr("sandbox_timeout");'),
        lookups_by_text, ("mirel_computer_use/sandbox/e2b.cpp", '.attr("sandbox_timeout")'),
    ),
    "a provider reading by its text a setting that has no typed field yet": (
        "mirel_computer_use/sandbox/opensandbox.cpp", added('py::object t = config.attr("task_timeout");'),
        lookups_by_text, ("mirel_computer_use/sandbox/opensandbox.cpp", '.attr("task_timeout")'),
    ),
    "get_optional_attr given a setting's text": (
        "mirel_computer_use/sandbox/base_reads.cpp",
        added('int got = get_optional_attr(config.ptr(), "max_retrieved_file_bytes", &value);'),
        lookups_by_text, ("mirel_computer_use/sandbox/base_reads.cpp", 'get_optional_attr(..., "max_retrieved_file_bytes")'),
    ),
    "a provider reading the shared layer's C++ member by its text": (
        "mirel_computer_use/sandbox/opensandbox.cpp", added('long long limit = self.attr("_max_file_bytes").cast<long long>();'),
        lookups_by_text, ("mirel_computer_use/sandbox/opensandbox.cpp", '.attr("_max_file_bytes")'),
    ),
    "a provider keeping its own copy of the shared layer's C++ member": (
        "mirel_computer_use/sandbox/e2b_keyboard.cpp", added('self.attr("_max_file_bytes") = py::int_(limit);'),
        lookups_by_text, ("mirel_computer_use/sandbox/e2b_keyboard.cpp", '.attr("_max_file_bytes")'),
    ),
    "an import declared twice": (
        "mirel_computer_use/agent/cua_items.cpp", added('constinit ImportedName loads_again{"json", "loads"};'),
        imports_declared_twice, ("json.loads", None),
    ),
    "a module imported twice": (
        "mirel_computer_use/recording.cpp", added('constinit ImportedName sys_again{"sys"};'),
        imports_declared_twice, ("sys", None),
    ),
    "a shared name declared again": (
        "mirel_computer_use/registry.cpp", added('constinit Name n_task_id{"task_id"};'),
        names_declared_twice, ("task_id", None),
    ),
    "a Name beside another module's typed field": (
        "mirel_computer_use/stream/client.cpp", added('constinit Name n_stream_url{"_stream_url"};'),
        names_beside_typed_fields, ("mirel_computer_use/stream/client.cpp: n_stream_url", None),
    ),
}


@pytest.mark.parametrize(("rel", "mutate", "check", "expected"), MUTATIONS.values(), ids=MUTATIONS.keys())
def test_the_checks_catch_each_mutation(rel, mutate, check, expected):
    assert rel in TEXTS, f"no {rel} in the tree any more: choose another source for this mutation"
    key, entry = expected
    assert key not in check(TEXTS) or entry not in check(TEXTS)[key]
    mutated = dict(TEXTS)
    mutated[rel] = code(mutate(TEXTS[rel]))
    found = check(mutated)
    assert key in found, found
    if entry is not None:
        assert entry in found[key]
