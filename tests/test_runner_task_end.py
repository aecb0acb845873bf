"""AgentRunner: step screenshots and what a task's end adds to its result
(recording, retrieved files, the task-end snapshot)."""
import asyncio
import base64
import io
import random
import json
import re
import threading
from types import SimpleNamespace

import pytest
from runtime_kit import SESSION_ID as SID
from runtime_kit import AgentStep, MemoryStore, run_task
from screen_kit import HOSTILE_SCREENS

import mirel_computer_use.recording as recording
from mirel_computer_use.errors import SnapshotError
from mirel_computer_use.types import ResumeToken, SandboxDisposition, TaskEvent, TaskResult

PIL = pytest.importorskip("PIL.Image")
COLOURS = ["red", "green", "blue", "yellow", "purple", "orange"]


@pytest.fixture(autouse=True)
def live_stream(scripted_sandbox):
    """Desktops with a stream, so prepare starts a (fake) recorder."""
    scripted_sandbox.stream_url = "https://6080-sbx.e2b.test/vnc.html?password=k"


def png(colour, size=(8, 6)):
    buffer = io.BytesIO()
    PIL.new("RGB", size, colour).save(buffer, format="PNG")
    return buffer.getvalue()


def step(data=None, event_type="STEP_COMPLETED", b64=None):
    text = b64 if b64 is not None else (base64.b64encode(data).decode() if data is not None else None)
    from mirel_computer_use.agent._takeover import _now

    return TaskEvent(event_type=event_type, task_id="t-1", timestamp=_now(), screenshot_b64=text)


def terminal(status="COMPLETED", result=True, file_urls=None):
    from mirel_computer_use.agent._takeover import _now

    res = TaskResult(task_id="t-1", status=status, output="out", steps=1, error=None) if result else None
    if res is not None and file_urls is not None:
        res.file_urls = file_urls
    return TaskEvent(event_type="TASK_" + status, task_id="t-1", timestamp=_now(), result=res)


def events(lines, name):
    return [line for line in lines if line["event"] == name]


class PresigningStore(MemoryStore):
    """Answers with URLs that carry a signature in their query."""

    async def _put(self, operation, uri, data, *args):
        await super()._put(operation, uri, data, *args)
        return f"https://s3.test/{uri[len('mem://'):]}?X-Amz-Signature=sig-secret"


@pytest.fixture
def stitches(monkeypatch):
    """Every stitch call: (thread name, number of frames); the real stitcher runs."""
    calls = []
    real = recording.ScreenshotStitcher

    class Watching:
        @staticmethod
        def stitch(screenshots, frame_duration_ms=500):
            calls.append((threading.current_thread().name, len(screenshots)))
            return real.stitch(screenshots, frame_duration_ms)

    monkeypatch.setattr(recording, "ScreenshotStitcher", Watching)
    return calls


def gif_frames(data):
    with PIL.open(io.BytesIO(data)) as image:
        assert image.format == "GIF"
        return image.n_frames


# --- step screenshots -------------------------------------------------------------------


async def test_step_screenshots_are_stored_in_order(make_runner, metric_log, trace_spans):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    frames = [png(c) for c in COLOURS[:3]]
    for data in frames:
        await runner._save_screenshot(step(data))
    await runner._save_screenshot(step(png("white"), event_type="SCREENSHOT"))
    assert store.script.args_of("save_screenshot") == [(SID, 0), (SID, 1), (SID, 2), (SID, 3)]
    assert runner._screenshot_urls == [f"mem://{SID}/screenshot_{i:04d}.png" for i in range(4)]
    assert store.objects[f"mem://{SID}/screenshot_0001.png"] == frames[1]
    assert runner._screenshot_seq == 4
    assert len(metric_log.values("mrcu.artifact.upload_seconds", kind="screenshot")) == 4
    assert [(s.name, dict(s.attributes)) for s in trace_spans.get_finished_spans()][-1] == (
        "mrcu.artifact.upload", {"kind": "screenshot"})


@pytest.mark.parametrize("text", [None, ""])
async def test_an_event_without_a_screenshot_is_ignored(make_runner, metric_log, text):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    await runner._save_screenshot(step(b64=text) if text is not None else step())
    assert (runner._screenshot_seq, runner._screenshot_bytes, runner._screenshot_urls) == (0, [], [])
    assert store.script.calls == []
    assert metric_log.values("mrcu.artifact.upload_seconds") == metric_log.values("mrcu.artifact.upload_failures_total") == []


async def test_a_failed_screenshot_consumes_its_number(make_runner, metric_log, captured_logs):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    await runner._save_screenshot(step(b64="abc"))  # bad padding
    store.script.fail("save_screenshot", OSError("disk full"))
    await runner._save_screenshot(step(png("red")))
    # Characters outside the alphabet are skipped.
    text = base64.b64encode(png("blue")).decode()
    await runner._save_screenshot(step(b64=text[:10] + "\n*" + text[10:]))
    assert store.script.args_of("save_screenshot") == [(SID, 1), (SID, 2)]
    assert runner._screenshot_urls == [f"mem://{SID}/screenshot_0002.png"]
    lines = events(captured_logs, "screenshot_save_failed")
    assert [(l["seq"], l["session_id"], l["log_level"]) for l in lines] == [(0, SID, "warning"), (1, SID, "warning")]
    assert "disk full" in lines[1]["error"]
    assert metric_log.values("mrcu.artifact.upload_failures_total", kind="screenshot") == [1, 1]
    # The frame whose upload failed is still kept for a stitched recording.
    assert runner._screenshot_bytes == [png("red"), png("blue")]


async def test_an_empty_url_is_not_listed(make_runner):
    class Silent(MemoryStore):
        async def save_screenshot(self, session_id, seq, data):
            await super().save_screenshot(session_id, seq, data)
            return ""

    runner = make_runner(Silent())
    await runner.prepare()
    await runner._save_screenshot(step(png("red")))
    assert runner._screenshot_urls == [] and runner._screenshot_seq == 1


async def test_kept_frames_are_bounded_dropping_the_oldest(make_runner, captured_logs):
    runner = make_runner(MemoryStore())
    await runner.prepare()
    frames = [png(c) for c in COLOURS]
    runner._max_frame_bytes = sum(len(f) for f in frames[-3:])
    for data in frames:
        await runner._save_screenshot(step(data))
    assert runner._screenshot_bytes == frames[-3:]
    assert len(runner._screenshot_urls) == 6
    [line] = events(captured_logs, "screenshot_frames_dropped")
    assert line["session_id"] == SID and line["log_level"] == "warning"


# (An event with an empty screenshot has none.)
IMAGES = {name: row for name, row in HOSTILE_SCREENS.items() if row[0]}


@pytest.mark.parametrize("measured", [False, True], ids=["first", "after a good one"])
@pytest.mark.parametrize(("shot", "size", "error"), IMAGES.values(), ids=IMAGES.keys())
async def test_a_step_screenshot_no_desktop_takes_is_neither_stored_nor_kept(make_runner, captured_logs, shot, size, error, measured):
    # After a good screenshot the runner knows its desktop's screen, and the
    # next ones are checked (and decoded) on the way that skips measuring.
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    good = [png("blue")] if measured else []
    for data in good:
        await runner._save_screenshot(step(data))
    await runner._save_screenshot(step(shot))
    await runner._save_screenshot(step(png("red")))
    assert store.script.args_of("save_screenshot") == [(SID, seq) for seq in range(len(good))] + [(SID, len(good) + 1)]
    assert runner._screenshot_bytes == good + [png("red")]
    [line] = events(captured_logs, "screenshot_save_failed")
    assert line["seq"] == len(good) and re.search(error, line["error"])


@pytest.mark.parametrize(
    "edit, stored",
    [
        (lambda text: text, True),
        (lambda text: "\n".join(text[i : i + 76] for i in range(0, len(text), 76)), True),
        (lambda text: text[:40] + "==" + text[40:], False),
        (lambda text: text[:-4] + "=" + text[-3:], False),
        (lambda text: text + "====", False),
        (lambda text: text[:-1] + "*", False),
    ],
    ids=["whole", "wrapped", "padding inside", "padding before the end", "padding after the end", "no alphabet at the end"],
)
async def test_the_text_of_a_screenshot_on_a_measured_desktop(make_runner, captured_logs, edit, stored):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    await runner._save_screenshot(step(png("blue")))
    # Noise: the text holds every kind of group, and each decoded byte counts.
    noise = io.BytesIO()
    PIL.frombytes("RGB", (9, 7), random.Random(7).randbytes(9 * 7 * 3)).save(noise, format="PNG")
    text = base64.b64encode(noise.getvalue()).decode()
    await runner._save_screenshot(step(b64=edit(text)))
    assert runner._screenshot_bytes == [png("blue")] + ([noise.getvalue()] if stored else [])
    assert len(events(captured_logs, "screenshot_save_failed")) == (0 if stored else 1)


class Screen:
    """A desktop that only tells its size, and counts the asks."""

    def __init__(self, size):
        self.size, self.asked = size, 0

    async def get_dimensions(self):
        self.asked += 1
        return self.size


async def test_step_screenshots_are_checked_against_the_desktop_the_runner_has_now(make_runner):
    # The screen measured for one desktop is never the bound of another's
    # screenshots: a replaced desktop is measured afresh.
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    small, large = Screen((100, 80)), Screen((1000, 800))
    wide = png("red", size=(1500, 1000))  # more than twice the small screen, within twice the large one
    runner._sandbox = small
    await runner._save_screenshot(step(png("blue")))
    await runner._save_screenshot(step(wide))
    runner._sandbox = large
    await runner._save_screenshot(step(wide))
    runner._sandbox = small
    await runner._save_screenshot(step(wide))
    assert store.script.args_of("save_screenshot") == [(SID, 0), (SID, 2)]
    # Each desktop measured when it is first checked; the small one again for
    # its first refusal (its screen may have grown), and on its return.
    assert (small.asked, large.asked) == (3, 1)


# --- the recording at task end ---------------------------------------------------------------


async def test_the_browser_recording_is_stored(make_runner, fake_recorder, captured_logs):
    store = PresigningStore()
    runner = make_runner(store)
    await runner.prepare()
    await runner._save_screenshot(step(png("red")))
    event = terminal()
    assert await runner.on_task_ending(event) is event
    result = event.result
    assert result.recording_status == "UPLOADED"
    assert result.recording_url == f"https://s3.test/{SID}/recording.webm?X-Amz-Signature=sig-secret"
    assert result.screenshot_urls == runner._screenshot_urls and result.screenshot_urls is not runner._screenshot_urls
    assert runner._recording_stopped is True and fake_recorder.recorders[0].stopped
    assert events(captured_logs, f"Recording uploaded: https://s3.test/{SID}/recording.webm")
    assert "sig-secret" not in json.dumps(captured_logs, default=str)


@pytest.mark.parametrize("recorder", ["yields nothing", "upload fails", "unavailable"])
async def test_without_a_stored_video_the_step_screenshots_are_stitched(make_runner, fake_recorder, monkeypatch, stitches, captured_logs, recorder):
    store = MemoryStore()
    if recorder == "yields nothing":
        fake_recorder.result = None
    elif recorder == "upload fails":
        store.script.fail("save_recording", OSError("bucket gone"))
    else:
        monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    runner = make_runner(store)
    await runner.prepare()
    for colour in COLOURS[:3]:
        await runner._save_screenshot(step(png(colour)))
    event = await runner.on_task_ending(terminal())
    assert (event.result.recording_status, event.result.recording_url) == ("PARTIAL", f"mem://{SID}/recording.gif")
    assert gif_frames(store.objects[f"mem://{SID}/recording.gif"]) == 3
    # Stitching ran off the event loop's thread.
    [(thread, frames)] = stitches
    assert frames == 3 and thread != threading.current_thread().name
    assert events(captured_logs, "Falling back to screenshot stitching (3 frames)")
    if recorder == "upload fails":
        assert events(captured_logs, "Failed to upload Playwright recording: bucket gone")


async def test_task_ends_of_many_sessions_stitch_one_at_a_time_on_one_worker(make_runner, monkeypatch):
    # Stitching keeps the interpreter lock for long stretches: however many
    # sessions end at once, one thread stitches, in the ending task's log context.
    import structlog
    import time

    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    real = recording.ScreenshotStitcher
    calls, running = [], []

    class Watching:
        @staticmethod
        def stitch(screenshots, frame_duration_ms=500):
            running.append(1)
            calls.append((threading.current_thread().name, len(running), structlog.contextvars.get_contextvars().get("session_id")))
            time.sleep(0.02)  # room for another call to overlap, were it allowed to
            try:
                return real.stitch(screenshots, frame_duration_ms)
            finally:
                running.pop()

    monkeypatch.setattr(recording, "ScreenshotStitcher", Watching)

    async def session(number):
        store = MemoryStore()
        runner = make_runner(store, session_id=f"session-{number}")
        await runner.prepare()
        await runner._save_screenshot(step(png(COLOURS[number])))
        event = await runner.on_task_ending(terminal())
        return event.result.recording_status, gif_frames(store.objects[f"mem://session-{number}/recording.gif"])

    assert await asyncio.gather(*(session(n) for n in range(4))) == [("PARTIAL", 1)] * 4
    assert {thread for thread, _, _ in calls} == {"mrcu-stitch_0"}
    assert [overlapping for _, overlapping, _ in calls] == [1] * 4
    assert sorted(sid for _, _, sid in calls) == [f"session-{n}" for n in range(4)]


@pytest.fixture
def stitch_jobs(monkeypatch):
    """The child-process stitches the runner starts, watched: `jobs` in the
    order made, `runs` the (start|end, session id) of each run in the order
    they happened, the session id read from the log context the run has."""
    import structlog

    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    real = recording._StitchProcess
    seen = SimpleNamespace(jobs=[], runs=[])

    class Watched(real):
        def __init__(self, *args):
            super().__init__(*args)
            seen.jobs.append(self)

        def run(self):
            session = structlog.contextvars.get_contextvars().get("session_id")
            seen.runs.append(("start", session))
            try:
                return super().run()
            finally:
                seen.runs.append(("end", session))

    monkeypatch.setattr(recording, "_StitchProcess", Watched)
    return seen


async def test_task_ends_of_many_sessions_stitch_in_child_processes_one_at_a_time(make_runner, monkeypatch, stitch_jobs):
    frames = [png(colour) for colour in COLOURS[:4]]

    def encoded_here(*args, **kwargs):
        raise AssertionError("an image was encoded in the host process")

    monkeypatch.setattr(PIL.Image, "save", encoded_here)

    async def session(number):
        store = MemoryStore()
        runner = make_runner(store, session_id=f"session-{number}")
        await runner.prepare()
        await runner._save_screenshot(step(frames[number]))
        event = await runner.on_task_ending(terminal())
        return event.result.recording_status, gif_frames(store.objects[f"mem://session-{number}/recording.gif"])

    assert await asyncio.gather(*(session(n) for n in range(4))) == [("PARTIAL", 1)] * 4
    runs = stitch_jobs.runs
    assert [kind for kind, _ in runs] == ["start", "end"] * 4
    assert [session for _, session in runs[::2]] == [session for _, session in runs[1::2]]
    assert sorted(session for _, session in runs[::2]) == [f"session-{n}" for n in range(4)]


async def test_cancelled_task_ends_withdraw_or_end_their_stitches(make_runner, stitch_jobs):
    # A long stitch runs while a second waits behind it. Cancelling the
    # waiting one withdraws it without waiting for the first; cancelling the
    # running one ends its child; then the worker takes the next at once.
    big = [png(colour, size=(1920, 1080)) for colour in COLOURS[:2]]

    async def ending(number, frames):
        runner = make_runner(MemoryStore(), session_id=f"session-{number}")
        await runner.prepare()
        for frame in frames:
            await runner._save_screenshot(step(frame))
        return await runner.on_task_ending(terminal())

    first = asyncio.create_task(ending(0, big * 150))  # many seconds of encoding
    for _ in range(3000):
        if stitch_jobs.jobs and stitch_jobs.jobs[0]._pid is not None:
            break
        await asyncio.sleep(0.01)
    job = stitch_jobs.jobs[0]
    assert job._pid is not None
    second = asyncio.create_task(ending(1, big[:1]))
    for _ in range(3000):
        if len(stitch_jobs.jobs) == 2 or second.done():
            break
        await asyncio.sleep(0.01)
    assert len(stitch_jobs.jobs) == 2
    second.cancel()
    with pytest.raises(asyncio.CancelledError):
        await second
    assert job._pid is not None  # the first is still stitching
    assert ("start", "session-1") not in stitch_jobs.runs

    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    assert job._returncode == -9 and stitch_jobs.runs[-1] == ("end", "session-0")

    event = await ending(2, big[:1])
    assert event.result.recording_status == "PARTIAL"


@pytest.mark.parametrize("frames", [3, 0], ids=["screenshots", "no-screenshots"])
async def test_a_video_cut_short_is_never_the_uploaded_recording(make_runner, fake_recorder, captured_logs, frames):
    fake_recorder.cut_short = "the browser disconnected"
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    for colour in COLOURS[:frames]:
        await runner._save_screenshot(step(png(colour)))
    event = await runner.on_task_ending(terminal())
    assert events(captured_logs, "Recording was cut short (the browser disconnected): using the step screenshots instead")
    assert event.result.recording_status == "PARTIAL"
    if frames:
        # The screenshots cover the whole run; the cut video is not stored.
        assert event.result.recording_url == f"mem://{SID}/recording.gif"
        assert gif_frames(store.objects[f"mem://{SID}/recording.gif"]) == frames
        assert f"mem://{SID}/recording.webm" not in store.objects
    else:
        # Nothing better: the cut video, as what it is.
        assert event.result.recording_url == f"mem://{SID}/recording.webm"
        assert store.objects[f"mem://{SID}/recording.webm"] == fake_recorder.result[0]


async def test_a_session_without_a_recorder_stitches_every_frame_at_every_task_end(make_runner, monkeypatch):
    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    await runner._save_screenshot(step(png("red")))
    await runner.on_task_ending(terminal())
    await runner._save_screenshot(step(png("blue")))
    event = await runner.on_task_ending(terminal())
    assert event.result.recording_status == "PARTIAL"
    assert gif_frames(store.objects[f"mem://{SID}/recording.gif"]) == 2
    assert event.result.screenshot_urls == [f"mem://{SID}/screenshot_0000.png", f"mem://{SID}/screenshot_0001.png"]


async def test_nothing_to_store_is_a_failed_recording(make_runner, fake_recorder):
    fake_recorder.result = None
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    event = await runner.on_task_ending(terminal())
    assert (event.result.recording_status, event.result.recording_url) == ("FAILED", None)


async def test_a_failed_gif_upload_is_a_failed_recording(make_runner, fake_recorder, captured_logs):
    fake_recorder.result = None
    store = MemoryStore()
    store.script.fail("save_recording", OSError("bucket gone"))
    runner = make_runner(store)
    await runner.prepare()
    await runner._save_screenshot(step(png("red")))
    event = await runner.on_task_ending(terminal())
    assert (event.result.recording_status, event.result.recording_url) == ("FAILED", None)
    assert events(captured_logs, "Failed to upload stitched recording: bucket gone")


@pytest.mark.parametrize("status", ["FAILED", "CANCELLED"])
async def test_a_terminal_event_without_a_result_comes_back_unchanged(make_runner, scripted_sandbox, fake_recorder, status):
    store = MemoryStore()
    runner = make_runner(store)
    runner.set_disposition(SandboxDisposition.SNAPSHOT)
    await runner.prepare()
    event = terminal(status, result=False)
    assert await runner.on_task_ending(event, ["/a.txt"]) is event and event.result is None
    assert "snapshot" not in scripted_sandbox.ops() and "read_file" not in scripted_sandbox.ops()
    assert f"mem://{SID}/recording.webm" in store.objects


# --- retrieved files --------------------------------------------------------------------------------


async def test_files_of_a_completed_task(make_runner, scripted_sandbox, captured_logs):
    store = PresigningStore()
    runner = make_runner(store)
    await runner.prepare()
    scripted_sandbox.files["/home/user/a.txt"] = b"alpha"
    event = await runner.on_task_ending(terminal(), ["/home/user/a.txt", "/missing.txt", "/home/user/a.txt"])
    signed = f"https://s3.test/{SID}/files/home/user/a.txt?X-Amz-Signature=sig-secret"
    assert event.result.file_urls == {"/home/user/a.txt": signed, "/missing.txt": ""}
    assert list(event.result.file_urls) == ["/home/user/a.txt", "/missing.txt"]
    assert scripted_sandbox.args_of("read_file") == [("/home/user/a.txt",), ("/missing.txt",), ("/home/user/a.txt",)]
    assert store.objects[f"mem://{SID}/files/home/user/a.txt"] == b"alpha"
    assert [l for l in captured_logs if l["event"].startswith("Failed to retrieve file /missing.txt: ")]
    assert events(captured_logs, f"Retrieved file /home/user/a.txt -> https://s3.test/{SID}/files/home/user/a.txt")
    assert "sig-secret" not in json.dumps(captured_logs, default=str)


@pytest.mark.parametrize(
    "data", [b"x" * 16, bytearray(b"y" * 16), b"z" * 17, bytearray(17)], ids=["bytes", "bytearray", "over", "over (bytearray)"]
)
async def test_files_of_a_provider_of_the_users_are_held_to_the_size_limit(make_runner, scripted_sandbox, captured_logs, data):
    store = MemoryStore()
    runner = make_runner(store, max_retrieved_file_bytes=16)
    await runner.prepare()
    scripted_sandbox.files["/a.bin"] = data
    event = await runner.on_task_ending(terminal(), ["/a.bin"])
    failures = [l["event"] for l in captured_logs if l["event"].startswith("Failed to retrieve file")]
    if len(data) <= 16:
        assert event.result.file_urls == {"/a.bin": f"mem://{SID}/files/a.bin"}
        assert store.objects[f"mem://{SID}/files/a.bin"] == data and failures == []
    else:
        assert event.result.file_urls == {"/a.bin": ""}
        assert f"mem://{SID}/files/a.bin" not in store.objects
        assert failures == ["Failed to retrieve file /a.bin: read_file refused '/a.bin': 17 bytes, over max_retrieved_file_bytes (16)"]


@pytest.mark.parametrize("status, paths", [("FAILED", ["/a.txt"]), ("CANCELLED", ["/a.txt"]), ("COMPLETED", None), ("COMPLETED", [])])
async def test_files_are_kept_as_the_agent_gave_them_otherwise(make_runner, scripted_sandbox, status, paths):
    runner = make_runner(MemoryStore())
    await runner.prepare()
    scripted_sandbox.files["/a.txt"] = b"a"
    given = {"/agent.txt": "mem://agent"}
    event = await runner.on_task_ending(terminal(status, file_urls=dict(given)), paths)
    assert event.result.file_urls == given
    assert "read_file" not in scripted_sandbox.ops()


async def test_files_are_read_concurrently(make_runner, scripted_sandbox):
    runner = make_runner(MemoryStore())
    await runner.prepare()
    hold = scripted_sandbox.hold("read_file")
    paths = [f"/f{i}" for i in range(4)]
    for p in paths:
        scripted_sandbox.files[p] = p.encode()
    ending = asyncio.create_task(runner.on_task_ending(terminal(), paths))
    await asyncio.wait_for(hold.arrived.wait(), 5)
    await asyncio.sleep(0.02)
    assert hold.count == 4
    hold.release()
    event = await ending
    assert list(event.result.file_urls) == paths and all(event.result.file_urls.values())


# --- task-end snapshot ----------------------------------------------------------------------------------


async def test_the_task_end_snapshot_under_the_snapshot_disposition(make_runner, scripted_sandbox, scripted_agent):
    scripted_agent.steps = [AgentStep("click", (1, 2))]
    store = MemoryStore()
    runner = make_runner(store)
    runner.set_disposition("snapshot")
    await runner.prepare()
    events_seen, ctx, _ = await run_task(runner)
    result = events_seen[-1].result
    token = result.resume_token
    assert isinstance(token, ResumeToken) and token.sandbox_ref == "snap-1"
    assert result.metadata["resume_token"] == token.to_json()
    assert json.loads(store.objects[token.history_ref]) == ctx._captured_history
    assert runner._snapshot_token is token and runner._snapshotted is True
    assert result.screenshot_urls == [f"mem://{SID}/screenshot_0000.png"]

    second, _, _ = await run_task(runner)
    assert second[-1].result.resume_token is None and "resume_token" not in second[-1].result.metadata
    assert scripted_sandbox.ops().count("snapshot") == 1
    assert second[-1].result.screenshot_urls == [f"mem://{SID}/screenshot_0000.png", f"mem://{SID}/screenshot_0001.png"]
    assert await runner.finalize(SandboxDisposition.SNAPSHOT) is token


async def test_a_result_without_metadata_still_gets_its_token(make_runner, scripted_sandbox):
    runner = make_runner(MemoryStore())
    runner.set_disposition(SandboxDisposition.SNAPSHOT)
    await runner.prepare()
    event = terminal()
    event.result.metadata = None  # as an agent may leave it
    await runner.on_task_ending(event)
    token = event.result.resume_token
    assert isinstance(token, ResumeToken) and event.result.metadata == {"resume_token": token.to_json()}
    assert runner._snapshot_token is token


@pytest.mark.parametrize("strict", [False, True])
async def test_a_failed_task_end_snapshot(make_runner, scripted_sandbox, metric_log, captured_logs, strict):
    runner = make_runner(MemoryStore(), strict_snapshot=strict)
    runner.set_disposition(SandboxDisposition.SNAPSHOT)
    await runner.prepare()
    error = RuntimeError("quota")
    scripted_sandbox.fail("snapshot", error)
    event = terminal()
    if strict:
        with pytest.raises(SnapshotError, match=r"^Failed to capture snapshot token on task ending\.$") as info:
            await runner.on_task_ending(event)
        assert info.value.__cause__ is error
        assert event.result.recording_status == "UPLOADED"  # patched before the snapshot
    else:
        assert await runner.on_task_ending(event) is event
        [line] = events(captured_logs, "snapshot_on_task_ending_failed")
        assert (line["session_id"], line["error"], line["log_level"]) == (SID, "quota", "warning")
    assert event.result.resume_token is None and "resume_token" not in event.result.metadata
    assert runner._snapshotted is False
    assert metric_log.values("mrcu.snapshot.failure_total", reason="snapshot") == [1]


async def test_cancellation_passes_through_the_task_end(make_runner, scripted_sandbox):
    runner = make_runner(MemoryStore())
    await runner.prepare()
    scripted_sandbox.files["/a"] = b"a"
    hold = scripted_sandbox.hold("read_file")
    ending = asyncio.create_task(runner.on_task_ending(terminal(), ["/a", "/a"]))
    await asyncio.wait_for(hold.arrived.wait(), 5)
    ending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await ending
    assert runner._recording_stopped is True


async def test_a_stitch_beyond_its_limits_is_a_failed_recording_and_the_rest_stays(make_runner, stitch_jobs, monkeypatch, caplog):
    # Less time than a child needs to start: the stitch is ended as failed.
    monkeypatch.setattr(recording._StitchProcess, "_time_limit", 0.001)
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    for colour in COLOURS[:3]:
        await runner._save_screenshot(step(png(colour)))
    event = await runner.on_task_ending(terminal())
    assert (event.result.recording_status, event.result.recording_url) == ("FAILED", None)
    assert event.result.screenshot_urls == [f"mem://{SID}/screenshot_{i:04d}.png" for i in range(3)]
    assert sorted(store.objects) == event.result.screenshot_urls
    [job] = stitch_jobs.jobs
    assert job._returncode == -9
    assert "ScreenshotStitcher: failed to stitch: the stitching process took longer than 0.001 s" in caplog.messages
