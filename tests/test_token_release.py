"""What a resume token names is deleted only when the provider confirms it
as one of its snapshots and it is not the image new desktops start from.

A token can come from anyone (a steered model can pass one on as a tool
argument), and both roads that delete what a token names are driven here on
both providers: the client's release of a token, and a run resumed from a
token, which deletes that token once its successor is the caller's. A
template of the team, the configured image, the provider's default image, a
reference the provider does not know as a snapshot and a reference of
another kind all stay, each with one warning naming it; a snapshot of the
provider goes, without one.

A token's conversation is reached only through its snapshot: the store
records the snapshot a history document was saved for, and both roads load
or delete a conversation only for a token that names that snapshot. Forged
pairs (another session's history with a template, a reference the provider
does not know, one whose lookup fails, an empty one, or a snapshot of one's
own) reach nothing of the other session, on both providers and with both
stores (local, and S3 on the loopback moto server); the other session's own
token still resumes and releases its conversation.

A token whose snapshot id is no text, or empty, reaches neither road: the
run, the session and the provider itself refuse it before asking the
provider anything.

E2B runs over the desktop-backed fake SDK (tests/e2b_fakes.py), whose
snapshot listing the provider asks; OpenSandbox over the stand-in server
(tests/opensandbox_server.py), whose snapshot lookup it asks."""
from __future__ import annotations

import datetime
import json
import shutil
import urllib.parse
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Awaitable, Callable

import pytest
from runtime_kit import AgentStep

from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig, ResumeToken
from mirel_computer_use.errors import MirelComputerUseError
from mirel_computer_use.registry import get_registry

CREATED = datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)


class E2BSide:
    """E2B: what the fake SDK's `snapshots` holds is what E2B lists as
    snapshots; any of them (and any template) can be booted from."""

    name = "e2b"
    default_image = "desktop"
    # A template of the team: E2B boots from it, and lists it as no snapshot.
    template = "acme-prod-desktop"

    def __init__(self, sdk) -> None:
        self.sdk = sdk

    def settings(self, image: str | None) -> dict:
        return {"sandbox": "e2b", "e2b_api_key": "e2b_test", **({"sandbox_image": image} if image else {})}

    async def snapshot(self, ref: str | None = None) -> str:
        ref = ref or f"snap-{uuid.uuid4().hex[:8]}"
        self.sdk.snapshots[ref] = None
        return ref

    restorable_snapshot = snapshot

    def exists(self, ref: str) -> bool:
        return ref in self.sdk.snapshots

    def deletions(self) -> list[str]:
        return list(self.sdk.deleted)

    def fail_listing(self, ref: str) -> None:
        """From now on every listing filtered by `ref` fails."""
        listing = self.sdk.list_snapshots

        def list_snapshots(*args, name=None, **kwargs):
            if name == ref:
                raise ConnectionError("snapshot listing unavailable")
            return listing(*args, name=name, **kwargs)

        self.sdk.list_snapshots = staticmethod(list_snapshots)

    def close(self) -> None:
        pass


class OpenSandboxSide:
    """OpenSandbox: the stand-in server's snapshots. One that a run resumes
    from is taken from a provisioned sandbox; the others are added to the
    server under an id of the test's choosing."""

    name = "opensandbox"
    # An image: the server boots sandboxes from it and knows no snapshot of it.
    template = "acme/desktop:prod"

    def __init__(self, server) -> None:
        from mirel_computer_use.sandbox.opensandbox import _DEFAULT_IMAGE

        self.server = server
        self.default_image = _DEFAULT_IMAGE
        self.made: list[str] = []
        # The server outlives the test: only the deletions asked for from now on count.
        self._deletions_before = len(server.ops("delete_snapshot"))

    def settings(self, image: str | None) -> dict:
        settings = {"sandbox": "opensandbox", "opensandbox_url": self.server.url, "opensandbox_api_key": self.server.api_key}
        return {**settings, **({"sandbox_image": image} if image else {})}

    async def snapshot(self, ref: str | None = None) -> str:
        ref = ref or f"snap-{uuid.uuid4().hex[:12]}"
        self.server.add_snapshot(ref)
        self.made.append(ref)
        return ref

    async def restorable_snapshot(self) -> str:
        from mirel_computer_use.sandbox.opensandbox import OpenSandboxComputer

        computer = OpenSandboxComputer(MirelComputerUseConfig(**self.settings(None)))
        try:
            await computer.provision()
            ref = await computer.snapshot()
        finally:
            await computer.destroy()
        self.made.append(ref)
        return ref

    def exists(self, ref: str) -> bool:
        return ref in self.server.snapshots

    def deletions(self) -> list[str]:
        return self.server.ops("delete_snapshot")[self._deletions_before:]

    def fail_listing(self, ref: str) -> None:
        """From now on every lookup of `ref` fails."""
        self.server.inject("get_snapshot", status=500, times=None, detail=ref)

    def close(self) -> None:
        self.server.clear_faults()
        for ref in self.made:
            record = self.server.snapshots.pop(ref, None)
            if record is not None:
                shutil.rmtree(record.path, ignore_errors=True)


@pytest.fixture(params=["e2b", "opensandbox"])
def side(request):
    if request.param == "e2b":
        made = E2BSide(request.getfixturevalue("e2b_live"))
    else:
        server = request.getfixturevalue("opensandbox_server")
        server.clear_faults()
        made = OpenSandboxSide(server)
    yield made
    made.close()


@dataclass(frozen=True)
class Case:
    """A forged token: `make(side, restorable)` gives (sandbox_ref, ref_kind,
    sandbox_image of the configuration); `deleted`: whether the reference
    goes."""

    name: str
    make: Callable[[Any, bool], Awaitable[tuple[str, str, str | None]]]
    deleted: bool = False
    # Whether a run can be resumed from it on OpenSandbox, whose server boots
    # only from snapshots that hold a file system (E2B boots from any of these).
    resumes_on_opensandbox: bool = False
    # Whether a run can be resumed from it at all (both providers restore
    # only the kind "snapshot").
    resumes: bool = True


async def new_snapshot(side, restorable):
    return await (side.restorable_snapshot() if restorable else side.snapshot())


async def template(side, restorable):
    return side.template, "snapshot", None


async def configured_image(side, restorable):
    # A snapshot the provider lists, which the configuration boots new desktops from.
    ref = await new_snapshot(side, restorable)
    return ref, "snapshot", ref


async def default_image(side, restorable):
    return await side.snapshot(side.default_image), "snapshot", None


async def not_listed(side, restorable):
    return "snap-0f0r6ed", "snapshot", None


async def another_kind(side, restorable):
    return await new_snapshot(side, restorable), "template", None


async def snapshot(side, restorable):
    return await new_snapshot(side, restorable), "snapshot", None


CASES = [
    Case("template", template),
    Case("configured image", configured_image, resumes_on_opensandbox=True),
    Case("default image", default_image),
    Case("not listed", not_listed),
    Case("another kind", another_kind, resumes=False),
    Case("snapshot", snapshot, deleted=True, resumes_on_opensandbox=True),
]


def forged(side, ref, kind) -> ResumeToken:
    return ResumeToken(provider=side.name, sandbox_ref=ref, ref_kind=kind, dimensions=(1280, 800), history_ref=None,
                       model="anthropic/claude-sonnet-4-6", created_at=CREATED)


def client_for(side, image, request):
    """A client of the case's configuration, and the log lines written from
    then on (the client sets logging up when it is made)."""
    client = MirelComputerUseClient(MirelComputerUseConfig(**side.settings(image), agent="scripted", artifact="memory"))
    return client, request.getfixturevalue("captured_logs")


def check_outcome(side, captured_logs, event, case, ref):
    warnings = [line for line in captured_logs if line["event"] == event]
    if case.deleted:
        assert side.deletions() == [ref] and not side.exists(ref)
        assert warnings == []
    else:
        assert side.deletions() == []
        assert [(line["log_level"], line["ref"]) for line in warnings] == [("warning", ref)]
        assert "nothing was deleted" in warnings[0]["error"]


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
async def test_releasing_a_token_deletes_only_a_snapshot_of_the_provider(side, scripted_agent, memory_stores, request, case):
    ref, kind, image = await case.make(side, False)
    client, logs = client_for(side, image, request)
    await client.release(forged(side, ref, kind))
    check_outcome(side, logs, "release_snapshot_failed", case, ref)


RUN_CASES = [
    pytest.param(provider, case, id=f"{provider}-{case.name}")
    for provider in ("e2b", "opensandbox")
    for case in CASES
    if case.resumes and (provider == "e2b" or case.resumes_on_opensandbox)
]


@pytest.mark.parametrize(("side", "case"), RUN_CASES, indirect=["side"])
async def test_a_resumed_run_deletes_only_a_snapshot_of_the_provider(side, scripted_agent, fake_recorder, memory_stores, request, case):
    ref, kind, image = await case.make(side, True)
    scripted_agent.steps = [AgentStep(action=None)]
    client, logs = client_for(side, image, request)
    result = await client.run_once("go on", resume_from=forged(side, ref, kind).to_json(), disposition="snapshot", timeout=120)
    successor = result.resume_token
    assert result.status == "COMPLETED" and successor.sandbox_ref != ref and side.exists(successor.sandbox_ref)
    # The run resumed from the forged token: its reference is the one the
    # successor replaced, the only one the run may delete.
    check_outcome(side, logs, "gc_snapshot_failed", case, ref)
    await client.release(successor)
    assert not side.exists(successor.sandbox_ref)


# --- a token's conversation belongs to its snapshot ---------------------------------------------

OTHER_SAYS = "the other session's plan"
SAYS = "a turn of my own"


class LocalHistories:
    """The local store, below the test's own directory."""

    def __init__(self, root: Path) -> None:
        self.settings = {"artifact": "local", "local_artifact_dir": str(root)}

    @staticmethod
    def _path(uri: str) -> Path:
        return Path(urllib.parse.unquote(uri.removeprefix("file://")))

    async def exists(self, uri: str) -> bool:
        return self._path(uri).exists()

    async def forget_owner(self, uri: str) -> None:
        Path(str(self._path(uri)) + ".owner").unlink(missing_ok=True)


class S3Histories:
    """The S3-compatible store on the loopback moto server, in a bucket of the test's own."""

    def __init__(self, settings: dict, endpoint: str) -> None:
        self.settings = settings
        self._endpoint = endpoint

    async def _on_object(self, uri: str, operation: str) -> bool:
        from aiobotocore.session import get_session
        from botocore.exceptions import ClientError

        bucket, key = uri.removeprefix("s3://").split("/", 1)
        async with get_session().create_client("s3", endpoint_url=self._endpoint, region_name="us-east-1",
                                               aws_access_key_id="testing", aws_secret_access_key="testing") as s3:
            try:
                await getattr(s3, operation)(Bucket=bucket, Key=key)
            except ClientError:
                return False
        return True

    async def exists(self, uri: str) -> bool:
        return await self._on_object(uri, "head_object")

    async def forget_owner(self, uri: str) -> None:
        await self._on_object(uri + ".owner", "delete_object")


# The S3 rows run in the release pass only: the S3 store's own code is under
# the sanitizers in test_artifact_minio.py, and here their time goes to the
# S3 server, in the test's own process.
@pytest.fixture(params=["local", pytest.param("s3", marks=pytest.mark.once)])
def histories(request, tmp_path):
    if request.param == "local":
        return LocalHistories(tmp_path / "artifacts")
    return S3Histories(request.getfixturevalue("s3_settings"), request.getfixturevalue("s3_server").endpoint)


def history_client(side, histories, image=None) -> MirelComputerUseClient:
    return MirelComputerUseClient(MirelComputerUseConfig(**side.settings(image), agent="scripted", **histories.settings))


async def conversation(client, ref) -> list:
    """The conversation a history reference names, read through the client's store."""
    config = client._config
    store = get_registry().resolve_artifact(config.artifact, config)
    return json.loads(await store.load_history(ref))


async def other_session(side, histories, scripted_agent) -> ResumeToken:
    """Another session's token, as a run of the SDK leaves it: a snapshot of
    its desktop and its conversation, in the same store."""
    scripted_agent.steps = [AgentStep(action=None, message=OTHER_SAYS)]
    result = await history_client(side, histories).run_once("plan", disposition="snapshot", timeout=120)
    token = result.resume_token
    if isinstance(side, OpenSandboxSide):
        side.made.append(token.sandbox_ref)
    assert token.history_ref and OTHER_SAYS in json.dumps(await conversation(history_client(side, histories), token.history_ref))
    scripted_agent.steps = [AgentStep(action=None, message=SAYS)]
    return token


async def listing_fails(side, restorable):
    # One's own snapshot, whose lookup by the provider fails.
    ref = await new_snapshot(side, restorable)
    side.fail_listing(ref)
    return ref, "snapshot", None


async def empty_ref(side, restorable):
    return "", "snapshot", None


FORGED_PAIRS = [
    pytest.param(template, id="template"),
    pytest.param(configured_image, id="configured image"),
    pytest.param(not_listed, id="unknown ref"),
    pytest.param(listing_fails, id="listing fails"),
    pytest.param(empty_ref, id="empty ref"),
    pytest.param(snapshot, id="a snapshot of ones own"),
]


def with_sandbox_ref(token: ResumeToken, ref: str, kind: str) -> ResumeToken:
    """`token` with another snapshot reference: a pair that was never minted together."""
    return ResumeToken.from_dict({**token.to_dict(), "sandbox_ref": ref, "ref_kind": kind})


async def check_untouched(side, histories, client, other):
    """The other session's snapshot and conversation are where they were."""
    assert side.exists(other.sandbox_ref) and await histories.exists(other.history_ref)
    assert OTHER_SAYS in json.dumps(await conversation(client, other.history_ref))


async def check_released(side, histories, client, other):
    """The other session's own token still releases both."""
    await client.release(other)
    assert not side.exists(other.sandbox_ref) and not await histories.exists(other.history_ref)


async def forged_pair(side, histories, scripted_agent, request, make, restorable):
    """Another session's token, a pair forged from its conversation and the
    case's reference, a client of the case's configuration and the log lines
    written from then on."""
    other = await other_session(side, histories, scripted_agent)
    ref, kind, image = await make(side, restorable)
    client = history_client(side, histories, image)
    return other, with_sandbox_ref(other, ref, kind), client, request.getfixturevalue("captured_logs")


@pytest.mark.parametrize("make", FORGED_PAIRS)
async def test_releasing_a_forged_pair_deletes_no_conversation_of_another_session(
    side, histories, scripted_agent, fake_recorder, request, make
):
    other, pair, client, logs = await forged_pair(side, histories, scripted_agent, request, make, False)
    ref = pair.sandbox_ref
    await client.release(pair)
    await check_untouched(side, histories, client, other)
    # The warning names the conversation and says that it stays.
    [line] = [line for line in logs if line["event"] == "release_history_failed"]
    assert line["ref"] == other.history_ref and line["error"].startswith("not deleted: ")
    assert all(failed["ref"] == ref for failed in logs if failed["event"] == "release_snapshot_failed")
    await check_released(side, histories, client, other)


@pytest.mark.parametrize("make", FORGED_PAIRS)
async def test_a_run_resumed_from_a_forged_pair_never_reaches_the_conversation_of_another_session(
    side, histories, scripted_agent, fake_recorder, request, make
):
    other, pair, client, logs = await forged_pair(side, histories, scripted_agent, request, make, True)
    runs_before = len(scripted_agent.seeded)
    try:
        result = await client.run_once("go on", resume_from=pair, disposition="snapshot", timeout=120)
    except MirelComputerUseError:
        result = None
    # The OpenSandbox stand-in restores only from snapshots it holds (E2B
    # boots from any name): from the others nothing runs at all. An empty
    # name is refused before either is asked.
    assert (result is not None) == (make is not empty_ref and (side.name == "e2b" or make not in (template, not_listed)))
    # The agent (and so the model) started without it, and the new token
    # holds none of it.
    assert scripted_agent.seeded[runs_before:] in ([], [None])
    if result is not None:
        [line] = [line for line in logs if line["event"] == "history_not_owned"]
        assert line["history_ref"] == other.history_ref and line["sandbox_ref"] == pair.sandbox_ref
        successor = result.resume_token
        mine = await conversation(client, successor.history_ref)
        assert SAYS in json.dumps(mine) and OTHER_SAYS not in json.dumps(mine)
        await client.release(successor)
        assert not side.exists(successor.sandbox_ref) and not await histories.exists(successor.history_ref)
    # The deletion of the token the run replaced left the conversation.
    await check_untouched(side, histories, client, other)
    await check_released(side, histories, client, other)


async def test_a_token_minted_with_its_conversation_resumes_it_and_releases_both(
    side, histories, scripted_agent, fake_recorder, request
):
    earlier = await other_session(side, histories, scripted_agent)
    client = history_client(side, histories)
    logs = request.getfixturevalue("captured_logs")
    items = await conversation(client, earlier.history_ref)
    result = await client.run_once("go on", resume_from=earlier, disposition="snapshot", timeout=120)
    assert scripted_agent.seeded[-1] == items
    successor = result.resume_token
    assert (await conversation(client, successor.history_ref))[:len(items)] == items
    # The token it replaced went, snapshot and conversation.
    assert not side.exists(earlier.sandbox_ref) and not await histories.exists(earlier.history_ref)
    await client.release(successor)
    assert not side.exists(successor.sandbox_ref) and not await histories.exists(successor.history_ref)
    assert [line["event"] for line in logs if line["log_level"] in ("warning", "error")] == []


@pytest.mark.parametrize("road", ["release", "resume"])
async def test_a_token_from_before_owners_were_recorded_reaches_no_conversation(
    side, histories, scripted_agent, fake_recorder, request, road
):
    # Its conversation cannot be told from another session's: it stays, named
    # in a warning, while the token's snapshot is released or resumed.
    earlier = await other_session(side, histories, scripted_agent)
    await histories.forget_owner(earlier.history_ref)
    client = history_client(side, histories)
    logs = request.getfixturevalue("captured_logs")
    if road == "release":
        await client.release(earlier)
        assert not side.exists(earlier.sandbox_ref) and await histories.exists(earlier.history_ref)
        [line] = [line for line in logs if line["event"] == "release_history_failed"]
        assert (line["ref"], line["error"]) == (earlier.history_ref, "not deleted: no snapshot is recorded as its owner")
    else:
        result = await client.run_once("go on", resume_from=earlier, disposition="snapshot", timeout=120)
        assert scripted_agent.seeded[-1] is None and await histories.exists(earlier.history_ref)
        [line] = [line for line in logs if line["event"] == "history_not_owned"]
        assert (line["history_ref"], line["reason"]) == (earlier.history_ref, "no snapshot is recorded as its owner")
        await client.release(result.resume_token)
    assert OTHER_SAYS in json.dumps(await conversation(client, earlier.history_ref))


# --- a token's snapshot id, before anything is restored -----------------------------------------

BAD_REFS = {"empty": "", "null": None, "false": False, "zero": 0, "an object": {"a": 1}, "a list": ["x"], "a number": 12}


def provider_calls(desk):
    """A function giving the provider calls the desk's stand-in has seen since
    this was called: the SDK's operations (E2B), the server's requests
    (OpenSandbox)."""
    if desk.provider == "e2b":
        seen = []
        desk.sdk.before = lambda name, *detail: seen.append(name)
        return lambda: list(seen)
    start = len(desk.server.requests)
    return lambda: desk.server.requests[start:]


@pytest.mark.parametrize("ref", BAD_REFS.values(), ids=BAD_REFS.keys())
async def test_a_token_whose_snapshot_id_is_no_text_restores_nothing(desk, scripted_agent, tmp_path, ref):
    from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig
    from mirel_computer_use.errors import ResumeError

    config = MirelComputerUseConfig(**desk.settings(), agent="scripted", local_artifact_dir=str(tmp_path / "artifacts"))
    client = MirelComputerUseClient(config)
    wire = json.dumps({"provider": desk.provider, "sandbox_ref": ref, "dimensions": [1920, 1080]})
    calls = provider_calls(desk)
    for resume in (lambda: client.run_once("go on", timeout=10, resume_from=wire), lambda: opened_session(client, wire)):
        with pytest.raises(ResumeError, match=r"^ResumeToken 'sandbox_ref' must be a non-empty snapshot id \(text\), got "):
            await resume()
    assert calls() == [] and desk.live() == []


async def opened_session(client, wire):
    async with client.session(resume_from=wire):
        pytest.fail("the block must not run")


@pytest.mark.parametrize("ref", BAD_REFS.values(), ids=BAD_REFS.keys())
async def test_a_provider_refuses_to_resume_from_no_snapshot_id(desk, ref):
    from mirel_computer_use.config import MirelComputerUseConfig
    from mirel_computer_use.errors import ResumeError
    from mirel_computer_use.registry import get_registry

    config = MirelComputerUseConfig(**desk.settings())
    sandbox = get_registry().resolve_sandbox(desk.provider, config)
    calls = provider_calls(desk)
    with pytest.raises(ResumeError, match=r" resume_from needs a snapshot id \(non-empty text\), got "):
        await sandbox.resume_from(ref)
    await sandbox.destroy()
    assert calls() == []
