"""The package and its registered submodules."""
import importlib
import os
import sys
import tomllib
from pathlib import Path

import pytest

LAZY = [
    "mirel_computer_use.agent.agent_s",
    "mirel_computer_use.agent._anthropic_usage",
    "mirel_computer_use.sandbox.opensandbox",
    "mirel_computer_use.session.accessor",
    "mirel_computer_use._setup",
]
ALL = [
    "MirelComputerUseClient",
    "MirelComputerUseConfig",
    "TaskResult", "TaskEvent", "ActionDetail", "EventType", "RunContext", "SessionState", "File", "Task",
    "TakeoverContext", "TakeoverResponse", "TakeoverState", "ResumeToken", "SandboxDisposition",
    "register_agent", "register_sandbox", "register_artifact",
    "MirelComputerUseError", "ConfigError", "SandboxError", "SandboxProvisionError", "SnapshotError", "ResumeError",
    "ProviderMismatchError", "AgentError", "DesktopError", "TaskError", "TaskFailedError", "TaskCancelledError",
    "TakeoverRequiredError", "TakeoverError", "TakeoverInProgressError", "TakeoverNotActiveError", "SessionError",
    "SessionBusyError", "SessionNotReadyError", "ArtifactStoreError", "MirelConnectionError", "MirelTimeoutError",
]  # fmt: skip
PACKAGES = [
    "mirel_computer_use.observability",
    "mirel_computer_use.sandbox",
    "mirel_computer_use.artifact",
    "mirel_computer_use.agent",
    "mirel_computer_use.session",
    "mirel_computer_use.stream",
]
MODULES = [
    "mirel_computer_use.client",
    "mirel_computer_use.config",
    "mirel_computer_use.errors",
    "mirel_computer_use.types",
    "mirel_computer_use.registry",
    "mirel_computer_use.recording",
    "mirel_computer_use._urls",
    "mirel_computer_use._setup",
    "mirel_computer_use.observability.logging",
    "mirel_computer_use.observability.metrics",
    "mirel_computer_use.observability.retries",
    "mirel_computer_use.observability.tracing",
    "mirel_computer_use.sandbox.base",
    "mirel_computer_use.sandbox.e2b",
    "mirel_computer_use.artifact.base",
    "mirel_computer_use.artifact.local",
    "mirel_computer_use.artifact.minio",
    "mirel_computer_use.agent.base",
    "mirel_computer_use.agent.runner",
    "mirel_computer_use.agent._takeover",
    "mirel_computer_use.agent.cua",
    "mirel_computer_use.session.state",
    "mirel_computer_use.session.session",
    "mirel_computer_use.session.accessor",
    "mirel_computer_use.session.manager",
    "mirel_computer_use.stream.client",
]


def test_public_surface():
    import mirel_computer_use as m
    from mirel_computer_use import client, config, errors, registry, types

    assert m.__all__ == ALL and len(ALL) == 40
    homes = {"MirelComputerUseClient": client, "MirelComputerUseConfig": config}
    for name in ALL:
        home = homes.get(name) or next(mod for mod in (types, registry, errors) if hasattr(mod, name))
        assert getattr(m, name) is getattr(home, name), name
    assert "AgentSession" not in m.__all__ and not hasattr(m, "AgentSession")
    assert "__version__" not in m.__all__


def test_import_is_offline_and_leaves_the_agent_frameworks_unloaded(run_python):
    # Any attempt to reach the network while the package loads fails loudly.
    out = run_python(
        """
        import socket, sys

        def refuse(*args, **kwargs):
            raise AssertionError("network used during import")

        socket.socket.connect = socket.socket.connect_ex = refuse
        socket.getaddrinfo = socket.create_connection = refuse
        import mirel_computer_use
        heavy = ("cua_agent", "agent", "litellm", "gui_agents", "anthropic", "openai", "e2b_desktop", "opensandbox", "playwright")
        print(sorted(name for name in heavy if name in sys.modules))
        print([m for m in ("mirel_computer_use.agent.cua", "mirel_computer_use.sandbox.e2b",
                           "mirel_computer_use.artifact.local", "mirel_computer_use.artifact.minio") if m not in sys.modules])
        """
    ).stdout.splitlines()
    assert out == ["[]", "[]"]


def test_package_metadata():
    import mirel_computer_use

    # pyproject.toml is the one place the version is written.
    project = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())["project"]
    assert mirel_computer_use.__version__ == project["version"]
    assert mirel_computer_use.__doc__.startswith("Mirel Computer Use SDK — desktop automation via natural-language prompts.")
    assert mirel_computer_use.__path__ == []


@pytest.mark.parametrize("name", MODULES + PACKAGES)
def test_every_module_is_importable_and_bound_on_its_parent(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert module.__spec__.name == name
    parent, _, child = name.rpartition(".")
    assert getattr(sys.modules[parent], child) is module
    assert hasattr(module, "__path__") == (name in PACKAGES)


def test_from_import_forms(run_python):
    out = run_python(
        "import mirel_computer_use.errors as e; print(e.DesktopError.__module__)\n"
        "from mirel_computer_use.errors import TaskError; print(TaskError.__name__)\n"
        "from mirel_computer_use.sandbox import base; print(base.__name__)\n"
    ).stdout
    assert out.split() == ["mirel_computer_use.errors", "TaskError", "mirel_computer_use.sandbox.base"]


def test_lazy_modules_load_only_when_imported(run_python):
    out = run_python(
        "import sys, importlib, mirel_computer_use\n"
        f"lazy = {LAZY!r}\n"
        "print(any(n in sys.modules for n in lazy))\n"
        "print(all(importlib.import_module(n).__name__ == n for n in lazy))\n"
        "print(all(n in sys.modules for n in lazy))\n"
    ).stdout
    assert out.split() == ["False", "True", "True"]


def test_importing_a_subpackage_loads_the_whole_package(run_python):
    out = run_python(
        "import sys, mirel_computer_use.observability\n"
        "print('mirel_computer_use.client' in sys.modules, 'mirel_computer_use.sandbox.e2b' in sys.modules)\n"
    ).stdout
    assert out.split() == ["True", "True"]


def test_unknown_submodule_is_a_normal_import_error():
    with pytest.raises(ModuleNotFoundError, match="mirel_computer_use.nope"):
        importlib.import_module("mirel_computer_use.nope")


# asyncio.run closes the quick start's loop while litellm's logging worker
# still holds a callback it queued for that loop.
@pytest.mark.filterwarnings("ignore:coroutine 'Logging.async_success_handler' was never awaited:RuntimeWarning")
def test_the_quick_start_of_the_package_docstring_runs(e2b_script, model_server, fake_recorder, tmp_path, monkeypatch, capsys):
    # It shows only what exists: run as written, against the E2B stand-in and
    # the scripted model API, the agent answering at once.
    import textwrap

    import mirel_computer_use
    from model_server import DUMMY_KEY, message, text

    model_server.script(message(text("Done.")))
    code = textwrap.dedent(mirel_computer_use.__doc__.split("Quick start::", 1)[1])
    for name in [k for k in os.environ if k.upper().startswith("MRCU_")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("MRCU_E2B_API_KEY", "e2b_quick_start_key")
    monkeypatch.setenv("MRCU_ANTHROPIC_API_KEY", DUMMY_KEY)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "<quick start>", "exec"), {"__name__": "__main__"})

    # Log lines go to stdout too: only the example's own lines are looked at.
    printed = [line for line in capsys.readouterr().out.splitlines() if line.startswith(("watch live:", "done:"))]
    assert printed[0].startswith("watch live: http") and printed[-1] == "done: Done."
    assert len(model_server.requests) == 1
    assert [c.name for c in e2b_script.calls if c.name == "kill"] == ["kill"]
