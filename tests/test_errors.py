import pickle

import pytest

import mirel_computer_use as mcu
from mirel_computer_use import errors

# (class name, base name), in definition order.
HIERARCHY = [
    ("MirelComputerUseError", "Exception"),
    ("ConfigError", "MirelComputerUseError"),
    ("SandboxError", "MirelComputerUseError"),
    ("SandboxProvisionError", "SandboxError"),
    ("SnapshotError", "SandboxError"),
    ("ResumeError", "SandboxError"),
    ("ProviderMismatchError", "SandboxError"),
    ("AgentError", "MirelComputerUseError"),
    ("DesktopError", "MirelComputerUseError"),
    ("TaskError", "MirelComputerUseError"),
    ("TaskFailedError", "TaskError"),
    ("TaskCancelledError", "TaskError"),
    ("TakeoverRequiredError", "TaskError"),
    ("TakeoverError", "MirelComputerUseError"),
    ("TakeoverInProgressError", "TakeoverError"),
    ("TakeoverNotActiveError", "TakeoverError"),
    ("SessionError", "MirelComputerUseError"),
    ("SessionBusyError", "SessionError"),
    ("SessionNotReadyError", "SessionError"),
    ("ArtifactStoreError", "MirelComputerUseError"),
    ("MirelConnectionError", "MirelComputerUseError"),
    ("MirelTimeoutError", "MirelComputerUseError"),
]
NAMES = [name for name, _ in HIERARCHY]
TASK_ERRORS = ["TaskError", "TaskFailedError", "TaskCancelledError", "TakeoverRequiredError"]


def cls(name):
    return Exception if name == "Exception" else getattr(errors, name)


@pytest.mark.parametrize(("name", "base"), HIERARCHY)
def test_class_shape(name, base):
    c = cls(name)
    assert c.__bases__ == (cls(base),)
    assert c.__module__ == "mirel_computer_use.errors"
    assert c.__qualname__ == name
    assert c.__doc__
    # The same object is exported by the package.
    assert getattr(mcu, name) is c


def test_module_holds_only_the_classes():
    public = [n for n in vars(errors) if not n.startswith("__")]
    assert sorted(public) == sorted(NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_caught_by_root_and_exception(name):
    with pytest.raises(mcu.MirelComputerUseError):
        raise cls(name)("boom")
    assert issubclass(cls(name), Exception)


@pytest.mark.parametrize(
    ("name", "host_type"),
    [
        ("MirelTimeoutError", TimeoutError),
        ("ConfigError", ValueError),
        ("MirelConnectionError", ConnectionError),
    ],
)
def test_not_a_host_error(name, host_type):
    # No class of the tree derives from a host exception other than Exception.
    assert not any(issubclass(cls(n), host_type) for n in NAMES)
    with pytest.raises(cls(name)):
        try:
            raise cls(name)("x")
        except host_type:  # pragma: no cover - must not catch
            pytest.fail(f"{host_type.__name__} handler caught {name}")


@pytest.mark.parametrize(
    ("name", "group", "caught"),
    [
        ("TakeoverRequiredError", "TaskError", True),
        ("TakeoverRequiredError", "TakeoverError", False),
        ("ProviderMismatchError", "SandboxError", True),
        ("SessionNotReadyError", "SessionError", True),
        ("TakeoverNotActiveError", "TakeoverError", True),
        ("MirelTimeoutError", "TaskError", False),
        ("ArtifactStoreError", "SandboxError", False),
    ],
)
def test_group_handlers(name, group, caught):
    assert issubclass(cls(name), cls(group)) is caught


@pytest.mark.parametrize("name", TASK_ERRORS)
class TestResumeToken:
    def test_message_only(self, name):
        e = cls(name)("task failed")
        assert str(e) == "task failed"
        assert e.args == ("task failed",)
        assert e.resume_token is None

    def test_token_kept_by_identity(self, name):
        token = object()
        e = cls(name)("msg", resume_token=token)
        assert e.resume_token is token
        assert e.args == ("msg",)

    def test_second_positional_never_becomes_token(self, name):
        e = cls(name)("msg", "detail")
        assert e.args == ("msg", "detail")
        assert e.resume_token is None

    def test_token_is_keyword_only(self, name):
        with pytest.raises(TypeError, match="unexpected keyword argument 'token'"):
            cls(name)("msg", token=1)

    def test_no_arguments(self, name):
        e = cls(name)()
        assert e.args == ()
        assert e.resume_token is None

    def test_pickle_keeps_token(self, name):
        token = mcu.ResumeToken("e2b", "snap-1", "snapshot", (1, 2), None, "m")
        e = pickle.loads(pickle.dumps(cls(name)("msg", resume_token=token)))
        assert type(e) is cls(name)
        assert e.args == ("msg",)
        assert e.resume_token == token


@pytest.mark.parametrize("name", [n for n in NAMES if n not in TASK_ERRORS])
def test_other_errors_take_no_keywords(name):
    assert cls(name)("a", "b").args == ("a", "b")
    with pytest.raises(TypeError):
        cls(name)("msg", resume_token=None)


def test_task_error_signature():
    import inspect

    assert str(inspect.signature(mcu.TaskError)) == "(*args, resume_token=None)"


def test_task_error_cooperates_with_mixins():
    # The base initialisation follows the MRO, so a subclass mixing in another
    # exception still runs that class's __init__.
    seen = []

    class Mixin(Exception):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    class Custom(mcu.TaskFailedError, Mixin):
        pass

    e = Custom("msg", "extra", resume_token="tok")
    assert seen == [("msg", "extra")]
    assert e.args == ("msg", "extra")
    assert e.resume_token == "tok"


def test_subclass_from_python():
    class MyError(mcu.DesktopError):
        pass

    with pytest.raises(mcu.MirelComputerUseError, match="click failed"):
        raise MyError("click failed")
