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

E2B runs over the desktop-backed fake SDK (tests/e2b_fakes.py), whose
snapshot listing the provider asks; OpenSandbox over the stand-in server
(tests/opensandbox_server.py), whose snapshot lookup it asks."""
from __future__ import annotations

import datetime
import shutil
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable

import pytest
from runtime_kit import AgentStep

from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig, ResumeToken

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

    def close(self) -> None:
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
