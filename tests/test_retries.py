import asyncio
import functools
import gc
import inspect
import logging
import re
import weakref

import pytest

from mirel_computer_use import _bridge_probe as probe
from mirel_computer_use.errors import (
    ArtifactStoreError,
    ConfigError,
    DesktopError,
    SandboxError,
    SandboxProvisionError,
)
from mirel_computer_use.observability import retries

PRESETS = {
    # preset: (retried error, attempts, wait ranges after each failed attempt)
    "retry_provision": (SandboxProvisionError, 3, [(2.0, 3.0), (4.0, 5.0)]),
    "retry_artifact": (ArtifactStoreError, 4, [(1.0, 2.0), (2.0, 3.0), (4.0, 5.0)]),
    "retry_desktop": (DesktopError, 2, [(0.5, 1.5)]),
}


class Flaky:
    """An awaitable that can be awaited again and again; each await raises
    the next queued error, then returns `result`."""

    def __init__(self, *errors, result="done"):
        self.errors = list(errors)
        self.result = result
        self.awaits = 0

    def __await__(self):
        self.awaits += 1
        if self.errors:
            raise self.errors.pop(0)
        return self.result
        yield  # pragma: no cover - makes this a generator


@pytest.fixture
def sleeps(monkeypatch):
    """Records the back-off waits instead of sleeping them."""
    waits = []

    async def fake_sleep(delay, result=None):
        waits.append(delay)
        return result

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return waits


@pytest.fixture
def retry_records(caplog):
    caplog.set_level(logging.WARNING, logger="mirel_computer_use.retries")
    return lambda: [r for r in caplog.records if r.name == "mirel_computer_use.retries"]


class TestAttempts:
    @pytest.mark.parametrize("preset", PRESETS)
    async def test_cpp_coroutine_retried_until_attempts_run_out(self, preset, sleeps, retry_records):
        error_type, attempts, ranges = PRESETS[preset]
        errors = [error_type(f"failure {n}") for n in range(attempts + 1)]
        flaky = Flaky(*errors)
        log = []
        operation = getattr(retries, preset)()(probe.guarded)
        with pytest.raises(error_type) as info:
            await operation(flaky, log)
        # One run of the C++ body per attempt: its catch block and destructor ran each time.
        assert log == [f"catch:{error_type.__name__}", "dtor"] * attempts
        assert flaky.awaits == attempts
        assert info.value is errors[attempts - 1]
        assert len(sleeps) == attempts - 1
        for wait, (low, high) in zip(sleeps, ranges):
            assert low <= wait <= high
        records = retry_records()
        assert len(records) == attempts - 1
        for record, wait in zip(records, sleeps):
            assert record.levelno == logging.WARNING
            text = record.getMessage()
            assert "mirel_computer_use._bridge_probe.guarded" in text
            logged_wait = float(re.search(r" in ([0-9.]+) seconds", text).group(1))
            assert logged_wait == pytest.approx(wait, abs=0.006)
            assert error_type.__name__ in text and "failure" in text

    @pytest.mark.parametrize("preset", PRESETS)
    async def test_success_after_failures_returns_the_result(self, preset, sleeps, retry_records):
        error_type, attempts, _ = PRESETS[preset]
        flaky = Flaky(*[error_type("transient")] * (attempts - 1), result={"ok": 1})
        # nest(0, aw) is a C++ coroutine that awaits `aw` and returns its result.
        operation = getattr(retries, preset)()(probe.nest)
        assert await operation(0, flaky) == {"ok": 1}
        assert flaky.awaits == attempts
        assert len(retry_records()) == attempts - 1
        assert len(sleeps) == attempts - 1

    async def test_first_success_returns_at_once(self, sleeps, retry_records):
        assert await retries.retry_provision()(probe.echo)(5) == 5
        assert sleeps == [] and retry_records() == []

    async def test_python_coroutine_function(self, sleeps):
        calls = []

        async def upload(key, data=b"", *, overwrite=False):
            calls.append((key, data, overwrite))
            if len(calls) < 3:
                raise ArtifactStoreError("busy")
            return f"s3://bucket/{key}"

        wrapped = retries.retry_artifact()(upload)
        assert await wrapped("k", overwrite=True) == "s3://bucket/k"
        assert calls == [("k", b"", True)] * 3
        assert len(sleeps) == 2

    async def test_last_error_keeps_its_cause(self, sleeps):
        async def fail():
            try:
                raise OSError("socket closed")
            except OSError as e:
                raise DesktopError("click failed") from e

        with pytest.raises(DesktopError) as info:
            await retries.retry_desktop()(fail)()
        assert str(info.value) == "click failed"
        assert isinstance(info.value.__cause__, OSError)

    @pytest.mark.parametrize(
        "preset, error",
        [
            ("retry_provision", SandboxError("not provisioning")),
            ("retry_provision", ConfigError("bad config")),
            ("retry_provision", ValueError("plain")),
            ("retry_artifact", DesktopError("wrong kind")),
            ("retry_desktop", SandboxProvisionError("wrong kind")),
        ],
    )
    async def test_other_errors_are_not_retried(self, preset, error, sleeps, retry_records):
        flaky = Flaky(error)
        log = []
        with pytest.raises(type(error)) as info:
            await getattr(retries, preset)()(probe.guarded)(flaky, log)
        assert info.value is error
        assert flaky.awaits == 1
        assert sleeps == [] and retry_records() == []

    async def test_subclass_of_the_retried_error_is_retried(self, sleeps):
        class SlowProvision(SandboxProvisionError):
            pass

        flaky = Flaky(SlowProvision("slow"))
        assert await retries.retry_provision()(probe.nest)(0, flaky) == "done"
        assert flaky.awaits == 2

    async def test_error_raised_when_called_is_an_attempt_too(self, sleeps):
        calls = []

        def not_async(x):
            calls.append(x)
            raise DesktopError("sync failure")

        with pytest.raises(DesktopError):
            await retries.retry_desktop()(not_async)(1)
        assert calls == [1, 1]


class TestCancellation:
    async def test_cancelling_an_attempt_is_not_retried(self, retry_records):
        log = []
        started = asyncio.Event()

        class Blocking:
            def __await__(self):
                started.set()
                return (yield from asyncio.get_running_loop().create_future().__await__())

        operation = retries.retry_desktop()(probe.guarded)
        task = asyncio.create_task(operation(Blocking(), log))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log == ["catch:CancelledError", "dtor"]
        assert retry_records() == []

    async def test_cancelling_during_the_back_off_stops_retrying(self, monkeypatch):
        sleeping = asyncio.Event()

        async def endless_sleep(delay, result=None):
            sleeping.set()
            await asyncio.get_running_loop().create_future()

        monkeypatch.setattr(asyncio, "sleep", endless_sleep)
        flaky = Flaky(SandboxProvisionError("a"), SandboxProvisionError("b"))
        task = asyncio.create_task(retries.retry_provision()(probe.nest)(0, flaky))
        await sleeping.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert flaky.awaits == 1


class TestWrapper:
    def test_cpp_coroutine_function_keeps_its_introspection(self):
        wrapped = retries.retry_desktop()(probe.signature_probe)
        assert inspect.signature(wrapped) == inspect.signature(probe.signature_probe)
        assert inspect.iscoroutinefunction(wrapped)
        assert asyncio.iscoroutinefunction(wrapped)
        assert wrapped.__name__ == "signature_probe"
        assert wrapped.__qualname__ == "signature_probe"
        assert wrapped.__module__ == "mirel_computer_use._bridge_probe"
        assert wrapped.__doc__ == "Docs."
        assert wrapped.__wrapped__ is probe.signature_probe

    async def test_arguments_pass_through_unchanged(self):
        wrapped = retries.retry_desktop()(probe.signature_probe)
        result = await wrapped(1, 2, "right", 4, 5, mode="m", other=6)
        assert result == await probe.signature_probe(1, 2, "right", 4, 5, mode="m", other=6)
        with pytest.raises(TypeError):
            await wrapped(1)

    def test_python_function_keeps_its_introspection(self):
        async def act(self, x: int, /, y=3, *rest, key, flag=False, **extra) -> str:
            """Acts."""

        act.custom = "kept"
        wrapped = retries.retry_desktop()(act)
        params = inspect.signature(wrapped).parameters
        assert list(params) == ["self", "x", "y", "rest", "key", "flag", "extra"]
        assert params["y"].default == 3 and params["flag"].default is False
        assert params["key"].kind is inspect.Parameter.KEYWORD_ONLY
        assert inspect.iscoroutinefunction(wrapped)
        assert wrapped.__doc__ == "Acts." and wrapped.custom == "kept"
        assert wrapped.__qualname__.endswith("act")

    async def test_binds_as_a_method(self, sleeps):
        class Desktop:
            def __init__(self):
                self.clicks = 0

            @retries.retry_desktop()
            async def click(self, x, y, button="left"):
                self.clicks += 1
                if self.clicks == 1:
                    raise DesktopError("missed")
                return (x, y, button)

        desktop = Desktop()
        assert inspect.iscoroutinefunction(desktop.click)
        assert list(inspect.signature(desktop.click).parameters) == ["x", "y", "button"]
        assert await desktop.click(3, 4) == (3, 4, "left")
        assert desktop.clicks == 2

    async def test_concurrent_calls_count_their_own_attempts(self, sleeps):
        first = Flaky(DesktopError("x"))
        second = Flaky(DesktopError("y"), DesktopError("z"))
        wrapped = retries.retry_desktop()(probe.nest)
        results = await asyncio.gather(wrapped(0, first), wrapped(0, second), return_exceptions=True)
        assert results[0] == "done"
        assert isinstance(results[1], DesktopError) and str(results[1]) == "z"
        assert first.awaits == 2 and second.awaits == 2

    def test_make_retry_parameters(self):
        params = inspect.signature(retries._make_retry).parameters
        assert list(params) == ["error_types", "max_attempts", "initial", "max_wait", "jitter"]
        assert params["jitter"].default == 1.0
        assert all(params[n].kind is inspect.Parameter.KEYWORD_ONLY for n in ["max_attempts", "initial", "max_wait", "jitter"])

    async def test_make_retry_with_several_error_types(self, sleeps):
        decorator = retries._make_retry((KeyError, OSError), max_attempts=5, initial=0.1, max_wait=0.3, jitter=0.0)
        flaky = Flaky(KeyError("a"), OSError("b"), KeyError("c"), OSError("d"), KeyError("e"))
        with pytest.raises(KeyError):
            await decorator(probe.nest)(0, flaky)
        assert flaky.awaits == 5
        assert sleeps == [0.1, 0.2, 0.3, 0.3]

    def test_noop_is_the_identity(self):
        assert retries._noop(probe.noop) is probe.noop

    def test_logger_is_a_plain_child_of_the_package_logger(self):
        assert retries.logger is logging.getLogger("mirel_computer_use.retries")


def test_without_tenacity_every_preset_is_the_identity(run_python):
    out = run_python(
        """
        import asyncio
        from mirel_computer_use.observability import retries
        from mirel_computer_use.errors import DesktopError, SandboxProvisionError, ArtifactStoreError
        calls = []
        async def op():
            calls.append(1)
            raise SandboxProvisionError("down")
        for preset in (retries.retry_provision, retries.retry_artifact, retries.retry_desktop):
            decorator = preset()
            assert decorator is retries._noop, decorator
            assert decorator(op) is op
        try:
            asyncio.run(retries.retry_provision()(op)())
        except SandboxProvisionError:
            pass
        print(len(calls))
        """,
        block=("tenacity",),
    ).stdout
    assert out.strip() == "1"


def _wraps(fn):
    @functools.wraps(fn)
    async def wrapper(*args, **kwargs):
        return await fn(*args, **kwargs)

    return wrapper


# The decorators under test, and a plain functools.wraps wrapper, whose
# classes Python collects, to compare with.
DECORATORS = {**{name: getattr(retries, name)() for name in PRESETS}, "functools.wraps": _wraps}


@pytest.mark.parametrize("decorate", DECORATORS.values(), ids=DECORATORS.keys())
async def test_a_class_whose_decorated_method_calls_super_is_collected(decorate):
    # class -> wrapper -> method -> the __class__ cell of super() -> class
    def make_class():
        class Base:
            async def act(self):
                return "base"

        class Derived(Base):
            @decorate
            async def act(self):
                return await super().act()

        return Derived

    cls = make_class()
    assert await cls().act() == "base"
    classes = [weakref.ref(cls)] + [weakref.ref(make_class()) for _ in range(20)]
    del cls
    gc.collect()
    assert [c for c in classes if c() is not None] == []
