import os

import pytest
import structlog
from pydantic import ValidationError
from pydantic_settings import BaseSettings

from mirel_computer_use import ConfigError, MirelComputerUseConfig
from mirel_computer_use import config as config_module

DEFAULTS = {
    "agent": "cua",
    "sandbox": "e2b",
    "artifact": "local",
    "model": "anthropic/claude-sonnet-4-6",
    "sandbox_timeout": 600,
    "sandbox_image": "",
    "sandbox_provision_timeout": 300,
    "sandbox_ready_timeout": 30,
    "sandbox_request_timeout": 60,
    "max_retrieved_file_bytes": 104857600,
    "e2b_api_key": None,
    "anthropic_api_key": None,
    "openai_api_key": None,
    "task_timeout": 600.0,
    "stream_queue_size": 64,
    "max_steps": 100,
    "default_disposition": "destroy",
    "keep_snapshot_history": False,
    "strict_snapshot": False,
    "allow_model_drift": False,
    "trajectory_max_images": None,
    "trajectory_max_bytes": None,
    "trajectory_pii_anonymization": False,
    "local_artifact_dir": "./artifacts",
    "object_store_endpoint": "",
    "object_store_access_key": "",
    "object_store_secret_key": "",
    "object_store_bucket": "mirel-computer-use",
    "object_store_secure": False,
    "object_store_region": "",
    "object_store_prefix": "",
    "presigned_url_expiry_seconds": 3600,
    "repeated_noop_threshold": 6,
    "agent_stuck_patterns": "i need help,i'm stuck,i am stuck,cannot proceed,please help,requires human",
    "agents_platform": "ubuntu",
    "agents_grounding_model": "",
    "agents_enable_reflection": False,
    "agents_step_delay": 0.5,
    "agents_max_steps": None,
    "opensandbox_api_key": None,
    "opensandbox_url": "http://localhost:8080",
    "opensandbox_server_proxy": True,
    "log_level": "INFO",
    "log_format": "json",
    "otel_enabled": False,
    "otel_service_name": "mirel-computer-use",
    "otel_exporter_endpoint": None,
    "otel_use_grpc": True,
    "otel_headers": None,
    "pii_redaction_enabled": False,
    "sentry_enabled": False,
    "sentry_dsn": None,
    "sentry_environment": None,
    "sentry_release": None,
}

# The settings above are the built-ins'; a provider added later brings its
# own rows, named after it ("<provider>_..."), which its own tests cover.
BUILT_IN_SECRETS = ["e2b_api_key", "anthropic_api_key", "openai_api_key", "object_store_access_key", "object_store_secret_key",
                    "opensandbox_api_key", "sentry_dsn"]
# Every text credential the settings rows mark secret (the headers map has a
# test of its own).
SECRET_FIELDS = [name for name, field in MirelComputerUseConfig.model_fields.items() if not field.repr and name != "otel_headers"]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    """No MRCU_ variables and an empty working directory (no .env)."""
    for name in list(os.environ):
        if name.upper().startswith("MRCU_"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_env_file(directory, **entries):
    (directory / ".env").write_text("".join(f"{k}={v}\n" for k, v in entries.items()))


class TestShape:
    def test_is_a_pydantic_settings_model(self):
        assert MirelComputerUseConfig.__bases__ == (BaseSettings,)
        assert MirelComputerUseConfig.__module__ == "mirel_computer_use.config"
        assert MirelComputerUseConfig.model_config["env_prefix"] == "MRCU_"
        assert MirelComputerUseConfig.model_config["env_file"] == ".env"
        assert MirelComputerUseConfig.model_config["extra"] == "ignore"

    def test_exported_by_the_package(self):
        import mirel_computer_use

        assert mirel_computer_use.MirelComputerUseConfig is config_module.MirelComputerUseConfig
        assert "MirelComputerUseConfig" in mirel_computer_use.__all__

    def test_fields_in_declared_order(self):
        from mirel_computer_use.registry import _BUILTINS

        fields = list(MirelComputerUseConfig.model_fields)
        assert [name for name in fields if name in DEFAULTS] == list(DEFAULTS)
        providers = tuple(f"{name}_" for _, name, *_ in _BUILTINS)
        assert [name for name in fields if name not in DEFAULTS and not name.startswith(providers)] == []

    def test_credentials_are_secret(self):
        assert set(BUILT_IN_SECRETS) <= set(SECRET_FIELDS)
        named_like_one = [name for name in MirelComputerUseConfig.model_fields if name.endswith(("_key", "_dsn", "_password", "_token"))]
        assert set(named_like_one) <= set(SECRET_FIELDS)

    def test_defaults_without_any_source(self):
        with structlog.testing.capture_logs() as logs:
            cfg = MirelComputerUseConfig()
        assert {name: getattr(cfg, name) for name in DEFAULTS} == DEFAULTS
        assert type(cfg.task_timeout) is float
        assert logs == []

    def test_module_logger_is_the_config_component(self):
        with structlog.testing.capture_logs() as logs:
            config_module.logger.info("probe")
        assert logs == [{"event": "probe", "log_level": "info", "component": "config"}]


class TestSources:
    def test_keyword_beats_environment_beats_dotenv(self, monkeypatch, clean_env):
        write_env_file(clean_env, MRCU_MODEL="from/dotenv", MRCU_AGENT="dotenv-agent", MRCU_ARTIFACT="dotenv-store")
        monkeypatch.setenv("MRCU_MODEL", "from/env")
        monkeypatch.setenv("MRCU_AGENT", "env-agent")
        cfg = MirelComputerUseConfig(model="from/keyword")
        assert cfg.model == "from/keyword"
        assert cfg.agent == "env-agent"
        assert cfg.artifact == "dotenv-store"
        assert cfg.sandbox == "e2b"

    def test_environment_names_ignore_letter_case(self, monkeypatch):
        monkeypatch.setenv("mrcu_max_steps", "7")
        monkeypatch.setenv("Mrcu_Sandbox", "opensandbox")
        cfg = MirelComputerUseConfig()
        assert cfg.max_steps == 7
        assert cfg.sandbox == "opensandbox"

    def test_dotenv_is_read_from_the_working_directory_at_construction(self, monkeypatch, tmp_path):
        first, second = tmp_path / "a", tmp_path / "b"
        first.mkdir()
        second.mkdir()
        write_env_file(first, MRCU_MAX_STEPS="11")
        write_env_file(second, MRCU_MAX_STEPS="22")
        monkeypatch.chdir(first)
        assert MirelComputerUseConfig().max_steps == 11
        monkeypatch.chdir(second)
        assert MirelComputerUseConfig().max_steps == 22

    @pytest.mark.parametrize(
        "variable, text, field, value",
        [
            ("MRCU_SANDBOX_TIMEOUT", "900", "sandbox_timeout", 900),
            ("MRCU_TASK_TIMEOUT", "12.5", "task_timeout", 12.5),
            ("MRCU_STRICT_SNAPSHOT", "yes", "strict_snapshot", True),
            ("MRCU_OTEL_USE_GRPC", "off", "otel_use_grpc", False),
            ("MRCU_OBJECT_STORE_SECURE", "TRUE", "object_store_secure", True),
            ("MRCU_TRAJECTORY_MAX_IMAGES", "0", "trajectory_max_images", 0),
            ("MRCU_OTEL_HEADERS", '{"authorization": "Bearer t"}', "otel_headers", {"authorization": "Bearer t"}),
            ("MRCU_E2B_API_KEY", "", "e2b_api_key", ""),
            ("MRCU_SANDBOX_IMAGE", "", "sandbox_image", ""),
        ],
    )
    def test_environment_text_is_converted(self, monkeypatch, variable, text, field, value):
        monkeypatch.setenv(variable, text)
        assert getattr(MirelComputerUseConfig(), field) == value

    def test_unknown_names_are_ignored(self, monkeypatch, clean_env):
        monkeypatch.setenv("MRCU_NOT_A_FIELD", "x")
        write_env_file(clean_env, MRCU_ALSO_NOT_A_FIELD="y")
        cfg = MirelComputerUseConfig(no_such_field=1)
        assert not hasattr(cfg, "no_such_field")
        assert not hasattr(cfg, "not_a_field")

    @pytest.mark.parametrize(
        "variable, text",
        [("MRCU_SANDBOX_TIMEOUT", ""), ("MRCU_TRAJECTORY_MAX_BYTES", ""), ("MRCU_MAX_STEPS", "many")],
    )
    def test_text_that_does_not_convert_is_refused_by_the_library(self, monkeypatch, variable, text):
        monkeypatch.setenv(variable, text)
        with pytest.raises(ValidationError):
            MirelComputerUseConfig()

    # JSON nested deeper than the interpreter's recursion limit is no JSON
    # the settings can read either: the same validation error, not the
    # decoder's RecursionError.
    @pytest.mark.parametrize(
        "text",
        [
            "authorization=Bearer t",
            '{"authorization": ' * 3000 + '"Bearer t"' + "}" * 3000,
            "[" * 3000 + '"Bearer t"' + "]" * 3000,
            "[" * 100_000,
        ],
        ids=["not json", "objects 3000 deep", "arrays 3000 deep", "unclosed, 100000 deep"],
    )
    @pytest.mark.parametrize("source", ["environment", ".env"])
    def test_headers_that_are_not_json_are_refused(self, monkeypatch, clean_env, source, text):
        if source == ".env":
            write_env_file(clean_env, MRCU_OTEL_HEADERS=text)
        else:
            monkeypatch.setenv("MRCU_OTEL_HEADERS", text)
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig()
        assert [(e["loc"], e["type"]) for e in info.value.errors()] == [(("otel_headers",), "dict_type")]
        assert "Bearer" not in str(info.value)


class TestRangeChecks:
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"task_timeout": 0}, "task_timeout must be > 0, got 0.0"),
            ({"task_timeout": -2.5}, "task_timeout must be > 0, got -2.5"),
            ({"sandbox_timeout": 0}, "sandbox_timeout must be > 0, got 0"),
            ({"sandbox_provision_timeout": -5}, "sandbox_provision_timeout must be > 0, got -5"),
            ({"sandbox_ready_timeout": -1}, "sandbox_ready_timeout must be > 0, got -1"),
            ({"sandbox_request_timeout": 0}, "sandbox_request_timeout must be > 0, got 0"),
            ({"max_steps": 0}, "max_steps must be >= 1, got 0"),
            ({"agents_max_steps": 0}, "agents_max_steps must be >= 1, got 0"),
            ({"trajectory_max_bytes": 0}, "trajectory_max_bytes must be >= 1, got 0"),
            ({"max_retrieved_file_bytes": 0}, "max_retrieved_file_bytes must be >= 1, got 0"),
            ({"stream_queue_size": 0}, "stream_queue_size must be >= 1, got 0"),
            # A model is named as provider/name: no text names none.
            ({"model": ""}, "model must name the language model as provider/name, such as 'anthropic/claude-sonnet-4-6', got ''"),
            ({"model": " \t"}, "model must name the language model as provider/name, such as 'anthropic/claude-sonnet-4-6', got ' \\t'"),
            # The earliest field in declared order wins.
            ({"sandbox_timeout": 0, "max_steps": 0}, "sandbox_timeout must be > 0, got 0"),
            ({"agents_max_steps": 0, "trajectory_max_bytes": 0, "stream_queue_size": 0}, "stream_queue_size must be >= 1, got 0"),
            ({"max_steps": 0, "task_timeout": 0}, "task_timeout must be > 0, got 0.0"),
            ({"sandbox_timeout": 0, "model": ""}, "model must name the language model as provider/name, such as 'anthropic/claude-sonnet-4-6', got ''"),
        ],
    )
    def test_out_of_range_raises_config_error(self, kwargs, message):
        with pytest.raises(ConfigError) as info:
            MirelComputerUseConfig(**kwargs)
        assert str(info.value) == message
        assert type(info.value) is ConfigError

    @pytest.mark.parametrize("source", ["keyword", "environment"])
    @pytest.mark.parametrize(
        "field, value, message",
        [
            ("task_timeout", "nan", "task_timeout must be a finite number > 0, got nan"),
            ("task_timeout", "inf", "task_timeout must be a finite number > 0, got inf"),
            ("task_timeout", "-inf", "task_timeout must be a finite number > 0, got -inf"),
            ("agents_step_delay", "nan", "agents_step_delay must be a finite number, got nan"),
            ("agents_step_delay", "inf", "agents_step_delay must be a finite number, got inf"),
        ],
    )
    def test_non_finite_reals_are_refused(self, monkeypatch, source, field, value, message):
        if source == "keyword":
            kwargs = {field: float(value)}
        else:
            kwargs = {}
            monkeypatch.setenv(f"MRCU_{field.upper()}", value)
        with pytest.raises(ConfigError) as info:
            MirelComputerUseConfig(**kwargs)
        assert str(info.value) == message

    @pytest.mark.parametrize("field", ["sandbox_timeout", "stream_queue_size", "max_steps", "trajectory_max_bytes",
                                       "max_retrieved_file_bytes", "trajectory_max_images", "presigned_url_expiry_seconds",
                                       "agents_max_steps"])
    @pytest.mark.parametrize("value", ["nan", "inf"])
    def test_integer_fields_refuse_non_finite_text(self, monkeypatch, field, value):
        monkeypatch.setenv(f"MRCU_{field.upper()}", value)
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig()
        assert [e["loc"][0] for e in info.value.errors()] == [field]

    def test_range_check_applies_to_every_source(self, monkeypatch, clean_env):
        monkeypatch.setenv("MRCU_MODEL", "")
        with pytest.raises(ConfigError, match=r"^model must name the language model as provider/name"):
            MirelComputerUseConfig()
        monkeypatch.delenv("MRCU_MODEL")
        monkeypatch.setenv("MRCU_TASK_TIMEOUT", "0")
        with pytest.raises(ConfigError, match=r"^task_timeout must be > 0, got 0\.0$"):
            MirelComputerUseConfig()
        monkeypatch.delenv("MRCU_TASK_TIMEOUT")
        write_env_file(clean_env, MRCU_STREAM_QUEUE_SIZE="0")
        with pytest.raises(ConfigError, match=r"^stream_queue_size must be >= 1, got 0$"):
            MirelComputerUseConfig()

    def test_config_error_ends_construction_despite_conversion_failures(self):
        with pytest.raises(ConfigError, match="^task_timeout must be > 0"):
            MirelComputerUseConfig(sandbox_image=5, sandbox_timeout="soon", task_timeout=0)

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"task_timeout": 0.5},
            {"stream_queue_size": 1},
            {"max_steps": 1},
            {"agents_max_steps": 1},
            {"agents_max_steps": None},
            {"trajectory_max_bytes": 1},
            {"trajectory_max_bytes": None},
            {"max_retrieved_file_bytes": 1},
            {"trajectory_max_images": 0},
            {"presigned_url_expiry_seconds": -1},
            {"repeated_noop_threshold": 0},
            {"agents_step_delay": -1.0},
        ],
    )
    def test_edge_values_accepted(self, kwargs):
        cfg = MirelComputerUseConfig(**kwargs, sandbox_timeout=10_000)
        for name, value in kwargs.items():
            assert getattr(cfg, name) == value

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"log_level": "debug"},
            {"log_format": "text"},
            {"default_disposition": "Snapshot"},
            {"agents_platform": "linux"},
            {"max_steps": 2.5},
            {"otel_headers": {"a": 1}},
        ],
    )
    def test_wrong_types_and_closed_sets_use_the_library_error(self, kwargs):
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig(**kwargs)
        assert [e["loc"][0] for e in info.value.errors()] == list(kwargs)

    def test_library_error_lists_every_offending_field(self):
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig(log_level="verbose", log_format="xml", max_steps="x")
        assert {e["loc"][0] for e in info.value.errors()} == {"log_level", "log_format", "max_steps"}

    def test_console_format_accepted(self):
        assert MirelComputerUseConfig(log_format="console").log_format == "console"


class TestHeadroomWarning:
    def test_short_sandbox_lifetime_warns_and_still_builds(self):
        with structlog.testing.capture_logs() as logs:
            cfg = MirelComputerUseConfig(sandbox_timeout=599, task_timeout=600)
        assert cfg.sandbox_timeout == 599
        assert logs == [
            {
                "event": "sandbox_timeout_without_headroom",
                "log_level": "warning",
                "component": "config",
                "sandbox_timeout": 599,
                "task_timeout": 600.0,
            }
        ]

    @pytest.mark.parametrize("sandbox_timeout, task_timeout", [(600, 600), (601, 600), (3600, 0.5)])
    def test_enough_headroom_is_silent(self, sandbox_timeout, task_timeout):
        with structlog.testing.capture_logs() as logs:
            MirelComputerUseConfig(sandbox_timeout=sandbox_timeout, task_timeout=task_timeout)
        assert logs == []

    def test_no_warning_when_a_range_check_failed(self):
        with structlog.testing.capture_logs() as logs, pytest.raises(ConfigError):
            MirelComputerUseConfig(sandbox_timeout=5, max_steps=0)
        assert logs == []


AWS = "s3.amazonaws.com"
E2B_MESSAGE = "e2b_api_key is required when sandbox='e2b'. Set MRCU_E2B_API_KEY in your environment or .env file."
OPENSANDBOX_MESSAGE = (
    "opensandbox_api_key is required when sandbox='opensandbox'. "
    "Set MRCU_OPENSANDBOX_API_KEY in your environment or .env file."
)
REGION_MESSAGE = f"object_store_region is required with the AWS S3 global endpoint ({AWS}). Set MRCU_OBJECT_STORE_REGION."
MINIO_KEYS = {"object_store_endpoint": "minio:9000", "object_store_access_key": "ak", "object_store_secret_key": "sk"}


def minio_message(*names):
    return f"MinIO artifact store requires: {', '.join(names)}. Set MRCU_OBJECT_STORE_* in your environment or .env file."


class TestValidateForSandbox:
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({}, E2B_MESSAGE),
            ({"e2b_api_key": ""}, E2B_MESSAGE),
            ({"e2b_api_key": "k"}, None),
            ({"sandbox": "opensandbox", "e2b_api_key": "k"}, OPENSANDBOX_MESSAGE),
            ({"sandbox": "opensandbox"}, OPENSANDBOX_MESSAGE),
            ({"sandbox": "opensandbox", "opensandbox_api_key": ""}, OPENSANDBOX_MESSAGE),
            ({"sandbox": "opensandbox", "opensandbox_api_key": "k"}, None),
            ({"sandbox": "E2B"}, None),
            ({"sandbox": "OpenSandbox"}, None),
            ({"sandbox": "custom"}, None),
            # The sandbox test comes first.
            ({"artifact": "minio"}, E2B_MESSAGE),
            ({"e2b_api_key": "k", "artifact": "minio"},
             minio_message("object_store_endpoint", "object_store_access_key", "object_store_secret_key")),
            ({"e2b_api_key": "k", "artifact": "minio", "object_store_endpoint": f"https://{AWS}"},
             minio_message("object_store_access_key", "object_store_secret_key")),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS, "object_store_secret_key": ""},
             minio_message("object_store_secret_key")),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS}, None),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS, "object_store_endpoint": AWS}, REGION_MESSAGE),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS, "object_store_endpoint": " HTTPS://S3.AmazonAWS.com/ "},
             REGION_MESSAGE),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS, "object_store_endpoint": f"https://{AWS}/",
              "object_store_region": "eu-west-1"}, None),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS, "object_store_endpoint": f"https://{AWS}:443"}, None),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS, "object_store_endpoint": f"https://{AWS}/bucket"}, None),
            ({"e2b_api_key": "k", "artifact": "minio", **MINIO_KEYS,
              "object_store_endpoint": "https://s3.eu-west-1.amazonaws.com"}, None),
            ({"e2b_api_key": "k", "artifact": "local", "object_store_endpoint": AWS}, None),
            ({"e2b_api_key": "k", "artifact": "MinIO"}, None),
        ],
    )
    def test_messages(self, kwargs, message):
        cfg = MirelComputerUseConfig(**kwargs)
        if message is None:
            assert cfg.validate_for_sandbox() is None
        else:
            with pytest.raises(ConfigError) as info:
                cfg.validate_for_sandbox()
            assert str(info.value) == message

    def test_opensandbox_message_does_not_mention_e2b(self):
        with pytest.raises(ConfigError) as info:
            MirelComputerUseConfig(sandbox="opensandbox").validate_for_sandbox()
        assert "e2b" not in str(info.value).lower()

    def test_empty_key_from_the_environment_counts_as_missing(self, monkeypatch):
        monkeypatch.setenv("MRCU_E2B_API_KEY", "")
        with pytest.raises(ConfigError, match="^e2b_api_key is required"):
            MirelComputerUseConfig().validate_for_sandbox()


ANTHROPIC_MISSING = (
    "No API key for model 'anthropic/claude-sonnet-4-6': set MRCU_ANTHROPIC_API_KEY (anthropic_api_key) "
    "or ANTHROPIC_API_KEY in your environment or .env file."
)
OPENAI_MISSING = (
    "No API key for model 'openai/computer-use-preview': set MRCU_OPENAI_API_KEY (openai_api_key) "
    "or OPENAI_API_KEY in your environment or .env file."
)


class TestValidateForModel:
    @pytest.mark.parametrize(
        "kwargs, env, message",
        [
            ({}, {}, ANTHROPIC_MISSING),
            ({"agent": "agents"}, {}, ANTHROPIC_MISSING),
            ({"anthropic_api_key": "k"}, {}, None),
            ({"anthropic_api_key": ""}, {"ANTHROPIC_API_KEY": ""}, ANTHROPIC_MISSING),
            ({}, {"ANTHROPIC_API_KEY": "k"}, None),
            # The other provider's key does not count.
            ({"openai_api_key": "k"}, {"OPENAI_API_KEY": "k"}, ANTHROPIC_MISSING),
            ({"model": "openai/computer-use-preview"}, {"ANTHROPIC_API_KEY": "k"}, OPENAI_MISSING),
            ({"model": "openai/computer-use-preview", "openai_api_key": "k"}, {}, None),
            ({"model": "openai/computer-use-preview"}, {"OPENAI_API_KEY": "k"}, None),
            # The grounding model of Agent-S calls its own provider.
            ({"agent": "agents", "anthropic_api_key": "k", "agents_grounding_model": "openai/computer-use-preview"}, {}, OPENAI_MISSING),
            ({"agent": "cua", "anthropic_api_key": "k", "agents_grounding_model": "openai/computer-use-preview"}, {}, None),
            # Other providers, models without a provider and agents of one's own are left alone.
            ({"model": "gemini/gemini-2.5-pro"}, {}, None),
            ({"model": "claude-sonnet-4-6"}, {}, None),
            ({"agent": "mine"}, {}, None),
        ],
    )
    def test_messages(self, monkeypatch, kwargs, env, message):
        for name in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY"):
            monkeypatch.delenv(name, raising=False)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        cfg = MirelComputerUseConfig(**kwargs)
        if message is None:
            assert cfg.validate_for_model() is None
        else:
            with pytest.raises(ConfigError) as info:
                cfg.validate_for_model()
            assert str(info.value) == message


class TestApply:
    @pytest.fixture
    def model_env(self, monkeypatch):
        monkeypatch.setenv("ANTHROPIC_API_KEY", "existing-anthropic")
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)

    @pytest.mark.parametrize("call", [lambda c: c.apply(), lambda c: c.apply(False), lambda c: c.apply(mutate_env=False)])
    def test_without_mutate_env_nothing_changes(self, model_env, call):
        cfg = MirelComputerUseConfig(anthropic_api_key="a", openai_api_key="o")
        assert call(cfg) is None
        assert os.environ["ANTHROPIC_API_KEY"] == "existing-anthropic"
        assert "OPENAI_API_KEY" not in os.environ

    def test_writes_only_configured_keys(self, model_env):
        MirelComputerUseConfig(openai_api_key="sk-openai").apply(True)
        assert os.environ["OPENAI_API_KEY"] == "sk-openai"
        assert os.environ["ANTHROPIC_API_KEY"] == "existing-anthropic"

    def test_replaces_existing_values(self, model_env):
        MirelComputerUseConfig(anthropic_api_key="new-anthropic", openai_api_key="").apply(mutate_env=True)
        assert os.environ["ANTHROPIC_API_KEY"] == "new-anthropic"
        assert "OPENAI_API_KEY" not in os.environ

    def test_record_is_unchanged(self, model_env):
        cfg = MirelComputerUseConfig(anthropic_api_key="a")
        before = cfg.model_dump()
        cfg.apply(True)
        assert cfg.model_dump() == before


class TestHelpers:
    @pytest.mark.parametrize("kwargs, expected", [({}, 100), ({"agents_max_steps": 25}, 25), ({"max_steps": 7}, 7)])
    def test_resolved_agents_max_steps(self, kwargs, expected):
        assert MirelComputerUseConfig(**kwargs).resolved_agents_max_steps() == expected

    @pytest.mark.parametrize(
        "text, expected",
        [
            (None, ["i need help", "i'm stuck", "i am stuck", "cannot proceed", "please help", "requires human"]),
            ("", []),
            (" , ,\t,", []),
            ("  Need A Human ,STUCK,, stuck ", ["need a human", "stuck", "stuck"]),
        ],
    )
    def test_stuck_patterns(self, text, expected):
        cfg = MirelComputerUseConfig() if text is None else MirelComputerUseConfig(agent_stuck_patterns=text)
        first = cfg.stuck_patterns()
        assert first == expected
        first.append("mutated")
        assert cfg.stuck_patterns() == expected


class TestCredentials:
    VALUES = {
        "e2b_api_key": "e2b-SECRET-1",
        "anthropic_api_key": "sk-ant-SECRET-2",
        "openai_api_key": "sk-SECRET-3",
        "object_store_secret_key": "minio-SECRET-4",
        "opensandbox_api_key": "osb-SECRET-5",
        "otel_headers": {"authorization": "Bearer SECRET-6"},
        "object_store_access_key": "AKIA-SECRET-8",
        "sentry_dsn": "https://SECRET-9@o1.ingest.sentry.io/2",
    }

    def test_values_are_kept_as_given(self):
        cfg = MirelComputerUseConfig(**self.VALUES)
        for name, value in self.VALUES.items():
            assert getattr(cfg, name) == value

    def test_not_shown_by_repr_or_str(self):
        others = {name: f"SECRET-{name}" for name in SECRET_FIELDS if name not in self.VALUES}
        cfg = MirelComputerUseConfig(**self.VALUES, **others, object_store_endpoint="visible-endpoint:9000")
        for text in (repr(cfg), str(cfg)):
            assert "SECRET" not in text
            assert "visible-endpoint:9000" in text

    @pytest.mark.parametrize("field", SECRET_FIELDS)
    def test_not_shown_by_validation_errors(self, field):
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig(**{field: ["SECRET-in-list"]}, max_steps="x")
        text = str(info.value)
        assert "SECRET" not in text
        assert repr(info.value).count("SECRET") == 0
        assert {e["loc"][0] for e in info.value.errors()} == {field, "max_steps"}
        assert "input_value='x'" in text  # other fields keep their input in the text

    def test_headers_from_the_environment_not_shown_by_validation_errors(self, monkeypatch):
        monkeypatch.setenv("MRCU_OTEL_HEADERS", '{"authorization": {"token": "SECRET-7"}}')
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig()
        assert "SECRET" not in str(info.value)
        assert info.value.__context__ is None or "SECRET" not in str(info.value.__context__)

    def test_errors_without_credentials_are_unchanged(self):
        with pytest.raises(ValidationError) as info:
            MirelComputerUseConfig(log_level="loud")
        assert "input_value='loud'" in str(info.value)
