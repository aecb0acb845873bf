"""The package and its registered submodules."""
import importlib
import os
import re
import sys
import tomllib
from pathlib import Path

import pytest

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
SOURCES = Path(__file__).resolve().parents[1] / "src" / "mirel_computer_use"


def declared_modules():
    """{module: is a package} for every module source (one source per
    module; a sub-package's own module is its __init__.cpp)."""
    found = {}
    for path in sorted(SOURCES.rglob("*.cpp")):
        declared = re.search(r'\bkModule = "(mirel_computer_use\.[\w.]+)"', path.read_text())
        if declared:
            found[declared.group(1)] = path.name == "__init__.cpp"
    return found


def eager_modules():
    """The modules the package loads with itself, in the list of its source."""
    block = (SOURCES / "__init__.cpp").read_text().split("kEagerModules[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'"(mirel_computer_use\.[\w.]+)"', block)


DECLARED = declared_modules()
PACKAGES = sorted(name for name, package in DECLARED.items() if package)
MODULES = [name for name in eager_modules() if not DECLARED.get(name)]
LAZY = sorted(name for name, package in DECLARED.items() if not package and name not in MODULES)


def test_module_lists():
    # The sources and the package's load list agree, and every lazy provider
    # of the registry is one of the modules that do not load with the package.
    from mirel_computer_use.registry import _BUILTINS

    assert set(eager_modules()) <= set(DECLARED)
    assert len(eager_modules()) == len(set(eager_modules()))
    assert {module for _, _, module, _, lazy in _BUILTINS if lazy} <= set(LAZY)
    assert {module for _, _, module, _, lazy in _BUILTINS if not lazy} <= set(MODULES)
    assert "mirel_computer_use.client" in MODULES and "mirel_computer_use.sandbox" in PACKAGES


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
    # In a fresh interpreter: importing one may change another library (the
    # Agent-S usage accounting wraps gui-agents' engine).
    out = run_python(
        "import sys, importlib, mirel_computer_use\n"
        f"lazy = {LAZY!r}\n"
        "print(any(n in sys.modules for n in lazy))\n"
        "modules = [importlib.import_module(n) for n in lazy]\n"
        "print(all(m.__name__ == m.__spec__.name == n and not hasattr(m, '__path__') for m, n in zip(modules, lazy)))\n"
        "print(all(getattr(sys.modules[n.rpartition('.')[0]], n.rpartition('.')[2]) is m for m, n in zip(modules, lazy)))\n"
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
