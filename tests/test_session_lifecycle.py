"""Session (scoped lease, end states, teardown) and SessionManager (sessions,
task routing, releases), over the scripted runtime stand-ins."""
import asyncio
import logging
import re

import pytest
from session_kit import EventsAgent, assert_quiet, layer2_config

from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.errors import (
    ConfigError,
    MirelComputerUseError,
    SessionNotReadyError,
    SnapshotError,
    TaskCancelledError,
)
from mirel_computer_use.session import accessor
from mirel_computer_use.session import session as session_module
from mirel_computer_use.session.manager import SessionManager
from mirel_computer_use.session.session import Session
from mirel_computer_use.types import ResumeToken, SandboxDisposition, SessionState as S

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def manager(scripted_sandbox, scripted_agent, fake_recorder, memory_stores):
    return SessionManager(layer2_config())


def events(lines, name):
    return [line for line in lines if line["event"] == name]


async def leave(session, error=None):
    """Leaves an entered session the way `async with` does after its body."""
    return await session.__aexit__(None if error is None else type(error), error, None)


async def running(manager, disposition=SandboxDisposition.DESTROY):
    """A session entered, with its disposition set, its desktop prepared and RUNNING."""
    session = await manager.create()
    session.disposition = disposition
    session.runner.set_disposition(disposition)
    await session.__aenter__()
    await session.sandbox.prepare()
    session.state = S.RUNNING
    return session


# --- creation -----------------------------------------------------------------


async def test_create_makes_recorded_pending_sessions(manager, memory_stores, captured_logs):
    a = await manager.create()
    b = await manager.create()

    assert a.session_id != b.session_id
    # One store for the manager's configuration, made by its first session.
    [store] = memory_stores
    for session in (a, b):
        assert UUID4.match(session.session_id)
        assert type(session) is Session and session.state is S.PENDING
        assert isinstance(session.runner, AgentRunner)
        assert session.runner._config is manager._config and session.runner._session_id == session.session_id
        assert session.artifact_store is store and session.runner._artifact_store is store
        assert session._session_manager is manager
        assert session.disposition is SandboxDisposition.DESTROY and session.resume_token is None
        assert session._active_run_ctx is None and session._task_queues == {} and session._task_objects == {}
        for field in ("_task_accessor", "_desktop_accessor", "_sandbox_accessor", "_stream_accessor", "_takeover_accessor"):
            assert getattr(session, field) is None
    assert list(manager._sessions) == [a.session_id, b.session_id]
    assert [line["session_id"] for line in events(captured_logs, "session_created")] == [a.session_id, b.session_id]


async def test_create_with_an_unknown_store_records_nothing(scripted_sandbox, scripted_agent, captured_logs):
    manager = SessionManager(layer2_config(artifact="nowhere"))
    with pytest.raises(ConfigError, match="^Unknown artifact provider "):
        await manager.create()
    assert manager._sessions == {} and events(captured_logs, "session_created") == []


@pytest.mark.parametrize(
    ("prop", "cls", "field"),
    [
        ("task", accessor.TaskAccessor, "_task_accessor"),
        ("desktop", accessor.DesktopAccessor, "_desktop_accessor"),
        ("sandbox", accessor.SandboxAccessor, "_sandbox_accessor"),
        ("stream", accessor.StreamAccessor, "_stream_accessor"),
        ("takeover", accessor.TakeoverAccessor, "_takeover_accessor"),
    ],
)
async def test_accessors_are_made_once(manager, prop, cls, field):
    session = await manager.create()
    made = getattr(session, prop)
    assert type(made) is cls and made._session is session
    assert getattr(session, prop) is made and getattr(session, field) is made


async def test_entering_twice_is_refused(manager):
    session = await manager.create()
    async with session as entered:
        assert entered is session and session.state is S.STARTING
        with pytest.raises(MirelComputerUseError, match="'STARTING' \u2192 'STARTING'"):
            await session.__aenter__()
        assert session.state is S.STARTING


# --- leaving: end states ------------------------------------------------------

ENDINGS = {
    "normal": None,
    "cancelled": asyncio.CancelledError(),
    "task-cancelled": TaskCancelledError("stopped"),
    "error": RuntimeError("boom"),
}
END_STATES = {  # state before leaving: (normal, either cancellation, other error)
    S.PENDING: (S.PENDING, S.CANCELLED, S.FAILED),
    S.STARTING: (S.FAILED, S.CANCELLED, S.FAILED),
    S.RUNNING: (S.COMPLETED, S.CANCELLED, S.FAILED),
    S.PAUSED: (S.PAUSED, S.CANCELLED, S.FAILED),
    S.COMPLETED: (S.COMPLETED, S.CANCELLED, S.FAILED),
    S.FAILED: (S.FAILED, S.CANCELLED, S.FAILED),
    S.CANCELLED: (S.CANCELLED, S.CANCELLED, S.FAILED),
}
END_CASES = [
    (state, ending, END_STATES[state][{"normal": 0, "cancelled": 1, "task-cancelled": 1, "error": 2}[ending]])
    for state in S
    for ending in ENDINGS
]


@pytest.mark.parametrize(("state", "ending", "expected"), END_CASES, ids=[f"{s.value}-{e}" for s, e, _ in END_CASES])
async def test_end_state_table(manager, scripted_sandbox, state, ending, expected):
    session = await manager.create()
    await manager.register_task(session.session_id, "t-1")
    session.state = state
    error = ENDINGS[ending]
    answer = await session.__aexit__(None if error is None else type(error), error, None)
    assert answer is False
    assert session.state is expected
    assert manager._sessions == {} and manager._task_sessions == {}
    assert scripted_sandbox.made() == 0  # nothing was ever provisioned


@pytest.mark.parametrize(
    ("disposition", "error", "snapshotted"),
    [
        (SandboxDisposition.DESTROY, None, False),
        (SandboxDisposition.SNAPSHOT, None, True),
        ("snapshot", None, False),  # only the member itself selects the snapshot path
        (SandboxDisposition.SNAPSHOT, RuntimeError("boom"), False),
        (SandboxDisposition.SNAPSHOT, asyncio.CancelledError(), False),
    ],
    ids=["destroy", "snapshot", "snapshot-text", "snapshot-error", "snapshot-cancelled"],
)
async def test_teardown_by_disposition_and_ending(manager, scripted_sandbox, disposition, error, snapshotted):
    session = await running(manager, SandboxDisposition.coerce(disposition))
    session.disposition = disposition
    assert await leave(session, error) is False
    if error is None:
        assert session.state is S.COMPLETED
    else:
        assert session.state is (S.CANCELLED if isinstance(error, asyncio.CancelledError) else S.FAILED)
    assert ("snapshot" in scripted_sandbox.ops()) is snapshotted
    if snapshotted:
        assert isinstance(session.resume_token, ResumeToken)
        assert session.resume_token.provider == "scripted" and session.resume_token.sandbox_ref in scripted_sandbox.snapshots
    else:
        assert session.resume_token is None
    assert session.session_id not in manager._sessions
    await assert_quiet(scripted_sandbox)


async def test_snapshot_end_without_a_desktop_gives_no_token(manager, scripted_sandbox):
    session = await manager.create()
    session.disposition = SandboxDisposition.SNAPSHOT
    async with session:
        session.state = S.RUNNING
    assert session.state is S.COMPLETED and session.resume_token is None


async def test_a_failing_teardown_still_ends_and_releases(scripted_sandbox, scripted_agent, fake_recorder, memory_stores):
    manager = SessionManager(layer2_config(strict_snapshot=True))
    session = await running(manager, SandboxDisposition.SNAPSHOT)
    scripted_sandbox.fail("snapshot", RuntimeError("provider refused"))
    with pytest.raises(SnapshotError):
        await leave(session)
    assert session.state is S.COMPLETED and session.resume_token is None
    assert manager._sessions == {}
    # The desktop goes with the session all the same: once the session is
    # released nothing would be left to end it.
    await assert_quiet(scripted_sandbox)


async def test_cancelled_while_tearing_down_still_ends_and_releases(manager, scripted_sandbox):
    session = await running(manager)
    hold = scripted_sandbox.hold("destroy")
    leaving = asyncio.create_task(session.__aexit__(None, None, None))
    await hold.arrived.wait()
    leaving.cancel()
    hold.release()
    with pytest.raises(asyncio.CancelledError):
        await leaving
    assert session.state is S.COMPLETED  # decided by how the scope ended
    assert manager._sessions == {}


async def test_the_error_of_the_scope_reaches_the_caller_after_teardown(manager, scripted_sandbox):
    session = await manager.create()
    with pytest.raises(KeyError, match="lost"):
        async with session:
            await session.sandbox.prepare()
            session.state = S.RUNNING
            raise KeyError("lost")
    assert session.state is S.FAILED
    await assert_quiet(scripted_sandbox)


# --- leaving stops the session's agent tasks ------------------------------------


async def test_leaving_stops_running_agents_before_the_desktop_goes(manager, scripted_sandbox, scripted_agent):
    scripted_agent.hold_before = 0
    session = await running(manager)
    await session.task.create("wait here")
    await scripted_agent.hold.arrived.wait()
    agent_tasks = set(session._agent_tasks)
    assert len(agent_tasks) == 1
    destroyed_with_agent_done = []
    original_destroy = scripted_sandbox.sandboxes[0].destroy

    async def destroy():
        destroyed_with_agent_done.append(all(t.done() for t in agent_tasks))
        await original_destroy()

    scripted_sandbox.sandboxes[0].destroy = destroy
    await leave(session)
    assert destroyed_with_agent_done == [True]
    assert all(t.cancelled() for t in agent_tasks)
    assert session._agent_tasks == set()
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("stubborn", [False, True], ids=["blocked-put", "ignores-cancel"])
async def test_leaving_waits_for_agents_only_within_a_bound(
    scripted_sandbox, fake_recorder, memory_stores, register_test_agent, monkeypatch, caplog, stubborn
):
    monkeypatch.setattr(session_module, "_AGENT_STOP_SECONDS", 0.05)
    # Fills its queue of one, then waits; cancelled, it puts TASK_CANCELLED
    # into the full queue (or ignores the cancellation altogether).
    agent = EventsAgent(["TASK_STARTED", "STEP_COMPLETED", None], put_on_cancel=True, ignore_cancel=stubborn)
    manager = SessionManager(layer2_config(agent=register_test_agent(agent), stream_queue_size=1))
    session = await running(manager)
    await session.task.create("fill the queue")
    for _ in range(10):
        await asyncio.sleep(0)
    agent_tasks = set(session._agent_tasks)
    loop = asyncio.get_running_loop()
    started = loop.time()
    with caplog.at_level(logging.WARNING, logger="mirel_computer_use.session.session"):
        await leave(session)
    assert loop.time() - started < 2.0
    assert scripted_sandbox.live() == []
    warned = [r.getMessage() for r in caplog.records if "did not stop" in r.getMessage()]
    if stubborn:
        assert warned == [f"1 agent task(s) of session {session.session_id} did not stop within 0.1 s"]
        agent.release.set()
        await asyncio.gather(*agent_tasks, return_exceptions=True)
    else:
        assert warned == [] and all(t.cancelled() for t in agent_tasks)
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("disposition", [SandboxDisposition.DESTROY, SandboxDisposition.SNAPSHOT], ids=["destroy", "snapshot"])
async def test_a_cancellation_while_the_agents_stop_still_ends_the_desktop(
    scripted_sandbox, fake_recorder, memory_stores, register_test_agent, disposition
):
    # Cancelled, the agent waits up to 1 s for room in its full queue; the
    # time-out around the scope runs out meanwhile, while leaving waits for it.
    agent = EventsAgent(["TASK_STARTED", "STEP_COMPLETED", None], put_on_cancel=1.0)
    manager = SessionManager(layer2_config(agent=register_test_agent(agent), stream_queue_size=1))
    session = await running(manager, disposition)
    await session.task.create("fill the queue")
    for _ in range(10):
        await asyncio.sleep(0)
    agent_tasks = set(session._agent_tasks)
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            await leave(session)
    assert scripted_sandbox.live() == [] and session.runner._sandbox is None
    if disposition is SandboxDisposition.SNAPSHOT:
        assert session.resume_token is not None and session.resume_token.sandbox_ref in scripted_sandbox.snapshots
    assert session.state is S.COMPLETED and manager._sessions == {}
    await asyncio.wait_for(asyncio.gather(*agent_tasks, return_exceptions=True), 5)
    await assert_quiet(scripted_sandbox)


async def test_no_agent_task_is_collected_while_pending(run_python):
    # An agent task that nobody but its session refers to must survive a
    # garbage collection and be stopped by the session, not destroyed pending.
    proc = run_python(
        """
        import asyncio, gc, sys
        sys.path.insert(0, TESTS)
        from runtime_kit import AgentScript, ScriptedAgent, ScriptedSandbox, SandboxScript, MemoryStore
        from session_kit import layer2_config
        from mirel_computer_use.registry import register_agent, register_artifact, register_sandbox
        from mirel_computer_use.session.manager import SessionManager

        sandboxes = SandboxScript()
        script = AgentScript(hold_before=0)
        register_sandbox("scripted", lambda c: ScriptedSandbox(c, sandboxes))
        register_agent("scripted", lambda c: ScriptedAgent(c, script))
        register_artifact("memory", lambda c: MemoryStore(c))

        async def main():
            manager = SessionManager(layer2_config())
            async with await manager.create() as session:
                await session.sandbox.prepare()
                await session.task.create("hold")
                await script.hold.arrived.wait()
                script.runs.clear(); script.agents.clear()
                gc.collect()
                await asyncio.sleep(0.05)
                assert len(session._agent_tasks) == 1
            print("live", len(sandboxes.live()))

        asyncio.run(main())
        gc.collect()
        """,
        setup=f"TESTS = {str(__import__('pathlib').Path(__file__).parent)!r}\n",
    )
    assert "live 0" in proc.stdout
    assert "destroyed but it is pending" not in proc.stderr, proc.stderr


# --- an ended session provisions nothing ------------------------------------------


@pytest.mark.parametrize("operation", ["prepare", "reset"])
async def test_an_ended_session_refuses_a_new_desktop(manager, scripted_sandbox, operation):
    session = await manager.create()
    async with session:
        await session.sandbox.prepare()
        session.state = S.RUNNING
    made = scripted_sandbox.made()
    with pytest.raises(SessionNotReadyError, match=f"^sandbox.{operation}\\(\\) cannot be used once the session has ended$"):
        await getattr(session.sandbox, operation)()
    assert scripted_sandbox.made() == made
    await assert_quiet(scripted_sandbox)


# How the desktop of a running task goes, leaving its session FAILED.
CUT_SHORT = {
    "cleanup": lambda manager, session: session.sandbox.cleanup(),
    "release_all": lambda manager, session: manager.release_all(),
}
NEW_WORK = {
    "prepare": lambda session: session.sandbox.prepare(),
    "reset": lambda session: session.sandbox.reset(),
    "task.create": lambda session: session.task.create("more"),
    "task.run": lambda session: session.task.run("more", timeout=5),
}


@pytest.mark.parametrize("work", NEW_WORK.values(), ids=NEW_WORK.keys())
@pytest.mark.parametrize("cut", CUT_SHORT.values(), ids=CUT_SHORT.keys())
async def test_a_failed_session_takes_no_new_work(manager, scripted_sandbox, scripted_agent, cut, work):
    scripted_agent.hold_before = 0
    session = await running(manager)
    task = await session.task.create("wait here")
    await scripted_agent.hold.arrived.wait()
    await cut(manager, session)
    assert session.state is S.FAILED
    made, runs = scripted_sandbox.made(), len(scripted_agent.runs)
    with pytest.raises(SessionNotReadyError, match=r"cannot be used once the session is FAILED; open a new session for more work$"):
        await work(session)
    assert scripted_sandbox.made() == made and len(scripted_agent.runs) == runs
    assert (await session.task.wait(task.task_id, timeout=5)).status == "FAILED"
    await leave(session)
    assert session.state is S.FAILED
    await assert_quiet(scripted_sandbox)


# --- the manager: task routing and releases ---------------------------------------


async def test_task_routing(manager, captured_logs):
    a = await manager.create()
    b = await manager.create()
    await manager.register_task(a.session_id, "t-1")
    assert manager._get_session_by_task("t-1") is a
    await manager.register_task(b.session_id, "t-1")  # registered again: the second wins
    assert manager._get_session_by_task("t-1") is b
    last = events(captured_logs, "task_registered")[-1]
    assert (last["task_id"], last["session_id"], last["log_level"]) == ("t-1", b.session_id, "debug")

    await manager.unregister_task("t-1")
    await manager.unregister_task("t-1")  # absent: no error
    with pytest.raises(KeyError) as missing:
        manager._get_session_by_task("t-1")
    assert missing.value.args == ("No session found for task_id='t-1'",)

    await manager.register_task("no-such-session", "t-2")
    with pytest.raises(KeyError) as released:
        manager._get_session_by_task("t-2")
    assert released.value.args == ("Session 'no-such-session' not found (may have been released)",)


async def test_release_forgets_a_session_and_all_its_tasks(manager, captured_logs):
    a = await manager.create()
    b = await manager.create()
    for task_id in ("a1", "a2", "a3"):
        await manager.register_task(a.session_id, task_id)
    await manager.register_task(b.session_id, "b1")
    a.state = S.RUNNING
    await manager.release(a.session_id)
    assert list(manager._sessions) == [b.session_id] and manager._task_sessions == {"b1": b.session_id}
    assert a.state is S.RUNNING  # the object itself is untouched
    await manager.release("unknown")
    released = [line["event"] for line in captured_logs if line["event"].startswith("Session released")]
    assert released == [f"Session released: {a.session_id}", "Session released: unknown"]


# Steps on the routes of a manager: ("reg", session, task), ("unreg", task),
# ("rel", session). After each one the routes must be what a plain map
# says; the manager's index from session to tasks must hold nothing more.
ROUTE_STEPS = {
    "several tasks, one session released": [("reg", "a", "a1"), ("reg", "a", "a2"), ("reg", "b", "b1"), ("reg", "a", "a3"),
                                            ("rel", "a")],
    "a task moved to another session stays with it": [("reg", "a", "t"), ("reg", "b", "t"), ("rel", "a"), ("rel", "b")],
    "moved away and back": [("reg", "a", "t"), ("reg", "a", "u"), ("reg", "b", "t"), ("reg", "a", "t"), ("rel", "b"), ("rel", "a")],
    "unregistered before the release": [("reg", "a", "a1"), ("reg", "a", "a2"), ("unreg", "a1"), ("rel", "a")],
    "unregistered, then routed elsewhere": [("reg", "a", "t"), ("unreg", "t"), ("reg", "b", "t"), ("rel", "a"), ("unreg", "t")],
    "released twice, unknown ids": [("reg", "a", "a1"), ("rel", "a"), ("rel", "a"), ("unreg", "nothing"), ("rel", "nobody")],
    "the same task registered twice": [("reg", "a", "t"), ("reg", "a", "t"), ("unreg", "t"), ("reg", "a", "u"), ("rel", "a")],
    "a session the manager never made": [("reg", "ghost", "g1"), ("reg", "a", "a1"), ("rel", "a"), ("rel", "ghost")],
}


@pytest.mark.parametrize("steps", ROUTE_STEPS.values(), ids=ROUTE_STEPS.keys())
async def test_routes_follow_every_registration_and_release(manager, steps):
    expected = {}
    for step in steps:
        if step[0] == "reg":
            await manager.register_task(step[1], step[2])
            expected[step[2]] = step[1]
        elif step[0] == "unreg":
            await manager.unregister_task(step[1])
            expected.pop(step[1], None)
        else:
            await manager.release(step[1])
            expected = {task: session for task, session in expected.items() if session != step[1]}
        assert manager._task_sessions == expected, step
        assert set(manager._session_tasks) <= set(expected.values()), step


async def test_release_all_destroys_every_desktop_and_skips_failures(manager, scripted_sandbox, captured_logs):
    sessions = [await running(manager) for _ in range(3)]
    for i, session in enumerate(sessions):
        await manager.register_task(session.session_id, f"t{i}")

    async def failing_cleanup():
        raise RuntimeError("cannot reach the provider")

    sessions[1].runner.cleanup = failing_cleanup
    await manager.release_all()

    warnings = [line for line in captured_logs if line["log_level"] == "warning"]
    assert [w["event"] for w in warnings] == [
        f"Error during release_all cleanup for {sessions[1].session_id}: cannot reach the provider"
    ]
    assert [s.destroyed for s in scripted_sandbox.sandboxes] == [True, False, True]
    assert manager._sessions == {} and manager._task_sessions == {}
    assert all(s.state is S.RUNNING for s in sessions)
    del sessions[1].runner.cleanup
    await sessions[1].runner.cleanup()
    # The manager stays usable, and a session left afterwards releases an id
    # the manager no longer knows.
    later = await manager.create()
    assert list(manager._sessions) == [later.session_id]
    await leave(sessions[0])
    await assert_quiet(scripted_sandbox)


async def test_release_all_with_nothing_open(manager, captured_logs):
    await manager.release_all()
    assert captured_logs == [] and manager._sessions == {}
