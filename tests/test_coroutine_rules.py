"""scripts/check-coroutine-rules: a lambda inside a co_await expression fails
the test run (g++ 12 destroys such a temporary twice)."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "check-coroutine-rules"


def check(*paths):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, paths)], capture_output=True, text=True, timeout=60)


FOUND = {
    "capture list and body": "co_await f([x] { return g(x); });",
    "empty capture, parameters": "co_await f([](py::object e) { return g(e); });",
    "generic capture": "py::object r = co_await f(a, [&]() -> Coro { return g(); });",
    "mutable lambda": "co_await f([n = 1]() mutable { return n++; });",
    "co_return co_await": "co_return co_await async_with(cm, [self](py::object e) { return body(e, self); });",
    "second line of the expression": "co_await f(a,\n    [x] { return x; });",
    "inside a condition": "if (co_await f([x] { return x; })) {}",
    "called at once": "co_await [x]() -> Coro { co_return x; }();",
    "template lambda": "co_await f([]<typename T>(T t) { return t; });",
    # The rest of the full-expression holds temporaries across the suspension too.
    "later in the same full-expression": "g(co_await f(x), [y] { return y; });",
}

NOT_FOUND = {
    "named first": "auto run = [x] { return g(x); };\nco_await f(std::move(run));",
    "subscripts": "co_await f(args[0], self.attr(\"x\")[1], m[k][j]);",
    "lambda in the next statement": "co_await f(x);\nauto l = [x] { return x; };",
    "lambda before the co_await, another statement": "auto l = [x] { return x; }; co_await f(l);",
    "in a comment": "// co_await f([x] { ... })\n/* co_await g([y] {}) */ co_await h(z);",
    "in a string": 'co_await f("[x] { nothing }", R"raw(co_await [a](){})raw");',
    "in a char literal": "co_await f('[', ']', 1'000);",
    "attribute": "if (x) [[likely]] { co_await f(y); }",
    "no co_await": "return f([x] { return x; });",
    "co_await word in an identifier": "my_co_await_count([x] { return x; });",
}


@pytest.mark.parametrize("source", FOUND.values(), ids=FOUND.keys())
def test_a_lambda_inside_a_co_await_expression_is_reported_with_its_line(tmp_path, source):
    path = tmp_path / "body.cpp"
    path.write_text("Coro body() {\n    int before = 0;\n    " + source + "\n}\n")
    run = check(path)
    assert run.returncode == 1, run.stdout
    lambda_line = 3 + source.count("\n", 0, source.index("["))
    assert run.stdout.splitlines() == [
        f"{path}:{lambda_line}: lambda inside a co_await expression: name it before the co_await "
        "(g++ 12 destroys the temporary twice; see src/binding/coro.hpp)"
    ]


@pytest.mark.parametrize("source", NOT_FOUND.values(), ids=NOT_FOUND.keys())
def test_other_code_passes(tmp_path, source):
    path = tmp_path / "body.cpp"
    path.write_text("Coro body() {\n    " + source + "\n}\n")
    run = check(path)
    assert (run.returncode, run.stdout) == (0, "")


def test_every_finding_of_a_tree_is_listed(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.cpp").write_text("Coro a() { co_await f([x] { return x; }); }\n")
    (tmp_path / "sub" / "b.hpp").write_text("\n\nCoro b() { co_await f([] {}); co_await g([&] {}); }\n")
    (tmp_path / "sub" / "notes.txt").write_text("co_await f([x] {});\n")
    run = check(tmp_path)
    assert run.returncode == 1
    assert [line.split(": ")[0] for line in run.stdout.splitlines()] == [f"{tmp_path}/a.cpp:1", f"{tmp_path}/sub/b.hpp:3",
                                                                         f"{tmp_path}/sub/b.hpp:3"]


def test_the_sources_of_this_checkout_keep_the_rule():
    run = check()
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
