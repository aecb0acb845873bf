"""The desktop sandbox interface and the wording of back-end failures."""

import importlib.util
import inspect
from pathlib import Path

import pytest

from mirel_computer_use.errors import SnapshotError
from mirel_computer_use.sandbox.base import BaseSandbox, describe_exception

ABSTRACT = {
    "provision", "destroy", "get_environment", "get_dimensions", "screenshot", "click", "double_click",
    "right_click", "scroll", "type", "keypress", "move", "drag", "wait", "left_mouse_down", "left_mouse_up",
    "get_current_url", "stream_url",
}  # fmt: skip

# The blocking hooks of the exit's last pass, which a provider implements.
EXIT_HOOKS = ("_destroy_at_exit", "_delete_snapshot_at_exit")

# The computer-handler calls of the agent framework: name -> parameters after
# self, as (name, default) with `inspect.Parameter.empty` for required ones.
E = inspect.Parameter.empty
ACTIONS = {
    "get_environment": [],
    "get_dimensions": [],
    "screenshot": [("text", None)],
    "click": [("x", E), ("y", E), ("button", "left")],
    "double_click": [("x", E), ("y", E)],
    "scroll": [("x", E), ("y", E), ("scroll_x", E), ("scroll_y", E)],
    "type": [("text", E)],
    "wait": [("ms", 1000)],
    "move": [("x", E), ("y", E)],
    "keypress": [("keys", E)],
    "drag": [("path", E)],
    "get_current_url": [],
    "left_mouse_down": [("x", None), ("y", None)],
    "left_mouse_up": [("x", None), ("y", None)],
    "right_click": [("x", E), ("y", E)],
}


def complete_class(name="Desk", **members):
    """A Python provider implementing every abstract member trivially."""

    async def noop(self, *args, **kwargs):
        return None

    ns = {m: noop for m in ABSTRACT if m != "stream_url"}
    ns["stream_url"] = property(lambda self: None)
    ns.update(members)
    return type(name, (BaseSandbox,), ns)


def load_cua_protocol():
    """The framework's AsyncComputerHandler, read from its own source file
    without importing the framework package (whose import starts telemetry)."""
    spec = importlib.util.find_spec("cua_agent")
    if spec is None or not spec.submodule_search_locations:
        return None
    path = Path(next(iter(spec.submodule_search_locations))) / "computers" / "base.py"
    if not path.is_file():
        return None
    module_spec = importlib.util.spec_from_file_location("_cua_computer_protocol", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.AsyncComputerHandler


class Outer:
    class InnerError(Exception):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    ("exc", "op", "url", "expected"),
    [
        (TimeoutError(), "E2B create_snapshot", None, "E2B create_snapshot failed: builtins.TimeoutError: no detail"),
        (ValueError("   \t "), "E2B create_snapshot", None, "E2B create_snapshot failed: builtins.ValueError: no detail"),
        (ValueError("\n\nfirst\nsecond \n"), "op", "", "op failed: builtins.ValueError: first\nsecond"),
        (KeyError("k"), "op", "https://h:1/x", "op failed: builtins.KeyError: 'k' [https://h:1/x]"),
        (Outer.InnerError("boom"), "E2B sandbox creation", None, f"E2B sandbox creation failed: {__name__}.Outer.InnerError: boom"),
        (Unprintable(), "op", None, f"op failed: {__name__}.Unprintable: no detail"),
    ],
)
def test_describe_exception(exc, op, url, expected):
    assert describe_exception(exc, op=op, url=url) == expected


class ConnectivityError(Exception):
    """An SDK's wrapper of transport failures, quoting its cause's text."""


class ReadError(Exception):
    pass


def chained(*errors, link="__cause__"):
    """errors[0], raised from errors[1], raised from errors[2], ..."""
    for outer, inner in zip(errors, errors[1:]):
        setattr(outer, link, inner)
    return errors[0]


def cycle():
    a, b = ConnectivityError("a"), ReadError("b")
    a.__cause__, b.__cause__ = b, a
    return a


def suppressed():
    try:
        raise ReadError("beneath")
    except ReadError:
        try:
            raise ConnectivityError("outer") from None
        except ConnectivityError as e:
            return e


M = __name__


# What an error was raised from is named after its text: the types and texts
# beneath an SDK's wrapper (an empty one says "no detail", one the message
# quotes already only its type), at most four of them, URLs without secrets.
@pytest.mark.parametrize(
    ("exc", "detail"),
    [
        (chained(ConnectivityError("Network connectivity error: "), ReadError(""), ReadError()),
         f"Network connectivity error: (caused by {M}.ReadError: no detail; {M}.ReadError: no detail)"),
        (chained(ConnectivityError("Network connectivity error: reset"), ReadError("reset")),
         f"Network connectivity error: reset (caused by {M}.ReadError)"),
        (chained(ConnectivityError(""), ReadError("during"), link="__context__"),
         f"no detail (caused by {M}.ReadError: during)"),
        (suppressed(), "outer"),
        (chained(ConnectivityError("x"), ReadError("GET https://user:secret@h:1/p?sig=abc failed")),
         f"x (caused by {M}.ReadError: GET https://h:1/p failed)"),
        (chained(*(ReadError(str(n)) for n in range(7))),
         f"0 (caused by {M}.ReadError: 1; {M}.ReadError: 2; {M}.ReadError: 3; {M}.ReadError: 4; ...)"),
        (cycle(), f"a (caused by {M}.ReadError: b)"),
        (chained(ConnectivityError("x"), Unprintable()), f"x (caused by {M}.Unprintable: no detail)"),
    ],
    ids=["empty transport errors", "a quoted cause", "a context", "a suppressed context", "a URL with secrets", "a long chain",
         "a cycle", "an unprintable cause"],
)
def test_describe_exception_names_what_an_error_was_raised_from(exc, detail):
    assert describe_exception(exc, op="OpenSandbox kill") == f"OpenSandbox kill failed: {M}.{type(exc).__qualname__}: {detail}"


def test_describe_exception_takes_op_and_url_by_keyword_only():
    with pytest.raises(TypeError):
        describe_exception(ValueError("x"), "op")
    assert describe_exception(ValueError("x"), op="op") == "op failed: builtins.ValueError: x"
    assert str(inspect.signature(describe_exception)) == "(exc, *, op, url=None)"


def test_abstract_members_refuse_instantiation():
    assert set(BaseSandbox.__abstractmethods__) == ABSTRACT
    with pytest.raises(TypeError, match="abstract"):
        BaseSandbox()
    members = dict(vars(complete_class()))
    del members["keypress"]
    without_keypress = type("WithoutKeypress", (BaseSandbox,), members)
    with pytest.raises(TypeError, match="keypress"):
        without_keypress()
    complete_class()()  # every abstract member given: instantiable


async def test_abstract_bodies_do_nothing_when_reached_through_super():
    class Provider(complete_class()):
        async def click(self, x, y, button="left"):
            return await super().click(x, y, button)

        async def screenshot(self, text=None):
            return await BaseSandbox.screenshot(self, text)

    p = Provider()
    assert await p.click(1, 2) is None
    assert await p.screenshot() is None


async def test_defaults():
    Desk = complete_class()
    d = Desk()
    assert Desk.deletes_snapshots is True
    assert d.supports_persistence is False
    assert d.sandbox_id is None
    assert d.model_dump() == {"type": "Desk"}
    assert d.describe_failure(TimeoutError("gone")) is None
    assert await d.is_snapshot("snap-1") is None
    first, second = d.extra_tools(), d.extra_tools()
    assert first == [] and second == [] and first is not second
    first.append("tool")
    assert d.extra_tools() == []
    for budget in (0, 0.0, 15.0, -1):
        assert await d.wait_for_stream_ready(budget) is True
    assert await d.wait_for_stream_ready() is True


@pytest.mark.parametrize(
    ("member", "args"),
    [
        ("snapshot", ()),
        ("resume_from", ("ref",)),
        ("delete_snapshot", ("ref",)),
        ("read_file", ("/etc/hosts",)),
        ("write_file", ("/tmp/x", b"data")),
        ("run_command", ("ls",)),
        ("get_cursor_position", ()),
    ],
)
async def test_optional_members_name_the_providers_class(member, args):
    provider = complete_class("MyDesktop")()
    with pytest.raises(NotImplementedError) as info:
        await getattr(provider, member)(*args)
    assert str(info.value) == f"MyDesktop does not support {member}()"


@pytest.mark.parametrize(
    ("answer", "kind", "refusal"),
    [
        ("no lookup", "snapshot", None),  # a provider that cannot tell keeps its deletion
        (None, "snapshot", None),
        (True, "snapshot", None),
        (False, "snapshot", "Desk does not confirm 'snap-1' as one of its snapshots; nothing was deleted."),
        (0, "snapshot", "Desk does not confirm 'snap-1' as one of its snapshots; nothing was deleted."),
        (True, "image", "Desk releases only snapshots: 'snap-1' is of kind 'image'; nothing was deleted."),
        ("no lookup", "Snapshot", "Desk releases only snapshots: 'snap-1' is of kind 'Snapshot'; nothing was deleted."),
        ("no lookup", None, "Desk releases only snapshots: 'snap-1' is of kind None; nothing was deleted."),
    ],
)
async def test_release_ref_deletes_only_a_snapshot_the_provider_does_not_deny(answer, kind, refusal):
    seen, asked = [], []

    async def delete_snapshot(self, ref):
        seen.append(ref)

    async def is_snapshot(self, ref):
        asked.append(ref)
        return answer

    members = {"delete_snapshot": delete_snapshot}
    if answer != "no lookup":
        members["is_snapshot"] = is_snapshot
    provider = complete_class(**members)()
    if refusal is None:
        await provider.release_ref("snap-1", kind=kind)
        assert seen == ["snap-1"]
    else:
        with pytest.raises(SnapshotError) as info:
            await provider.release_ref("snap-1", kind)
        assert str(info.value) == refusal and seen == []
    # The kind is refused before the provider is asked.
    assert asked == (["snap-1"] if answer != "no lookup" and kind == "snapshot" else [])


async def test_release_ref_passes_delete_errors_and_names_delete_snapshot():
    with pytest.raises(NotImplementedError, match=r"^Desk does not support delete_snapshot\(\)$"):
        await complete_class()().release_ref("ref", "snapshot")

    async def failing(self, ref):
        raise PermissionError("denied")

    with pytest.raises(PermissionError, match="denied"):
        await complete_class(delete_snapshot=failing)().release_ref("ref")


def provider_classes():
    """BaseSandbox and the classes of the built-in providers that load with the
    package (the registry's table; a lazy one's module would load here)."""
    import importlib

    from mirel_computer_use.registry import _BUILTINS

    eager = [getattr(importlib.import_module(module), cls) for kind, _, module, cls, lazy in _BUILTINS if kind == "sandbox" and not lazy]
    return [BaseSandbox, *eager]


def registered_sandboxes():
    from mirel_computer_use.registry import get_registry

    return sorted(get_registry()._sandboxes)


async def registered_class(name):
    """The class of the provider registered under `name`, as the registry
    builds it (a lazily loaded provider's module loads here)."""
    from mirel_computer_use import MirelComputerUseConfig
    from mirel_computer_use.registry import get_registry

    # Every key set: whichever provider it is, construction finds its own.
    config = MirelComputerUseConfig(_env_file=None, **{field: "k" for field in MirelComputerUseConfig.model_fields if field.endswith("_key")})
    try:
        sandbox = get_registry().resolve_sandbox(name, config)
    except ImportError as missing:  # an optional provider's package
        pytest.skip(str(missing))
    try:
        return type(sandbox)
    finally:
        await sandbox.destroy()


def shape(member):
    """What a caller relies on of a member: a property, or a method's
    coroutine-ness and parameters (names, kinds, defaults)."""
    if isinstance(member, property):
        return "property"
    if callable(member):
        params = [(p.name, p.kind, p.default) for p in inspect.signature(member).parameters.values()]
        return inspect.iscoroutinefunction(member), params
    return type(member)


@pytest.mark.parametrize("name", registered_sandboxes())
async def test_every_registered_provider_keeps_the_interface(name):
    cls = await registered_class(name)
    assert issubclass(cls, BaseSandbox) and not cls.__abstractmethods__
    # The exit's hooks are private to callers, not to providers.
    interface = {member: value for member, value in vars(BaseSandbox).items() if not member.startswith("_") or member in EXIT_HOOKS}
    assert set(EXIT_HOOKS) <= set(interface)
    assert set(interface) >= ABSTRACT | set(ACTIONS)
    drifted = {
        member: (shape(inspect.getattr_static(cls, member)), shape(value))
        for member, value in interface.items()
        if shape(inspect.getattr_static(cls, member)) != shape(value)
    }
    assert drifted == {}


@pytest.mark.parametrize("cls", provider_classes(), ids=lambda c: c.__name__)
@pytest.mark.parametrize("action", sorted(ACTIONS))
def test_actions_answer_signature_with_their_parameters(cls, action):
    method = getattr(cls, action)
    params = list(inspect.signature(method).parameters.values())
    assert params[0].name == "self"
    assert [(p.name, p.default) for p in params[1:]] == ACTIONS[action]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert inspect.iscoroutinefunction(method)


def test_bound_actions_bind_arguments_like_the_agent_framework():
    from mirel_computer_use.sandbox.e2b import E2BSandbox

    # The framework binds the model's arguments to the bound method first.
    sig = inspect.signature(E2BSandbox.click.__get__(object()))
    assert str(sig) == "(x, y, button='left')"
    sig.bind(x=1, y=2)
    sig.bind(x=1, y=2, button="right")
    with pytest.raises(TypeError):
        sig.bind(x=1)
    with pytest.raises(TypeError):
        sig.bind(x=1, y=2, clicks=2)


def test_instances_pass_the_agent_frameworks_computer_handler_check():
    protocol = load_cua_protocol()
    if protocol is None:
        pytest.skip("cua-agent is not installed")
    from types import SimpleNamespace

    from mirel_computer_use.sandbox.e2b import E2BSandbox

    e2b = E2BSandbox(SimpleNamespace(e2b_api_key=None, sandbox_timeout=600, sandbox_image=None))
    try:
        assert isinstance(e2b, protocol)
        assert isinstance(complete_class()(), protocol)
        assert not isinstance(object(), protocol)
        # Same names, order, defaults as the framework declares.
        for name, member in vars(protocol).items():
            if not inspect.iscoroutinefunction(member):
                continue
            theirs = [(p.name, p.default) for p in inspect.signature(member).parameters.values()]
            ours = [(p.name, p.default) for p in inspect.signature(getattr(E2BSandbox, name)).parameters.values()]
            assert ours == theirs, name
            assert ACTIONS[name] == theirs[1:], name
    finally:
        e2b._executor.shutdown(wait=False)
