import asyncio
import json
from types import SimpleNamespace

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from mirel_computer_use.observability import tracing


@pytest.fixture
def tracing_off(monkeypatch):
    monkeypatch.setattr(tracing, "_enabled", False)
    monkeypatch.setattr(tracing, "_tracer", None)


@pytest.fixture
def exporter(monkeypatch):
    """Tracing switched on with a real SDK tracer that keeps its spans in memory."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("test"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()


class TestSpansOff:
    def test_yields_none(self, tracing_off):
        with tracing.start_span("mrcu.task", task_id="t-1") as span:
            assert span is None
        assert not trace.get_current_span().get_span_context().is_valid

    def test_one_shared_scope(self, tracing_off):
        assert tracing.start_span("a") is tracing.start_span("b", x=1)

    def test_exception_passes_unchanged(self, tracing_off):
        error = KeyError("k")
        with pytest.raises(KeyError) as info:
            with tracing.start_span("mrcu.agent.step", step_index=1):
                raise error
        assert info.value is error

    def test_enabled_without_tracer_stays_off(self, monkeypatch):
        monkeypatch.setattr(tracing, "_enabled", True)
        monkeypatch.setattr(tracing, "_tracer", None)
        with tracing.start_span("x") as span:
            assert span is None


class TestSpansOn:
    def test_attributes_set_in_order_with_their_values(self, exporter):
        with tracing.start_span("mrcu.artifact.upload", kind="minio", key="a/b.png", step_index=3, ratio=0.5) as span:
            assert span is trace.get_current_span()
            assert span.is_recording()
        [finished] = exporter.get_finished_spans()
        assert finished.name == "mrcu.artifact.upload"
        assert list(finished.attributes.items()) == [("kind", "minio"), ("key", "a/b.png"), ("step_index", 3), ("ratio", 0.5)]
        assert type(finished.attributes["step_index"]) is int

    def test_nested_spans_are_children(self, exporter):
        with tracing.start_span("mrcu.task", task_id="t-1") as outer:
            with tracing.start_span("mrcu.agent.step", step_index=0):
                pass
        step, task = exporter.get_finished_spans()
        assert step.parent.span_id == task.context.span_id == outer.get_span_context().span_id
        assert not trace.get_current_span().get_span_context().is_valid

    async def test_spans_inside_coroutines(self, exporter):
        async def step(n):
            with tracing.start_span("mrcu.agent.step", step_index=n):
                await asyncio.sleep(0)

        with tracing.start_span("mrcu.task", task_id="t"):
            await asyncio.gather(step(1), step(2))
        spans = {s.attributes.get("step_index"): s for s in exporter.get_finished_spans()}
        assert spans[1].parent.span_id == spans[None].context.span_id == spans[2].parent.span_id

    def test_exception_goes_through_the_span_context_and_on(self, exporter):
        error = RuntimeError("step failed")
        with pytest.raises(RuntimeError) as info:
            with tracing.start_span("mrcu.agent.step", step_index=2):
                raise error
        assert info.value is error
        [finished] = exporter.get_finished_spans()
        # The tracing API's own defaults saw the exception: recorded and error status.
        assert [e.name for e in finished.events] == ["exception"]
        assert finished.status.status_code is trace.StatusCode.ERROR
        assert not trace.get_current_span().get_span_context().is_valid

    def test_attribute_error_leaves_the_span(self, monkeypatch, exporter):
        from opentelemetry.sdk.trace import Span

        def refuse(self, key, value):
            raise ValueError(f"refused {key}")

        monkeypatch.setattr(Span, "set_attribute", refuse)
        with pytest.raises(ValueError, match="refused a"):
            with tracing.start_span("s", a=1):
                pytest.fail("block must not run")
        assert not trace.get_current_span().get_span_context().is_valid
        assert [s.name for s in exporter.get_finished_spans()] == ["s"]


INIT_SETUP = """
import json
from types import SimpleNamespace
from mirel_computer_use.observability import tracing

def cfg(**kw):
    base = dict(otel_enabled=False, sentry_enabled=False, otel_exporter_endpoint=None, otel_service_name="mrcu-test",
                otel_use_grpc=True, otel_headers=None, sentry_dsn=None, sentry_environment=None, sentry_release=None)
    base.update(kw)
    return SimpleNamespace(**base)

def telemetry_calls():
    import mirel_observability
    out = []
    for call in mirel_observability.calls:
        entry = [[k, v] for k, v in call.kwargs if k != "backend_config"]
        entry.append([type(call.backend_config).__name__, call.backend_config.kwargs])
        out.append(entry)
    return out

def report():
    with tracing.start_span("mrcu.sandbox.provision", backend="e2b") as span:
        kind = type(span).__name__
    print(json.dumps({"enabled": tracing._enabled, "span": kind,
                      "calls": telemetry_calls() if "mirel_observability" in sys.modules else None}))
"""


def last_report(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


class TestInitTracing:
    def test_both_off_imports_nothing(self, run_python):
        proc = run_python(
            """
            tracing.init_tracing(cfg())
            print("mirel_observability" in sys.modules, "opentelemetry.trace" in sys.modules)
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        first, _ = proc.stdout.splitlines()
        assert first == "False False"
        assert last_report(proc) == {"enabled": False, "span": "NoneType", "calls": None}

    def test_otel_without_endpoint_switches_tracing_on_without_telemetry(self, run_python):
        proc = run_python(
            """
            from opentelemetry import trace
            from opentelemetry.sdk.trace import TracerProvider
            trace.set_tracer_provider(TracerProvider())
            tracing.init_tracing(cfg(otel_enabled=True))
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        assert last_report(proc) == {"enabled": True, "span": "_Span", "calls": []}

    def test_otel_back_end_records(self, run_python):
        proc = run_python(
            """
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4317"))
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        assert last_report(proc)["calls"] == [
            [
                ["attributes", {"service.name": "mrcu-test"}],
                ["use_httpx", True],
                ["use_requests", True],
                ["OpenTelemetryBackendConfig", [["endpoint", "http://127.0.0.1:4317"], ["use_grpc", True], ["headers", {}]]],
            ]
        ]

    def test_both_back_ends_otel_first(self, run_python):
        proc = run_python(
            """
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4318", otel_use_grpc=False,
                                     otel_headers={"authorization": "Bearer t"}, sentry_enabled=True,
                                     sentry_dsn="https://key@127.0.0.1/1", sentry_environment="staging"))
            import mirel_observability
            print([list(dict(c.kwargs)) for c in mirel_observability.calls])
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        key_orders = proc.stdout.splitlines()[0]
        assert key_orders == "[['attributes', 'backend_config', 'use_httpx', 'use_requests'], ['attributes', 'backend_config']]"
        report = last_report(proc)
        assert report["enabled"] is True
        otel_call, sentry_call = report["calls"]
        assert otel_call[-1] == ["OpenTelemetryBackendConfig", [["endpoint", "http://127.0.0.1:4318"], ["use_grpc", False],
                                                               ["headers", {"authorization": "Bearer t"}]]]
        assert sentry_call == [
            ["attributes", {"service.name": "mrcu-test"}],
            ["SentryBackendConfig", [["dsn", "https://key@127.0.0.1/1"], ["environment", "staging"], ["release", None]]],
        ]

    @pytest.mark.parametrize("dsn", [None, ""])
    def test_sentry_without_dsn_switches_tracing_on_only(self, run_python, dsn):
        proc = run_python(
            f"""
            tracing.init_tracing(cfg(sentry_enabled=True, sentry_dsn={dsn!r}))
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        report = last_report(proc)
        assert report["enabled"] is True and report["calls"] == []

    def test_once_per_process(self, run_python):
        proc = run_python(
            """
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4317"))
            first = tracing._tracer
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:9999",
                                     sentry_enabled=True, sentry_dsn="https://k@127.0.0.1/2"))
            tracing.init_tracing(object())  # nothing of the settings is read any more
            print(tracing._tracer is first)
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        assert proc.stdout.splitlines()[0] == "True"
        assert len(last_report(proc)["calls"]) == 1

    def test_missing_library_leaves_tracing_off_until_it_appears(self, run_python):
        from conftest import FAKES_DIR

        proc = run_python(
            f"""
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4317"))
            print(tracing._enabled, tracing._tracer)
            sys.path.insert(0, {str(FAKES_DIR)!r})
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4317"))
            report()
            """,
            setup=INIT_SETUP,
        )
        assert proc.stdout.splitlines()[0] == "False None"
        report = last_report(proc)
        assert report["enabled"] is True and len(report["calls"]) == 1

    def test_missing_opentelemetry_leaves_tracing_off(self, run_python):
        proc = run_python(
            """
            tracing.init_tracing(cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4317"))
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
            block=("opentelemetry",),
        )
        assert last_report(proc) == {"enabled": False, "span": "NoneType", "calls": []}

    def test_telemetry_errors_pass_out_and_leave_tracing_off(self, run_python):
        proc = run_python(
            """
            import mirel_observability
            def broken(config):
                if type(config.backend_config).__name__ == "SentryBackendConfig":
                    raise RuntimeError("sentry refused")
                mirel_observability.calls.append(config)
            mirel_observability.init_telemetry = broken
            settings = cfg(otel_enabled=True, otel_exporter_endpoint="http://127.0.0.1:4317", sentry_enabled=True, sentry_dsn="d")
            for _ in range(2):
                try:
                    tracing.init_tracing(settings)
                except RuntimeError as e:
                    print("raised", e)
            report()
            """,
            setup=INIT_SETUP,
            fakes=True,
        )
        assert proc.stdout.splitlines()[:2] == ["raised sentry refused"] * 2
        report = last_report(proc)
        assert report["enabled"] is False and len(report["calls"]) == 2


def test_signatures():
    import inspect

    assert str(inspect.signature(tracing.init_tracing)) == "(config)"
    assert str(inspect.signature(tracing.start_span)) == "(name, **attrs)"
    assert tracing.init_tracing(SimpleNamespace(otel_enabled=False, sentry_enabled=False)) is None
