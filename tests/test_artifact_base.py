"""The artifact store interface, subclassed from Python."""
import inspect

import pytest

from mirel_computer_use.artifact.base import BaseArtifact
from mirel_computer_use.artifact.local import LocalArtifact
from mirel_computer_use.artifact.minio import MinIOArtifact


class SavesOnly(BaseArtifact):
    """A store that keeps no histories: only the three save operations."""

    def __init__(self):
        self.saved = []

    async def save_screenshot(self, session_id, seq, data):
        self.saved.append(("screenshot", session_id, seq, data))
        return f"mem://{session_id}/{seq}"

    async def save_file(self, session_id, path, data):
        self.saved.append(("file", session_id, path, data))
        return f"mem://{session_id}/files{path}"

    async def save_recording(self, session_id, data, ext):
        self.saved.append(("recording", session_id, ext, data))
        return f"mem://{session_id}/recording.{ext}"


HISTORY_CALLS = [
    ("save_history", ("s1", b"[]")),
    ("load_history", ("mem://s1/history.json",)),
    ("delete_history", ("mem://s1/history.json",)),
    ("save_history_owner", ("mem://s1/history.json", "snap-1")),
    ("load_history_owner", ("mem://s1/history.json",)),
]


@pytest.mark.parametrize("operation, args", HISTORY_CALLS)
async def test_default_history_operations_refuse_naming_the_concrete_class(operation, args):
    store = SavesOnly()
    assert store.supports_history is False
    with pytest.raises(NotImplementedError) as info:
        await getattr(store, operation)(*args)
    assert str(info.value) == f"SavesOnly does not support {operation}()"


async def test_a_store_without_histories_still_saves():
    store = SavesOnly()
    assert await store.save_screenshot("s1", 0, b"png") == "mem://s1/0"
    assert await store.save_file("s1", "/tmp/a.txt", b"a") == "mem://s1/files/tmp/a.txt"
    assert await store.save_recording("s1", b"gif", "gif") == "mem://s1/recording.gif"
    assert [entry[0] for entry in store.saved] == ["screenshot", "file", "recording"]


async def test_an_override_can_fall_back_to_the_refusal():
    class Wrapping(SavesOnly):
        async def load_history(self, uri):
            return await super().load_history(uri)

    with pytest.raises(NotImplementedError, match=r"^Wrapping does not support load_history\(\)$"):
        await Wrapping().load_history("x")


@pytest.mark.parametrize("missing", ["save_screenshot", "save_file", "save_recording"])
def test_a_store_lacking_a_save_operation_cannot_be_built(missing):
    namespace = {name: getattr(SavesOnly, name) for name in ("save_screenshot", "save_file", "save_recording") if name != missing}
    incomplete = type("Incomplete", (BaseArtifact,), namespace)
    with pytest.raises(TypeError, match=missing):
        incomplete()


def test_the_interface_itself_cannot_be_built():
    with pytest.raises(TypeError):
        BaseArtifact()


def test_interface_shape():
    assert BaseArtifact.supports_history is False
    assert BaseArtifact.__abstractmethods__ == {"save_screenshot", "save_file", "save_recording"}
    expected = {
        "save_screenshot": ["self", "session_id", "seq", "data"],
        "save_file": ["self", "session_id", "path", "data"],
        "save_recording": ["self", "session_id", "data", "ext"],
        "save_history": ["self", "session_id", "data"],
        "load_history": ["self", "uri"],
        "delete_history": ["self", "uri"],
        "save_history_owner": ["self", "uri", "ref"],
        "load_history_owner": ["self", "uri"],
    }
    for name, params in expected.items():
        method = getattr(BaseArtifact, name)
        assert inspect.iscoroutinefunction(method), name
        assert list(inspect.signature(method).parameters) == params, name


@pytest.mark.parametrize("store", [LocalArtifact, MinIOArtifact])
def test_built_in_stores_keep_histories(store):
    assert issubclass(store, BaseArtifact)
    assert store.supports_history is True
    assert not getattr(store, "__abstractmethods__", set())
    for name in ("save_screenshot", "save_file", "save_recording", "save_history", "load_history", "delete_history",
                 "save_history_owner", "load_history_owner"):
        assert inspect.iscoroutinefunction(getattr(store, name)), name
