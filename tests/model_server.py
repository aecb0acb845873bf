"""A scripted model API on loopback: Anthropic's Messages API, answered from a script.

The agent frameworks (cua-agent through litellm, gui-agents through the
anthropic SDK) post non-streaming requests to `{base_url}/v1/messages`. This
server records every request and answers each one with the next scripted
answer, so a test decides exactly what "the model" says and can check what
the framework sent. It runs in a thread of the test process on 127.0.0.1;
nothing leaves the machine.

Usage (the `model_server` fixture of conftest.py starts one per test and
points `ANTHROPIC_BASE_URL` / `ANTHROPIC_API_KEY` at it)::

    from model_server import message, text, click, type_text

    model_server.script(
        message(click(200, 150)),                 # one tool_use turn
        message(text("Typing now"), type_text("hello")),
        message(text("Done.")),                   # text only: end_turn
    )
    ... run the agent ...
    req = model_server.requests[1]
    assert "hello" not in req.texts()

Answers
    `message(*blocks, usage=(in, out), stop_reason=None, model=None)` builds
    a 200 Messages-API answer. `stop_reason` defaults to "tool_use" when a
    block is a tool_use, else "end_turn"; `model` defaults to the request's.
    Blocks: `text(s)`, `tool_use(input, name="computer")`, and the computer
    tool's actions `screenshot()`, `click(x, y, button="left")`,
    `double_click`, `move`, `type_text`, `key("ctrl+s")`,
    `scroll(x, y, direction, amount)`, `drag((x1, y1), (x2, y2))`, `wait()`.
    `response(*items, usage=(in, out), model=None)` builds a 200 answer of
    OpenAI's Responses API (`POST /v1/responses`, the framework's loop for
    OpenAI computer-use models) from `computer_call(action)` and
    `output_text(s)` items; point `OPENAI_BASE_URL` at `base_url + "/v1"`.
    `error(status, message, kind=...)` answers an Anthropic error body with
    `x-should-retry: false`. An `Answer(status, body, headers)` can be
    given directly; a plain dict is a 200 JSON body. A callable answer is
    called in the server's thread with the `Request` and returns one of the
    above; it may block (for example on a `threading.Event`) to hold the
    response while the test does something else.
    `DROP` closes the connection without answering (the client sees the
    peer go away); `NEVER` holds the connection open without answering
    until the server closes, then drops it (a model that never answers).

Scripts
    `script(*answers)` queues answers for every request; `script(*answers,
    when=predicate)` queues them for the requests the predicate (given the
    `Request`) accepts. A request is matched against the `when` queues in the
    order they were first scripted; one that no predicate accepts takes the
    plain queue. When its queue is empty the `fallback` answers (by default
    a 500 error saying the script is exhausted) and the request is listed in
    `unanswered`. `pending()` counts the answers not yet used.

Requests
    `requests` lists every request (any method and path) in arrival order as
    `Request` objects: `method`, `path`, `headers` (lower-case names), `raw`
    bytes, `body` (parsed JSON or None), and helpers `model`, `system`,
    `messages`, `texts(role=None)`, `tool_results()`, `images()`, and
    `input` (the items of a Responses-API request).
    `wait_for(n)` blocks until n requests arrived; `await arrived(n)` is its
    asyncio form.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

HOST = "127.0.0.1"

# The variables that keep litellm and cua-agent on this machine. litellm reads
# the first two when it is imported, so they are set for the whole test run.
OFFLINE_ENV = {
    "LITELLM_LOCAL_MODEL_COST_MAP": "True",
    "LITELLM_LOCAL_ANTHROPIC_BETA_HEADERS": "True",
    "CUA_TELEMETRY_ENABLED": "false",
    "NO_PROXY": "127.0.0.1,localhost",
    "no_proxy": "127.0.0.1,localhost",
}

DUMMY_KEY = "test-key-not-a-secret"


# --- answers -------------------------------------------------------------------


@dataclass
class Answer:
    status: int = 200
    body: Any = None  # dict/list (sent as JSON), bytes or str
    headers: dict[str, str] = field(default_factory=dict)


class _NoAnswer:
    """An answer that is no HTTP response at all."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


DROP = _NoAnswer("DROP")
NEVER = _NoAnswer("NEVER")

_ids = itertools.count(1)
_msg_ids = itertools.count(1)


def text(s: str) -> dict:
    return {"type": "text", "text": s}


def tool_use(input: dict, *, name: str = "computer", id: str | None = None) -> dict:
    # litellm rewrites ids outside [a-zA-Z0-9_-]; generated ones already fit.
    return {"type": "tool_use", "id": id or f"toolu_{next(_ids):04d}", "name": name, "input": input}


def screenshot() -> dict:
    return tool_use({"action": "screenshot"})


def click(x: int, y: int, *, button: str = "left") -> dict:
    return tool_use({"action": f"{button}_click", "coordinate": [x, y]})


def double_click(x: int, y: int) -> dict:
    return tool_use({"action": "double_click", "coordinate": [x, y]})


def move(x: int, y: int) -> dict:
    return tool_use({"action": "mouse_move", "coordinate": [x, y]})


def type_text(s: str) -> dict:
    return tool_use({"action": "type", "text": s})


def key(combo: str) -> dict:
    return tool_use({"action": "key", "text": combo})


def scroll(x: int, y: int, direction: str, amount: int) -> dict:
    return tool_use(
        {"action": "scroll", "coordinate": [x, y], "scroll_direction": direction, "scroll_amount": amount}
    )


def drag(start: tuple[int, int], end: tuple[int, int]) -> dict:
    return tool_use({"action": "left_click_drag", "start_coordinate": list(start), "end_coordinate": list(end)})


def wait() -> dict:
    return tool_use({"action": "wait"})


def message(
    *blocks: dict,
    usage: tuple[int, int] = (10, 5),
    stop_reason: str | None = None,
    model: str | None = None,
) -> Callable[["Request"], Answer]:
    """A Messages-API answer holding `blocks`; never script an empty one."""
    if not blocks:
        raise ValueError("a model answer needs at least one content block")
    if stop_reason is None:
        stop_reason = "tool_use" if any(b.get("type") == "tool_use" for b in blocks) else "end_turn"

    def build(req: Request) -> Answer:
        return Answer(
            200,
            {
                "id": f"msg_{next(_msg_ids):04d}",
                "type": "message",
                "role": "assistant",
                "model": model or req.model or "claude-sonnet-4-6",
                "content": [dict(b) for b in blocks],
                "stop_reason": stop_reason,
                "stop_sequence": None,
                "usage": {
                    "input_tokens": usage[0],
                    "output_tokens": usage[1],
                    "cache_creation_input_tokens": 0,
                    "cache_read_input_tokens": 0,
                },
            },
        )

    return build


# --- OpenAI's Responses API (the framework's loop for OpenAI computer-use models) ---


def computer_call(action: dict, *, call_id: str | None = None) -> dict:
    """A Responses-API computer call; `action` holds "type" and its arguments
    (any names: the framework hands them on as they are)."""
    n = next(_ids)
    return {
        "type": "computer_call",
        "id": f"cu_{n:04d}",
        "call_id": call_id or f"call_{n:04d}",
        "action": dict(action),
        "pending_safety_checks": [],
        "status": "completed",
    }


def output_text(s: str) -> dict:
    """A Responses-API assistant message: a run ends on it."""
    return {
        "type": "message",
        "id": f"msg_{next(_msg_ids):04d}",
        "role": "assistant",
        "status": "completed",
        "content": [{"type": "output_text", "text": s, "annotations": []}],
    }


def response(*items: dict, usage: tuple[int, int] = (10, 5), model: str | None = None) -> Callable[["Request"], Answer]:
    """A Responses-API answer (`POST /v1/responses`) holding `items`."""
    if not items:
        raise ValueError("a model answer needs at least one output item")

    def build(req: Request) -> Answer:
        return Answer(
            200,
            {
                "id": f"resp_{next(_msg_ids):04d}",
                "object": "response",
                "created_at": int(time.time()),
                "status": "completed",
                "model": model or req.model or "computer-use-preview",
                "output": [dict(i) for i in items],
                "parallel_tool_calls": True,
                "tool_choice": "auto",
                "tools": [],
                "usage": {
                    "input_tokens": usage[0],
                    "output_tokens": usage[1],
                    "total_tokens": usage[0] + usage[1],
                    "input_tokens_details": {"cached_tokens": 0},
                    "output_tokens_details": {"reasoning_tokens": 0},
                },
            },
        )

    return build


def error(status: int, message: str = "scripted error", *, kind: str = "api_error") -> Answer:
    """An Anthropic error body; `x-should-retry: false` keeps SDKs from waiting to retry."""
    return Answer(
        status,
        {"type": "error", "error": {"type": kind, "message": message}},
        {"x-should-retry": "false"},
    )


# --- requests ------------------------------------------------------------------


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]
    raw: bytes
    body: Any

    @property
    def model(self) -> str | None:
        return self.body.get("model") if isinstance(self.body, dict) else None

    @property
    def messages(self) -> list[dict]:
        return list(self.body.get("messages") or []) if isinstance(self.body, dict) else []

    @property
    def input(self) -> list[dict]:
        """The conversation items of a Responses-API request."""
        items = self.body.get("input") if isinstance(self.body, dict) else None
        return list(items) if isinstance(items, list) else []

    @property
    def system(self) -> str:
        """The system prompt as one text ('' when none)."""
        system = self.body.get("system") if isinstance(self.body, dict) else None
        if isinstance(system, str):
            return system
        return "\n".join(b.get("text", "") for b in system or [] if isinstance(b, dict))

    def texts(self, role: str | None = None) -> list[str]:
        """Every text of the conversation, in order: string contents, text
        blocks, and the text blocks inside tool results; `role` filters."""
        out: list[str] = []

        def collect(content: Any) -> None:
            if isinstance(content, str):
                out.append(content)
                return
            for block in content or []:
                if not isinstance(block, dict):
                    continue
                if block.get("type") == "text":
                    out.append(block.get("text", ""))
                elif block.get("type") == "tool_result":
                    collect(block.get("content"))

        for msg in self.messages:
            if role is None or msg.get("role") == role:
                collect(msg.get("content"))
        return out

    def tool_results(self) -> list[dict]:
        return [
            block
            for msg in self.messages
            if isinstance(msg.get("content"), list)
            for block in msg["content"]
            if isinstance(block, dict) and block.get("type") == "tool_result"
        ]

    def images(self) -> list[dict]:
        """Every image block, also those inside tool results."""
        found: list[dict] = []

        def collect(content: Any) -> None:
            for block in content if isinstance(content, list) else []:
                if isinstance(block, dict):
                    if block.get("type") == "image":
                        found.append(block)
                    elif block.get("type") == "tool_result":
                        collect(block.get("content"))

        for msg in self.messages:
            collect(msg.get("content"))
        return found


# --- server --------------------------------------------------------------------


class ModelServer:
    """The scripted model API on 127.0.0.1 (see the module's documentation)."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self.unanswered: list[Request] = []
        self.fallback: Any = lambda req: error(500, f"model script exhausted at {req.method} {req.path}")
        self._queue: list[Any] = []
        self._when: list[tuple[Callable[[Request], bool], list[Any]]] = []
        self._lock = threading.Condition()
        self._closing = threading.Event()  # releases the requests held by NEVER
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # script ----------------------------------------------------------------

    def script(self, *answers: Any, when: Callable[[Request], bool] | None = None) -> "ModelServer":
        with self._lock:
            if when is None:
                self._queue.extend(answers)
            else:
                for predicate, queue in self._when:
                    if predicate is when:
                        queue.extend(answers)
                        break
                else:
                    self._when.append((when, list(answers)))
        return self

    def pending(self) -> int:
        with self._lock:
            return len(self._queue) + sum(len(q) for _, q in self._when)

    def _record(self, req: Request) -> None:
        with self._lock:
            self.requests.append(req)
            self._lock.notify_all()

    def _next_answer(self, req: Request) -> Any:
        self._record(req)
        with self._lock:
            for predicate, queue in self._when:
                if predicate(req):
                    break
            else:
                queue = self._queue
            if queue:
                return queue.pop(0)
            self.unanswered.append(req)
            return self.fallback

    # waiting -----------------------------------------------------------------

    def wait_for(self, n: int, timeout: float = 10.0) -> list[Request]:
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.requests) >= n, timeout):
                raise TimeoutError(f"{len(self.requests)} model requests arrived, expected {n}")
            return list(self.requests)

    async def arrived(self, n: int, timeout: float = 10.0) -> list[Request]:
        deadline = time.monotonic() + timeout
        while len(self.requests) < n:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{len(self.requests)} model requests arrived, expected {n}")
            await asyncio.sleep(0.01)
        return list(self.requests)

    # lifecycle ---------------------------------------------------------------

    @property
    def base_url(self) -> str:
        """Bare origin, no trailing slash and no /v1: clients append /v1/messages."""
        assert self._server is not None, "server not started"
        return f"http://{HOST}:{self._server.server_address[1]}"

    def start(self) -> "ModelServer":
        server = ThreadingHTTPServer((HOST, 0), _handler_for(self))
        server.daemon_threads = True
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, name="model-server", daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        if self._server is None:
            return
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        self._server = None

    def __enter__(self) -> "ModelServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _resolve(answer: Any, req: Request) -> Answer | _NoAnswer:
    while callable(answer):
        answer = answer(req)
    if isinstance(answer, (Answer, _NoAnswer)):
        return answer
    return Answer(200, answer)


def _handler_for(owner: ModelServer) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        # One request per connection: no handler thread lingers on an idle
        # keep-alive socket after the server is closed.
        protocol_version = "HTTP/1.0"

        def log_message(self, *args: Any) -> None:
            pass

        def _serve(self) -> None:
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            req = Request(
                self.command,
                self.path,
                {k.lower(): v for k, v in self.headers.items()},
                raw,
                body,
            )
            if isinstance(body, dict) and body.get("stream"):
                owner._record(req)  # a stream is never scripted: keep the script for the next request
                answer = error(400, "the scripted model server does not stream", kind="invalid_request_error")
            else:
                try:
                    answer = _resolve(owner._next_answer(req), req)
                except Exception as exc:  # a broken scripted callable must still answer
                    answer = error(500, f"scripted answer raised {exc!r}")
            if answer is NEVER:
                owner._closing.wait()
            if isinstance(answer, _NoAnswer):
                self.close_connection = True
                return
            payload = answer.body
            content_type = "application/json"
            if isinstance(payload, (bytes, bytearray)):
                data, content_type = bytes(payload), "application/octet-stream"
            elif isinstance(payload, str):
                data, content_type = payload.encode(), "text/plain; charset=utf-8"
            else:
                data = json.dumps(payload).encode()
            try:
                self.send_response(answer.status)
                headers = {"content-type": content_type, "request-id": f"req_{len(owner.requests):04d}", **answer.headers}
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("content-length", str(len(data)))
                self.send_header("connection", "close")
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up on this request (a cancelled run)

        do_POST = do_GET = do_PUT = do_DELETE = _serve

    return Handler
