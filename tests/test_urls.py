import inspect
import re

import pytest

from mirel_computer_use._urls import _SCHEME_PREFIX, split_scheme


@pytest.mark.parametrize(
    ("value", "default", "expected"),
    [
        ("", "http", ("http", "")),
        ("   ", "http", ("http", "")),
        ("host:8080", "http", ("http", "host:8080")),
        ("host:8080", "https", ("https", "host:8080")),
        ("HTTPS://Host:8080/", "http", ("https", "Host:8080")),
        ("HtTp://MinIO.local", "https", ("http", "MinIO.local")),
        ("http://host", "https", ("http", "host")),
        ("https://host/bucket/", "http", ("https", "host/bucket")),
        ("https://host//a//b//", "http", ("https", "host//a//b")),
        ("//host/", "http", ("http", "host")),
        ("https:///host//", "http", ("https", "host")),
        ("https://", "http", ("https", "")),
        ("ftp://host", "http", ("http", "ftp://host")),
        ("httpx://host", "http", ("http", "httpx://host")),
        ("http:/host", "http", ("http", "http:/host")),
        ("host", "HTTPS", ("HTTPS", "host")),
        ("host", "", ("", "host")),
        ("  https://host/  ", "http", ("https", "host")),
        ("\t\nhttp://host:9000\r\n", "https", ("http", "host:9000")),
        ("https:// host /", "http", ("https", " host ")),
        ("x https://host", "http", ("http", "x https://host")),
        ("[::1]:9000", "http", ("http", "[::1]:9000")),
    ],
)
def test_split_scheme(value, default, expected):
    result = split_scheme(value, default)
    assert result == expected and type(result) is tuple


def test_default_scheme_is_http():
    assert split_scheme("host") == ("http", "host")
    assert split_scheme(value="host", default_scheme="https") == ("https", "host")
    assert str(inspect.signature(split_scheme)) == "(value, default_scheme='http')"


def test_default_scheme_returned_as_given():
    marker = object()
    assert split_scheme("host", marker)[0] is marker


def test_scheme_prefix_pattern():
    assert isinstance(_SCHEME_PREFIX, re.Pattern)
    assert _SCHEME_PREFIX.pattern == "^(https?)://"
    assert _SCHEME_PREFIX.flags & re.IGNORECASE
    assert _SCHEME_PREFIX.match("HTTPS://x").group(1) == "HTTPS"


@pytest.mark.parametrize("value", [None, 80, b"http://host"])
def test_value_must_be_text(value):
    with pytest.raises((AttributeError, TypeError)):
        split_scheme(value)
