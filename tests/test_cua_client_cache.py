"""litellm's cached model clients once the event loop of a CUA run has ended.

litellm keeps its async HTTP clients in one process-wide cache
(`litellm.in_memory_llm_clients_cache`), each under a key that ends with the
id of the loop that made it, and a client holds on to its loop. A service
that gives every request a loop of its own (`asyncio.run`, `run_sync`) would
keep up to 200 closed loops and their clients alive there. The runs go
through the public client to the scripted model API on 127.0.0.1
(tests/model_server.py); a loop that is still running, and an entry tied to
no loop, keep what they cached.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import threading
import weakref

import pytest
from model_server import message, text
from runtime_kit import ScriptedSandbox
from session_kit import layer2_config

from mirel_computer_use import MirelComputerUseClient

pytest.importorskip("cua_agent", reason="needs cua-agent")

MODEL = "anthropic/claude-sonnet-4-6"
PROMPT = "Open the settings menu"
RUNS = 3


class LoopSandbox(ScriptedSandbox):
    """The scripted desktop, noting the loop of each run that provisions it."""

    loops: list = []

    async def provision(self):
        self.loops.append(weakref.ref(asyncio.get_running_loop()))
        await super().provision()


@pytest.fixture
def run_loops(scripted_sandbox, fake_recorder, memory_stores):
    """Registers sandbox "loops" (a LoopSandbox); returns the weak references
    to the loops of the runs that provisioned one."""
    from mirel_computer_use.registry import register_sandbox

    loops = []
    sandbox_class = type("LoopSandbox", (LoopSandbox,), {"loops": loops})
    register_sandbox("loops", lambda config: sandbox_class(config, scripted_sandbox))
    return loops


@pytest.fixture
def live_loop():
    """An event loop running in a thread of its own for the whole test."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop

    async def cancel_the_rest():  # litellm's own logging worker among them
        rest = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in rest:
            task.cancel()
        await asyncio.gather(*rest, return_exceptions=True)

    asyncio.run_coroutine_threadsafe(cancel_the_rest(), loop).result(60)
    loop.call_soon_threadsafe(loop.stop)
    thread.join()
    loop.run_until_complete(loop.shutdown_asyncgens())
    loop.close()


def keyed_to(cache, loop_id):
    return sorted(key for key in list(cache.cache_dict) if key.endswith(f"-{loop_id}"))


def in_asyncio_run(client):
    async def one():
        return [await client.run_once(PROMPT, timeout=60)]

    return asyncio.run(one())


def two_at_once_in_asyncio_run(client):
    async def two():
        return await asyncio.gather(client.run_once(PROMPT, timeout=60), client.run_once(PROMPT, timeout=60))

    return asyncio.run(two())


def in_run_sync(client):
    return [client.run_sync(PROMPT, timeout=60)]


# How the runs get event loops of their own: the calls, and how many runs
# share each loop.
RUNNERS = {
    "asyncio.run": (in_asyncio_run, 1),
    "two runs at once in asyncio.run": (two_at_once_in_asyncio_run, 2),
    "run_sync": (in_run_sync, 1),
}


@pytest.mark.parametrize("runner", RUNNERS)
def test_a_runs_loop_leaves_litellms_client_cache_with_its_end(model_server, run_loops, live_loop, caplog, runner):
    import litellm

    call, runs_per_loop = RUNNERS[runner]

    model_server.fallback = lambda req: message(text("Done."))
    cache = litellm.in_memory_llm_clients_cache

    async def users_call():
        await litellm.acompletion(model=MODEL, messages=[{"role": "user", "content": "hi"}])

    asyncio.run_coroutine_threadsafe(users_call(), live_loop).result(60)
    of_live_loop = {key: cache.cache_dict[key] for key in keyed_to(cache, id(live_loop))}
    assert of_live_loop, "the live loop's call cached no client"
    unkeyed = object()
    cache.set_cache("mrcu-tests-no-loop", unkeyed)  # no loop runs in this thread
    try:
        client = MirelComputerUseClient(layer2_config(sandbox="loops", agent="cua", model=MODEL))
        for _ in range(RUNS):
            assert [result.status for result in call(client)] == ["COMPLETED"] * runs_per_loop
        assert len(run_loops) == RUNS * runs_per_loop
        # A loop not freed yet is closed, and no key of the cache names it.
        ended = [loop for loop in (ref() for ref in run_loops) if loop is not None]
        assert all(loop.is_closed() for loop in ended)
        assert [keyed_to(cache, id(loop)) for loop in ended] == [[]] * len(ended)
        del ended
        with caplog.at_level(logging.ERROR, logger="asyncio"):
            gc.collect()
        # The clients were closed on their loop before it closed: an aiohttp
        # session collected unclosed says so through its loop.
        assert [r.getMessage() for r in caplog.records if "nclosed" in r.getMessage()] == []
        assert [ref for ref in run_loops if ref() is not None] == []
        # What the running loop and no loop at all cached stays.
        assert {key: cache.cache_dict.get(key) for key in of_live_loop} == of_live_loop
        assert cache.get_cache("mrcu-tests-no-loop") is unkeyed
    finally:
        cache.delete_cache("mrcu-tests-no-loop")
