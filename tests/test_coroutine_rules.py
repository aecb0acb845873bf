"""The coroutine rules of src/binding/coro.hpp that are checked before the
code runs: scripts/check-coroutine-rules fails the test run on a lambda or a
braced initializer in a full-expression that contains co_await (g++ 12
destroys such a temporary twice), and the compiler refuses a coroutine
returning Coro that takes a parameter its frame could outlive."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

pytestmark = pytest.mark.once  # the same answer for every build: the release pass runs it

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "check-coroutine-rules"


def check(*paths):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, paths)], capture_output=True, text=True, timeout=60)


LAMBDA = "lambda inside a co_await expression: name it before the co_await"
BRACED = "braced initializer inside a co_await expression: build the value before the co_await"
CONDITIONAL = "conditional expression inside a co_await expression: take its value in a statement of its own"

# (source, what is reported): the finding is the first `[` of a lambda case
# and the first `{` of a braced one.
FOUND = {
    "capture list and body": ("co_await f([x] { return g(x); });", LAMBDA),
    "empty capture, parameters": ("co_await f([](py::object e) { return g(e); });", LAMBDA),
    "generic capture": ("py::object r = co_await f(a, [&]() -> Coro { return g(); });", LAMBDA),
    "mutable lambda": ("co_await f([n = 1]() mutable { return n++; });", LAMBDA),
    "co_return co_await": ("co_return co_await async_with(cm, [self](py::object e) { return body(e, self); });", LAMBDA),
    "second line of the expression": ("co_await f(a,\n    [x] { return x; });", LAMBDA),
    "inside a condition": ("if (co_await f([x] { return x; })) {}", LAMBDA),
    "called at once": ("co_await [x]() -> Coro { co_return x; }();", LAMBDA),
    "template lambda": ("co_await f([]<typename T>(T t) { return t; });", LAMBDA),
    # The whole full-expression holds its temporaries across the suspension.
    "later in the same full-expression": ("g(co_await f(x), [y] { return y; });", LAMBDA),
    "earlier in the same full-expression": ("g([y] { return y; },\n  co_await f(x));", LAMBDA),
    "aggregate argument": ("co_await take(Field{name, value});", BRACED),
    "braced list for the parameter": ("co_await take({name, value});", BRACED),
    "empty braces for the parameter": ("co_await take(x, {});", BRACED),
    "designated initializers": ("co_await take(Field{.name = name});", BRACED),
    "template type": ("co_await take(std::array<py::object, 2>{a, b});", BRACED),
    "argument of a plain call": ("co_await take(name_of(Field{name, value}));", BRACED),
    "before the co_await": ("use(Field{name},\n    co_await f(x));", BRACED),
    "co_await inside the braces": ("co_await take(Field{name, co_await f(x)});", BRACED),
    "named aggregate initialized by an await": ("Field field{name,\n            co_await f(x)};", BRACED),
    "co_return of an aggregate": ("co_return Field{co_await f(x)};", BRACED),
    "across lines": ("py::object r = co_await f(x,\n    Field{a,\n          b});", BRACED),
    "inside a block": ("if (x) { co_await take(Field{}); }", BRACED),
    "co_await in a branch": ("py::object r = c ? co_await f(x) : none();", CONDITIONAL),
    "co_await in the condition": ("py::object r = co_await f(x) ? a : b;", CONDITIONAL),
    "argument chosen beside the await": ("co_await f(left > 0 ? left : 0.0);", CONDITIONAL),
    "conditional on a later line": ("co_return co_await f(a,\n    b ? c : d);", CONDITIONAL),
}

NOT_FOUND = {
    "named first": "auto run = [x] { return g(x); };\nco_await f(std::move(run));",
    "built first": "Field field{name, value};\nco_await take(std::move(field));",
    "built first, same line": "auto v = std::vector<int>{1, 2}; co_await f(v);",
    "built in the next statement": "co_await f(x); Field field{name};",
    "subscripts": "co_await f(args[0], self.attr(\"x\")[1], m[k][j]);",
    "lambda in the next statement": "co_await f(x);\nauto l = [x] { return x; };",
    "lambda before the co_await, another statement": "auto l = [x] { return x; }; co_await f(l);",
    "await inside a named lambda": "auto run = [x](py::object e) -> Coro { co_return co_await g(x, e); };",
    "blocks around and after": "if (co_await f(x)) { Field ok{a}; } else { co_await g(y); }",
    "a block before": "if (x) { Field ok{a}; } co_await f(y);",
    "try and catch": "try { co_await f(x); } catch (py::error_already_set &e) { Field ok{a}; }",
    "loops": "for (auto &[k, v] : items) co_await f(k);\ndo { co_await f(x); } while (x);",
    "switch": "switch (co_await f(x)) { case 1: { Field ok{a}; break; } }",
    "in a comment": "// co_await f([x] { ... })\n/* co_await g([y] {}) */ co_await h(z);",
    "in a string": 'co_await f("[x] { nothing }", R"raw(co_await [a](){})raw");',
    "in a char literal": "co_await f('[', ']', '{', 1'000);",
    "attribute": "if (x) [[likely]] { co_await f(y); }",
    "no co_await": "return f([x] { return x; }, Field{x});",
    "co_await word in an identifier": "my_co_await_count([x] { return x; }, Field{x});",
    "conditional taken first": "const double left = x > 0 ? x : 0.0;\nco_await f(left);",
    "conditional in a named lambda's body": "auto pick = [x] { return x ? 1 : 2; };\nco_await f(pick);",
    "question mark in literals": "co_await f(\"a ? b : c\", '?');",
}


def reported(path, line, advice):
    why = "g++ 12 miscompiles it" if advice == CONDITIONAL else "g++ 12 destroys the temporary twice"
    return f"{path}:{line}: {advice} ({why}; see src/binding/coro.hpp)"


MARK = {LAMBDA: "[", BRACED: "{", CONDITIONAL: "?"}


@pytest.mark.parametrize("source, advice", FOUND.values(), ids=FOUND.keys())
def test_a_lambda_braced_initializer_or_conditional_in_a_co_await_expression_is_reported_with_its_line(tmp_path, source, advice):
    path = tmp_path / "body.cpp"
    path.write_text("Coro body() {\n    int before = 0;\n    " + source + "\n}\n")
    run = check(path)
    assert run.returncode == 1, run.stdout
    line = 3 + source.count("\n", 0, source.index(MARK[advice]))
    assert run.stdout.splitlines() == [reported(path, line, advice)]


@pytest.mark.parametrize("source", NOT_FOUND.values(), ids=NOT_FOUND.keys())
def test_other_code_passes(tmp_path, source):
    path = tmp_path / "body.cpp"
    path.write_text("Coro body() {\n    " + source + "\n}\n")
    run = check(path)
    assert (run.returncode, run.stdout) == (0, "")


@pytest.mark.parametrize(
    "source",
    [
        "auto body() -> Coro { co_return co_await f(x); }",
        "auto body() -> std::vector<int> { co_await f(x); }",
        "Coro Widget::body() const noexcept { co_await f(x); }",
        "Coro body(py::object x) { co_return co_await x; }\nstruct Field { py::object a; };",
    ],
    ids=["trailing return type", "templated trailing return type", "specifiers", "one-line body"],
)
def test_function_bodies_are_not_initializers(tmp_path, source):
    path = tmp_path / "body.cpp"
    path.write_text(source + "\n")
    run = check(path)
    assert (run.returncode, run.stdout) == (0, "")


def test_every_finding_of_a_tree_is_listed(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.cpp").write_text("Coro a() { co_await f([x] { return x; }); }\n")
    (tmp_path / "sub" / "b.hpp").write_text("\n\nCoro b() { co_await f([] {}); co_await g(Field{}); }\n")
    (tmp_path / "sub" / "notes.txt").write_text("co_await f([x] {});\n")
    run = check(tmp_path)
    assert run.returncode == 1
    assert [line.split(": ")[0] for line in run.stdout.splitlines()] == [f"{tmp_path}/a.cpp:1", f"{tmp_path}/sub/b.hpp:3",
                                                                         f"{tmp_path}/sub/b.hpp:3"]


def test_the_sources_of_this_checkout_keep_the_rule():
    run = check()
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


# -- parameters of coroutines, refused by the compiler -------------------------------

OWNED_RULE = "mrcu: a coroutine returning Coro takes every parameter by value"

# What a coroutine may keep in its frame: values that own what they refer to,
# and pointers to functions. A lambda or a member function that only returns
# a coroutine is no coroutine itself.
ACCEPTED = """
#include <memory>
#include <string>
#include "binding/coro.hpp"
namespace mrcu {
struct Counters { long n = 0; };
Coro values(py::object a, py::str b, std::string c, long d, std::shared_ptr<Counters> e) { co_return a; }
Coro calls(py::object a, Coro (*next)(py::object)) { co_return co_await next(a); }
struct Starter { py::object x; Coro start() const { return values(x, py::str(), "", 0, nullptr); } };
auto starter = [](py::object x) { return values(x, py::str(), "", 0, nullptr); };
}  // namespace mrcu
"""

# One coroutine each, added to the accepted source: each alone fails the build.
REFUSED = {
    "pointer": "Coro count(py::object self, Counters *c) { co_return self; }",
    "const reference": "Coro keep(const py::object &self) { co_return self; }",
    "rvalue reference": "Coro keep(py::object &&self) { co_return self; }",
    "const char *": "Coro press(py::object self, const char *action) { co_return self; }",
    "py::handle": "Coro keep(py::handle self) { co_return py::reinterpret_borrow<py::object>(self); }",
    "attribute accessor": "Coro keep(py::detail::str_attr_accessor a) { co_return py::object(a); }",
    "string_view": "Coro press(py::object self, std::string_view action) { co_return self; }",
    "member coroutine": "struct Run { py::object x; Coro step() { co_return x; } };",
    "member coroutine of a class without state": "struct Run { Coro step(py::object x) { co_return x; } };",
    "lambda with captures": "inline auto held(py::object x) { return [x]() -> Coro { co_return x; }; }",
    "lambda without captures": "inline auto plain = [](py::object x) -> Coro { co_return x; };",
}


def compile_source(tmp_path, source, flags=()):
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    pybind11 = pytest.importorskip("pybind11")
    path = tmp_path / "snippet.cpp"
    path.write_text(source)
    command = [compiler, "-std=c++20", "-fsyntax-only", "-fvisibility=hidden", *flags, f"-I{ROOT / 'src'}",
               f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}", str(path)]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


def test_coroutines_taking_what_they_own_compile(tmp_path):
    built = compile_source(tmp_path, ACCEPTED)
    assert built.returncode == 0, built.stderr


@pytest.mark.parametrize("coroutine", REFUSED.values(), ids=REFUSED.keys())
def test_a_coroutine_taking_what_it_does_not_own_is_a_compile_error(tmp_path, coroutine):
    source = ACCEPTED.replace("}  // namespace mrcu", coroutine + "\n}  // namespace mrcu")
    built = compile_source(tmp_path, source)
    assert built.returncode != 0
    assert OWNED_RULE in built.stderr, built.stderr


# -- a coroutine nobody awaits, refused by the build ---------------------------------

DISCARDED_RULE = "[-Werror=unused-result]"

# A coroutine body and the statement under test in it.
DISCARDS = """
#include "binding/coro.hpp"
namespace mrcu {
Coro step(py::object x) { co_return x; }
Coro caller(py::object x) {
    STATEMENT
    co_return x;
}
}  // namespace mrcu
"""

REFUSED_DISCARDS = {
    "a coroutine called and dropped": "step(x);",
    "try_await of it dropped": "try_await(step(x));",
    "outcome_of of it dropped": "outcome_of(step(x));",
    "an Outcome made and dropped": "Outcome::of_value(x);",
}


def project_warning_flags():
    # The flags the extension is built with, so that this checks the build's own setting.
    cmake = "\n".join(line.split("#", 1)[0] for line in (ROOT / "CMakeLists.txt").read_text().splitlines())
    options = cmake.split("target_compile_options(mirel_computer_use PRIVATE", 1)[1].split(")", 1)[0]
    return [word for word in options.split() if word.startswith("-W")]


def compile_discard(tmp_path, statement):
    return compile_source(tmp_path, DISCARDS.replace("STATEMENT", statement), project_warning_flags())


@pytest.mark.parametrize("statement", REFUSED_DISCARDS.values(), ids=REFUSED_DISCARDS.keys())
def test_a_coroutine_nobody_awaits_fails_the_build(tmp_path, statement):
    built = compile_discard(tmp_path, statement)
    assert built.returncode != 0
    assert DISCARDED_RULE in built.stderr, built.stderr


@pytest.mark.parametrize("statement", ["co_await step(x);", "(void)step(x);", "Outcome r = co_await try_await(step(x)); (void)r;"],
                         ids=["awaited", "discarded on purpose", "outcome kept"])
def test_an_awaited_or_deliberately_discarded_coroutine_builds(tmp_path, statement):
    built = compile_discard(tmp_path, statement)
    assert built.returncode == 0, built.stderr

