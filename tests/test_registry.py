"""The process-wide provider registry.

Registrations are process-wide and cannot be removed, so everything that
depends on the registry holding only the built-ins runs in a fresh
interpreter. The built-ins are read from the registry's own table
(`_BUILTINS`), so a new provider needs no edit here.
"""
import importlib
from collections import namedtuple

import pytest

import mirel_computer_use
from mirel_computer_use.artifact.minio import MinIOArtifact
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.errors import ConfigError
from mirel_computer_use.registry import _BUILTINS, ProviderRegistry, get_registry, register_agent, register_artifact, register_sandbox

Builtin = namedtuple("Builtin", "kind name module cls lazy")
BUILTINS = [Builtin(*row) for row in _BUILTINS]
KINDS = ("agent", "sandbox", "artifact")
LAZY_MODULES = [b.module for b in BUILTINS if b.lazy]
EAGER = [b for b in BUILTINS if not b.lazy]


def names(kind, builtins=BUILTINS):
    return [b.name for b in builtins if b.kind == kind]


def registered(kind):
    return getattr(get_registry(), {"agent": "_agents", "sandbox": "_sandboxes", "artifact": "_artifacts"}[kind])


def constructible_config():
    """Settings every built-in can be constructed with: each key set, and an
    object store endpoint that is never reached (port 9 of the loopback)."""
    keys = {name: "k" for name in MirelComputerUseConfig.model_fields if name.endswith("_key")}
    return MirelComputerUseConfig(_env_file=None, **keys, object_store_endpoint="127.0.0.1:9")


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


@pytest.mark.parametrize("builtin", [b for b in EAGER if b.kind != "agent"], ids=lambda b: b.name)
async def test_eager_built_ins_build_a_new_provider_per_resolve(builtin):
    cls = getattr(importlib.import_module(builtin.module), builtin.cls)
    config = constructible_config()
    resolve = getattr(get_registry(), f"resolve_{builtin.kind}")
    first, second = resolve(builtin.name, config), resolve(builtin.name, config)
    assert type(first) is cls and type(second) is cls
    assert first is not second
    assert registered(builtin.kind)[builtin.name] is cls
    if builtin.kind == "sandbox":  # a desktop's worker pool lives until destroy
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


def test_the_built_in_table():
    # Every row names a module of the package and a provider class, each
    # name once per kind; the defaults of the settings are built-ins.
    assert {b.kind for b in BUILTINS} == set(KINDS)
    for kind in KINDS:
        assert len(set(names(kind))) == len(names(kind)), kind
    for b in BUILTINS:
        assert b.module.startswith("mirel_computer_use.") and b.cls.isidentifier() and isinstance(b.lazy, bool), b
    defaults = MirelComputerUseConfig.model_fields
    for kind in KINDS:
        assert defaults[kind].default in names(kind, EAGER), kind


def test_only_the_built_ins_in_registration_order(run_python):
    out = run_python(
        """
        from mirel_computer_use.registry import get_registry
        r = get_registry()
        print(list(r._agents), list(r._sandboxes), list(r._artifacts), sep="\\n")
        """
    ).stdout
    assert out.splitlines() == [str(names(kind)) for kind in KINDS]


def unknown(kind, name, shown):
    return kind, name, f"Unknown {kind} provider {shown}. Registered: {names(kind)}"


UNKNOWN = [
    unknown("agent", "nope", "'nope'"),
    unknown("sandbox", "docker", "'docker'"),
    unknown("sandbox", "E2B", "'E2B'"),
    unknown("sandbox", " e2b", "' e2b'"),
    unknown("artifact", "it's", '"it\'s"'),
    unknown("artifact", "a\nb", "'a\\nb'"),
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
    sandboxes = names("sandbox") + ["mine"]
    assert out == [
        "True True",
        f"Unknown sandbox provider 'mine'. Registered: {sandboxes}",
        f"Unknown sandbox provider 'other'. Registered: {sandboxes}",
        "True",
        f"Unknown agent provider 'x'. Registered: {names('agent') + ['late']}",
    ]


def test_lazy_providers_load_at_their_first_resolve_and_fail_with_an_import_error(run_python):
    # Without their outside packages the lazy providers cannot be built:
    # the import error reaches the caller, not ConfigError, and the other
    # names keep working. Every outside package not loaded with the SDK is
    # made unimportable, whichever a provider needs.
    lazy = [b for b in BUILTINS if b.lazy]
    eager_sandbox = next(b for b in EAGER if b.kind == "sandbox")
    out = run_python(
        f"""
        import importlib, sys
        from mirel_computer_use.registry import get_registry
        from mirel_computer_use.config import MirelComputerUseConfig

        loaded = set(sys.modules)

        class Unavailable:
            def find_spec(self, name, path=None, target=None):
                top = name.partition(".")[0]
                if top not in loaded and top not in sys.stdlib_module_names and top != "mirel_computer_use":
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

        sys.meta_path.insert(0, Unavailable())
        lazy = {[(b.kind, b.name, b.module) for b in lazy]!r}
        print([module in sys.modules for _, _, module in lazy])
        config = MirelComputerUseConfig()
        for kind, name, _ in lazy:
            try:
                getattr(get_registry(), "resolve_" + kind)(name, config)
            except ImportError as e:
                print("ImportError", bool(str(e)))
        print([module in sys.modules for _, _, module in lazy])
        cls = getattr(importlib.import_module({eager_sandbox.module!r}), {eager_sandbox.cls!r})
        print(type(get_registry().resolve_sandbox({eager_sandbox.name!r}, config)) is cls)
        """,
    ).stdout.splitlines()
    assert out[0] == str([False] * len(lazy))
    assert out[1:-2] == ["ImportError True"] * len(lazy)
    assert out[-2:] == [str([True] * len(lazy)), "True"]


def test_loading_the_package_registers_without_the_lazy_modules(run_python):
    out = run_python(
        f"""
        import sys, mirel_computer_use
        print([m in sys.modules for m in {LAZY_MODULES!r}])
        print(all(m in sys.modules for m in {[b.module for b in EAGER]!r}))
        """
    ).stdout.splitlines()
    assert out == [str([False] * len(LAZY_MODULES)), "True"]
