"""AgentRunner: preparing, restoring and tearing down a session's sandbox, and
starting agent tasks. Scripted sandbox, agent, store and recorder
(tests/runtime_kit.py)."""
import asyncio
import contextvars
import gc
import json
import re
import uuid

import pytest
import structlog
from runtime_kit import SESSION_ID as SID
from runtime_kit import AgentStep, HistoryOnlyStore, MemoryStore, SavesOnlyStore, ScriptedAgent, child_report, run_task

from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.errors import ConfigError, MirelComputerUseError, ResumeError, SandboxError, SandboxProvisionError
from mirel_computer_use.registry import register_agent
from mirel_computer_use.types import AgentSession, ResumeToken, RunContext, SandboxDisposition

MODEL = "anthropic/claude-sonnet-4-6"
STREAM = "https://6080-sbx.e2b.test/vnc.html?autoconnect=true&password=secret-key#frag"
SHOWN = "https://6080-sbx.e2b.test/vnc.html"
HISTORY = [{"role": "user", "content": "open the file manager"}, {"role": "assistant", "content": "done"}]


@pytest.fixture
def store():
    return MemoryStore()


@pytest.fixture
def make_runner(make_runner, scripted_sandbox, store):
    """Runners on the module's store, with a live stream whose URL carries a key."""
    scripted_sandbox.stream_url = STREAM
    return lambda artifact_store=None, **settings: make_runner(artifact_store or store, **settings)


def token(history_ref=None, model=MODEL, ref="snap-T"):
    return ResumeToken(provider="scripted", sandbox_ref=ref, ref_kind="snapshot", dimensions=(1280, 800),
                       history_ref=history_ref, model=model)


def stored_history(store, data, uri="mem://earlier/history-1.json", owner="snap-T"):
    """A history document in `store`, recorded as the snapshot `owner`'s (the token's above)."""
    store.objects[uri] = data
    store.owners[uri] = owner
    return uri


def events(lines, name):
    return [line for line in lines if line["event"] == name]


def gauge(metric_log):
    totals = metric_log.running_totals("mrcu.sandbox.active_count")
    assert all(total >= 0 for total in totals), totals
    return totals[-1] if totals else 0


def assert_unprepared(runner, sandbox_script):
    assert runner._sandbox is None
    assert sandbox_script.live() == []
    assert all(s.destroyed for s in sandbox_script.sandboxes)


# --- construction and disposition -----------------------------------------------------


def test_a_new_runner(make_runner):
    runner = make_runner()
    assert runner._session_id == SID and runner._config.sandbox == "scripted"
    assert (runner._sandbox, runner._agent, runner._stream_url, runner._recorder) == (None, None, None, None)
    assert (runner._screenshot_bytes, runner._screenshot_urls, runner._screenshot_seq) == ([], [], 0)
    assert runner._disposition is SandboxDisposition.DESTROY
    assert (runner._predecessor_token, runner._resume_history, runner._run_ctx, runner._snapshot_token) == (None,) * 4
    assert (runner._recording_stopped, runner._snapshotted) == (False, False)
    other = make_runner()
    assert other._screenshot_bytes is not runner._screenshot_bytes


@pytest.mark.parametrize("given, expected", [
    (SandboxDisposition.SNAPSHOT, SandboxDisposition.SNAPSHOT),
    ("SNAPSHOT", SandboxDisposition.SNAPSHOT),
    ("Destroy", SandboxDisposition.DESTROY),
])
def test_set_disposition_coerces(make_runner, given, expected):
    runner = make_runner()
    runner.set_disposition(given)
    assert runner._disposition is expected


def test_set_disposition_refuses_other_text(make_runner):
    with pytest.raises(ValueError):
        make_runner().set_disposition("keep")


# --- a fresh prepare ----------------------------------------------------------------------


async def test_a_fresh_prepare(make_runner, scripted_sandbox, scripted_agent, fake_recorder, metric_log, trace_spans, captured_logs):
    runner = make_runner()
    assert await runner.prepare() == STREAM
    [sandbox] = scripted_sandbox.sandboxes
    assert scripted_sandbox.ops() == ["provision", "wait_for_stream_ready"]
    assert scripted_sandbox.args_of("wait_for_stream_ready") == [(15.0,)]
    assert runner._sandbox is sandbox and sandbox.up
    assert runner._stream_url == STREAM
    assert runner._agent is scripted_agent.agents[0]
    [recorder] = fake_recorder.recorders
    assert recorder.url == STREAM and recorder.started and runner._recorder is recorder

    assert metric_log.values("mrcu.sandbox.active_count", backend="scripted") == [1]
    assert len(metric_log.values("mrcu.sandbox.provision_seconds", backend="scripted")) == 1
    assert [(s.name, dict(s.attributes)) for s in trace_spans.get_finished_spans()] == [
        ("mrcu.sandbox.provision", {"backend": "scripted"})
    ]
    [ready] = events(captured_logs, "sandbox_provisioned")
    assert (ready["session_id"], ready["backend"], ready["stream_url"], ready["log_level"]) == (SID, "scripted", SHOWN, "info")
    assert ready["component"] == "agent_runner"
    # The stream key never reaches a log line.
    assert "secret-key" not in json.dumps(captured_logs, default=str)


async def test_a_prepared_runner_answers_at_once(make_runner, scripted_sandbox, fake_recorder, metric_log, captured_logs):
    runner = make_runner()
    await runner.prepare()
    lines = len(captured_logs)
    assert await runner.prepare() == STREAM
    assert await runner.prepare(token()) == STREAM
    assert scripted_sandbox.made() == 1 and scripted_sandbox.ops() == ["provision", "wait_for_stream_ready"]
    assert len(fake_recorder.recorders) == 1
    assert metric_log.values("mrcu.sandbox.active_count") == [1]
    assert len(captured_logs) == lines


STREAMS = [
    # stream url, ready, waited, recorded, warning
    (None, True, False, False, False),
    ("", True, True, False, False),
    (STREAM, False, True, True, True),
]


@pytest.mark.parametrize("url, ready, waited, recorded, warned", STREAMS, ids=["no stream", "empty url", "not ready"])
async def test_stream_wait_and_recording(make_runner, scripted_sandbox, fake_recorder, captured_logs, url, ready, waited, recorded, warned):
    runner = make_runner()
    scripted_sandbox.stream_url, scripted_sandbox.stream_ready = url, ready
    assert await runner.prepare() == url
    assert ("wait_for_stream_ready" in scripted_sandbox.ops()) is waited
    assert bool(fake_recorder.recorders) is recorded
    warnings = events(captured_logs, "stream_not_ready")
    assert bool(warnings) is warned
    if warned:
        assert (warnings[0]["session_id"], warnings[0]["stream_url"], warnings[0]["log_level"]) == (SID, SHOWN, "warning")
    [ready_line] = events(captured_logs, "sandbox_provisioned")
    assert ready_line["stream_url"] == (url if url is None or url == "" else SHOWN)


async def test_without_the_recording_package_no_recorder(make_runner, fake_recorder, monkeypatch, captured_logs):
    import mirel_computer_use.recording as recording

    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    runner = make_runner()
    await runner.prepare()
    assert runner._recorder is None and fake_recorder.recorders == []
    assert events(captured_logs, "Playwright not available — screenshot stitching will be used as fallback")[0]["log_level"] == "debug"


async def test_a_recorder_that_fails_to_start_is_dropped(make_runner, fake_recorder, captured_logs):
    fake_recorder.start_error = RuntimeError("no browser at https://h/x?token=abc")
    runner = make_runner()
    assert await runner.prepare() == STREAM
    assert runner._recorder is None
    [line] = [line for line in captured_logs if line["event"].startswith("Failed to start PlaywrightRecorder: ")]
    assert line["log_level"] == "warning" and "no browser" in line["event"]
    assert "token=abc" not in line["event"]


# --- checks before anything is made ---------------------------------------------------------


@pytest.mark.parametrize("disposition, strict, store_cls, refused", [
    (SandboxDisposition.SNAPSHOT, True, SavesOnlyStore, True),
    (SandboxDisposition.SNAPSHOT, True, MemoryStore, False),
    (SandboxDisposition.SNAPSHOT, False, SavesOnlyStore, False),
    (SandboxDisposition.DESTROY, True, SavesOnlyStore, False),
])
async def test_strict_snapshot_needs_a_history_store(make_runner, scripted_sandbox, disposition, strict, store_cls, refused):
    runner = make_runner(store_cls(), strict_snapshot=strict)
    runner.set_disposition(disposition)
    if not refused:
        assert await runner.prepare() == STREAM
        return
    with pytest.raises(ConfigError) as info:
        await runner.prepare()
    assert str(info.value) == (
        "strict_snapshot=True requires an artifact store that supports save_history/load_history/delete_history "
        "when disposition='snapshot'."
    )
    assert scripted_sandbox.made() == 0 and runner._sandbox is None


DRIFT_MESSAGE = (
    "ResumeToken was produced with model 'openai/gpt-5' but the configured model is 'anthropic/claude-sonnet-4-6'. "
    "Trajectory, image, and prompt-caching formats differ across models/providers, so replaying cross-model can "
    "corrupt the run. Resume with the same model, or set config.allow_model_drift=True to override."
)


@pytest.mark.parametrize("token_model", [None, "", MODEL])
async def test_a_token_of_the_same_or_no_model_resumes_without_drift(make_runner, scripted_sandbox, metric_log, captured_logs, token_model):
    runner = make_runner()
    assert await runner.prepare(token(model=token_model)) == STREAM
    assert scripted_sandbox.args_of("resume_from") == [("snap-T", "snapshot")]
    assert events(captured_logs, "resume_model_drift") == []
    assert metric_log.values("mrcu.snapshot.model_drift_total") == []


async def test_model_drift_is_refused_before_anything_remote(make_runner, scripted_sandbox, metric_log):
    runner = make_runner()
    with pytest.raises(ResumeError) as info:
        await runner.prepare(token(model="openai/gpt-5"))
    assert str(info.value) == DRIFT_MESSAGE
    assert scripted_sandbox.made() == 0 and runner._sandbox is None
    assert runner._predecessor_token is None
    assert metric_log.values("mrcu.snapshot.model_drift_total") == []


async def test_allowed_model_drift_warns_counts_and_resumes(make_runner, scripted_sandbox, metric_log, trace_spans, captured_logs):
    runner = make_runner(allow_model_drift=True)
    resume = token(model="openai/gpt-5")
    assert await runner.prepare(resume) == STREAM
    [warning] = events(captured_logs, "resume_model_drift")
    assert warning["log_level"] == "warning"
    assert {k: warning[k] for k in ("session_id", "token_model", "config_model", "compatibility_hint")} == {
        "session_id": SID, "token_model": "openai/gpt-5", "config_model": MODEL,
        "compatibility_hint": "Cross-provider replay may degrade behavior (for example different image payload formats).",
    }
    assert metric_log.values("mrcu.snapshot.model_drift_total", token_model="openai/gpt-5", config_model=MODEL) == [1]
    assert len(metric_log.values("mrcu.sandbox.resume_seconds", backend="scripted")) == 1
    assert [s.name for s in trace_spans.get_finished_spans()] == ["mrcu.sandbox.resume"]
    assert runner._predecessor_token is resume


# --- history loaded on resume ------------------------------------------------------------------

HISTORIES = [
    # stored bytes (None: no history_ref), limit, loaded, log event
    (None, None, None, None),
    (json.dumps(HISTORY).encode(), None, HISTORY, None),
    (b"[]", None, [], None),
    (json.dumps(HISTORY).encode(), len(json.dumps(HISTORY)), HISTORY, None),
    (json.dumps(HISTORY).encode(), len(json.dumps(HISTORY)) - 1, None, "load_history_failed"),
    (b'{"role": "user"}', None, None, "load_history_failed"),
    (b"42", None, None, "load_history_failed"),
    (b'[{"role": "user"}, "text"]', None, None, "load_history_failed"),
    (b"[1, 2]", None, None, "load_history_failed"),
    (b"not json", None, None, "load_history_failed"),
    (b"[\xff]", None, None, "load_history_failed"),
]


@pytest.mark.parametrize("stored, limit, loaded, logged", HISTORIES, ids=[
    "no history", "array of objects", "empty array", "exactly the limit", "over the limit", "object", "number",
    "array with a text", "array of numbers", "not json", "not utf-8"])
async def test_history_loading(make_runner, store, scripted_sandbox, captured_logs, stored, limit, loaded, logged):
    runner = make_runner(trajectory_max_bytes=limit)
    ref = None
    if stored is not None:
        ref = stored_history(store, stored)
    assert await runner.prepare(token(history_ref=ref)) == STREAM
    assert runner._resume_history == loaded
    assert ("load_history" in store.script.ops()) is (stored is not None)
    failures = events(captured_logs, "load_history_failed")
    if logged:
        [line] = failures
        assert (line["session_id"], line["log_level"]) == (SID, "warning") and line["error"]
    else:
        assert failures == []
    assert runner._sandbox is not None and scripted_sandbox.live() == [runner._sandbox]


class Refusing(MemoryStore):
    async def load_history_owner(self, uri):
        raise ConnectionError("owner records unreachable")


OWNERS = [
    # the store, the token's snapshot, what the store records as the owner, the log event
    (MemoryStore, "snap-T", "snap-other", "history_not_owned"),
    (MemoryStore, "snap-T", None, "history_not_owned"),
    (MemoryStore, "", "", None),  # refused before anything is restored or read
    (Refusing, "snap-T", "snap-T", "load_history_failed"),
    (HistoryOnlyStore, "snap-T", None, "artifact_store_no_history"),
]


@pytest.mark.parametrize("store_class, ref, owner, logged", OWNERS,
                         ids=["another snapshot's", "no owner", "no snapshot", "owner unreadable", "store without owners"])
async def test_a_history_is_loaded_only_for_the_snapshot_it_belongs_to(make_runner, captured_logs, store_class, ref, owner, logged):
    store = store_class()
    uri = "mem://earlier/history-1.json"
    store.objects[uri] = json.dumps(HISTORY).encode()
    if owner is not None:
        store.owners[uri] = owner
    runner = make_runner(store)
    if logged is None:
        with pytest.raises(ResumeError, match=r"^ResumeToken 'sandbox_ref' must be a non-empty snapshot id"):
            await runner.prepare(token(history_ref=uri, ref=ref))
        assert runner._sandbox is None and store.script.ops() == []
        return
    assert await runner.prepare(token(history_ref=uri, ref=ref)) == STREAM
    assert runner._resume_history is None and "load_history" not in store.script.ops()
    [line] = events(captured_logs, logged)
    assert line["session_id"] == SID and line["log_level"] == "warning"
    if logged == "history_not_owned":
        assert (line["history_ref"], line["sandbox_ref"]) == (uri, ref) and line["reason"]


async def test_a_missing_history_is_logged_and_the_desktop_restored(make_runner, captured_logs):
    runner = make_runner()
    await runner.prepare(token(history_ref="mem://gone/history-1.json"))
    assert runner._resume_history is None
    assert events(captured_logs, "load_history_failed")[0]["error"]


async def test_a_store_without_histories_restores_the_desktop_alone(make_runner, captured_logs):
    runner = make_runner(SavesOnlyStore())
    await runner.prepare(token(history_ref="mem://earlier/history-1.json"))
    assert runner._resume_history is None
    [line] = events(captured_logs, "artifact_store_no_history")
    assert (line["session_id"], line["log_level"]) == (SID, "warning")


# --- failed preparation ------------------------------------------------------------------------

FAILURES = [
    # what fails, sandbox objects made, raised
    ("provision", 1, SandboxProvisionError("no capacity")),
    ("resume_from", 1, ResumeError("snapshot gone")),
    ("wait_for_stream_ready", 1, RuntimeError("probe broke")),
]


@pytest.mark.parametrize("operation, made, error", FAILURES, ids=[f[0] for f in FAILURES])
async def test_a_failed_prepare_leaves_nothing_and_the_next_one_starts_over(
    make_runner, scripted_sandbox, fake_recorder, metric_log, operation, made, error
):
    runner = make_runner()
    scripted_sandbox.fail(operation, error)
    resume = token() if operation == "resume_from" else None
    with pytest.raises(type(error)) as info:
        await runner.prepare(resume)
    assert info.value is error
    assert scripted_sandbox.made() == made
    assert_unprepared(runner, scripted_sandbox)
    assert runner._predecessor_token is None and runner._stream_url is None
    assert fake_recorder.running() == []
    assert gauge(metric_log) == 0

    assert await runner.prepare() == STREAM
    assert scripted_sandbox.made() == made + 1 and runner._sandbox is scripted_sandbox.sandboxes[-1]
    assert gauge(metric_log) == 1


@pytest.mark.parametrize("settings, made", [({"sandbox": "nope"}, 0), ({"agent": "nope"}, 1)])
async def test_unknown_providers(make_runner, scripted_sandbox, settings, made):
    runner = make_runner(**settings)
    with pytest.raises(ConfigError, match="Unknown (sandbox|agent) provider 'nope'"):
        await runner.prepare()
    assert scripted_sandbox.made() == made
    assert_unprepared(runner, scripted_sandbox)


WAITS = ["provision", "resume_from", "load_history", "wait_for_stream_ready", "recorder start"]


@pytest.mark.parametrize("where", WAITS)
async def test_cancelling_prepare_at_each_await(make_runner, scripted_sandbox, store, fake_recorder, metric_log, no_frame_leak, where):
    from runtime_kit import Hold

    runner = make_runner()
    stored_history(store, json.dumps(HISTORY).encode())
    if where == "load_history":
        hold = store.script.hold(where)
    elif where == "recorder start":
        hold = fake_recorder.start_hold = Hold()
    else:
        hold = scripted_sandbox.hold(where)
    resume = token(history_ref="mem://earlier/history-1.json") if where in ("resume_from", "load_history") else None
    preparing = asyncio.create_task(runner.prepare(resume))
    await asyncio.wait_for(hold.arrived.wait(), 5)
    preparing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await preparing
    assert_unprepared(runner, scripted_sandbox)
    assert runner._predecessor_token is None and runner._resume_history is None
    assert fake_recorder.running() == []
    assert gauge(metric_log) == 0

    hold.release()
    assert await runner.prepare() == STREAM
    assert gauge(metric_log) == 1


async def two_prepares(runner, hold):
    """Two concurrent prepares, once the first has reached the held provisioning."""
    tasks = asyncio.create_task(runner.prepare()), asyncio.create_task(runner.prepare())
    await asyncio.wait_for(hold.arrived.wait(), 5)
    return tasks


async def test_concurrent_prepares_share_one_preparation(make_runner, scripted_sandbox):
    runner = make_runner()
    hold = scripted_sandbox.hold("provision")
    first, second = await two_prepares(runner, hold)
    await asyncio.sleep(0.01)
    assert not second.done()
    hold.release()
    assert await first == await second == STREAM
    assert scripted_sandbox.made() == 1 and hold.count == 1


async def test_concurrent_prepares_share_the_error(make_runner, scripted_sandbox):
    runner = make_runner()
    hold = scripted_sandbox.hold("provision")
    error = SandboxProvisionError("no capacity")
    scripted_sandbox.fail("provision", error)
    first, second = await two_prepares(runner, hold)
    hold.release()
    results = await asyncio.gather(first, second, return_exceptions=True)
    assert results == [error, error] and results[0] is results[1] is error
    assert scripted_sandbox.made() == 1
    assert_unprepared(runner, scripted_sandbox)


async def test_a_waiter_prepares_on_its_own_when_the_first_caller_is_cancelled(make_runner, scripted_sandbox):
    runner = make_runner()
    hold = scripted_sandbox.hold("provision")
    first, second = await two_prepares(runner, hold)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    hold.release()
    assert await asyncio.wait_for(second, 5) == STREAM
    assert scripted_sandbox.made() == 2
    assert scripted_sandbox.sandboxes[0].destroyed and runner._sandbox is scripted_sandbox.sandboxes[1]


@pytest.mark.parametrize("how", ["closed", "collected"])
async def test_a_prepare_that_never_finishes_does_not_wedge_the_next(make_runner, scripted_sandbox, monkeypatch, how):
    import runtime_kit

    runner = make_runner()
    provision = runtime_kit.ScriptedSandbox.provision
    arrived = asyncio.Event()

    async def never_answers(self):
        arrived.set()
        await asyncio.get_running_loop().create_future()  # known to nothing else

    monkeypatch.setattr(runtime_kit.ScriptedSandbox, "provision", never_answers)
    if how == "closed":
        preparing = runner.prepare()
        preparing.send(None)  # now waiting in the provider
        preparing.close()
    else:
        # A pending task that nothing refers to is collected, its coroutine closed.
        asyncio.get_running_loop().create_task(runner.prepare())
        await asyncio.wait_for(arrived.wait(), 5)
        gc.collect()
    assert runner._preparing is None
    monkeypatch.setattr(runtime_kit.ScriptedSandbox, "provision", provision)
    assert await asyncio.wait_for(runner.prepare(), 5) == STREAM


# --- teardown ------------------------------------------------------------------------------------


async def test_cleanup_before_prepare_does_nothing(make_runner, scripted_sandbox, metric_log):
    runner = make_runner()
    await runner.cleanup()
    assert scripted_sandbox.ops() == [] and metric_log.values("mrcu.sandbox.active_count") == []
    assert runner._recording_stopped is True


async def test_cleanup_stores_the_partial_recording_and_destroys(make_runner, scripted_sandbox, store, fake_recorder, metric_log, trace_spans):
    runner = make_runner()
    await runner.prepare()
    sandbox = runner._sandbox
    await runner.cleanup()
    assert sandbox.destroyed and runner._sandbox is None
    assert runner._stream_url == STREAM and runner._agent is not None  # kept after teardown
    [recorder] = fake_recorder.recorders
    assert recorder.stopped and runner._recorder is recorder
    assert store.objects[f"mem://{SID}/recording.webm"] == fake_recorder.result[0]
    assert metric_log.values("mrcu.sandbox.active_count") == [1, -1]
    assert ("mrcu.sandbox.destroy", {"triggered_by": "cleanup"}) in [(s.name, dict(s.attributes)) for s in trace_spans.get_finished_spans()]

    await runner.cleanup()
    assert scripted_sandbox.ops().count("destroy") == 1 and recorder.stops == 1
    assert metric_log.values("mrcu.sandbox.active_count") == [1, -1]


async def test_a_failing_destroy_is_logged_and_the_handle_dropped(make_runner, scripted_sandbox, metric_log, captured_logs):
    runner = make_runner()
    await runner.prepare()
    scripted_sandbox.fail("destroy", RuntimeError("kill refused"))
    await runner.cleanup()
    assert runner._sandbox is None
    [line] = events(captured_logs, "sandbox_destroy_error")
    assert (line["session_id"], line["error"], line["log_level"]) == (SID, "kill refused", "warning")
    assert gauge(metric_log) == 0


async def test_a_failing_partial_recording_upload_is_logged(make_runner, scripted_sandbox, store, captured_logs):
    runner = make_runner()
    await runner.prepare()
    store.script.fail("save_recording", OSError("disk full"))
    await runner.cleanup()
    assert scripted_sandbox.sandboxes[0].destroyed
    assert events(captured_logs, "cleanup: failed to upload partial recording: disk full")[0]["log_level"] == "warning"


async def test_a_recording_store_that_does_not_end_is_given_up_with_the_destroy(make_runner, scripted_sandbox, store, captured_logs,
                                                                                monkeypatch):
    from mirel_computer_use.agent.runner import AgentRunner

    monkeypatch.setattr(AgentRunner, "_destroy_timeout", 0.5)
    runner = make_runner()
    await runner.prepare()
    hold = store.script.hold("save_recording")  # never released: a store that does not answer
    await asyncio.wait_for(runner.cleanup(), 30)  # a hang guard only
    # The desktop went while the recording was being stored, not after.
    assert hold.count == 1 and scripted_sandbox.sandboxes[0].destroyed
    [line] = [line for line in captured_logs if line["event"].startswith("cleanup: gave up the partial recording upload")]
    assert line["log_level"] == "warning"
    assert f"mem://{SID}/recording.webm" not in store.objects


@pytest.mark.parametrize("where", ["save_recording", "destroy"])
async def test_cancelled_cleanup_still_destroys_then_reraises(make_runner, scripted_sandbox, store, metric_log, no_frame_leak, where):
    runner = make_runner()
    await runner.prepare()
    hold = (store.script if where == "save_recording" else scripted_sandbox).hold(where)
    cleaning = asyncio.create_task(runner.cleanup())
    await asyncio.wait_for(hold.arrived.wait(), 5)
    cleaning.cancel()
    await asyncio.sleep(0.02)
    if where == "destroy":
        assert not cleaning.done()  # the destroy is waited for
    hold.release()
    with pytest.raises(asyncio.CancelledError):
        await cleaning
    assert scripted_sandbox.sandboxes[0].destroyed and runner._sandbox is None
    assert gauge(metric_log) == 0
    await runner.cleanup()
    assert metric_log.values("mrcu.sandbox.active_count") == [1, -1]


async def test_a_hanging_destroy_is_given_up_after_the_time_limit(make_runner, scripted_sandbox, metric_log, captured_logs):
    runner = make_runner()
    await runner.prepare()
    runner._destroy_timeout = 0.1
    scripted_sandbox.hold("destroy")
    await asyncio.wait_for(runner.cleanup(), 5)
    assert runner._sandbox is None
    assert events(captured_logs, "sandbox_destroy_error")
    assert gauge(metric_log) == 0


DESTROY_VAR = contextvars.ContextVar("destroy_var", default="unset")


async def destroy_at_once():
    DESTROY_VAR.set("set by destroy")


async def destroy_failing_at_once():
    raise RuntimeError("gone already")


async def destroy_cancelled_at_once():
    raise asyncio.CancelledError()


async def destroy_after_turns():
    await asyncio.sleep(0)
    DESTROY_VAR.set("set by destroy")
    await asyncio.sleep(0.01)


async def destroy_keeping_what_it_set():
    DESTROY_VAR.set("set by destroy")
    await asyncio.sleep(0.01)
    if DESTROY_VAR.get() != "set by destroy":
        raise RuntimeError("lost its own context")


async def destroy_failing_after_a_wait():
    await asyncio.sleep(0.01)
    raise RuntimeError("late refusal")


async def destroy_on_a_future():
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.01, future.set_result, None)
    await future
    DESTROY_VAR.set("set by destroy")


async def destroy_in_a_time_limit():
    # asyncio.timeout() and anyio's cancel scopes (httpx, and the SDKs on it)
    # belong to the task that entered them: the destroy must be its own task
    # from its first step on.
    async with asyncio.timeout(5):
        await asyncio.sleep(0.01)


async def destroy_in_a_cancel_scope():
    import anyio

    with anyio.fail_after(5):
        await asyncio.sleep(0.01)


async def destroy_whose_own_time_limit_fires():
    # The destroy's own time limits cancel its task: they still work.
    try:
        async with asyncio.timeout(0.01):
            await asyncio.Event().wait()
    except TimeoutError:
        DESTROY_VAR.set("set by destroy")


async def destroy_whose_own_cancel_scope_fires():
    import anyio

    with anyio.move_on_after(0.01):
        await asyncio.Event().wait()
    try:
        with anyio.fail_after(0.01):
            await asyncio.Event().wait()
    except TimeoutError:
        DESTROY_VAR.set("set by destroy")


async def destroy_on_a_failing_future():
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.01, future.set_exception, RuntimeError("api said no"))
    await future


@pytest.mark.parametrize(
    "destroy, error",
    [
        (destroy_at_once, None),
        (destroy_failing_at_once, "gone already"),
        (destroy_cancelled_at_once, "destroy() was cancelled"),
        (destroy_after_turns, None),
        (destroy_keeping_what_it_set, None),
        (destroy_failing_after_a_wait, "late refusal"),
        (destroy_on_a_future, None),
        (destroy_on_a_failing_future, "api said no"),
        (destroy_in_a_time_limit, None),
        (destroy_in_a_cancel_scope, None),
        (destroy_whose_own_time_limit_fires, None),
        (destroy_whose_own_cancel_scope_fires, None),
    ],
)
async def test_a_destroy_ends_the_same_whether_it_waits_or_not(make_runner, captured_logs, metric_log, destroy, error):
    # A destroy sees the caller's context variables, as a task of its own
    # would, and what it sets there stays its own.
    runner = make_runner()
    await runner.prepare()
    seen = []

    async def watched():
        seen.append(DESTROY_VAR.get())
        await destroy()

    runner._sandbox.destroy = watched
    DESTROY_VAR.set("caller")
    await asyncio.wait_for(runner.cleanup(), 5)
    assert seen == ["caller"] and DESTROY_VAR.get() == "caller"
    assert runner._sandbox is None and gauge(metric_log) == 0
    assert [line["error"] for line in events(captured_logs, "sandbox_destroy_error")] == ([error] if error else [])
    assert asyncio.current_task().cancelling() == 0


async def test_a_destroy_that_waits_runs_under_a_task_factory_of_the_old_form(make_runner, captured_logs):
    loop = asyncio.get_running_loop()
    made = []

    def factory(loop, coro):
        made.append(coro)
        return asyncio.Task(coro, loop=loop)

    runner = make_runner()
    await runner.prepare()
    runner._sandbox.destroy = destroy_keeping_what_it_set
    loop.set_task_factory(factory)
    try:
        await asyncio.wait_for(runner.cleanup(), 5)
    finally:
        loop.set_task_factory(None)
    assert made and runner._sandbox is None
    assert events(captured_logs, "sandbox_destroy_error") == []


# A destroy under way when its loop ends: asyncio.run cancels every task left
# at its end, and a loop driven by hand may be closed with it still running.
# Each in a process of its own, with a user's provider whose destroy takes a
# few loop turns.

DESTROY_AT_LOOP_END = """
import asyncio, json, sys
sys.path.insert(0, TESTS)
import structlog
from structlog.testing import capture_logs
from runtime_kit import AgentScript, MemoryStore, SandboxScript, ScriptedAgent, ScriptedSandbox
from session_kit import layer2_config
from mirel_computer_use import MirelComputerUseClient
from mirel_computer_use.registry import register_agent, register_artifact, register_sandbox

class SlowToGo(ScriptedSandbox):
    @property
    def sandbox_id(self):
        return f"desktop-{{self.number}}"

    async def destroy(self):
        on_destroy()
        started.set()
        for _ in range(20):
            await asyncio.sleep(0)
        await super().destroy()

sandbox, agent = SandboxScript(), AgentScript()
register_sandbox("scripted", lambda config: SlowToGo(config, sandbox))
register_agent("scripted", lambda config: ScriptedAgent(config, agent))
register_artifact("memory", MemoryStore)
client = MirelComputerUseClient(layer2_config())
on_destroy, started, extra = (lambda: None), None, {{}}

async def teardown_left_running():
    # A session left in a task of its own while main returns.
    global started
    started = asyncio.Event()
    scope = client.session()
    session = await scope.__aenter__()
    await session.sandbox.prepare()
    asyncio.get_running_loop().create_task(scope.__aexit__(None, None, None))
    await started.wait()

def ctrl_c():
    raise KeyboardInterrupt

structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(0))
with capture_logs() as lines:
{scenario}
print(json.dumps({{
    "destroyed": [s.destroyed for s in sandbox.sandboxes],
    "warnings": [line for line in lines if line["log_level"] in ("warning", "error")],
    "extra": extra,
}}, default=str))
"""

DESTROY_LOOP_ENDS = {
    "asyncio.run": ("    asyncio.run(teardown_left_running())", True),
    # A Ctrl-C that reaches the loop while run_sync tears the run down.
    "run_sync interrupted": ("""
    def on_destroy():
        global started
        started = asyncio.Event()
        asyncio.get_running_loop().call_soon(ctrl_c)
    try:
        client.run_sync("go", timeout=5)
    except KeyboardInterrupt:
        extra["interrupted"] = True
""", True),
    # A main coroutine that cancels every other task before it returns.
    "every task cancelled": ("""
    async def main():
        await teardown_left_running()
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in others:
            task.cancel()
        await asyncio.gather(*others, return_exceptions=True)
    asyncio.run(main())
""", True),
    # A loop driven by hand that shuts its async generators down first.
    "by hand, shut down": ("""
    loop = asyncio.new_event_loop()
    loop.run_until_complete(teardown_left_running())
    loop.run_until_complete(loop.shutdown_asyncgens())
    loop.close()
""", True),
    # ... and one that is simply closed: nothing can end the desktop now.
    "by hand, closed": ("""
    loop = asyncio.new_event_loop()
    loop.run_until_complete(teardown_left_running())
    loop.close()
""", False),
}


@pytest.mark.parametrize("ending", DESTROY_LOOP_ENDS)
def test_a_destroy_under_way_when_the_loop_ends(run_python, ending):
    scenario, destroyed = DESTROY_LOOP_ENDS[ending]
    code = DESTROY_AT_LOOP_END.format(scenario=scenario)
    out = run_python(code, setup=f"TESTS = {str(__import__('pathlib').Path(__file__).parent)!r}\n").stdout
    report = child_report(out)
    assert report["destroyed"] == [destroyed]
    warnings = [(line["event"], line.get("sandbox_id"), line.get("error")) for line in report["warnings"]]
    if destroyed:
        assert warnings == []
    else:
        assert warnings == [("loop_closed_before_sandbox_destroyed", "desktop-1", None)]
        assert report["warnings"][0]["log_level"] == "warning" and report["warnings"][0]["session_id"]
    if ending == "run_sync interrupted":
        assert report["extra"] == {"interrupted": True}


async def test_every_prepared_desktop_has_its_recording_stopped_and_stored_once(make_runner, scripted_sandbox, store, fake_recorder):
    runner = make_runner()
    await runner.prepare()
    await run_task(runner)  # the task end stops and stores the first recording
    await runner.cleanup()
    first = fake_recorder.recorders[0]
    assert first.stops == 1
    await runner.prepare()  # a reset: a new desktop with a new recording
    second = fake_recorder.recorders[1]
    assert runner._recorder is second and runner._recording_stopped is False
    await runner.cleanup()
    assert second.stopped and second.stops == 1 and first.stops == 1
    assert fake_recorder.running() == []
    assert store.script.args_of("save_recording") == [(SID, "webm"), (SID, "webm")]


async def test_a_teardown_during_a_prepare_in_flight_wins(make_runner, scripted_sandbox, metric_log):
    runner = make_runner()
    hold = scripted_sandbox.hold("provision")
    preparing = asyncio.create_task(runner.prepare())
    await asyncio.wait_for(hold.arrived.wait(), 5)
    await asyncio.wait_for(runner.cleanup(), 5)  # does not wait for the provisioning
    hold.release()
    with pytest.raises(SandboxError, match="torn down"):
        await preparing
    assert_unprepared(runner, scripted_sandbox)
    assert gauge(metric_log) == 0
    assert await runner.prepare() == STREAM  # a later prepare starts over
    assert gauge(metric_log) == 1


# --- per-task operations ------------------------------------------------------------------------------


def test_task_ids_are_fresh_uuid4_texts():
    ids = {AgentRunner.new_task_id() for _ in range(50)}
    assert len(ids) == 50
    for text in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", text)
        assert str(uuid.UUID(text)) == text


def test_agent_session(make_runner):
    session = make_runner(model="openai/gpt-5").create_agent_session("t-1", "open it")
    assert session == AgentSession(session_id=SID, task_id="t-1", prompt="open it", model="openai/gpt-5")


UNSET_FIELDS = ("_sandbox", "_agent", "_stream_url", "_recorder", "_predecessor_token", "_resume_history", "_run_ctx",
                "_snapshot_token", "_preparing", "_predecessor_release")


async def test_a_runners_unset_fields_read_none_without_holding_it(make_runner):
    # What is None until set reads the class's one None: a live runner holds
    # (and the collector visits) only what it set.
    runner = make_runner()
    assert all(getattr(runner, name) is None for name in UNSET_FIELDS)
    assert not set(UNSET_FIELDS) & set(vars(runner))
    await runner.prepare()
    held = set(UNSET_FIELDS) & set(vars(runner))
    assert {"_sandbox", "_agent", "_stream_url"} <= held and runner._preparing is None
    assert all(vars(runner)[name] is not None for name in held)
    await runner.cleanup()
    assert runner._sandbox is None


NOT_PREPARED_CTX = "prepare() must be called before create_run_context(). Call await runner.prepare() first."
NOT_PREPARED_TASK = "prepare() must be called before start_agent_task(). Call await runner.prepare() first."


async def test_per_task_operations_need_a_prepared_runner(make_runner):
    runner = make_runner()
    session = runner.create_agent_session("t-1", "p")
    with pytest.raises(MirelComputerUseError) as info:
        runner.create_run_context(session, asyncio.Queue())
    assert str(info.value) == NOT_PREPARED_CTX
    with pytest.raises(MirelComputerUseError) as info:
        runner.start_agent_task(object())
    assert str(info.value) == NOT_PREPARED_TASK

    await runner.prepare()
    ctx = runner.create_run_context(session, asyncio.Queue())
    await runner.cleanup()
    with pytest.raises(MirelComputerUseError, match=re.escape(NOT_PREPARED_CTX)):
        runner.create_run_context(session, asyncio.Queue())
    # The agent is kept: a context built before the teardown is still accepted.
    task = runner.start_agent_task(ctx)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("files", [None, [], ["/home/user/a.txt"]])
async def test_run_context(make_runner, store, files):
    runner = make_runner()
    await runner.prepare(token(history_ref=stored_history(store, json.dumps(HISTORY).encode())))
    session = runner.create_agent_session("t-1", "p")
    queue = asyncio.Queue(3)
    ctx = runner.create_run_context(session, queue, files)
    assert isinstance(ctx, RunContext)
    assert ctx.session is session and ctx.sandbox is runner._sandbox and ctx.event_queue is queue
    assert not ctx.cancel_event.is_set() and ctx.resume_event.is_set() and not ctx.paused_event.is_set()
    assert ctx.retrieve_files == (files or [])
    if files:
        assert ctx.retrieve_files is files
    assert ctx._resume_history is runner._resume_history and ctx._resume_history == HISTORY
    assert (ctx.handoff_message, ctx.noop_count, ctx._captured_history) == (None, 0, None)
    assert runner._run_ctx is ctx
    other = runner.create_run_context(session, queue)
    assert other.cancel_event is not ctx.cancel_event and runner._run_ctx is other


async def test_the_run_contexts_signals_are_made_when_first_read(make_runner):
    # A run that is never cancelled or paused makes none of its signals.
    # Each one read is made once, in the state the builder promises, and
    # then stays what every later read finds.
    runner = make_runner()
    await runner.prepare()
    ctx = runner.create_run_context(runner.create_agent_session("t-1", "p"), asyncio.Queue())
    signals = ("cancel_event", "resume_event", "paused_event")
    assert not set(signals) & set(vars(ctx))
    cancel = ctx.cancel_event
    assert isinstance(cancel, asyncio.Event) and not cancel.is_set() and ctx.cancel_event is cancel
    resume = ctx.resume_event
    assert isinstance(resume, asyncio.Event) and resume.is_set() and ctx.resume_event is resume
    assert set(vars(ctx)) & set(signals) == {"cancel_event", "resume_event"}
    ctx.cancel_event.set()
    assert ctx.cancel_event.is_set() and not ctx.paused_event.is_set()
    given = asyncio.Event()
    ctx.paused_event = given
    assert ctx.paused_event is given
    # Built by hand, a context keeps the signals it was given.
    hand = RunContext(ctx.session, ctx.sandbox, ctx.event_queue, given, resume, given)
    assert (hand.cancel_event, hand.resume_event, hand.paused_event) == (given, resume, given)


async def test_the_run_contexts_file_list_is_made_when_first_read(make_runner):
    # Most runs retrieve no files: their context makes the empty list when
    # something first reads it, and from then on it is the one list every
    # read finds, its own per context, and what an agent adds to it stays.
    runner = make_runner()
    await runner.prepare()
    session = runner.create_agent_session("t-1", "p")
    ctx = runner.create_run_context(session, asyncio.Queue())
    other = runner.create_run_context(session, asyncio.Queue())
    assert "retrieve_files" not in vars(ctx)
    assert "retrieve_files=[]" in repr(ctx)
    files = ctx.retrieve_files
    assert files == [] and ctx.retrieve_files is files and files is not other.retrieve_files
    files.append("/home/user/out.txt")
    assert ctx.retrieve_files == ["/home/user/out.txt"] and other.retrieve_files == []
    ctx.retrieve_files = given = ["/home/user/b.txt"]
    assert ctx.retrieve_files is given


async def test_the_agent_runs_as_its_own_task(make_runner, scripted_agent):
    scripted_agent.steps = [AgentStep("click", (5, 6)), AgentStep("type", ("hi",))]
    runner = make_runner()
    await runner.prepare()
    events_seen, ctx, task = await run_task(runner, "say hi")
    assert isinstance(task, asyncio.Task) and task.done()
    assert [e.event_type for e in events_seen] == ["TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert events_seen[0].prompt == "say hi"
    assert scripted_agent.runs == [ctx]
    assert runner._sandbox.script.args_of("click") == [(5, 6, "left")]


async def test_the_agent_object_serves_every_task_of_the_session(make_runner, scripted_agent):
    runner = make_runner()
    await runner.prepare()
    await run_task(runner)
    await run_task(runner)
    assert len(scripted_agent.agents) == 1 and len(scripted_agent.runs) == 2


# --- log context ----------------------------------------------------------------------------------------


class LoggingAgent(ScriptedAgent):
    async def run(self, ctx):
        structlog.get_logger("test").info("agent_step")
        await super().run(ctx)


async def test_the_session_id_bound_by_prepare_reaches_the_agent_task(make_runner, scripted_agent, captured_logs):
    register_agent("scripted", lambda config: LoggingAgent(config, scripted_agent))
    runner = make_runner()

    async def caller():
        await runner.prepare()
        # Bound for prepare's own work only: the caller's later lines carry no
        # session of the runtime ...
        assert "session_id" not in structlog.contextvars.get_contextvars()
        _, ctx, _ = await run_task(runner)
        return ctx

    ctx = await asyncio.create_task(caller())
    [line] = events(captured_logs, "agent_step")
    # ... while the agent task's do, with its task id.
    assert line["session_id"] == SID and line["task_id"] == ctx.session.task_id
    assert "session_id" not in structlog.contextvars.get_contextvars()


async def test_the_providers_lines_during_prepare_carry_the_session(make_runner, monkeypatch):
    import runtime_kit

    seen = []

    async def provision(self):
        seen.append(structlog.contextvars.get_contextvars().get("session_id"))
        self.up = True

    monkeypatch.setattr(runtime_kit.ScriptedSandbox, "provision", provision)
    runner = make_runner()
    await runner.prepare()
    assert seen == [SID] and "session_id" not in structlog.contextvars.get_contextvars()
    await runner.cleanup()


async def test_an_agent_task_started_from_another_task_still_carries_the_session(make_runner, scripted_agent, captured_logs):
    register_agent("scripted", lambda config: LoggingAgent(config, scripted_agent))
    runner = make_runner()
    await asyncio.create_task(runner.prepare())
    await asyncio.create_task(run_task(runner))
    [line] = events(captured_logs, "agent_step")
    assert line["session_id"] == SID


CALLER_VAR = contextvars.ContextVar("caller_var")


@pytest.mark.parametrize("caller_value, plain", [(None, True), ("text", True), (["a list"], False)])
async def test_the_agent_tasks_log_context_stays_out_of_the_collector_while_it_holds_plain_values(make_runner, caller_value, plain):
    # The mapping behind the agent task's context lives as long as the run:
    # holding the ids (and the caller's text) only, the collector's passes
    # need not walk it; a value of the caller's that a cycle can pass
    # through keeps it in their lists.
    runner = make_runner()
    await runner.prepare()
    ctx = runner.create_run_context(runner.create_agent_session("t-1", "p"), asyncio.Queue(64))

    async def start():
        if caller_value is not None:
            CALLER_VAR.set(caller_value)
        return runner.start_agent_task(ctx)

    task = await asyncio.create_task(start())
    try:
        contexts = [r for r in gc.get_referents(task) if isinstance(r, contextvars.Context)]
        [context] = [c for c in contexts if c.run(structlog.contextvars.get_contextvars)]
        assert context.run(structlog.contextvars.get_contextvars) == {"session_id": SID, "task_id": "t-1"}
        assert context.get(CALLER_VAR) is caller_value
        [mapping] = gc.get_referents(context)
        nodes = gc.get_referents(mapping)
        assert gc.is_tracked(mapping) is not plain and nodes and all(gc.is_tracked(n) is not plain for n in nodes)
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await runner.cleanup()


def test_without_structlog_prepare_still_works(run_python):
    out = run_python(
        """
        import asyncio, sys
        sys.path.insert(0, TESTS)
        from runtime_kit import SandboxScript, ScriptedSandbox, AgentScript, ScriptedAgent, MemoryStore, run_task
        from mirel_computer_use.registry import register_sandbox, register_agent
        from mirel_computer_use.agent.runner import AgentRunner
        from mirel_computer_use.config import MirelComputerUseConfig

        sandbox_script, agent_script = SandboxScript(), AgentScript()
        register_sandbox("scripted", lambda c: ScriptedSandbox(c, sandbox_script))
        register_agent("scripted", lambda c: ScriptedAgent(c, agent_script))

        async def main():
            runner = AgentRunner(MirelComputerUseConfig(sandbox="scripted", agent="scripted"), MemoryStore(), "s-1")
            print(await runner.prepare())
            events, _, _ = await run_task(runner)
            print(events[-1].event_type)
            await runner.cleanup()

        asyncio.run(main())
        """,
        setup=f"TESTS = {str(__import__('pathlib').Path(__file__).parent)!r}\n",
        block=("structlog",),
    ).stdout.split()
    assert out == ["None", "TASK_COMPLETED"]
