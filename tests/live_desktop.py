"""The real desktop of tests/desktop.py for the recording tests: the shared
`desktop` fixture when the suite provides one, else one for this module."""
import os

import pytest


def need(condition, why):
    """Skips where a tool is missing, but fails in CI, where .ci/run
    installs everything."""
    if not condition:
        if os.environ.get("CI"):
            pytest.fail(why)
        pytest.skip(why)


@pytest.fixture(scope="module")
def live_desktop(request):
    try:
        desktop = request.getfixturevalue("desktop")
    except pytest.FixtureLookupError:
        from desktop import Desktop, missing_requirements

        missing = missing_requirements()
        need(not missing, f"no real desktop: missing {', '.join(missing)}")
        desktop = Desktop().start()
        request.addfinalizer(desktop.close)
    desktop.probe.reset()
    return desktop
