"""The usage-recording Anthropic engine of the Agent-S agent.

The engine runs over the real anthropic SDK against the scripted model server
(tests/model_server.py); the counts it records are checked against the usage
numbers the server answered with, and prices against litellm's own table.
"""

import asyncio
import contextvars
import importlib.metadata
import sys

import pytest

pytest.importorskip("gui_agents.s3.core.mllm", reason="needs gui-agents (Python <= 3.12)")

from model_server import DROP, NEVER, error, message, text
from packaging.requirements import Requirement

from mirel_computer_use.agent import _model_calls as usage

PRICED = "claude-sonnet-4-6"  # in litellm's bundled price table
UNPRICED = "mrcu-test-unpriced-model"
MESSAGES = [
    {"role": "system", "content": [{"type": "text", "text": "You are a test."}]},
    {"role": "user", "content": [{"type": "text", "text": "hello"}]},
]


def thinking(thoughts):
    return {"type": "thinking", "thinking": thoughts, "signature": "sig"}


@pytest.fixture
def engine_class():
    usage.install()
    return usage._TrackingAnthropicEngine


@pytest.fixture
def accum():
    acc = usage._Accum()
    token = usage._current.set(acc)
    yield acc
    usage._current.reset(token)


def price(model, ti, to, cc=0, cr=0):
    litellm = pytest.importorskip("litellm")
    a, b = litellm.cost_per_token(
        model=model, prompt_tokens=ti, completion_tokens=to, cache_creation_input_tokens=cc, cache_read_input_tokens=cr
    )
    return float(a) + float(b)


def test_install_replaces_the_engine_the_library_creates_once(engine_class, monkeypatch):
    import gui_agents.s3.core.engine as engine
    import gui_agents.s3.core.mllm as mllm

    assert mllm.LMMEngineAnthropic is engine_class
    assert issubclass(engine_class, engine.LMMEngineAnthropic)
    agent = mllm.LMMAgent({"engine_type": "anthropic", "model": PRICED})
    assert type(agent.engine) is engine_class
    # A second install imports nothing and replaces nothing.
    for name in ("anthropic", "openai", "backoff", "gui_agents.s3.core.engine"):
        monkeypatch.setitem(sys.modules, name, None)
    usage.install()
    assert mllm.LMMEngineAnthropic is engine_class


@pytest.mark.parametrize(
    ("kwargs", "engine_temperature", "sent"),
    [
        ({}, None, {"max_tokens": 4096, "temperature": 0.0}),
        ({"max_new_tokens": 0}, None, {"max_tokens": 4096, "temperature": 0.0}),
        ({"max_new_tokens": 300, "temperature": 0.7}, None, {"max_tokens": 300, "temperature": 0.7}),
        ({"temperature": None}, 1.0, {"max_tokens": 4096, "temperature": 1.0}),
        ({"temperature": 0.2, "top_k": 5}, 1.0, {"max_tokens": 4096, "temperature": 0.2, "top_k": 5}),
    ],
)
def test_generate_request_and_answer(engine_class, model_server, accum, kwargs, engine_temperature, sent):
    model_server.script(message(text("the answer"), usage=(120, 30)))
    engine = engine_class(model=PRICED, temperature=engine_temperature)
    assert engine.generate(MESSAGES, **kwargs) == "the answer"
    (req,) = model_server.requests
    assert req.system == "You are a test."
    assert req.messages == MESSAGES[1:]
    assert req.model == PRICED
    assert {k: req.body[k] for k in sent} == sent
    assert "thinking" not in req.body


def test_the_pinned_sdk_takes_the_temperature_the_library_engine_sends(model_server):
    # The library's own engine (not the recording one) passes `temperature`;
    # an SDK that refuses it turns every prediction into a silent wait.
    import gui_agents.s3.core.engine as engine

    model_server.script(message(text("fine")))
    original = engine.LMMEngineAnthropic(model=PRICED)
    assert original.generate(MESSAGES, temperature=0.0) == "fine"
    assert model_server.requests[0].body["temperature"] == 0.0


def test_installed_model_sdks_are_what_the_agents_extra_allows():
    # The checkout's declaration: a build run from its build directory is not
    # installed, and an installed copy may be older.
    import tomllib

    from checkout_kit import ROOT

    extra = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]["agents"]
    agents = {r.name: r for r in map(Requirement, extra)}
    for name in ("anthropic", "openai", "backoff"):
        assert name in agents, f"the agents extra declares {name}"
        assert agents[name].specifier.contains(importlib.metadata.version(name)), name


def test_thinking_engine(engine_class, model_server, accum):
    model_server.script(
        message(thinking("hmm"), text("second block"), usage=(50, 60)),
        message(text("only block"), usage=(5, 6)),
    )
    engine = engine_class(model=PRICED, thinking=True, temperature=0.5)
    assert engine.generate(MESSAGES, max_new_tokens=10) == "second block"
    assert engine.generate(MESSAGES) == "only block"
    for req in model_server.requests:
        assert req.body["max_tokens"] == 8192
        assert req.body["thinking"] == {"type": "enabled", "budget_tokens": 4096}
        assert "temperature" not in req.body
    assert (accum.tokens_in, accum.tokens_out) == (55, 66)


@pytest.mark.parametrize(
    ("blocks", "expected"),
    [
        ((thinking("abc"), text("ok")), "<thoughts>\nabc\n</thoughts>\n\n<answer>\nok\n</answer>\n"),
        ((text("ok"),), "<thoughts>\n\n</thoughts>\n\n<answer>\nok\n</answer>\n"),
    ],
)
def test_generate_with_thinking(engine_class, model_server, accum, blocks, expected):
    model_server.script(message(*blocks, usage=(9, 4)))
    engine = engine_class(model=PRICED)  # thinking is used whatever the engine says
    assert engine.generate_with_thinking(MESSAGES, temperature=0.9, max_new_tokens=5) == expected
    body = model_server.requests[0].body
    assert body["max_tokens"] == 8192 and "temperature" not in body
    assert (accum.tokens_in, accum.tokens_out) == (9, 4)


def test_usage_and_cost_add_up_over_calls(engine_class, model_server, accum):
    answers = [(1000, 200, 30, 40), (10, 5, 0, 0)]
    for ti, to, cc, cr in answers:
        answer = message(text("x"), usage=(ti, to))
        model_server.script(lambda req, a=answer, cc=cc, cr=cr: _with_cache(a(req), cc, cr))
    engine = engine_class(model=PRICED)
    engine.generate(MESSAGES)
    engine.generate(MESSAGES)
    assert (accum.tokens_in, accum.tokens_out, accum.cache_creation, accum.cache_read) == (1010, 205, 30, 40)
    assert accum.cost_known
    assert accum.cost == pytest.approx(sum(price(PRICED, *a) for a in answers))


def _with_cache(answer, cc, cr):
    answer.body["usage"]["cache_creation_input_tokens"] = cc
    answer.body["usage"]["cache_read_input_tokens"] = cr
    return answer


def test_unpriced_model_counts_tokens_only(engine_class, model_server, accum):
    model_server.script(message(text("x"), usage=(7, 3)))
    engine_class(model=UNPRICED).generate(MESSAGES)
    assert (accum.tokens_in, accum.tokens_out, accum.cost, accum.cost_known) == (7, 3, 0.0, False)


def test_priced_then_unpriced_keeps_the_known_cost(engine_class, model_server, accum):
    model_server.script(message(text("x"), usage=(100, 10)), message(text("y"), usage=(100, 10)))
    engine_class(model=PRICED).generate(MESSAGES)
    engine_class(model=UNPRICED).generate(MESSAGES)
    assert accum.cost == pytest.approx(price(PRICED, 100, 10))
    assert accum.cost_known and accum.tokens_in == 200


def test_without_an_accumulator_the_call_is_answered_and_nothing_recorded(engine_class, model_server):
    model_server.script(message(text("free"), usage=(5, 5)))
    assert usage._current.get() is None
    assert engine_class(model=PRICED).generate(MESSAGES) == "free"


def test_each_context_records_into_its_own_accumulator(engine_class, model_server):
    # Two tasks predicting at once on pool threads, each in its own context.
    model_server.script(*(message(text("x"), usage=(1, 1)) for _ in range(5)))
    model_server.script(*(message(text("y"), usage=(100, 100)) for _ in range(5)), when=lambda r: r.model == "claude-haiku-4-5")

    async def task(model, calls):
        acc = usage._Accum()
        usage._current.set(acc)
        ctx = contextvars.copy_context()
        engine = engine_class(model=model)
        loop = asyncio.get_running_loop()
        for _ in range(calls):
            await loop.run_in_executor(None, ctx.run, engine.generate, MESSAGES)
        return acc

    async def both():
        return await asyncio.gather(task(PRICED, 5), task("claude-haiku-4-5", 5))

    a, b = asyncio.run(both())
    assert (a.tokens_in, b.tokens_in) == (5, 500)


@pytest.mark.parametrize(
    ("response_usage", "expected"),
    [
        ("absent", (0, 0, 0, 0)),
        (None, (0, 0, 0, 0)),
        ({"input_tokens": 3, "output_tokens": 2, "cache_creation_input_tokens": 1, "cache_read_input_tokens": None}, (3, 2, 1, 0)),
        ({"input_tokens": 3}, (3, 0, 0, 0)),
    ],
)
def test_record_reads_what_usage_there_is(accum, response_usage, expected):
    from types import SimpleNamespace

    response = SimpleNamespace() if response_usage == "absent" else SimpleNamespace(usage=response_usage)
    if isinstance(response_usage, dict):
        response.usage = SimpleNamespace(**response_usage)
    usage._record(UNPRICED, response)
    assert (accum.tokens_in, accum.tokens_out, accum.cache_creation, accum.cache_read) == expected


@pytest.mark.parametrize(
    ("model", "counts", "expect_price"),
    [(PRICED, (1000, 100, 0, 0), True), (UNPRICED, (1, 1, 0, 0), False), (PRICED, ("many", 1, 0, 0), False)],
)
def test_compute_cost(model, counts, expect_price):
    cost = usage._compute_cost(model, *counts)
    if expect_price:
        assert cost == pytest.approx(price(model, *counts))
        assert type(cost) is float
    else:
        assert cost is None


def test_key_resolution_and_client_reuse(engine_class, model_server, monkeypatch, accum):
    model_server.script(*(message(text("x")) for _ in range(4)))
    monkeypatch.setenv("ANTHROPIC_API_KEY", "env-key")
    own = engine_class(model=PRICED, api_key="own-key")
    own.generate(MESSAGES)
    from_env = engine_class(model=PRICED)
    from_env.generate(MESSAGES)
    first_client = from_env.llm_client
    from_env.generate(MESSAGES)
    assert from_env.llm_client is first_client
    monkeypatch.setenv("ANTHROPIC_API_KEY", "rotated-key")
    from_env.generate(MESSAGES)
    assert from_env.llm_client is not first_client
    assert [r.headers.get("x-api-key") for r in model_server.requests] == ["own-key", "env-key", "env-key", "rotated-key"]


def test_missing_key_fails_before_any_request(engine_class, model_server, monkeypatch):
    monkeypatch.delenv("ANTHROPIC_API_KEY")
    with pytest.raises(ValueError, match="^ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment variable.$"):
        engine_class(model=PRICED).generate(MESSAGES)
    assert model_server.requests == []


def test_empty_key_from_the_environment_goes_to_the_sdk(engine_class, model_server, monkeypatch):
    # Only a missing key is refused here; the SDK itself refuses an empty one.
    monkeypatch.setenv("ANTHROPIC_API_KEY", "")
    with pytest.raises(TypeError, match="authentication"):
        engine_class(model=PRICED).generate(MESSAGES)
    assert model_server.requests == []


@pytest.mark.parametrize(
    ("answer", "raised", "requests"),
    [
        (error(429, "slow down", kind="rate_limit_error"), "RateLimitError", 1),
        (error(500, "boom"), "InternalServerError", 1),
        # The SDK's own two retries of a lost connection, and nothing more.
        (DROP, "APIConnectionError", 3),
    ],
    ids=["429", "500", "dropped"],
)
def test_a_failed_call_is_not_retried_by_the_engine(engine_class, model_server, accum, answer, raised, requests):
    # The library repeats a failed call itself: a retry loop of the engine's
    # own on top of it only made a failing model slower to notice.
    import anthropic

    model_server.fallback = answer
    with pytest.raises(getattr(anthropic, raised)):
        engine_class(model=PRICED).generate(MESSAGES)
    assert len(model_server.requests) == requests
    assert accum.tokens_in == 0


# --- the model calls of a run ------------------------------------------------------


async def call_in_run(engine, calls, *, accum=None):
    """engine.generate in a thread whose context holds `calls` (and `accum`),
    as a run's prediction thread does."""
    usage._calls.set(calls)
    if accum is not None:
        usage._current.set(accum)
    return await asyncio.to_thread(contextvars.copy_context().run, engine.generate, MESSAGES)


@pytest.mark.parametrize(
    ("answer", "fatal"),
    [
        (error(401, "invalid x-api-key", kind="authentication_error"), "AuthenticationError"),
        (error(403, "no access to this model", kind="permission_error"), "PermissionDeniedError"),
        (error(429, "slow down", kind="rate_limit_error"), None),
        (error(500, "boom"), None),
    ],
    ids=["401", "403", "429", "500"],
)
async def test_a_refused_key_ends_the_runs_calls(engine_class, model_server, answer, fatal):
    import anthropic

    model_server.fallback = answer
    calls = usage._ModelCalls(asyncio.get_running_loop())
    engine = engine_class(model=PRICED)
    if fatal:
        # At once, through the library's own retry loops (they catch Exception).
        with pytest.raises(usage._RunEnded):
            await call_in_run(engine, calls)
        assert type(calls.fatal).__name__ == fatal and calls.fatal is calls.last_error
        assert calls.ended
        with pytest.raises(usage._RunEnded):
            await call_in_run(engine, calls)
        assert len(model_server.requests) == 1, "no call once the key was refused"
    else:
        for _ in range(2):
            with pytest.raises(anthropic.APIStatusError):
                await call_in_run(engine, calls)
        assert calls.fatal is None and not calls.ended
        assert len(model_server.requests) == 2
    assert (calls.calls, calls.failures) == ((1, 1) if fatal else (2, 2))
    assert calls.last_error is not None


async def test_a_missing_key_ends_the_runs_calls_without_a_request(engine_class, model_server, monkeypatch):
    monkeypatch.delenv("ANTHROPIC_API_KEY")
    calls = usage._ModelCalls(asyncio.get_running_loop())
    with pytest.raises(usage._RunEnded):
        await call_in_run(engine_class(model=PRICED), calls)
    assert str(calls.fatal) == "ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment variable."
    assert model_server.requests == []


async def test_the_runs_calls_are_answered_counted_and_recorded(engine_class, model_server):
    model_server.script(message(text("one"), usage=(7, 3)), message(text("two"), usage=(5, 1)))
    calls, acc = usage._ModelCalls(asyncio.get_running_loop()), usage._Accum()
    engine = engine_class(model=PRICED)
    assert [await call_in_run(engine, calls, accum=acc) for _ in range(2)] == ["one", "two"]
    assert (calls.calls, calls.failures, calls.last_error) == (2, 0, None)
    assert (acc.tokens_in, acc.tokens_out) == (12, 4)
    await calls.aclose()
    assert calls._clients == {}


async def test_closing_ends_the_call_under_way_and_refuses_the_next(engine_class, model_server):
    # A model that never answers holds no thread once the run has ended.
    model_server.fallback = NEVER
    calls = usage._ModelCalls(asyncio.get_running_loop())
    waiting = asyncio.ensure_future(call_in_run(engine_class(model=PRICED), calls))
    await model_server.arrived(1)
    await calls.aclose()
    # The model never answers: only the close can end the call (the limit
    # guards against a hang).
    with pytest.raises(usage._RunEnded):
        await asyncio.wait_for(waiting, 30)
    with pytest.raises(usage._RunEnded):
        await call_in_run(engine_class(model=PRICED), calls)
    assert len(model_server.requests) == 1 and calls.fatal is None


@pytest.mark.parametrize("blocked", ["backoff", "anthropic", "openai", "gui_agents.s3.core.engine"])
def test_failed_install_replaces_nothing_and_can_be_tried_again(run_python, blocked):
    run_python(
        f"""
        import importlib, sys
        from mirel_computer_use.agent import _model_calls as usage
        try:
            usage.install()
        except ImportError:
            pass
        else:
            raise SystemExit("install should fail without {blocked}")
        assert usage._INSTALLED is False
        del sys.modules[{blocked!r}]
        usage.install()
        assert usage._INSTALLED is True
        import gui_agents.s3.core.mllm as mllm
        assert mllm.LMMEngineAnthropic is usage._TrackingAnthropicEngine
        """,
        block=[blocked],
    )
