import asyncio
import copy
import dataclasses
import datetime as dt
import gc
import inspect
import json
import pickle
import weakref

import pytest

import mirel_computer_use as mcu
from mirel_computer_use import types as t

UTC = dt.timezone.utc
NOW = dt.datetime(2024, 5, 1, 12, 0, tzinfo=UTC)
F = "<factory>"

# ---------------------------------------------------------------- enumerations

ENUMS = [
    (
        t.EventType,
        [
            "SANDBOX_READY",
            "TASK_STARTED",
            "STEP_COMPLETED",
            "TASK_COMPLETED",
            "TASK_FAILED",
            "TASK_CANCELLED",
            "TAKEOVER_STARTED",
            "TAKEOVER_RESUMED",
            "SCREENSHOT",
        ],
    ),
    (t.SessionState, ["PENDING", "STARTING", "RUNNING", "PAUSED", "COMPLETED", "FAILED", "CANCELLED"]),
    (t.TakeoverState, ["RUNNING", "PAUSED"]),
    (t.SandboxDisposition, ["DESTROY", "SNAPSHOT"]),
]
ENUM_IDS = [e.__name__ for e, _ in ENUMS]


def value_of(enum, name):
    return name.lower() if enum is t.SandboxDisposition else name


@pytest.mark.parametrize(("enum", "names"), ENUMS, ids=ENUM_IDS)
def test_enum_members_in_order(enum, names):
    assert [m.name for m in enum] == names
    assert [m.value for m in enum] == [value_of(enum, n) for n in names]
    assert enum.__module__ == "mirel_computer_use.types"
    assert enum.__qualname__ == enum.__name__


@pytest.mark.parametrize(("enum", "names"), ENUMS, ids=ENUM_IDS)
def test_enum_member_is_its_text(enum, names):
    for name in names:
        member = enum[name]
        text = value_of(enum, name)
        assert isinstance(member, str)
        assert member == text and text == member
        assert hash(member) == hash(text)
        assert enum(text) is member
        assert json.dumps({"k": member}) == json.dumps({"k": text})
        assert pickle.loads(pickle.dumps(member)) is member
        assert copy.deepcopy(member) is member


@pytest.mark.parametrize(("enum", "names"), ENUMS, ids=ENUM_IDS)
def test_enum_text_form_is_type_dot_member(enum, names):
    member = enum[names[-1]]
    shown = f"{enum.__name__}.{names[-1]}"
    assert str(member) == shown
    assert f"{member}" == shown
    assert "{}".format(member) == shown
    assert "%s" % member == shown
    assert format(member, ">40") == shown.rjust(40)
    assert f"{member:_^40}" == shown.center(40, "_")
    assert repr(member) == f"<{shown}: {value_of(enum, names[-1])!r}>"
    # The value is what a message that must show the text formats.
    assert f"{member.value}" == value_of(enum, names[-1])


@pytest.mark.parametrize(
    ("enum", "bad"),
    [(t.EventType, "task_failed"), (t.EventType, "UNKNOWN"), (t.SessionState, ""), (t.SandboxDisposition, "DESTROY")],
)
def test_enum_lookup_of_unknown_text_fails(enum, bad):
    with pytest.raises(ValueError, match=f"is not a valid {enum.__name__}"):
        enum(bad)


def test_event_built_with_plain_text_matches_member():
    event = t.TaskEvent("TASK_FAILED", "t1", NOW)
    assert event.event_type == t.EventType.TASK_FAILED
    assert type(event.event_type) is str  # stored as given
    custom = t.TaskEvent("SOMETHING_NEW", "t1", NOW)
    assert custom.event_type == "SOMETHING_NEW"
    with pytest.raises(ValueError):
        t.EventType(custom.event_type)


# --------------------------------------------------------------------- records

# Record class -> its fields in declaration order, with the default that the
# signature shows (inspect.Parameter.empty when required).
E = inspect.Parameter.empty
RECORDS = {
    t.TaskEvent: [
        ("event_type", E), ("task_id", E), ("timestamp", E), ("prompt", None), ("step_index", None),
        ("action", None), ("reasoning", None), ("message", None), ("screenshot_b64", None), ("result", None),
        ("error", None), ("stream_url", None), ("reason", None), ("tokens_in", None), ("tokens_out", None),
        ("cost", None),
    ],
    t.TaskResult: [
        ("task_id", E), ("status", E), ("output", E), ("steps", E), ("error", E), ("stream_url", None),
        ("screenshot_urls", F), ("file_urls", F), ("recording_url", None), ("recording_status", "FAILED"),
        ("metadata", F), ("resume_token", None),
    ],
    t.ActionDetail: [
        ("type", E), ("coordinate", None), ("text", None), ("key", None), ("direction", None), ("amount", None),
        ("raw", None),
    ],
    t.File: [("path", E), ("data", E)],
    t.Task: [("task_id", E), ("prompt", E), ("status", "RUNNING")],
    t.TakeoverContext: [("task_id", E), ("reason", E), ("vnc_url", E), ("last_message", E)],
    t.TakeoverResponse: [("resume", E), ("message", None)],
    t.ResumeToken: [
        ("provider", E), ("sandbox_ref", E), ("ref_kind", E), ("dimensions", E), ("history_ref", E), ("model", E),
        ("created_at", F), ("schema_version", 1),
    ],
    t.AgentSession: [("session_id", E), ("task_id", E), ("prompt", E), ("model", E)],
    t.RunContext: [
        ("session", E), ("sandbox", E), ("event_queue", E), ("cancel_event", E), ("resume_event", E),
        ("paused_event", E), ("handoff_message", None), ("noop_count", 0), ("retrieve_files", F),
        ("_last_message", None), ("_pending_takeover_reason", None), ("_resume_history", None),
        ("_captured_history", None), ("_auto_resume", False), ("_failure", None), ("_desktop_released", None),
    ],
}
RECORD_IDS = [c.__name__ for c in RECORDS]
REQUIRED = {c: [n for n, d in fs if d is E] for c, fs in RECORDS.items()}


def sample(cls, base=None, **overrides):
    """A record of `cls` with every required field of `base` (default `cls`) set."""
    base = base or cls
    values = {name: f"{base.__name__}.{name}" for name in REQUIRED[base]}
    if base is t.ResumeToken:
        values["created_at"] = NOW
    values.update(overrides)
    return cls(**values)


def reference_dataclass(cls):
    """A plain dataclass with the same fields, for comparing Python's own behaviour."""
    spec = []
    for name, default in RECORDS[cls]:
        if default is E:
            spec.append((name, object))
        elif default == F:
            spec.append((name, object, dataclasses.field(default_factory=list)))
        else:
            spec.append((name, object, dataclasses.field(default=default)))
    return dataclasses.make_dataclass(cls.__name__, spec)


@pytest.mark.parametrize("cls", RECORDS, ids=RECORD_IDS)
def test_signature_and_identity(cls):
    params = list(inspect.signature(cls).parameters.values())
    shown = [(p.name, F if repr(p.default) == F else p.default) for p in params]
    assert shown == RECORDS[cls]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert cls.__module__ == "mirel_computer_use.types"
    assert cls.__hash__ is None
    assert cls.__match_args__ == tuple(n for n, _ in RECORDS[cls])
    assert cls.__doc__


@pytest.mark.parametrize("cls", RECORDS, ids=RECORD_IDS)
def test_positional_and_keyword_construction_agree(cls):
    names = [n for n, _ in RECORDS[cls]]
    values = [object() for _ in names]
    by_position = cls(*values)
    by_name = cls(**dict(zip(names, values)))
    assert by_position == by_name
    for name, value in zip(names, values):
        assert getattr(by_position, name) is value


@pytest.mark.parametrize("cls", RECORDS, ids=RECORD_IDS)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c, req, names: c(), id="nothing"),
        pytest.param(lambda c, req, names: c(*req[:-1]), id="one-missing"),
        pytest.param(lambda c, req, names: c(*range(len(names) + 1)), id="too-many"),
        pytest.param(lambda c, req, names: c(*req, bogus=1), id="unknown-keyword"),
        pytest.param(lambda c, req, names: c(*req, **{names[0]: 1}), id="twice"),
        pytest.param(lambda c, req, names: c(**{names[-1]: 1}), id="only-last-by-name"),
    ],
)
def test_argument_errors_match_python(cls, call):
    req = list(range(len(REQUIRED[cls])))
    names = [n for n, _ in RECORDS[cls]]
    with pytest.raises(TypeError) as ours:
        call(cls, req, names)
    with pytest.raises(TypeError) as python:
        call(reference_dataclass(cls), req, names)
    assert str(ours.value) == str(python.value)


def test_repr_matches_dataclass_form():
    event = t.TaskEvent("STEP_COMPLETED", "t1", NOW, step_index=3, action=t.ActionDetail("click", (1, 2)), cost=0.25)
    ref = reference_dataclass(t.TaskEvent)(
        "STEP_COMPLETED", "t1", NOW, step_index=3, action=reference_dataclass(t.ActionDetail)("click", (1, 2)), cost=0.25
    )
    assert repr(event) == repr(ref)
    assert repr(event).startswith("TaskEvent(event_type='STEP_COMPLETED', task_id='t1', timestamp=datetime.datetime(")
    assert "action=ActionDetail(type='click', coordinate=(1, 2), text=None," in repr(event)


def test_repr_of_self_containing_record_does_not_recurse():
    result = t.TaskResult("t", "COMPLETED", None, [], None)
    result.metadata["self"] = result
    assert repr(result).endswith("metadata={'self': ...}, resume_token=None)")


def test_repr_uses_subclass_name():
    class MyEvent(t.TaskEvent):
        pass

    assert repr(MyEvent("X", "t", NOW)).startswith("test_repr_uses_subclass_name.<locals>.MyEvent(event_type='X'")


@pytest.mark.parametrize("cls", RECORDS, ids=RECORD_IDS)
def test_equality_by_exact_type_and_fields(cls):
    a, b = sample(cls), sample(cls)
    assert a == b and not (a != b)
    first = RECORDS[cls][0][0]
    setattr(b, first, "changed")
    assert a != b

    class Sub(cls):
        pass

    assert a != sample(Sub, cls)
    assert a != tuple(getattr(a, n) for n, _ in RECORDS[cls])


def test_records_of_other_types_with_same_fields_differ():
    assert t.TakeoverContext("t", "r", "u", "m") != t.TakeoverContext("t", "r", "u", "other")
    assert t.AgentSession("a", "b", "c", "d") != t.TakeoverContext("a", "b", "c", "d")
    assert t.ActionDetail("click", (1, 2)) == t.ActionDetail("click", coordinate=(1, 2))


@pytest.mark.parametrize("cls", RECORDS, ids=RECORD_IDS)
def test_no_hash(cls):
    record = sample(cls)
    with pytest.raises(TypeError, match="unhashable type"):
        hash(record)
    with pytest.raises(TypeError):
        {record}
    with pytest.raises(TypeError):
        {record: 1}


@pytest.mark.parametrize(
    ("cls", "field", "empty"),
    [
        (t.TaskResult, "screenshot_urls", []),
        (t.TaskResult, "file_urls", {}),
        (t.TaskResult, "metadata", {}),
        (t.RunContext, "retrieve_files", []),
    ],
)
def test_default_containers_are_fresh(cls, field, empty):
    a, b = sample(cls), sample(cls)
    assert getattr(a, field) == empty and type(getattr(a, field)) is type(empty)
    assert getattr(a, field) is not getattr(b, field)
    if isinstance(empty, list):
        getattr(a, field).append("x")
    else:
        getattr(a, field)["k"] = "v"
    assert getattr(b, field) == empty
    assert getattr(sample(cls), field) == empty


def test_containers_are_stored_by_identity():
    steps, urls, meta = [], ["u"], {"model": "m"}
    result = t.TaskResult("t", "COMPLETED", "out", steps, None, screenshot_urls=urls, metadata=meta)
    assert result.steps is steps and result.screenshot_urls is urls and result.metadata is meta
    steps.append("later")
    assert result.steps == ["later"]


@pytest.mark.parametrize(
    ("record", "field", "expected"),
    [
        (t.TaskResult("t", "COMPLETED", None, [], None), "recording_status", "FAILED"),
        (t.TaskResult("t", "COMPLETED", None, [], None), "resume_token", None),
        (t.Task("t", "p"), "status", "RUNNING"),
        (t.TakeoverResponse(False), "message", None),
        (t.ActionDetail("key"), "raw", None),
        (t.TaskEvent("X", "t", NOW), "cost", None),
    ],
)
def test_fixed_defaults(record, field, expected):
    assert getattr(record, field) == expected


def test_records_validate_nothing():
    result = t.TaskResult(1, "NOT_A_STATUS", 2, None, 3, recording_status="WHATEVER")
    assert (result.task_id, result.status, result.steps, result.recording_status) == (1, "NOT_A_STATUS", None, "WHATEVER")
    assert t.TaskEvent(None, None, "not a date").timestamp == "not a date"


def test_records_are_mutable():
    task = t.Task("t", "p")
    task.status = "COMPLETED"
    assert task == t.Task("t", "p", "COMPLETED")


@pytest.mark.parametrize("cls", RECORDS, ids=RECORD_IDS)
@pytest.mark.parametrize(
    "clone",
    [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r)), lambda r: pickle.loads(pickle.dumps(r, 0))],
    ids=["copy", "deepcopy", "pickle", "pickle-0"],
)
def test_copy_and_pickle_round_trip(cls, clone):
    record = sample(cls)
    twin = clone(record)
    assert type(twin) is cls
    assert twin == record and twin is not record


def test_nested_records_pickle():
    action = t.ActionDetail("click", (3, 4), raw={"x": 3})
    event = t.TaskEvent("STEP_COMPLETED", "t", NOW, action=action)
    token = t.ResumeToken("e2b", "s", "snapshot", (1, 2), None, "m", NOW)
    result = t.TaskResult("t", "COMPLETED", "ok", [event], None, metadata={"k": 1}, resume_token=token)
    back = pickle.loads(pickle.dumps(result))
    assert back == result
    assert back.steps[0].action.raw == {"x": 3}


def test_pattern_matching_by_position():
    match t.TaskEvent("TASK_FAILED", "t9", NOW, error="boom"):
        case t.TaskEvent(t.EventType.TASK_FAILED, task_id):
            assert task_id == "t9"
        case _:
            pytest.fail("no match")


def test_init_has_real_signature():
    sig = inspect.signature(t.Task.__init__)
    assert str(sig) == "(self, task_id, prompt, status='RUNNING')"


# ------------------------------------------------------- run identity / context


@pytest.fixture
def handles():
    session = t.AgentSession("s-1", "t-1", "open files", "anthropic/claude")
    resume = asyncio.Event()
    resume.set()
    return session, object(), asyncio.Queue(maxsize=4), asyncio.Event(), resume, asyncio.Event()


def test_run_context_defaults(handles):
    ctx = t.RunContext(*handles)
    assert ctx.session is handles[0]
    assert (ctx.handoff_message, ctx.noop_count, ctx.retrieve_files) == (None, 0, [])
    assert ctx.retrieve_files is not t.RunContext(*handles).retrieve_files
    for name in ("_last_message", "_pending_takeover_reason", "_resume_history", "_captured_history"):
        assert getattr(ctx, name) is None


def test_run_context_repr_hides_internal_fields(handles):
    ctx = t.RunContext(
        *handles,
        retrieve_files=["/tmp/a"],
        _last_message="SECRET-last",
        _pending_takeover_reason="SECRET-reason",
        _resume_history=[{"SECRET": 1}],
        _captured_history=[{"SECRET": 2}],
    )
    text = repr(ctx)
    assert text.startswith("RunContext(session=AgentSession(session_id='s-1', task_id='t-1', prompt='open files', ")
    assert text.endswith("handoff_message=None, noop_count=0, retrieve_files=['/tmp/a'])")
    for name in ("event_queue=", "cancel_event=", "resume_event=", "paused_event=", "sandbox="):
        assert name in text
    assert "SECRET" not in text and "_last_message" not in text


@pytest.mark.parametrize(
    ("field", "value"),
    [("noop_count", 1), ("_last_message", "m"), ("_pending_takeover_reason", "POLICY_TRIGGERED"), ("_captured_history", [])],
)
def test_run_context_equality_follows_every_field(handles, field, value):
    a, b = t.RunContext(*handles), t.RunContext(*handles)
    assert a == b
    setattr(b, field, value)
    assert a != b


def test_run_context_internal_fields_by_name_and_position(handles):
    history = [{"role": "user"}]
    by_name = t.RunContext(*handles, _resume_history=history)
    by_position = t.RunContext(*handles, None, 0, [], None, None, history)
    assert by_name == by_position and by_name._resume_history is history


def test_run_context_requires_the_three_signals(handles):
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: 'cancel_event', 'resume_event', and 'paused_event'"):
        t.RunContext(*handles[:3])


def test_agent_session_is_internal():
    assert not hasattr(mcu, "AgentSession")
    assert "AgentSession" not in mcu.__all__
    assert repr(t.AgentSession("s", "t", "p", "m")) == "AgentSession(session_id='s', task_id='t', prompt='p', model='m')"


# The identity record made for every run, and the events waiting in a run's
# queue, hold text, numbers and timestamps only: the collector leaves them
# out of its lists, and takes one back in before anything that could close
# a reference cycle through it is set on it. Per record class: its required
# arguments and a field that takes any value.
PLAIN_RECORDS = {
    "AgentSession": (t.AgentSession, ("s", "t", "p"), "model"),
    "TaskEvent": (t.TaskEvent, ("STEP_COMPLETED", "t1", NOW), "result"),
}


@pytest.fixture(params=PLAIN_RECORDS.values(), ids=PLAIN_RECORDS.keys())
def plain_record(request):
    return request.param


def test_plain_records_are_left_out_of_the_collector(plain_record):
    cls, args, field = plain_record
    assert not gc.is_tracked(cls(*args, "m"))
    assert not gc.is_tracked(cls(*args, **{field: None}))
    assert gc.is_tracked(cls(*args, **{field: ["m"]}))

    class Own(cls):
        pass

    assert gc.is_tracked(Own(*args, "m"))


def test_events_with_records_in_them_stay_in_the_collector():
    assert not gc.is_tracked(t.TaskEvent("STEP_COMPLETED", "t1", NOW, step_index=3, tokens_in=10, cost=0.5, screenshot_b64="iVBO"))
    assert gc.is_tracked(t.TaskEvent("STEP_COMPLETED", "t1", NOW, action=t.ActionDetail("click", coordinate=(1, 2))))
    ended = t.TaskEvent("TASK_COMPLETED", "t1", NOW)
    ended.result = t.TaskResult("t1", "COMPLETED", "done", 1, None)
    assert gc.is_tracked(ended)


class Node:
    pass


# Each way of putting an object in a plain record, closing a cycle through it.
CLOSE_CYCLE = {
    "field": lambda record, node, args, field: setattr(record, field, node),
    "new attribute": lambda record, node, args, field: setattr(record, "extra", node),
    "its __dict__": lambda record, node, args, field: record.__dict__.__setitem__("extra", node),
    "vars()": lambda record, node, args, field: vars(record).update(extra=node),
    "a new __dict__": lambda record, node, args, field: setattr(record, "__dict__", {"extra": node}),
    "__init__ again": lambda record, node, args, field: record.__init__(*args, **{field: node}),
}


@pytest.mark.parametrize("close", CLOSE_CYCLE.values(), ids=CLOSE_CYCLE.keys())
def test_a_cycle_through_a_plain_record_is_collected(plain_record, close):
    cls, args, field = plain_record
    record, node = cls(*args, "m"), Node()
    node.record = record
    close(record, node, args, field)
    gone = weakref.ref(node)
    del record, node
    gc.collect()
    assert gone() is None


def test_plain_records_read_copy_and_compare_as_before(plain_record):
    cls, args, field = plain_record
    record = cls(*args, "m")
    setattr(record, field, "other")
    assert not gc.is_tracked(record)
    assert vars(record) == {name: getattr(record, name) for name in cls.__match_args__}
    assert vars(record)[field] == "other"
    assert copy.copy(record) == record == pickle.loads(pickle.dumps(record))
    assert inspect.signature(cls.__setattr__) == inspect.signature(lambda self, name, value: None)
    with pytest.raises(TypeError):
        setattr(record, 1, "x")
    with pytest.raises(AttributeError):
        record.missing


def test_plain_agent_session_reads_as_before():
    session = t.AgentSession("s", "t", "p", "m")
    assert vars(session) == {"session_id": "s", "task_id": "t", "prompt": "p", "model": "m"}


# --------------------------------------------------------------- package names

SHARED = [
    "TaskResult", "TaskEvent", "ActionDetail", "EventType", "RunContext", "SessionState", "File", "Task",
    "TakeoverContext", "TakeoverResponse", "TakeoverState", "ResumeToken", "SandboxDisposition",
]


def test_shared_types_exported_in_order():
    for name in SHARED:
        assert getattr(mcu, name) is getattr(t, name)
    positions = [mcu.__all__.index(n) for n in SHARED]
    assert positions == sorted(positions)
    # After the client and configuration classes, before the registration functions and errors.
    assert mcu.__all__.index("MirelComputerUseConfig") + 1 == positions[0]
    assert positions[-1] + 1 == mcu.__all__.index("register_agent")


# ------------------------------------------------------------ reference counts


def _record_ops(v):
    r = t.TaskResult(v, v, v, [v], v, metadata={"k": v})
    assert r == t.TaskResult(v, v, v, [v], v, metadata={"k": v})
    repr(r)
    copy.copy(r)
    e = t.TaskEvent(v, v, v, result=r)
    assert e != r and e == e
    repr(t.RunContext(v, v, v, v, v, v, _last_message=v))


def _token_ops(v):
    tok = t.ResumeToken(v, v, v, (1, 2), v, v, NOW, 1)
    d = tok.to_dict()
    back = t.ResumeToken.from_dict(d)
    assert back == tok and t.ResumeToken.coerce(back) is back
    for bad in ({"provider": v}, {"provider": v, "sandbox_ref": v, "dimensions": [v]}, v.encode()):
        with pytest.raises((TypeError, ValueError)):
            t.ResumeToken.coerce(bad)
    t.ResumeToken.from_json(tok.to_json())


def _other_ops(v):
    from mirel_computer_use import TaskFailedError
    from mirel_computer_use._urls import split_scheme

    assert split_scheme("host", v)[0] is v
    assert TaskFailedError("x", resume_token=v).resume_token is v
    with pytest.raises(ValueError):
        t.SandboxDisposition.coerce(v)
    with pytest.raises(TypeError):
        t.TaskEvent(v)


@pytest.mark.parametrize("ops", [_record_ops, _token_ops, _other_ops])
def test_operations_keep_no_stray_references(ops):
    import sys

    value = "".join(["a-value-", "not-interned"])  # a text every operation accepts
    ops(value)  # warm caches
    before = sys.getrefcount(value)
    for _ in range(50):
        ops(value)
    assert sys.getrefcount(value) == before
