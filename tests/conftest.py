import gc

import pytest


@pytest.fixture
def probe():
    """The private C++ test probe compiled into test builds."""
    return pytest.importorskip("mirel_computer_use._bridge_probe", reason="built without MRCU_TEST_PROBES")


@pytest.fixture
def no_frame_leak(probe):
    """Fails the test when C++ coroutine frames outlive it."""
    gc.collect()
    before = probe.live_frames()
    yield
    gc.collect()
    assert probe.live_frames() == before, "C++ coroutine frames leaked"
