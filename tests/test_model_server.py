"""The scripted model API that the agent tests run the real frameworks against."""

import asyncio
import http.client
import json
import threading
import time
import urllib.error
import urllib.request

import pytest

from model_server import DROP, NEVER, Answer, click, error, message, text, type_text


def post(server, body, path="/v1/messages", timeout=10):
    req = urllib.request.Request(
        server.base_url + path,
        data=json.dumps(body).encode(),
        headers={"content-type": "application/json", "x-api-key": "k"},
        method="POST",
    )
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as exc:
        return exc.code, json.loads(exc.read())


async def test_litellm_reads_the_scripted_answer_and_the_request_is_recorded(model_server):
    import litellm
    from litellm.litellm_core_utils import logging_worker

    model_server.script(message(text("Looking"), click(10, 20), usage=(123, 45)))
    response = await litellm.acompletion(
        model="anthropic/claude-sonnet-4-6",
        messages=[{"role": "user", "content": "open the menu"}],
        num_retries=0,
    )
    # litellm queues the call's logging from a task of its own, for a worker
    # it starts then: a loop that ends before that worker's first step leaves
    # the logging queued, and litellm drops it, unawaited (a RuntimeWarning
    # in some later test), when a call on another loop rebinds the worker.
    await asyncio.sleep(0)  # one turn: litellm's queueing task, scheduled first, runs
    await logging_worker.GLOBAL_LOGGING_WORKER.flush()
    msg = response.choices[0].message
    assert msg.content == "Looking"
    call = msg.tool_calls[0]
    assert call.function.name == "computer"
    assert json.loads(call.function.arguments) == {"action": "left_click", "coordinate": [10, 20]}
    assert (response.usage.prompt_tokens, response.usage.completion_tokens) == (123, 45)

    [req] = model_server.requests
    assert (req.method, req.path, req.model) == ("POST", "/v1/messages", "claude-sonnet-4-6")
    assert req.headers["x-api-key"] == "test-key-not-a-secret"
    assert req.texts(role="user") == ["open the menu"]
    assert model_server.pending() == 0 and model_server.unanswered == []


@pytest.mark.parametrize("status, kind", [(429, "RateLimitError"), (500, "InternalServerError")])
async def test_scripted_http_errors_reach_litellm(model_server, status, kind):
    import litellm

    model_server.script(error(status, "slow down"))
    with pytest.raises(Exception) as info:
        await litellm.acompletion(
            model="anthropic/claude-sonnet-4-6", messages=[{"role": "user", "content": "x"}], num_retries=0
        )
    assert type(info.value).__name__ == kind
    assert "slow down" in str(info.value)


def test_when_queues_callables_and_the_exhausted_script(model_server):
    grounding = lambda req: req.system.startswith("You are a helpful assistant")  # noqa: E731
    held = threading.Event()

    def echo(req):
        held.wait(5)
        return message(text("echo: " + req.texts()[-1]))

    model_server.script(message(type_text("plan")), echo)
    model_server.script(message(text("(960, 540)")), when=grounding)
    held.set()

    status, body = post(model_server, {"model": "m", "system": "You are a helpful assistant.", "messages": []})
    assert (status, body["content"]) == (200, [{"type": "text", "text": "(960, 540)"}])
    assert body["stop_reason"] == "end_turn" and body["model"] == "m"
    status, body = post(model_server, {"model": "m", "messages": [{"role": "user", "content": "a"}]})
    assert body["content"][0]["input"] == {"action": "type", "text": "plan"} and body["stop_reason"] == "tool_use"
    status, body = post(model_server, {"model": "m", "messages": [{"role": "user", "content": [text("hi")]}]})
    assert body["content"] == [{"type": "text", "text": "echo: hi"}]

    # The grounding queue is empty: its next request is not served from the plain queue.
    model_server.script(message(text("not for grounding")))
    status, body = post(model_server, {"model": "m", "system": [text("You are a helpful assistant.")], "messages": []})
    assert status == 500 and "exhausted" in body["error"]["message"]
    assert [r.system for r in model_server.unanswered] == ["You are a helpful assistant."]
    assert model_server.pending() == 1


def test_answers_as_objects_and_the_stream_refusal(model_server):
    model_server.script(Answer(201, {"ok": True}, {"x-extra": "1"}), {"plain": "dict"}, {"kept": 1})
    assert post(model_server, {"messages": []}) == (201, {"ok": True})
    assert post(model_server, {"messages": []}, path="/v1/other") == (200, {"plain": "dict"})
    status, body = post(model_server, {"messages": [], "stream": True})
    assert status == 400 and "stream" in body["error"]["message"]
    assert [r.path for r in model_server.requests] == ["/v1/messages", "/v1/other", "/v1/messages"]
    assert model_server.pending() == 1  # the refused stream used no answer
    assert model_server.wait_for(3, timeout=0.1)
    with pytest.raises(TimeoutError):
        model_server.wait_for(4, timeout=0.05)


def test_answers_that_are_no_response(model_server):
    model_server.script(DROP, NEVER)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        post(model_server, {"model": "m", "messages": []})
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        post(model_server, {"model": "m", "messages": []}, timeout=0.5)
    assert time.monotonic() - started < 5
    assert len(model_server.requests) == 2 and model_server.pending() == 0
    # Closing the server lets go of the request it holds.
    model_server.close()
