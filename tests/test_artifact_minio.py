"""The S3-compatible artifact store against a real S3 server (moto) on loopback."""
import asyncio
import logging
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from types import SimpleNamespace

import pytest
from checkout_kit import install_hint, says
from botocore.exceptions import ClientError

import mirel_computer_use.artifact.minio as minio_module
from mirel_computer_use.artifact.minio import MinIOArtifact, _normalise_prefix, _resolve_endpoint_url
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.errors import ArtifactStoreError
from s3server import S3Server

SID = "7c0e4a52-9b1d-4c7e-8f00-1234567890ab"
ROOT = "mirel-computer-use"


async def fetch(url):
    """GET over HTTP: (status, content type, body)."""

    def get():
        try:
            with urllib.request.urlopen(url, timeout=10) as response:
                return response.status, response.headers.get("Content-Type"), response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Content-Type"), error.read()

    return await asyncio.to_thread(get)


def url_key(url, bucket):
    """The object key a path-style presigned URL names."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(url).path)
    assert path.startswith(f"/{bucket}/")
    return path[len(bucket) + 2:]


class RecordingLogger:
    """Stands in for the store's component logger and keeps every call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        def log(event, *args, **fields):
            self.calls.append((level, event, args, fields))

        return log


@pytest.fixture
def store_logger(monkeypatch):
    logger = RecordingLogger()
    monkeypatch.setattr(minio_module, "logger", logger)
    return logger


@pytest.fixture
def own_server():
    """A server of the test's own, which the test may stop and start again."""
    server = S3Server().start()
    yield server
    server.stop()


@pytest.fixture
def retry_warnings(caplog):
    caplog.set_level(logging.WARNING, logger="mirel_computer_use.retries")
    return lambda: [r for r in caplog.records if r.name == "mirel_computer_use.retries"]


async def wait_for(condition, guard=30.0):
    """Polls until `condition()` holds; the guard only keeps a broken test from hanging."""
    deadline = time.monotonic() + guard
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        await asyncio.sleep(0.02)


# --- construction ---------------------------------------------------------------


def test_missing_s3_library_is_reported_before_any_setting_is_read(monkeypatch):
    monkeypatch.setitem(sys.modules, "aiobotocore.session", None)
    with pytest.raises(ImportError) as info:
        MinIOArtifact(object())  # reading any setting would be an AttributeError
    message = str(info.value)
    assert message == "aiobotocore package is required for artifact='minio'. " + install_hint("minio")
    assert isinstance(info.value.__cause__, ImportError)


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"object_store_endpoint": "", "object_store_prefix": "../x"}, "object_store_endpoint is required for MinIOArtifact"),
        ({"object_store_prefix": ".."}, "object_store_prefix must not contain '..' segments, got '..'"),
        ({"object_store_prefix": "team a"}, "object_store_prefix may only contain [A-Za-z0-9._/-], got 'team a'"),
    ],
)
def test_construction_errors_in_order(fields, message):
    config = MirelComputerUseConfig(**{"object_store_endpoint": "127.0.0.1:1", **fields})
    with pytest.raises(ArtifactStoreError) as info:
        MinIOArtifact(config)
    assert str(info.value) == message


def test_construction_keeps_the_settings_and_contacts_no_server():
    store = MinIOArtifact(
        MirelComputerUseConfig(
            object_store_endpoint="127.0.0.1:1",  # nothing listens there
            object_store_bucket="bkt",
            object_store_prefix=" /team/a/ ",
            presigned_url_expiry_seconds=60,
            object_store_secure=True,
        )
    )
    assert store._endpoint_url == "https://127.0.0.1:1"
    assert store._bucket == "bkt"
    assert store._region is None
    assert store._prefix == "team/a"
    assert store._expiry == 60
    assert store._bucket_ensured is False
    assert not store._bucket_lock.locked()
    assert store._object_key("sessions/S/history.json") == "team/a/mirel-computer-use/sessions/S/history.json"


@pytest.mark.parametrize(
    "raw, cleaned",
    [("", ""), ("   ", ""), ("///", ""), (" /team/a/ ", "team/a"), ("a//b", "a//b"), ("..x/y", "..x/y"), ("a/./b", "a/./b"), ("team-a", "team-a")],
)
def test_prefix_normalisation(raw, cleaned):
    assert _normalise_prefix(raw) == cleaned


@pytest.mark.parametrize(
    "raw, message",
    [
        ("..", "object_store_prefix must not contain '..' segments, got '..'"),
        ("/a/../b/", "object_store_prefix must not contain '..' segments, got '/a/../b/'"),
        ("../bad char", "object_store_prefix must not contain '..' segments, got '../bad char'"),
        ("team a", "object_store_prefix may only contain [A-Za-z0-9._/-], got 'team a'"),
        ("abc\n/", "object_store_prefix may only contain [A-Za-z0-9._/-], got 'abc\\n/'"),
        ("it's", "object_store_prefix may only contain [A-Za-z0-9._/-], got \"it's\""),
        ("caf\u00e9", "object_store_prefix may only contain [A-Za-z0-9._/-], got 'caf\u00e9'"),
    ],
)
def test_prefix_refusals(raw, message):
    with pytest.raises(ArtifactStoreError) as info:
        _normalise_prefix(raw)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "endpoint, secure, url",
    [
        ("minio:9000", False, "http://minio:9000"),
        ("minio:9000", True, "https://minio:9000"),
        ("http://minio:9000/", True, "http://minio:9000"),
        ("HTTPS://Minio:9000", False, "https://Minio:9000"),
        ("s3.amazonaws.com", True, None),
        ("https://S3.AmazonAWS.com/", False, None),
        ("s3.amazonaws.com:443", False, "http://s3.amazonaws.com:443"),
    ],
)
def test_endpoint_resolution(endpoint, secure, url):
    assert _resolve_endpoint_url(endpoint, secure) == url


@pytest.mark.parametrize("prefix, relative, key", [("", "", ROOT), ("p", "", f"p/{ROOT}"), ("a//b", "x", f"a//b/{ROOT}/x")])
def test_object_keys(make_minio, prefix, relative, key):
    assert make_minio(object_store_prefix=prefix)._object_key(relative) == key


# --- uploads --------------------------------------------------------------------

UPLOADS = [
    ("save_screenshot", (3, b"\x89PNG3"), "screenshots/0003.png", "image/png"),
    ("save_screenshot", (12345, b"\x89PNG5"), "screenshots/12345.png", "image/png"),
    ("save_file", ("/home/user/out/report.pdf", b"%PDF"), "files/home/user/out/report.pdf", "application/octet-stream"),
    ("save_recording", (b"webm-bytes", "webm"), "recording.webm", "video/webm"),
    ("save_recording", (b"gif-bytes", "gif"), "recording.gif", "image/gif"),
    ("save_recording", (b"upper", "WEBM"), "recording.WEBM", "image/gif"),
]


@pytest.mark.parametrize("operation, args, tail, content_type", UPLOADS)
async def test_uploads_return_presigned_gets_of_the_stored_object(make_minio, s3_settings, operation, args, tail, content_type):
    store = make_minio(object_store_prefix="team-a")
    url = await getattr(store, operation)(SID, *args)
    bucket = s3_settings["object_store_bucket"]
    assert url_key(url, bucket) == f"team-a/{ROOT}/sessions/{SID}/{tail}"
    assert urllib.parse.urlsplit(url).query  # signed
    data = args[1] if operation != "save_recording" else args[0]
    assert await fetch(url) == (200, content_type, data)


@pytest.mark.parametrize(
    "sandbox_path, cleaned",
    [("", "file"), ("/", "file"), ("///", "file"), ("./..", "file"), ("/a/../b", "a/b"), ("a//b/", "a/b"),
     ("../../etc/passwd", "etc/passwd"), ("/dir/with space/a\\b.txt", "dir/with space/a\\b.txt")],
)
async def test_file_keys_use_the_cleaned_sandbox_path(make_minio, s3_settings, sandbox_path, cleaned):
    url = await make_minio().save_file(SID, sandbox_path, b"f")
    assert url_key(url, s3_settings["object_store_bucket"]) == f"{ROOT}/sessions/{SID}/files/{cleaned}"
    assert (await fetch(url))[2] == b"f"


@pytest.mark.parametrize("sandbox_path", ["/tmp/x\x00y", "\x00"])
async def test_a_path_with_a_nul_is_refused_and_sends_nothing(make_minio, s3_settings, s3_server, sandbox_path):
    with pytest.raises(ArtifactStoreError, match="holds a NUL character"):
        await make_minio().save_file(SID, sandbox_path, b"f")
    assert s3_server.requests_for(s3_settings["object_store_bucket"]) == []


async def test_presigned_urls_live_for_the_configured_expiry(make_minio):
    url = await make_minio(presigned_url_expiry_seconds=120).save_screenshot(SID, 0, b"x")
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
    if "X-Amz-Expires" in query:
        assert query["X-Amz-Expires"] == "120"
    else:
        assert 100 <= int(query["Expires"]) - time.time() <= 125


async def test_repeated_upload_replaces_the_object(make_minio):
    store = make_minio()
    first = await store.save_screenshot(SID, 1, b"one")
    second = await store.save_screenshot(SID, 1, b"two")
    assert urllib.parse.urlsplit(first).path == urllib.parse.urlsplit(second).path
    assert (await fetch(first))[2] == b"two"


# --- bucket ---------------------------------------------------------------------


@pytest.mark.parametrize("region, location", [("", None), ("us-east-1", None), ("eu-west-1", "eu-west-1")])
async def test_missing_bucket_is_created_once_in_the_configured_region(make_minio, s3_settings, s3_server, s3_client, region, location):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio(object_store_region=region)
    url = await store.save_screenshot(SID, 0, b"a")
    await store.save_screenshot(SID, 1, b"b")
    assert store._bucket_ensured is True
    key = f"/{bucket}/{ROOT}/sessions/{SID}/screenshots"
    assert s3_server.requests_for(bucket) == [
        ("HEAD", f"/{bucket}"),
        ("PUT", f"/{bucket}"),
        ("PUT", f"{key}/0000.png"),
        ("PUT", f"{key}/0001.png"),
    ]
    assert (await s3_client.get_bucket_location(Bucket=bucket)).get("LocationConstraint") == location
    assert (await fetch(url))[2] == b"a"


async def test_an_existing_bucket_is_checked_not_created(make_minio, s3_settings, s3_server, s3_client):
    bucket = s3_settings["object_store_bucket"]
    await s3_client.create_bucket(Bucket=bucket)
    await make_minio().save_file(SID, "/x", b"x")
    assert [m for m, p in s3_server.requests_for(bucket) if p == f"/{bucket}"] == ["PUT", "HEAD"]


async def test_concurrent_first_uploads_check_the_bucket_once(make_minio, s3_settings, s3_server):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio()
    urls = await asyncio.gather(*(store.save_screenshot(SID, i, bytes([i])) for i in range(6)))
    assert len(set(urls)) == 6
    bucket_requests = [m for m, p in s3_server.requests_for(bucket) if p == f"/{bucket}"]
    assert bucket_requests == ["HEAD", "PUT"]


class Proxy:
    """A real client whose head_bucket / create_bucket answers can be replaced."""

    def __init__(self, client, head=None, create=None):
        self._client, self._head, self._create = client, head, create
        self.calls = []

    def __getattr__(self, name):
        return getattr(self._client, name)

    async def head_bucket(self, **kw):
        self.calls.append("head_bucket")
        if self._head:
            raise self._head
        return await self._client.head_bucket(**kw)

    async def create_bucket(self, **kw):
        self.calls.append("create_bucket")
        if self._create:
            raise self._create
        return await self._client.create_bucket(**kw)


def client_error(code, status=400, operation="HeadBucket"):
    error = {"Code": code, "Message": code} if code is not None else {}
    return ClientError({"Error": error, "ResponseMetadata": {"HTTPStatusCode": status}}, operation)


def store_client(store):
    return store._session.create_client(
        "s3", endpoint_url=store._endpoint_url, region_name=store._region,
        aws_access_key_id=store._access_key, aws_secret_access_key=store._secret_key,
    )


@pytest.mark.parametrize(
    "head_error",
    [client_error("403", 403), client_error(None), ClientError({}, "HeadBucket"), OSError("socket trouble")],
    ids=["forbidden", "error-without-code", "answer-without-error", "not-a-client-error"],
)
async def test_a_failed_bucket_check_is_reported_and_not_repeated(make_minio, s3_settings, s3_server, head_error, monkeypatch):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio()
    async with store_client(store) as client:
        proxy = Proxy(client, head=head_error)
        with pytest.raises(ArtifactStoreError) as info:
            await store._ensure_bucket(proxy)
        assert str(info.value) == f"Failed to check MinIO bucket '{bucket}': {head_error}"
        assert info.value.__cause__ is head_error
        assert proxy.calls == ["head_bucket"]
        assert store._bucket_ensured is False and not store._bucket_lock.locked()
        await store._ensure_bucket(proxy)  # the next operation does not check again
        assert proxy.calls == ["head_bucket"]
    # A save goes straight to its request; the store's answer that the bucket
    # is missing has it checked and created by the next attempt.
    url = await store.save_screenshot(SID, 0, b"a")
    key = f"/{bucket}/{ROOT}/sessions/{SID}/screenshots/0000.png"
    assert s3_server.requests_for(bucket) == [("PUT", key), ("HEAD", f"/{bucket}"), ("PUT", f"/{bucket}"), ("PUT", key)]
    assert store._bucket_ensured is True
    assert (await fetch(url))[2] == b"a"


async def test_bucket_already_owned_counts_as_created(make_minio, s3_server):
    first = make_minio(object_store_region="eu-west-1")
    await first.save_screenshot(SID, 0, b"x")
    second = make_minio(object_store_region="eu-west-1")
    async with store_client(second) as client:
        # HeadBucket says missing, as it would for a store racing the first one;
        # the real CreateBucket then answers BucketAlreadyOwnedByYou.
        proxy = Proxy(client, head=client_error("404", 404))
        await second._ensure_bucket(proxy)
    assert proxy.calls == ["head_bucket", "create_bucket"]
    assert second._bucket_ensured is True


async def test_a_failed_creation_is_reported(make_minio, s3_settings):
    store = make_minio()
    taken = client_error("BucketAlreadyExists", 409, "CreateBucket")
    async with store_client(store) as client:
        proxy = Proxy(client, head=client_error("NoSuchBucket", 404), create=taken)
        with pytest.raises(ArtifactStoreError) as info:
            await store._ensure_bucket(proxy)
    assert str(info.value) == f"Failed to create MinIO bucket '{s3_settings['object_store_bucket']}': {taken}"
    assert info.value.__cause__ is taken
    assert store._bucket_ensured is False and not store._bucket_lock.locked()


async def test_without_botocore_error_class_any_check_failure_means_missing(make_minio, s3_settings, s3_client, store_logger, monkeypatch):
    monkeypatch.setattr(minio_module, "ClientError", None)
    store = make_minio()
    async with store_client(store) as client:
        proxy = Proxy(client, head=RuntimeError("odd"))
        await store._ensure_bucket(proxy)
    assert proxy.calls == ["head_bucket", "create_bucket"]
    await s3_client.head_bucket(Bucket=s3_settings["object_store_bucket"])
    assert [c[1] for c in store_logger.calls] == [
        "MinIOArtifact: botocore.exceptions.ClientError unavailable; treating head_bucket failure as missing bucket: %s",
        "MinIOArtifact: created bucket %r",
    ]
    assert store_logger.calls[1][2] == (s3_settings["object_store_bucket"],)


# --- logging ----------------------------------------------------------------------


async def test_presigned_urls_never_reach_the_logs(make_minio, store_logger, caplog):
    caplog.set_level(logging.DEBUG)
    store = make_minio()
    url = await store.save_screenshot(SID, 0, b"abc")
    query = urllib.parse.urlsplit(url).query
    assert query
    key = f"{ROOT}/sessions/{SID}/screenshots/0000.png"
    assert ("debug", "artifact_uploaded", (), {"key": key, "bytes": 3}) in store_logger.calls
    logged = repr(store_logger.calls) + "\n".join(r.getMessage() for r in caplog.records)
    signatures = [v for k, v in urllib.parse.parse_qsl(query) if "Signature" in k]
    assert signatures
    for signature in signatures:
        assert signature not in logged


# --- history ----------------------------------------------------------------------


async def test_history_round_trip(make_minio, s3_settings, s3_client):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio(object_store_prefix="team-a")
    uri = await store.save_history(SID, b'[{"role":"user","content":"\\u00e9"}]')
    prefix = f"s3://{bucket}/team-a/{ROOT}/sessions/{SID}/history-"
    assert uri.startswith(prefix) and uri.endswith(".json") and "?" not in uri
    key = uri[len(f"s3://{bucket}/"):]
    head = await s3_client.head_object(Bucket=bucket, Key=key)
    assert head["ContentType"] == "application/json"
    other = make_minio(object_store_prefix="team-a")
    assert await other.load_history(uri) == b'[{"role":"user","content":"\\u00e9"}]'
    await other.delete_history(uri)
    await other.delete_history(uri)  # already gone: still fine
    with pytest.raises(ClientError):
        await s3_client.head_object(Bucket=bucket, Key=key)


async def test_owner_records_round_trip_through_another_instance(make_minio, s3_settings, s3_client):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio()
    uri = await store.save_history(SID, b"[1]")
    key = uri[len(f"s3://{bucket}/"):]
    assert await store.load_history_owner(uri) is None
    await store.save_history_owner(uri, "snap-\u00e9 1")
    other = make_minio()
    assert await other.load_history_owner(uri) == "snap-\u00e9 1"
    await other.save_history_owner(uri, "snap-2")  # replaced, not added to
    assert await store.load_history_owner(uri) == "snap-2"
    # The record is an object beside its document, and goes with it.
    head = await s3_client.head_object(Bucket=bucket, Key=key + ".owner")
    assert head["ContentType"].startswith("text/plain")
    await other.delete_history(uri)
    for gone in (key, key + ".owner"):
        with pytest.raises(ClientError):
            await s3_client.head_object(Bucket=bucket, Key=gone)
    with pytest.raises(FileNotFoundError):
        await store.load_history_owner(uri)
    await other.delete_history(uri)


@pytest.mark.parametrize("ref", ["", None, b"snap-1"])
async def test_an_owner_must_be_a_snapshot_reference(make_minio, ref):
    store = make_minio()
    uri = await store.save_history(SID, b"[1]")
    with pytest.raises(ValueError):
        await store.save_history_owner(uri, ref)
    assert await store.load_history_owner(uri) is None


async def test_the_first_history_save_creates_the_bucket(make_minio, s3_settings, s3_server):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio()
    await store.save_history(SID, b"[]")
    await store.save_history(SID, b"[]")
    assert [m for m, p in s3_server.requests_for(bucket) if p == f"/{bucket}"] == ["HEAD", "PUT"]


async def test_every_snapshot_keeps_its_own_history(make_minio):
    store = make_minio()
    first, second = await asyncio.gather(store.save_history(SID, b"[1]"), store.save_history(SID, b"[1,2]"))
    assert first != second
    await store.delete_history(first)
    assert await store.load_history(second) == b"[1,2]"


def forged_uris(bucket):
    sessions = f"s3://{bucket}/{ROOT}/sessions"
    return {
        "another bucket": f"s3://other-{bucket}/{ROOT}/sessions/{SID}/history-1.json",
        "upper-case scheme": f"S3://{bucket}/{ROOT}/sessions/{SID}/history-1.json",
        "bucket prefix only": f"s3://{bucket}/",
        "bucket name prefix": f"s3://{bucket}x/{ROOT}/sessions/{SID}/history-1.json",
        "outside the root": f"s3://{bucket}/elsewhere/{SID}/history-1.json",
        "another prefix": f"s3://{bucket}/team-b/{ROOT}/sessions/{SID}/history-1.json",
        "not a history": f"{sessions}/{SID}/screenshots/0000.png",
        "an owner record": f"{sessions}/{SID}/history-1.json.owner",
        "screenshot directly": f"{sessions}/{SID}/screenshot.json",
        "nested": f"{sessions}/{SID}/files/history-1.json",
        "dotdot": f"{sessions}/../sessions/{SID}/history-1.json",
        "dot session": f"{sessions}/./history-1.json",
        "empty session": f"{sessions}//history-1.json",
        "file scheme": f"file:///{bucket}/{ROOT}/sessions/{SID}/history-1.json",
        "query": f"{sessions}/{SID}/history-1.json?versionId=1",
    }


@pytest.mark.parametrize("case", list(forged_uris("b")))
def test_foreign_history_uris_are_refused(make_minio, s3_settings, case):
    bucket = s3_settings["object_store_bucket"]
    uri = forged_uris(bucket)[case]
    with pytest.raises(ArtifactStoreError) as info:
        make_minio()._key_from_history_uri(uri)
    assert str(info.value).startswith(f"Unrecognised history URI {uri!r} for bucket {bucket!r}")


async def test_foreign_uris_delete_nothing(make_minio, s3_settings, s3_server, s3_client):
    bucket = s3_settings["object_store_bucket"]
    store = make_minio()
    await store.save_screenshot(SID, 0, b"keep")
    history = await store.save_history(SID, b"[]")
    before = s3_server.requests_for(bucket)
    targets = [
        f"s3://{bucket}/{ROOT}/sessions/{SID}/screenshots/0000.png",
        history.replace(f"/sessions/{SID}/", f"/sessions/{SID}/../{SID}/"),
        history.replace(f"s3://{bucket}/", f"s3://{bucket}/team-b/"),
    ]
    for uri in targets:
        with pytest.raises(ArtifactStoreError, match="Unrecognised history URI"):
            await store.delete_history(uri)
        # refused before anything is sent, and without going through retries
        for refused in (store.load_history(uri), store.load_history_owner(uri), store.save_history_owner(uri, "snap-1")):
            with pytest.raises(ArtifactStoreError, match="Unrecognised history URI") as info:
                await refused
            assert info.value.__cause__ is None
    # a store whose prefix differs from the one that wrote the history refuses it too
    with pytest.raises(ArtifactStoreError, match="Unrecognised history URI"):
        await make_minio(object_store_prefix="team-b").delete_history(history)
    assert s3_server.requests_for(bucket) == before
    await s3_client.head_object(Bucket=bucket, Key=f"{ROOT}/sessions/{SID}/screenshots/0000.png")
    assert await store.load_history(history) == b"[]"


@pytest.mark.parametrize("session_id", ["", ".", "..", "a/b", "/abs", "a\x00b"])
async def test_session_ids_that_are_not_one_component_are_refused(make_minio, s3_settings, s3_server, session_id):
    store = make_minio()
    calls = [
        store.save_screenshot(session_id, 0, b"x"),
        store.save_file(session_id, "/a", b"x"),
        store.save_recording(session_id, b"x", "gif"),
        store.save_history(session_id, b"[]"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="session_id must be a single path component"):
            await call
    assert s3_server.requests_for(s3_settings["object_store_bucket"]) == []


@pytest.mark.parametrize("ext", ["", ".webm", "we/bm", "../x"])
async def test_extensions_must_be_alphanumeric(make_minio, s3_settings, s3_server, ext):
    with pytest.raises(ValueError, match="ext must be"):
        await make_minio().save_recording(SID, b"x", ext)
    assert s3_server.requests_for(s3_settings["object_store_bucket"]) == []


# --- failures and retries against a server that goes away -----------------------------


@pytest.fixture
def make_own_minio(own_server, s3_settings):
    def make(**overrides):
        fields = {**s3_settings, "object_store_endpoint": own_server.endpoint, **overrides}
        return MinIOArtifact(MirelComputerUseConfig(**fields))

    return make


async def test_an_upload_survives_the_server_stopping_mid_session(make_own_minio, own_server, s3_settings, retry_warnings):
    store = make_own_minio()
    await store.save_screenshot(SID, 0, b"before")
    own_server.stop()
    upload = asyncio.ensure_future(store.save_screenshot(SID, 1, b"after"))
    await wait_for(lambda: retry_warnings())
    assert not upload.done()
    own_server.start()
    url = await upload
    assert (await fetch(url))[2] == b"after"
    warning = retry_warnings()[0].getMessage()
    assert "MinIO upload failed for key" in warning and "?" not in warning


async def test_an_upload_gives_up_after_four_attempts(make_own_minio, own_server, retry_warnings):
    store = make_own_minio()
    own_server.stop()
    with pytest.raises(ArtifactStoreError) as info:
        await store.save_file(SID, "/out.txt", b"x")
    key = f"{ROOT}/sessions/{SID}/files/out.txt"
    assert str(info.value).startswith(f"MinIO upload failed for key {key!r}: Could not connect to the endpoint URL")
    assert info.value.__cause__ is not None
    # The bucket was checked by the first attempt only.
    warnings = [r.getMessage() for r in retry_warnings()]
    assert len(warnings) == 3
    assert f"Failed to check MinIO bucket {store._bucket!r}" in warnings[0]
    assert all("MinIO upload failed for key" in w for w in warnings[1:])
    assert store._bucket_ensured is False and not store._bucket_lock.locked()


async def test_cancelling_an_upload_is_neither_wrapped_nor_retried(make_own_minio, own_server, retry_warnings):
    store = make_own_minio()
    own_server.stop()
    upload = asyncio.ensure_future(store.save_screenshot(SID, 0, b"x"))
    await wait_for(lambda: retry_warnings())
    upload.cancel()
    with pytest.raises(asyncio.CancelledError):
        await upload
    assert len(retry_warnings()) == 1
    assert not store._bucket_lock.locked()


async def test_a_failed_history_deletion_is_raised_not_swallowed(make_own_minio, own_server, store_logger, retry_warnings):
    store = make_own_minio()
    uri = await store.save_history(SID, b"[]")
    own_server.stop()
    with pytest.raises(ArtifactStoreError) as info:
        await store.delete_history(uri)
    key = uri.split("/", 3)[3]
    assert str(info.value).startswith(f"MinIO delete_history failed for key {key!r}: ")
    assert retry_warnings() == []  # one attempt only
    [(event, fields)] = [(c[1], c[3]) for c in store_logger.calls if c[0] == "warning"]
    assert event == "minio_delete_history_failed"
    assert fields["uri"] == uri and "Could not connect" in fields["error"]
    own_server.start()
    assert await store.load_history(uri) == b"[]"


async def test_loading_from_a_missing_bucket_fails_at_once_and_creates_nothing(make_own_minio, own_server, s3_settings, retry_warnings):
    bucket = s3_settings["object_store_bucket"]
    store = make_own_minio()
    uri = f"s3://{bucket}/{ROOT}/sessions/{SID}/history-0123456789abcdef0123456789abcdef.json"
    with pytest.raises(ArtifactStoreError) as info:
        await store.load_history(uri)
    assert str(info.value).startswith(f"MinIO load_history failed for key {uri.split('/', 3)[3]!r}: ")
    assert isinstance(info.value.__cause__, ClientError)
    # The store's answer that the bucket does not exist is not asked again.
    assert retry_warnings() == []
    assert [m for m, _ in own_server.requests_for(bucket)] == ["GET"]


# --- a store that accepts connections and never answers ------------------------------


@pytest.fixture
def short_bounds(monkeypatch):
    """Request and save bounds short enough for a test to wait them out."""
    monkeypatch.setattr(minio_module, "_READ_TIMEOUT", 0.5)
    monkeypatch.setattr(minio_module, "_SAVE_TIMEOUT", 5.0)


@pytest.fixture
def make_silent_minio(silent_store, s3_settings):
    def make(**overrides):
        fields = {**s3_settings, "object_store_endpoint": silent_store.endpoint, **overrides}
        return MinIOArtifact(MirelComputerUseConfig(**fields))

    return make


@pytest.mark.parametrize(
    "save",
    [
        lambda store, n: store.save_screenshot(SID, n, b"png"),
        lambda store, n: store.save_recording(SID, b"webm" * 1000, "webm"),
        lambda store, n: store.save_history(SID, b"[]"),
    ],
    ids=["screenshot", "recording", "history"],
)
async def test_each_save_to_a_silent_store_is_given_up_at_its_bound(make_silent_minio, silent_store, short_bounds, save, retry_warnings):
    store = make_silent_minio()
    for n in range(2):
        with pytest.raises(ArtifactStoreError, match=r"given up after [0-9.]+ s without success") as info:
            await asyncio.wait_for(save(store, n), 60)  # a hang guard only
        assert isinstance(info.value.__cause__, TimeoutError)
    # Only the first attempt of the first save checked the bucket; every
    # later attempt went straight to its upload, each waiting out the read
    # bound. (A history the store may have stored unanswered is deleted
    # again afterwards, in a task of its own.)
    methods = silent_store.methods()
    assert methods[0] == "HEAD" and methods.count("HEAD") == 1
    assert set(methods[1:]) - {"DELETE"} == {"PUT"}
    assert any("Read timeout on endpoint URL" in r.getMessage() for r in retry_warnings())
    assert store._bucket_ensured is False and not store._bucket_lock.locked()


async def test_loading_from_a_silent_store_is_given_up_at_its_bound(make_silent_minio, silent_store, s3_settings, short_bounds):
    store = make_silent_minio()
    uri = f"s3://{s3_settings['object_store_bucket']}/{ROOT}/sessions/{SID}/history-0123456789abcdef0123456789abcdef.json"
    with pytest.raises(ArtifactStoreError, match=r"^MinIO load_history failed for key .*: given up after"):
        await asyncio.wait_for(store.load_history(uri), 60)
    assert set(silent_store.methods()) == {"GET"}


# --- a history save that did not succeed --------------------------------------------


async def history_keys(s3_client, bucket):
    listing = await s3_client.list_objects_v2(Bucket=bucket)
    return sorted(item["Key"] for item in listing.get("Contents", []) if "/history-" in item["Key"])


async def shielded_done():
    """Waits for the package's shielded tasks (a deletion of what a save left) still running."""
    import mirel_computer_use.agent.runner as runner_module

    await asyncio.wait_for(asyncio.gather(*list(getattr(runner_module, "_SHIELDED", ())), return_exceptions=True), 30)


# The store answers the history's upload after the save's bound, having
# stored it; the deletion that follows succeeds, or fails.
@pytest.mark.parametrize("deletion", ["succeeds", "fails"])
async def test_a_history_stored_after_its_save_gave_up_is_deleted_or_named(
    make_minio, s3_server, s3_client, s3_settings, monkeypatch, captured_logs, deletion
):
    says('is deleted again too, or named in the WARNING "unsaved_history_left"')
    store = make_minio()
    bucket = s3_settings["object_store_bucket"]
    await store.save_screenshot(SID, 0, b"png")  # the bucket is there
    monkeypatch.setattr(minio_module, "_SAVE_TIMEOUT", 2.0)
    if deletion == "fails":
        async def unreachable(uri):
            raise ArtifactStoreError("the store is unreachable")

        monkeypatch.setattr(store, "delete_history", unreachable)
    with s3_server.answering_late("PUT", "/history-", 4.0):
        with pytest.raises(ArtifactStoreError, match="given up after"):
            await store.save_history(SID, b'[{"role": "user", "content": "my conversation"}]')
        await shielded_done()
    left = await history_keys(s3_client, bucket)
    named = [line for line in captured_logs if line["event"] == "unsaved_history_left"]
    if deletion == "succeeds":
        assert left == [] and named == []
    else:
        [key] = left
        assert [(line["log_level"], line["history_ref"]) for line in named] == [("warning", f"s3://{bucket}/{key}")]


# The store stores an upload at once and answers it only after its caller
# gave up, at the save's bound or cut short with its caller: what may be in
# the bucket is named.
@pytest.mark.parametrize("ended", ["at its bound", "cancelled"])
async def test_an_upload_left_unanswered_is_named(make_minio, s3_server, s3_client, s3_settings, monkeypatch, captured_logs, ended):
    store = make_minio()
    bucket = s3_settings["object_store_bucket"]
    await store.save_screenshot(SID, 0, b"png")  # the bucket is there
    monkeypatch.setattr(minio_module, "_SAVE_TIMEOUT", 1.0)
    key = f"{ROOT}/sessions/{SID}/recording.webm"
    with s3_server.answering_late("PUT", "/recording.", 4.0):
        saving = asyncio.ensure_future(store.save_recording(SID, b"webm-bytes", "webm"))
        if ended == "at its bound":
            with pytest.raises(ArtifactStoreError, match="given up after"):
                await asyncio.wait_for(saving, 60)  # a hang guard only
        else:
            while not any(method == "PUT" and path.endswith("/recording.webm") for method, path in s3_server.requests_for(bucket)):
                await asyncio.sleep(0.01)
            saving.cancel()
            with pytest.raises(asyncio.CancelledError):
                await saving
    named = [line for line in captured_logs if line["event"] == "upload_left_unanswered"]
    assert [(line["log_level"], line["bucket"], line["key"], line["session_id"]) for line in named] == [("warning", bucket, key, SID)]
    assert (await s3_client.get_object(Bucket=bucket, Key=key))["ContentLength"] == len(b"webm-bytes")


# --- tracing ------------------------------------------------------------------------


class RecordingTracer:
    """Stands in for the OpenTelemetry tracer: keeps each span's name, attributes and outcome."""

    def __init__(self):
        self.spans = []

    def start_as_current_span(self, name):
        tracer = self

        class Scope:
            def __enter__(self):
                self.record = {"name": name, "attributes": [], "error": None}
                tracer.spans.append(self.record)
                return SimpleNamespace(set_attribute=lambda k, v: self.record["attributes"].append((k, v)))

            def __exit__(self, exc_type, exc, tb):
                self.record["error"] = exc
                return False

        return Scope()


@pytest.fixture
def tracer(monkeypatch):
    import mirel_computer_use.observability.tracing as tracing

    recording = RecordingTracer()
    monkeypatch.setattr(tracing, "_enabled", True)
    monkeypatch.setattr(tracing, "_tracer", recording)
    return recording


async def test_each_upload_attempt_is_one_span(make_own_minio, own_server, tracer, retry_warnings):
    store = make_own_minio()
    await store.save_screenshot(SID, 0, b"x")
    key = f"{ROOT}/sessions/{SID}/screenshots/0000.png"
    assert tracer.spans == [{"name": "mrcu.artifact.upload", "attributes": [("kind", "minio"), ("key", key)], "error": None}]

    own_server.stop()
    upload = asyncio.ensure_future(store.save_screenshot(SID, 0, b"y"))
    await wait_for(lambda: retry_warnings())
    own_server.start()
    await upload
    failed, retried = tracer.spans[1:]
    # the span sees the client library's own error; the store wraps it afterwards
    assert not isinstance(failed["error"], ArtifactStoreError) and "Could not connect" in str(failed["error"])
    assert retried["error"] is None
    assert store._bucket_ensured


# --- a store that refuses ---------------------------------------------------------------

OTHER_SID = "9d1f5b63-0c2e-4d8f-9a11-234567890abc"


# code: (the requests a save sends before the store's answer is final, the
# refusal kept for the session); what the proxy answers: RefusingProxy.refuse_like
REFUSALS = {
    # Credentials or rights refused.
    "AccessDenied": ([("PUT", "AccessDenied")], "AccessDenied"),
    "InvalidAccessKeyId": ([("PUT", "InvalidAccessKeyId")], "InvalidAccessKeyId"),
    # The bucket deleted mid-run: it is checked once more, and its creation refused.
    "NoSuchBucket": ([("PUT", "NoSuchBucket"), ("HEAD", "404"), ("PUT", "AccessDenied")], "AccessDenied"),
}


@pytest.mark.parametrize("code", REFUSALS)
async def test_a_refusal_is_not_retried_and_the_sessions_later_saves_fail_at_once(make_minio, s3_settings, refusing_proxy,
                                                                                  retry_warnings, code):
    first_requests, kept = REFUSALS[code]
    bucket = s3_settings["object_store_bucket"]
    store = make_minio(object_store_endpoint=refusing_proxy.endpoint)
    history = await store.save_history(SID, b"[]")  # the bucket is checked and created
    refusing_proxy.refuse_like(code, bucket)
    sent = len(refusing_proxy.requests)

    def new_requests():
        nonlocal sent
        made, sent = [(m, a) for m, _, a in refusing_proxy.requests[sent:]], len(refusing_proxy.requests)
        return made

    with pytest.raises(ArtifactStoreError) as first:
        await store.save_screenshot(SID, 0, b"png")
    key = f"{ROOT}/sessions/{SID}/screenshots/0000.png"
    reported = (f"Failed to create MinIO bucket {bucket!r}: An error occurred (AccessDenied) when calling the CreateBucket" if kept != code
                else f"MinIO upload failed for key {key!r}: An error occurred ({code}) when calling the PutObject")  # fmt: skip
    assert str(first.value).startswith(reported)
    assert isinstance(first.value.__cause__, ClientError)
    # No attempt repeats a refused request (a missing bucket is checked once more).
    assert new_requests() == first_requests

    # From then on the session's saves fail at once, with the store's reason,
    # and never reach it.
    for save in (
        lambda: store.save_file(SID, "/out.txt", b"x"),
        lambda: store.save_screenshot(SID, 1, b"png"),
        lambda: store.save_recording(SID, b"gif", "gif"),
        lambda: store.save_history(SID, b"[]"),
    ):
        with pytest.raises(ArtifactStoreError, match=r"\(the store refused this session's earlier save; not sent again\)$") as later:
            await save()
        assert later.value.__cause__.response["Error"]["Code"] == kept
    assert new_requests() == []
    # Another session still asks the store; loading a history is not retried either.
    with pytest.raises(ArtifactStoreError):
        await store.save_screenshot(OTHER_SID, 0, b"png")
    with pytest.raises(ArtifactStoreError, match="^MinIO load_history failed for key"):
        await store.load_history(history)
    assert [method for method, _ in new_requests()] == [m for m, _ in first_requests] + ["GET"]
    assert retry_warnings() == []
