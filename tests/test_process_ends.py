"""Every way a process running the SDK can end leaves nothing outside
unnamed: each run, in a process of its own, is ended while it is under way
(asyncio.run returning, Ctrl-C once and twice, a host's shut-down handler
that cancels every task on SIGTERM, the loop closed, the interpreter's
exit), on asyncio's loop and on uvloop. The stand-ins then count what is
left (desktops, snapshots, conversations, the recorder's browser processes)
once the interpreter has made its last pass, and each thing left must be
named with its id in a WARNING of the log, or be a token the caller holds."""
import json
import os
import pathlib
import shutil
import tempfile

import pytest
from checkout_kit import says
from runtime_kit import child_report

from mirel_computer_use.types import ResumeToken

TESTS = str(pathlib.Path(__file__).parent)

# The child: the stand-ins, the client, the road taken and the end it meets.
# Its report is printed by an exit handler registered before the package is
# imported, so it runs after the package's own last pass at the exit.
CHILD = """
import asyncio, atexit, faulthandler, json, os, signal, sys, threading, time
faulthandler.dump_traceback_later(90, exit=True)  # a child that hangs says where
sys.path.insert(0, TESTS)
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C as in a terminal's Python
{loop_import}
SEEN, HELD, EXTRA = set(), [], {{}}

def descendants():
    children = {{}}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{{entry}}/stat") as f:
                text = f.read()
        except OSError:
            continue
        children.setdefault(int(text[text.rfind(")") + 2:].split()[1]), []).append(int(entry))
    found, todo = [], [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found

def running(pid):
    try:
        with open(f"/proc/{{pid}}/stat") as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rfind(")") + 2] not in "ZX"

def command_of(pid):
    try:
        with open(f"/proc/{{pid}}/cmdline", "rb") as f:
            return f.read().replace(bytes(1), b" ").decode(errors="replace")[:200]
    except OSError:
        return ""

def sample():
    # Every process of this one's while it runs (the recorder's driver and
    # its browser come and go with each run).
    while not STOPPED.is_set():
        SEEN.update(descendants())
        STOPPED.wait(0.05)

STOPPED = threading.Event()
threading.Thread(target=sample, daemon=True).start()

def report():
    STOPPED.set()
    # The processes asked to end at the exit get the time they take.
    deadline = time.monotonic() + 10
    while any(running(pid) for pid in SEEN) and time.monotonic() < deadline:
        time.sleep(0.05)
    print(json.dumps({{
        "desktops": [s.sandbox_id for s in sandbox.live()],
        "snapshots": sorted(sandbox.snapshots),
        "histories": sorted(uri for uri in objects if "/history-" in uri),
        "held": [[t.sandbox_ref, t.history_ref] for t in HELD if t is not None],
        "processes": sorted([pid, command_of(pid)] for pid in SEEN if running(pid)),
        "deletes": [args[0] for args in sandbox.args_of("delete_snapshot")],
        "recorded": len(SEEN),
        "recordings": sorted([uri, len(data)] for uri, data in objects.items() if "/recording." in uri),
        "scratch": sorted(name for name in os.listdir(os.environ["TMPDIR"]) if name.startswith("mrcu-recording-")),
        "extra": EXTRA,
    }}), flush=True)

atexit.register(report)

from runtime_kit import AgentScript, SandboxScript, ScriptedSandbox
from session_kit import first_token, scripted_client

class Desktop(ScriptedSandbox):
    @property
    def sandbox_id(self):
        return f"desktop-{{self.number}}"

sandbox, agent, objects = SandboxScript(stream_url={stream_url!r}), AgentScript(), {{}}
client = scripted_client(sandbox, agent, objects, Desktop)
EARLIER = None
{setup}
# The teardown takes a while, as a remote desktop's does: an end that
# comes during it meets it under way.
sandbox.slow("snapshot", 0.3)
sandbox.slow("destroy", 0.3)

{road}

async def under_way():
    while not road_under_way():
        await asyncio.sleep(0.01)

async def road_left_running():
    # The road goes on in a task of its own as this returns.
    asyncio.ensure_future(road())
    await under_way()

async def road_ending_with(act):
    # The road, and `act` done once it is under way.
    async def acting():
        await under_way()
        act()
    asyncio.ensure_future(acting())
    await road()

def press_ctrl_c():
    signal.raise_signal(signal.SIGINT)

{end}
"""

# A live view that refuses connections: the recorder's browser still runs
# and records its error page.
STREAM_URL = "http://127.0.0.1:45999/vnc.html"

# Each road defines road() and road_under_way(); the agent waits on its
# hold once it has started, so every road is under way with a task running,
# except the hand-over, which is under way while the token it replaces is
# being deleted.
HELD_AGENT = "agent.hold_before = 0"
# The token a road resumes from, the caller's until a new one replaces it.
RESUMED = """
EARLIER = asyncio.run(first_token(client))
HELD.append(EARLIER)
sandbox.slow("delete_snapshot", 0.5)
"""
ROADS = {
    "stream": (HELD_AGENT, """
async def road():
    async with await client.run("go", timeout=120) as stream:
        async for event in stream:
            pass

def road_under_way():
    return agent.hold.count > 0
"""),
    "snapshot stream": (HELD_AGENT, """
async def road():
    async with await client.run("go", timeout=120, disposition="snapshot") as stream:
        async for event in stream:
            if event.result is not None:
                HELD.append(event.result.resume_token)
        HELD.append(stream.resume_token)

def road_under_way():
    return agent.hold.count > 0
"""),
    "run_once": (HELD_AGENT, """
async def road():
    HELD.append((await client.run_once("go", timeout=120, disposition="snapshot")).resume_token)

def road_under_way():
    return agent.hold.count > 0
"""),
    "session": (HELD_AGENT, """
async def road():
    async with client.session(disposition="snapshot") as session:
        await session.sandbox.prepare()
        await session.task.run("go", timeout=120)
    HELD.append(session.resume_token)

def road_under_way():
    return agent.hold.count > 0
"""),
    "hand-over": (RESUMED, """
async def road():
    HELD.append((await client.run_once("go on", timeout=120, resume_from=EARLIER)).resume_token)

def road_under_way():
    return bool(sandbox.args_of("delete_snapshot"))
"""),
    "hand-over at a stream's end": (RESUMED, """
async def road():
    async with await client.run("go on", timeout=120, resume_from=EARLIER) as stream:
        async for event in stream:
            pass
    HELD.append(stream.resume_token)

def road_under_way():
    return bool(sandbox.args_of("delete_snapshot"))
"""),
    "hand-over at a session's exit": (RESUMED, """
async def road():
    async with client.session(resume_from=EARLIER) as session:
        pass
    HELD.append(session.resume_token)

def road_under_way():
    return bool(sandbox.args_of("delete_snapshot"))
"""),
}

# The roads whose last await hands a new token over while the one it
# replaces is being deleted.
HAND_OVERS = ("hand-over", "hand-over at a stream's end", "hand-over at a session's exit")

ENDS = {
    # The main coroutine returns with the road under way in a task of its own.
    "asyncio.run ends": """
RUN(road_left_running())
""",
    "Ctrl-C once": """
try:
    RUN(road_ending_with(press_ctrl_c))
except KeyboardInterrupt:
    EXTRA["interrupted"] = True
""",
    # The second press comes while the first one's teardown is under way,
    # which asyncio.run no longer shields.
    "Ctrl-C twice": """
def press_twice():
    press_ctrl_c()
    threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()

try:
    RUN(road_ending_with(press_twice))
except KeyboardInterrupt:
    EXTRA["interrupted"] = True
time.sleep(0.3)  # the second press has come and gone
""",
    # A server's usual handler: SIGTERM cancels every task.
    "SIGTERM cancels every task": """
async def main():
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: [task.cancel() for task in asyncio.all_tasks()])
    await road_ending_with(lambda: os.kill(os.getpid(), signal.SIGTERM))

try:
    RUN(main())
except asyncio.CancelledError:
    EXTRA["terminated"] = True
""",
    # A loop driven by hand, closed with the road under way (no shut-down of
    # its async generators).
    "loop closed": """
loop = NEW_LOOP()
loop.run_until_complete(road_left_running())
loop.close()
""",
    # ... and one that is never closed: the interpreter exits under it.
    "interpreter exit": """
loop = NEW_LOOP()
loop.run_until_complete(road_left_running())
""",
}

LOOPS = {
    "asyncio": ("", "asyncio.run", "asyncio.new_event_loop"),
    "uvloop": ("import uvloop", "uvloop.run", "uvloop.new_event_loop"),
}

# Ends after which everything is settled, not only named: the loop runs on
# long enough for every teardown to finish within its bound.
SETTLED_ENDS = ("asyncio.run ends", "Ctrl-C once", "SIGTERM cancels every task")

# Ends that interrupt the main task, and what its asyncio.run then raised
# (as the child's EXTRA records it): the interruption lands whatever the
# road was doing, its last await included.
INTERRUPTING_ENDS = {
    "Ctrl-C once": {"interrupted": True},
    "Ctrl-C twice": {"interrupted": True},
    "SIGTERM cancels every task": {"terminated": True},
}


@pytest.fixture
def child_tmp(browsers):
    """A TMPDIR of the child's own, beside the one `browsers` gives (short:
    Chromium's socket paths must fit), so that what is left there is the
    child's."""
    path = tempfile.mkdtemp(prefix="pe-", dir=os.path.dirname(os.environ["TMPDIR"]))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def run_child(run_python, road, end, loop, recorder, tmp=None):
    loop_import, run, new_loop = LOOPS[loop]
    setup, road_code = {"four runs": FOUR_RUNS, "recorded step": RECORDED_STEP, "driver starting": DRIVER_STARTING,
                        **OWN_RELEASES}.get(road) or ROADS[road]
    end_code = f"RUN, NEW_LOOP = {run}, {new_loop}\n" + ENDS[end]
    code = CHILD.format(loop_import=loop_import or "import asyncio", stream_url=STREAM_URL if recorder else None, setup=setup,
                        road=road_code, end=end_code)
    child = run_python(code, setup=f"TESTS = {TESTS!r}\n", env={"TMPDIR": tmp} if tmp else None, check=False)
    try:
        report = child_report(child.stdout)
    except AssertionError as missing:
        raise AssertionError(f"{missing}\n{child.stderr[-6000:]}") from None
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{") and '"event"' in line]
    return report, [line for line in lines if line.get("level") in ("warning", "error")], child


def named(ident, warnings):
    """Whether a WARNING names `ident` (a desktop's, a snapshot's or a conversation's id)."""
    return any(ident in json.dumps(line) for line in warnings)


def check_nothing_left_unnamed(report, warnings, end, child):
    held = {ref for pair in report["held"] for ref in pair if ref}
    if end in INTERRUPTING_ENDS:
        assert report["extra"] == INTERRUPTING_ENDS[end], f"the interruption did not land:\n{child.stderr[-3000:]}"
    assert len(report["deletes"]) == len(set(report["deletes"])), f"a snapshot deleted twice: {report['deletes']}"
    assert report["processes"] == [], f"the recorder's processes still run:\n{child.stderr[-3000:]}"
    assert report["scratch"] == [], f"the recorder's folder is left:\n{child.stderr[-3000:]}"
    assert all(size > 0 for _, size in report["recordings"]), report["recordings"]
    if end in SETTLED_ENDS:
        assert report["desktops"] == [], warnings
    for desktop in report["desktops"]:
        assert named(desktop, warnings), f"{desktop} left unnamed: {warnings}"
    for ref in report["snapshots"]:
        assert ref in held or named(ref, warnings), f"snapshot {ref} left unnamed: {warnings}"
    for uri in report["histories"]:
        assert uri in held or named(uri, warnings), f"conversation {uri} left unnamed: {warnings}"


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("road", ROADS)
def test_nothing_outside_is_left_unnamed_however_the_process_ends(run_python, browsers, child_tmp, road, end, loop):
    says("is settled however a run, its loop or the process ends, or named with its id in a WARNING",
         "every run then destroys its desktop on the way out")
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    report, warnings, child = run_child(run_python, road, end, loop, recorder=True, tmp=child_tmp)
    assert report["recorded"] > 0, child.stderr[-3000:]
    check_nothing_left_unnamed(report, warnings, end, child)
    if road == "hand-over":
        # The replaced token or its successor: the desktop's state is kept.
        assert report["snapshots"], f"the replaced token's snapshot and its successor's were both deleted: {warnings}"


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("end", ["Ctrl-C once", "SIGTERM cancels every task"])
@pytest.mark.parametrize("road", HAND_OVERS)
def test_an_interruption_during_the_hand_over_ends_the_main_task_whose_last_await_it_is(run_python, road, end, loop):
    says("the call raises that cancellation", 'WARNING "resume_token_handed_over_interrupted": take it from there')
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    report, warnings, child = run_child(run_python, road, end, loop, recorder=False)
    assert report["extra"] == INTERRUPTING_ENDS[end], f"asyncio.run ended normally:\n{child.stderr[-3000:]}"
    [earlier_ref, _] = report["held"][0]
    assert report["deletes"] == [earlier_ref]
    # The new token reached no variable of the caller's: the log has it whole,
    # and it is the one thing left.
    [handed] = [line for line in warnings if line["event"] == "resume_token_handed_over_interrupted"]
    successor = ResumeToken.coerce(handed["resume_token"])
    assert report["snapshots"] == [successor.sandbox_ref]
    assert report["histories"] == ([successor.history_ref] if successor.history_ref else [])
    assert report["desktops"] == []


# A hand-over through a provider of the user's own whose release_ref is its
# own: it confirms nothing, and deletes the replaced token's snapshot before
# or after a wait on its service, during which the loop ends. Its blocking
# hook at the exit deletes what it is given.
OWN_RELEASE = RESUMED + """
DELETE_FIRST = {delete_first}

async def release_ref(self, ref, kind="snapshot"):
    if DELETE_FIRST:
        await self.delete_snapshot(ref)
    await self._op("release_ref", ref)
    if not DELETE_FIRST:
        await self.delete_snapshot(ref)

def delete_snapshot_at_exit(self, ref, timeout):
    sandbox.calls.append(("delete_snapshot", (ref,)))
    sandbox.snapshots.pop(ref, None)

Desktop.release_ref = release_ref
Desktop._delete_snapshot_at_exit = delete_snapshot_at_exit
sandbox.hold("release_ref")
"""
OWN_RELEASE_ROAD = """
async def road():
    HELD.append((await client.run_once("go on", timeout=120, resume_from=EARLIER)).resume_token)

def road_under_way():
    return "release_ref" in sandbox.ops()
"""
OWN_RELEASES = {
    "deletes, then waits": (OWN_RELEASE.format(delete_first=True), OWN_RELEASE_ROAD),
    "waits, then deletes": (OWN_RELEASE.format(delete_first=False), OWN_RELEASE_ROAD),
}


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("end", ["loop closed", "interpreter exit"])
@pytest.mark.parametrize("release", OWN_RELEASES)
def test_a_providers_own_release_under_way_at_the_end_keeps_the_new_token(run_python, release, end, loop):
    says("the deletion counts as begun when the SDK calls that `release_ref`")
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    report, warnings, child = run_child(run_python, release, end, loop, recorder=False)
    check_nothing_left_unnamed(report, warnings, end, child)
    [earlier_ref, _] = report["held"][0]
    successors = [ref for ref in report["snapshots"] if ref != earlier_ref]
    # The new token is never deleted once the release was called: it is
    # named whole, the one state left when the release deleted the old one.
    handed = [ResumeToken.coerce(line["resume_token"]) for line in warnings if line["event"] == "resume_token_handed_over_interrupted"]
    assert [token.sandbox_ref for token in handed] == successors and len(successors) == 1, f"{report}\n{warnings}"
    assert report["snapshots"] == (successors if release == "deletes, then waits" else sorted([earlier_ref, *successors]))


# Four runs of all kinds under way together, each with its recorder.
FOUR_RUNS = (HELD_AGENT, """
async def streamed(disposition):
    async with await client.run("go", timeout=120, disposition=disposition) as stream:
        async for event in stream:
            pass
        HELD.append(stream.resume_token)

async def run_once():
    HELD.append((await client.run_once("go", timeout=120, disposition="snapshot")).resume_token)

async def session():
    async with client.session(disposition="snapshot") as session:
        await session.sandbox.prepare()
        await session.task.run("go", timeout=120)
    HELD.append(session.resume_token)

async def road():
    await asyncio.gather(streamed(None), streamed("snapshot"), run_once(), session())

def road_under_way():
    return agent.hold.count >= 4
""")


@pytest.mark.parametrize("loop", LOOPS)
def test_ctrl_c_twice_with_four_runs_under_way_leaves_nothing_unnamed(run_python, browsers, child_tmp, loop):
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    report, warnings, child = run_child(run_python, "four runs", "Ctrl-C twice", loop, recorder=True, tmp=child_tmp)
    assert report["extra"] == {"interrupted": True}
    assert report["recorded"] > 0, child.stderr[-3000:]
    check_nothing_left_unnamed(report, warnings, "Ctrl-C twice", child)


# Ended while Playwright's driver is being started (spawned, not yet
# answering): Playwright has not handed its process over yet.
DRIVER_STARTING = (HELD_AGENT, """
async def road():
    async with await client.run("go", timeout=120) as stream:
        async for event in stream:
            pass

def road_under_way():
    drivers = [pid for pid in descendants() if "run-driver" in command_of(pid)]
    SEEN.update(drivers)  # (the sampler may not have met it yet)
    return bool(drivers)
""")


@pytest.mark.parametrize("end", ["loop closed", "interpreter exit"])
def test_a_loop_that_ends_while_the_recorders_driver_starts_leaves_nothing_running(run_python, browsers, child_tmp, end):
    report, warnings, child = run_child(run_python, "driver starting", end, "asyncio", recorder=True, tmp=child_tmp)
    assert report["recorded"] > 0, child.stderr[-3000:]
    check_nothing_left_unnamed(report, warnings, end, child)


# A host's SIGTERM handler that cancels every task cancels Playwright's own
# reader too: the recorder's closes then fail and the browser's encoder is
# never told to finish, which leaves its video empty or cut off. The step
# screenshots, stitched, are the recording then.
RECORDED_STEP = ("""
from runtime_kit import AgentStep
agent.steps, agent.hold_before = [AgentStep(), AgentStep()], 1
""", """
import glob

async def road():
    async with await client.run("go", timeout=120) as stream:
        async for event in stream:
            if event.result is not None:
                EXTRA["recording_status"] = event.result.recording_status

def road_under_way():
    # One step's screenshot kept, and the browser's encoder writing.
    return agent.hold.count > 0 and bool(glob.glob(os.environ["TMPDIR"] + "/mrcu-recording-*/*.webm"))
""")


@pytest.mark.parametrize("loop", LOOPS)
def test_a_video_cut_short_by_a_cancel_all_handler_is_not_stored_as_the_recording(run_python, browsers, child_tmp, loop):
    says("the task's result never reports such a video as the recording")
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    report, warnings, child = run_child(run_python, "recorded step", "SIGTERM cancels every task", loop, recorder=True, tmp=child_tmp)
    check_nothing_left_unnamed(report, warnings, "SIGTERM cancels every task", child)
    assert [uri.rsplit(".", 1)[1] for uri, _ in report["recordings"]] == ["gif"], (report, child.stderr[-3000:])
    assert report["extra"].get("recording_status", "PARTIAL") == "PARTIAL", report


# --- the provider's blocking API at the interpreter's exit ---------------------

# What the child scripts with E2B desktops start with (after any exit report of their
# own, which must be registered before the package is imported to run after
# its last pass): E2B desktops with no live view, the SDK stood in for by
# tests/e2b_fakes.py (`script`), the scripted agent, and `config` naming them.
E2B_DESKTOPS = """
import asyncio, json, os, sys
sys.path.insert(0, TESTS)
import e2b_desktop
from e2b_fakes import Script, recording_sdk
script = Script()
e2b_desktop.Sandbox = recording_sdk(script)
from runtime_kit import SESSION_ID, AgentScript, MemoryStore, ScriptedAgent
from mirel_computer_use import MirelComputerUseClient
from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.registry import register_agent, register_sandbox
from mirel_computer_use.sandbox.e2b import E2BSandbox

class Desktop(E2BSandbox):
    @property
    def stream_url(self):
        return None

register_sandbox("e2b-no-view", Desktop)
register_agent("scripted", lambda config: ScriptedAgent(config, AgentScript()))
config = MirelComputerUseConfig(sandbox="e2b-no-view", agent="scripted", e2b_api_key="e2b_test")
"""

# An E2B desktop (the SDK stood in for by tests/e2b_fakes.py) and a snapshot
# of it whose token never reached anybody, left by a loop that was closed
# by hand: the exit ends both through the SDK's blocking calls.
E2B_AT_EXIT = """
import atexit, json

def report():
    print(json.dumps({{
        "calls": [[call.name, sorted(call.kwargs)] for call in script.calls],
        "snapshots": sorted(script.snapshots),
        "killed": [handle.killed for handle in script.handles],
    }}), flush=True)

atexit.register(report)
""" + E2B_DESKTOPS + """
{fail}
from mirel_computer_use.observability.logging import configure_logging
configure_logging(config)  # JSON lines on standard output, as a client sets up
runner = AgentRunner(config, MemoryStore(), SESSION_ID)

async def main():
    await runner.prepare()
    await runner._capture_snapshot_token()
    script.calls.clear()

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
loop.close()
"""


@pytest.mark.parametrize("kill", ["answers", "fails"])
def test_at_the_exit_an_e2b_desktop_and_its_snapshot_go_through_the_blocking_sdk(run_python, kill):
    says("the E2B and OpenSandbox providers end a desktop, and delete a snapshot this process took",
         '"sandbox_left_at_exit"')
    pytest.importorskip("e2b_desktop")
    fail = "script.fail('kill', RuntimeError('E2B unreachable'))" if kill == "fails" else ""
    child = run_python(E2B_AT_EXIT.format(fail=fail), setup=f"TESTS = {TESTS!r}\n", check=False)
    report = child_report(child.stdout)
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{") and '"event"' in line]
    by_event = {line["event"]: line for line in lines}
    # The closed loop named both; the exit made one bounded blocking call each.
    assert {"loop_closed_before_sandbox_destroyed", "loop_closed_before_snapshot_handed_over"} <= set(by_event)
    assert sorted(report["calls"]) == [["delete_snapshot", ["api_key", "request_timeout"]], ["kill", ["request_timeout"]]]
    assert report["snapshots"] == []
    desktop = by_event["loop_closed_before_sandbox_destroyed"]["sandbox_id"]
    if kill == "answers":
        assert report["killed"] == [True]
        assert by_event["sandbox_destroyed_at_exit"]["sandbox_id"] == desktop
        assert "sandbox_left_at_exit" not in by_event
    else:
        left = by_event["sandbox_left_at_exit"]
        assert (left["level"], left["sandbox_id"], left["error"]) == ("warning", desktop, "E2B unreachable")


# --- a destroy that failed ----------------------------------------------------------

# A one-call run whose E2B kill keeps failing through the destroy's retries;
# the interpreter then exits, trying the kill once more.
FAILED_DESTROY = E2B_DESKTOPS + """
import mirel_computer_use.sandbox.base as base
base._DESTROY_RETRY_SECONDS = 1.0  # tries at 0 and 0.5 s
script.fail("kill", *[RuntimeError("E2B unreachable")] * FAILURES)
client = MirelComputerUseClient(config)

async def main():
    result = await client.run_once("go", timeout=120)
    print(json.dumps({"status": result.status, "kills": len(script.calls_of("kill"))}), flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("failures", [2, 3], ids=["the exit's kill succeeds", "the exit's kill fails too"])
def test_a_desktop_whose_destroy_failed_is_tried_again_at_the_exit_or_named(run_python, failures):
    pytest.importorskip("e2b_desktop")
    child = run_python(FAILED_DESTROY, setup=f"TESTS = {TESTS!r}\nFAILURES = {failures}\n")
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    report = child_report(child.stdout)
    # The caller's run ends as it would have: the destroy's failure is the ledger's.
    assert report == {"status": "COMPLETED", "kills": 2}
    [named] = [line for line in lines if line.get("event") == "sandbox_destroy_error"]
    assert named["level"] == "warning" and "E2B unreachable" in named["error"]
    desktop = named["sandbox_id"]
    at_exit = [line for line in lines if line.get("event", "").startswith("sandbox_") and line["event"].endswith("_at_exit")]
    if failures == 2:
        assert [(line["event"], line["sandbox_id"]) for line in at_exit] == [("sandbox_destroyed_at_exit", desktop)]
    else:
        assert [(line["event"], line["sandbox_id"], line["error"]) for line in at_exit] == [
            ("sandbox_left_at_exit", desktop, "E2B unreachable")]


# --- the exit pass interrupted ------------------------------------------------------

# Three desktops are left when the loop closes; at the exit the provider's
# blocking hook is interrupted at the second (Ctrl-C, or SystemExit raised
# in it), or the hook is a coroutine function, which no loop will run.
EXIT_HOOKS = """
import asyncio, sys
sys.path.insert(0, TESTS)
from runtime_kit import SESSION_ID, AgentScript, MemoryStore, SandboxScript, ScriptedAgent, ScriptedSandbox
from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.observability.logging import configure_logging
from mirel_computer_use.registry import register_agent, register_sandbox

class Desktop(ScriptedSandbox):
    @property
    def sandbox_id(self):
        return f"sbx-{self.number}"

class Interrupted(Desktop):
    def _destroy_at_exit(self, timeout):
        if self.number == 2:
            raise INTERRUPTION
        print(f"killed {self.sandbox_id}", flush=True)

class AsyncHook(Desktop):
    async def _destroy_at_exit(self, timeout):
        print(f"killed {self.sandbox_id}", flush=True)

script = SandboxScript()
register_sandbox("scripted", lambda config: globals()[KIND](config, script))
register_agent("scripted", lambda config: ScriptedAgent(config, AgentScript()))
config = MirelComputerUseConfig(sandbox="scripted", agent="scripted")
configure_logging(config)
runners = [AgentRunner(config, MemoryStore(), SESSION_ID) for _ in range(3)]

async def main():
    for runner in runners:
        await runner.prepare()
    if KIND == "Desktop":
        await runners[0]._capture_snapshot_token()  # a snapshot whose token reached nobody

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
loop.close()
"""


@pytest.mark.parametrize(("kind", "interruption"), [("Interrupted", "KeyboardInterrupt"), ("Interrupted", "SystemExit(3)"),
                                                    ("AsyncHook", "None"), ("Desktop", "None")],
                         ids=["Ctrl-C", "SystemExit", "an async hook", "the base's hooks"])
def test_an_interrupted_exit_pass_names_every_desktop_it_did_not_end(run_python, kind, interruption):
    child = run_python(EXIT_HOOKS, setup=f"TESTS = {TESTS!r}\nKIND = {kind!r}\nINTERRUPTION = {interruption}\n", check=False)
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    killed = [line.split()[1] for line in child.stdout.splitlines() if line.startswith("killed ")]
    ended = {line["sandbox_id"]: line.get("error") for line in lines if line.get("event") == "sandbox_destroyed_at_exit"}
    left = {line["sandbox_id"]: line.get("error") for line in lines if line.get("event") == "sandbox_left_at_exit"}
    if kind == "Interrupted":
        assert killed == ["sbx-1"] and set(ended) == {"sbx-1"}
        assert left == {"sbx-2": "interrupted while it was tried", "sbx-3": "not tried: the exit pass was interrupted"}
        assert interruption.split("(")[0] in child.stderr
    elif kind == "Desktop":
        # A provider of the user's own with no hooks of its own: the base's
        # make no call, and what is left is named, as a failing hook's is.
        says("the base's own raise `NotImplementedError`")
        assert ended == {} and child.returncode == 0, child.stderr
        assert left == {f"sbx-{n}": "no blocking call to settle it" for n in (1, 2, 3)}
        [snapshot] = [line for line in lines if line.get("event") == "snapshot_left_at_exit"]
        assert (snapshot["level"], snapshot["error"]) == ("warning", "no blocking call to settle it")
        assert snapshot["sandbox_ref"]
    else:
        assert killed == [] and ended == {}
        assert left == {f"sbx-{n}": "_destroy_at_exit() returned an awaitable: the exit's hooks are blocking calls" for n in (1, 2, 3)}
        assert "never awaited" not in child.stderr


# --- a replaced token whose snapshot the release refused ---------------------------

# A run resumes from a token whose snapshot reference is no snapshot of the
# provider's (the configured image, a template of the team's), snapshots,
# hands its token over and ends; then the interpreter exits.
REFUSED_PREDECESSOR = """
import atexit, json

def report():
    print(json.dumps({"deleted": [call.args[0] for call in script.calls_of("delete_snapshot")]}), flush=True)

atexit.register(report)
""" + E2B_DESKTOPS + """
from mirel_computer_use.types import ResumeToken
client = MirelComputerUseClient(config)
token = ResumeToken(provider="e2b-no-view", sandbox_ref=REF, ref_kind="snapshot", dimensions=(1024, 768), history_ref=None,
                    model=config.model)

async def main():
    result = await client.run_once("go", resume_from=token, disposition="snapshot", timeout=120)
    print(json.dumps({"successor": result.resume_token.sandbox_ref}), flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("ref", ["desktop", "team-template"], ids=["the configured image", "a template of the team's"])
def test_a_replaced_token_whose_snapshot_was_refused_is_never_deleted_at_the_exit(run_python, ref):
    says("a refused one is never deleted")
    pytest.importorskip("e2b_desktop")
    child = run_python(REFUSED_PREDECESSOR, setup=f"TESTS = {TESTS!r}\nREF = {ref!r}\n")
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    [refused] = [line for line in lines if line.get("event") == "gc_snapshot_failed"]
    assert refused["ref"] == ref and "nothing was deleted" in refused["error"]
    [successor] = [line["successor"] for line in lines if "successor" in line]
    # The successor is the caller's; the refused reference is nobody's to delete.
    assert lines[-1]["deleted"] == []
    assert [line for line in lines if line.get("event") in ("snapshot_deleted_at_exit", "snapshot_left_at_exit")] == []
    assert successor != ref


# --- a forked child -------------------------------------------------------------

# A process with a live E2B desktop and a snapshot not yet handed over forks;
# the child leaves the ordinary way (its exit handlers run), then the parent
# ends its own run. Each process prints the calls its copy of the SDK's fake
# received.
FORKED = """
import atexit, json, os

def report():
    print(json.dumps({"pid": os.getpid(), "calls": [call.name for call in script.calls]}), flush=True)

atexit.register(report)
""" + E2B_DESKTOPS + """
runner = AgentRunner(config, MemoryStore(), SESSION_ID)
loop = asyncio.new_event_loop()
loop.run_until_complete(runner.prepare())
loop.run_until_complete(runner._capture_snapshot_token())
script.calls.clear()
child = os.fork()
if child == 0:
    sys.exit(0)
os.waitpid(child, 0)
loop.run_until_complete(runner.cleanup())
loop.close()
"""


def test_a_forked_child_leaves_its_parents_desktop_and_snapshot_alone(run_python):
    says("process that made a desktop, a snapshot or a document acts on it")
    pytest.importorskip("e2b_desktop")
    child = run_python(FORKED, setup=f"TESTS = {TESTS!r}\n")
    reports = [json.loads(line) for line in child.stdout.splitlines() if line.startswith('{"pid"')]
    by_pid = {report["pid"]: report["calls"] for report in reports}
    assert len(by_pid) == 2, child.stdout
    forked = next(pid for pid in by_pid if pid != reports[-1]["pid"])
    assert by_pid[forked] == [], "the forked child acted on its parent's desktop or snapshot"
    # The parent ends its own desktop, and at its exit deletes the snapshot it never handed over.
    assert sorted(by_pid[reports[-1]["pid"]]) == ["delete_snapshot", "kill"]


# --- a host's shut-down handler while desktops are being destroyed --------------

# Three runs end together; a provider of the user's own whose destroy still
# has work to do is destroying their desktops when the host's SIGTERM
# handler cancels every task of the loop, the destroys' own included.
CANCEL_ALL_DURING_DESTROY = """
import asyncio, json, os, signal, sys
sys.path.insert(0, TESTS)
{loop_import}
from runtime_kit import AgentScript, SandboxScript, ScriptedSandbox
from session_kit import scripted_client

class SlowToGo(ScriptedSandbox):
    async def destroy(self):
        if not started:
            os.kill(os.getpid(), signal.SIGTERM)
        started.append(self.number)
        await asyncio.sleep(0.3)
        await super().destroy()

started, outcome = [], []
sandbox = SandboxScript()
client = scripted_client(sandbox, AgentScript(), {{}}, SlowToGo)

async def main():
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: [task.cancel() for task in asyncio.all_tasks()])
    await asyncio.gather(*(client.run_once("go", timeout=120) for _ in range(3)))

try:
    {run}(main())
except asyncio.CancelledError:
    outcome.append("cancelled")
print(json.dumps({{"outcome": outcome, "destroying": len(started), "destroyed": [s.destroyed for s in sandbox.sandboxes]}}))
"""


@pytest.mark.parametrize("loop", LOOPS)
def test_a_host_that_cancels_every_task_does_not_cut_a_destroy_short(run_python, loop):
    says("A `cancel()` from anyone else does not cut it short")
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    loop_import, run, _ = LOOPS[loop]
    child = run_python(CANCEL_ALL_DURING_DESTROY.format(loop_import=loop_import, run=run), setup=f"TESTS = {TESTS!r}\n")
    report = child_report(child.stdout)
    assert report["outcome"] == ["cancelled"] and report["destroying"] >= 1
    assert report["destroyed"] == [True, True, True]


# --- an outside call under way when the loop ends ----------------------------------

# A run on an E2B desktop is cut off by the end of its loop while one of the
# SDK's blocking calls is under way on the provider's worker, held at a gate
# of the SDK's fake; the gate opens only once the loop has stopped, so the
# call returns during the shut-down. A snapshot the SDK never made sits
# beside them. The child reports, after the package's last pass, what the
# fake holds: desktops not killed, snapshots left, what was deleted.
E2B_CUT_OFF = """
import atexit, json

def report():
    print(json.dumps({
        "running": [handle.sandbox_id for handle in script.handles if not handle.killed],
        "snapshots": sorted(script.snapshots),
        "made": sorted(call_made),
        "deleted": [call.args[0] for call in script.calls_of("delete_snapshot")],
        "earlier": None if EARLIER is None else EARLIER.sandbox_ref,
    }), flush=True)

atexit.register(report)
""" + E2B_DESKTOPS + """
{loop_import}
client = MirelComputerUseClient(config)
script.snapshots.add("team-snapshot")  # not the SDK's: never deleted
call_made = set()
_made = e2b_desktop.Sandbox.create_snapshot

def create_snapshot(self, *args, **kwargs):
    made = _made(self, *args, **kwargs)
    call_made.add(made.snapshot_id)
    return made

e2b_desktop.Sandbox.create_snapshot = create_snapshot
EARLIER = None
if RESUMED:
    EARLIER = asyncio.run(client.run_once("first", timeout=120, disposition="snapshot")).resume_token
gate = script.gate(HELD)

async def road():
    await client.run_once("go on", timeout=120, disposition="snapshot", resume_from=EARLIER)

async def road_left_running():
    asyncio.ensure_future(road())
    while not gate.arrived:
        await asyncio.sleep(0.01)

loop = {new_loop}()
loop.run_until_complete(road_left_running())
if END == "loop closed":
    loop.close()
elif END == "Ctrl-C during the exit pass":
    # Pressed while the exit pass makes its first blocking call (the call
    # held at the gate, when it is that one, goes through first).
    script.fail(FIRST_AT_EXIT, *([None] if FIRST_AT_EXIT == HELD else []), KeyboardInterrupt())
gate.open()
"""

# The call held, whether the run resumes a token, and the exit pass's
# first blocking call (where Ctrl-C lands).
CUT_OFF_CALLS = {
    "create": ("create", False, "kill"),
    "create_snapshot": ("create_snapshot", False, "kill"),
    "a resume's create": ("create", True, "kill"),
    "the predecessor's deletion": ("delete_snapshot", True, "delete_snapshot"),
}
CUT_OFF_ENDS = ["loop closed", "interpreter exit", "Ctrl-C during the exit pass"]


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("end", CUT_OFF_ENDS)
@pytest.mark.parametrize("call", CUT_OFF_CALLS)
def test_an_outside_call_under_way_when_the_loop_ends_leaves_nothing_unnamed(run_python, call, end, loop):
    says("A desktop or a snapshot still being created when its loop ends")
    pytest.importorskip("e2b_desktop")
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    loop_import, _, new_loop = LOOPS[loop]
    held, resumed, first_at_exit = CUT_OFF_CALLS[call]
    setup = f"TESTS = {TESTS!r}\nHELD = {held!r}\nRESUMED = {resumed}\nEND = {end!r}\nFIRST_AT_EXIT = {first_at_exit!r}\n"
    code = E2B_CUT_OFF.replace("{loop_import}", loop_import).replace("{new_loop}", new_loop)
    child = run_python(code, setup=setup, check=False)
    try:
        report = child_report(child.stdout)
    except AssertionError as missing:
        raise AssertionError(f"{missing}\n{child.stderr[-6000:]}") from None
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{") and '"event"' in line]
    warnings = [line for line in lines if line.get("level") in ("warning", "error")]
    interrupted = end == "Ctrl-C during the exit pass"
    # Nothing the SDK did not make is touched.
    assert "team-snapshot" in report["snapshots"]
    assert set(report["deleted"]) <= set(report["made"])
    for desktop in report["running"]:
        assert interrupted and named(desktop, warnings), f"{desktop} left running: {warnings}\n{child.stderr[-3000:]}"
    earlier = report["earlier"]
    left = [ref for ref in report["snapshots"] if ref != "team-snapshot"]
    for ref in left:
        assert ref == earlier or named(ref, warnings), f"snapshot {ref} left unnamed: {warnings}"
    if resumed:
        # The caller still holds the token it resumed: it survives, or the
        # snapshot that replaces it does, named whole in a WARNING.
        successors = [ref for ref in left if ref != earlier]
        assert earlier in left or successors, f"both the resumed snapshot and its successor were deleted: {report}"
        if not interrupted:
            assert len(left) == 1, f"the resumed snapshot and its successor both survive: {report}"
        for ref in successors:
            whole = [line for line in warnings if line.get("sandbox_ref") == ref and "resume_token" in line]
            assert whole and json.loads(whole[0]["resume_token"])["sandbox_ref"] == ref, warnings


# A provider whose creations stop with their loop (the asynchronous
# OpenSandbox SDK's do, their answer unread) cannot say what a creation cut
# off there made: it is named as under way, never reported as ended.
UNTOLD_CREATION = """
import asyncio, sys
sys.path.insert(0, TESTS)
from runtime_kit import SESSION_ID, AgentScript, MemoryStore, SandboxScript, ScriptedAgent, ScriptedSandbox
from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.observability.logging import configure_logging
from mirel_computer_use.registry import register_agent, register_sandbox

class Desktop(ScriptedSandbox):
    @property
    def sandbox_id(self):
        return f"sbx-{self.number}" if self.up else None

    def _destroy_at_exit(self, timeout):
        print("destroyed at exit", flush=True)

    def _delete_snapshot_at_exit(self, ref, timeout):
        print(f"deleted {ref} at exit", flush=True)

script = SandboxScript()
register_sandbox("scripted", lambda config: Desktop(config, script))
register_agent("scripted", lambda config: ScriptedAgent(config, AgentScript()))
config = MirelComputerUseConfig(sandbox="scripted", agent="scripted")
configure_logging(config)
runner = AgentRunner(config, MemoryStore(), SESSION_ID)
script.hold(HELD)

async def main():
    if HELD == "snapshot":
        await runner.prepare()
    asyncio.ensure_future(runner._capture_snapshot_token() if HELD == "snapshot" else runner.prepare())
    while HELD not in script.ops():
        await asyncio.sleep(0)

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
if CLOSED:
    loop.close()
"""


@pytest.mark.parametrize("closed", [True, False], ids=["loop closed", "interpreter exit"])
@pytest.mark.parametrize("held", ["provision", "snapshot"])
def test_a_creation_its_provider_cannot_abandon_is_named_as_under_way(run_python, held, closed):
    says("it is named as a creation whose outcome is unknown")
    child = run_python(UNTOLD_CREATION, setup=f"TESTS = {TESTS!r}\nHELD = {held!r}\nCLOSED = {closed}\n")
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    what = "sandbox" if held == "provision" else "snapshot"
    under_way = [line for line in lines if "under way" in line.get("error", "")]
    events = [line["event"] for line in under_way]
    assert f"{what}_left_at_exit" in events, lines
    if closed:
        assert events[0] == ("loop_closed_before_sandbox_destroyed" if what == "sandbox" else "loop_closed_before_snapshot_handed_over")
    assert all(line["level"] == "warning" for line in under_way)
    reported_ended = {"sandbox": ("sandbox_destroyed_at_exit", "destroyed at exit"), "snapshot": ("snapshot_deleted_at_exit", "deleted")}
    event, hook_said = reported_ended[what]
    assert event not in [line.get("event") for line in lines] and hook_said not in child.stdout


# --- an OpenSandbox creation under way when the loop ends -------------------------

# A run on the OpenSandbox stand-in (in the test's process) through a proxy
# that holds the answer of one create request: the server has made the
# sandbox or snapshot, and the loop ends (closed, or the interpreter exits
# under it) with the answer unread. The asynchronous SDK's request stops
# with its loop; the marker it carried finds what it made.
OPENSANDBOX_CUT_OFF = """
import asyncio, json, sys, urllib.request
sys.path.insert(0, TESTS)
import mirel_computer_use.recording as recording
recording.is_playwright_available = lambda: False
from runtime_kit import AgentScript, MemoryStore, ScriptedAgent
from mirel_computer_use import MirelComputerUseClient
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.observability.logging import configure_logging
from mirel_computer_use.registry import register_agent, register_artifact

objects = {}

def memory_store(config):
    store = MemoryStore(config)
    store.objects = objects
    return store

register_agent("scripted", lambda config: ScriptedAgent(config, AgentScript()))
register_artifact("memory", memory_store)
config = MirelComputerUseConfig(sandbox="opensandbox", agent="scripted", artifact="memory", opensandbox_url=PROXY,
                                opensandbox_api_key=KEY)
configure_logging(config)
client = MirelComputerUseClient(config)
EARLIER = None
if RESUMED:
    EARLIER = asyncio.run(client.run_once("first", timeout=120, disposition="snapshot")).resume_token
    print(json.dumps({"earlier": EARLIER.sandbox_ref}), flush=True)

def count():
    request = urllib.request.Request(f"{SERVER}/v1/{WHAT}?pageSize=1000", headers={"OPEN-SANDBOX-API-KEY": KEY})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return len(json.load(answer)["items"])

async def road():
    await client.run_once("go on", timeout=120, disposition="snapshot", resume_from=EARLIER)

async def road_left_running():
    before = count()
    asyncio.ensure_future(road())
    while count() == before:  # the server has made it; its answer is held
        await asyncio.sleep(0.05)

loop = asyncio.new_event_loop()
loop.run_until_complete(road_left_running())
if END == "loop closed":
    loop.close()
"""

# The create held, what it makes, and whether the run resumes a token.
OPENSANDBOX_CUT_OFF_CALLS = {
    "create": ("/v1/sandboxes", 0, "sandboxes", False),
    "create_snapshot": ("/v1/sandboxes/[^/]+/snapshots", 0, "snapshots", False),
    "a resume's create": ("/v1/sandboxes", 1, "sandboxes", True),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("end", ["loop closed", "interpreter exit"])
@pytest.mark.parametrize("call", OPENSANDBOX_CUT_OFF_CALLS)
def test_an_opensandbox_creation_cut_off_by_its_loop_is_found_by_its_marker(run_python, opensandbox_server, opensandbox_proxy, call,
                                                                             end):
    import threading

    path, after, what, resumed = OPENSANDBOX_CUT_OFF_CALLS[call]
    sandboxes, snapshots = set(opensandbox_server.sandboxes), set(opensandbox_server.snapshots)
    opensandbox_server.add_snapshot("team-snapshot")  # not the SDK's: never deleted
    release = threading.Event()
    held = opensandbox_proxy.hold("POST", path, release, after=after)
    setup = (f"TESTS = {TESTS!r}\nPROXY = {opensandbox_proxy.url!r}\nSERVER = {opensandbox_server.url!r}\n"
             f"KEY = {opensandbox_server.api_key!r}\nWHAT = {what!r}\nRESUMED = {resumed}\nEND = {end!r}\n")
    try:
        child = run_python(OPENSANDBOX_CUT_OFF, setup=setup, check=False)
        lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
        assert held.hits == 1 and held.answered.is_set(), child.stderr[-3000:]
        warnings = [line for line in lines if line.get("level") in ("warning", "error")]
        earlier = [line["earlier"] for line in lines if "earlier" in line]
        # Nothing left running; no snapshot but the caller's token's; what
        # the SDK did not make is still there.
        assert set(opensandbox_server.sandboxes) == sandboxes, f"{warnings}\n{child.stderr[-3000:]}"
        assert set(opensandbox_server.snapshots) - snapshots == {"team-snapshot", *earlier}, warnings
        [removed] = [line for line in lines if line.get("event") == "opensandbox_creation_removed"]
        assert removed["kind"] == ("sandbox" if what == "sandboxes" else "snapshot") and len(removed["removed"]) == 1
        assert [line for line in warnings if line.get("event") == "opensandbox_creation_unresolved"] == []
    finally:
        release.set()
        for ref in set(opensandbox_server.snapshots) - snapshots:
            shutil.rmtree(opensandbox_server.snapshots.pop(ref).path, ignore_errors=True)
        for sid in set(opensandbox_server.sandboxes) - sandboxes:
            opensandbox_server.kill(sid)
