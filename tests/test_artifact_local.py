"""The local-directory artifact store against temporary directories."""
import asyncio
import os
import threading
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

import pytest

from mirel_computer_use.artifact.local import LocalArtifact
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.errors import ArtifactStoreError

SID = "7c0e4a52-9b1d-4c7e-8f00-1234567890ab"


def make_store(root) -> LocalArtifact:
    return LocalArtifact(MirelComputerUseConfig(local_artifact_dir=str(root)))


def path_of(uri: str) -> Path:
    assert uri.startswith("file:///")
    return Path(urllib.parse.unquote(uri[len("file://"):]))


@pytest.fixture
def root(tmp_path):
    return tmp_path / "artifacts"


@pytest.fixture
def store(root):
    return make_store(root)


# Payload sizes on both sides of the store's limit for writing on the
# caller's thread: a small one is written at once, a large one by a worker.
SIZES = {"small": 20_000, "large": 300_000}


# --- construction -------------------------------------------------------------


def test_construction_resolves_against_the_working_directory_and_creates_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    default = LocalArtifact(MirelComputerUseConfig())
    empty = LocalArtifact(SimpleNamespace(local_artifact_dir=""))
    dotted = LocalArtifact(SimpleNamespace(local_artifact_dir="a/../b/./c"))
    assert default._root == str(tmp_path.resolve() / "artifacts")
    assert empty._root == str(tmp_path.resolve())
    assert dotted._root == str(tmp_path.resolve() / "b" / "c")
    assert list(tmp_path.iterdir()) == []


async def test_a_later_change_of_working_directory_does_not_move_the_store(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = LocalArtifact(SimpleNamespace(local_artifact_dir="./artifacts"))
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    uri = await store.save_screenshot(SID, 0, b"png")
    assert path_of(uri) == tmp_path.resolve() / "artifacts" / SID / "screenshot_0000.png"


def test_home_is_expanded_but_variables_stay_literal(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("ART", "nope")
    monkeypatch.chdir(tmp_path)
    assert LocalArtifact(SimpleNamespace(local_artifact_dir="~/art"))._root == str(tmp_path.resolve() / "art")
    assert LocalArtifact(SimpleNamespace(local_artifact_dir="$ART/x"))._root == str(tmp_path.resolve() / "$ART" / "x")


def test_unknown_user_home_fails_construction():
    with pytest.raises(RuntimeError):
        LocalArtifact(SimpleNamespace(local_artifact_dir="~no-such-user-mrcu-test/art"))


# --- layout -------------------------------------------------------------------


@pytest.mark.parametrize("seq, name", [(0, "screenshot_0000.png"), (7, "screenshot_0007.png"), (42, "screenshot_0042.png"),
                                       (999, "screenshot_0999.png"), (12345, "screenshot_12345.png")])
async def test_screenshot_names(store, root, seq, name):
    uri = await store.save_screenshot(SID, seq, b"\x89PNG" + bytes([seq % 256]))
    assert path_of(uri) == root / SID / name
    assert (root / SID / name).read_bytes() == b"\x89PNG" + bytes([seq % 256])


@pytest.mark.parametrize(
    "sandbox_path, stored",
    [
        ("/home/user/report.pdf", "home/user/report.pdf"),
        ("home/user/report.pdf", "home/user/report.pdf"),
        ("/home/user/../x/./y.txt", "home/user/x/y.txt"),
        ("//a//b/", "a/b"),
        ("../../etc/passwd", "etc/passwd"),
        ("~/notes.txt", "~/notes.txt"),
        ("", "file"),
        ("/", "file"),
        (".", "file"),
        ("..", "file"),
        ("/file", "file"),
        ("/dir/with space/a\\b.txt", "dir/with space/a\\b.txt"),
        ("/.../x", ".../x"),
    ],
)
async def test_retrieved_files_land_below_files_at_their_cleaned_path(store, root, sandbox_path, stored):
    uri = await store.save_file(SID, sandbox_path, b"content")
    expected = root / SID / "files" / stored
    assert path_of(uri) == expected
    assert expected.read_bytes() == b"content"
    # nothing escaped the session's files directory
    assert all(root / SID / "files" in p.parents for p in root.rglob("*") if p.is_file())


@pytest.mark.parametrize("sandbox_path", ["/tmp/x\x00y", "/tmp/x\x00/y", "\x00"])
async def test_a_path_with_a_nul_is_refused_and_writes_nothing(store, root, sandbox_path):
    # No file name holds a NUL: the name would end there on disk while the
    # URI went on past it.
    with pytest.raises(ArtifactStoreError, match="holds a NUL character"):
        await store.save_file(SID, sandbox_path, b"content")
    assert list(root.rglob("*")) == []


@pytest.mark.parametrize("ext", ["webm", "gif"])
async def test_recording_name(store, root, ext):
    uri = await store.save_recording(SID, b"rec", ext)
    assert path_of(uri) == root / SID / f"recording.{ext}"
    assert (root / SID / f"recording.{ext}").read_bytes() == b"rec"


async def test_repeated_writes_replace_and_return_the_same_uri(store, root):
    first = await store.save_screenshot(SID, 3, b"first")
    second = await store.save_screenshot(SID, 3, b"second")
    assert first == second
    assert path_of(first).read_bytes() == b"second"
    assert await store.save_file(SID, "/a/x", b"1") == await store.save_file(SID, "a//x", b"2")
    assert (root / SID / "files" / "a" / "x").read_bytes() == b"2"


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
async def test_file_and_directory_collisions_fail_and_keep_the_other_file(store, root, size):
    payload = b"p" * size
    await store.save_file(SID, "/a/b", b"file b")
    with pytest.raises(NotADirectoryError):
        await store.save_file(SID, "/a/b/c", payload)
    assert (root / SID / "files" / "a" / "b").read_bytes() == b"file b"

    await store.save_file(SID, "/d/e/f", b"file f")
    with pytest.raises(IsADirectoryError):
        await store.save_file(SID, "/d/e", payload)
    assert (root / SID / "files" / "d" / "e" / "f").read_bytes() == b"file f"
    assert leftovers(root) == []


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
async def test_directories_removed_between_saves_are_made_again(store, root, size):
    import shutil

    await store.save_screenshot(SID, 0, b"png")
    shutil.rmtree(root)
    uri = await store.save_file(SID, "/x/y/z.bin", b"z" * size)
    assert path_of(uri).read_bytes() == b"z" * size


async def test_concurrent_saves_of_one_session(store, root):
    paths = [f"/dir{i % 3}/file{i}.bin" for i in range(24)]
    uris = await asyncio.gather(
        *(store.save_file(SID, p, p.encode()) for p in paths),
        *(store.save_screenshot(SID, i, bytes([i])) for i in range(24)),
    )
    assert len(set(uris)) == 48
    for p, uri in zip(paths, uris):
        assert path_of(uri).read_bytes() == p.encode()


# --- whole files or nothing -------------------------------------------------------
# Saves to one name: a reader, a failure, a cancellation or a concurrent save
# never leaves a file that holds part of a payload, and no temporary file
# outlives its save.

# The call (also run in a child process) and the file it writes.
RESAVES = {
    "screenshot": ("store.save_screenshot(SID, 1, data)", "screenshot_0001.png"),
    "file": ("store.save_file(SID, '/home/user/out.bin', data)", "files/home/user/out.bin"),
    "recording": ("store.save_recording(SID, data, 'webm')", "recording.webm"),
}
SAVES = {**RESAVES, "history": ("store.save_history(SID, data)", None)}


def save(kind, store, data):
    return eval(SAVES[kind][0], {"store": store, "SID": SID, "data": data})


def leftovers(directory):
    """Hidden (temporary) files anywhere below `directory`."""
    return [p for p in Path(directory).rglob(".*")]


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("kind", RESAVES)
def test_a_failed_resave_keeps_the_earlier_file(run_python, root, kind, size):
    # The second save hits the file-size limit (as a full disk would) part-way.
    call, name = RESAVES[kind]
    proc = run_python(
        f"""
        import asyncio, os, resource, signal
        from types import SimpleNamespace
        from mirel_computer_use.artifact.local import LocalArtifact

        SID = {SID!r}
        store = LocalArtifact(SimpleNamespace(local_artifact_dir=os.environ["ROOT"]))

        async def save(data):
            return await {call}

        async def main():
            await save(b"old" * 1000)
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
            try:
                await save(b"n" * {size})
            except OSError as e:
                print(type(e).__name__)

        asyncio.run(main())
        """,
        env={"ROOT": str(root)},
    )
    assert proc.stdout.split() == ["OSError"]
    assert (root / SID / name).read_bytes() == b"old" * 1000
    assert leftovers(root) == []


@pytest.mark.parametrize("unit", [1 << 20, 30_000], ids=["large", "small"])
@pytest.mark.parametrize("kind", RESAVES)
async def test_concurrent_saves_to_one_name_leave_one_whole_payload(store, root, kind, unit):
    # Longest first: a save that writes over a longer file would leave its tail.
    payloads = [bytes([65 + i]) * ((8 - i) * unit) for i in range(8)]
    uris = await asyncio.gather(*(save(kind, store, p) for p in payloads))
    assert len(set(uris)) == 1
    assert (root / SID / RESAVES[kind][1]).read_bytes() in payloads
    assert leftovers(root) == []


BIG = b"x" * (1 << 24)


class CongestedExecutor(ThreadPoolExecutor):
    """A default executor with one worker that falls behind after `free`
    jobs: from then on, new jobs wait behind a busy one until `release()`,
    so a cancellation withdraws them."""

    def __init__(self, free):
        super().__init__(max_workers=1)
        self.free = free
        self.gate = threading.Event()
        self.congested = threading.Event()

    def submit(self, fn, /, *args, **kwargs):
        future = super().submit(fn, *args, **kwargs)
        self.free -= 1
        if self.free == 0:
            super().submit(self.gate.wait)
            self.congested.set()
        return future

    def release(self):
        self.gate.set()


@pytest.mark.parametrize("free", [1, 2, 3, 4])
@pytest.mark.parametrize("kind", SAVES)
async def test_a_cancelled_save_leaves_a_whole_file_and_no_temporary_one(store, root, kind, free):
    # However far a save got when the executor fell behind, cancelling it
    # (again and again) leaves the earlier file or the new one.
    name = SAVES[kind][1]
    await store.save_screenshot(SID, 0, b"png")  # the session directory exists
    old = b"old" * 1000
    dest = root / SID / name if name else None
    if dest:
        await save(kind, store, old)
    loop = asyncio.get_running_loop()
    executor = CongestedExecutor(free)
    loop.set_default_executor(executor)

    task = asyncio.create_task(save(kind, store, BIG))
    while not (executor.congested.is_set() or task.done()):
        await asyncio.sleep(0)
    cancelled = executor.congested.is_set()
    while not task.done():
        task.cancel()
        await asyncio.sleep(0)
    executor.release()
    await loop.run_in_executor(None, lambda: None)  # whatever was queued has run
    if cancelled:
        with pytest.raises(asyncio.CancelledError):
            await task
    else:
        await task
    assert leftovers(root) == []
    if dest:
        assert dest.read_bytes() in (old, BIG)
    for history in (root / SID).glob("history-*.json"):
        assert history.read_bytes() == BIG


# --- URIs ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "dirname, encoded",
    [
        ("with space", "with%20space"),
        ("colon:semi;", "colon%3Asemi%3B"),
        ("caf\u00e9-\u65e5\u672c", "caf%C3%A9-%E6%97%A5%E6%9C%AC"),
        ("pct%hash#q?amp&plus+", "pct%25hash%23q%3Famp%26plus%2B"),
        ("keep-._~", "keep-._~"),
    ],
)
async def test_uris_percent_encode_the_path(tmp_path, dirname, encoded):
    store = make_store(tmp_path / dirname)
    uri = await store.save_screenshot(SID, 0, b"png")
    base = urllib.parse.quote(str(tmp_path.resolve()), safe="/-._~")
    assert uri == f"file://{base}/{encoded}/{SID}/screenshot_0000.png"
    assert path_of(uri).read_bytes() == b"png"

    history = await store.save_history(SID, b"[1]")
    assert f"/{encoded}/{SID}/history-" in history
    assert await store.load_history(history) == b"[1]"
    await store.delete_history(history)
    assert not path_of(history).exists()


async def test_paths_that_are_not_utf8_survive_the_round_trip(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/bad\xff"
    store = make_store(os.fsdecode(raw))
    uri = await store.save_history(SID, b"[2]")
    assert "/bad%FF/" in uri
    assert await store.load_history(uri) == b"[2]"


# --- history ------------------------------------------------------------------


async def test_history_round_trip_through_another_instance(store, root):
    uri = await store.save_history(SID, b'[{"role":"user"}]')
    assert path_of(uri).parent == root / SID
    assert path_of(uri).name.startswith("history-") and uri.endswith(".json")
    other = make_store(root)
    assert await other.load_history(uri) == b'[{"role":"user"}]'
    await other.delete_history(uri)
    await other.delete_history(uri)
    with pytest.raises(FileNotFoundError):
        await store.load_history(uri)


async def test_every_snapshot_keeps_its_own_history(store, root):
    first = await store.save_history(SID, b"[1]")
    second = await store.save_history(SID, b"[1,2]")
    assert first != second
    assert await store.load_history(first) == b"[1]"
    assert await store.load_history(second) == b"[1,2]"
    await store.delete_history(first)
    assert await store.load_history(second) == b"[1,2]"


async def test_concurrent_history_saves_are_all_kept(store, root):
    payloads = [f"[{i}]".encode() for i in range(16)]
    uris = await asyncio.gather(*(store.save_history(SID, p) for p in payloads))
    assert len(set(uris)) == 16
    assert [await store.load_history(u) for u in uris] == payloads
    assert sorted(p.name for p in (root / SID).iterdir()) == sorted(path_of(u).name for u in uris)


async def test_a_failed_history_write_leaves_no_document(store, root):
    with pytest.raises(TypeError):
        await store.save_history(SID, "not bytes")
    assert [p for p in root.rglob("*") if p.is_file()] == []


async def test_owner_records_round_trip_through_another_instance(store, root):
    uri = await store.save_history(SID, b"[1]")
    assert await store.load_history_owner(uri) is None
    await store.save_history_owner(uri, "snap-\u00e9 1")
    other = make_store(root)
    assert await other.load_history_owner(uri) == "snap-\u00e9 1"
    await other.save_history_owner(uri, "snap-2")  # replaced, not added to
    assert await store.load_history_owner(uri) == "snap-2"
    # The record sits beside its document and goes with it.
    assert sorted(p.name for p in (root / SID).iterdir()) == [path_of(uri).name, path_of(uri).name + ".owner"]
    await other.delete_history(uri)
    assert list((root / SID).iterdir()) == []
    with pytest.raises(FileNotFoundError):
        await store.load_history_owner(uri)
    await other.delete_history(uri)


async def test_an_owner_record_outlives_a_document_deleted_by_hand_until_deleted_through_it(store, root):
    # A deletion cut short after the document went leaves its record, which
    # still answers, so deleting again through the URI finishes the job.
    uri = await store.save_history(SID, b"[1]")
    await store.save_history_owner(uri, "snap-1")
    path_of(uri).unlink()
    assert await store.load_history_owner(uri) == "snap-1"
    await store.delete_history(uri)
    assert list((root / SID).iterdir()) == []


@pytest.mark.parametrize("record", [b"\xff", b"x" * (64 * 1024 + 1)], ids=["not utf-8", "too large"])
async def test_an_owner_record_this_store_did_not_write_is_refused(store, root, record):
    uri = await store.save_history(SID, b"[1]")
    Path(str(path_of(uri)) + ".owner").write_bytes(record)
    with pytest.raises(ValueError):
        await store.load_history_owner(uri)


@pytest.mark.parametrize("ref", ["", None, b"snap-1"])
async def test_an_owner_must_be_a_snapshot_reference(store, root, ref):
    uri = await store.save_history(SID, b"[1]")
    with pytest.raises(ValueError):
        await store.save_history_owner(uri, ref)
    assert await store.load_history_owner(uri) is None


async def test_localhost_host_is_accepted(store):
    uri = await store.save_history(SID, b"[3]")
    assert await store.load_history(uri.replace("file:///", "file://localhost/", 1)) == b"[3]"


# --- refusals -----------------------------------------------------------------


@pytest.fixture
async def planted(tmp_path, root, store):
    """A saved history plus files a forged URI might aim at: one outside the root
    with a history-shaped name, and the session's own screenshot."""
    history = await store.save_history(SID, b"[0]")
    await store.save_history_owner(history, "snap-0")
    await store.save_screenshot(SID, 0, b"png")
    outside = tmp_path / "outside" / SID / "history-0123.json"
    outside.parent.mkdir(parents=True)
    outside.write_bytes(b"secret")
    return SimpleNamespace(history=history, outside=outside, name=path_of(history).name)


def forged_uris(planted, root):
    enc = urllib.parse.quote(str(root.resolve()), safe="/-._~")
    out = urllib.parse.quote(str(planted.outside), safe="/-._~")
    name = planted.name
    return {
        "another root": "file://" + out,
        "dotdot out of the root": f"file://{enc}/{SID}/../../outside/{SID}/history-0123.json",
        "dotdot inside the root": f"file://{enc}/{SID}/../{SID}/{name}",
        "plain path": str(planted.outside),
        "plain path in root": urllib.parse.unquote(planted.history[len("file://"):]),
        "s3 scheme": f"s3://bucket{enc}/{SID}/{name}",
        "http scheme": f"http://{enc}/{SID}/{name}",
        "remote host": f"file://example.org{enc}/{SID}/{name}",
        "query": planted.history + "?x=1",
        "fragment": planted.history + "#x",
        "not a history": f"file://{enc}/{SID}/screenshot_0000.png",
        "an owner record": planted.history + ".owner",
        "nested too deep": f"file://{enc}/{SID}/files/{name}",
        "directly in root": f"file://{enc}/{name}",
        "lower-case escape": planted.history.replace(SID, SID.replace("-", "%2d"), 1),
        "encoded slash": f"file://{enc}/{SID}%2F{name}",
        "empty": "",
    }


FORGED = [
    "another root", "dotdot out of the root", "dotdot inside the root", "plain path", "plain path in root", "s3 scheme",
    "http scheme", "remote host", "query", "fragment", "not a history", "an owner record", "nested too deep", "directly in root",
    "lower-case escape", "encoded slash", "empty",
]


@pytest.mark.parametrize("case", FORGED)
async def test_foreign_uris_are_refused_and_touch_nothing(store, root, planted, case):
    uri = forged_uris(planted, root)[case]
    before = {p: p.read_bytes() for p in (root.parent).rglob("*") if p.is_file()}
    with pytest.raises(ValueError, match="Unrecognised history URI"):
        await store.load_history(uri)
    with pytest.raises(ValueError, match="Unrecognised history URI"):
        await store.delete_history(uri)
    with pytest.raises(ValueError, match="Unrecognised history URI"):
        await store.load_history_owner(uri)
    with pytest.raises(ValueError, match="Unrecognised history URI"):
        await store.save_history_owner(uri, "snap-1")
    assert {p: p.read_bytes() for p in (root.parent).rglob("*") if p.is_file()} == before


async def test_a_symlink_planted_in_the_root_is_not_followed(tmp_path, root, store, planted):
    (root / "linked").symlink_to(planted.outside.parent, target_is_directory=True)
    uri = "file://" + urllib.parse.quote(str(root.resolve() / "linked" / "history-0123.json"), safe="/-._~")
    with pytest.raises(ValueError, match="Unrecognised history URI"):
        await store.delete_history(uri)
    assert planted.outside.read_bytes() == b"secret"


@pytest.mark.parametrize("uri", [None, b"file:///x", 3])
async def test_non_text_uris_are_type_errors(store, uri):
    with pytest.raises(TypeError):
        await store.load_history(uri)


# --- session ids and extensions -----------------------------------------------

BAD_SESSION_IDS = ["", ".", "..", "a/b", "/abs", "../up", "a\x00b"]


@pytest.mark.parametrize("session_id", BAD_SESSION_IDS)
async def test_session_ids_that_are_not_one_component_are_refused(tmp_path, store, session_id):
    calls = [
        store.save_screenshot(session_id, 0, b"x"),
        store.save_file(session_id, "/a", b"x"),
        store.save_recording(session_id, b"x", "webm"),
        store.save_history(session_id, b"[]"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="session_id must be a single path component"):
            await call
    assert list(tmp_path.rglob("*")) == []


@pytest.mark.parametrize("ext", ["", ".webm", "we/bm", "../x", "mp 4", "g\u00eff"])
async def test_extensions_must_be_alphanumeric(tmp_path, store, ext):
    with pytest.raises(ValueError, match="ext must be"):
        await store.save_recording(SID, b"x", ext)
    assert list(tmp_path.rglob("*")) == []


# --- file-system errors pass through ------------------------------------------


async def test_file_system_errors_reach_the_caller_unchanged(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"")
    store = make_store(blocker / "root")
    with pytest.raises(NotADirectoryError):
        await store.save_screenshot(SID, 0, b"png")
