"""litellm's process-wide logging worker, as the user's own litellm calls
see it around the CUA agent's runs.

The agent runs its model calls' logging on the loop of each call while runs
are under way; the user's own calls, with their own async success
callbacks, go to the same local model server (tests/model_server.py).
"""

import asyncio
import gc
import json
import pathlib

import pytest

from cua_run import Run, make_config
from model_server import message, text

from mirel_computer_use.agent import cua
from mirel_computer_use.agent.cua import CUAAgent

MODEL = "anthropic/claude-sonnet-4-6"

AFTER_A_RUN = """
import asyncio, gc, json, os, sys
sys.path.insert(0, TESTS)
from model_server import DUMMY_KEY, OFFLINE_ENV, ModelServer, click, message, text
os.environ.update(OFFLINE_ENV)
os.environ.pop("ANTHROPIC_API_BASE", None)
server = ModelServer().__enter__()
os.environ["ANTHROPIC_BASE_URL"] = server.base_url
os.environ["ANTHROPIC_API_KEY"] = DUMMY_KEY

from cua_run import Run, make_config
from mirel_computer_use.agent.cua import CUAAgent
import litellm
from litellm.integrations.custom_logger import CustomLogger
from litellm.litellm_core_utils import logging_worker

original = logging_worker.GLOBAL_LOGGING_WORKER

async def started():
    run = Run(CUAAgent(make_config())).start()
    while not server.requests:
        await asyncio.sleep(0.01)
    return run

server.script(message(click(1, 1)), message(text("Done.")))
{ending}

logged = []

class Counter(CustomLogger):
    async def async_log_success_event(self, kwargs, response_obj, start_time, end_time):
        await asyncio.sleep(0)
        logged.append(response_obj.id)

litellm.callbacks = [Counter()]

def ask():
    return litellm.acompletion(model={model!r}, messages=[{{"role": "user", "content": "hi"}}])

async def user_calls():
    for _ in range(5):
        await ask()
    await logging_worker.GLOBAL_LOGGING_WORKER.flush()

server.script(*[message(text("ok"))] * 35)
asyncio.run(user_calls())
flushed = len(logged)

def live_tasks():
    gc.collect()
    return sum(isinstance(o, asyncio.Task) for o in gc.get_objects())

rounds = []
for _ in range(3):
    for _ in range(10):
        loop = asyncio.new_event_loop()
        loop.run_until_complete(ask())
        loop.close()
    rounds.append(live_tasks())
print(json.dumps({{"restored": logging_worker.GLOBAL_LOGGING_WORKER is original, "flushed": flushed, "rounds": rounds}}))
server.__exit__(None, None, None)
"""

ENDINGS = {
    "completed": """\
async def agent_run():
    await Run(CUAAgent(make_config())).finish()
asyncio.run(agent_run())""",
    "cancelled": """\
async def agent_run():
    run = await started()
    run.task.cancel()
    await asyncio.gather(run.task, return_exceptions=True)
asyncio.run(agent_run())""",
    # A loop driven by hand, closed with the run under way: the run never
    # ends, and stays referenced (so never collected either).
    "loop closed": """\
loop = asyncio.new_event_loop()
left = loop.run_until_complete(started())
loop.close()""",
}


@pytest.mark.timeout(180)
@pytest.mark.parametrize("ending", ENDINGS)
def test_after_a_run_litellm_logs_the_users_calls_as_it_would_without_the_sdk(run_python, ending):
    code = AFTER_A_RUN.format(ending=ENDINGS[ending], model=MODEL)
    proc = run_python(code, setup=f"TESTS = {str(pathlib.Path(__file__).parent)!r}\n")
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["restored"] is True
    assert seen["flushed"] == 5
    # Loops driven by hand and closed leave nothing behind, round after round.
    assert seen["rounds"][-1] <= seen["rounds"][0], seen


@pytest.fixture
def user_callbacks(monkeypatch):
    """The user's async success callback on litellm: the ids it logged."""
    import litellm
    from litellm.integrations.custom_logger import CustomLogger

    logged = []

    class Counter(CustomLogger):
        async def async_log_success_event(self, kwargs, response_obj, start_time, end_time):
            await asyncio.sleep(0)
            logged.append(response_obj.id)

    monkeypatch.setattr(litellm, "callbacks", [Counter()])
    return logged


async def test_during_a_run_flush_waits_for_the_users_callbacks(model_server, user_callbacks):
    import litellm
    from litellm.litellm_core_utils import logging_worker

    from test_cua_agent import held_answer

    original = logging_worker.GLOBAL_LOGGING_WORKER
    hold, gate = held_answer(message(text("Done.")))
    model_server.script(hold, *[message(text("ok"))] * 5)
    run = Run(CUAAgent(make_config())).start()
    try:
        await model_server.arrived(1)
        for _ in range(5):
            await litellm.acompletion(model=MODEL, messages=[{"role": "user", "content": "hi"}])
        in_place = logging_worker.GLOBAL_LOGGING_WORKER
        await in_place.flush()
        assert len(user_callbacks) == 5
    finally:
        gate.set()
    await run.finish()
    assert in_place is not original
    assert logging_worker.GLOBAL_LOGGING_WORKER is original


async def never_done(ended):
    try:
        await asyncio.Event().wait()
    finally:
        ended.append(True)


def test_the_tasks_of_closed_loops_are_let_go():
    from litellm.litellm_core_utils.logging_worker import LoggingWorker

    worker = cua._LoopLoggingWorker(LoggingWorker())
    ended = []

    async def one_call():
        worker.ensure_initialized_and_enqueue(never_done(ended))
        await asyncio.sleep(0)  # the logging coroutine has started

    def live_tasks():
        gc.collect()
        return sum(isinstance(o, asyncio.Task) for o in gc.get_objects())

    rounds = []
    for _ in range(3):
        for _ in range(5):
            loop = asyncio.new_event_loop()
            loop.run_until_complete(one_call())
            loop.close()
        rounds.append(live_tasks())
    assert rounds[-1] <= rounds[0], rounds
    # What a closed loop left half run was closed when it was let go.
    assert len(ended) >= 10


async def test_stop_cancels_the_logging_of_the_callers_loop():
    from litellm.litellm_core_utils.logging_worker import LoggingWorker

    worker = cua._LoopLoggingWorker(LoggingWorker())
    ended = []
    worker.ensure_initialized_and_enqueue(never_done(ended))
    await asyncio.sleep(0)
    await asyncio.wait_for(worker.stop(), 5)
    assert ended == [True]
    await asyncio.wait_for(worker.flush(), 5)  # nothing left to wait for
