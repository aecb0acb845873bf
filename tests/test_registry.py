"""The process-wide provider registry.

Registrations are process-wide and cannot be removed, so everything that
depends on the registry holding only the built-ins runs in a fresh
interpreter.
"""
import pytest

import mirel_computer_use
from mirel_computer_use.artifact.local import LocalArtifact
from mirel_computer_use.artifact.minio import MinIOArtifact
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.errors import ConfigError
from mirel_computer_use.registry import ProviderRegistry, get_registry, register_agent, register_artifact, register_sandbox
from mirel_computer_use.sandbox.e2b import E2BSandbox

LAZY_MODULES = ["mirel_computer_use.agent.agent_s", "mirel_computer_use.sandbox.opensandbox"]


def test_one_registry_per_process():
    assert get_registry() is get_registry()
    assert isinstance(get_registry(), ProviderRegistry)
    for name in ("ProviderRegistry", "get_registry"):
        assert name not in mirel_computer_use.__all__
    for name in ("register_agent", "register_sandbox", "register_artifact"):
        assert name in mirel_computer_use.__all__
        assert getattr(mirel_computer_use, name) is getattr(mirel_computer_use.registry, name)


def test_a_new_registry_is_empty_and_keeps_what_it_is_given():
    registry = ProviderRegistry()
    assert (registry._agents, registry._sandboxes, registry._artifacts) == ({}, {}, {})
    made = []

    def factory(config):
        made.append(config)
        return object()

    registry.register_sandbox("mine", factory)
    config = MirelComputerUseConfig()
    first, second = registry.resolve_sandbox("mine", config), registry.resolve_sandbox("mine", config)
    assert first is not second and made == [config, config]
    assert registry._sandboxes == {"mine": factory}
    assert registry._agents == {} and registry._artifacts == {}
    # The singleton did not see it.
    with pytest.raises(ConfigError):
        get_registry().resolve_sandbox("mine", config)


@pytest.mark.parametrize(
    "name, settings, cls",
    [
        ("e2b", {}, E2BSandbox),
        ("local", {}, LocalArtifact),
        ("minio", {"object_store_endpoint": "127.0.0.1:9"}, MinIOArtifact),
    ],
)
async def test_eager_built_ins_build_a_new_provider_per_resolve(name, settings, cls):
    config = MirelComputerUseConfig(**settings)
    resolve = get_registry().resolve_sandbox if name == "e2b" else get_registry().resolve_artifact
    first, second = resolve(name, config), resolve(name, config)
    assert type(first) is cls and type(second) is cls
    assert first is not second
    maps = {"e2b": get_registry()._sandboxes, "local": get_registry()._artifacts, "minio": get_registry()._artifacts}
    assert maps[name][name] is cls
    if name == "e2b":  # its worker pool lives until destroy
        await first.destroy()
        await second.destroy()


def test_cua_is_the_agent_class_itself():
    import mirel_computer_use.agent.cua as cua

    if not hasattr(cua, "CUAAgent"):
        pytest.skip("the CUA agent is not part of this build yet")
    assert get_registry()._agents["cua"] is cua.CUAAgent


def test_a_factory_error_passes_unchanged():
    error = KeyError("boom")

    def broken(config):
        raise error

    register_artifact("test-broken-factory", broken)
    with pytest.raises(KeyError) as info:
        get_registry().resolve_artifact("test-broken-factory", MirelComputerUseConfig())
    assert info.value is error


def test_minio_construction_errors_pass_unchanged():
    from mirel_computer_use.errors import ArtifactStoreError

    with pytest.raises(ArtifactStoreError):
        get_registry().resolve_artifact("minio", MirelComputerUseConfig(object_store_endpoint=""))


def test_only_the_built_ins_in_registration_order(run_python):
    out = run_python(
        """
        from mirel_computer_use.registry import get_registry
        r = get_registry()
        print(list(r._agents), list(r._sandboxes), list(r._artifacts))
        """
    ).stdout
    assert out.strip() == "['cua', 'agents'] ['e2b', 'opensandbox'] ['local', 'minio']"


UNKNOWN = [
    ("agent", "nope", "Unknown agent provider 'nope'. Registered: ['cua', 'agents']"),
    ("sandbox", "docker", "Unknown sandbox provider 'docker'. Registered: ['e2b', 'opensandbox']"),
    ("sandbox", "E2B", "Unknown sandbox provider 'E2B'. Registered: ['e2b', 'opensandbox']"),
    ("sandbox", " e2b", "Unknown sandbox provider ' e2b'. Registered: ['e2b', 'opensandbox']"),
    ("artifact", "it's", "Unknown artifact provider \"it's\". Registered: ['local', 'minio']"),
    ("artifact", "a\nb", "Unknown artifact provider 'a\\nb'. Registered: ['local', 'minio']"),
]


def test_unknown_names_with_only_the_built_ins(run_python):
    code = "".join(
        f"""
try:
    get_registry().resolve_{kind}({name!r}, config)
except ConfigError as e:
    print(repr(str(e)))
"""
        for kind, name, _ in UNKNOWN
    )
    out = run_python(
        "from mirel_computer_use.registry import get_registry\n"
        "from mirel_computer_use.errors import ConfigError\n"
        "from mirel_computer_use.config import MirelComputerUseConfig\n"
        "config = MirelComputerUseConfig()\n" + code
    ).stdout
    assert [eval(line) for line in out.splitlines()] == [message for _, _, message in UNKNOWN]


def test_registering_replaces_in_place_adds_at_the_end_and_none_is_unknown(run_python):
    out = run_python(
        """
        from mirel_computer_use import register_sandbox, register_agent
        from mirel_computer_use.registry import get_registry
        from mirel_computer_use.errors import ConfigError
        from mirel_computer_use.config import MirelComputerUseConfig

        config = MirelComputerUseConfig()
        calls = []
        sentinel = object()
        def custom(c):
            calls.append(c)
            return sentinel
        register_sandbox("e2b", custom)
        register_sandbox("mine", None)
        print(get_registry().resolve_sandbox("e2b", config) is sentinel, calls == [config])
        for name in ("mine", "other"):
            try:
                get_registry().resolve_sandbox(name, config)
            except ConfigError as e:
                print(e)
        register_agent("late", lambda c: c)
        print(get_registry().resolve_agent("late", config) is config)
        try:
            get_registry().resolve_agent("x", config)
        except ConfigError as e:
            print(e)
        """
    ).stdout.splitlines()
    assert out == [
        "True True",
        "Unknown sandbox provider 'mine'. Registered: ['e2b', 'opensandbox', 'mine']",
        "Unknown sandbox provider 'other'. Registered: ['e2b', 'opensandbox', 'mine']",
        "True",
        "Unknown agent provider 'x'. Registered: ['cua', 'agents', 'late']",
    ]


def test_lazy_providers_load_at_their_first_resolve_and_fail_with_an_import_error(run_python):
    # Without their outside packages the lazy providers cannot be built:
    # the import error reaches the caller, not ConfigError, and the other
    # names keep working.
    out = run_python(
        f"""
        import sys
        from mirel_computer_use.registry import get_registry
        from mirel_computer_use.config import MirelComputerUseConfig
        from mirel_computer_use.sandbox.e2b import E2BSandbox

        lazy = {LAZY_MODULES!r}
        print([m in sys.modules for m in lazy])
        config = MirelComputerUseConfig()
        for resolve, name in ((get_registry().resolve_agent, "agents"), (get_registry().resolve_sandbox, "opensandbox")):
            try:
                resolve(name, config)
            except ImportError as e:
                print("ImportError", bool(str(e)))
        print([m in sys.modules for m in lazy])
        print(type(get_registry().resolve_sandbox("e2b", config)) is E2BSandbox)
        """,
        block=("gui_agents", "opensandbox"),
    ).stdout.splitlines()
    assert out[0] == "[False, False]"
    assert out[1:3] == ["ImportError True", "ImportError True"]
    assert out[3:] == ["[True, True]", "True"]


def test_loading_the_package_registers_without_the_lazy_modules(run_python):
    out = run_python(
        f"""
        import sys, mirel_computer_use
        print([m in sys.modules for m in {LAZY_MODULES!r}])
        print(all(m in sys.modules for m in ("mirel_computer_use.agent.cua", "mirel_computer_use.sandbox.e2b",
                                             "mirel_computer_use.artifact.local", "mirel_computer_use.artifact.minio")))
        """
    ).stdout.split()
    assert out == ["[False,", "False]", "True"]
