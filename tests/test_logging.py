"""Component loggers and logging set-up.

Logging state is process-wide (structlog's configuration, the root logger),
so every case runs in a fresh interpreter and inspects what it printed.
"""

import json
import re

import pytest

ANSI = re.compile(r"\x1b\[[0-9;]*m")
ISO_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+Z$")

NOISY = ["core.telemetry", "computer", "cua_agent", "LiteLLM", "e2b.api", "e2b.api.client_sync", "httpx",
         "desktopenv.agent", "desktopenv"]

CONFIG_HELPER = """
from types import SimpleNamespace
def NAME(p):
    import structlog
    if p is structlog.processors.format_exc_info:
        return "format_exc_info"
    return getattr(p, "__name__", None) or type(p).__name__
def cfg(log_level="INFO", log_format="json", pii=False):
    return SimpleNamespace(log_level=log_level, log_format=log_format, pii_redaction_enabled=pii)
"""


def lines(text):
    return [ANSI.sub("", line) for line in text.splitlines() if line.strip()]


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def test_observability_package_surface():
    import mirel_computer_use.observability as observability
    from mirel_computer_use.observability import logging as logging_module

    assert observability.__doc__ == "Observability module — structured logging, retries, and optional OpenTelemetry."
    assert observability.__all__ == ["configure_logging", "get_logger"]
    assert observability.get_logger is logging_module.get_logger
    assert observability.configure_logging is logging_module.configure_logging


class TestComponentLoggers:
    def test_first_logger_installs_the_minimal_console_pipeline(self, run_python):
        out = run_python(
            """
            import structlog
            assert not structlog.is_configured()
            from mirel_computer_use.observability import get_logger
            config = structlog.get_config()
            print("PROCESSORS", [NAME(p) for p in config["processors"]])
            get_logger("sandbox").info("sandbox_provisioned", backend="e2b")
            get_logger("sandbox").debug("hidden_debug")
            again = structlog.get_config()["processors"]
            get_logger("other")
            print("SAME", structlog.get_config()["processors"] is again)
            """,
            setup=CONFIG_HELPER,
        ).stdout
        out = lines(out)
        assert out[0] == "PROCESSORS ['merge_contextvars', 'add_log_level', 'TimeStamper', 'format_exc_info', 'ConsoleRenderer']"
        line = out[1]
        timestamp, rest = line.split(" ", 1)
        assert ISO_UTC.match(timestamp)
        assert re.match(r"^\[info\s*\] sandbox_provisioned\s+backend=e2b component=sandbox$", rest)
        assert out[2] == "SAME True"
        assert "hidden_debug" not in "\n".join(out)

    def test_host_configuration_is_kept(self, run_python):
        out = run_python(
            """
            import structlog
            structlog.configure(processors=[structlog.processors.JSONRenderer(sort_keys=True)])
            from mirel_computer_use.observability.logging import get_logger
            get_logger("client").info("hello", n=1)
            """
        ).stdout
        assert out.strip() == '{"component": "client", "event": "hello", "n": 1}'

    def test_the_packages_lines_follow_the_pipeline_in_force(self, run_python):
        # The package keeps each component's bound logger between lines and
        # skips lines of a level the pipeline drops: a new pipeline, or a new
        # level, must take effect from the next line on.
        out = run_python(
            """
            import asyncio, structlog
            from mirel_computer_use.session.manager import SessionManager
            seen = []
            def keep(name):
                def step(logger, method, event):
                    seen.append((name, method, event["event"]))
                    raise structlog.DropEvent
                return step
            async def main():
                manager = SessionManager(None)
                structlog.configure(processors=[keep("A")], wrapper_class=structlog.make_filtering_bound_logger(10))
                await manager.register_task("s", "t1")
                structlog.configure(processors=[keep("B")])
                await manager.register_task("s", "t2")
                structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(20))
                await manager.register_task("s", "t3")
                structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(10))
                await manager.release("s")
            asyncio.run(main())
            print(seen)
            """
        ).stdout
        assert out.strip() == str([("A", "debug", "task_registered"), ("B", "debug", "task_registered"),
                                   ("B", "debug", "Session released: s")])

    def test_loggers_swapped_in_are_not_kept_alive(self, run_python):
        # A host or a test may put a new logger in a module's `logger` for
        # every run; the ones it dropped must not live on in the package.
        out = run_python(
            """
            import asyncio, gc, weakref, structlog
            import mirel_computer_use.session.manager as manager_module
            from mirel_computer_use.session.manager import SessionManager
            structlog.configure(processors=[lambda *a: (_ for _ in ()).throw(structlog.DropEvent)],
                                wrapper_class=structlog.make_filtering_bound_logger(10))
            dropped = []
            async def main():
                manager = SessionManager(None)
                for i in range(500):
                    manager_module.logger = structlog.get_logger("swapped", n=i)
                    dropped.append(weakref.ref(manager_module.logger))
                    await manager.register_task("s", f"t{i}")
            asyncio.run(main())
            manager_module.logger = None
            gc.collect()
            print(sum(ref() is not None for ref in dropped))
            """
        ).stdout
        assert int(out.strip()) <= 64

    def test_printf_arguments_and_context_fields(self, run_python):
        out = run_python(
            """
            import structlog
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg())
            log = get_logger("agent_runner")
            structlog.contextvars.bind_contextvars(session_id="s-1", task_id="t-1")
            log.info("copied %s of %d files", "3", 4, path="/tmp/x")
            """,
            setup=CONFIG_HELPER
        ).stdout
        [record] = json_lines(out)
        assert record["event"] == "copied 3 of 4 files"
        assert record["session_id"] == "s-1" and record["task_id"] == "t-1"
        assert record["component"] == "agent_runner" and record["path"] == "/tmp/x"

    def test_exception_renders_the_traceback(self, run_python):
        out = run_python(
            """
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg())
            try:
                raise RuntimeError("kaput")
            except RuntimeError:
                get_logger("stream").exception("stream_failed")
            """,
            setup=CONFIG_HELPER
        ).stdout
        [record] = json_lines(out)
        assert record["level"] == "error"
        assert "RuntimeError: kaput" in record["exception"]


class TestConfigureLogging:
    def test_json_pipeline(self, run_python):
        out = run_python(
            """
            import json, structlog
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg("INFO", "json"))
            config = structlog.get_config()
            print(json.dumps([NAME(p) for p in config["processors"]]))
            log = get_logger("session_manager")
            log.debug("not_shown")
            log.info("session_created", session_id="abc", count=2)
            log.warning("with_stack", stack_info=True)
            """,
            setup=CONFIG_HELPER
        ).stdout
        processors, created, stacked = json_lines(out)
        assert processors == ["merge_contextvars", "add_log_level", "TimeStamper", "StackInfoRenderer",
                              "format_exc_info", "JSONRenderer"]
        assert created.keys() == {"event", "level", "timestamp", "component", "session_id", "count"}
        assert created["event"] == "session_created" and created["level"] == "info"
        assert created["component"] == "session_manager" and created["count"] == 2
        assert ISO_UTC.match(created["timestamp"])
        assert stacked["level"] == "warning" and "Stack (most recent call last)" in stacked["stack"]

    @pytest.mark.parametrize("fmt", ["console", "JSON", "Json ", "pretty"])
    def test_anything_but_exact_json_renders_console_text(self, run_python, fmt):
        out = run_python(
            f"""
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg("INFO", {fmt!r}))
            get_logger("client").info("client_ready", n=1)
            """,
            setup=CONFIG_HELPER
        ).stdout
        [line] = lines(out)
        assert not line.startswith("{")
        assert re.search(r"\[info\s*\] client_ready\s+component=client n=1$", line)

    def test_loggers_taken_before_set_up_follow_the_new_pipeline(self, run_python):
        out = run_python(
            """
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            from mirel_computer_use import config
            early = get_logger("sandbox")
            configure_logging(cfg("DEBUG", "json"))
            early.debug("early_debug", k="v")
            config.logger.warning("from_config")
            """,
            setup=CONFIG_HELPER
        ).stdout
        first, second = json_lines(out)
        assert first["event"] == "early_debug" and first["component"] == "sandbox" and first["level"] == "debug"
        assert second["event"] == "from_config" and second["component"] == "config"

    def test_a_second_call_replaces_the_pipeline(self, run_python):
        out = run_python(
            """
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            log = get_logger("client")
            configure_logging(cfg("INFO", "json"))
            log.info("first")
            configure_logging(cfg("WARNING", "console"))
            log.info("dropped")
            log.warning("second")
            """,
            setup=CONFIG_HELPER
        ).stdout
        first, second = lines(out)
        assert json.loads(first)["event"] == "first"
        assert re.search(r"\[warning\s*\] second", second)

    @pytest.mark.parametrize(
        "level, expected_root, noisy_level",
        [
            ("DEBUG", 10, 0),
            ("debug", 10, 0),
            ("INFO", 20, 30),
            ("WARNING", 30, 30),
            ("ERROR", 40, 30),
            ("verbose", 20, 30),
        ],
    )
    @pytest.mark.parametrize("block", [(), ("structlog",)], ids=["structlog", "stdlib"])
    def test_level_resolution_and_quieted_loggers(self, run_python, level, expected_root, noisy_level, block):
        out = run_python(
            f"""
            import logging
            from mirel_computer_use.observability.logging import configure_logging, _NOISY_THIRD_PARTY_LOGGERS
            configure_logging(cfg({level!r}))
            print(logging.getLogger().level, list(_NOISY_THIRD_PARTY_LOGGERS))
            print([logging.getLogger(n).level for n in _NOISY_THIRD_PARTY_LOGGERS])
            print(type(logging.getLogger().handlers[0]).__name__, logging.getLogger().handlers[0].stream.name)
            """,
            setup=CONFIG_HELPER,
            block=block,
        ).stdout.splitlines()
        assert out[0] == f"{expected_root} {NOISY}"
        assert out[1] == str([noisy_level] * 9)
        assert out[2] == "StreamHandler <stderr>"

    def test_stdlib_basic_configuration_happens_once(self, run_python):
        out = run_python(
            """
            import logging
            from mirel_computer_use.observability.logging import configure_logging
            configure_logging(cfg("ERROR"))
            configure_logging(cfg("DEBUG"))
            print(logging.getLogger().level, len(logging.getLogger().handlers))
            """,
            setup=CONFIG_HELPER
        ).stdout
        assert out.split() == ["40", "1"]

    def test_level_filter_follows_the_setting(self, run_python):
        out = run_python(
            """
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg("ERROR"))
            log = get_logger("agent")
            log.warning("dropped")
            log.error("kept")
            """,
            setup=CONFIG_HELPER
        ).stdout
        assert [r["event"] for r in json_lines(out)] == ["kept"]


# Ways standard output breaks under a running program, and what the log line
# looks like afterwards ("" where nothing can be read back).
BROKEN_STDOUT = {
    "strict-utf8": ('sys.stdout.reconfigure(encoding="utf-8", errors="strict")', "udce9"),
    "strict-ascii": ('sys.stdout.reconfigure(encoding="ascii", errors="strict")', "udce9"),
    "closed-pipe": ("r, w = os.pipe(); os.close(r); os.dup2(w, 1)", ""),
    "closed-stream": ("sys.stdout.close()", ""),
}


@pytest.mark.parametrize("log_format", ["json", "console"])
@pytest.mark.parametrize("break_stdout, shown", BROKEN_STDOUT.values(), ids=BROKEN_STDOUT.keys())
def test_a_line_the_output_cannot_take_never_fails_the_caller(run_python, log_format, break_stdout, shown):
    """A lone surrogate in a field and in a traceback (an error text read with
    surrogateescape), on a stream that cannot encode it or is gone: the call
    returns and the program goes on."""
    proc = run_python(
        f"""
        import os, sys
        from mirel_computer_use.observability.logging import configure_logging, get_logger
        configure_logging(cfg(log_format={log_format!r}))
        log = get_logger("agent")
        {break_stdout}
        try:
            raise RuntimeError("caf\\udce9 au lait")
        except RuntimeError:
            log.exception("task_failed", path="/home/caf\\udce9", error="caf\\udce9")
        log.info("next_line")
        sys.stderr.write("WENT ON")
        """,
        setup=CONFIG_HELPER, check=False,
    )  # fmt: skip
    assert proc.stderr.endswith("WENT ON"), proc.stderr
    if shown:
        assert shown in proc.stdout and "next_line" in proc.stdout


class TestFallbackWithoutStructlog:
    def test_logger_is_named_after_the_component(self, run_python):
        out = run_python(
            """
            import logging
            from mirel_computer_use.observability import get_logger
            log = get_logger("agent_runner")
            print(log.name, log.logger is logging.getLogger("mirel_computer_use.agent_runner"))
            """,
            block=("structlog",),
        ).stdout
        assert out.split() == ["mirel_computer_use.agent_runner", "True"]

    def test_structured_and_printf_calls_render_without_raising(self, run_python):
        proc = run_python(
            """
            import logging
            logging.basicConfig(level=logging.DEBUG, format="%(levelname)s|%(name)s|%(message)s")
            from mirel_computer_use.observability.logging import get_logger
            log = get_logger("sandbox")
            log.info("sandbox_provisioned", backend="e2b", attempt=2)
            log.debug("copied %s files", 3, note="100% done")
            log.warning("plain %d%%", 5)
            log.bind(session_id="s-1").error("failed", code=None)
            class Bad:
                def __repr__(self):
                    raise RuntimeError("no repr")
            log.info("odd_value", value=Bad())
            try:
                raise ValueError("inner")
            except ValueError:
                log.exception("crashed", step=4)
            log.info("with_extra", extra={"custom": 1}, stack_info=False)
            """,
            block=("structlog",),
        )
        err = proc.stderr.splitlines()
        assert err[0] == "INFO|mirel_computer_use.sandbox|sandbox_provisioned backend=e2b attempt=2"
        assert err[1] == "DEBUG|mirel_computer_use.sandbox|copied 3 files note=100% done"
        assert err[2] == "WARNING|mirel_computer_use.sandbox|plain 5%"
        assert err[3] == "ERROR|mirel_computer_use.sandbox|failed session_id=s-1 code=None"
        assert err[4] == "INFO|mirel_computer_use.sandbox|odd_value value=<Bad object>"
        assert err[5] == "ERROR|mirel_computer_use.sandbox|crashed step=4"
        assert "ValueError: inner" in proc.stderr
        assert err[-1] == "INFO|mirel_computer_use.sandbox|with_extra"
        assert "Logging error" not in proc.stderr

    def test_below_level_calls_are_dropped(self, run_python):
        proc = run_python(
            """
            import logging
            logging.basicConfig(level=logging.WARNING, format="%(message)s")
            from mirel_computer_use.observability.logging import get_logger
            get_logger("client").info("hidden", x=1)
            get_logger("client").warning("shown", x=1)
            """,
            block=("structlog",),
        )
        assert proc.stderr.splitlines() == ["shown x=1"]


PII_SCRIPT = CONFIG_HELPER + """
import logging
from mirel_computer_use.observability.logging import configure_logging, get_logger
configure_logging(cfg("INFO", {fmt!r}, pii=True))
get_logger("client").info("user_contact", email="jane.doe@example.com", note="ssn 123-45-6789 on file",
                          count=3, ok=True, nested={{"to": ["amy@example.net", 7]}})
logging.getLogger("mirel_computer_use.retries").warning("Retrying for %s", "bob@example.org")
"""


class TestPiiRedaction:
    def test_structured_and_standard_lines_are_redacted(self, run_python):
        proc = run_python(PII_SCRIPT.format(fmt="json"), fakes=True)
        [record] = json_lines(proc.stdout)
        assert record["email"] == "[REDACTED_EMAIL]"
        assert record["note"] == "ssn [REDACTED_SSN] on file"
        assert record["count"] == 3 and record["ok"] is True
        assert record["nested"] == {"to": ["[REDACTED_EMAIL]", 7]}
        assert record["event"] == "user_contact" and record["component"] == "client"
        assert "WARNING:mirel_computer_use.retries:Retrying for [REDACTED_EMAIL]" in proc.stderr
        assert "example" not in proc.stdout + proc.stderr

    def test_self_referencing_values_are_redacted_without_endless_descent(self, run_python):
        proc = run_python(
            """
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg("INFO", "console", pii=True))
            loop = {"owner": "kim@example.com"}
            loop["self"] = loop
            get_logger("client").info("self_reference", data=loop)
            """,
            setup=CONFIG_HELPER,
            fakes=True,
        )
        [line] = lines(proc.stdout)
        assert "[REDACTED_EMAIL]" in line and "kim@" not in line

    def test_console_lines_are_redacted(self, run_python):
        proc = run_python(PII_SCRIPT.format(fmt="console"), fakes=True)
        line = lines(proc.stdout)[0]
        assert "email=[REDACTED_EMAIL]" in line and "jane" not in line

    def test_handler_is_installed_for_the_package_logger(self, run_python):
        out = run_python(
            """
            from mirel_observability.logs import regex_pii_logger_handler as pii
            from mirel_computer_use.observability.logging import configure_logging
            configure_logging(cfg(pii=False))
            print(pii.installed)
            configure_logging(cfg(pii=True))
            print(pii.installed)
            """,
            setup=CONFIG_HELPER,
            fakes=True,
        ).stdout.splitlines()
        assert out == ["[]", "[('mirel_computer_use', True)]"]

    def test_without_the_library_nothing_is_redacted(self, run_python):
        proc = run_python(PII_SCRIPT.format(fmt="json"))
        record = json_lines(proc.stdout)[0]
        assert record["email"] == "jane.doe@example.com"

    def test_without_structlog_standard_records_are_still_redacted(self, run_python):
        proc = run_python(
            """
            from mirel_computer_use.observability.logging import configure_logging, get_logger
            configure_logging(cfg("INFO", "json", pii=True))
            get_logger("client").info("user_contact", email="jane.doe@example.com")
            """,
            setup=CONFIG_HELPER,
            fakes=True,
            block=("structlog",),
        )
        assert "INFO:mirel_computer_use.client:user_contact email=[REDACTED_EMAIL]" in proc.stderr
        assert "jane" not in proc.stderr

    def test_other_errors_of_the_handler_set_up_pass_out(self, run_python, tmp_path):
        pkg = tmp_path / "broken" / "mirel_observability" / "logs"
        pkg.mkdir(parents=True)
        (pkg.parent / "__init__.py").write_text("")
        (pkg / "__init__.py").write_text("")
        (pkg / "regex_pii_logger_handler.py").write_text(
            "def init_regex_pii_logging_handler(**kw):\n    raise RuntimeError('handler set-up failed')\n"
        )
        proc = run_python(
            """
            sys.path.insert(0, "broken")
            from mirel_computer_use.observability.logging import configure_logging
            try:
                configure_logging(cfg(pii=True))
            except RuntimeError as e:
                print("raised", e)
            """,
            setup=CONFIG_HELPER
        )
        assert proc.stdout.strip() == "raised handler set-up failed"


# --- the JSON renderer's serializer -------------------------------------------------------------


class _Text(str):
    def __str__(self):
        return "not this"


class _Number(int):
    def __repr__(self):
        return "not this"


class _Real(float):
    def __repr__(self):
        return "not this"


class _Items(dict):
    def items(self):
        return [("shown", 1)]


class _Iterated(list):
    def __iter__(self):
        return iter(["shown"])


def _nested(depth):
    value = {"leaf": [1, "x"]}
    for level in range(depth):
        value = {f"level{level}": [value]}
    return value


def _random_values(count, seed=7):
    import random

    rnd = random.Random(seed)
    scalars = [lambda: rnd.randint(-10**20, 10**20), lambda: rnd.uniform(-1e6, 1e6), lambda: rnd.choice([None, True, False]),
               lambda: "".join(chr(rnd.choice([rnd.randint(0, 0x7f), rnd.randint(0x80, 0xffff), rnd.randint(0x10000, 0x10ffff)]))
                               for _ in range(rnd.randint(0, 12)))]

    def make(depth):
        kind = rnd.randint(0, 5 if depth < 4 else 3)
        if kind <= 3:
            return scalars[kind]()
        if kind == 4:
            return [make(depth + 1) for _ in range(rnd.randint(0, 4))]
        return {rnd.choice([scalars[3](), rnd.randint(-5, 5), 1.5, None, True]): make(depth + 1) for _ in range(rnd.randint(0, 4))}

    return [make(0) for _ in range(count)]


SERIALIZED = {
    "text": {"event": "a \"quoted\" \\ back\\slash\n\t\r\b\f\x00\x1f\x7f", "é": "ünï", "astral": "\U0001f600\U00010000\U0010ffff"},
    "numbers": [0, -1, 10**40, -(10**40), 0.1, -0.0, 1e300, 1e-300, float("nan"), float("inf"), float("-inf"), 2.5e16],
    "flags": [None, True, False],
    "subclasses": [_Text("shown"), _Number(5), _Real(2.5), __import__("enum").IntEnum("N", "A B").B, _Items(hidden=0), _Iterated(["hidden"])],
    "keys": {1: "int", 2.5: "float", True: "true", False: "false", None: "null", _Text("k"): "str subclass", float("inf"): "inf"},
    "nesting": [(), [], {}, (1, (2, [3, {"a": ()}])), _nested(40)],
    "fallback": {"object": object, "set": {1}, "bytes": b"raw"},
    "random": _random_values(300),
}


@pytest.mark.parametrize("value", list(SERIALIZED.values()), ids=list(SERIALIZED))
def test_the_serializer_writes_what_json_dumps_writes(value):
    from mirel_computer_use.observability.logging import _json_serialize

    def fallback(obj):
        return repr(obj)

    assert _json_serialize(value, default=fallback) == json.dumps(value, default=fallback)
    if value is not SERIALIZED["fallback"]:
        assert _json_serialize(value) == json.dumps(value)


@pytest.mark.parametrize(
    "value, error",
    [({(1, 2): "tuple key"}, TypeError), ({"set": {1}}, TypeError)],
    ids=["tuple key", "no default"],
)
def test_the_serializer_refuses_what_json_dumps_refuses(value, error):
    from mirel_computer_use.observability.logging import _json_serialize

    with pytest.raises(error) as ours:
        _json_serialize(value)
    with pytest.raises(error) as theirs:
        json.dumps(value)
    assert str(ours.value) == str(theirs.value)


def test_the_serializer_finds_a_cycle_as_json_dumps_does():
    from mirel_computer_use.observability.logging import _json_serialize

    looped = {"a": []}
    looped["a"].append(looped)
    with pytest.raises(ValueError, match="Circular reference detected"):
        _json_serialize(looped, default=repr)
