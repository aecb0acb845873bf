// mirel_computer_use.artifact.minio: artifacts as objects in one bucket of
// an S3-compatible store, reached through aiobotocore.
//
// Every operation opens its own client and closes it before it returns, so
// nothing outlives a call and concurrent calls share no connection state.
// The only shared mutable state is the once-only bucket check, guarded by an
// asyncio lock. All I/O is awaited on the caller's loop; no thread is used.
//
// Every request has a connect and a read bound, and every save a bound on
// its whole time (all attempts and back-off waits), so a store that accepts
// connections and never answers costs a caller one save's bound, not the
// client library's minutes. An answer that no later attempt changes (the
// credentials refused, the bucket missing) is not retried, and the
// session's later saves fail with it at once.
#include <initializer_list>
#include <string>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/ledger.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/artifact/base.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/retries.hpp"
#include "mirel_computer_use/observability/tracing.hpp"

namespace mrcu::artifact::minio {
namespace {

constexpr const char *kModule = "mirel_computer_use.artifact.minio";
constexpr const char *kArtifactRoot = "mirel-computer-use";

// The S3 client library (the `minio` extra).
constinit ImportedName aiobotocore_get_session{"aiobotocore.session", "get_session"};
constinit ImportedName aio_config{"aiobotocore.config", "AioConfig"};
constinit ImportedName botocore_exceptions{"botocore.exceptions"};
constinit ImportedName botocore_client_error{"botocore.exceptions", "ClientError"};
constinit ImportedName botocore_read_timeout{"botocore.exceptions", "ReadTimeoutError"};

// `ClientError`, `logger`, `_SAFE_PREFIX` and the bounds below are read from
// the module at call time, so what a test puts there is what runs.
ModuleState<> state{kModule};

std::string quoted(py::handle obj) { return repr_of(obj); }

[[noreturn]] void store_error(const std::string &message) { raise(errors::ArtifactStoreError, message); }
[[noreturn]] void store_error_from(const Outcome &failed, const std::string &message);

// The "Code" of a botocore ClientError's response, or None when the answer
// carries none.
py::object error_code(py::handle exc) {
    py::object response = py::getattr(exc, "response", py::none());
    if (!PyDict_Check(response.ptr())) return py::none();
    py::object error = response.attr("get")("Error");
    if (!PyDict_Check(error.ptr())) return py::none();
    return error.attr("get")("Code");
}

// True when the failure is a botocore ClientError whose code is one of `codes`.
bool has_code(const Outcome &failed, std::initializer_list<const char *> codes) {
    py::object client_error = state.attr("ClientError");
    if (client_error.is_none() || !failed.matches(client_error)) return false;
    py::object code = error_code(failed.error());
    if (code.is_none()) return false;
    py::str code_text = py::str(code);
    for (const char *c : codes)
        if (code_text.equal(py::str(c))) return true;
    return false;
}

// The HTTP status of a botocore ClientError's answer, or 0.
long http_status(py::handle exc) {
    py::object response = py::getattr(exc, "response", py::none());
    if (!PyDict_Check(response.ptr())) return 0;
    py::object meta = response.attr("get")("ResponseMetadata");
    if (!PyDict_Check(meta.ptr())) return 0;
    py::object status = meta.attr("get")("HTTPStatusCode");
    if (!PyLong_Check(status.ptr()) || PyBool_Check(status.ptr())) return 0;
    long value = PyLong_AsLong(status.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return value;
}

// What a failure says of the store's answer. botocore words an answer with
// no error code (a proxy's HTML 403, say) as "An error occurred () when
// calling ...": the status and whatever the store sent are named instead.
std::string answer_text(py::handle error) {
    py::object client_error = state.attr("ClientError");
    if (client_error.is_none() || !py::isinstance(error, client_error)) return str_of(error);
    py::object code = error_code(error);
    if (code.is_none() || truthy(code) || http_status(error) == 0) return str_of(error);
    std::string text = "the store answered HTTP " + std::to_string(http_status(error)) + " with no error code";
    py::object response = py::getattr(error, "response", py::none());
    py::object detail = PyDict_Check(response.ptr()) ? py::object(response.attr("get")("Error")) : py::object(py::none());
    py::object message = PyDict_Check(detail.ptr()) ? py::object(detail.attr("get")("Message")) : py::object(py::none());
    if (!message.is_none() && truthy(message)) text += " (" + str_of(message) + ")";
    py::object operation = py::getattr(error, "operation_name", py::none());
    if (!operation.is_none()) text += " to " + str_of(operation);
    return text;
}

// ---- refusals ---------------------------------------------------------------

// The store's answers that no later attempt changes while a session runs:
// credentials, a session token or rights refused (HeadBucket's answer has
// no body, so its refusal comes as the bare status), an account or bucket
// shut off, and a bucket that does not exist; and any other answer of HTTP
// 403 (Forbidden), whatever its code or its lack of one. Retrying them only
// multiplies the wait by the back-off.
constexpr std::initializer_list<const char *> kRefusals = {"AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch",
                                                           "403",          "NoSuchBucket",       "ExpiredToken",
                                                           "InvalidToken", "AccountProblem",     "AllAccessDisabled"};

// The store's refusal behind a failure (the failure itself, or one of its
// causes), or None.
py::object refusal_of(py::handle error) {
    py::object client_error = state.attr("ClientError");
    if (client_error.is_none()) return py::none();
    py::object seen = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && !seen.is_none(); ++depth) {
        if (py::isinstance(seen, client_error)) {
            py::object code = error_code(seen);
            if (!code.is_none()) {
                for (const char *refusal : kRefusals)
                    if (py::str(code).equal(py::str(refusal))) return seen;
            }
            if (http_status(seen) == 403) return seen;
        }
        PyObject *cause = PyException_GetCause(seen.ptr());
        seen = cause ? py::reinterpret_steal<py::object>(cause) : py::object(py::none());
    }
    return py::none();
}

// The store's error for a failed operation; one the store refused is final:
// the retry presets raise it at once.
[[noreturn]] void store_error_from(const Outcome &failed, const std::string &message) {
    py::object error = py::reinterpret_borrow<py::object>(errors::ArtifactStoreError.get())(message + ": " + answer_text(failed.error()));
    PyException_SetCause(error.ptr(), py::object(failed.error()).release().ptr());
    if (!refusal_of(failed.error()).is_none()) observability::mark_final(error);
    rethrow(error);
}

// Once the store refused a session's save (after checking a missing bucket
// once more, see send_object), the session's later saves fail at once with
// the same reason: the refusal is kept by session id, for the most recent
// sessions.
constexpr std::size_t kRefusalsKept = 256;

// The refusal kept for the session, or None.
py::object refusal_for(py::handle self, py::handle session_id) { return self.attr("_refusals").attr("get")(session_id); }

void keep_refusal(py::handle self, py::handle session_id, py::handle refusal) {
    py::dict kept = self.attr("_refusals");
    kept.attr("pop")(session_id, py::none());
    while (py::len(kept) >= kRefusalsKept) {
        py::iterator keys = py::iter(kept);
        kept.attr("pop")(py::reinterpret_borrow<py::object>(*keys));
    }
    kept[session_id] = refusal;
}

[[noreturn]] void refused_again(py::handle refusal, const std::string &what) {
    py::object error = py::reinterpret_borrow<py::object>(errors::ArtifactStoreError.get())(
        what + ": " + answer_text(refusal) + " (the store refused this session's earlier save; not sent again)");
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(refusal).release().ptr());
    observability::mark_final(error);
    rethrow(error);
}

// ---- module functions ---------------------------------------------------

py::object normalise_prefix(py::object prefix) {
    py::object cleaned = prefix.attr("strip")().attr("strip")("/");
    if (PyObject_Length(cleaned.ptr()) == 0) return py::str("");
    for (py::handle segment : cleaned.attr("split")("/"))
        if (segment.equal(py::str(".."))) store_error("object_store_prefix must not contain '..' segments, got " + quoted(prefix));
    // fullmatch, not match: "$" would accept a trailing line break.
    if (state.attr("_SAFE_PREFIX").attr("fullmatch")(cleaned).is_none())
        store_error("object_store_prefix may only contain [A-Za-z0-9._/-], got " + quoted(prefix));
    return cleaned;
}

py::object resolve_endpoint_url(py::object endpoint, py::object secure) {
    py::tuple parts = urls::split_scheme()(endpoint, truthy(secure) ? "https" : "http");
    py::object scheme = parts[0], host = parts[1];
    if (host.attr("lower")().equal(py::str(urls::kAwsGlobalS3Host))) return py::none();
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
    py::object config = aio_config()(py::arg("retries") = retries, py::arg("connect_timeout") = state.attr("_CONNECT_TIMEOUT"),
                                     py::arg("read_timeout") = state.attr("_READ_TIMEOUT"));
    return self.attr("_session")
        .attr("create_client")("s3", py::arg("endpoint_url") = self.attr("_endpoint_url"), py::arg("region_name") = self.attr("_region"),
                               py::arg("aws_access_key_id") = absent_if_empty(self.attr("_access_key")),
                               py::arg("aws_secret_access_key") = absent_if_empty(self.attr("_secret_key")), py::arg("config") = config);
}

// `async with <fresh client> as client: return await body(client, self, args...)`:
// the client is closed again whether the body succeeds, fails or is
// cancelled. Making the client is part of the step, so a caller awaiting
// this with try_await sees its failure too.
template <typename F, typename... A>
Coro in_client(py::object self, F body, A... args) {
    co_return co_await async_with(create_client(self), body, self, args...);
}

// ---- bucket -------------------------------------------------------------

Coro head_bucket(py::object client, py::object bucket) { co_return co_await client.attr("head_bucket")(py::arg("Bucket") = bucket); }

Coro create_bucket(py::object client, py::dict request) { co_return co_await client.attr("create_bucket")(**request); }

// Whether an operation checks the bucket first: not once it is known to
// exist, and not after a check failed. A failed check (a store that does
// not answer, refused credentials) would only fail again on every later
// save, each time after waiting out its bounds; the operations go straight
// to their request instead, and a store that then says the bucket is
// missing has it checked again (see no_such_bucket).
bool bucket_unchecked(py::handle self) { return !truthy(self.attr("_bucket_ensured")) && !truthy(self.attr("_bucket_check_failed")); }

[[noreturn]] void check_failed(py::handle self, const Outcome &failed, const std::string &message) {
    self.attr("_bucket_check_failed") = py::bool_(true);
    store_error_from(failed, message);
}

// A request refused because the bucket does not exist: the bucket is checked
// (and created) again, whatever an earlier check said, also when it went
// after it was checked.
bool no_such_bucket(py::handle self, const Outcome &failed) {
    if (!has_code(failed, {"NoSuchBucket"})) return false;
    self.attr("_bucket_check_failed") = py::bool_(false);
    self.attr("_bucket_ensured") = py::bool_(false);
    return true;
}

Coro ensure_bucket_locked(py::object self, py::object client) {
    // Also after a check that failed while this one waited for the lock.
    if (!bucket_unchecked(self)) co_return py::none();
    py::object bucket = self.attr("_bucket");
    Outcome head = co_await try_await(head_bucket(client, bucket));
    if (!head) {
        if (state.attr("ClientError").is_none()) {
            state.attr("logger").attr(
                "debug")("MinIOArtifact: botocore.exceptions.ClientError unavailable; treating head_bucket failure as missing bucket: %s",
                         head.error());
        } else if (!has_code(head, {"404", "NoSuchBucket"})) {
            // Also an answer without a code: a failed check, not a missing bucket.
            check_failed(self, head, "Failed to check MinIO bucket " + quoted(bucket));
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
        Outcome created = co_await try_await(create_bucket(client, request));
        if (created) {
            state.attr("logger").attr("debug")("MinIOArtifact: created bucket %r", bucket);
        } else if (!has_code(created, {"BucketAlreadyOwnedByYou"})) {
            // BucketAlreadyOwnedByYou: a concurrent creator (another store on
            // the same credentials) won the race.
            check_failed(self, created, "Failed to create MinIO bucket " + quoted(bucket));
        }
    }
    self.attr("_bucket_ensured") = py::bool_(true);
    co_return py::none();
}

Coro ensure_bucket(py::object self, py::object client) {
    co_return co_await async_with(self.attr("_bucket_lock"), ensure_bucket_locked, self, client);
}

// ---- upload primitive -----------------------------------------------------

Coro put_request(py::object client, py::object self, py::object key, py::object data, py::object content_type) {
    co_return co_await client.attr("put_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = key, py::arg("Body") = data,
                                                 py::arg("ContentType") = content_type);
}

// Stores the object. A store that says the bucket is missing has it checked
// (and created) once more and the object sent again, at once; its second
// such answer is final, like its other refusals.
Coro send_object(py::object client, py::object self, py::object key, py::object data, py::object content_type) {
    Outcome put = co_await try_await(put_request(client, self, key, data, content_type));
    if (put) co_return py::none();
    if (!no_such_bucket(self, put)) put.rethrow();
    co_await ensure_bucket(self, client);
    Outcome again = co_await try_await(put_request(client, self, key, data, content_type));
    if (!again) {
        no_such_bucket(self, again);
        again.rethrow();
    }
    co_return py::none();
}

Coro put_body(py::object client, py::object self, py::object key, py::object data, py::object content_type) {
    if (bucket_unchecked(self)) co_await ensure_bucket(self, client);
    py::object bucket = self.attr("_bucket");
    co_await send_object(client, self, key, data, content_type);
    py::dict params;
    params["Bucket"] = bucket;
    params["Key"] = key;
    co_return co_await client.attr("generate_presigned_url")("get_object", py::arg("Params") = params,
                                                             py::arg("ExpiresIn") = self.attr("_expiry"));
}

// One upload inside its trace span (the span sees the upload's error).
Coro traced_upload(py::object self, py::object key, py::object data, py::object content_type) {
    py::dict attrs;
    attrs["kind"] = "minio";
    attrs["key"] = key;
    py::object span = observability::start_span()("mrcu.artifact.upload", **attrs);
    co_return co_await with_scope(std::move(span), in_client(self, put_body, key, data, content_type));
}

// The presigned URL is a bearer credential: it is returned, never logged.
Coro put_object(py::object self, py::object key, py::object data, py::object content_type) {
    Outcome up = co_await try_await(traced_upload(self, key, data, content_type));
    if (!up) {
        if (up.matches(errors::ArtifactStoreError)) up.rethrow();
        store_error_from(up, "MinIO upload failed for key " + quoted(key));
    }
    state.attr("logger").attr("debug")("artifact_uploaded", py::arg("key") = key, py::arg("bytes") = py::len(data));
    co_return up.value();
}

// ---- the bound of one save -------------------------------------------------

Coro call_within(py::object /*timeout*/, py::object self, py::str method, py::tuple args) { co_return co_await self.attr(method)(*args); }

Py_ssize_t size_of(py::handle data) {
    Py_ssize_t size = PyObject_Length(data.ptr());
    if (size < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    return size;
}

// `self.<method>(*args)`, retries included, within the save bound for a body
// of `size` bytes. Past the bound the request in flight is cancelled and the
// save fails as `what`; the caller's own cancellation passes through.
Coro within_save_bound(py::object self, py::str method, py::tuple args, Py_ssize_t size, std::string what) {
    double seconds = state.attr("_SAVE_TIMEOUT").cast<double>() +
                     static_cast<double>(size) / state.attr("_SAVE_BYTES_PER_SECOND").cast<double>();
    Outcome done = co_await try_await(async_with(imp::asyncio_timeout()(seconds), call_within, self, method, args));
    if (!done) {
        if (!done.matches(PyExc_TimeoutError)) done.rethrow();
        done.raise_from(errors::ArtifactStoreError,
                        what + ": given up after " + str_of(py::str("{:.1f}").attr("format")(seconds)) + " s without success");
    }
    co_return done.value();
}

// A save of the session `session_id`, within its bound, unless the store
// refused this session before (see keep_refusal).
Coro session_save(py::object self, py::object session_id, py::str method, py::tuple args, Py_ssize_t size, std::string what) {
    py::object earlier = refusal_for(self, session_id);
    if (!earlier.is_none()) refused_again(earlier, what);
    Outcome saved = co_await try_await(within_save_bound(self, method, args, size, what));
    if (saved) co_return saved.value();
    if (saved.matches(PyExc_Exception)) {
        py::object refusal = refusal_of(saved.error());
        if (!refusal.is_none()) keep_refusal(self, session_id, refusal);
    }
    saved.rethrow();
}

// Whether the failure leaves what was sent possibly stored: the save was
// given up at its bound or cut short, or a request waited out its read bound.
bool may_have_stored(const Outcome &failed) {
    if (!failed.matches(PyExc_Exception)) return true;
    py::object read_timeout = try_import(botocore_exceptions, botocore_read_timeout);
    for (py::object error = failed.error(); error && !error.is_none(); error = py::getattr(error, "__cause__", py::none())) {
        if (py::isinstance(error, PyExc_TimeoutError)) return true;
        if (read_timeout && py::isinstance(error, read_timeout)) return true;
    }
    return false;
}

// An upload given up before the store answered (at its bound, or cut short
// with its caller) may still have been stored: the store is not asked
// again, so the WARNING names the object for whoever looks for it.
Coro bounded_upload(py::object self, py::object session_id, py::str key, py::object data, std::string content_type) {
    Py_ssize_t size = size_of(data);
    Outcome saved = co_await outcome_of(session_save(self, session_id, py::str("_put_object"),
                                                     py::make_tuple(key, std::move(data), content_type), size,
                                                     "MinIO upload failed for key " + quoted(key)));
    if (saved) co_return saved.value();
    if (may_have_stored(saved))
        state.attr("logger").attr("warning")("upload_left_unanswered", py::arg("bucket") = self.attr("_bucket"), py::arg("key") = key,
                                             py::arg("session_id") = session_id);
    saved.rethrow();
}

// ---- keys -----------------------------------------------------------------

py::str object_key(py::handle self, py::handle relative_key) {
    py::list parts;
    for (py::object part :
         {py::object(self.attr("_prefix")), py::object(py::str(kArtifactRoot)), py::reinterpret_borrow<py::object>(relative_key)})
        if (PyObject_Length(part.ptr()) > 0) parts.append(part);
    return py::str("/").attr("join")(parts);
}

py::str session_key(py::handle self, py::handle session_id, const py::str &tail) {
    check_session_id(session_id);
    return object_key(self, py::str("sessions/") + py::str(session_id) + py::str("/") + tail);
}

// The object key named by a history URI, accepted only in the form this
// store produces: a resume token is caller-supplied text, and its history
// reference must not reach any other object of the bucket.
py::str key_from_history_uri(py::object self, py::object uri) {
    require_str(uri, "history URI");
    py::object bucket = self.attr("_bucket");
    py::str expected = py::str("s3://") + py::str(bucket) + py::str("/");
    py::str sessions = object_key(self, py::str("sessions/"));
    auto refuse = [&]() {
        store_error("Unrecognised history URI " + quoted(uri) + " for bucket " + quoted(bucket) + ": expected " +
                    str_of(expected + sessions) + "<session-id>/history-<id>.json");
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
    if (!PyUnicode_IS_ASCII(name.ptr()) || !is_history_name(str_of(name))) refuse();
    return key;
}

// The owner record of a history document is an object of its own beside it,
// under a key that is no history document's (is_history_name), so no history
// URI reaches it. It holds one snapshot reference; anything larger is no
// record this store wrote.
constexpr Py_ssize_t kOwnerMaxBytes = 64 * 1024;

py::str owner_key_of(const py::str &history_key) { return py::str(history_key + py::str(".owner")); }

// ---- operations -----------------------------------------------------------

void init(py::object self, py::object config) {
    // The S3 client library is checked before any setting, so a missing
    // install is reported even when the endpoint is missing too.
    require_optional("aiobotocore.session", "aiobotocore package is required for artifact='minio'. " + install_hint("minio"));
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
    self.attr("_session") = aiobotocore_get_session()();
    self.attr("_bucket_ensured") = py::bool_(false);
    self.attr("_bucket_lock") = imp::asyncio_lock()();
    self.attr("_bucket_check_failed") = py::bool_(false);
    self.attr("_refusals") = py::dict();
}

Coro save_screenshot(py::object self, py::object session_id, py::object seq, py::object data) {
    py::str key = session_key(self, session_id, py::str("screenshots/" + sequence_number(seq) + ".png"));
    co_return co_await bounded_upload(self, session_id, key, std::move(data), "image/png");
}

Coro save_file(py::object self, py::object session_id, py::object path, py::object data) {
    py::list parts = clean_sandbox_path(path);
    // Object keys are UTF-8 text: a name read with "surrogateescape" has none.
    for (py::handle part : parts)
        if (!has_utf8_form(part))
            store_error("path " + repr_of(path) + " cannot be an object key: " + repr_of(part) + " holds a lone surrogate");
    py::object cleaned = py::str("/").attr("join")(parts);
    py::str key = session_key(self, session_id, py::str("files/") + py::str(cleaned));
    co_return co_await bounded_upload(self, session_id, key, std::move(data), "application/octet-stream");
}

Coro save_recording(py::object self, py::object session_id, py::object data, py::object ext) {
    check_extension(ext);
    py::str key = session_key(self, session_id, py::str("recording.") + py::str(ext));
    const char *content_type = ext.equal(py::str("webm")) ? "video/webm" : "image/gif";
    co_return co_await bounded_upload(self, session_id, key, std::move(data), content_type);
}

Coro put_history_body(py::object client, py::object self, py::object key, py::object data) {
    if (bucket_unchecked(self)) co_await ensure_bucket(self, client);
    co_return co_await send_object(client, self, key, data, py::str("application/json"));
}

// Retried as a whole; the key is chosen once by save_history, so a retry
// after a lost answer rewrites the same object instead of leaving a copy.
Coro put_history(py::object self, py::object key, py::object data) {
    Outcome put = co_await try_await(in_client(self, put_history_body, key, data));
    if (!put) store_error_from(put, "MinIO save_history failed for key " + quoted(key));
    co_return py::str("s3://") + py::str(self.attr("_bucket")) + py::str("/") + py::str(key);
}

// ---- a history save that did not succeed --------------------------------------
//
// A history save that failed may still have stored its document: a store
// that answers after the save's bound wrote the object before its answer
// came, and a request cut short by its caller's cancellation may have
// reached the store whole. No token will ever name that document, which
// holds the user's conversation, so it is deleted again, by a shielded task
// of its own (binding/ledger.hpp): the caller, who has its failure already,
// does not wait for it, and the end of the loop waits for a store that is
// slow to answer no longer than one save's bound (`_SAVE_TIMEOUT`). A
// document that cannot be deleted is named in a WARNING and stays in the
// ledger, so the interpreter's exit names it again. A store that answered
// with an error (a refusal, a missing bucket, a failure of its own) stored
// nothing.

Coro call_delete_history(py::object /*timeout*/, py::object self, py::object uri) { co_return co_await self.attr("delete_history")(uri); }

Coro delete_unsaved_history(py::object self, py::object uri, ledger::Id entry) {
    double seconds = state.attr("_SAVE_TIMEOUT").cast<double>();
    Outcome gone = co_await try_await(async_with(imp::asyncio_timeout()(seconds), call_delete_history, self, uri));
    if (gone) {
        ledger::close_entry(entry);
        co_return py::none();
    }
    if (std::shared_ptr<ledger::Entry> left = ledger::find(entry)) left->named = true;
    state.attr("logger").attr("warning")("unsaved_history_left", py::arg("history_ref") = uri,
                                         py::arg("error") = urls::without_secrets(py::str(gone.error())));
    co_return py::none();
}

void delete_unsaved_history_later(py::handle self, py::handle session_id, const py::str &key) {
    py::str uri = py::str("s3://") + py::str(self.attr("_bucket")) + py::str("/") + key;
    ledger::Id entry = ledger::add(ledger::Kind::History, py::reinterpret_borrow<py::object>(self), uri, py::none(),
                                   py::reinterpret_borrow<py::object>(session_id));
    double limit = state.attr("_SAVE_TIMEOUT").cast<double>();
    ledger::run_shielded(delete_unsaved_history(py::reinterpret_borrow<py::object>(self), uri, entry).into_python(), limit);
}

// Every call writes a document of its own, so a later snapshot of the same
// session never replaces the history an earlier resume token points to.
Coro save_history(py::object self, py::object session_id, py::object data) {
    py::str key = session_key(self, session_id, py::str(new_history_name()));
    Py_ssize_t size = size_of(data);
    Outcome saved = co_await outcome_of(session_save(self, session_id, py::str("_put_history"), py::make_tuple(key, std::move(data)), size,
                                                     "MinIO save_history failed for key " + quoted(key)));
    if (saved) co_return saved.value();
    if (may_have_stored(saved)) delete_unsaved_history_later(self, session_id, key);
    saved.rethrow();
}

// At most `amt` bytes of the body (None: all of it).
Coro read_body(py::object stream, py::object amt) { co_return co_await stream.attr("read")(amt); }

Coro get_body(py::object client, py::object self, py::object key, py::object amt) {
    py::object answer = co_await client.attr("get_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = key);
    py::object stream = answer["Body"];
    co_return co_await async_with(std::move(stream), read_body, amt);
}

// Retried as a whole; the URI was checked before, so a refused one fails
// at once instead of going through the back-off.
Coro get_history(py::object self, py::object key) {
    Outcome content = co_await try_await(in_client(self, get_body, key, py::object(py::none())));
    if (!content) store_error_from(content, "MinIO load_history failed for key " + quoted(key));
    co_return content.value();
}

Coro load_history(py::object self, py::object uri) {
    py::object key = key_from_history_uri(self, uri);
    co_return co_await within_save_bound(self, py::str("_get_history"), py::make_tuple(key), 0,
                                         "MinIO load_history failed for key " + quoted(key));
}

Coro delete_body(py::object client, py::object self, py::object key) {
    co_await client.attr("delete_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = key);
    co_return py::none();
}

// A missing object (or bucket) counts as deleted; any other failure is
// raised, so a caller never counts a failed deletion as done.
Coro delete_object(py::object self, py::object uri, py::str key) {
    Outcome deleted = co_await try_await(in_client(self, delete_body, py::object(key)));
    if (deleted || has_code(deleted, {"NoSuchKey", "404", "NoSuchBucket"})) co_return py::none();
    state.attr("logger").attr("warning")("minio_delete_history_failed", py::arg("uri") = uri,
                                         py::arg("error") = deleted.error().attr("__str__")());
    store_error_from(deleted, "MinIO delete_history failed for key " + quoted(key));
}

// The document goes first: a record left by a failed deletion still proves
// the owner of a document that is gone, so deleting again finishes the job,
// while a document left without its record could never be proven again.
Coro delete_history(py::object self, py::object uri) {
    py::str key = key_from_history_uri(self, uri);
    co_await delete_object(self, uri, key);
    co_await delete_object(self, uri, owner_key_of(key));
    co_return py::none();
}

// ---- owner records ----------------------------------------------------------

Coro put_owner_body(py::object client, py::object self, py::object key, py::object data) {
    if (bucket_unchecked(self)) co_await ensure_bucket(self, client);
    co_await send_object(client, self, key, data, py::str("text/plain; charset=utf-8"));
    co_return py::none();
}

// Retried as a whole, as a history save is.
Coro put_history_owner(py::object self, py::object key, py::object data) {
    Outcome put = co_await try_await(in_client(self, put_owner_body, key, data));
    if (!put) store_error_from(put, "MinIO save_history_owner failed for key " + quoted(key));
    co_return py::none();
}

Coro save_history_owner(py::object self, py::object uri, py::object ref) {
    if (!PyUnicode_Check(ref.ptr()) || PyUnicode_GetLength(ref.ptr()) == 0)
        raise(PyExc_ValueError, "ref must be a non-empty str, got " + repr_of(ref));
    py::str key = owner_key_of(key_from_history_uri(self, uri));
    py::bytes data = ref.attr("encode")("utf-8");
    Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    if (size > kOwnerMaxBytes) raise(PyExc_ValueError, "ref is longer than an owner record holds");
    co_await within_save_bound(self, py::str("_put_history_owner"), py::make_tuple(key, data), size,
                               "MinIO save_history_owner failed for key " + quoted(key));
    co_return py::none();
}

// The record's bytes, or None when there is none. Retried as a whole.
Coro get_history_owner(py::object self, py::object key) {
    py::object amt = py::int_(kOwnerMaxBytes + 1);
    Outcome content = co_await try_await(in_client(self, get_body, key, amt));
    if (content) co_return content.value();
    if (has_code(content, {"NoSuchKey", "404", "NoSuchBucket"})) co_return py::none();
    store_error_from(content, "MinIO load_history_owner failed for key " + quoted(key));
}

Coro head_body(py::object client, py::object self, py::object key) {
    co_await client.attr("head_object")(py::arg("Bucket") = self.attr("_bucket"), py::arg("Key") = key);
    co_return py::none();
}

// Whether the object exists. Retried as a whole.
Coro object_exists(py::object self, py::object key) {
    Outcome head = co_await try_await(in_client(self, head_body, key));
    if (head) co_return py::bool_(true);
    if (has_code(head, {"NoSuchKey", "404", "NotFound", "NoSuchBucket"})) co_return py::bool_(false);
    store_error_from(head, "MinIO load_history_owner failed for key " + quoted(key));
}

Coro load_history_owner(py::object self, py::object uri) {
    py::str key = key_from_history_uri(self, uri);
    py::str owner_key = owner_key_of(key);
    py::object data = co_await within_save_bound(self, py::str("_get_history_owner"), py::make_tuple(owner_key), 0,
                                                 "MinIO load_history_owner failed for key " + quoted(owner_key));
    if (data.is_none()) {
        // No record: whether there is still a document without one.
        py::object exists = co_await within_save_bound(self, py::str("_object_exists"), py::make_tuple(key), 0,
                                                       "MinIO load_history_owner failed for key " + quoted(key));
        if (!truthy(exists)) raise(PyExc_FileNotFoundError, "no history document " + quoted(uri));
        co_return py::none();
    }
    if (size_of(data) > kOwnerMaxBytes) store_error("the owner record " + quoted(owner_key) + " is larger than an owner record can be");
    co_return data.attr("decode")("utf-8");
}

// ---- module -------------------------------------------------------------

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "The S3-compatible artifact store.";

    m.attr("_SAFE_PREFIX") = imp::re_compile()("^[A-Za-z0-9._/-]+$");
    m.attr("_ARTIFACT_ROOT") = kArtifactRoot;
    m.attr("_AWS_GLOBAL_S3_HOST") = urls::kAwsGlobalS3Host;
    // Per request: a reachable store connects within a second and answers
    // within seconds of a request's last byte, so a longer silence is a
    // store that is not going to answer (botocore's defaults: 60 s each).
    m.attr("_CONNECT_TIMEOUT") = py::float_(10.0);
    m.attr("_READ_TIMEOUT") = py::float_(30.0);
    // Per save, every attempt and back-off wait included: the fixed part
    // holds the retry schedule of a store that fails fast (four attempts,
    // about 10 s of waits) and two requests that wait out the read bound;
    // the body then gets time at a slow uplink's rate (the read bound
    // starts only once a body is sent, and a recording may be tens of
    // megabytes).
    m.attr("_SAVE_TIMEOUT") = py::float_(60.0);
    m.attr("_SAVE_BYTES_PER_SECOND") = py::float_(512.0 * 1024.0);
    // Only the bucket check needs botocore's error class; without it the
    // module still loads and every failed check counts as a missing bucket.
    py::object client_error = try_import(botocore_exceptions, botocore_client_error);
    m.attr("ClientError") = client_error ? client_error : py::none();
    m.attr("logger") = observability::get_logger()("artifact_store");

    def(m, "_normalise_prefix", normalise_prefix, {"prefix"},
        "The key prefix without surrounding blanks and slashes, or ''; refuses '..' segments and characters\n"
        "outside [A-Za-z0-9._/-] with ArtifactStoreError.");
    def(m, "_resolve_endpoint_url", resolve_endpoint_url, {"endpoint", arg("secure", false)},
        "The endpoint URL with an explicit scheme, or None for the AWS S3 global endpoint.");

    py::object retry = observability::retry_artifact()();
    ClassBuilder(m, "MinIOArtifact")
        .base(base_artifact())
        .doc("Artifact store on one bucket of an S3-compatible object store (MinIO or AWS S3).\n\n"
             "Screenshots, files and recordings are returned as presigned GET URLs valid for\n"
             "``presigned_url_expiry_seconds``; histories as stable ``s3://<bucket>/<key>`` URIs.")
        .attr("supports_history", py::bool_(true))
        .def("__init__", init, {"self", "config"})
        .def("_object_key", object_key, {"self", "relative_key"},
             "The full object key: the prefix, the root segment and the relative key, joined by '/'.")
        .def("_ensure_bucket", ensure_bucket, {"self", "client"}, "Make sure the bucket exists (once per store), creating it when missing.")
        .def("_put_object", put_object, {"self", "key", "data", arg("content_type", "application/octet-stream")},
             "Store bytes under a full key and return a presigned GET URL.")
        .decorate("_put_object", retry)
        .def("save_screenshot", save_screenshot, {"self", "session_id", "seq", "data"},
             "Upload ``screenshots/<seq:04d>.png`` of the session.")
        .def("save_file", save_file, {"self", "session_id", "path", "data"},
             "Upload a retrieved file under ``files/`` at its cleaned sandbox path.")
        .def("save_recording", save_recording, {"self", "session_id", "data", "ext"}, "Upload ``recording.<ext>`` of the session.")
        .def("_key_from_history_uri", key_from_history_uri, {"self", "uri"},
             "The object key of a history URI this store produced; anything else raises ArtifactStoreError.")
        .def("_put_history", put_history, {"self", "key", "data"},
             "Store a history document under its full key and return its history URI.")
        .decorate("_put_history", retry)
        .def("save_history", save_history, {"self", "session_id", "data"}, "Store a new history document and return its ``s3://`` URI.")
        .def("_get_history", get_history, {"self", "key"}, "Fetch the history document stored under a full key.")
        .decorate("_get_history", retry)
        .def("load_history", load_history, {"self", "uri"}, "Return the bytes of the history document named by a URI from save_history.")
        .def("delete_history", delete_history, {"self", "uri"},
             "Delete the history document named by a URI from save_history, and its owner record; a missing\n"
             "one counts as deleted.")
        .def("_put_history_owner", put_history_owner, {"self", "key", "data"}, "Store an owner record under its full key.")
        .decorate("_put_history_owner", retry)
        .def("save_history_owner", save_history_owner, {"self", "uri", "ref"},
             "Record the snapshot ``ref`` as the owner of a history document, in an object beside it.")
        .def("_get_history_owner", get_history_owner, {"self", "key"},
             "Fetch the owner record stored under a full key, or None when there is none.")
        .decorate("_get_history_owner", retry)
        .def("_object_exists", object_exists, {"self", "key"}, "Whether an object is stored under a full key.")
        .decorate("_object_exists", retry)
        .def("load_history_owner", load_history_owner, {"self", "uri"},
             "The snapshot recorded as the owner of a history document, or None when none is.")
        .build();
}

}  // namespace
}  // namespace mrcu::artifact::minio

MRCU_MODULE(mrcu::artifact::minio::kModule, mrcu::artifact::minio::init_module);
