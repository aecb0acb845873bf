import datetime as dt
import json

import pytest

from mirel_computer_use import ResumeToken, SandboxDisposition

UTC = dt.timezone.utc
NOON = dt.datetime(2024, 5, 1, 12, 0, 0, tzinfo=UTC)
WIRE = (
    '{"provider":"e2b","sandbox_ref":"snap-1","ref_kind":"snapshot","dimensions":[1920,1080],'
    '"history_ref":null,"model":"anthropic/claude-sonnet-4-6","created_at":"2024-05-01T12:00:00+00:00",'
    '"schema_version":1}'
)
DICT_ERR = "ResumeToken data must be a dict, got "
MISSING_ERR = "ResumeToken is missing required field(s): "
DIMS_ERR = "ResumeToken 'dimensions' must be a 2-element [width, height], got "
JSON_ERR = "resume_from is not valid ResumeToken JSON: "
COERCE_ERR = "resume_from must be a ResumeToken, dict, or JSON str, got "


def token(**overrides):
    fields = dict(
        provider="e2b",
        sandbox_ref="snap-1",
        ref_kind="snapshot",
        dimensions=(1920, 1080),
        history_ref=None,
        model="anthropic/claude-sonnet-4-6",
        created_at=NOON,
    )
    fields.update(overrides)
    return ResumeToken(**fields)


def minimal(**extra):
    return {"provider": "e2b", "sandbox_ref": "snap-1", "dimensions": [1920, 1080], **extra}


@pytest.fixture
def utc_window():
    """(before, check): check(value) asserts value is 'now' in UTC."""
    before = dt.datetime.now(UTC)

    def check(value):
        assert value.tzinfo is not None and value.utcoffset() == dt.timedelta(0)
        assert before <= value <= dt.datetime.now(UTC)

    return check


# ------------------------------------------------------------------ wire form


def test_exact_wire_form():
    assert token().to_json() == WIRE
    assert str(token()) == WIRE
    assert "\n" not in WIRE


def test_to_dict_is_json_safe_and_ordered():
    d = token(history_ref="s3://b/h.json").to_dict()
    assert list(d) == [
        "provider", "sandbox_ref", "ref_kind", "dimensions", "history_ref", "model", "created_at", "schema_version",
    ]
    assert d["dimensions"] == [1920, 1080] and type(d["dimensions"]) is list
    assert d["created_at"] == "2024-05-01T12:00:00+00:00"
    assert json.loads(json.dumps(d)) == d


@pytest.mark.parametrize(
    ("created_at", "text"),
    [
        (NOON, "2024-05-01T12:00:00+00:00"),
        (NOON.replace(microsecond=5), "2024-05-01T12:00:00.000005+00:00"),
        (NOON.replace(microsecond=123456), "2024-05-01T12:00:00.123456+00:00"),
        (NOON.replace(tzinfo=None), "2024-05-01T12:00:00"),
        (NOON.replace(tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30))), "2024-05-01T12:00:00-05:30"),
        (dt.datetime(5, 1, 2, 3, 4, 5, tzinfo=UTC), "0005-01-02T03:04:05+00:00"),
    ],
)
def test_created_at_format(created_at, text):
    assert json.loads(token(created_at=created_at).to_json())["created_at"] == text


@pytest.mark.parametrize(
    ("model", "escaped"),
    [
        ("caf\u00e9", "caf\\u00e9"),
        ("\U0001f600", "\\ud83d\\ude00"),
        ("\u20ac\u00ff", "\\u20ac\\u00ff"),
        ('q"b\\', 'q\\"b\\\\'),
        ("a\nb\tc\r\b\f", "a\\nb\\tc\\r\\b\\f"),
        ("\x01\x1f", "\\u0001\\u001f"),
        ("", ""),
    ],
)
def test_string_escapes(model, escaped):
    text = token(model=model).to_json()
    assert f'"model":"{escaped}"' in text
    assert text.isascii()
    assert ResumeToken.from_json(text).model == model


def test_system_token_round_trips(utc_window):
    minted = ResumeToken("opensandbox", "snap-\u00e9", "snapshot", (1280, 720), "file:///h.json", "openai/gpt")
    utc_window(minted.created_at)
    assert ResumeToken.from_json(minted.to_json()) == minted
    assert ResumeToken.from_dict(minted.to_dict()) == minted
    assert ResumeToken.coerce(str(minted)) == minted


def test_created_at_default_is_per_record():
    a, b = ResumeToken("e", "s", "snapshot", (1, 2), None, ""), ResumeToken("e", "s", "snapshot", (1, 2), None, "")
    assert a.created_at is not b.created_at
    assert a.schema_version == 1


def test_repr_is_record_form():
    assert repr(token()).startswith("ResumeToken(provider='e2b', sandbox_ref='snap-1', ref_kind='snapshot', dimensions=(1920, 1080), ")


# ------------------------------------------------------------------- from_dict


@pytest.mark.parametrize(
    ("data", "name"),
    [([], "list"), ("{}", "str"), (1, "int"), (1.5, "float"), (True, "bool"), (None, "NoneType")],
)
def test_from_dict_rejects_non_dict(data, name):
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_dict(data)
    assert str(exc.value) == DICT_ERR + name


@pytest.mark.parametrize(
    ("keys", "missing"),
    [
        (["provider", "dimensions"], "sandbox_ref"),
        (["provider"], "sandbox_ref, dimensions"),
        (["dimensions", "sandbox_ref"], "provider"),
        ([], "provider, sandbox_ref, dimensions"),
    ],
)
def test_from_dict_missing_fields(keys, missing):
    data = {k: v for k, v in minimal(model="m").items() if k in keys}
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_dict(data)
    assert str(exc.value) == MISSING_ERR + missing


def test_from_dict_defaults(utc_window):
    tok = ResumeToken.from_dict(minimal())
    assert (tok.provider, tok.sandbox_ref, tok.ref_kind, tok.dimensions) == ("e2b", "snap-1", "snapshot", (1920, 1080))
    assert (tok.history_ref, tok.model, tok.schema_version) == (None, "", 1)
    utc_window(tok.created_at)


def test_from_dict_null_is_kept_not_defaulted():
    tok = ResumeToken.from_dict(
        {"provider": None, "sandbox_ref": 7, "dimensions": [1, 2], "ref_kind": None, "model": None, "history_ref": None}
    )
    assert (tok.provider, tok.sandbox_ref, tok.ref_kind, tok.model, tok.history_ref) == (None, 7, None, None, None)


def test_from_dict_ignores_unknown_keys():
    assert ResumeToken.from_dict(minimal(extra=1, created_at="2024-05-01T12:00:00+00:00", model="m")) == token(
        model="m", history_ref=None
    )


@pytest.mark.parametrize(
    ("dims", "expected"),
    [
        ([1920, 1080, 3], (1920, 1080)),
        ([1920.7, "1080"], (1920, 1080)),
        ([-3.9, " 7 "], (-3, 7)),
        ((640, 480), (640, 480)),
        ([True, False], (1, 0)),
        ("12", (1, 2)),
        ({0: 5, 1: 6}, (5, 6)),
    ],
)
def test_dimensions_accepted(dims, expected):
    got = ResumeToken.from_dict(minimal(dimensions=dims)).dimensions
    assert got == expected and type(got) is tuple and all(type(v) is int for v in got)


@pytest.mark.parametrize(
    ("dims", "shown", "cause"),
    [
        ([1920], "[1920]", IndexError),
        ([], "[]", IndexError),
        (None, "None", TypeError),
        (1920, "1920", TypeError),
        ({"w": 1, "h": 2}, "{'w': 1, 'h': 2}", KeyError),
        (["wide", 1080], "['wide', 1080]", ValueError),
        ([1920, None], "[1920, None]", TypeError),
        ([[1920], 1080], "[[1920], 1080]", TypeError),
        ([float("nan"), 1], "[nan, 1]", ValueError),
        ("1", "'1'", IndexError),
    ],
)
def test_dimensions_rejected(dims, shown, cause):
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_dict(minimal(dimensions=dims))
    assert str(exc.value) == DIMS_ERR + shown
    assert isinstance(exc.value.__cause__, cause)


def test_dimensions_overflow_passes_through():
    with pytest.raises(OverflowError):
        ResumeToken.from_dict(minimal(dimensions=[float("inf"), 1]))


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        ("2024-05-01T12:00:00+02:00", dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
        ("2024-05-01T12:00:00.000250+00:00", NOON.replace(microsecond=250)),
        ("2024-05-01T12:00:00", NOON.replace(tzinfo=None)),
    ],
)
def test_created_at_parsed_with_its_offset(raw, expected):
    got = ResumeToken.from_dict(minimal(created_at=raw)).created_at
    assert got == expected and got.utcoffset() == expected.utcoffset()


@pytest.mark.parametrize("raw", [None, 1714564800, 1.5, ["2024-05-01"]])
def test_created_at_not_text_means_now(raw, utc_window):
    utc_window(ResumeToken.from_dict(minimal(created_at=raw)).created_at)


@pytest.mark.parametrize("raw", ["", "yesterday", "2024-13-01T00:00:00"])
def test_created_at_bad_text_is_parser_error(raw):
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_dict(minimal(created_at=raw))
    assert not str(exc.value).startswith("ResumeToken")
    assert exc.value.__cause__ is None


@pytest.mark.parametrize(("raw", "expected"), [(2, 2), ("3", 3), (2.9, 2), (True, 1)])
def test_schema_version_converted(raw, expected):
    assert ResumeToken.from_dict(minimal(schema_version=raw)).schema_version == expected


@pytest.mark.parametrize(("raw", "error"), [(None, TypeError), ("v2", ValueError), ([], TypeError)])
def test_schema_version_errors_not_wrapped(raw, error):
    with pytest.raises(error) as exc:
        ResumeToken.from_dict(minimal(schema_version=raw))
    assert type(exc.value) is error
    assert not str(exc.value).startswith("ResumeToken")


def test_from_dict_checks_in_order():
    # Missing fields are reported before bad dimensions, bad dimensions before
    # a bad created_at, and that before a bad schema_version.
    with pytest.raises(ValueError, match="missing required"):
        ResumeToken.from_dict({"dimensions": None, "created_at": ""})
    with pytest.raises(ValueError, match="'dimensions' must be"):
        ResumeToken.from_dict(minimal(dimensions=None, created_at="", schema_version=None))
    with pytest.raises(ValueError, match="isoformat"):
        ResumeToken.from_dict(minimal(created_at="", schema_version=None))


def test_class_operations_build_the_calling_class():
    class MyToken(ResumeToken):
        pass

    assert type(MyToken.from_dict(minimal())) is MyToken
    assert type(MyToken.coerce(WIRE)) is MyToken


# ------------------------------------------------------------------- from_json


@pytest.mark.parametrize(
    ("raw", "name"),
    [("[1, 2]", "list"), ('"x"', "str"), ("1", "int"), ("1.5", "float"), ("true", "bool"), ("null", "NoneType")],
)
def test_from_json_non_object(raw, name):
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_json(raw)
    assert str(exc.value) == DICT_ERR + name


@pytest.mark.parametrize(
    ("raw", "cause"),
    [
        ("", json.JSONDecodeError),
        ("   ", json.JSONDecodeError),
        ("not json", json.JSONDecodeError),
        ('{"provider": "e2b",}', json.JSONDecodeError),
        (WIRE + "x", json.JSONDecodeError),
        (5, TypeError),
        (None, TypeError),
        (b"\xff", UnicodeDecodeError),
    ],
)
def test_from_json_invalid(raw, cause):
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_json(raw)
    assert str(exc.value) == JSON_ERR + str(exc.value.__cause__)
    assert isinstance(exc.value.__cause__, cause)


def test_from_json_too_deep_is_invalid_json():
    with pytest.raises(ValueError, match="^resume_from is not valid ResumeToken JSON: "):
        ResumeToken.from_json("[" * 200_000)


def test_from_json_whitespace_and_duplicates():
    raw = '\n  {"provider":"old","provider":"e2b","sandbox_ref":"s","dimensions":[3,4]}  \t'
    tok = ResumeToken.from_json(raw)
    assert (tok.provider, tok.dimensions) == ("e2b", (3, 4))


def test_from_json_failures_of_from_dict_pass_through():
    with pytest.raises(ValueError) as exc:
        ResumeToken.from_json('{"provider":"e2b","sandbox_ref":"s","dimensions":[1]}')
    assert str(exc.value) == DIMS_ERR + "[1]"


# --------------------------------------------------------------------- coerce


def test_coerce_token_is_same_object():
    tok = token()
    assert ResumeToken.coerce(tok) is tok


@pytest.mark.parametrize("value", [WIRE, json.loads(WIRE)], ids=["json", "dict"])
def test_coerce_text_and_map(value):
    assert ResumeToken.coerce(value) == token()


@pytest.mark.parametrize("value", ["", "  ", f" {WIRE[:-1]} "])
def test_coerce_blank_or_broken_text_is_invalid_json(value):
    with pytest.raises(ValueError, match="^resume_from is not valid ResumeToken JSON: "):
        ResumeToken.coerce(value)


@pytest.mark.parametrize(
    ("value", "name"),
    [(None, "NoneType"), (5, "int"), (WIRE.encode(), "bytes"), ([1], "list"), (object(), "object")],
)
def test_coerce_other_kinds(value, name):
    with pytest.raises(TypeError) as exc:
        ResumeToken.coerce(value)
    assert str(exc.value) == COERCE_ERR + name


# ------------------------------------------------------- SandboxDisposition


@pytest.mark.parametrize(
    ("value", "member"),
    [
        ("snapshot", SandboxDisposition.SNAPSHOT),
        ("Snapshot", SandboxDisposition.SNAPSHOT),
        ("SNAPSHOT", SandboxDisposition.SNAPSHOT),
        ("DeStRoY", SandboxDisposition.DESTROY),
        (SandboxDisposition.DESTROY, SandboxDisposition.DESTROY),
    ],
)
def test_disposition_coerce(value, member):
    assert SandboxDisposition.coerce(value) is member


@pytest.mark.parametrize(
    ("value", "shown"),
    [(" snapshot", "' snapshot'"), ("snapshot\n", "'snapshot\\n'"), ("", "''"), (None, "'none'"), ("keep", "'keep'"), (1, "'1'")],
)
def test_disposition_coerce_rejects(value, shown):
    with pytest.raises(ValueError) as exc:
        SandboxDisposition.coerce(value)
    assert str(exc.value) == f"{shown} is not a valid SandboxDisposition"


def test_disposition_text_form():
    assert SandboxDisposition.SNAPSHOT == "snapshot"
    assert str(SandboxDisposition.SNAPSHOT) == "SandboxDisposition.SNAPSHOT"
    assert f"disposition={SandboxDisposition.DESTROY.value}" == "disposition=destroy"
