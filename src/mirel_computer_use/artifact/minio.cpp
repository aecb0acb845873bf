// mirel_computer_use.artifact.minio: artifacts as objects in one bucket of
// an S3-compatible store, reached through aiobotocore.
//
// Every operation opens its own client and closes it before it returns, so
// nothing outlives a call and concurrent calls share no connection state.
// The only shared mutable state is the once-only bucket check, guarded by an
// asyncio lock. All I/O is awaited on the caller's loop; no thread is used.
#include <optional>
#include <string>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/artifact/base.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu {
namespace {

constexpr const char *kModule = "mirel_computer_use.artifact.minio";
constexpr const char *kArtifactRoot = "mirel-computer-use";
constexpr const char *kAwsGlobalS3Host = "s3.amazonaws.com";

PyObject *g_module = nullptr;  // this module; `ClientError` and `logger` are read from it at call time

py::object module_attr(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

std::string quoted(py::handle obj) { return py::repr(obj); }
std::string text_of(const py::error_already_set &e) { return py::str(e.value()); }

[[noreturn]] void store_error(const std::string &message) { raise(errors::get("ArtifactStoreError"), message); }
[[noreturn]] void store_error_from(py::error_already_set &cause, const std::string &message) {
    raise_from(cause, errors::get("ArtifactStoreError"), message + ": " + text_of(cause));
}

// The "Code" of a botocore ClientError's response, or None when the answer
// carries none.
py::object error_code(const py::error_already_set &e) {
    py::object response = py::getattr(e.value(), "response", py::none());
    if (!PyDict_Check(response.ptr())) return py::none();
    py::object error = response.attr("get")("Error");
    if (!PyDict_Check(error.ptr())) return py::none();
    return error.attr("get")("Code");
}

// True when `e` is a botocore ClientError whose code is one of `codes`.
bool has_code(const py::error_already_set &e, std::initializer_list<const char *> codes) {
    py::object client_error = module_attr("ClientError");
    if (client_error.is_none() || !py::isinstance(e.value(), client_error)) return false;
    py::object code = error_code(e);
    if (code.is_none()) return false;
    py::str code_text = py::str(code);
    for (const char *c : codes)
        if (code_text.equal(py::str(c))) return true;
    return false;
}

// ---- module functions ---------------------------------------------------

py::object normalise_prefix(py::object prefix) {
    py::object cleaned = prefix.attr("strip")().attr("strip")("/");
    if (PyObject_Length(cleaned.ptr()) == 0) return py::str("");
    for (py::handle segment : cleaned.attr("split")("/"))
        if (segment.equal(py::str("..")))
            store_error("object_store_prefix must not contain '..' segments, got " + quoted(prefix));
    // fullmatch, not match: "$" would accept a trailing line break.
    if (module_attr("_SAFE_PREFIX").attr("fullmatch")(cleaned).is_none())
        store_error("object_store_prefix may only contain [A-Za-z0-9._/-], got " + quoted(prefix));
    return cleaned;
}

py::object resolve_endpoint_url(py::object endpoint, py::object secure) {
    py::tuple parts = imp::mrcu_split_scheme()(endpoint, truthy(secure) ? "https" : "http");
    py::object scheme = parts[0], host = parts[1];
    if (host.attr("lower")().equal(py::str(kAwsGlobalS3Host))) return py::none();
    return py::str(scheme) + py::str("://") + py::str(host);
}

// ---- store client -------------------------------------------------------

// botocore's own retries are switched off: every store operation that is
// retried at all is retried whole by the artifact retry preset, and stacking
// botocore's attempts under it turned one unreachable endpoint into most of a
// minute per upload.
py::object create_client(py::handle self) {
    auto absent_if_empty = [](py::object v) -> py::object { return truthy(v) ? v : py::none(); };
    py::dict retries;
    retries["total_max_attempts"] = 1;
    return self.attr("_session").attr("create_client")(
        "s3", py::arg("endpoint_url") = self.attr("_endpoint_url"), py::arg("region_name") = self.attr("_region"),
        py::arg("aws_access_key_id") = absent_if_empty(self.attr("_access_key")),
        py::arg("aws_secret_access_key") = absent_if_empty(self.attr("_secret_key")),
        py::arg("config") = imp::aiobotocore_aio_config()(py::arg("retries") = retries));
}

using ClientBody = Coro (*)(py::object client, py::object self, py::tuple args);

// Runs `body` with a fresh client, closed again whether the body succeeds,
// fails or is cancelled.
Coro in_client(py::object self, ClientBody body, py::tuple args) {
    py::object client = create_client(self);
    AsyncWithBody run = [body, self, args](py::object entered) { return body(entered, self, args); };
    co_return co_await async_with(std::move(client), std::move(run));
}

// ---- bucket -------------------------------------------------------------

Coro ensure_bucket_locked(py::object self, py::object client) {
    if (truthy(self.attr("_bucket_ensured"))) co_return py::none();
    py::object bucket = self.attr("_bucket");
    std::optional<py::error_already_set> head_failure;
    try {
        co_await client.attr("head_bucket")(py::arg("Bucket") = bucket);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        head_failure = e;
    }
    if (head_failure) {
        py::object client_error = module_attr("ClientError");
        if (client_error.is_none()) {
            module_attr("logger").attr("debug")(
                "MinIOArtifact: botocore.exceptions.ClientError unavailable; treating head_bucket failure as missing bucket: %s",
                head_failure->value());
        } else if (!has_code(*head_failure, {"404", "NoSuchBucket"})) {
            // Also an answer without a code: a failed check, not a missing bucket.
            store_error_from(*head_failure, "Failed to check MinIO bucket " + quoted(bucket));
        }

        py::dict request;
        request["Bucket"] = bucket;
        // Outside us-east-1, S3 refuses a CreateBucket without the region's
        // location constraint.
        py::object region = self.attr("_region");
        if (!region.is_none() && !region.equal(py::str("us-east-1"))) {
            py::dict constraint;
            constraint["LocationConstraint"] = region;
            request["CreateBucketConfiguration"] = constraint;
        }
        std::optional<py::error_already_set> create_failure;
        try {
            co_await client.attr("create_bucket")(**request);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            create_failure = e;
        }
        if (create_failure) {
            // A concurrent creator (another store on the same credentials) won the race.
            if (!has_code(*create_failure, {"BucketAlreadyOwnedByYou"}))
                store_error_from(*create_failure, "Failed to create MinIO bucket " + quoted(bucket));
        } else {
            module_attr("logger").attr("debug")("MinIOArtifact: created bucket %r", bucket);
        }
    }
    self.attr("_bucket_ensured") = py::bool_(true);
    co_return py::none();
}

Coro ensure_bucket(py::object self, py::object client) {
    py::object lock = self.attr("_bucket_lock");
    co_await lock.attr("acquire")();
    std::optional<py::error_already_set> failure;
    try {
        co_await ensure_bucket_locked(self, client);
    } catch (py::error_already_set &e) {
        failure = e;
    }
    lock.attr("release")();
    if (failure) throw *failure;
    co_return py::none();
}

// ---- upload primitive -----------------------------------------------------

Coro put_body(py::object client, py::object self, py::tuple args) {
    py::object key = args[0], data = args[1], content_type = args[2];
    if (!truthy(self.attr("_bucket_ensured"))) co_await ensure_bucket(self, client);
    py::object bucket = self.attr("_bucket");
    co_await client.attr("put_object")(py::arg("Bucket") = bucket, py::arg("Key") = key, py::arg("Body") = data,
                                       py::arg("ContentType") = content_type);
    py::dict params;
    params["Bucket"] = bucket;
    params["Key"] = key;
    py::object url = co_await client.attr("generate_presigned_url")("get_object", py::arg("Params") = params,
                                                                     py::arg("ExpiresIn") = self.attr("_expiry"));
    co_return url;
}

// The presigned URL is a bearer credential: it is returned, never logged.
Coro put_object(py::object self, py::object key, py::object data, py::object content_type) {
    std::optional<py::error_already_set> failure;
    py::object span, url;
    bool span_entered = false;
    try {
        py::dict attrs;
        attrs["kind"] = "minio";
        attrs["key"] = key;
        span = imp::mrcu_start_span()("mrcu.artifact.upload", **attrs);
        span.attr("__enter__")();
        span_entered = true;
        url = co_await in_client(self, put_body, py::make_tuple(key, data, content_type));
    } catch (py::error_already_set &e) {
        failure = e;
    }
    if (span_entered) {
        try {
            if (failure) {
                py::object tb = failure->trace() ? failure->trace() : py::object(py::none());
                span.attr("__exit__")(failure->type(), failure->value(), tb);
            } else {
                span.attr("__exit__")(py::none(), py::none(), py::none());
            }
        } catch (py::error_already_set &e) {
            if (!failure) failure = e;
        }
    }
    if (failure) {
        if (!is_ordinary(*failure) || failure->matches(errors::get("ArtifactStoreError"))) throw *failure;
        store_error_from(*failure, "MinIO upload failed for key " + quoted(key));
    }
    module_attr("logger").attr("debug")("artifact_uploaded", py::arg("key") = key, py::arg("bytes") = py::len(data));
    co_return url;
}

// ---- keys -----------------------------------------------------------------

py::str object_key(py::handle self, py::handle relative_key) {
    py::list parts;
    for (py::object part : {py::object(self.attr("_prefix")), py::object(py::str(kArtifactRoot)), py::reinterpret_borrow<py::object>(relative_key)})
        if (PyObject_Length(part.ptr()) > 0) parts.append(part);
    return py::str("/").attr("join")(parts);
}

py::str session_key(py::handle self, py::handle session_id, const py::str &tail) {
    artifact::check_session_id(session_id);
    return object_key(self, py::str("sessions/") + py::str(session_id) + py::str("/") + tail);
}

// The object key named by a history URI, accepted only in the form this
// store produces: a resume token is caller-supplied text, and its history
// reference must not reach any other object of the bucket.
py::str key_from_history_uri(py::object self, py::object uri) {
    if (!py::isinstance<py::str>(uri))
        raise(PyExc_TypeError, "history URI must be a str, got " + std::string(py::str(py::type::of(uri).attr("__name__"))));
    py::object bucket = self.attr("_bucket");
    py::str expected = py::str("s3://") + py::str(bucket) + py::str("/");
    py::str sessions = object_key(self, py::str("sessions/"));
    auto refuse = [&]() {
        store_error("Unrecognised history URI " + quoted(uri) + " for bucket " + quoted(bucket) + ": expected " +
                    std::string(py::str(expected + sessions)) + "<session-id>/history-<id>.json");
    };
    if (!truthy(uri.attr("startswith")(expected))) refuse();
    py::str key = uri[py::slice(PyObject_Length(expected.ptr()), PyObject_Length(uri.ptr()), 1)];
    if (!truthy(key.attr("startswith")(sessions))) refuse();
    py::list rest = key[py::slice(PyObject_Length(sessions.ptr()), PyObject_Length(key.ptr()), 1)].attr("split")("/");
    if (rest.size() != 2) refuse();
    py::object session = rest[0], name = rest[1];
    if (PyObject_Length(session.ptr()) == 0 || session.equal(py::str(".")) || session.equal(py::str("..")) ||
        truthy(session.attr("__contains__")(py::str("\0", 1))))
        refuse();
    if (!PyUnicode_IS_ASCII(name.ptr()) || !artifact::is_history_name(py::str(name))) refuse();
    return key;
}

// ---- operations -----------------------------------------------------------

void init(py::object self, py::object config) {
    // The S3 client library is checked before any setting, so a missing
    // install is reported even when the endpoint is missing too.
    require_optional("aiobotocore.session",
                     "aiobotocore package is required for artifact='minio'. " + install_hint("minio"));
    py::object endpoint = config.attr("object_store_endpoint");
    if (!truthy(endpoint)) store_error("object_store_endpoint is required for MinIOArtifact");
    py::object region = config.attr("object_store_region");
    self.attr("_endpoint_url") = resolve_endpoint_url(endpoint, config.attr("object_store_secure"));
    self.attr("_access_key") = config.attr("object_store_access_key");
    self.attr("_secret_key") = config.attr("object_store_secret_key");
    self.attr("_bucket") = config.attr("object_store_bucket");
    self.attr("_region") = truthy(region) ? region : py::none();
    self.attr("_prefix") = normalise_prefix(config.attr("object_store_prefix"));
    self.attr("_expiry") = config.attr("presigned_url_expiry_seconds");
    self.attr("_session") = imp::aiobotocore_get_session()();
    self.attr("_bucket_ensured") = py::bool_(false);
    self.attr("_bucket_lock") = imp::asyncio_lock()();
}

Coro save_screenshot(py::object self, py::object session_id, py::object seq, py::object data) {
    py::str key = session_key(self, session_id, py::str("screenshots/" + artifact::sequence_number(seq) + ".png"));
    co_return co_await self.attr("_put_object")(key, std::move(data), "image/png");
}

Coro save_file(py::object self, py::object session_id, py::object path, py::object data) {
    py::object cleaned = py::str("/").attr("join")(artifact::clean_sandbox_path(path));
    py::str key = session_key(self, session_id, py::str("files/") + py::str(cleaned));
    co_return co_await self.attr("_put_object")(key, std::move(data));
}

Coro save_recording(py::object self, py::object session_id, py::object data, py::object ext) {
    artifact::check_extension(ext);
    py::str key = session_key(self, session_id, py::str("recording.") + py::str(ext));
    const char *content_type = ext.equal(py::str("webm")) ? "video/webm" : "image/gif";
    co_return co_await self.attr("_put_object")(key, std::move(data), content_type);
}

Coro put_history_body(py::object client, py::object self, py::tuple args) {
    py::object key = args[0], data = args[1];
    if (!truthy(self.attr("_bucket_ensured"))) co_await ensure_bucket(self, client);
    co_await client.attr("put_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = key, py::arg("Body") = data,
                                       py::arg("ContentType") = "application/json");
    co_return py::none();
}

// Retried as a whole; the key is chosen once by save_history, so a retry
// after a lost answer rewrites the same object instead of leaving a copy.
Coro put_history(py::object self, py::object key, py::object data) {
    std::optional<py::error_already_set> failure;
    try {
        co_await in_client(self, put_history_body, py::make_tuple(key, data));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e;
    }
    if (failure) store_error_from(*failure, "MinIO save_history failed for key " + quoted(key));
    co_return py::str("s3://") + py::str(self.attr("_bucket")) + py::str("/") + py::str(key);
}

// Every call writes a document of its own, so a later snapshot of the same
// session never replaces the history an earlier resume token points to.
Coro save_history(py::object self, py::object session_id, py::object data) {
    py::str key = session_key(self, session_id, py::str(artifact::new_history_name()));
    co_return co_await self.attr("_put_history")(key, std::move(data));
}

Coro read_body(py::object stream) { co_return co_await stream.attr("read")(); }

Coro get_body(py::object client, py::object self, py::tuple args) {
    py::object answer = co_await client.attr("get_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = args[0]);
    py::object stream = answer["Body"];
    co_return co_await async_with(std::move(stream), read_body);
}

// Retried as a whole; the URI was checked before, so a refused one fails
// at once instead of going through the back-off.
Coro get_history(py::object self, py::object key) {
    std::optional<py::error_already_set> failure;
    py::object content;
    try {
        content = co_await in_client(self, get_body, py::make_tuple(key));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e;
    }
    if (failure) store_error_from(*failure, "MinIO load_history failed for key " + quoted(key));
    co_return content;
}

Coro load_history(py::object self, py::object uri) {
    py::object key = key_from_history_uri(self, uri);
    co_return co_await self.attr("_get_history")(key);
}

Coro delete_body(py::object client, py::object self, py::tuple args) {
    co_await client.attr("delete_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = args[0]);
    co_return py::none();
}

// A missing object (or bucket) counts as deleted; any other failure is
// raised, so a caller never counts a failed deletion as done.
Coro delete_history(py::object self, py::object uri) {
    py::str key = key_from_history_uri(self, uri);
    std::optional<py::error_already_set> failure;
    try {
        co_await in_client(self, delete_body, py::make_tuple(key));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        failure = e;
    }
    if (failure) {
        if (has_code(*failure, {"NoSuchKey", "404", "NoSuchBucket"})) co_return py::none();
        module_attr("logger").attr("warning")("minio_delete_history_failed", py::arg("uri") = uri,
                                              py::arg("error") = failure->value().attr("__str__")());
        store_error_from(*failure, "MinIO delete_history failed for key " + quoted(key));
    }
    co_return py::none();
}

// ---- module -------------------------------------------------------------

py::object method(const char *name, std::vector<Param> params, AsyncImpl impl, const char *doc) {
    return make_async_function(FunctionSpec{name, std::string("MinIOArtifact.") + name, kModule, doc, std::move(params)},
                               std::move(impl));
}

void init_module(py::module_ &m) {
    m.doc() = "The S3-compatible artifact store.";
    g_module = m.inc_ref().ptr();

    m.attr("_SAFE_PREFIX") = imp::re_compile()("^[A-Za-z0-9._/-]+$");
    m.attr("_ARTIFACT_ROOT") = kArtifactRoot;
    m.attr("_AWS_GLOBAL_S3_HOST") = kAwsGlobalS3Host;
    // Only the bucket check needs botocore's error class; without it the
    // module still loads and every failed check counts as a missing bucket.
    py::object client_error = py::none();
    try {
        client_error = py::reinterpret_borrow<py::object>(imp::botocore_client_error());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    m.attr("ClientError") = client_error;
    m.attr("logger") = imp::mrcu_get_logger()("artifact_store");

    m.attr("_normalise_prefix") = make_sync_function(
        FunctionSpec{"_normalise_prefix", "_normalise_prefix", kModule,
                     "The key prefix without surrounding blanks and slashes, or ''; refuses '..' segments and characters\n"
                     "outside [A-Za-z0-9._/-] with ArtifactStoreError.",
                     {arg("prefix")}},
        sync_impl(&normalise_prefix));
    m.attr("_resolve_endpoint_url") = make_sync_function(
        FunctionSpec{"_resolve_endpoint_url", "_resolve_endpoint_url", kModule,
                     "The endpoint URL with an explicit scheme, or None for the AWS S3 global endpoint.",
                     {arg("endpoint"), arg("secure", false)}},
        sync_impl(&resolve_endpoint_url));

    py::object retry = py::reinterpret_borrow<py::object>(imp::mrcu_retry_artifact());
    py::object base = py::reinterpret_borrow<py::object>(imp::mrcu_base_artifact());
    ClassBuilder(m, "MinIOArtifact")
        .base(base)
        .doc("Artifact store on one bucket of an S3-compatible object store (MinIO or AWS S3).\n\n"
             "Screenshots, files and recordings are returned as presigned GET URLs valid for\n"
             "``presigned_url_expiry_seconds``; histories as stable ``s3://<bucket>/<key>`` URIs.")
        .attr("supports_history", py::bool_(true))
        .def("__init__", {arg("self"), arg("config")}, sync_impl(&init))
        .def("_object_key", {arg("self"), arg("relative_key")},
             [](Args &a) -> py::object { return object_key(a[0], a[1]); },
             "The full object key: the prefix, the root segment and the relative key, joined by '/'.")
        .def_async("_ensure_bucket", {arg("self"), arg("client")}, async_impl(&ensure_bucket),
                   "Make sure the bucket exists (once per store), creating it when missing.")
        .attr("_put_object", retry()(method("_put_object", {arg("self"), arg("key"), arg("data"), arg("content_type", "application/octet-stream")},
                                            async_impl(&put_object), "Store bytes under a full key and return a presigned GET URL.")))
        .def_async("save_screenshot", {arg("self"), arg("session_id"), arg("seq"), arg("data")}, async_impl(&save_screenshot),
                   "Upload ``screenshots/<seq:04d>.png`` of the session.")
        .def_async("save_file", {arg("self"), arg("session_id"), arg("path"), arg("data")}, async_impl(&save_file),
                   "Upload a retrieved file under ``files/`` at its cleaned sandbox path.")
        .def_async("save_recording", {arg("self"), arg("session_id"), arg("data"), arg("ext")}, async_impl(&save_recording),
                   "Upload ``recording.<ext>`` of the session.")
        .def("_key_from_history_uri", {arg("self"), arg("uri")}, sync_impl(&key_from_history_uri),
             "The object key of a history URI this store produced; anything else raises ArtifactStoreError.")
        .attr("_put_history", retry()(method("_put_history", {arg("self"), arg("key"), arg("data")}, async_impl(&put_history),
                                             "Store a history document under its full key and return its history URI.")))
        .def_async("save_history", {arg("self"), arg("session_id"), arg("data")}, async_impl(&save_history),
                   "Store a new history document and return its ``s3://`` URI.")
        .attr("_get_history", retry()(method("_get_history", {arg("self"), arg("key")}, async_impl(&get_history),
                                              "Fetch the history document stored under a full key.")))
        .def_async("load_history", {arg("self"), arg("uri")}, async_impl(&load_history),
                   "Return the bytes of the history document named by a URI from save_history.")
        .def_async("delete_history", {arg("self"), arg("uri")}, async_impl(&delete_history),
                   "Delete the history document named by a URI from save_history; a missing one counts as deleted.")
        .build();
}

}  // namespace
}  // namespace mrcu

MRCU_MODULE("mirel_computer_use.artifact.minio", mrcu::init_module);
