"""MirelComputerUseClient over the scripted runtime stand-ins: construction,
resume input, one-call runs, runs to completion, takeovers, sessions,
releases and the shut-down release."""
import asyncio
import datetime
import decimal
import fractions
import gc
import json
import logging
import os
import pathlib
import threading

import pytest
from checkout_kit import says
from runtime_kit import AgentStep, child_report
from s3server import HTML_403
from session_kit import EventsAgent, assert_quiet, first_token, layer2_config, other_tasks

import mirel_computer_use.client as client_module
from mirel_computer_use import (
    ConfigError,
    File,
    MirelComputerUseClient,
    MirelComputerUseError,
    MirelTimeoutError,
    ProviderMismatchError,
    ResumeToken,
    SandboxDisposition,
    SandboxProvisionError,
    TakeoverContext,
    TakeoverNotActiveError,
    TakeoverRequiredError,
    TakeoverResponse,
    TaskCancelledError,
    TaskEvent,
    TaskFailedError,
)
from mirel_computer_use.types import SessionState as S

STREAM = "https://6080-sbx.test/vnc.html?password=k"
# The start of a child script that imports the tests' stand-ins (from TESTS).
KITS_ON_PATH = f"TESTS = {str(pathlib.Path(__file__).parent)!r}\n"


@pytest.fixture
def stand_ins(scripted_sandbox, scripted_agent, fake_recorder, memory_stores):
    scripted_sandbox.stream_url = STREAM
    return scripted_sandbox, scripted_agent


@pytest.fixture
def make_client(stand_ins):
    def make(**settings):
        return MirelComputerUseClient(layer2_config(**settings))

    return make


@pytest.fixture
def client(make_client):
    return make_client()


def sessions_of(client, monkeypatch):
    """Every session the client's manager makes, in order."""
    made = []
    manager = client._session_manager
    create = manager.create

    async def spy():
        session = await create()
        made.append(session)
        return session

    monkeypatch.setattr(manager, "create", spy)
    return made


def events_named(lines, name):
    return [line for line in lines if line["event"] == name]


async def dropped_streams_cleaned_up():
    """Until the clean-up of every stream dropped unclosed has run on the loop."""
    import mirel_computer_use.stream.client as stream_module

    async with asyncio.timeout(5):
        while stream_module._UNCLOSED:
            await asyncio.sleep(0.01)


CREATED = datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)


def token(provider="scripted", ref="snap-T", history=None, model="anthropic/claude-sonnet-4-6"):
    return ResumeToken(provider=provider, sandbox_ref=ref, ref_kind="snapshot", dimensions=(1280, 800), history_ref=history,
                       model=model, created_at=CREATED)


# --- construction -------------------------------------------------------------------


def test_construction_wires_the_configuration(stand_ins, monkeypatch):
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    config = layer2_config(anthropic_api_key="sk-test-key")
    client = MirelComputerUseClient(config)
    assert client._config is config and client._session_manager._config is config
    assert (client._signals_registered, client._shutdown_task) == (False, None)
    assert os.environ["ANTHROPIC_API_KEY"] == "sk-test-key"


def test_a_missing_credential_fails_construction():
    with pytest.raises(ConfigError, match="e2b_api_key is required"):
        MirelComputerUseClient(layer2_config(sandbox="e2b", e2b_api_key=None))


ENV_SCRIPT = """
import os
from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig
client = MirelComputerUseClient({config})
print(client._config.max_steps, os.environ.get("MRCU_MAX_STEPS"))
"""


@pytest.mark.parametrize(
    ("where", "config", "expected"),
    [
        ("cwd", "None", "7 7"),  # ./.env is read
        ("parent", "None", "100 None"),  # a parent directory's .env is not
        # A given configuration: the client loads nothing into the environment itself.
        ("cwd", "MirelComputerUseConfig(sandbox='scripted')", "7 None"),
    ],
)
def test_dotenv_of_the_working_directory_only(run_python, tmp_path, where, config, expected):
    work = tmp_path / "work"
    work.mkdir()
    (work if where == "cwd" else tmp_path).joinpath(".env").write_text("MRCU_MAX_STEPS=7\nMRCU_SANDBOX=scripted\n")
    out = run_python(ENV_SCRIPT.format(config=config), cwd=work, env={"MRCU_SANDBOX": "scripted"} if where == "parent" else None)
    assert out.stdout.split()[-2:] == expected.split()


# --- resume input ---------------------------------------------------------------------

BLANK = [None, "", "   ", "null", " NULL ", "None", "nOnE", "{}", " {} ", {}]
NOT_BLANK = ["{ }", [], "x", {"provider": "e2b"}, 0]


@pytest.mark.parametrize("value", BLANK, ids=repr)
def test_blank_resume_inputs(value):
    assert MirelComputerUseClient._is_blank_resume(value) is True


@pytest.mark.parametrize("value", NOT_BLANK, ids=repr)
def test_inputs_that_are_not_blank(value):
    assert MirelComputerUseClient._is_blank_resume(value) is False


RESOLVE = [
    # resume input, disposition, default disposition, expected (token?, disposition) or error
    (None, None, "destroy", (False, SandboxDisposition.DESTROY)),
    (None, None, "snapshot", (False, SandboxDisposition.SNAPSHOT)),
    ("null", "snapshot", "destroy", (False, SandboxDisposition.SNAPSHOT)),
    (token(), None, "destroy", (True, SandboxDisposition.SNAPSHOT)),
    (token().to_json(), "DESTROY", "destroy", (True, SandboxDisposition.DESTROY)),
    (token().to_dict(), SandboxDisposition.DESTROY, "snapshot", (True, SandboxDisposition.DESTROY)),
    ("{ }", None, "destroy", (ValueError, "ResumeToken is missing required field")),
    ([], None, "destroy", (TypeError, "resume_from must be a ResumeToken, dict, or JSON str, got list")),
    ("not json", None, "destroy", (ValueError, "resume_from is not valid ResumeToken JSON: ")),
    (None, "keep", "destroy", (ValueError, "keep")),
    (token(provider="e2b"), "destroy", "destroy",
     (ProviderMismatchError, "ResumeToken provider 'e2b' does not match configured sandbox 'scripted'; resume must use the same provider.")),
]


@pytest.mark.parametrize(("resume_from", "disposition", "default", "expected"), RESOLVE)
def test_resolve_resume(resume_from, disposition, default, expected):
    config = layer2_config(default_disposition=default)
    if isinstance(expected[0], type) and issubclass(expected[0], Exception):
        with pytest.raises(expected[0]) as raised:
            MirelComputerUseClient._resolve_resume(resume_from, disposition, config)
        assert expected[1] in str(raised.value)
        return
    got, disp = MirelComputerUseClient._resolve_resume(resume_from, disposition, config)
    assert (got is not None, disp) == expected and type(disp) is SandboxDisposition
    if got is not None:
        assert got == ResumeToken.coerce(resume_from)


# --- one-call runs ---------------------------------------------------------------------


async def test_run_streams_the_task_and_tears_down(client, stand_ins, monkeypatch, memory_stores):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(message="one"), AgentStep(action=None), AgentStep(message="two")]
    made = sessions_of(client, monkeypatch)
    stream = await client.run("open the file manager")
    session = made[0]
    assert stream.stream_url == STREAM and stream.task_id is not None
    assert client._session_manager._get_session_by_task(stream.task_id) is session and session.state is S.RUNNING
    events = [event async for event in stream]
    assert [e.event_type for e in events] == ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    ready = events[0]
    assert (ready.task_id, ready.stream_url, ready.prompt) == (stream.task_id, STREAM, None)
    result = events[-1].result
    assert result.status == "COMPLETED" and len(result.screenshot_urls) == 3  # every step's screenshot was stored
    assert session.state is S.COMPLETED and client._session_manager._sessions == {}
    assert client._session_manager._task_sessions == {}
    await assert_quiet(sandbox)


@pytest.mark.parametrize("end", ["terminal event", "closed early", "run_once"])
async def test_nothing_of_a_run_outlives_it(client, stand_ins, end):
    # The run's objects keep each other in C++ (the stream its run, the
    # session its agent tasks): once the run is over, none may be left,
    # neither held somewhere nor in a cycle the collector cannot see.
    from mirel_computer_use.agent.runner import AgentRunner
    from mirel_computer_use.session.session import Session
    from mirel_computer_use.stream.client import StreamClient
    from mirel_computer_use.types import RunContext

    def alive():
        gc.collect()
        return sum(isinstance(o, (StreamClient, Session, AgentRunner, RunContext)) for o in gc.get_objects())

    agent = stand_ins[1]
    before = alive()
    for _ in range(3):
        if end == "run_once":
            await client.run_once("one more", timeout=5)
            continue
        async with await client.run("one more", timeout=5) as stream:
            async for event in stream:
                if end == "closed early":
                    break
        del stream
    for _ in range(5):
        await asyncio.sleep(0)
    agent.runs.clear()  # the scripted agent's record of the run contexts it was given
    assert alive() == before
    await assert_quiet(stand_ins[0])


class Marker:
    """An object a test can watch being freed (a weak reference to it)."""


@pytest.mark.parametrize("end", ["terminal event", "closed early", "dropped unclosed", "run_once"])
async def test_a_live_runs_objects_rejoin_the_collector_at_its_end(client, stand_ins, monkeypatch, end):
    # While a one-call run is live the collector leaves its session, runner
    # and run context alone. Its end, however it comes, must give them back:
    # left out, a cycle through one of them would never be freed.
    import weakref

    agent = stand_ins[1]
    made = sessions_of(client, monkeypatch)
    agent.hold_before = 0
    if end == "run_once":
        running = asyncio.create_task(client.run_once("hold", timeout=5))
    else:
        stream = await client.run("hold", timeout=5)
        await stream.__anext__()
    await asyncio.wait_for(agent.hold.arrived.wait(), 5)
    [session] = made
    [ctx] = agent.runs
    kept = [session, session.runner, ctx]
    # (The run context tracks itself again once a value that may be part
    # of a cycle is put in it, the events this agent reads included.)
    assert [gc.is_tracked(o) for o in kept[:2]] == [False, False]
    freed = []
    for o in kept:
        marker = Marker()
        marker.back, o._marker = o, marker
        freed.append(weakref.ref(marker))
    del marker, o

    if end == "terminal event":
        agent.hold.release()
        async with stream:
            async for _ in stream:
                pass
    elif end == "closed early":
        await stream.aclose()
    elif end == "dropped unclosed":
        with pytest.warns(ResourceWarning):
            del stream
            gc.collect()
        await dropped_streams_cleaned_up()
    else:
        agent.hold.release()
        assert (await running).status == "COMPLETED"
    # Tracked again while the stream (where there is one) still holds them.
    assert [gc.is_tracked(o) for o in kept] == [True, True, True]
    assert all(r() is not None for r in freed)

    del session, ctx, kept
    made.clear()
    agent.runs.clear()
    if end in ("terminal event", "closed early"):
        del stream
    gc.collect()
    assert [r() for r in freed] == [None, None, None]
    await assert_quiet(stand_ins[0])


async def test_files_are_written_concurrently_and_failures_skipped(client, stand_ins, captured_logs):
    sandbox, _ = stand_ins
    sandbox.fail("write_file", None, RuntimeError("disk full"), None)
    files = [File(path=f"/home/user/{n}.txt", data=n.encode()) for n in ("a", "b", "c")]
    result = await client.run_once("use the files", files=files, timeout=5)
    assert result.status == "COMPLETED"
    assert sorted(sandbox.files) == ["/home/user/a.txt", "/home/user/c.txt"]
    warnings = [line["event"] for line in captured_logs if line["event"].startswith("Failed to upload file")]
    assert warnings == ["Failed to upload file /home/user/b.txt: disk full"]
    await assert_quiet(sandbox)


async def test_retrieved_files_reach_the_result(client, stand_ins):
    sandbox, _ = stand_ins
    sandbox.files["/home/user/out.txt"] = b"report"
    result = await client.run_once("write a report", retrieve_files=["/home/user/out.txt"], timeout=5)
    assert list(result.file_urls) == ["/home/user/out.txt"]
    await assert_quiet(sandbox)


async def test_a_failed_preparation_leaves_the_session(client, stand_ins, monkeypatch):
    sandbox, _ = stand_ins
    made = sessions_of(client, monkeypatch)
    error = SandboxProvisionError("no capacity")
    sandbox.fail("provision", error)
    with pytest.raises(SandboxProvisionError) as raised:
        await client.run("anything")
    assert raised.value is error
    assert made[0].state is S.FAILED and client._session_manager._sessions == {}
    await assert_quiet(sandbox)


async def test_cancelling_run_while_the_desktop_provisions(client, stand_ins, monkeypatch):
    sandbox, _ = stand_ins
    made = sessions_of(client, monkeypatch)
    hold = sandbox.hold("provision")
    running = asyncio.create_task(client.run("anything"))
    await hold.arrived.wait()
    running.cancel()
    hold.release()
    with pytest.raises(asyncio.CancelledError):
        await running
    assert made[0].state is S.CANCELLED and client._session_manager._sessions == {}
    await assert_quiet(sandbox)


async def test_cancelling_run_through_a_time_out(client, stand_ins, monkeypatch):
    sandbox, _ = stand_ins
    made = sessions_of(client, monkeypatch)
    sandbox.hold("wait_for_stream_ready")
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.1):
            await client.run("anything")
    assert made[0].state is S.CANCELLED
    sandbox.holds["wait_for_stream_ready"].release()
    await assert_quiet(sandbox)


async def test_a_run_with_its_own_configuration_has_its_own_manager(client, stand_ins):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(takeover="AGENT_REQUESTED"), AgentStep()]
    answers = []

    def callback(context):
        answers.append(context)
        return TakeoverResponse(resume=True)

    stream = await client.run("own config", config=layer2_config(), on_takeover_needed=callback)
    with pytest.raises(KeyError):
        await client.takeover_start(stream.task_id)
    with pytest.raises(KeyError):
        await client.takeover_resume(stream.task_id)
    events = [e.event_type async for e in stream]
    assert events[-1] == "TASK_COMPLETED" and len(answers) == 1  # the handler used the run's manager
    same = await client.run("the client's own config", config=client._config)
    assert client._session_manager._get_session_by_task(same.task_id) is not None
    await same.aclose()
    await assert_quiet(sandbox)


# --- the stream's end: time-outs, early closes, stubborn consumers ------------------------


@pytest.mark.parametrize("how", ["aclose", "time-out", "cancelled-run_once"])
async def test_a_consumer_that_stops_reading_gets_control_back(make_client, stand_ins, register_test_agent, how):
    # The agent fills a queue of one and blocks putting more; cancelled, it
    # puts TASK_CANCELLED, waiting while the queue is full (as the CUA agent
    # does). The clean-up must not wait for that put.
    agent = EventsAgent(["TASK_STARTED", "TAKEOVER_STARTED"] + ["STEP_COMPLETED"] * 5 + [None], put_on_cancel=True)
    client = make_client(agent=register_test_agent(agent), stream_queue_size=1)
    loop = asyncio.get_running_loop()
    if how == "cancelled-run_once":
        async def never_answers(context):
            await asyncio.Event().wait()

        running = asyncio.create_task(client.run_once("fill the queue", timeout=30, on_takeover_needed=never_answers))
        await asyncio.sleep(0.2)  # the consumer sits in the callback, the agent on its full queue
        started = loop.time()
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
    elif how == "aclose":
        stream = await client.run("fill the queue", timeout=30)
        await stream.__anext__()  # SANDBOX_READY; nothing more is read
        await asyncio.sleep(0.2)
        started = loop.time()
        await stream.aclose()
    else:
        stream = await client.run("fill the queue", timeout=0.2)
        started = loop.time()
        with pytest.raises(MirelTimeoutError, match="^No event received within 0.2s \u2014 task timed out and was cancelled$"):
            async for _ in stream:
                pass
        started += 0.2
    assert loop.time() - started < 1.0
    assert all(run.cancel_event is not None for run in agent.runs)
    await assert_quiet(stand_ins[0])


@pytest.mark.parametrize("ending, error", [("returns", "The agent ended without reporting the end of the task."),
                                           ("raises", "model client crashed")])
async def test_an_agent_that_ends_without_its_terminal_event_ends_the_run_at_once(
    make_client, stand_ins, register_test_agent, ending, error
):
    # The session that owns the agent task tells the stream of the task's
    # end: the waiting read ends then, not when the stream's time-out runs out.
    def crash(ctx):
        raise RuntimeError("model client crashed")

    agent = EventsAgent(["TASK_STARTED", None] + ([crash] if ending == "raises" else []))
    client = make_client(agent=register_test_agent(agent))
    async with await client.run("ends early", timeout=30) as stream:
        assert [(await stream.__anext__()).event_type for _ in range(2)] == ["SANDBOX_READY", "TASK_STARTED"]
        reading = asyncio.create_task(stream.__anext__())
        await asyncio.sleep(0.05)  # the read waits
        agent.release.set()
        event = await asyncio.wait_for(reading, 5)
        assert (event.event_type, event.error) == ("TASK_FAILED", error)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
    await assert_quiet(stand_ins[0])


async def test_the_consumer_cancelled_during_clean_up_still_leaves_the_session(
    make_client, stand_ins, register_test_agent, monkeypatch
):
    sandbox, _ = stand_ins
    agent = EventsAgent(["TASK_STARTED", None], ignore_cancel=True)
    client = make_client(agent=register_test_agent(agent))
    made = sessions_of(client, monkeypatch)
    stream = await client.run("stubborn")
    await stream.__anext__()
    closing = asyncio.create_task(stream.aclose())
    await asyncio.sleep(0.05)  # the clean-up waits for the agent
    closing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await closing
    assert made[0].session_id not in client._session_manager._sessions
    assert sandbox.live() == []
    agent.release.set()
    await asyncio.sleep(0.01)
    await assert_quiet(sandbox)


async def test_an_early_end_under_snapshot_keeps_the_token_reachable(client, stand_ins, captured_logs):
    # (The client is made before the logs are captured: making one sets the logging up anew.)
    sandbox, agent = stand_ins
    agent.hold_before = 0
    stream = await client.run("snapshot me", disposition="snapshot")
    await stream.__anext__()
    await stream.aclose()
    assert isinstance(stream.resume_token, ResumeToken) and stream.resume_token.sandbox_ref in sandbox.snapshots
    warned = events_named(captured_logs, "stream_ended_with_snapshot")
    assert [w["sandbox_ref"] for w in warned] == [stream.resume_token.sandbox_ref]
    # The whole token, for a caller that lost the stream (code that raised inside the block).
    assert ResumeToken.coerce(warned[0]["resume_token"]) == stream.resume_token
    await client.release(stream.resume_token)
    assert sandbox.snapshots == {}
    await assert_quiet(sandbox)


# --- run to completion ----------------------------------------------------------------------


def failed_with_token(ctx):
    from mirel_computer_use.types import TaskEvent, TaskResult
    from mirel_computer_use.agent._takeover import _now

    result = TaskResult(task_id=ctx.session.task_id, status="FAILED", output=None, steps=[], error="", resume_token=token())
    return TaskEvent(event_type="TASK_FAILED", task_id=ctx.session.task_id, timestamp=_now(), error="", result=result)


OUTCOMES = [
    (["TASK_STARTED", "TASK_COMPLETED"], TaskFailedError, "TASK_COMPLETED event carried no TaskResult.", False),
    (["TASK_STARTED", failed_with_token], TaskFailedError, "Task failed with no error message.", True),
    (["TASK_CANCELLED"], TaskCancelledError, "Task was cancelled before completion.", False),
]


@pytest.mark.parametrize(("events", "error", "message", "has_token"), OUTCOMES, ids=["completed-without-result", "failed", "cancelled"])
async def test_run_once_maps_the_last_event(make_client, stand_ins, register_test_agent, events, error, message, has_token):
    client = make_client(agent=register_test_agent(EventsAgent(events)))
    with pytest.raises(error) as raised:
        await client.run_once("go", timeout=5)
    assert str(raised.value) == message and type(raised.value) is error
    assert (raised.value.resume_token is not None) is has_token
    await assert_quiet(stand_ins[0])


class RaisingAgent(EventsAgent):
    """Starts the task, then fails with `error` without reporting the end."""

    def __init__(self, error):
        super().__init__(["TASK_STARTED"])
        self.error = error

    async def run(self, ctx):
        await super().run(ctx)
        raise self.error


@pytest.mark.parametrize("agent", ["cua", "agents", "raising"])
async def test_a_failed_task_chains_the_error_that_ended_it(stand_ins, model_server, register_test_agent, agent):
    from model_server import error

    model_server.fallback = error(401, "invalid x-api-key", kind="authentication_error")
    boom = PermissionError("invalid x-api-key")
    name = register_test_agent(RaisingAgent(boom)) if agent == "raising" else agent
    client = MirelComputerUseClient(layer2_config(agent=name))
    with pytest.raises(TaskFailedError) as raised:
        await asyncio.wait_for(client.run_once("go", timeout=20), 60)
    failure = raised.value
    cause = failure.__cause__
    assert "invalid x-api-key" in str(failure) and failure.__suppress_context__
    if agent == "raising":
        assert cause is boom
    else:
        # The model library's own error for the refused key, with its traceback.
        assert "AuthenticationError" in type(cause).__name__ and "invalid x-api-key" in str(cause)
        assert cause.__traceback__ is not None
    assert stand_ins[0].live() == []


async def test_a_failure_reported_as_text_only_has_no_cause(make_client, register_test_agent):
    def failed(ctx):
        from mirel_computer_use.agent._takeover import _now
        from mirel_computer_use.types import TaskEvent

        return TaskEvent(event_type="TASK_FAILED", task_id=ctx.session.task_id, timestamp=_now(), error="it broke")

    client = make_client(agent=register_test_agent(EventsAgent(["TASK_STARTED", failed])))
    with pytest.raises(TaskFailedError, match="^it broke$") as raised:
        await client.run_once("go", timeout=5)
    assert raised.value.__cause__ is None


async def test_run_once_uses_the_clients_task_timeout(make_client, stand_ins, register_test_agent):
    client = make_client(agent=register_test_agent(EventsAgent(["TASK_STARTED", None])), task_timeout=0.2)
    with pytest.raises(MirelTimeoutError, match="within 0.2s"):
        await client.run_once("stalls", config=layer2_config(agent="events", task_timeout=50))
    await assert_quiet(stand_ins[0])


@pytest.fixture
def silent_store_client(make_client, silent_store):
    """A client whose "minio" store accepts connections and never answers."""
    return make_client(artifact="minio", object_store_endpoint=silent_store.endpoint, object_store_bucket="mrcu-silent",
                       object_store_access_key="testing", object_store_secret_key="testing")


@pytest.mark.parametrize("recording", [None, (b"\x1aE\xdf\xa3webm", "webm")], ids=["no-recording", "recording"])
async def test_a_store_that_never_answers_does_not_hold_the_run(silent_store_client, stand_ins, fake_recorder, captured_logs,
                                                              monkeypatch, recording):
    from mirel_computer_use.agent.runner import AgentRunner

    sandbox, agent = stand_ins
    fake_recorder.result = recording
    agent.steps = [AgentStep(), AgentStep()]
    monkeypatch.setattr(AgentRunner, "_destroy_timeout", 3.0)
    # A hang guard only: the run is bounded by its time-out plus the
    # desktop's destroy bound.
    with pytest.raises(MirelTimeoutError, match="within 2.0s"):
        await asyncio.wait_for(silent_store_client.run_once("go", timeout=2.0), 60)
    [desktop] = sandbox.sandboxes
    assert desktop.destroyed
    # The step screenshot's save was pending when the time-out came: given up, and said so.
    assert [line["seq"] for line in events_named(captured_logs, "screenshot_save_abandoned")] == [0]
    assert events_named(captured_logs, "screenshot_save_failed") == []
    # The recording's store went on beside the destroy, and was given up with it.
    gave_up = [line for line in captured_logs if line["event"].startswith("cleanup: gave up the partial recording upload")]
    assert len(gave_up) == (1 if recording else 0)
    await assert_quiet(sandbox)


def started_with_a_conversation(ctx):
    ctx._captured_history = [{"role": "user", "content": "go"}]
    return TaskEvent(event_type="TASK_STARTED", task_id=ctx.session.task_id, timestamp=datetime.datetime.now(datetime.timezone.utc))


@pytest.fixture
def conversing_silent_client(silent_store, make_client, register_test_agent):
    """A client whose "minio" store never answers, with an agent that has a
    conversation to save with a snapshot and then works on for good."""
    agent = register_test_agent(EventsAgent([started_with_a_conversation, None]))
    return make_client(agent=agent, artifact="minio", object_store_endpoint=silent_store.endpoint, object_store_bucket="mrcu-silent",
                       object_store_access_key="testing", object_store_secret_key="testing")


async def test_a_timed_out_run_under_snapshot_does_not_wait_on_a_silent_store(conversing_silent_client, stand_ins, fake_recorder,
                                                                             captured_logs, monkeypatch):
    import mirel_computer_use.artifact.minio as minio_module
    from mirel_computer_use.agent.runner import AgentRunner

    sandbox, _ = stand_ins
    client = conversing_silent_client
    fake_recorder.result = (b"\x1aE\xdf\xa3webm", "webm")
    # The store's own bound far past the teardown's: the desktop must not
    # wait for it.
    monkeypatch.setattr(minio_module, "_SAVE_TIMEOUT", 8.0)
    monkeypatch.setattr(minio_module, "_READ_TIMEOUT", 0.5)
    monkeypatch.setattr(AgentRunner, "_destroy_timeout", 2.0)
    # A hang guard only: the teardown gives the store up at the destroy bound.
    with pytest.raises(MirelTimeoutError, match="within 1.0s"):
        await asyncio.wait_for(client.run_once("go", timeout=1.0, disposition="snapshot"), 60)
    # The run's desktop was snapshotted, then destroyed (the snapshot, whose
    # token nobody got, deleted again through a provider of its own).
    assert sandbox.sandboxes[0].destroyed
    ops = sandbox.ops()
    assert "snapshot" in ops and ops.index("snapshot") < ops.index("destroy") < ops.index("delete_snapshot")
    # Both stores were given up: the conversation's (the snapshot went on
    # without it) and the recording's.
    given_up = events_named(captured_logs, "save_history_failed")
    assert given_up and all("not saved before the desktop's teardown was due" in line["error"] for line in given_up)
    assert [line for line in captured_logs if line["event"].startswith("cleanup: gave up the partial recording upload")]
    # The save given up ends by the store's own bound, then deletes what it
    # saved (a hang guard only around both).
    async with asyncio.timeout(60):
        while other_tasks():
            await asyncio.wait(other_tasks())
    await assert_quiet(sandbox)


FILES = ["/out/a.txt", "/out/b.txt", "/out/c.txt"]


@pytest.mark.parametrize("files", [None, FILES], ids=["stream", "run_once-with-files"])
async def test_the_time_out_bounds_the_task_end_at_a_silent_store(silent_store_client, stand_ins, fake_recorder, captured_logs,
                                                                  monkeypatch, files):
    import mirel_computer_use.artifact.minio as minio_module

    sandbox, agent = stand_ins
    sandbox.files.update({path: b"x" for path in FILES})
    agent.steps = [AgentStep(), AgentStep()]
    # Each save gives up well within the run's time-out, two of them one
    # after another do not: a task end waiting on the store for both its
    # recording and a fallback (or the files) would pass the time-out.
    timeout, save_bound = 5.0, 2.6
    monkeypatch.setattr(minio_module, "_READ_TIMEOUT", 0.5)
    monkeypatch.setattr(minio_module, "_SAVE_TIMEOUT", save_bound)
    if files is None:
        stream = await silent_store_client.run("go", timeout=timeout)
        delivered, asked = [], asyncio.get_running_loop().time()
        async with stream:
            async for event in stream:
                now = asyncio.get_running_loop().time()
                delivered.append((event, now - asked))
                asked = now
        # Every event, the terminal one too, arrived within the time-out.
        assert [e.event_type for e, _ in delivered] == ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED",
                                                       "TASK_COMPLETED"]
        assert all(gap < timeout for _, gap in delivered), delivered
        result = delivered[-1][0].result
        # The store left the recording unanswered: the fallback did not wait on it again.
        assert (result.recording_status, result.recording_url, result.screenshot_urls) == ("FAILED", None, [])
        assert [line for line in captured_logs if line["event"].startswith("Stitched recording not stored: the store did not answer")]
    else:
        # The recording, then the files: together past the time-out, which
        # ends the run with its desktop destroyed.
        with pytest.raises(MirelTimeoutError, match=f"within {timeout}s"):
            await asyncio.wait_for(silent_store_client.run_once("go", timeout=timeout, retrieve_files=files), 60)  # a hang guard only
        assert events_named(captured_logs, "task_end_abandoned")
    [desktop] = sandbox.sandboxes
    assert desktop.destroyed
    await assert_quiet(sandbox)


# What reaches a store that refuses, from the moment it refuses, in a run
# of ten steps: the first save's requests (a missing bucket is checked once
# more), and nothing after them.
STORE_REFUSALS = {
    "AccessDenied": [("PUT", "AccessDenied")],
    "InvalidAccessKeyId": [("PUT", "InvalidAccessKeyId")],
    "NoSuchBucket": [("PUT", "NoSuchBucket"), ("HEAD", "404"), ("PUT", "AccessDenied")],
    "ExpiredToken": [("PUT", "ExpiredToken")],
    "InvalidToken": [("PUT", "InvalidToken")],
    "AccountProblem": [("PUT", "AccountProblem")],
    "AllAccessDisabled": [("PUT", "AllAccessDisabled")],
    HTML_403: [("PUT", HTML_403)],
}
# What each failure's report says of the store's reason.
REFUSAL_REASONS = {HTML_403: ("the store answered HTTP 403 with no error code to PutObject",), "NoSuchBucket": ("NoSuchBucket", "AccessDenied")}


@pytest.fixture
def refused_client(make_client, s3_settings, refusing_proxy):
    """A client whose "minio" store is reached through the refusing proxy."""
    return make_client(**{**s3_settings, "object_store_endpoint": refusing_proxy.endpoint})


@pytest.mark.parametrize("code", STORE_REFUSALS)
async def test_a_store_that_refuses_is_asked_once_per_run(refused_client, stand_ins, s3_settings, refusing_proxy, captured_logs, caplog,
                                                          code):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep() for _ in range(10)]
    # A healthy run first: the bucket is there and known to be.
    healthy = await refused_client.run_once("go", timeout=30)
    assert healthy.recording_status == "UPLOADED" and len(healthy.screenshot_urls) == 10
    refusing_proxy.refuse_like(code, s3_settings["object_store_bucket"])
    sent = len(refusing_proxy.requests)
    caplog.set_level(logging.WARNING, logger="mirel_computer_use.retries")
    del captured_logs[:]

    result = await refused_client.run_once("go", timeout=30)

    assert result.status == "COMPLETED" and result.output == "done"
    assert (result.screenshot_urls, result.recording_url, result.recording_status) == ([], None, "FAILED")
    assert [(method, answer) for method, _, answer in refusing_proxy.requests[sent:]] == STORE_REFUSALS[code]
    assert [r for r in caplog.records if r.name == "mirel_computer_use.retries"] == []
    # Each failure is reported, with the store's reason.
    failed = events_named(captured_logs, "screenshot_save_failed")
    assert [line["seq"] for line in failed] == list(range(10))
    reasons = REFUSAL_REASONS.get(code, (code,))
    assert all(any(reason in line["error"] for reason in reasons) for line in failed), failed
    assert [line for line in captured_logs if line["event"].startswith("Failed to upload Playwright recording")]
    await assert_quiet(sandbox)


async def test_a_run_whose_desktop_all_sessions_released_fails(client, stand_ins, monkeypatch):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(), AgentStep()]
    agent.hold_before = 1
    made = sessions_of(client, monkeypatch)
    run = asyncio.ensure_future(client.run_once("go", timeout=10))
    await agent.hold.arrived.wait()
    await client._session_manager.release_all()
    agent.hold.release()  # an agent still running would act on now
    message = r"^The task's desktop was released by SessionManager\.release_all\(\) while the task ran\.$"
    with pytest.raises(TaskFailedError, match=message):
        await asyncio.wait_for(run, 30)  # a hang guard only
    assert made[0].state == S.FAILED
    assert sandbox.sandboxes[0].destroyed and sandbox.ops().count("click") == 1
    await assert_quiet(sandbox)


@pytest.fixture
def local_clients(stand_ins, tmp_path):
    """Three clients over the scripted stand-ins and the local store, as three
    processes would have: two with the default "./artifacts" (of whatever the
    working directory is when a client's first session starts), one pointed
    at tmp_path/a/artifacts. The directories a and b exist."""
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
    return (MirelComputerUseClient(layer2_config(artifact="local")), MirelComputerUseClient(layer2_config(artifact="local")),
            MirelComputerUseClient(layer2_config(artifact="local", local_artifact_dir=str(tmp_path / "a" / "artifacts"))))


def stored_history(uri):
    path = pathlib.Path(uri.removeprefix("file://"))
    return json.loads(path.read_bytes()), path.with_name(path.name + ".owner").read_text()


# A notebook resumed tomorrow from another directory: the default store there
# cannot read the conversation its token names. The new run starts without
# it, and the earlier token stays whole (its desktop and conversation), so
# that a process pointed at the first store carries the conversation on.
async def test_a_resume_from_another_working_directory_loses_no_conversation(
    local_clients, stand_ins, tmp_path, monkeypatch, captured_logs
):
    sandbox, agent = stand_ins
    in_a, in_b, pointed = local_clients
    monkeypatch.chdir(tmp_path / "a")
    first = (await in_a.run_once("first", disposition="snapshot", timeout=10)).resume_token
    conversation, owner = stored_history(first.history_ref)
    assert owner == first.sandbox_ref and first.history_ref.startswith(f"file://{tmp_path / 'a' / 'artifacts'}/")

    monkeypatch.chdir(tmp_path / "b")
    second = (await in_b.run_once("second", resume_from=first, disposition="snapshot", timeout=10)).resume_token
    assert agent.seeded[-1] is None
    [kept] = events_named(captured_logs, "predecessor_kept")
    assert (kept["sandbox_ref"], kept["history_ref"]) == (first.sandbox_ref, first.history_ref)
    assert "Unrecognised history URI" in kept["reason"]
    # Nothing of the first token is deleted, and the new token carries the
    # new turn as its own conversation.
    assert sandbox.args_of("delete_snapshot") == []
    assert {first.sandbox_ref, second.sandbox_ref} <= set(sandbox.snapshots)
    assert stored_history(first.history_ref) == (conversation, first.sandbox_ref)
    new_turn, new_owner = stored_history(second.history_ref)
    assert second.history_ref.startswith(f"file://{tmp_path / 'b' / 'artifacts'}/") and new_owner == second.sandbox_ref
    assert new_turn == agent.runs[1]._captured_history  # the run's turn alone

    # A client whose store is the first one's resumes the first token with its conversation.
    await pointed.run_once("again", resume_from=first, timeout=10)
    assert agent.seeded[-1] == conversation
    await assert_quiet(sandbox)


async def test_run_once_returns_the_result(client, stand_ins):
    result = await client.run_once("go", timeout=5)
    assert result.status == "COMPLETED" and result.output == "done" and result.resume_token is None
    snapshot = await client.run_once("go", timeout=5, disposition="snapshot")
    assert isinstance(snapshot.resume_token, ResumeToken)
    assert json.loads(snapshot.metadata["resume_token"]) == snapshot.resume_token.to_dict()
    await client.release(snapshot.resume_token)
    await assert_quiet(stand_ins[0])


# --- takeovers in a one-call run ---------------------------------------------------------------


async def answer_async(context):
    return TakeoverResponse(resume=True, message="async guidance")


def boom(context):
    raise RuntimeError("boom")


TAKEOVERS = [
    # callback, auto-resume, outcome (guidance seen by the agent, or an error message)
    (None, True, []),
    (lambda c: TakeoverResponse(resume=True, message="try the menu"), False, ["try the menu"]),
    (answer_async, True, ["async guidance"]),
    (lambda c: TakeoverResponse(resume=False, message="no"), True,
     "on_takeover_needed callback returned resume=False \u2014 task cancelled"),
    (boom, True, "on_takeover_needed callback raised an exception: boom"),
]


@pytest.mark.parametrize(("callback", "auto", "outcome"), TAKEOVERS, ids=["auto", "sync", "async", "declined", "raises"])
async def test_takeover_answers(client, stand_ins, monkeypatch, captured_logs, callback, auto, outcome):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(message="stuck here", takeover="POLICY_TRIGGERED"), AgentStep()]
    made = sessions_of(client, monkeypatch)
    kwargs = dict(on_takeover_needed=callback, auto_resume_on_takeover=auto, timeout=5)
    if isinstance(outcome, str):
        with pytest.raises(TakeoverRequiredError) as raised:
            await client.run_once("go", **kwargs)
        assert str(raised.value) == outcome
        if callback is boom:
            assert isinstance(raised.value.__cause__, RuntimeError)
        assert made[0].state is S.PAUSED  # left as a normal end while paused
    else:
        result = await client.run_once("go", **kwargs)
        assert result.status == "COMPLETED" and agent.guidance == outcome
        assert made[0].state is S.COMPLETED
        auto_lines = events_named(captured_logs, "auto_resume_takeover")
        assert len(auto_lines) == (1 if callback is None else 0)
        if callback is None:
            assert (auto_lines[0]["reason"], auto_lines[0]["task_id"]) == ("POLICY_TRIGGERED", agent.runs[0].session.task_id)
    await assert_quiet(sandbox)


async def test_a_takeover_answered_twice_goes_on_once(client, stand_ins, captured_logs):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(takeover="POLICY_TRIGGERED"), AgentStep()]

    async def answer(context):
        await client.takeover_resume(context.task_id, "from the client")
        return TakeoverResponse(resume=True, message="from the callback")

    result = await client.run_once("go", on_takeover_needed=answer, timeout=5)
    assert result.status == "COMPLETED" and agent.guidance == ["from the client"]
    task_id = agent.runs[0].session.task_id
    assert f"takeover of task {task_id} was resumed before the callback answered; its answer changes nothing" in [
        line["event"] for line in captured_logs if line["log_level"] == "debug"
    ]
    await assert_quiet(sandbox)


@pytest.mark.parametrize(
    ("callback", "outcome"),
    [(None, "TASK_FAILED"), (lambda c: TakeoverResponse(resume=True), "TASK_COMPLETED")],
    ids=["auto-resumed", "callback"],
)
async def test_a_step_budget_reached_twice_with_nobody_to_take_over_ends_the_task(stand_ins, model_server, monkeypatch, callback, outcome):
    # The real CUA agent: its step budget only triggers takeovers, which
    # run_once's auto-resume answered at once, for good.
    from model_server import click, message, text

    model_server.script(*[message(click(i, i)) for i in range(1, 8)], message(text("Done.")))
    client = MirelComputerUseClient(layer2_config(agent="cua", max_steps=3))
    made = sessions_of(client, monkeypatch)
    run = client.run_once("Click until done", on_takeover_needed=callback, timeout=20)
    if outcome == "TASK_FAILED":
        with pytest.raises(TaskFailedError, match=r"^step budget of 3 steps \(max_steps\) reached a second time with nobody"):
            await asyncio.wait_for(run, 60)
        assert len(model_server.requests) == 6
    else:
        assert (await asyncio.wait_for(run, 60)).status == "COMPLETED"
        assert len(model_server.requests) == 8
    assert made[0].runner._run_ctx._auto_resume is (callback is None)
    assert stand_ins[0].live() == []


# timeout: what each refused value raises, and the text that names it.
BAD_TIMEOUTS = {
    "nan": (float("nan"), ValueError, r"^timeout must be a number of seconds, not nan$"),
    "text": ("5", TypeError, r"^timeout must be a number of seconds or None, got str$"),
    "a bool": (True, TypeError, r"^timeout must be a number of seconds or None, got bool$"),
    "-inf": (float("-inf"), ValueError, r"^timeout must be zero or more seconds \(or None\), got -inf$"),
    "-1": (-1, ValueError, r"^timeout must be zero or more seconds \(or None\), got -1$"),
}


async def call_entry(client, entry, timeout):
    if entry == "run_sync":
        return client.run_sync("Open the settings", timeout=timeout)
    return await getattr(client, entry)("Open the settings", timeout=timeout)


@pytest.mark.parametrize("entry", ["run", "run_once", "run_sync"])
@pytest.mark.parametrize(("timeout", "error", "message"), BAD_TIMEOUTS.values(), ids=BAD_TIMEOUTS.keys())
async def test_a_bad_timeout_is_refused_before_anything_is_made(client, stand_ins, fake_recorder, memory_stores, entry, timeout, error,
                                                                message):
    sandbox, agent = stand_ins
    with pytest.raises(error, match=message):
        await call_entry(client, entry, timeout)
    assert sandbox.sandboxes == [] and "provision" not in sandbox.ops()
    assert fake_recorder.recorders == [] and agent.runs == []
    assert all(store.objects == {} for store in memory_stores)
    assert client._session_manager._sessions == {}


@pytest.mark.parametrize(("timeout", "error", "message"), BAD_TIMEOUTS.values(), ids=BAD_TIMEOUTS.keys())
async def test_a_bad_timeout_of_a_session_task_starts_nothing_and_loses_nothing(client, stand_ins, timeout, error, message):
    sandbox, agent = stand_ins
    async with client.session() as session:
        await session.sandbox.prepare()
        with pytest.raises(error, match=message):
            await session.task.run("go", timeout=timeout)
        assert agent.runs == []
        task = await session.task.create("go")
        with pytest.raises(error, match=message):
            await session.task.wait(task.task_id, timeout=timeout)
        # The refused wait took nothing: the task's events are still there.
        assert (await session.task.wait(task.task_id, timeout=5)).status == "COMPLETED"
    await assert_quiet(sandbox)


@pytest.mark.parametrize("stall", ["store", "recorder stop"])
async def test_a_session_task_end_is_bounded_by_the_wait_time_out(client, stand_ins, fake_recorder, memory_stores, captured_logs,
                                                                  stall):
    from runtime_kit import Hold

    sandbox, agent = stand_ins
    async with client.session() as session:
        await session.sandbox.prepare()
        if stall == "store":
            hold = memory_stores[0].script.hold("save_recording")
        else:
            hold = fake_recorder.stop_hold = Hold()
        task = await session.task.create("go")
        # The hold is never released while the wait runs: only the time-out ends it.
        waiting = asyncio.ensure_future(session.task.wait(task.task_id, timeout=1))
        done, _ = await asyncio.wait([waiting], timeout=60)  # a hang guard only
        assert done, "the task end outlasted the wait's time-out"
        with pytest.raises(TimeoutError):
            await waiting
        assert hold.count == 1
        [line] = events_named(captured_logs, "task_end_abandoned")
        assert line["task_id"] == task.task_id
        hold.release()
    await assert_quiet(sandbox)


@pytest.mark.parametrize("timeout", [30, 30.0, float("inf"), None, decimal.Decimal("30"), fractions.Fraction(61, 2)],
                         ids=["int", "float", "inf", "none", "Decimal", "Fraction"])
async def test_timeouts_that_are_numbers_of_seconds(client, stand_ins, timeout):
    assert (await client.run_once("go", timeout=timeout)).status == "COMPLETED"
    async with client.session() as session:
        await session.sandbox.prepare()
        assert (await session.task.run("go", timeout=timeout)).status == "COMPLETED"
    await assert_quiet(stand_ins[0])


@pytest.mark.parametrize("entry", ["run", "run_once", "session"])
async def test_a_missing_model_key_fails_before_a_desktop_is_provisioned(stand_ins, monkeypatch, entry):
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    client = MirelComputerUseClient(layer2_config(agent="cua"))
    with pytest.raises(ConfigError, match=r"set MRCU_ANTHROPIC_API_KEY \(anthropic_api_key\) or ANTHROPIC_API_KEY"):
        if entry == "session":
            async with client.session():
                pass
        else:
            await getattr(client, entry)("Open the settings", timeout=5)
    assert stand_ins[0].sandboxes == [] and "provision" not in stand_ins[0].ops()


async def test_the_callback_sees_the_takeover_context(stand_ins, register_test_agent, make_client):
    seen = []
    # A start event without reason, view URL or message.
    agent = EventsAgent(["TASK_STARTED", "TAKEOVER_STARTED", "TASK_CANCELLED"])
    client = make_client(agent=register_test_agent(agent))
    with pytest.raises(TaskCancelledError):
        await client.run_once("go", on_takeover_needed=lambda c: seen.append(c) or TakeoverResponse(resume=True), timeout=5)
    assert seen == [TakeoverContext(task_id=agent.runs[0].session.task_id, reason="POLICY_TRIGGERED", vnc_url="", last_message="")]
    await assert_quiet(stand_ins[0])


async def test_without_a_handler_the_caller_resumes_by_task_id(client, stand_ins, monkeypatch):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(takeover="AGENT_REQUESTED"), AgentStep()]
    made = sessions_of(client, monkeypatch)
    stream = await client.run("go")
    async for event in stream:
        if event.event_type == "TAKEOVER_STARTED":
            assert made[0].state is S.RUNNING
            await client.takeover_resume(stream.task_id, "carry on")
            assert made[0].state is S.RUNNING
    assert agent.guidance == ["carry on"]
    with pytest.raises(KeyError):
        await client.takeover_resume(stream.task_id)  # released with the session
    await assert_quiet(sandbox)


async def test_a_message_for_an_agent_that_has_not_paused_is_refused_and_leaves_no_takeover(client, stand_ins, monkeypatch):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(), AgentStep()]
    agent.hold_before = 1
    made = sessions_of(client, monkeypatch)
    stream = await client.run("go")
    await agent.hold.arrived.wait()
    with pytest.raises(TakeoverNotActiveError, match="its agent has not paused yet"):
        await client.takeover_resume(stream.task_id, "carry on")
    assert made[0].state is S.RUNNING and agent.runs[0].resume_event.is_set()  # nothing asks the agent to pause
    agent.hold.release()
    assert [e.event_type async for e in stream][-1] == "TASK_COMPLETED"
    assert agent.guidance == []
    await assert_quiet(sandbox)


async def test_caller_started_takeover_through_the_client(client, stand_ins, monkeypatch):
    sandbox, agent = stand_ins
    agent.steps = [AgentStep(message="a"), AgentStep(message="b")]
    agent.hold_before = 1
    made = sessions_of(client, monkeypatch)
    stream = await client.run("go")
    await agent.hold.arrived.wait()
    starting = asyncio.create_task(client.takeover_start(stream.task_id))
    await asyncio.sleep(0.01)
    agent.hold.release()
    context = await asyncio.wait_for(starting, 2)
    assert (context.reason, context.vnc_url, context.last_message) == ("CALLER_INITIATED", STREAM, "b")
    with pytest.raises(Exception, match="Takeover already in progress"):
        await client.takeover_start(stream.task_id)
    await client.takeover_resume(stream.task_id)
    assert made[0].state is S.RUNNING
    assert [e.event_type async for e in stream][-1] == "TASK_COMPLETED"
    await assert_quiet(sandbox)


async def test_takeover_start_on_a_run_whose_agent_has_ended(client, stand_ins, monkeypatch, captured_logs):
    # The agent is done; its terminal event still waits in the stream.
    sandbox, agent = stand_ins
    made = sessions_of(client, monkeypatch)
    stream = await client.run("go")
    await asyncio.wait_for(asyncio.shield(stream._agent_task), 2)
    with pytest.raises(MirelComputerUseError, match=f"^Cannot take over task '{stream.task_id}': its agent has already ended$"):
        await asyncio.wait_for(client.takeover_start(stream.task_id), 1)
    assert made[0].state is S.RUNNING and agent.runs[0].resume_event.is_set()
    assert [e.event_type async for e in stream][-1] == "TASK_COMPLETED"
    assert made[0].state is S.COMPLETED  # not left PAUSED
    assert not any("did not pause" in line["event"] for line in captured_logs)
    await assert_quiet(sandbox)


# --- run_sync ------------------------------------------------------------------------------


def test_run_sync_without_a_loop(client, stand_ins):
    result = client.run_sync("go", timeout=5)
    assert result.status == "COMPLETED"
    assert stand_ins[0].live() == []


async def test_run_sync_inside_a_running_loop(client, stand_ins, register_test_agent, make_client):
    # Blocks this test's loop while the request runs on a loop of its own.
    seen_threads = []

    def callback(context):
        seen_threads.append(threading.current_thread())
        return TakeoverResponse(resume=True)

    stand_ins[1].steps = [AgentStep(takeover="POLICY_TRIGGERED")]
    result = client.run_sync("go", timeout=5, on_takeover_needed=callback)
    assert result.status == "COMPLETED"
    assert seen_threads and seen_threads[0] is not threading.current_thread()
    failing = make_client(agent=register_test_agent(EventsAgent(["TASK_STARTED", failed_with_token])))
    with pytest.raises(TaskFailedError) as raised:
        failing.run_sync("go", timeout=5)
    assert raised.value.resume_token == token()
    assert stand_ins[0].live() == []


# An interrupt reaching a caller that waits in run_sync while its own loop is
# blocked: the run in the worker is cancelled and its desktop destroyed before
# the interrupt goes on. In a child process, whose main thread the interrupt
# may reach.
INTERRUPTED_RUN_SYNC = """
import _thread, asyncio, faulthandler, signal, sys, threading, time
faulthandler.dump_traceback_later(100, exit=True)
{ctrl_c}
sys.path.insert(0, TESTS)
from runtime_kit import SandboxScript, ScriptedSandbox, AgentScript, ScriptedAgent, MemoryStore
from mirel_computer_use.registry import register_sandbox, register_agent, register_artifact
from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig

sandbox_script, agent_script = SandboxScript(), AgentScript(hold_before=0)
register_sandbox("scripted", lambda c: ScriptedSandbox(c, sandbox_script))
register_agent("scripted", lambda c: ScriptedAgent(c, agent_script))
register_artifact("memory", lambda c: MemoryStore(c))
client = MirelComputerUseClient(MirelComputerUseConfig(sandbox="scripted", agent="scripted", artifact="memory"))

def interrupt_once_the_agent_works():
    while agent_script.hold.count == 0:
        time.sleep(0.01)
    _thread.interrupt_main()

async def main():
    threading.Thread(target=interrupt_once_the_agent_works, daemon=True).start()
    client.run_sync("go", timeout=600)

try:
    {drive}
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
print("OUTCOME", outcome, sandbox_script.made(), len(sandbox_script.live()), sandbox_script.ops().count("destroy"), flush=True)
"""

# A script that a Ctrl-C is to reach has SIGINT handled as in a terminal's
# Python: a test run started in the background (`cmd &` in a shell without
# job control) inherits SIGINT ignored, its child processes too, and there
# neither interrupt_main() nor raise_signal() does anything, nor does
# asyncio.run install its handler.
CTRL_C_AS_IN_A_TERMINAL = "signal.signal(signal.SIGINT, signal.default_int_handler)"

DRIVES = {
    # asyncio.run's own Ctrl-C handler cancels the main task (first press).
    "asyncio.run": "asyncio.run(main())",
    # A loop driven by hand keeps Python's handler: KeyboardInterrupt.
    "run_until_complete": "loop = asyncio.new_event_loop(); loop.run_until_complete(main())",
}


@pytest.mark.parametrize("drive", DRIVES.values(), ids=DRIVES.keys())
def test_an_interrupt_of_run_sync_in_a_running_loop_stops_the_run(run_python, drive):
    out = run_python(INTERRUPTED_RUN_SYNC.format(drive=drive, ctrl_c=CTRL_C_AS_IN_A_TERMINAL), setup=KITS_ON_PATH, check=False)
    lines = [line for line in out.stdout.splitlines() if line.startswith("OUTCOME")]
    if not lines:
        pytest.fail("the interrupted caller never got control back:\n" + out.stderr[-4000:])
    outcome, made, live, destroys = lines[0].split()[1:]
    # The run was stopped, not left to its 600 s (its agent waits for good):
    # control came back with the one desktop destroyed once.
    assert (outcome, made, live, destroys) == ("interrupted", "1", "0", "1"), out.stderr


# --- Layer 2 sessions -----------------------------------------------------------------------


async def test_a_plain_session(client, stand_ins):
    sandbox, _ = stand_ins
    async with client.session() as session:
        assert session.state is S.RUNNING and session.disposition is SandboxDisposition.DESTROY
        assert sandbox.made() == 0  # nothing until sandbox.prepare()
        await session.sandbox.prepare()
        result = await session.task.run("go", timeout=5)
        assert client._session_manager._get_session_by_task(result.task_id) is session
    assert session.state is S.COMPLETED and session.resume_token is None
    assert client._session_manager._sessions == {}
    await assert_quiet(sandbox)


@pytest.mark.parametrize(
    ("disposition", "successor"), [(None, True), ("destroy", False), ("SNAPSHOT", True)], ids=["default", "destroy", "snapshot"]
)
async def test_a_resumed_session(client, stand_ins, memory_stores, disposition, successor):
    sandbox, agent = stand_ins
    async with client.session(disposition="snapshot") as first:
        await first.sandbox.prepare()
        await first.task.run("remember this", timeout=5)
    earlier = first.resume_token
    assert earlier is not None and earlier.history_ref is not None

    async with client.session(resume_from=earlier.to_json(), disposition=disposition) as session:
        assert session.runner._sandbox.restored_from == earlier.sandbox_ref  # restored before the block
        assert session.disposition is SandboxDisposition.coerce(disposition or "snapshot")
        await session.task.run("continue", timeout=5)
    assert agent.seeded[-1] == agent.runs[0]._captured_history  # the saved conversation came back
    assert (session.resume_token is not None) is successor
    for t in (earlier, session.resume_token):
        if t is not None:
            await client.release(t)
    await assert_quiet(sandbox)


@pytest.mark.parametrize("blank", [None, "", "null", "none", "{}", {}], ids=repr)
async def test_blank_resume_opens_a_plain_session(client, stand_ins, blank):
    async with client.session(resume_from=blank) as session:
        assert session.runner._sandbox is None and session.disposition is SandboxDisposition.DESTROY


async def test_a_session_for_another_provider_is_refused(client, stand_ins):
    with pytest.raises(ProviderMismatchError):
        async with client.session(resume_from=token(provider="e2b")):
            pytest.fail("the block must not run")
    assert client._session_manager._sessions == {}


@pytest.mark.parametrize(
    ("error", "state"), [(RuntimeError("boom"), S.FAILED), (asyncio.CancelledError(), S.CANCELLED), (TaskCancelledError("x"), S.CANCELLED)]
)
async def test_an_error_in_the_block(client, stand_ins, error, state):
    sandbox, _ = stand_ins
    with pytest.raises(type(error)) as raised:
        async with client.session(disposition="snapshot") as session:
            await session.sandbox.prepare()
            raise error
    assert raised.value is error
    assert session.state is state and session.resume_token is None
    assert "snapshot" not in sandbox.ops()
    await assert_quiet(sandbox)


async def test_a_failed_restore_never_runs_the_block(client, stand_ins, monkeypatch):
    sandbox, _ = stand_ins
    made = sessions_of(client, monkeypatch)
    error = RuntimeError("snapshot expired")
    sandbox.fail("resume_from", error)
    with pytest.raises(Exception) as raised:
        async with client.session(resume_from=token()):
            pytest.fail("the block must not run")
    assert raised.value is error or raised.value.__cause__ is error
    assert made[0].state is S.FAILED and client._session_manager._sessions == {}
    await assert_quiet(sandbox)


async def test_a_session_scope_is_entered_once(client, stand_ins):
    scope = client.session()
    async with scope:
        pass
    with pytest.raises(RuntimeError):
        async with scope:
            pass


# --- release of resume tokens --------------------------------------------------------------------


@pytest.fixture
def stored_token(client, stand_ins, memory_stores):
    """A real token: a snapshot in the scripted provider and a history in the store."""

    async def make():
        async with client.session(disposition="snapshot") as session:
            await session.sandbox.prepare()
            await session.task.run("go", timeout=5)
        return session.resume_token

    return make


@pytest.mark.parametrize("form", ["token", "json", "dict"])
@pytest.mark.parametrize("method", ["release", "delete_resume_token"])
async def test_release_deletes_snapshot_and_history(client, stand_ins, stored_token, memory_stores, captured_logs, form, method):
    sandbox, _ = stand_ins
    t = await stored_token()
    history_store = next(s for s in memory_stores if t.history_ref in s.objects)
    given = {"token": t, "json": t.to_json(), "dict": t.to_dict()}[form]
    made = sandbox.made()
    await getattr(client, method)(given)
    assert sandbox.snapshots == {} and t.history_ref not in history_store.objects
    releaser = sandbox.sandboxes[made]
    assert releaser.destroyed and not releaser.up  # never provisioned, still destroyed
    await getattr(client, method)(given)  # twice: both already gone
    assert [line for line in captured_logs if line["event"].startswith("release_")] == []


@pytest.mark.parametrize(
    ("ref", "history", "ops"),
    [("snap-1", None, ["delete_snapshot", "destroy"]), ("", "mem://nowhere", ["destroy"])],
    ids=["no-history", "no-snapshot"],
)
async def test_release_of_partial_tokens(client, stand_ins, memory_stores, ref, history, ops):
    sandbox, _ = stand_ins
    await client.release(token(ref=ref, history=history))
    assert [op for op, _ in sandbox.calls] == ops  # the provider object is destroyed in both cases


@pytest.mark.parametrize(
    ("ref", "kind", "deleted"),
    [("snap-1", "snapshot", True), ("acme/desktop:prod", "snapshot", False), ("snap-1", "template", False)],
    ids=["snapshot", "configured-image", "another-kind"],
)
async def test_a_provider_that_cannot_tell_its_snapshots_keeps_its_deletion_but_not_of_the_image(
    make_client, stand_ins, request, ref, kind, deleted
):
    # The scripted provider has no is_snapshot of its own: the base answers None.
    sandbox, _ = stand_ins
    client = make_client(sandbox_image="acme/desktop:prod")
    captured_logs = request.getfixturevalue("captured_logs")  # after the client set logging up
    await client.release(ResumeToken.from_dict({**token(ref=ref).to_dict(), "ref_kind": kind}))
    assert [op for op, _ in sandbox.calls] == (["delete_snapshot", "destroy"] if deleted else ["destroy"])
    refused = [(line["log_level"], line["ref"]) for line in captured_logs if line["event"] == "release_snapshot_failed"]
    assert refused == ([] if deleted else [("warning", ref)])


async def test_release_refuses_another_provider(client, stand_ins):
    with pytest.raises(ProviderMismatchError) as raised:
        await client.release(token(provider="opensandbox"))
    assert str(raised.value) == "ResumeToken provider 'opensandbox' does not match configured sandbox 'scripted'; cannot release."
    assert stand_ins[0].calls == []


async def test_release_failures_are_logged_and_skipped(client, stand_ins, captured_logs):
    sandbox, _ = stand_ins
    sandbox.fail("delete_snapshot", RuntimeError("provider down"))
    await client.release(token(ref="snap-9", history="mem://gone/history-1.json"))
    assert [op for op, _ in sandbox.calls] == ["delete_snapshot", "destroy"]
    lines = [(line["event"], line.get("ref"), line.get("error")) for line in captured_logs if line["event"].startswith("release_")]
    assert ("release_snapshot_failed", "snap-9", "provider down") in lines


@pytest.fixture
def saves_only_client(stand_ins):
    from runtime_kit import SavesOnlyStore

    from mirel_computer_use.registry import register_artifact

    register_artifact("saves-only", lambda config: SavesOnlyStore(config))
    return MirelComputerUseClient(layer2_config(artifact="saves-only"))


async def test_release_with_a_store_without_histories(saves_only_client, captured_logs):
    await saves_only_client.release(token(history="mem://x/history-1.json"))
    failed = events_named(captured_logs, "release_history_failed")
    assert [(f["ref"], f["log_level"]) for f in failed] == [("mem://x/history-1.json", "warning")]


async def test_release_is_destroyed_even_when_cancelled(client, stand_ins):
    sandbox, _ = stand_ins
    hold = sandbox.hold("delete_snapshot")
    releasing = asyncio.create_task(client.release(token()))
    await hold.arrived.wait()
    releasing.cancel()
    hold.release()
    with pytest.raises(asyncio.CancelledError):
        await releasing
    assert [op for op, _ in sandbox.calls] == ["delete_snapshot", "destroy"]


# --- shut-down release -------------------------------------------------------------------------


async def test_ensure_signal_handlers_registers_nothing(client):
    import signal

    before = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGINT)}
    client._ensure_signal_handlers()
    await asyncio.to_thread(client._ensure_signal_handlers)
    assert client._signals_registered is False
    assert {sig: signal.getsignal(sig) for sig in before} == before


async def test_schedule_shutdown_release(client, stand_ins, monkeypatch):
    sandbox, _ = stand_ins
    async with client.session() as session:
        await session.sandbox.prepare()
        calls = []
        release_all = client._session_manager.release_all

        async def counted():
            calls.append(1)
            await release_all()

        monkeypatch.setattr(client._session_manager, "release_all", counted)
        loop = asyncio.get_running_loop()
        client._schedule_shutdown_release(loop)
        first = client._shutdown_task
        client._schedule_shutdown_release(loop)
        assert client._shutdown_task is first
        await first
        await asyncio.sleep(0)
        assert calls == [1] and client._shutdown_task is None and sandbox.live() == []
        client._schedule_shutdown_release(loop)
        await client._shutdown_task
        assert calls == [1, 1]
        assert session.state is S.RUNNING  # states are not touched


@pytest.mark.parametrize("outcome", ["fails", "cancelled"])
async def test_shutdown_release_outcomes(client, monkeypatch, captured_logs, outcome):
    gate = asyncio.Event()

    async def release_all():
        await gate.wait()
        raise RuntimeError("cannot release")

    monkeypatch.setattr(client._session_manager, "release_all", release_all)
    client._schedule_shutdown_release(asyncio.get_running_loop())
    task = client._shutdown_task
    if outcome == "fails":
        gate.set()
    else:
        task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    await asyncio.sleep(0)
    assert client._shutdown_task is None
    failed = events_named(captured_logs, "signal_shutdown_release_failed")
    if outcome == "fails":
        assert len(failed) == 1 and failed[0]["log_level"] == "error" and failed[0].get("exc_info")
    else:
        assert failed == []


# --- resume chains: the caller always holds a token of the latest state it was given --------


async def releases_done():
    """Waits for the deletions of replaced tokens that are still running."""
    import mirel_computer_use.agent.runner as runner_module

    pending = list(getattr(runner_module, "_RELEASES", ()))
    if pending:
        await asyncio.wait_for(asyncio.gather(*pending, return_exceptions=True), 5)


def kept(sandbox, memory_stores):
    """(snapshot references, history URIs) that still exist."""
    histories = {uri for store in memory_stores for uri in store.objects if "/history-" in uri}
    return set(sandbox.snapshots), histories


async def run_to_completion(client, agent, earlier):
    result = await client.run_once("continue", timeout=5, resume_from=earlier)
    return result.resume_token


async def run_that_times_out(client, agent, earlier):
    agent.hold_before = 0
    with pytest.raises(MirelTimeoutError):
        await client.run_once("continue", timeout=0.3, resume_from=earlier)


async def run_that_is_cancelled(client, agent, earlier):
    agent.hold_before = 0
    running = asyncio.create_task(client.run_once("continue", timeout=5, resume_from=earlier))
    await asyncio.wait_for(agent.hold.arrived.wait(), 5)
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running


async def stream_closed_early(client, agent, earlier):
    agent.hold_before = 0
    async with await client.run("continue", resume_from=earlier) as stream:
        await stream.__anext__()
        await asyncio.wait_for(agent.hold.arrived.wait(), 5)
    return stream.resume_token


async def stream_dropped_unclosed(client, agent, earlier):
    agent.hold_before = 0
    stream = await client.run("continue", resume_from=earlier)
    await stream.__anext__()
    await asyncio.wait_for(agent.hold.arrived.wait(), 5)
    with pytest.warns(ResourceWarning):
        del stream
        gc.collect()
    await dropped_streams_cleaned_up()


@pytest.mark.parametrize(
    "how", [run_to_completion, run_that_times_out, run_that_is_cancelled, stream_closed_early, stream_dropped_unclosed],
    ids=["completed", "timed-out", "cancelled", "stream-closed-early", "stream-dropped-unclosed"],
)
async def test_the_caller_always_holds_a_token_of_its_latest_state(client, stand_ins, memory_stores, how):
    sandbox, agent = stand_ins
    earlier = await first_token(client)
    successor = await how(client, agent, earlier)
    await releases_done()
    snapshots, histories = kept(sandbox, memory_stores)
    if successor is None:
        # The successor never reached the caller: released, and the token
        # the caller passed in still resumes where it left off.
        assert (snapshots, histories) == ({earlier.sandbox_ref}, {earlier.history_ref})
        async with client.session(resume_from=earlier, disposition="destroy") as session:
            assert session.runner._sandbox.restored_from == earlier.sandbox_ref
    else:
        # Handed over: the token it replaces goes, the successor stays.
        assert successor.sandbox_ref in snapshots and earlier.sandbox_ref not in snapshots
        assert earlier.history_ref not in histories
        await client.release(successor)
    await assert_quiet(sandbox)


async def successor_of(client, earlier, layer, with_task):
    """The token that a run (Layer 1) or a session (Layer 2) resumed from `earlier` hands back."""
    if layer == 1:
        try:
            return (await client.run_once("continue", timeout=5, resume_from=earlier)).resume_token
        except TaskFailedError as failed:
            return failed.resume_token
    async with client.session(resume_from=earlier) as session:
        await session.sandbox.prepare()
        if with_task:
            await session.task.run("continue", timeout=5)
    return session.resume_token


async def failing_history_call(*args):
    raise ConnectionError("store unreachable")


# Where the successor has no conversation of its own to save: a session
# that ran no task (Layer 1: an agent that keeps no conversation), a task
# that failed, a history upload that failed, and a resumed conversation
# that could not be loaded (the task then captured its own turn alone).
CHAIN_FAULTS = ["no-task", "failed-task", "history-upload-fails", "history-load-fails"]


@pytest.mark.parametrize("layer", [1, 2])
@pytest.mark.parametrize("fault", CHAIN_FAULTS)
async def test_a_successor_never_names_less_conversation_than_the_token_it_replaces(
    client, stand_ins, memory_stores, monkeypatch, layer, fault
):
    from runtime_kit import MemoryStore

    sandbox, agent = stand_ins
    agent.steps = [AgentStep(message="the first conversation")]
    earlier = await first_token(client)
    original = agent.runs[0]._captured_history
    agent.steps = [AgentStep(message="a later turn")]
    if fault == "no-task" and layer == 1:
        agent.capture = False
    elif fault == "failed-task":
        agent.fail = RuntimeError("the page went away")
    with monkeypatch.context() as patched:
        if fault == "history-upload-fails":
            patched.setattr(MemoryStore, "save_history", failing_history_call)
        elif fault == "history-load-fails":
            patched.setattr(MemoryStore, "load_history", failing_history_call)
        successor = await successor_of(client, earlier, layer, with_task=fault != "no-task")
    await releases_done()
    assert original and successor is not None and successor.sandbox_ref != earlier.sandbox_ref
    # The token replaced is gone, its conversation is not.
    snapshots, histories = kept(sandbox, memory_stores)
    assert earlier.sandbox_ref not in snapshots
    assert successor.history_ref in histories

    agent.fail = None
    async with client.session(resume_from=successor, disposition="destroy") as session:
        await session.task.run("and on", timeout=5)
    assert agent.seeded[-1][: len(original)] == original
    await client.release(successor)
    await releases_done()
    assert kept(sandbox, memory_stores) == (set(), set())
    await assert_quiet(sandbox)


async def test_a_snapshot_cancelled_while_leaving_a_session_leaves_no_conversation_behind(
    client, stand_ins, memory_stores, monkeypatch
):
    from runtime_kit import MemoryStore

    sandbox, agent = stand_ins
    written, answer = asyncio.Event(), asyncio.Event()
    save = MemoryStore.save_history

    async def stored_before_it_answers(self, session_id, data):
        # The store has the document; its answer is still on the way.
        uri = await save(self, session_id, data)
        written.set()
        await answer.wait()
        return uri

    monkeypatch.setattr(MemoryStore, "save_history", stored_before_it_answers)

    async def leave():
        async with client.session(disposition="snapshot") as session:
            await session.sandbox.prepare()
            await session.task.run("remember this", timeout=5)

    leaving = asyncio.create_task(leave())
    await asyncio.wait_for(written.wait(), 10)
    leaving.cancel()
    answer.set()
    with pytest.raises(asyncio.CancelledError):
        async with asyncio.timeout(10):
            await leaving
    assert kept(sandbox, memory_stores)[1] == set()
    await assert_quiet(sandbox)


async def keeping(call, held, holder=None):
    """Awaits the handing-over `call`; the new token a cancellation of it
    carries goes into `held` (and `holder()`, a session or a stream, holds
    the same)."""
    try:
        return await call
    except asyncio.CancelledError as cancelled:
        if hasattr(cancelled, "resume_token"):
            held.append(cancelled.resume_token)
            assert holder is None or holder().resume_token == cancelled.resume_token
        raise


@pytest.mark.parametrize("where", ["save_history", "snapshot", "get_dimensions", "delete_snapshot", "delete_history"])
async def test_a_snapshot_cancelled_at_any_step_leaves_the_caller_a_whole_token(client, stand_ins, memory_stores, where):
    sandbox, _ = stand_ins
    earlier = await first_token(client)
    async with client.session(resume_from=earlier, disposition="destroy") as session:
        await session.task.run("go on", timeout=5)  # a conversation to save with the snapshot
        script = session.artifact_store.script if where.endswith("_history") else sandbox
        hold = script.hold(where)
        carried = []
        taking = asyncio.create_task(keeping(session.sandbox.snapshot(), carried))
        await asyncio.wait_for(hold.arrived.wait(), 5)
        taking.cancel()
        hold.release()
        await asyncio.gather(taking, return_exceptions=True)
        # A cancellation that lands once the new token is the caller's
        # carries it.
        held = taking.result() if not taking.cancelled() else carried[0] if carried else earlier
    await releases_done()
    snapshots, histories = kept(sandbox, memory_stores)
    assert held.sandbox_ref in snapshots and held.history_ref in histories
    if held is earlier:  # nothing the cancelled capture made is left behind
        assert snapshots == {earlier.sandbox_ref}
    await assert_quiet(sandbox)


# The predecessor goes before the call that hands its successor over returns.
# Each road returns the successor token and calls `now()` the moment the
# handing-over call returned.


async def via_snapshot(client, agent, earlier, now):
    async with client.session(resume_from=earlier, disposition="destroy") as session:
        successor = await session.sandbox.snapshot()
        now()
    return successor


async def via_task_wait(client, agent, earlier, now):
    async with client.session(resume_from=earlier) as session:
        result = await session.task.run("go on", timeout=5)
        now()
    return result.resume_token


async def via_session_scope(client, agent, earlier, now):
    async with client.session(resume_from=earlier) as session:
        pass
    now()
    return session.resume_token


async def via_stream_end(client, agent, earlier, now):
    async with await client.run("go on", resume_from=earlier) as stream:
        async for event in stream:
            if event.event_type == "TASK_COMPLETED":
                now()
    return stream.resume_token


async def via_stream_close(client, agent, earlier, now):
    agent.hold_before = 0
    stream = await client.run("go on", resume_from=earlier)
    await stream.__anext__()
    await stream.aclose()
    now()
    return stream.resume_token


async def via_run_once(client, agent, earlier, now):
    result = await client.run_once("go on", timeout=5, resume_from=earlier)
    now()
    return result.resume_token


async def via_task_error(client, agent, earlier, now):
    agent.fail = RuntimeError("the task failed")
    with pytest.raises(TaskFailedError) as raised:
        await client.run_once("go on", timeout=5, resume_from=earlier)
    now()
    return raised.value.resume_token


HANDING_OVER = [via_snapshot, via_task_wait, via_session_scope, via_stream_end, via_stream_close, via_run_once, via_task_error]


@pytest.mark.parametrize("road", HANDING_OVER, ids=lambda road: road.__name__.removeprefix("via_"))
async def test_the_predecessor_is_gone_when_its_successor_is_handed_over(client, stand_ins, memory_stores, road):
    sandbox, agent = stand_ins
    earlier = await first_token(client)
    sandbox.slow("delete_snapshot", 0.3)
    seen = []
    successor = await road(client, agent, earlier, lambda: seen.append(kept(sandbox, memory_stores)))
    [(snapshots, histories)] = seen
    assert successor is not None and successor.sandbox_ref in snapshots
    assert successor.history_ref is None or successor.history_ref in histories
    assert earlier.sandbox_ref not in snapshots and earlier.history_ref not in histories
    assert sandbox.args_of("delete_snapshot") == [(earlier.sandbox_ref,)]
    await client.release(successor)
    await assert_quiet(sandbox)


async def ended_while_held(awaitable, hold):
    """What `awaitable` gives, which has to end while `hold` still holds.

    The hang guard cancels nothing: the call under test could take its
    cancellation for the one it is meant to pass on."""
    task = asyncio.ensure_future(awaitable)
    await asyncio.wait([task], timeout=10)
    ended = task.done()
    if not ended:
        hold.release()
        await asyncio.wait([task], timeout=5)
    assert ended, "the call waited for the held deletion"
    return task.result()


@pytest.mark.parametrize("road", HANDING_OVER, ids=lambda road: road.__name__.removeprefix("via_"))
async def test_a_deletion_that_hangs_holds_the_handing_over_call_only_for_the_destroy_bound(
    client, stand_ins, memory_stores, monkeypatch, road
):
    from mirel_computer_use.agent.runner import AgentRunner

    sandbox, agent = stand_ins
    earlier = await first_token(client)
    monkeypatch.setattr(AgentRunner, "_destroy_timeout", 0.2)
    hold = sandbox.hold("delete_snapshot")
    successor = await ended_while_held(road(client, agent, earlier, lambda: None), hold)
    # The deletion goes on by itself.
    assert earlier.sandbox_ref in sandbox.snapshots
    hold.release()
    await releases_done()
    snapshots, histories = kept(sandbox, memory_stores)
    assert successor.sandbox_ref in snapshots
    assert earlier.sandbox_ref not in snapshots and earlier.history_ref not in histories
    await client.release(successor)
    await assert_quiet(sandbox)


# A caller that a cancellation reaches while the predecessor goes: the
# handing-over call raises the cancellation, which carries the successor
# (the caller's one token now), even where that call is the caller's last
# await. Each caller keeps what the cancellation carries in `held`
# (keeping()).


async def snapshot_last(client, earlier, held):
    async with client.session(resume_from=earlier, disposition="destroy") as session:
        await keeping(session.sandbox.snapshot(), held)


async def task_wait_last(client, earlier, held):
    async with client.session(resume_from=earlier) as session:
        await keeping(session.task.run("go on", timeout=5), held)


async def session_scope_last(client, earlier, held):
    sessions = []

    async def block():
        async with client.session(resume_from=earlier) as session:
            sessions.append(session)

    await keeping(block(), held, lambda: sessions[0])


async def stream_end_last(client, earlier, held):
    async def drain(stream):
        async for _ in stream:
            pass

    async with await client.run("go on", resume_from=earlier) as stream:
        await keeping(drain(stream), held, lambda: stream)


async def run_once_last(client, earlier, held):
    await keeping(client.run_once("go on", timeout=5, resume_from=earlier), held)


CALLERS_ENDING_ON_IT = [snapshot_last, task_wait_last, session_scope_last, stream_end_last, run_once_last]


async def cancelled(call, hold):
    calling = asyncio.create_task(call())
    await hold.arrived.wait()
    calling.cancel()
    with pytest.raises(asyncio.CancelledError):
        await calling


async def timed_out(call, hold):
    async def expire(scope):
        await hold.arrived.wait()
        scope.reschedule(asyncio.get_running_loop().time())

    with pytest.raises(TimeoutError):
        async with asyncio.timeout(None) as scope:
            expiring = asyncio.create_task(expire(scope))
            await call()
    await expiring


async def in_a_group_whose_other_task_fails(call, hold):
    async def other():
        await hold.arrived.wait()
        raise RuntimeError("the other task failed")

    with pytest.raises(ExceptionGroup) as raised:
        async with asyncio.TaskGroup() as group:
            group.create_task(other())
            group.create_task(call())
    assert [str(error) for error in raised.value.exceptions] == ["the other task failed"]


@pytest.mark.parametrize("scope", [cancelled, timed_out, in_a_group_whose_other_task_fails], ids=lambda scope: scope.__name__)
@pytest.mark.parametrize("caller", CALLERS_ENDING_ON_IT, ids=lambda caller: caller.__name__.removesuffix("_last"))
async def test_a_caller_cancelled_while_the_predecessor_goes_gets_the_cancellation_carrying_its_successor(
    client, stand_ins, memory_stores, scope, caller
):
    sandbox, agent = stand_ins
    earlier = await first_token(client)
    hold = sandbox.hold("delete_snapshot")
    held = []
    await ended_while_held(scope(lambda: caller(client, earlier, held), hold), hold)
    [successor] = held
    # The deletion goes on by itself, once.
    assert earlier.sandbox_ref in sandbox.snapshots
    hold.release()
    await releases_done()
    snapshots, histories = kept(sandbox, memory_stores)
    assert successor.sandbox_ref in snapshots
    assert successor.history_ref is None or successor.history_ref in histories
    assert earlier.sandbox_ref not in snapshots and earlier.history_ref not in histories
    assert sandbox.args_of("delete_snapshot") == [(earlier.sandbox_ref,)]
    await client.release(successor)
    await assert_quiet(sandbox)


async def _swallow_a_cancellation():
    # Caught without uncancel(): the task counts it for good.
    asyncio.current_task().cancel()
    try:
        await asyncio.sleep(0)
    except asyncio.CancelledError:
        pass


HAND_OVER_INTERRUPTED = [
    # (what strikes while the predecessor goes, a cancellation swallowed before, what the caller's task gives)
    pytest.param(("time-out", "cancel"), False, "cancelled", id="both"),
    pytest.param(("time-out", "cancel"), True, "cancelled", id="both-after-a-swallowed-one"),
    pytest.param(("time-out",), False, "TimeoutError", id="time-out"),
    pytest.param(("time-out",), True, "TimeoutError", id="time-out-after-a-swallowed-one"),
    pytest.param(("cancel",), False, "cancelled", id="cancel"),
    pytest.param(("cancel",), True, "cancelled", id="cancel-after-a-swallowed-one"),
]


@pytest.mark.parametrize(("interrupt", "swallowed", "gives"), HAND_OVER_INTERRUPTED)
async def test_a_time_out_on_the_handing_over_call_is_a_time_out_and_a_cancellation_from_elsewhere_lands(
    client, stand_ins, memory_stores, interrupt, swallowed, gives
):
    # The time-out and a cancel() from elsewhere reach the caller in one loop
    # turn while the predecessor goes, and the time-out's block ends on the
    # handing-over call: the time-out takes back only its own cancellation
    # (TimeoutError), the other one lands.
    sandbox, agent = stand_ins
    earlier = await first_token(client)
    hold = sandbox.hold("delete_snapshot")
    held, strikes = [], []
    loop = asyncio.get_running_loop()

    async def strike(scope, caller):
        await hold.arrived.wait()
        if "time-out" in interrupt:
            scope.reschedule(loop.time())
        if "cancel" in interrupt:
            loop.call_soon(caller.cancel)

    async def run_once_in_a_time_out():
        if swallowed:
            await _swallow_a_cancellation()
        async with asyncio.timeout(None) as scope:
            strikes.append(asyncio.create_task(strike(scope, asyncio.current_task())))
            await keeping(client.run_once("go on", timeout=5, resume_from=earlier), held)
        await asyncio.sleep(0)
        return "went on"

    calling = asyncio.ensure_future(run_once_in_a_time_out())
    await asyncio.wait([calling], timeout=10)
    ended = calling.done()
    hold.release()
    assert ended, "the call waited for the held deletion"
    await asyncio.gather(*strikes)
    if calling.cancelled():
        got = "cancelled"
    else:
        got = type(calling.exception()).__name__ if calling.exception() else calling.result()
    assert got == gives
    [successor] = held
    await releases_done()
    snapshots, _ = kept(sandbox, memory_stores)
    assert successor.sandbox_ref in snapshots and earlier.sandbox_ref not in snapshots
    await client.release(successor)
    await assert_quiet(sandbox)


async def failing_run_once(client):
    result = await client.run_once("go", timeout=5, disposition="snapshot")
    assert result.resume_token is None


async def failing_snapshot(client):
    async with client.session() as session:
        await session.sandbox.prepare()
        await session.task.run("go", timeout=5)
        with pytest.raises(RuntimeError, match="quota"):
            await session.sandbox.snapshot()


@pytest.mark.parametrize("road", [failing_run_once, failing_snapshot], ids=["run_once", "snapshot"])
async def test_a_capture_that_mints_no_token_leaves_no_history(client, stand_ins, memory_stores, road):
    sandbox, _ = stand_ins
    # The task end's capture and the exit's both fail at the desktop.
    sandbox.fail("snapshot", RuntimeError("quota"), RuntimeError("quota"))
    await road(client)
    saved = [line for store in memory_stores for line in store.script.args_of("save_history")]
    assert saved, "a conversation was saved for the capture"
    assert kept(sandbox, memory_stores) == (set(), set())
    await assert_quiet(sandbox)


# Loops that end: asyncio.run, and a loop driven by hand and closed without
# shutting its async generators down. Each in a process of its own: a loop
# closed with work pending leaves that work behind for good.

LOOP_END = """
import asyncio, json, sys, warnings
sys.path.insert(0, TESTS)
import structlog
from structlog.testing import capture_logs
from runtime_kit import AgentScript, SandboxScript
from session_kit import first_token, scripted_client

sandbox, agent, objects = SandboxScript(), AgentScript(), {{}}
client = scripted_client(sandbox, agent, objects)
earlier = asyncio.run(first_token(client))
sandbox.slow("delete_snapshot", 0.3)
kept, extra = [], {{}}

def by_hand(main):
    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    loop.close()

structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(0))
with capture_logs() as lines, warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
{scenario}
print(json.dumps({{
    "earlier": [earlier.sandbox_ref, earlier.history_ref],
    "successor": [kept[0].sandbox_ref, kept[0].history_ref] if kept and kept[0] is not None else None,
    "deletes": [args[0] for args in sandbox.args_of("delete_snapshot")],
    "snapshots": sorted(sandbox.snapshots),
    "histories": sorted(uri for uri in objects if "/history-" in uri),
    "warnings": [line for line in lines if line["log_level"] in ("warning", "error")],
    "python_warnings": [str(w.message) for w in caught],
    "extra": extra,
}}, default=str))
"""

def loop_end_report(run_python, scenario):
    """Runs the scenario in a process of its own; what it left (its last line of output)."""
    code = LOOP_END.format(scenario=scenario)
    out = run_python(code, setup=f"TESTS = {str(__import__('pathlib').Path(__file__).parent)!r}\n").stdout
    return child_report(out)


RESUMED_RUN_ONCE = """
    async def main():
        kept.append((await client.run_once("go on", timeout=5, resume_from=earlier)).resume_token)
"""

LOOP_ENDS = {
    # asyncio.run ends right after the call: what is left is cancelled, then
    # the async generators are shut down.
    "asyncio.run": RESUMED_RUN_ONCE + "    asyncio.run(main())",
    "by hand": RESUMED_RUN_ONCE + "    by_hand(main)",
    # A stream still open as main returns: asyncio.run's shut-down closes it.
    "stream at asyncio.run's end": """
    async def main():
        stream = await client.run("go on", resume_from=earlier)
        await stream.__anext__()
        streams.append(stream)
    streams = []
    asyncio.run(main())
    kept.append(streams[0].resume_token)
""",
}


@pytest.mark.parametrize("ending", LOOP_ENDS)
def test_the_predecessor_is_deleted_once_however_the_loop_ends(run_python, ending):
    report = loop_end_report(run_python, LOOP_ENDS[ending])
    earlier_ref, earlier_history = report["earlier"]
    assert report["deletes"] == [earlier_ref]
    assert report["successor"] is not None
    successor_ref, successor_history = report["successor"]
    assert report["snapshots"] == [successor_ref]
    assert report["histories"] == ([successor_history] if successor_history else [])
    # (A stream closed before its end says that it snapshotted early.)
    assert [line for line in report["warnings"] if line["event"] != "stream_ended_with_snapshot"] == []
    assert report["python_warnings"] == []


INTERRUPTED = """
    import signal
    {imports}
    {ctrl_c}
    from mirel_computer_use.agent.runner import AgentRunner
    AgentRunner._destroy_timeout = 0.5
    {deletion}
    async def main():
        async def interrupt():
            while not sandbox.args_of("delete_snapshot"):
                await asyncio.sleep(0.01)
            signal.raise_signal(signal.SIGINT)
        interrupting = asyncio.ensure_future(interrupt())
        try:
            kept.append((await client.run_once("go on", timeout=5, resume_from=earlier)).resume_token)
        except asyncio.CancelledError as cancelled:
            kept.append(cancelled.resume_token)
            raise
    try:
        {run}(main())
    except KeyboardInterrupt:
        extra["interrupted"] = True
"""

DELETIONS = {
    # Still under way when the Ctrl-C ends the call that hands the successor
    # over (0.3 s, within the bound): it goes on through the end of the loop.
    "slow": "",
    # Never ends: given up at the destroy bound once the loop ends, and named.
    "hung": "sandbox.hold('delete_snapshot')",
}


@pytest.mark.parametrize("deletion", DELETIONS)
@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_ctrl_c_while_the_predecessor_goes_stops_the_script_and_leaves_it_the_successor(run_python, loop, deletion):
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    scenario = INTERRUPTED.format(imports="import uvloop" if loop == "uvloop" else "", run=f"{loop}.run", ctrl_c=CTRL_C_AS_IN_A_TERMINAL,
                                  deletion=DELETIONS[deletion])
    report = loop_end_report(run_python, scenario)
    assert report["extra"] == {"interrupted": True}
    assert report["successor"] is not None
    successor_ref, successor_history = report["successor"]
    earlier_ref, earlier_history = report["earlier"]
    assert report["deletes"] == [earlier_ref]
    if deletion == "slow":
        # The replaced token went whole: its snapshot and its conversation.
        assert report["snapshots"] == [successor_ref]
        assert report["histories"] == ([successor_history] if successor_history else [])
    else:
        # What is left of it is named, with its ids.
        assert successor_ref in report["snapshots"]
        named = [line for line in report["warnings"] if line["event"] == "gc_predecessor_failed"]
        assert [(line["sandbox_ref"], line["history_ref"]) for line in named] == [(earlier_ref, earlier_history)]
    # The caller was told of the successor it may never have received.
    [handed] = [line for line in report["warnings"] if line["event"] == "resume_token_handed_over_interrupted"]
    assert ResumeToken.coerce(handed["resume_token"]).sandbox_ref == successor_ref


# A successor handed over while the caller is interrupted under a wrapper
# that may drop what the call returns: the interruption lands, and the
# successor is the caller's (returned) or named with its whole text in a
# WARNING. The replaced token's deletion, under way at the interruption,
# goes on to its end.
HANDED_OVER_UNDER = """
    import os, signal, threading, time
    {ctrl_c}
    sandbox.slow("delete_snapshot", 0.8)

    def when_deleting(act):
        def watch():
            while not sandbox.args_of("delete_snapshot"):
                time.sleep(0.005)
            act()
        threading.Thread(target=watch, daemon=True).start()

    def ctrl_c():
        os.kill(os.getpid(), signal.SIGINT)

    def run_once():
        return client.run_once("go on", timeout=5, resume_from=earlier)

    async def cancelled_while_deleting(caller):
        async def calling():
            await caller()
            await asyncio.sleep(10)
        task = asyncio.create_task(calling())
        while not sandbox.args_of("delete_snapshot"):
            await asyncio.sleep(0.005)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            extra["outcome"] = "CancelledError"
{scenario}
"""

WRAPPERS = {
    "direct await": ("CancelledError", """
    async def caller():
        kept.append((await run_once()).resume_token)
    asyncio.run(cancelled_while_deleting(caller))
"""),
    "wait_for": ("CancelledError", """
    async def caller():
        kept.append((await asyncio.wait_for(run_once(), 60)).resume_token)
    asyncio.run(cancelled_while_deleting(caller))
"""),
    "gather": ("CancelledError", """
    async def caller():
        kept.append((await asyncio.gather(run_once()))[0].resume_token)
    asyncio.run(cancelled_while_deleting(caller))
"""),
    "run_sync in a loop": ("KeyboardInterrupt", """
    async def main():
        when_deleting(ctrl_c)
        kept.append(client.run_sync("go on", timeout=5, resume_from=earlier).resume_token)
    try:
        asyncio.run(main())
        extra["outcome"] = "returned"
    except KeyboardInterrupt:
        extra["outcome"] = "KeyboardInterrupt"
"""),
    "plain run_sync": ("KeyboardInterrupt", """
    when_deleting(ctrl_c)
    try:
        kept.append(client.run_sync("go on", timeout=5, resume_from=earlier).resume_token)
        extra["outcome"] = "returned"
    except KeyboardInterrupt:
        extra["outcome"] = "KeyboardInterrupt"
"""),
}


@pytest.mark.parametrize("wrapper", WRAPPERS)
def test_an_interrupted_hand_over_lands_the_interruption_and_never_loses_the_successor(run_python, wrapper):
    says("`run_sync` raises `KeyboardInterrupt`", 'WARNING "resume_token_handed_over_interrupted": take it from there')
    expected, scenario = WRAPPERS[wrapper]
    report = loop_end_report(run_python, HANDED_OVER_UNDER.format(ctrl_c=CTRL_C_AS_IN_A_TERMINAL, scenario=scenario))
    assert report["extra"] == {"outcome": expected}
    named = [ResumeToken.coerce(line["resume_token"]) for line in report["warnings"]
             if line["event"] == "resume_token_handed_over_interrupted"]
    held = [report["successor"][0]] if report["successor"] else []
    successors = set(held) | {token.sandbox_ref for token in named}
    # One successor, which the caller holds or the log names, whole.
    assert len(successors) == 1 and successors <= set(report["snapshots"]), report
    if not held:
        assert named, report
    earlier_ref, _ = report["earlier"]
    assert report["deletes"] == [earlier_ref] and earlier_ref not in report["snapshots"]


LEFT_AT_CLOSE = {
    # The caller gave up on the snapshot while the predecessor was being
    # deleted, and the loop closed before the deletion ended.
    "deletion": ("loop_closed_before_predecessor_deleted", """
    async def main():
        async with client.session(resume_from=earlier, disposition="destroy") as session:
            taking = asyncio.create_task(session.sandbox.snapshot())
            while not sandbox.args_of("delete_snapshot"):
                await asyncio.sleep(0.01)
            taking.cancel()
            await asyncio.gather(taking, return_exceptions=True)
    by_hand(main)
"""),
    # A stream its caller never closed.
    "stream": ("loop_closed_with_stream_open", """
    async def main():
        stream = await client.run("go on", resume_from=earlier)
        await stream.__anext__()
        streams.append(stream)
    streams = []
    by_hand(main)
    extra["task_id"] = streams[0].task_id
"""),
}


@pytest.mark.parametrize("left", LEFT_AT_CLOSE)
def test_a_loop_closed_with_clean_up_pending_says_what_it_left_behind(run_python, left):
    event, scenario = LEFT_AT_CLOSE[left]
    report = loop_end_report(run_python, scenario)
    [line] = [line for line in report["warnings"] if line["event"] == event]
    assert line["log_level"] == "warning"
    if left == "deletion":
        earlier_ref, earlier_history = report["earlier"]
        assert (line["sandbox_ref"], line["history_ref"]) == (earlier_ref, earlier_history)
    else:
        assert line["task_id"] == report["extra"]["task_id"]


@pytest.mark.parametrize("settings", [{"sandbox": "scripted-b"}, {"artifact": "memory-b"}], ids=["other-provider", "other-store"])
async def test_an_unreturned_token_is_released_where_the_run_kept_it(client, stand_ins, memory_stores, captured_logs, settings):
    # A run with a configuration of its own: its successor token lives with
    # the provider and in the store that configuration names.
    from runtime_kit import MemoryStore, ScriptedSandbox

    from mirel_computer_use.registry import register_artifact, register_sandbox

    sandbox, agent = stand_ins
    register_sandbox("scripted-b", lambda config: ScriptedSandbox(config, sandbox))
    other_objects, other_owners = {}, {}

    def other_store(config):
        store = MemoryStore(config)
        store.objects, store.owners = other_objects, other_owners
        return store

    register_artifact("memory-b", other_store)
    run_config = layer2_config(**settings)
    # The run is cancelled while its desktop is destroyed, after the task
    # end took its snapshot: the token never reaches the caller.
    hold = sandbox.hold("destroy")
    running = asyncio.create_task(client.run_once("go", config=run_config, timeout=5, disposition="snapshot"))
    await asyncio.wait_for(hold.arrived.wait(), 5)
    [successor] = [s for s in sandbox.snapshots]
    running.cancel()
    hold.release()
    with pytest.raises(asyncio.CancelledError):
        await running
    assert sandbox.snapshots == {}
    assert [uri for uri in other_objects if "/history-" in uri] == []
    failed = [line for line in captured_logs if line["event"].endswith("_failed") and "release" in line["event"]]
    assert failed == []
    assert any(line["event"] == "unreturned_resume_token_released" and line["sandbox_ref"] == successor for line in captured_logs)
    await assert_quiet(sandbox)


# --- what a run leaves behind: uploads, releases, log lines, log context ----------------------


async def test_a_failing_upload_stops_the_others_before_the_desktop_goes(client, stand_ins, monkeypatch):
    from runtime_kit import ScriptedSandbox

    sandbox, _ = stand_ins
    write_file = ScriptedSandbox.write_file

    def refusing_write_file(self, path, data):  # fails before it hands out an awaitable
        if path == "/home/user/bad.txt":
            raise TypeError("data must be bytes")
        return write_file(self, path, data)

    monkeypatch.setattr(ScriptedSandbox, "write_file", refusing_write_file)
    hold = sandbox.hold("write_file")  # the other uploads are under way meanwhile
    files = [File(path=f"/home/user/{n}.txt", data=b"x") for n in ("a", "bad", "c")]
    with pytest.raises(TypeError, match="data must be bytes"):
        await asyncio.wait_for(client.run("go", files=files), 5)
    hold.release()
    await assert_quiet(sandbox)
    assert sandbox.files == {}  # nothing was written into the destroyed desktop


async def test_a_destroy_that_never_returns_does_not_hold_up_release(client, stand_ins, captured_logs, monkeypatch):
    from mirel_computer_use.agent.runner import AgentRunner

    sandbox, _ = stand_ins
    monkeypatch.setattr(AgentRunner, "_destroy_timeout", 0.2)
    sandbox.hold("destroy")
    await asyncio.wait_for(client.release(token(ref="snap-7")), 5)
    [line] = events_named(captured_logs, "release_destroy_failed")
    assert (line["log_level"], line["ref"], line["error"]) == ("warning", "snap-7", "destroy() did not finish within 0.2 s")


SECRET = "PUT https://user:hunter2@files.test/up?X-Amz-Signature=abc123&password=pw2 failed"
SHOWN = "PUT https://files.test/up failed"


async def failed_upload(client, sandbox, store_script):
    sandbox.fail("write_file", RuntimeError(SECRET))
    await client.run_once("go", files=[File(path="/home/user/a.txt", data=b"x")], timeout=5)


async def failed_snapshot_release(client, sandbox, store_script):
    sandbox.fail("delete_snapshot", RuntimeError(SECRET))
    await client.release(token())


async def failed_history_release(client, sandbox, store_script):
    from runtime_kit import MemoryStore

    from mirel_computer_use.registry import register_artifact

    uri = "mem://s/history-1.json"

    def store(config):
        made = MemoryStore(config, store_script)
        made.objects, made.owners = {uri: b"[]"}, {uri: "snap-T"}
        return made

    register_artifact("memory", store)
    store_script.fail("delete_history", RuntimeError(SECRET))
    await client.release(token(history=uri))


@pytest.mark.parametrize(
    ("fail", "event"),
    [(failed_upload, "Failed to upload file"), (failed_snapshot_release, "release_snapshot_failed"),
     (failed_history_release, "release_history_failed")],
    ids=["upload", "snapshot-release", "history-release"],
)
async def test_error_texts_in_log_lines_keep_no_secrets(client, stand_ins, captured_logs, fail, event):
    from runtime_kit import MemoryStore, Script

    from mirel_computer_use.registry import register_artifact

    store_script = Script()
    register_artifact("memory", lambda config: MemoryStore(config, store_script))
    await fail(client, stand_ins[0], store_script)
    [line] = [line for line in captured_logs if line["event"].startswith(event)]
    text = line["event"] + " " + str(line.get("error", ""))
    assert "hunter2" not in text and "abc123" not in text and "pw2" not in text
    assert SHOWN in text


LOG_SINK = """
import asyncio, os, sys
sys.path.insert(0, TESTS)
from runtime_kit import SandboxScript, ScriptedSandbox, AgentScript, ScriptedAgent, MemoryStore
from mirel_computer_use.registry import register_sandbox, register_agent, register_artifact
from mirel_computer_use import File, MirelComputerUseClient, MirelComputerUseConfig

sandbox_script, agent_script = SandboxScript(), AgentScript()
register_sandbox("scripted", lambda c: ScriptedSandbox(c, sandbox_script))
register_agent("scripted", lambda c: ScriptedAgent(c, agent_script))
register_artifact("memory", lambda c: MemoryStore(c))
client = MirelComputerUseClient(MirelComputerUseConfig(
    sandbox="scripted", agent="scripted", artifact="memory", log_format="console", log_level="DEBUG"))
sandbox_script.fail("write_file", RuntimeError("disk full"))
{break_stdout}
result = asyncio.run(client.run_once("go", timeout=5, files=[File(path="/home/user/caf\\udce9.txt", data=b"x")]))
sys.stderr.write("RESULT " + result.status + " " + str(sandbox_script.live()))
"""

BROKEN_STDOUT = {
    "strict-ascii": 'sys.stdout.reconfigure(encoding="ascii", errors="strict")',
    "closed-pipe": "r, w = os.pipe(); os.close(r); os.dup2(w, 1)",
}


@pytest.mark.parametrize("break_stdout", BROKEN_STDOUT.values(), ids=BROKEN_STDOUT.keys())
def test_a_log_sink_that_fails_never_fails_a_run(run_python, break_stdout):
    out = run_python(LOG_SINK.format(break_stdout=break_stdout), setup=KITS_ON_PATH, check=False)
    assert "RESULT COMPLETED []" in out.stderr, out.stderr


async def run_once_done(client, sandbox):
    await client.run_once("go", timeout=5)


async def stream_done(client, sandbox):
    async with await client.run("go") as stream:
        [event async for event in stream]


async def session_done(client, sandbox):
    async with client.session() as session:
        await session.sandbox.prepare()
        await session.task.run("go", timeout=5)


@pytest.mark.parametrize("use", [run_once_done, stream_done, session_done], ids=["run_once", "run", "session"])
async def test_the_session_id_is_not_left_in_the_callers_log_context(client, stand_ins, captured_logs, use):
    import structlog

    await use(client, stand_ins[0])
    assert "session_id" not in structlog.contextvars.get_contextvars()
    # The run's own lines carried it meanwhile.
    assert any(line.get("session_id") for line in captured_logs if line["event"] == "sandbox_provisioned")
