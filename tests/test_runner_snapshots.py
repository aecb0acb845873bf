"""AgentRunner: snapshot capture, resume tokens, predecessor clean-up and the
disposition-aware teardown. Histories go to the S3-compatible store on the
loopback moto server where what is stored matters; a scripted in-memory store
serves where failures are scripted."""
import asyncio
import json

import pytest
from runtime_kit import SESSION_ID as SID
from runtime_kit import HistoryOnlyStore, MemoryStore, SavesOnlyStore

from mirel_computer_use.errors import ResumeError, SnapshotError
from mirel_computer_use.types import ResumeToken, SandboxDisposition

SID2 = "6e2f9a52-9b1d-4c7e-8f00-1234567890ab"
MODEL = "anthropic/claude-sonnet-4-6"
STREAM = "https://6080-sbx.e2b.test/vnc.html?password=k"
ITEMS = [
    {"role": "user", "content": "héllo ✓ 😀 \"quoted\"\n", "n": 1.5, "ok": True, "none": None},
    {"nested": [1, {"b": 2, "a": (3, 4)}], 7: "int key", "z": float("nan"), "big": 10**20, "tiny": 1e-7},
]
SIMPLE = [{"role": "user", "content": "open the file manager ✓"}, {"role": "assistant", "content": "done"}]


def capture_into(runner, items):
    """Gives the runner a current run context whose agent captured `items`."""
    ctx = runner.create_run_context(runner.create_agent_session(runner.new_task_id(), "p"), asyncio.Queue())
    ctx._captured_history = items
    return ctx


def events(lines, name):
    return [line for line in lines if line["event"] == name]


async def s3_keys(s3_client, bucket):
    listing = await s3_client.list_objects_v2(Bucket=bucket)
    return sorted(item["Key"] for item in listing.get("Contents", []))


# A capture whose caller gives up while the store still answers its history
# save (an S3 server that stored the document and answers late), and then
# asyncio.run ends, cancelling every task left: what the save stored goes.
def test_a_history_save_left_running_when_asyncio_run_ends_leaves_no_document(
    make_runner, make_minio, s3_server, s3_settings, monkeypatch
):
    from aiobotocore.session import get_session

    from mirel_computer_use.agent.runner import AgentRunner

    monkeypatch.setattr(AgentRunner, "_destroy_timeout", 0.5)
    store = make_minio()
    bucket = s3_settings["object_store_bucket"]

    async def main():
        runner = make_runner(store)
        await runner.prepare()
        capture_into(runner, SIMPLE)
        capturing = asyncio.create_task(runner._capture_snapshot_token())
        while not any(method == "PUT" and "/history-" in path for method, path in s3_server.requests_for(bucket)):
            await asyncio.sleep(0.01)
        capturing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await capturing

    async def keys():
        async with get_session().create_client("s3", endpoint_url=s3_server.endpoint, region_name="us-east-1",
                                               aws_access_key_id="testing", aws_secret_access_key="testing") as client:
            return await s3_keys(client, s3_settings["object_store_bucket"])

    with s3_server.answering_late("PUT", "/history-", 1.5):
        asyncio.run(main())
    assert [key for key in asyncio.run(keys()) if "/history-" in key] == []


# --- what a capture stores and mints ----------------------------------------------------


async def test_the_history_document_is_stored_byte_exact_and_the_token_names_it(
    make_runner, make_minio, scripted_sandbox, metric_log
):
    store = make_minio()
    runner = make_runner(store)
    await runner.prepare()
    capture_into(runner, ITEMS)
    token = await runner._capture_snapshot_token()

    document = json.dumps(ITEMS).encode()
    assert document.isascii()
    assert isinstance(token, ResumeToken)
    assert (token.provider, token.sandbox_ref, token.ref_kind, token.model, token.schema_version) == (
        "scripted", "snap-1", "snapshot", MODEL, 1)
    assert token.dimensions == (1280, 800)
    assert token.history_ref.startswith(f"s3://{store._bucket}/")
    # Another store of the same configuration reads it back, byte for byte,
    # recorded as the snapshot's.
    assert await make_minio().load_history(token.history_ref) == document
    assert await make_minio().load_history_owner(token.history_ref) == token.sandbox_ref
    assert metric_log.values("mrcu.snapshot.history_bytes") == [len(document)]
    assert len(metric_log.values("mrcu.sandbox.snapshot_seconds", backend="scripted")) == 1
    # History first, then the desktop; an explicit capture is not the session's snapshot.
    assert scripted_sandbox.ops()[-2:] == ["snapshot", "get_dimensions"]
    assert (runner._snapshotted, runner._snapshot_token) == (False, None)


@pytest.mark.parametrize("captured", ["no run", None, []])
async def test_without_captured_history_the_desktop_alone_is_snapshotted(make_runner, scripted_sandbox, metric_log, captured):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    if captured != "no run":
        capture_into(runner, captured)
    token = await runner._capture_snapshot_token()
    assert token.history_ref is None and token.sandbox_ref == "snap-1"
    assert "save_history" not in store.script.ops()
    assert metric_log.values("mrcu.snapshot.history_bytes") == []


@pytest.mark.parametrize("dimensions, expected", [
    ((1024.0, "768"), (1024, 768)),
    ((1, 2, 3), (0, 0)),
    (None, (0, 0)),
    (RuntimeError("display gone"), (0, 0)),
])
async def test_dimensions(make_runner, scripted_sandbox, dimensions, expected):
    runner = make_runner(MemoryStore())
    await runner.prepare()
    if isinstance(dimensions, Exception):
        scripted_sandbox.fail("get_dimensions", dimensions)
    else:
        scripted_sandbox.dimensions = dimensions
    token = await runner._capture_snapshot_token()
    assert token.dimensions == expected and all(type(v) is int for v in token.dimensions)


async def test_capturing_needs_a_live_sandbox(make_runner):
    runner = make_runner(MemoryStore())
    with pytest.raises(SnapshotError, match=r"^Cannot snapshot: sandbox is not provisioned\.$"):
        await runner._capture_snapshot_token()
    await runner.prepare()
    await runner.cleanup()
    with pytest.raises(SnapshotError, match="not provisioned"):
        await runner._capture_snapshot_token()


@pytest.mark.parametrize("failure", ["error", "no reference", "cancelled", "cancelled while tied to the snapshot"])
async def test_a_capture_that_mints_no_token_deletes_the_history_it_saved(make_runner, scripted_sandbox, failure):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    capture_into(runner, ITEMS)
    error = RuntimeError("snapshot quota")
    if failure == "error":
        scripted_sandbox.fail("snapshot", error)
    elif failure == "no reference":
        async def snapshot():
            return ""

        runner._sandbox.snapshot = snapshot
    elif failure == "cancelled":
        hold = scripted_sandbox.hold("snapshot")
    else:
        hold = store.script.hold("save_history_owner")
    capture = asyncio.create_task(runner._capture_snapshot_token())
    if failure.startswith("cancelled"):
        await asyncio.wait_for(hold.arrived.wait(), 5)
        capture.cancel()
    with pytest.raises((RuntimeError, SnapshotError, asyncio.CancelledError)) as info:
        await capture
    if failure == "error":
        assert info.value is error  # the desktop's failure passes unchanged
    # No token names the conversation saved for it, so it goes (the
    # snapshot taken for it too).
    tied = ["save_history_owner"] if failure == "cancelled while tied to the snapshot" else []
    assert store.script.ops() == ["save_history", *tied, "delete_history"]
    assert [uri for uri in store.objects if "/history-" in uri] == [] and store.owners == {}
    assert scripted_sandbox.snapshots == {}


async def test_a_failed_capture_keeps_a_history_that_a_minted_token_names(make_runner, scripted_sandbox):
    class OneHistoryPerSession(MemoryStore):
        """Writes every history of a session under one name."""

        async def save_history(self, session_id, data):
            return await self._put("save_history", f"mem://{session_id}/history.json", data)

    store = OneHistoryPerSession()
    runner = make_runner(store)
    await runner.prepare()
    capture_into(runner, ITEMS)
    minted = await runner._capture_snapshot_token()
    scripted_sandbox.fail("snapshot", RuntimeError("quota"))
    with pytest.raises(RuntimeError):
        await runner._capture_snapshot_token()
    assert "delete_history" not in store.script.ops() and minted.history_ref in store.objects


# --- size limit ---------------------------------------------------------------------------


@pytest.mark.parametrize("strict", [False, True])
async def test_the_size_limit(make_runner, make_minio, s3_client, scripted_sandbox, metric_log, strict):
    document = json.dumps(ITEMS).encode()
    n = len(document)
    store = make_minio()
    exact = make_runner(store, trajectory_max_bytes=n, strict_snapshot=strict)
    await exact.prepare()
    capture_into(exact, ITEMS)
    assert (await exact._capture_snapshot_token()).history_ref

    over = make_runner(store, SID2, trajectory_max_bytes=n - 1, strict_snapshot=strict)
    await over.prepare()
    capture_into(over, ITEMS)
    before = await s3_keys(s3_client, store._bucket)
    with pytest.raises(SnapshotError) as info:
        await over._capture_snapshot_token()
    assert str(info.value) == f"Captured trajectory exceeds trajectory_max_bytes: {n} > {n - 1}"
    assert await s3_keys(s3_client, store._bucket) == before
    assert scripted_sandbox.ops().count("snapshot") == 1
    assert metric_log.values("mrcu.snapshot.failure_total", reason="history_too_large") == [1]


# --- history store failures -------------------------------------------------------------------


@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("store_class", [SavesOnlyStore, HistoryOnlyStore], ids=["no histories", "no owner records"])
async def test_a_store_without_histories(make_runner, scripted_sandbox, metric_log, captured_logs, strict, store_class):
    # A store that saves histories but records no owners cannot keep a
    # token's conversation to its snapshot: it is taken as keeping none.
    store = store_class()
    runner = make_runner(store, strict_snapshot=strict)
    await runner.prepare()
    capture_into(runner, ITEMS)
    if strict:
        with pytest.raises(SnapshotError, match=r"^Artifact store does not support history persistence\.$") as info:
            await runner._capture_snapshot_token()
        assert info.value.__cause__ is None
        assert scripted_sandbox.snapshots == {}
    else:
        token = await runner._capture_snapshot_token()
        assert token.history_ref is None and token.sandbox_ref in scripted_sandbox.snapshots
    [line] = events(captured_logs, "artifact_store_no_history")
    assert (line["session_id"], line["log_level"]) == (SID, "error")
    assert metric_log.values("mrcu.snapshot.failure_total", reason="history_store_unsupported") == [1]
    assert store.uris("history") == []


SAVE_FAILURES = {
    # the items, the failure, the store operation that fails
    "not serialisable": ([{"blob": b"\x00"}], None, None),
    "store fails": (ITEMS, OSError("disk full"), "save_history"),
    "owner not recorded": (ITEMS, OSError("disk full"), "save_history_owner"),
}


@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("case", SAVE_FAILURES)
async def test_a_history_that_cannot_be_saved(make_runner, scripted_sandbox, metric_log, captured_logs, case, strict):
    items, error, failing = SAVE_FAILURES[case]
    store = MemoryStore()
    if error is not None:
        store.script.fail(failing, error)
    runner = make_runner(store, strict_snapshot=strict)
    await runner.prepare()
    capture_into(runner, items)
    if strict:
        with pytest.raises(SnapshotError, match=r"^Failed to persist trajectory history\.$") as info:
            await runner._capture_snapshot_token()
        assert info.value.__cause__ is not None
        if error is not None:
            assert info.value.__cause__ is error
        assert scripted_sandbox.snapshots == {}
    else:
        token = await runner._capture_snapshot_token()
        assert token.history_ref is None and token.sandbox_ref in scripted_sandbox.snapshots
    # A document that could not be tied to its snapshot is not left behind.
    assert store.uris("history") == []
    [line] = events(captured_logs, "save_history_failed")
    assert line["session_id"] == SID and line["error"] and line["log_level"] == "error"
    assert metric_log.values("mrcu.snapshot.failure_total", reason="history_save_failed") == [1]


async def test_a_snapshot_error_of_the_store_passes_unchanged(make_runner, metric_log):
    store = MemoryStore()
    error = SnapshotError("store says no")
    store.script.fail("save_history", error)
    runner = make_runner(store)
    await runner.prepare()
    capture_into(runner, ITEMS)
    with pytest.raises(SnapshotError) as info:
        await runner._capture_snapshot_token()
    assert info.value is error
    assert metric_log.values("mrcu.snapshot.failure_total") == []


# --- the predecessor ----------------------------------------------------------------------------


async def snapshot_session(make_runner, store, items=SIMPLE):
    """A first session's token: its desktop snapshot and its history."""
    first = make_runner(store, SID)
    await first.prepare()
    capture_into(first, items)
    token = await first._capture_snapshot_token()
    await first.cleanup()
    return token


async def handed_over(runner):
    """A successor reached the caller: waits for the predecessor's deletion it starts."""
    task = runner._successor_delivered()
    if task is not None:
        await asyncio.wait_for(task, 5)
    return task


async def test_the_predecessor_goes_once_a_successor_is_handed_over(
    make_runner, make_minio, s3_client, scripted_sandbox, metric_log
):
    store = make_minio()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(make_minio(), SID2)
    await resumed.prepare(earlier)
    assert resumed._predecessor_token is earlier and resumed._resume_history == SIMPLE
    capture_into(resumed, SIMPLE + [{"role": "assistant", "content": "more"}])
    successor = await resumed._capture_snapshot_token()
    # Minting deletes nothing: until the successor is the caller's, the
    # token it replaces is the caller's only way back.
    assert scripted_sandbox.args_of("delete_snapshot") == [] and resumed._predecessor_token is earlier
    assert earlier.sandbox_ref in scripted_sandbox.snapshots

    await handed_over(resumed)
    assert scripted_sandbox.args_of("delete_snapshot") == [(earlier.sandbox_ref,)]
    assert earlier.sandbox_ref not in scripted_sandbox.snapshots
    keys = await s3_keys(s3_client, store._bucket)
    successor_key = successor.history_ref.split("/", 3)[3]
    # The successor's document and its owner record are all that is left.
    assert [k for k in keys if "history" in k] == [successor_key, successor_key + ".owner"]
    assert resumed._predecessor_token is None
    assert metric_log.values("mrcu.snapshot.gc_total", target="snapshot") == [1]
    assert metric_log.values("mrcu.snapshot.gc_total", target="history") == [1]
    # Done through a provider object of its own, destroyed afterwards: the
    # session's desktop is not needed for it.
    releaser = scripted_sandbox.sandboxes[-1]
    assert releaser is not resumed._sandbox and releaser.destroyed and not releaser.up
    # Later successors delete nothing: tokens minted in a session belong to the caller.
    await resumed._capture_snapshot_token()
    assert await handed_over(resumed) is None
    assert len(scripted_sandbox.args_of("delete_snapshot")) == 1
    assert (await make_minio().load_history(successor.history_ref)).startswith(b"[")


@pytest.mark.parametrize("reads_failing", [1, 2], ids=["transient", "lasting"])
async def test_a_conversation_that_could_not_be_loaded_is_never_replaced_by_the_new_turn_alone(
    make_runner, scripted_sandbox, captured_logs, reads_failing
):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(store, SID2)
    store.script.fail("load_history", *[ConnectionError("store unreachable")] * reads_failing)
    await resumed.prepare(earlier)
    assert resumed._resume_history is None  # the task starts without it
    turn = [{"role": "assistant", "content": "a later turn"}]
    capture_into(resumed, turn)
    successor = await resumed._capture_snapshot_token()
    await handed_over(resumed)
    saved = json.loads(store.objects[successor.history_ref])
    if reads_failing == 1:
        # Read again at the capture: the earlier conversation, then the new turn.
        assert saved == SIMPLE + turn and successor.history_ref != earlier.history_ref
        assert earlier.history_ref not in store.objects
    else:
        # Still unreadable: the successor names the earlier document, which
        # stays, now as the successor's.
        assert successor.history_ref == earlier.history_ref and saved == SIMPLE
        assert store.owners[earlier.history_ref] == successor.sandbox_ref
        [line] = events(captured_logs, "history_not_merged")
        assert line["history_ref"] == earlier.history_ref
    assert earlier.sandbox_ref not in scripted_sandbox.snapshots


async def test_a_conversation_taken_over_by_a_capture_that_mints_no_token_goes_back(make_runner, scripted_sandbox):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(store, SID2)
    store.script.fail("load_history", *[ConnectionError("store unreachable")] * 2)
    await resumed.prepare(earlier)
    capture_into(resumed, [{"role": "assistant", "content": "a later turn"}])
    hold = scripted_sandbox.hold("get_dimensions")
    capture = asyncio.create_task(resumed._capture_snapshot_token())
    await asyncio.wait_for(hold.arrived.wait(), 5)
    assert store.owners[earlier.history_ref] != earlier.sandbox_ref  # taken over for the new snapshot
    capture.cancel()
    with pytest.raises(asyncio.CancelledError):
        await capture
    # The caller's token is whole again: its snapshot, and its conversation as its own.
    assert set(scripted_sandbox.snapshots) == {earlier.sandbox_ref}
    assert store.owners[earlier.history_ref] == earlier.sandbox_ref and earlier.history_ref in store.objects


@pytest.mark.parametrize("reads_failing, owner", [(1, None), (2, None), (1, "snap-other")],
                         ids=["transient", "lasting", "another snapshot's after all"])
async def test_a_conversation_whose_owner_could_not_be_read_is_never_lost(make_runner, scripted_sandbox, captured_logs, reads_failing, owner):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    if owner is not None:
        store.owners[earlier.history_ref] = owner
    resumed = make_runner(store, SID2)
    store.script.fail("load_history_owner", *[ConnectionError("store unreachable")] * reads_failing)
    await resumed.prepare(earlier)
    assert resumed._resume_history is None
    [line] = events(captured_logs, "load_history_failed")
    assert "store unreachable" in line["error"]
    turn = [{"role": "assistant", "content": "a later turn"}]
    capture_into(resumed, turn)
    successor = await resumed._capture_snapshot_token()
    await handed_over(resumed)
    assert (earlier.sandbox_ref in scripted_sandbox.snapshots) is (reads_failing == 2 and owner is None)
    if owner is not None:
        # Not the earlier token's after all: the new turn stands alone, and
        # the other conversation is neither carried nor deleted.
        [line] = events(captured_logs, "history_not_owned")
        assert (line["history_ref"], line["sandbox_ref"]) == (earlier.history_ref, earlier.sandbox_ref)
        assert json.loads(store.objects[successor.history_ref]) == turn
        assert json.loads(store.objects[earlier.history_ref]) == SIMPLE and store.owners[earlier.history_ref] == owner
    elif reads_failing == 1:
        # Its owner read at the capture: the earlier conversation, then the new turn.
        assert json.loads(store.objects[successor.history_ref]) == SIMPLE + turn
        assert earlier.history_ref not in store.objects
    else:
        # Never proven the earlier token's: no successor names it, and that
        # token stays whole; the successor's conversation is the new turn.
        assert json.loads(store.objects[successor.history_ref]) == turn
        assert json.loads(store.objects[earlier.history_ref]) == SIMPLE
        assert store.owners[earlier.history_ref] == earlier.sandbox_ref
        [line] = events(captured_logs, "predecessor_kept")
        assert (line["sandbox_ref"], line["history_ref"]) == (earlier.sandbox_ref, earlier.history_ref)
        assert "store unreachable" in line["reason"]


async def test_a_deletion_that_the_end_of_the_loop_cancels_goes_on_to_its_end_once(
    make_runner, scripted_sandbox, captured_logs
):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(store, SID2)
    await resumed.prepare(earlier)
    await resumed._capture_snapshot_token()
    hold = scripted_sandbox.hold("delete_snapshot")
    before = asyncio.all_tasks()
    release = resumed._successor_delivered()
    await asyncio.wait_for(hold.arrived.wait(), 5)
    # What asyncio.run does once its main coroutine returned (or a host's
    # shut-down handler): every task left is cancelled, the deletion's own
    # included, and waited for.
    deletion_tasks = asyncio.all_tasks() - before
    for task in deletion_tasks:
        task.cancel()
    hold.release()
    await asyncio.wait_for(asyncio.gather(*deletion_tasks, return_exceptions=True), 5)
    assert release.done() and not release.cancelled()
    # The snapshot and the history both went, each asked once.
    assert scripted_sandbox.args_of("delete_snapshot") == [(earlier.sandbox_ref,)]
    assert earlier.sandbox_ref not in scripted_sandbox.snapshots
    assert store.script.ops().count("delete_history") == 1 and earlier.history_ref not in store.objects
    assert [line for line in captured_logs if line["log_level"] == "warning"] == []


async def test_a_provider_that_keeps_snapshots_is_not_counted(make_runner, scripted_sandbox, metric_log):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    scripted_sandbox.deletes_snapshots = False
    resumed = make_runner(store, SID2)
    await resumed.prepare(earlier)
    await resumed._capture_snapshot_token()
    await handed_over(resumed)
    assert scripted_sandbox.args_of("delete_snapshot") == [(earlier.sandbox_ref,)]
    assert metric_log.values("mrcu.snapshot.gc_total", target="snapshot") == []
    assert metric_log.values("mrcu.snapshot.gc_total", target="history") == [1]


async def test_keep_snapshot_history_deletes_nothing(make_runner, scripted_sandbox):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(store, SID2, keep_snapshot_history=True)
    await resumed.prepare(earlier)
    await resumed._capture_snapshot_token()
    assert await handed_over(resumed) is None
    assert scripted_sandbox.args_of("delete_snapshot") == []
    assert earlier.history_ref in store.objects
    assert resumed._predecessor_token is earlier


@pytest.mark.parametrize("failing", ["delete_snapshot", "delete_history"])
async def test_failed_deletions_are_logged_once(make_runner, scripted_sandbox, captured_logs, failing):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(store, SID2)
    await resumed.prepare(earlier)
    (scripted_sandbox if failing == "delete_snapshot" else store.script).fail(
        failing, RuntimeError("refused https://u:pw@s3.test/b?X-Amz-Signature=sig")
    )
    await resumed._capture_snapshot_token()
    await handed_over(resumed)
    name, ref = (("gc_snapshot_failed", earlier.sandbox_ref) if failing == "delete_snapshot"
                 else ("gc_history_failed", earlier.history_ref))
    [line] = events(captured_logs, name)
    assert (line["ref"], line["error"], line["log_level"]) == (ref, "refused https://s3.test/b", "warning")
    # The other deletion still happened, and nothing is tried again.
    assert "delete_history" in store.script.ops()
    assert resumed._predecessor_token is None
    await resumed._capture_snapshot_token()
    await handed_over(resumed)
    assert store.script.ops().count("delete_history") == 1


async def test_a_failed_desktop_snapshot_keeps_the_predecessor_for_the_next_successor(make_runner, scripted_sandbox):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    resumed = make_runner(store, SID2)
    await resumed.prepare(earlier)
    scripted_sandbox.fail("snapshot", RuntimeError("quota"))
    with pytest.raises(RuntimeError):
        await resumed._capture_snapshot_token()
    assert resumed._predecessor_token is earlier and earlier.history_ref in store.objects
    await resumed._capture_snapshot_token()
    await handed_over(resumed)
    assert resumed._predecessor_token is None and earlier.history_ref not in store.objects


@pytest.mark.parametrize("answer", [None, "", 123, {"id": "snap-1"}], ids=["None", "empty", "int", "dict"])
async def test_a_snapshot_answer_that_is_no_reference_is_a_snapshot_error(make_runner, scripted_sandbox, answer):
    runner = make_runner(MemoryStore())
    await runner.prepare()

    async def snapshot():
        return answer

    runner._sandbox.snapshot = snapshot
    with pytest.raises(SnapshotError, match=r"^The sandbox's snapshot\(\) gave .* instead of a snapshot reference\.$"):
        await runner._capture_snapshot_token()
    await runner.cleanup()


async def test_a_failed_resume_never_deletes_the_callers_token(make_runner, scripted_sandbox):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    runner = make_runner(store, SID2)
    scripted_sandbox.fail("resume_from", ResumeError("gone"))
    with pytest.raises(ResumeError):
        await runner.prepare(earlier)
    assert runner._predecessor_token is None
    await runner.prepare()  # the caller carries on with a fresh desktop
    capture_into(runner, ITEMS)
    await runner._capture_snapshot_token()
    await handed_over(runner)
    assert scripted_sandbox.args_of("delete_snapshot") == []
    assert earlier.history_ref in store.objects and earlier.sandbox_ref in scripted_sandbox.snapshots


async def test_a_reset_forgets_the_predecessor_and_the_loaded_history(make_runner, scripted_sandbox):
    store = MemoryStore()
    earlier = await snapshot_session(make_runner, store)
    runner = make_runner(store, SID2)
    await runner.prepare(earlier)
    await runner.cleanup()
    await runner.prepare()
    assert (runner._predecessor_token, runner._resume_history) == (None, None)
    ctx = capture_into(runner, ITEMS)
    assert ctx._resume_history is None
    await runner._capture_snapshot_token()
    await handed_over(runner)
    assert scripted_sandbox.args_of("delete_snapshot") == []
    assert earlier.history_ref in store.objects


# --- finalize ------------------------------------------------------------------------------------


async def test_finalize_destroy_stops_the_recording_and_destroys(make_runner, scripted_sandbox, fake_recorder):
    scripted_sandbox.stream_url = STREAM
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    assert await runner.finalize(SandboxDisposition.DESTROY) is None
    assert "snapshot" not in scripted_sandbox.ops() and scripted_sandbox.sandboxes[0].destroyed
    assert fake_recorder.recorders[0].stopped and f"mem://{SID}/recording.webm" in store.objects


async def test_finalize_with_the_text_snapshot_takes_none(make_runner, scripted_sandbox):
    runner = make_runner(MemoryStore())
    await runner.prepare()
    assert await runner.finalize("snapshot") is None
    assert "snapshot" not in scripted_sandbox.ops() and runner._sandbox is None


async def test_finalize_snapshot_mints_once(make_runner, scripted_sandbox, fake_recorder, metric_log):
    scripted_sandbox.stream_url = STREAM
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    capture_into(runner, ITEMS)
    token = await runner.finalize(SandboxDisposition.SNAPSHOT)
    assert token.sandbox_ref == "snap-1" and token.history_ref in store.objects
    assert runner._snapshot_token is token and runner._snapshotted is True
    assert runner._sandbox is None and scripted_sandbox.sandboxes[0].destroyed
    # The recording was stopped before the snapshot.
    assert store.script.ops().index("save_recording") < store.script.ops().index("save_history")
    assert metric_log.values("mrcu.sandbox.active_count") == [1, -1]
    assert await runner.finalize(SandboxDisposition.SNAPSHOT) is token
    assert scripted_sandbox.ops().count("snapshot") == 1 and scripted_sandbox.ops().count("destroy") == 1


@pytest.mark.parametrize("failure", ["desktop", "size"])
async def test_finalize_without_strict_destroys_when_the_capture_fails(make_runner, scripted_sandbox, metric_log, captured_logs, failure):
    runner = make_runner(MemoryStore(), trajectory_max_bytes=10)
    await runner.prepare()
    if failure == "desktop":
        scripted_sandbox.fail("snapshot", RuntimeError("quota"))
    else:
        capture_into(runner, ITEMS)
    assert await runner.finalize(SandboxDisposition.SNAPSHOT) is None
    assert runner._sandbox is None and scripted_sandbox.sandboxes[0].destroyed
    assert runner._snapshotted is False
    [line] = events(captured_logs, "snapshot_failed")
    assert line["session_id"] == SID and line["log_level"] == "warning"
    assert metric_log.values("mrcu.snapshot.failure_total", reason="snapshot") == [1]
    if failure == "size":
        assert metric_log.values("mrcu.snapshot.failure_total", reason="history_too_large") == [1]


async def test_finalize_with_strict_destroys_the_desktop_then_raises(make_runner, scripted_sandbox, metric_log):
    runner = make_runner(MemoryStore(), strict_snapshot=True)
    await runner.prepare()
    error = RuntimeError("quota")
    scripted_sandbox.fail("snapshot", error)
    with pytest.raises(SnapshotError, match=r"^Failed to capture snapshot token during finalize\(\)\.$") as info:
        await runner.finalize(SandboxDisposition.SNAPSHOT)
    assert info.value.__cause__ is error
    assert runner._sandbox is None and scripted_sandbox.sandboxes[0].destroyed
    assert metric_log.values("mrcu.sandbox.active_count") == [1, -1]
    assert (runner._snapshotted, runner._snapshot_token) == (False, None)
    await runner.cleanup()
    assert scripted_sandbox.ops().count("destroy") == 1


@pytest.mark.parametrize("where", ["save_history", "snapshot", "get_dimensions"])
async def test_a_cancelled_finalize_still_destroys_the_desktop(make_runner, scripted_sandbox, metric_log, where):
    store = MemoryStore()
    runner = make_runner(store)
    await runner.prepare()
    capture_into(runner, ITEMS)
    hold = (store.script if where == "save_history" else scripted_sandbox).hold(where)
    finalizing = asyncio.create_task(runner.finalize(SandboxDisposition.SNAPSHOT))
    await asyncio.wait_for(hold.arrived.wait(), 5)
    finalizing.cancel()
    if where == "save_history":
        # The store goes on with the save it was given; the document it
        # writes is deleted again, since no token will name it.
        hold.release()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(finalizing, 10)
    assert runner._sandbox is None and scripted_sandbox.sandboxes[0].destroyed
    assert metric_log.values("mrcu.sandbox.active_count") == [1, -1]
    assert (runner._snapshotted, runner._snapshot_token) == (False, None)
    # No token names what the capture made before the cancellation: it is gone again.
    assert scripted_sandbox.snapshots == {}
    if where != "snapshot":
        assert store.uris("history") == []
