import inspect
from types import SimpleNamespace

import opentelemetry.metrics as otel_metrics
import pytest
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader

from mirel_computer_use.observability import metrics

INSTRUMENTS = [
    ("_session_duration", "histogram", "mrcu.session.duration_seconds"),
    ("_provision_seconds", "histogram", "mrcu.sandbox.provision_seconds"),
    ("_active_sandboxes", "up_down_counter", "mrcu.sandbox.active_count"),
    ("_step_count", "histogram", "mrcu.agent.step_count"),
    ("_step_duration", "histogram", "mrcu.agent.step_duration_seconds"),
    ("_artifact_upload_seconds", "histogram", "mrcu.artifact.upload_seconds"),
    ("_artifact_upload_failures", "counter", "mrcu.artifact.upload_failures_total"),
    ("_recording_status", "counter", "mrcu.recording.status_total"),
    ("_takeover_duration", "histogram", "mrcu.takeover.duration_seconds"),
    ("_snapshot_seconds", "histogram", "mrcu.sandbox.snapshot_seconds"),
    ("_resume_seconds", "histogram", "mrcu.sandbox.resume_seconds"),
    ("_model_drift", "counter", "mrcu.snapshot.model_drift_total"),
    ("_snapshot_gc", "counter", "mrcu.snapshot.gc_total"),
    ("_snapshot_failures", "counter", "mrcu.snapshot.failure_total"),
    ("_snapshot_history_bytes", "histogram", "mrcu.snapshot.history_bytes"),
]

# function, arguments, metric, value recorded, attributes
RECORDINGS = [
    ("record_session_duration", (12.5, "COMPLETED"), "mrcu.session.duration_seconds", 12.5, {"terminal_status": "COMPLETED"}),
    ("record_provision_seconds", (3.25, "e2b"), "mrcu.sandbox.provision_seconds", 3.25, {"backend": "e2b"}),
    ("inc_active_sandboxes", ("e2b",), "mrcu.sandbox.active_count", 1, {"backend": "e2b"}),
    ("inc_active_sandboxes", ("e2b", -1), "mrcu.sandbox.active_count", -1, {"backend": "e2b"}),
    ("record_step_count", (17, "e2b", "FAILED"), "mrcu.agent.step_count", 17, {"backend": "e2b", "terminal_status": "FAILED"}),
    ("record_step_duration", (0.75, "opensandbox"), "mrcu.agent.step_duration_seconds", 0.75, {"backend": "opensandbox"}),
    ("record_artifact_upload", (0.2, "screenshot"), "mrcu.artifact.upload_seconds", 0.2, {"kind": "screenshot"}),
    ("inc_artifact_upload_failure", ("screenshot",), "mrcu.artifact.upload_failures_total", 1, {"kind": "screenshot"}),
    ("record_recording_status", ("UPLOADED",), "mrcu.recording.status_total", 1, {"status": "UPLOADED"}),
    ("record_takeover_duration", (42.0, "AGENT_REQUESTED"), "mrcu.takeover.duration_seconds", 42.0, {"reason": "AGENT_REQUESTED"}),
    ("record_snapshot_seconds", (8.5, "e2b"), "mrcu.sandbox.snapshot_seconds", 8.5, {"backend": "e2b"}),
    ("record_resume_seconds", (6.0, "e2b"), "mrcu.sandbox.resume_seconds", 6.0, {"backend": "e2b"}),
    ("inc_model_drift", ("anthropic/a", "openai/b"), "mrcu.snapshot.model_drift_total", 1,
     {"token_model": "anthropic/a", "config_model": "openai/b"}),
    ("inc_snapshot_gc", ("history",), "mrcu.snapshot.gc_total", 1, {"target": "history"}),
    ("inc_snapshot_failure", ("history_too_large",), "mrcu.snapshot.failure_total", 1, {"reason": "history_too_large"}),
    ("record_snapshot_history_bytes", (2048,), "mrcu.snapshot.history_bytes", 2048, {}),
]

ON = SimpleNamespace(otel_enabled=True, otel_service_name="svc-under-test")


@pytest.fixture(autouse=True)
def fresh_instruments(monkeypatch):
    """Module state as right after loading: every instrument None."""
    for variable, _, _ in INSTRUMENTS:
        monkeypatch.setattr(metrics, variable, None)


@pytest.fixture
def reader(monkeypatch):
    """A real SDK meter provider with an in-memory reader behind the API's get_meter."""
    reader = InMemoryMetricReader()
    provider = MeterProvider(metric_readers=[reader])
    requested = []

    def get_meter(name, *args, **kwargs):
        requested.append(name)
        return provider.get_meter(name, *args, **kwargs)

    monkeypatch.setattr(otel_metrics, "get_meter", get_meter)
    reader.requested = requested
    yield reader
    provider.shutdown()


def collected(reader):
    """{metric name: [(scope name, point)]} of everything recorded."""
    out = {}
    data = reader.get_metrics_data()
    for resource_metrics in data.resource_metrics if data else []:
        for scope_metrics in resource_metrics.scope_metrics:
            for metric in scope_metrics.metrics:
                for point in metric.data.data_points:
                    out.setdefault(metric.name, []).append((scope_metrics.scope.name, point))
    return out


class FakeInstrument:
    def __init__(self, kind, name):
        self.kind, self.name, self.calls = kind, name, []

    def record(self, *args):
        self.calls.append(("record", args))

    def add(self, *args):
        self.calls.append(("add", args))


class FakeMeter:
    def __init__(self):
        self.created = []

    def _make(self, kind, *args, **kwargs):
        assert not kwargs and len(args) == 1, "instruments are created with their name alone"
        instrument = FakeInstrument(kind, args[0])
        self.created.append(instrument)
        return instrument

    def create_histogram(self, *args, **kwargs):
        return self._make("histogram", *args, **kwargs)

    def create_counter(self, *args, **kwargs):
        return self._make("counter", *args, **kwargs)

    def create_up_down_counter(self, *args, **kwargs):
        return self._make("up_down_counter", *args, **kwargs)


@pytest.fixture
def fake_meter(monkeypatch):
    meter = FakeMeter()
    monkeypatch.setattr(otel_metrics, "get_meter", lambda name: meter)
    return meter


class TestOff:
    @pytest.mark.parametrize("function, args, metric, value, attributes", RECORDINGS)
    def test_recording_before_init_does_nothing(self, function, args, metric, value, attributes, reader):
        assert getattr(metrics, function)(*args) is None
        assert collected(reader) == {}

    @pytest.mark.parametrize("enabled", [False, 0, "", None])
    def test_init_with_metrics_off_creates_nothing(self, enabled, reader):
        assert metrics.init_metrics(SimpleNamespace(otel_enabled=enabled, otel_service_name="x")) is None
        assert reader.requested == []
        assert all(getattr(metrics, variable) is None for variable, _, _ in INSTRUMENTS)
        metrics.record_provision_seconds(1.0, "e2b")
        assert collected(reader) == {}

    def test_service_name_is_not_read_while_off(self):
        class Config:
            otel_enabled = False

            @property
            def otel_service_name(self):
                raise AssertionError("read while metrics are off")

        metrics.init_metrics(Config())


class TestOn:
    @pytest.mark.parametrize("function, args, metric, value, attributes", RECORDINGS)
    def test_each_function_reaches_its_instrument(self, function, args, metric, value, attributes, reader):
        metrics.init_metrics(ON)
        assert getattr(metrics, function)(*args) is None
        data = collected(reader)
        assert list(data) == [metric]
        [(scope, point)] = data[metric]
        assert scope == "svc-under-test"
        assert dict(point.attributes) == attributes
        if hasattr(point, "bucket_counts"):  # histogram
            assert (point.count, point.sum) == (1, value)
        else:
            assert point.value == value

    def test_meter_comes_from_the_service_name(self, reader):
        metrics.init_metrics(ON)
        assert reader.requested == ["svc-under-test"]

    def test_instruments_created_in_order_with_their_kinds(self, fake_meter):
        metrics.init_metrics(ON)
        assert [(i.kind, i.name) for i in fake_meter.created] == [(kind, name) for _, kind, name in INSTRUMENTS]
        for (variable, _, _), instrument in zip(INSTRUMENTS, fake_meter.created):
            assert getattr(metrics, variable) is instrument

    def test_values_and_attributes_pass_unconverted(self, fake_meter):
        metrics.init_metrics(ON)
        metrics.record_provision_seconds("3", None)
        metrics.inc_active_sandboxes(backend=7, delta=-1)
        metrics.record_snapshot_history_bytes(2048)
        metrics.record_recording_status("PARTIAL")
        assert metrics._provision_seconds.calls == [("record", ("3", {"backend": None}))]
        assert metrics._active_sandboxes.calls == [("add", (-1, {"backend": 7}))]
        assert metrics._snapshot_history_bytes.calls == [("record", (2048,))]
        assert metrics._recording_status.calls == [("add", (1, {"status": "PARTIAL"}))]
        assert metrics._session_duration.calls == []

    def test_a_second_init_replaces_every_instrument(self, fake_meter):
        metrics.init_metrics(ON)
        first = [getattr(metrics, v) for v, _, _ in INSTRUMENTS]
        metrics.init_metrics(ON)
        second = [getattr(metrics, v) for v, _, _ in INSTRUMENTS]
        assert len(fake_meter.created) == 30
        assert all(a is not b for a, b in zip(first, second))

    def test_creation_error_passes_out_and_keeps_earlier_instruments(self, fake_meter, monkeypatch):
        def broken(name):
            raise RuntimeError("meter refused")

        monkeypatch.setattr(fake_meter, "create_up_down_counter", broken)
        with pytest.raises(RuntimeError, match="meter refused"):
            metrics.init_metrics(ON)
        assert metrics._session_duration is not None and metrics._provision_seconds is not None
        assert metrics._active_sandboxes is None and metrics._snapshot_history_bytes is None

    def test_instrument_errors_pass_to_the_caller(self, fake_meter):
        metrics.init_metrics(ON)

        def fail(*args):
            raise ValueError("bad measurement")

        metrics._snapshot_gc.add = fail
        with pytest.raises(ValueError, match="bad measurement"):
            metrics.inc_snapshot_gc("snapshot")


def test_signatures():
    expected = {
        "record_session_duration": "(seconds, terminal_status)",
        "record_provision_seconds": "(seconds, backend)",
        "inc_active_sandboxes": "(backend, delta=1)",
        "record_step_count": "(count, backend, terminal_status)",
        "record_step_duration": "(seconds, backend)",
        "record_artifact_upload": "(seconds, kind)",
        "inc_artifact_upload_failure": "(kind)",
        "record_recording_status": "(status)",
        "record_takeover_duration": "(seconds, reason)",
        "record_snapshot_seconds": "(seconds, backend)",
        "record_resume_seconds": "(seconds, backend)",
        "inc_model_drift": "(token_model, config_model)",
        "inc_snapshot_gc": "(target)",
        "inc_snapshot_failure": "(reason)",
        "record_snapshot_history_bytes": "(size_bytes)",
        "init_metrics": "(config)",
    }
    assert {name: str(inspect.signature(getattr(metrics, name))) for name in expected} == expected


def test_without_opentelemetry_everything_stays_a_no_op(run_python):
    out = run_python(
        """
        from types import SimpleNamespace
        from mirel_computer_use.observability import metrics
        cfg = SimpleNamespace(otel_enabled=True, otel_service_name="svc")
        print(metrics.init_metrics(cfg), metrics.record_provision_seconds(1.0, "e2b"), metrics._provision_seconds)
        del sys.modules["opentelemetry"]
        metrics.init_metrics(cfg)  # the next client tries the import again
        print(type(metrics._provision_seconds).__name__ != "NoneType")
        """,
        block=("opentelemetry",),
    ).stdout.splitlines()
    assert out == ["None None None", "True"]
