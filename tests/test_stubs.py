"""The type stubs (src/mirel_computer_use/**/*.pyi, py.typed): committed, in
step with the extension's signatures, and installed where type checkers look."""
import os
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

from checkout_kit import BUILD_DIR, ROOT, child_env, run_script, script_command

pytestmark = pytest.mark.once  # the same answer for every build: the release pass runs it

STUBS = ROOT / "src" / "mirel_computer_use"

pytest.importorskip("mypy", reason="needs mypy (the test extra)")


def regenerate_command() -> str:
    """The command that rewrites the stubs from the extension this test imports."""
    return script_command("generate-stubs")


def test_committed_stubs_are_what_the_generator_writes():
    proc = run_script("generate-stubs", "--check", timeout=120)
    assert proc.returncode == 0, (
        f"the stubs differ from the extension's signatures; run from the checkout:\n    {regenerate_command()}\n"
        f"then commit the changed .pyi files.\n{proc.stderr}"
    )


def test_stubs_agree_with_the_runtime(tmp_path):
    """mypy's stubtest imports the extension and compares every name, parameter
    (name, kind, default), async-ness and class of the stubs with it."""
    # Type checkers build the settings' constructor from its typed fields
    # (pydantic's dataclass_transform); the runtime one takes **values.
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("mirel_computer_use.config.MirelComputerUseConfig.__init__\n")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull, "--allowlist", str(allowlist),
         "mirel_computer_use"],
        env=child_env(MYPYPATH=str(STUBS.parent)), cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, (
        f"the stubs and the extension differ; run from the checkout:\n    {regenerate_command()}\n{proc.stdout}{proc.stderr}"
    )


def test_stubs_pass_strict_type_checking(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", os.devnull, "--cache-dir", str(tmp_path / "cache"),
         "-p", "mirel_computer_use"],
        env=child_env(MYPYPATH=str(STUBS.parent)), cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_async_with_scopes_are_typed_as_letting_exceptions_through(tmp_path):
    # A function that returns from inside `async with` has no return after it:
    # a checker accepts that only when the scope's __aexit__ cannot swallow
    # the body's exception.
    user = tmp_path / "user.py"
    user.write_text(
        "from mirel_computer_use import MirelComputerUseClient\n"
        "from mirel_computer_use.session.session import Session\n"
        "from mirel_computer_use.stream.client import StreamClient\n"
        "\n"
        "async def in_scope(client: MirelComputerUseClient) -> str:\n"
        "    async with client.session() as session:\n"
        "        return session.session_id\n"
        "\n"
        "async def in_session(session: Session) -> str:\n"
        "    async with session as entered:\n"
        "        return entered.session_id\n"
        "\n"
        "async def in_stream(client: MirelComputerUseClient) -> int:\n"
        "    async with await client.run(\"Open the file manager\") as stream:\n"
        "        async for event in stream:\n"
        "            return len(event.event_type)\n"
        "        return 0\n"
    )
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", os.devnull, "--cache-dir", str(tmp_path / "cache"),
         str(user)],
        env=child_env(MYPYPATH=str(STUBS.parent)), cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_installed_package_ships_the_stubs(tmp_path):
    """What `pip install .` put in site-packages: py.typed and every stub, in
    the stub package mirel_computer_use/ beside the extension module, where
    mypy finds them without any path of ours."""
    try:
        dist = metadata.distribution("mirel-computer-use")
    except metadata.PackageNotFoundError:
        pytest.skip("mirel-computer-use is not installed")
    # A build run from its build directory (scripts/dev-test) is not what is
    # installed: an older install says nothing about this checkout's stubs.
    if Path(dist.locate_file("")).resolve() != BUILD_DIR.resolve():
        pytest.skip(f"the tests import the build in {BUILD_DIR}, not the installed package")
    installed = {str(f): f for f in dist.files or [] if str(f).startswith("mirel_computer_use/")}
    committed = {str(p.relative_to(STUBS.parent)) for p in STUBS.rglob("*.pyi")} | {"mirel_computer_use/py.typed"}
    assert set(installed) == committed, (
        "the installed package's stubs are not the checkout's: reinstall it (pip install .) after regenerating"
    )

    probe = tmp_path / "probe.py"
    probe.write_text(
        "from mirel_computer_use import MirelComputerUseClient, TaskEvent\n"
        "reveal_type(MirelComputerUseClient.run_once)\n"
        "reveal_type(TaskEvent.step_index)\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", os.devnull, "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", sys.executable, str(probe)],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Coroutine[Any, Any, mirel_computer_use.types.TaskResult]" in proc.stdout, proc.stdout
    assert 'Revealed type is "int | None"' in proc.stdout, proc.stdout
