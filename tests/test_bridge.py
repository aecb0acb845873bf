"""The C++/asyncio coroutine bridge, driven through the private test probe."""
import asyncio
import collections.abc
import contextlib
import contextvars
import functools
import gc
import inspect
import io
import pickle
import re
import sys
import threading
import traceback
import warnings
import weakref

import pytest

pytestmark = pytest.mark.usefixtures("no_frame_leak")


@pytest.fixture
def bare_loop():
    """A loop that only makes futures: the test drives coroutines by hand."""
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


async def py_value(value):
    await asyncio.sleep(0)
    return value


async def py_raise(exc):
    await asyncio.sleep(0)
    raise exc


# ---------------------------------------------------------------- asyncio accepts them


def test_is_a_coroutine_for_asyncio(probe):
    coro = probe.echo(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert not isinstance(coro, collections.abc.Iterator)
    finally:
        coro.close()


class IteratesAwait:
    """An awaitable that drives another through its `__await__()` iterator,
    as asyncio's wrapping of awaitables and wrapt's proxies do."""

    def __init__(self, inner):
        self.inner = inner

    def __await__(self):
        return (yield from self.inner.__await__())


@pytest.mark.parametrize("how", ["await", "__await__ iterated"])
async def test_awaited_from_python_either_way(probe, how):
    coro = probe.sleep_then(0.01, "v")

    async def outer():
        return await (coro if how == "await" else IteratesAwait(coro))

    awaiting = outer()
    task = asyncio.create_task(awaiting)
    await asyncio.sleep(0)
    if how == "await":
        # The waiting await holds the coroutine itself, nothing made for it.
        assert awaiting.cr_await is coro
    assert await task == "v"


def test_asyncio_run(probe):
    assert asyncio.run(probe.echo("x")) == "x"
    assert asyncio.run(probe.sleep_then(0, 7)) == 7


async def test_scheduling_primitives(probe):
    assert await probe.echo(1) == 1
    assert await asyncio.create_task(probe.sleep_then(0, 2)) == 2
    assert await asyncio.ensure_future(probe.echo(3)) == 3
    assert await asyncio.gather(probe.echo(4), probe.sleep_then(0.001, 5), py_value(6)) == [4, 5, 6]
    assert await asyncio.wait_for(probe.sleep_then(0, 7), timeout=5) == 7
    async with asyncio.timeout(5):
        assert await probe.sleep_then(0, 8) == 8
    async with asyncio.TaskGroup() as tg:
        t1 = tg.create_task(probe.sleep_then(0, 9))
        t2 = tg.create_task(probe.echo(10))
    assert (t1.result(), t2.result()) == (9, 10)
    done, _ = await asyncio.wait([asyncio.create_task(probe.echo(11))])
    assert done.pop().result() == 11


async def test_task_repr_and_name(probe):
    task = asyncio.create_task(probe.sleep_then(0.001, 1))
    assert "sleep_then" in repr(task)
    assert await task == 1
    coro = probe.echo(1)
    assert coro.__name__ == "echo" and coro.__qualname__ == "echo"
    assert "echo" in repr(coro)
    assert coro.cr_running is False and coro.cr_await is None
    await coro


# ---------------------------------------------------------------- the body runs in the awaiting task


async def test_body_runs_inside_the_awaiting_task(probe):
    async def current():
        return asyncio.current_task(), threading.get_ident()

    threads_before = threading.active_count()
    (task, ident), = await probe.await_all([current()])
    assert task is asyncio.current_task()
    assert ident == threading.get_ident()
    assert threading.active_count() == threads_before
    assert len(asyncio.all_tasks()) == 1


async def test_awaits_any_python_awaitable(probe):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.001, fut.set_result, "fut")
    done = loop.create_future()
    done.set_result("done-fut")
    queue = asyncio.Queue()
    loop.call_later(0.001, queue.put_nowait, "queued")
    event = asyncio.Event()
    loop.call_later(0.001, event.set)
    lock = asyncio.Lock()

    class Custom:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return "custom"

    results = await probe.await_all(
        [
            asyncio.sleep(0, "sleep"),
            fut,
            done,
            py_value("py"),
            probe.sleep_then(0, "cpp"),
            queue.get(),
            event.wait(),
            lock.acquire(),
            Custom(),
            asyncio.create_task(py_value("task")),
        ]
    )
    assert results == ["sleep", "fut", "done-fut", "py", "cpp", "queued", True, True, "custom", "task"]
    assert lock.locked()


async def test_future_completed_from_another_thread(probe):
    assert await probe.thread_future("from-thread") == "from-thread"


@pytest.mark.parametrize(
    "bad, message",
    [
        (42, "object int can't be used in 'await' expression"),
        (iter([1]), "can't be used in 'await' expression"),
    ],
)
async def test_awaiting_a_non_awaitable_raises_in_the_body(probe, bad, message):
    with pytest.raises(TypeError, match=message):
        await probe.await_all([bad])


# ---------------------------------------------------------------- exceptions


@pytest.mark.parametrize("exc_type", [ValueError, KeyError, OSError, KeyboardInterrupt])
async def test_python_error_raised_in_the_body_keeps_its_type(probe, exc_type):
    with pytest.raises(exc_type):
        await probe.raise_error(exc_type, "boom")


async def test_cpp_exception_is_translated(probe):
    with pytest.raises(RuntimeError, match="native failure"):
        await probe.raise_cpp("native failure")


async def test_errors_from_awaited_code_keep_their_traceback(probe):
    async def deep_failure():
        await asyncio.sleep(0)
        raise LookupError("deep")

    with pytest.raises(LookupError) as info:
        await probe.nest(3, deep_failure())
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "deep_failure" in names


async def test_raise_from_chains_the_cause(probe):
    class Wrapped(Exception):
        pass

    with pytest.raises(Wrapped, match="wrapped") as info:
        await probe.wrap_error(py_raise(KeyError("inner")), Wrapped, "wrapped")
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value.__suppress_context__


def test_raise_from_with_a_builtin_type_raises(probe):
    def fail():
        raise KeyError("inner")

    with pytest.raises(RuntimeError, match="^wrapped$") as info:
        probe.wrap_call(fail)
    assert isinstance(info.value.__cause__, KeyError)
    assert probe.wrap_call(lambda: 5) == 5


async def test_ordinary_error_handler_sees_only_exceptions(probe):
    status, exc = await probe.catch_ordinary(py_raise(ValueError("v")))
    assert status == "caught" and isinstance(exc, ValueError)
    assert await probe.catch_ordinary(py_value(3)) == ("ok", 3)
    with pytest.raises(KeyboardInterrupt):
        await probe.catch_ordinary(py_raise(KeyboardInterrupt()))

    task = asyncio.create_task(probe.catch_ordinary(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_stop_iteration_escaping_the_body_becomes_runtime_error(probe):
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        await probe.raise_error(StopIteration, "x")
    assert isinstance(info.value.__cause__, StopIteration)


# ---------------------------------------------------------------- cancellation


async def test_cancellation_reaches_the_body(probe):
    log = []
    task = asyncio.create_task(probe.guarded(asyncio.sleep(10), log))
    await asyncio.sleep(0)
    task.cancel("stop")
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["catch:CancelledError", "dtor"]


async def test_wait_for_timeout_cancels_the_body(probe):
    log = []
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(probe.guarded(asyncio.sleep(10), log), 0.01)
    assert log == ["catch:CancelledError", "dtor"]


async def test_asyncio_timeout_cancels_the_body(probe):
    log = []
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.01):
            await probe.guarded(asyncio.sleep(10), log)
    assert log == ["catch:CancelledError", "dtor"]


async def test_cancellation_through_nested_cpp_coroutines(probe):
    log = []
    task = asyncio.create_task(probe.nest_guarded(5, asyncio.sleep(10), log))
    await asyncio.sleep(0.001)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["dtor"] * 6


async def test_cancelled_task_group_sibling(probe):
    log = []

    async def fail():
        await asyncio.sleep(0.001)
        raise ValueError("sibling failed")

    with pytest.raises(ExceptionGroup) as info:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(probe.guarded(asyncio.sleep(10), log))
            tg.create_task(fail())
    assert info.value.exceptions[0].args == ("sibling failed",)
    assert log == ["catch:CancelledError", "dtor"]


async def test_uncancel_bookkeeping_matches_python(probe):
    # A body that swallows CancelledError must leave the task un-cancelled
    # just like a Python coroutine would (task.cancelling() stays > 0 until
    # uncancel); asyncio.timeout relies on that bookkeeping.
    task = asyncio.create_task(probe.catch_ordinary(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()


# ---------------------------------------------------------------- context variables

var = contextvars.ContextVar("var", default="unset")


async def test_context_variables_flow_like_python(probe):
    async def read():
        return var.get()

    assert await probe.set_var(var, "in-body", read()) == "in-body"
    # The body ran in the caller's context, as a Python coroutine would.
    assert var.get() == "in-body"
    assert await probe.get_var(var) == "in-body"


async def test_context_variables_stay_inside_their_task(probe):
    async def read():
        return var.get()

    var.set("outer")
    assert await asyncio.create_task(probe.set_var(var, "task", read())) == "task"
    assert var.get() == "outer"


# ---------------------------------------------------------------- protocol: same as Python coroutines


async def _py_twin(aw):
    return await aw


def _outcome(fn):
    try:
        return ("value", fn())
    except BaseException as exc:  # noqa: BLE001 - the outcome is what we compare
        return (type(exc).__name__, str(exc))


def _fresh(kind, probe):
    fut = asyncio.Future(loop=asyncio.new_event_loop())
    if kind == "py":
        return _py_twin(fut), fut
    return probe.await_all([fut]), fut


PROTOCOL_CASES = {
    "send non-None first": lambda c: c.send(1),
    "send None then send": lambda c: (c.send(None), c.send(None)),
    "throw into fresh": lambda c: c.throw(ValueError("t")),
    "throw class into fresh": lambda c: c.throw(ValueError),
    "throw non-exception": lambda c: c.throw(42),
    "throw instance with value": lambda c: c.throw(ValueError("a"), "b"),
    "close fresh then send": lambda c: (c.close(), c.send(None)),
    "close twice": lambda c: (c.close(), c.close()),
    "start, throw": lambda c: (c.send(None), c.throw(KeyError("k"))),
    "start, close, send": lambda c: (c.send(None), c.close(), c.send(None)),
    "start, close": lambda c: (c.send(None), c.close()),
}


@pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature:DeprecationWarning")
@pytest.mark.parametrize("case", PROTOCOL_CASES)
def test_manual_driving_matches_python(probe, case):
    results = {}
    for kind in ("py", "cpp"):
        coro, fut = _fresh(kind, probe)
        outcome = _outcome(lambda: PROTOCOL_CASES[case](coro))
        if outcome[0] == "value":
            outcome = ("value", None)  # yielded futures differ by identity only
        results[kind] = outcome
        coro.close()
        fut.get_loop().close()
    assert results["cpp"] == results["py"]


def test_finished_coroutine_cannot_be_reused(probe):
    coro = probe.echo(5)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == 5
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


async def test_concurrent_second_await_is_refused(probe):
    coro = probe.sleep_then(0.01, 1)
    task = asyncio.create_task(coro)
    await asyncio.sleep(0)

    async def second():
        return await coro

    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        await second()
    assert await task == 1


@pytest.mark.parametrize("awaiter", ["python", "cpp"])
async def test_a_python_coroutine_awaited_by_another_task_is_refused(probe, awaiter):
    release = asyncio.Event()

    async def inner():
        await release.wait()
        return "inner"

    shared = inner()

    async def first():
        return await shared

    async def python_second():
        return await shared

    task = asyncio.create_task(first())
    await asyncio.sleep(0)  # `shared` is now suspended inside `task`
    second = python_second() if awaiter == "python" else probe.nest(0, shared)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        async with asyncio.timeout(5):  # a second awaiter would wait on `release` for ever
            await second
    release.set()
    assert await task == "inner"


@pytest.mark.parametrize("kind", ["python", "cpp"])
async def test_inspect_reads_the_coroutine_state(probe, kind):
    seen = []
    outer = []
    release = asyncio.Event()

    async def body():
        seen.append(inspect.getcoroutinestate(outer[0]))
        await release.wait()
        return "v"

    async def py_outer(aw):
        return await aw

    outer.append(py_outer(body()) if kind == "python" else probe.nest(0, body()))
    coro = outer[0]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    task = asyncio.create_task(coro)
    await asyncio.sleep(0)
    assert seen == [inspect.CORO_RUNNING]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    # Stack listings of the task name the function and do not fail.
    assert [f.f_code.co_name for f in task.get_stack()] == ["py_outer" if kind == "python" else "nest"]
    task.print_stack(file=io.StringIO())
    release.set()
    assert await task == "v"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_frame is None and task.get_stack() == []

    fresh = py_value(1) if kind == "python" else probe.echo(1)
    fresh.close()
    assert inspect.getcoroutinestate(fresh) == inspect.CORO_CLOSED


def test_never_awaited_warns_with_the_name(probe):
    with pytest.warns(RuntimeWarning, match="coroutine 'sleep_then' was never awaited"):
        coro = probe.sleep_then(0, 1)
        del coro
        gc.collect()


def test_closed_fresh_coroutine_does_not_warn(probe):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = probe.echo(1)
        coro.close()
        del coro


class _LoggingAwaitable:
    """An awaitable whose iterator records close() and throw()."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return None  # a bare yield: the task reschedules

    def send(self, value):
        return None

    def throw(self, exc):
        self.log.append(f"delegate-throw:{type(exc).__name__}")
        raise exc

    def close(self):
        self.log.append("delegate-close")


def test_close_closes_the_delegate_then_the_body(probe):
    log = []
    coro = probe.guarded(_LoggingAwaitable(log), log)
    assert coro.send(None) is None
    coro.close()
    assert log == ["delegate-close", "catch:GeneratorExit", "dtor"]


def test_throw_goes_through_the_delegate(probe):
    log = []
    coro = probe.guarded(_LoggingAwaitable(log), log)
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    assert log == ["delegate-throw:KeyError", "catch:KeyError", "dtor"]


def test_dropping_a_suspended_coroutine_finalises_it(probe, bare_loop):
    log = []
    fut = bare_loop.create_future()
    coro = probe.guarded(fut, log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["catch:GeneratorExit", "dtor"]


def test_body_that_ignores_generator_exit(probe, bare_loop):
    first, second = bare_loop.create_future(), bare_loop.create_future()
    coro = probe.ignore_exit(first, second)
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    # It is still suspended on the second await; tearing it down must not crash.
    second.set_result(None)
    with pytest.raises(StopIteration):
        coro.send(None)


class _Forever:
    """Awaitable whose iterator (a new object per await) never finishes."""

    class Iter:
        def __iter__(self):
            return self

        def __next__(self):
            return None

        def send(self, value):
            return None

        def throw(self, exc):
            raise exc

    def __await__(self):
        return self.Iter()


def test_a_resurrected_coroutine_stays_collectable(probe, bare_loop, monkeypatch):
    # The finalizer's close() fails (the body ignores GeneratorExit and awaits
    # again), so the coroutine reaches sys.unraisablehook, which keeps it.
    kept = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: kept.append(unraisable.object))
    coro = probe.ignore_exit(bare_loop.create_future(), _Forever())
    coro.send(None)
    alive = weakref.ref(coro)
    del coro
    gc.collect()
    assert kept and kept[0] is alive()
    # A cycle through the resurrected coroutine: coro -> awaited iterator -> coro.
    kept[0].cr_await.back = kept[0]
    kept.clear()
    gc.collect()
    assert alive() is None


async def _py_await(aw):
    return await aw


def _step_by_hand(coro, fut, steps):
    """Runs `steps` on a coroutine suspended (or not yet started) on `fut`:
    what each step gave, as comparable text."""
    seen = []
    for step in steps:
        try:
            if step == "send":
                got = coro.send(None)
                seen.append(("yielded", got is fut, fut._asyncio_future_blocking))
                continue
            if step == "throw":
                coro.throw(ValueError("thrown"))
            elif step == "unblock":
                fut._asyncio_future_blocking = False
                continue
            else:
                step(fut)
                continue
        except StopIteration as stop:
            seen.append(("returned", stop.value))
        except BaseException as error:  # noqa: BLE001 - the outcome is what is compared
            seen.append(("raised", type(error).__name__, str(error)))
        seen.append(("future", fut.done() and not fut.cancelled() and fut.exception() is None, fut.cancelled()))
    return seen


@pytest.mark.parametrize(
    "steps",
    [
        ["send", lambda f: f.set_result(5), "send"],
        [lambda f: f.set_result(5), "send"],
        ["send", lambda f: f.set_exception(KeyError("k")), "send"],
        ["send", lambda f: f.cancel(), "send"],
        ["send", "throw"],
        ["send", "send"],
        ["send", "unblock", "send", lambda f: f.set_result(1), "send"],
    ],
    ids=["result", "done-before", "error", "cancelled", "thrown-in", "resumed-pending", "taken-again"],
)
def test_an_awaited_asyncio_future_behaves_as_in_a_python_body(probe, bare_loop, steps):
    # A C++ body awaits asyncio's own futures without their iterator; every
    # way a driver can step it must give what a Python body gives.
    outcomes = []
    for make in (lambda f: probe.nest(0, f), _py_await):
        fut = bare_loop.create_future()
        outcomes.append(_step_by_hand(make(fut), fut, steps))
    assert outcomes[0] == outcomes[1]


async def test_a_task_awaited_from_cpp_gives_its_outcome(probe):
    async def later(value):
        await asyncio.sleep(0)
        return value

    task = asyncio.ensure_future(later("done"))
    assert await probe.nest(0, task) == "done"
    failing = asyncio.ensure_future(py_raise(KeyError("k")))
    with pytest.raises(KeyError):
        await probe.nest(0, failing)


def test_unreachable_suspended_cycle_is_collected(probe, bare_loop):
    log = []
    fut = bare_loop.create_future()
    coro = probe.guarded(fut, log)
    coro.send(None)
    fut.add_done_callback(lambda _f, c=coro: c)  # fut -> callback -> coro -> fut
    del coro, fut
    gc.collect()
    assert log == ["catch:GeneratorExit", "dtor"]


def _end_many(probe, count=1200):
    """Runs `count` coroutines to their end, so that the objects later ones
    get have served earlier ones (more than are kept for reuse)."""
    ended = [probe.echo(i) for i in range(count)]
    for coro in ended:
        with pytest.raises(StopIteration):
            coro.send(None)
    del ended


@pytest.mark.parametrize("objects", ["new", "reused"])
def test_finalisation_is_the_same_for_reused_coroutine_objects(probe, bare_loop, objects):
    # A coroutine object that served an ended coroutine is handed out again;
    # the collector's finalizer still runs for the next body it carries:
    # never awaited, dropped while suspended, unreachable in a cycle.
    if objects == "reused":
        _end_many(probe)
    with pytest.warns(RuntimeWarning, match="coroutine 'sleep_then' was never awaited"):
        coro = probe.sleep_then(0, 1)
        del coro
        gc.collect()

    log = []
    coro = probe.guarded(bare_loop.create_future(), log)
    assert coro.__qualname__ == "guarded" and coro.cr_frame is not None
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["catch:GeneratorExit", "dtor"]

    # Finalized by the collector (a cycle), then the objects go on serving.
    for round in range(3):
        log = []
        fut = bare_loop.create_future()
        coro = probe.guarded(fut, log)
        coro.send(None)
        alive = weakref.ref(coro)
        fut.add_done_callback(lambda _f, c=coro: c)  # fut -> callback -> coro -> fut
        del coro, fut
        gc.collect()
        assert log == ["catch:GeneratorExit", "dtor"] and alive() is None, round
        _end_many(probe, 50)


async def test_deep_await_chains_raise_recursion_error(probe):
    assert await probe.nest(50, py_value("bottom")) == "bottom"
    bottom = py_value("bottom")
    with pytest.raises(RecursionError):
        await probe.nest(100_000, bottom)
    bottom.close()


def _doc_set(probe, obj):
    fn = probe.new_echo_function()
    fn.__doc__ = obj
    return fn


def _default_after_signature(probe, obj):
    fn = probe.function_with_default(obj)
    inspect.signature(fn)  # kept by the function, and holds the default
    return fn


def _annotated(probe, obj):
    fn = probe.new_echo_function()
    fn.__annotations__ = {"value": obj}
    return fn


# How a C++ function comes to hold the object that refers back to it.
_HOLDING = {
    "bound by partial": lambda probe, obj: probe.function_holding(obj),
    "default": lambda probe, obj: probe.function_with_default(obj),
    "default, signature read": _default_after_signature,
    "__doc__": _doc_set,
    "__annotations__": _annotated,
}


@pytest.mark.parametrize("make", _HOLDING.values(), ids=_HOLDING.keys())
def test_a_cycle_through_a_cpp_function_is_collected(probe, make):
    class Node:
        pass

    node = Node()
    node.fn = make(probe, node)
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is None


def test_a_function_bound_by_partial_gives_its_object(probe):
    obj = object()
    fn = probe.function_holding(obj)
    assert fn() is obj
    assert str(inspect.signature(fn)) == "()"
    assert probe.function_with_default(obj)() is obj


# ---------------------------------------------------------------- leaks


async def test_many_awaits_leak_nothing(probe):
    sentinel = object()
    refs = sys.getrefcount(sentinel)
    for _ in range(1000):  # warm caches
        await probe.echo(sentinel)
    gc.collect()
    objects = len(gc.get_objects())
    for _ in range(100_000):
        await probe.echo(sentinel)
    await probe.sleep_loop(1000)
    gc.collect()
    assert sys.getrefcount(sentinel) == refs
    assert len(gc.get_objects()) <= objects + 50


async def test_errors_leak_nothing(probe):
    sentinel = ValueError("x")
    refs = sys.getrefcount(sentinel)
    for _ in range(2000):
        with pytest.raises(ValueError):
            await probe.await_all([py_raise(sentinel)])
    sentinel.__traceback__ = None
    gc.collect()
    assert sys.getrefcount(sentinel) == refs


# ---------------------------------------------------------------- async iterators and context managers


async def test_async_iterator_with_cpp_body(probe):
    assert [i async for i in probe.Counter(3)] == [0, 1, 2]
    assert [i async for i in probe.Counter(0)] == []


async def test_cpp_body_consumes_python_async_iterator(probe):
    async def gen():
        for i in range(5):
            await asyncio.sleep(0)
            yield i

    assert await probe.async_sum(gen()) == 10
    assert await probe.async_sum(probe.Counter(4)) == 6


@pytest.mark.parametrize(
    "body, expect_log, expect_raise",
    [
        (None, ["enter", "exit"], None),
        (ValueError("suppressed"), ["enter", "exit:ValueError"], None),
        (KeyError("k"), ["enter", "exit:KeyError"], KeyError),
    ],
)
async def test_async_context_manager_with_cpp_body(probe, body, expect_log, expect_raise):
    log = []
    ctx = contextlib.nullcontext() if expect_raise is None else pytest.raises(expect_raise)
    with ctx:
        async with probe.Resource(log) as res:
            assert isinstance(res, probe.Resource)
            if body is not None:
                raise body
    assert log == expect_log


async def test_cpp_body_drives_python_context_manager(probe):
    log = []

    @contextlib.asynccontextmanager
    async def cm():
        log.append("in")
        try:
            yield "value"
        finally:
            log.append("out")

    assert await probe.use_context(cm(), py_value(None)) == "value"
    with pytest.raises(KeyError):
        await probe.use_context(cm(), py_raise(KeyError("k")))
    assert log == ["in", "out", "in", "out"]


# ---------------------------------------------------------------- introspection


def test_signature_and_coroutine_function_checks(probe):
    fn = probe.signature_probe
    assert str(inspect.signature(fn)) == "(x, y, button='left', *rest, mode, flag=False, **extra)"
    assert inspect.iscoroutinefunction(fn)
    assert asyncio.iscoroutinefunction(fn)
    assert fn.__name__ == "signature_probe" and fn.__qualname__ == "signature_probe"
    assert fn.__module__ == "mirel_computer_use._bridge_probe"
    assert fn.__doc__ == "Docs."
    assert not inspect.iscoroutinefunction(probe.live_frames)
    assert str(inspect.signature(probe.live_frames)) == "()"


def test_bound_methods_introspect_like_async_def(probe):
    class Impl(probe.ProbeBase):
        async def act(self, x):
            return x

    method = Impl().run
    assert inspect.ismethod(method)
    assert inspect.iscoroutinefunction(method)
    assert asyncio.iscoroutinefunction(method)
    assert str(inspect.signature(method)) == "(x, times=1)"
    inspect.signature(method).bind(x=1, times=2)
    with pytest.raises(TypeError):
        inspect.signature(method).bind(1, 2, 3)
    assert probe.ProbeBase.run.__qualname__ == "ProbeBase.run"


def test_wrapping_with_functools_keeps_introspection(probe):
    @functools.wraps(probe.sleep_then)
    async def wrapper(*args, **kwargs):
        return await probe.sleep_then(*args, **kwargs)

    assert wrapper.__name__ == "sleep_then"
    assert str(inspect.signature(wrapper)) == "(delay, value=None)"


async def test_update_wrapper_onto_a_cpp_function(probe):
    async def documented(value: int) -> int:
        """Documented."""

    fn = functools.update_wrapper(probe.new_echo_function(), documented)
    assert fn.__name__ == "documented" and fn.__doc__ == "Documented."
    assert fn.__annotations__ == {"value": int, "return": int}
    assert fn.__wrapped__ is documented
    assert await fn(5) == 5
    with pytest.raises(TypeError):
        fn.__annotations__ = 3


def _py_signature_probe(x, y, button="left", *rest, mode, flag=False, **extra):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((1, 2), {}),
        ((1,), {"x": 2, "mode": 0}),
        ((1, 2), {"mode": 0, "y": 3}),
    ],
)
def test_argument_errors_match_python(probe, args, kwargs):
    with pytest.raises(TypeError) as theirs:
        _py_signature_probe(*args, **kwargs)
    with pytest.raises(TypeError) as ours:
        probe.signature_probe(*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace("_py_signature_probe", "signature_probe")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.echo(), "echo() missing 1 required positional argument: 'value'"),
        (lambda p: p.echo(1, 2), "echo() takes 1 positional argument but 2 were given"),
        (lambda p: p.echo(1, other=2), "echo() got an unexpected keyword argument 'other'"),
        (lambda p: p.sleep_then(1, 2, 3), "sleep_then() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_argument_error_messages(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe)
    assert str(info.value) == message


async def test_arguments_bind_like_python(probe):
    assert await probe.signature_probe(1, 2, mode="m") == (1, 2, "left", (), "m", False, {})
    assert await probe.signature_probe(1, 2, "right", 4, 5, mode="m", flag=True, z=9) == (
        1, 2, "right", (4, 5), "m", True, {"z": 9},
    )
    assert await probe.signature_probe(y=2, x=1, mode=None) == (1, 2, "left", (), None, False, {})


# ---------------------------------------------------------------- classes built from C++


def test_abstract_base_refuses_instantiation(probe):
    with pytest.raises(TypeError, match="abstract"):
        probe.ProbeBase()

    class Partial(probe.ProbeBase):
        pass

    with pytest.raises(TypeError, match="act"):
        Partial()
    assert probe.ProbeBase.__abstractmethods__ == frozenset({"act"})


async def test_default_methods_dispatch_through_attribute_lookup(probe):
    calls = []

    class Impl(probe.ProbeBase):
        async def act(self, x):
            calls.append(x)
            await asyncio.sleep(0)
            return x * 2

    assert await Impl().run(3, times=2) == [6, 6]
    assert calls == [3, 3]

    class Overridden(Impl):
        async def run(self, x, times=1):
            return ["python", await super().run(x, times)]

    assert await Overridden().run(1) == ["python", [2]]

    inst = Impl()
    inst.act = lambda x: py_value(-x)  # even an instance attribute wins
    assert await inst.run(4) == [-4]


async def test_abstract_body_reached_through_super(probe):
    class Impl(probe.ProbeBase):
        async def act(self, x):
            return await super().act(x)

    with pytest.raises(NotImplementedError):
        await Impl().run(1)


def test_classes_and_functions_pickle_by_reference(probe):
    assert pickle.loads(pickle.dumps(probe.Counter)) is probe.Counter


# ---------------------------------------------------------------- checked declarations


def test_typed_parameters_convert_like_python(probe):
    class Index:
        def __index__(self):
            return 7

    assert probe.typed("t", 3) == ("t", 3, 0.5, False, {}, ())
    assert probe.typed("é", True, 2, [1], {"k": 1}, 4, 5) == ("é", 1, 2.0, True, {"k": 1}, (4, 5))
    assert probe.typed(number=Index(), text="x", flag="") == ("x", 7, 0.5, False, {}, ())
    assert str(inspect.signature(probe.typed)) == "(text, number, real=0.5, flag=False, mapping={}, *rest)"


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((b"t", 1), TypeError, "typed() argument 'text' must be str, not bytes"),
        (("t", 1.5), TypeError, "typed() argument 'number' must be int, not float"),
        (("t", "1"), TypeError, "typed() argument 'number' must be int, not str"),
        (("t", 1, "x"), TypeError, "typed() argument 'real' must be a real number, not str"),
        (("t", 1, 0.5, False, []), TypeError, "typed() argument 'mapping' must be dict, not list"),
        ((1, "x"), TypeError, "typed() argument 'text' must be str, not int"),  # the first wrong one
        (("t", 2**70), OverflowError, None),
    ],
)
def test_typed_parameters_refuse_wrong_arguments(probe, args, error, message):
    with pytest.raises(error) as info:
        probe.typed(*args)
    if message:
        assert str(info.value) == message


async def test_typed_coroutine_arguments_fail_at_the_call(probe):
    assert await probe.typed_async("a", 2) == ("a", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine is made, so none goes unawaited
        with pytest.raises(TypeError, match=r"^typed_async\(\) argument 'text' must be str, not int$"):
            probe.typed_async(1, 2)


def test_reading_past_the_declared_arguments_is_an_error(probe):
    with pytest.raises(SystemError, match=r"^the body of read_past_end\(\) reads argument 3 but declares only 1$"):
        probe.read_past_end(1)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("duplicate", "duplicate parameter 'a' in bad"),
        ("after_varkw", "parameter after **kw in bad"),
        ("two_varargs", "*b after *args or a keyword-only parameter in bad"),
        ("default_order", "parameter without default after one with a default in bad"),
    ],
)
def test_declarations_python_would_refuse_fail_when_made(probe, kind, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        probe.bad_declaration(kind)


@pytest.mark.parametrize(
    "kind, problem",
    [
        ("all listed", None),
        ("one unlisted", r"OneUnlisted: field 3 \(dict\) is not in held_objects\(\)"),
        ("one twice", r"OneTwice: field 1 \(object\) is in held_objects\(\) more than once"),
        ("nested unlisted", r"NestedUnlisted: field 2 \(std::unique_ptr<mrcu::Members.*\) is not in held_objects\(\)"),
    ],
)
def test_members_structs_are_checked_against_their_held_objects(probe, kind, problem):
    found = probe.members_problems(kind)
    if problem is None:
        assert found == ""
    else:
        assert re.search(problem, found), found


def test_a_debug_build_stops_at_a_members_struct_that_leaves_a_field_out(probe, tmp_path):
    # Made through a native class, as every members struct is: the check
    # runs when the first struct of its type is made, before anything could
    # hide a Python object from the collector.
    import resource
    import subprocess

    if not probe.debug_build:
        pytest.skip("the members check is part of debug builds")
    made = subprocess.run(
        [sys.executable, "-c", "from mirel_computer_use import _bridge_probe as p; p.UnlistedMembers(); print('made')"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)),
    )
    assert made.returncode != 0 and "made" not in made.stdout
    assert "Fatal Python error" in made.stderr
    assert "OneUnlisted: field 3 (dict) is not in held_objects()" in made.stderr


async def test_checked_class_members(probe):
    W = probe.Widget
    w = W.make("t")
    assert type(w) is W and w.tag == "t"
    assert await w.act(1) == ("t", 1)
    assert inspect.iscoroutinefunction(w.act) and str(inspect.signature(w.act)) == "(x)"
    assert W.act.__qualname__ == "Widget.act" and W.act.__doc__ == "Acts."
    assert W.act.decorated is True
    assert w.label == "widget:t" and W.label.__doc__ == "The label."
    with pytest.raises(AttributeError):
        w.label = "other"
    assert W.twice(4) == 8 and w.twice(5) == 10
    assert W.answer() == 42 and str(inspect.signature(W.answer)) == "()"
    assert str(inspect.signature(W.make)) == "(tag)" and W.make.__qualname__ == "Widget.make"


# ---------------------------------------------------------------- awaiting with a result


async def test_try_await_gives_the_value_or_the_ordinary_error(probe):
    assert await probe.try_result(py_value(3)) == ("ok", 3)
    assert await probe.try_result(probe.echo(5)) == ("ok", 5)
    err = ValueError("v")
    assert await probe.try_result(py_raise(err)) == ("error", err)
    status, exc = await probe.try_result(probe.raise_cpp("native"))
    assert status == "error" and type(exc) is RuntimeError and str(exc) == "native"


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
async def test_try_await_passes_non_ordinary_errors(probe, exc_type):
    with pytest.raises(exc_type):
        await probe.try_result(py_raise(exc_type()))


async def test_try_await_passes_cancellation(probe):
    task = asyncio.create_task(probe.try_result(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_outcome_value_reraises_unchanged(probe):
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        await probe.try_value(py_raise(err))
    assert info.value is err
    assert "py_raise" in "".join(traceback.format_tb(info.value.__traceback__))
    assert await probe.try_value(py_value(4)) == 4


@pytest.mark.parametrize(
    ("question", "answer"),
    [("ok", RuntimeError), ("bool", RuntimeError), ("value", RuntimeError), ("rethrow", SystemError),
     ("error", False), ("matches", False), ("none", (True, None))],
)
def test_an_empty_outcome_is_never_read_as_a_success(probe, question, answer):
    # A slot still to be filled: asking whether it succeeded is a bug, not a yes.
    if isinstance(answer, type):
        with pytest.raises(answer):
            probe.read_empty_outcome(question)
    else:
        assert probe.read_empty_outcome(question) == answer


async def test_outcome_matches_and_raise_from(probe):
    assert await probe.try_wrap(py_value(1), LookupError, "m") == 1
    assert await probe.try_wrap(py_raise(KeyError("k")), LookupError, "m") == "already KeyError"
    with pytest.raises(RuntimeError, match="^wrapped$") as info:
        await probe.try_wrap(py_raise(KeyError("k")), RuntimeError, "wrapped")
    assert isinstance(info.value.__cause__, KeyError)


async def test_outcome_of_cleans_up_however_the_await_ended(probe):
    log = []
    assert await probe.outcome_then(py_value(1), py_value(None), log) == 1
    assert log == ["ok", "cleaned"]

    log.clear()
    with pytest.raises(ValueError):
        await probe.outcome_then(py_raise(ValueError()), py_value(None), log)
    assert log == ["ValueError", "cleaned"]

    log.clear()
    task = asyncio.create_task(probe.outcome_then(asyncio.sleep(10), asyncio.sleep(0), log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["CancelledError", "cleaned"]


def test_outcome_of_lets_generator_exit_through_at_once(probe, bare_loop):
    log = []
    cleanup = bare_loop.create_future()
    coro = probe.outcome_then(_LoggingAwaitable(log), cleanup, log)
    coro.send(None)
    coro.close()
    assert log == ["delegate-close"]


async def _py_loop_turns(turns, log):
    # The Python twin of probe.loop_turns: the same turns through sleep(0).
    for _ in range(turns):
        try:
            await asyncio.sleep(0)
        except GeneratorExit:
            raise
        except BaseException as exc:
            log.append(type(exc).__name__)
            raise
        log.append("turn")
    return turns


LOOP_TURN_CASES = {
    "two turns": lambda c: [c.send(None), c.send(None), c.send(None)],
    "a sent value is dropped": lambda c: [c.send(None), c.send(7), c.send(None)],
    "throw in a turn": lambda c: [c.send(None), c.throw(ValueError("thrown"))],
    "close in a turn": lambda c: [c.send(None), c.close(), c.send(None)],
    "close after a turn": lambda c: [c.send(None), c.send(None), c.close()],
}


@pytest.mark.parametrize("case", LOOP_TURN_CASES)
def test_a_loop_turn_is_driven_like_sleep_zero(probe, case):
    # The native turn yields None with nothing awaited, as sleep(0)'s bare
    # yield does, and answers send, throw and close the same way.
    results = {}
    for kind, make in (("py", _py_loop_turns), ("cpp", probe.loop_turns)):
        log = []
        coro = make(2, log)
        results[kind] = (_outcome(lambda: LOOP_TURN_CASES[case](coro)), log)
        coro.close()
    assert results["cpp"] == results["py"]


async def _turns_beside_a_sibling(make, cancel_after):
    order = []

    async def sibling():
        for i in range(3):
            order.append(f"sibling {i}")
            await asyncio.sleep(0)

    turns = asyncio.create_task(make(3, order))
    other = asyncio.create_task(sibling())
    for _ in range(cancel_after):
        await asyncio.sleep(0)
    turns.cancel()
    outcome = await asyncio.gather(turns, other, return_exceptions=True)
    return order, [type(r).__name__ if isinstance(r, BaseException) else r for r in outcome]


@pytest.mark.parametrize("cancel_after", [0, 1, 2, 5])
async def test_a_loop_turn_takes_one_turn_and_sees_a_cancellation(probe, cancel_after):
    expected = await asyncio.wait_for(_turns_beside_a_sibling(_py_loop_turns, cancel_after), 5)
    assert await asyncio.wait_for(_turns_beside_a_sibling(probe.loop_turns, cancel_after), 5) == expected


async def test_wait_through_lets_several_waits_watch_one_task(probe):
    # Each wait wakes from its own done callback: a second wait on the same
    # task is neither refused nor robbed of its wake-up by the first, a
    # cancelled wait goes on waiting and hands the cancellation back, and a
    # wait that ends (here at its deadline) leaves no callback on the task.
    release = asyncio.Event()

    async def work():
        await release.wait()

    def callbacks():
        return len(task._callbacks or ())

    task = asyncio.create_task(work())
    await asyncio.sleep(0)
    before = callbacks()
    first = asyncio.create_task(probe.wait_through(task, 60.0))
    second = asyncio.create_task(probe.wait_through(task, 60.0))
    assert await asyncio.wait_for(probe.wait_through(task, 0.05), 5) == (False, None)
    assert callbacks() == before + 2
    first.cancel()
    await asyncio.sleep(0.01)
    assert not first.done() and not second.done()
    assert callbacks() == before + 2
    release.set()
    (done_1, interrupted_1), (done_2, interrupted_2) = await asyncio.wait_for(asyncio.gather(first, second), 5)
    assert done_1 and isinstance(interrupted_1, asyncio.CancelledError)
    assert done_2 and interrupted_2 is None
    assert await asyncio.wait_for(probe.wait_through(task, 60.0), 5) == (True, None)


async def test_run_to_end_finishes_the_step_before_the_cancellation_goes_on(probe):
    release = asyncio.Event()
    log = []

    async def step():
        log.append("started")
        await release.wait()
        log.append("finished")
        return "done"

    task = asyncio.create_task(probe.run_to_end(step(), lambda: log.append("interrupted")))
    await asyncio.sleep(0)
    for _ in range(3):  # repeated cancellations do not cut the step short either
        task.cancel()
        await asyncio.sleep(0)
    assert not task.done() and log == ["started", "interrupted"]
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["started", "interrupted", "finished"]


async def test_run_to_end_gives_the_steps_value_or_error(probe):
    assert await probe.run_to_end(py_value(3)) == 3
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        await probe.run_to_end(py_raise(err))
    assert info.value is err


# ---------------------------------------------------------------- with / async with


class _Manager:
    """Logs entering and leaving; leaving suppresses the error or raises
    `exit_error` (an exception, or a function that raises)."""

    def __init__(self, log, suppress=False, exit_error=None):
        self.log, self.suppress, self.exit_error = log, suppress, exit_error

    def __enter__(self):
        self.log.append("enter")
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type.__name__ if exc_type else None, str(exc) if exc else None))
        if isinstance(self.exit_error, BaseException):
            raise self.exit_error
        if self.exit_error:
            self.exit_error()
        return self.suppress


class _AsyncManager(_Manager):
    async def __aenter__(self):
        return self.__enter__()

    async def __aexit__(self, exc_type, exc, tb):
        return self.__exit__(exc_type, exc, tb)


def _drive(coro):
    """Runs a probe step that suspends once (its sleep(0)) by hand, so that
    KeyboardInterrupt and SystemExit do not go through an event loop."""
    assert coro.send(None) is None
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the step did not end")


# The three ways a C++ body runs inside a context manager: (run(probe, cm,
# log, error), manager class, what the body returns). Each body logs "body",
# then raises `error` unless it is None. The steps of with_scope and
# async_with start inside the manager: "enter" comes before "body".
_WITH_FORMS = {
    "sync_with": (lambda probe, cm, log, error: probe.sync_with_probe(cm, log, error), _Manager, ("body", "entered")),
    "with_scope": (lambda probe, cm, log, error: _drive(probe.scope_step(cm, log, 5, error)), _Manager, ("body", 5)),
    "async_with": (lambda probe, cm, log, error: _drive(probe.async_with_step(cm, log, 5, error)), _AsyncManager, ("body", 5)),
}

# (body's error, leaving suppresses, leaving's error, outcome): the outcome
# is the error type raised, "result" for the body's result, None when the
# body's error is suppressed.
_LEAVING = {
    "ok": (None, False, None, "result"),
    "body fails": (ValueError, False, None, ValueError),
    "suppressed": (ValueError, True, None, None),
    "leaving fails": (None, False, RuntimeError, RuntimeError),
    "leaving fails after the body": (ValueError, False, RuntimeError, RuntimeError),
    "leaving fails after an interrupt": (KeyboardInterrupt, False, RuntimeError, RuntimeError),
    "interrupted while leaving": (ValueError, False, KeyboardInterrupt, KeyboardInterrupt),
    "exit while leaving": (ValueError, False, SystemExit, SystemExit),
}


@pytest.mark.parametrize("form", _WITH_FORMS)
@pytest.mark.parametrize("body_type, suppress, exit_type, outcome", _LEAVING.values(), ids=_LEAVING.keys())
def test_leaving_a_context_manager(probe, form, body_type, suppress, exit_type, outcome):
    run, manager, result = _WITH_FORMS[form]
    body_error = body_type("b") if body_type else None
    exit_error = exit_type("x") if exit_type else None
    log = []
    cm = manager(log, suppress, exit_error)
    if isinstance(outcome, type):
        with pytest.raises(outcome) as raised:
            run(probe, cm, log, body_error)
        # An error raised while leaving goes on, with the body's as its
        # context, as Python's with statement chains them.
        assert raised.value is (exit_error or body_error)
        assert raised.value.__context__ is (body_error if exit_error else None)
    else:
        assert run(probe, cm, log, body_error) == (result if outcome == "result" else None)
    seen = (body_type.__name__, "b") if body_type else (None, None)
    assert log == ["enter", "body", ("exit", *seen)]


def _context_chain(error):
    chain = [error]
    while chain[-1].__context__ is not None and len(chain) < 5:
        chain.append(chain[-1].__context__)
    return chain


@pytest.mark.parametrize("form", _WITH_FORMS)
def test_an_error_of_leaving_is_chained_to_the_body_s_as_in_python(probe, form):
    run, manager, _ = _WITH_FORMS[form]
    # Leaving fails while it handles an error of its own: the body's error
    # ends the chain, after that one.
    body, inner, outer = ValueError("b"), LookupError("inner"), RuntimeError("outer")

    def fail_while_handling():
        try:
            raise inner
        except LookupError:
            raise outer

    with pytest.raises(RuntimeError):
        run(probe, manager([], exit_error=fail_while_handling), [], body)
    assert _context_chain(outer) == [outer, inner, body]

    # Leaving raises the body's own error: no context of itself.
    body = ValueError("b")

    def reraise():
        raise body

    with pytest.raises(ValueError) as raised:
        run(probe, manager([], exit_error=reraise), [], body)
    assert raised.value is body and body.__context__ is None

    # The body's error came from the one leaving raises: chained the other
    # way round, and the cycle is cut as Python cuts it.
    first = RuntimeError("first")
    body = ValueError("b")
    body.__context__ = first
    with pytest.raises(RuntimeError):
        run(probe, manager([], exit_error=first), [], body)
    assert _context_chain(first) == [first, body]


def test_sync_with_hands_a_cpp_exception_to_exit(probe):
    log = []
    with pytest.raises(RuntimeError, match="^native failure$"):
        probe.sync_with_cpp_error(_Manager(log))
    assert log == ["enter", ("exit", "RuntimeError", "native failure")]


def test_sync_with_a_lock(probe):
    lock = threading.Lock()
    assert probe.sync_with_probe(lock, []) == ("body", True)
    assert not lock.locked()


async def test_with_scope_sees_the_cancellation_and_lets_it_pass(probe):
    log = []
    never = asyncio.get_running_loop().create_future()
    task = asyncio.ensure_future(probe.scope_await(_Manager(log), never))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["enter", ("exit", "CancelledError", "")]


def test_with_scope_leaves_on_close(probe, no_frame_leak):
    log = []
    coro = probe.scope_step(_Manager(log), log, 5)
    coro.send(None)  # suspended in the step's sleep
    coro.close()
    assert log == ["enter", "body", ("exit", "GeneratorExit", "")]


async def test_async_with_passes_arguments(probe):
    log = []
    res = probe.Resource(log)
    assert await probe.async_with_pair(res, 5) == (res, 5)
    assert log == ["enter", "exit"]
    lock = asyncio.Lock()
    assert await probe.async_with_value(lock, 7) == 7
    assert not lock.locked()


# ---------------------------------------------------------------- module state and error names


def test_module_state(probe, monkeypatch):
    assert probe.state_probe() == ("mirel_computer_use._bridge_probe", "state-marker", "attr-marker")
    monkeypatch.setattr(probe, "marker_attr", "replaced")  # read at each call
    assert probe.state_probe()[2] == "replaced"


def test_error_constants_name_the_package_classes(probe):
    import mirel_computer_use as mcu
    from mirel_computer_use import errors

    classes = probe.error_classes()
    assert classes == {name: getattr(errors, name) for name in vars(errors) if not name.startswith("__")}
    assert [n for n in mcu.__all__ if n in classes] == list(classes)  # exported, in table order
    with pytest.raises(errors.DesktopError, match="^boom$"):
        probe.raise_package_error("boom")
