"""A real S3-compatible server on loopback for the object-store tests.

moto's server application is run under werkzeug in a background thread of
the test process. Unlike moto's own threaded wrapper, `stop` also closes the
listening socket, so a stopped server refuses connections at once instead of
leaving clients waiting on an unserved backlog; `start` after `stop` listens
on the same port again, with the stored buckets and objects kept.
"""
from __future__ import annotations

import contextlib
import socket
import threading
import time
import urllib.request

from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import WSGIRequestHandler, make_server

HOST = "127.0.0.1"


# The "code" of a refusal answered as an HTML page with no error code in it.
HTML_403 = "an HTML 403"

class _QuietHandler(WSGIRequestHandler):
    def log_request(self, *args, **kwargs) -> None:
        pass


class S3Server:
    """moto's S3 on 127.0.0.1; `requests` records (method, path, query) of every request served.
    `answering_late(...)` has some requests served at once and answered later."""

    def __init__(self, port: int = 0):
        self.port = port
        self.requests: list[tuple[str, str, str]] = []
        self._late: list[tuple[str, str, float]] = []
        self._server = None
        self._thread = None

    @contextlib.contextmanager
    def answering_late(self, method: str, path_part: str, seconds: float):
        """Within the block, a request of `method` whose path holds `path_part`
        does its work at once (an upload is stored) and is answered `seconds`
        later, as a store behind a slow link answers after its client gave up."""
        rule = (method, path_part, seconds)
        self._late.append(rule)
        try:
            yield
        finally:
            self._late.remove(rule)

    def requests_for(self, bucket: str) -> list[tuple[str, str]]:
        """(method, path) of the requests on `bucket` and its objects, in order."""
        return [
            (method, path)
            for method, path, _ in self.requests
            if path == f"/{bucket}" or path.startswith(f"/{bucket}/")
        ]

    def _recording(self, app):
        def recorded(environ, start_response):
            method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO", "")
            self.requests.append((method, path, environ.get("QUERY_STRING", "")))
            answer = app(environ, start_response)
            for late_method, part, seconds in list(self._late):
                if method == late_method and part in path:
                    answer = list(answer)  # the work is done before the wait
                    time.sleep(seconds)
                    break
            return answer

        return recorded

    @property
    def endpoint(self) -> str:
        return f"http://{HOST}:{self.port}"

    @property
    def running(self) -> bool:
        return self._server is not None

    def start(self) -> "S3Server":
        if self._server is not None:
            return self
        app = self._recording(DomainDispatcherApplication(create_backend_app))
        server = make_server(HOST, self.port, app, threaded=True, request_handler=_QuietHandler)
        self.port = server.server_port
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, name=f"s3server-{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is None:
            return
        server.shutdown()
        server.server_close()
        self._thread.join(timeout=10)
        self._thread = None

    def reset(self) -> None:
        """Forgets every bucket and object of every moto backend in this process."""
        request = urllib.request.Request(f"{self.endpoint}/moto-api/reset", method="POST")
        with urllib.request.urlopen(request, timeout=10):
            pass

    def __enter__(self) -> "S3Server":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class SilentServer:
    """A loopback TCP server that accepts every connection and never answers:
    a store that has stopped serving but still takes connections.

    `requests` holds the request line ("PUT /bucket/key HTTP/1.1") of every
    request received, in order; the connections stay open until `stop`."""

    def __init__(self):
        self.requests: list[str] = []
        self._lock = threading.Lock()
        self._connections: list[socket.socket] = []
        self._listener = socket.create_server((HOST, 0))
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        self._thread = threading.Thread(target=self._accept, name=f"silent-{self.port}", daemon=True)
        self._thread.start()

    @property
    def endpoint(self) -> str:
        return f"http://{HOST}:{self.port}"

    def methods(self) -> list[str]:
        with self._lock:
            return [line.split(" ", 1)[0] for line in self.requests]

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                if self._stopped:
                    connection.close()
                    return
                self._connections.append(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection: socket.socket) -> None:
        received = b""
        while b"\r\n" not in received:
            try:
                chunk = connection.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            received += chunk
        with self._lock:
            self.requests.append(received.split(b"\r\n", 1)[0].decode("latin-1"))
        # The rest (a body) is read and dropped, so a sender is never blocked
        # on a full window: it waits for an answer that never comes.
        while True:
            try:
                if not connection.recv(65536):
                    return
            except OSError:
                return

    def stop(self) -> None:
        with self._lock:
            self._stopped = True
            connections, self._connections = self._connections, []
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
        except OSError:
            pass
        self._listener.close()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()
        self._thread.join(timeout=10)

    def __enter__(self) -> "SilentServer":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


class RefusingProxy:
    """A loopback HTTP proxy in front of an S3 server (`upstream`, e.g. an
    S3Server's endpoint) that passes every request on, except those it has
    been told to refuse, which it answers itself with an S3 error, as a store
    that refuses the credentials or has lost the bucket does.

    `requests` holds (method, path, answer) of every request that reached the
    proxy, in order: the answer is the upstream's status, or the code of the
    refusal the proxy gave."""

    def __init__(self, upstream: str):
        import http.server
        import urllib.parse

        self.requests: list[tuple[str, str, int | str]] = []
        self._rules: list[tuple[object, int, str]] = []
        self._lock = threading.Lock()
        parts = urllib.parse.urlsplit(upstream)
        self._upstream = (parts.hostname, parts.port)
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def _body(self) -> bytes:
                if "chunked" in self.headers.get("Transfer-Encoding", ""):
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        chunk = self.rfile.read(size + 2)[:size]
                        if not size:
                            break
                        data += chunk
                    return data
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _answer(self) -> None:
                body = self._body()
                path = urllib.parse.urlsplit(self.path).path
                refusal = proxy._refusal_for(self.command, path)
                if refusal is not None:
                    status, code = refusal
                    proxy._record(self.command, path, code)
                    if code == HTML_403:  # a proxy's or gateway's own page
                        kind, xml = "text/html", b"<html><body><h1>403 Forbidden</h1></body></html>"
                    else:
                        kind, xml = "application/xml", (
                            f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
                            f"<Message>refused by the test's proxy</Message><RequestId>proxy</RequestId></Error>"
                        ).encode()
                    if self.command == "HEAD":
                        xml = b""
                    self.send_response(status)
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(xml)))
                    self.end_headers()
                    self.wfile.write(xml)
                    return
                import http.client

                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("expect", "transfer-encoding", "connection")}
                headers["Content-Length"] = str(len(body))
                connection = http.client.HTTPConnection(*proxy._upstream, timeout=30)
                try:
                    connection.request(self.command, self.path, body=body, headers=headers)
                    answer = connection.getresponse()
                    data = answer.read()
                    proxy._record(self.command, path, answer.status)
                    self.send_response(answer.status)
                    for key, value in answer.getheaders():
                        if key.lower() not in ("transfer-encoding", "connection", "content-length", "server", "date"):
                            self.send_header(key, value)
                    self.send_header("Content-Length", answer.getheader("Content-Length", str(len(data))))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                finally:
                    connection.close()

            do_GET = do_PUT = do_HEAD = do_POST = do_DELETE = _answer

        self._server = http.server.ThreadingHTTPServer((HOST, 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name=f"refusing-{self.port}", daemon=True)
        self._thread.start()

    @property
    def endpoint(self) -> str:
        return f"http://{HOST}:{self.port}"

    def refuse(self, code: str, status: int, which=lambda method, path: True) -> None:
        """From now on answers the requests `which(method, path)` picks with
        the error `code` and `status`; the first rule that picks a request wins."""
        with self._lock:
            self._rules.append((which, status, code))

    def refuse_like(self, code: str, bucket: str) -> None:
        """From now on refuses as a store does that answers `code`:
        "NoSuchBucket" to every request on an object of `bucket` (the bucket
        deleted), with 404 to a bucket check and AccessDenied to its creation
        (a bucket we may not create); a session token refused
        ("ExpiredToken", "InvalidToken") with 400, and any other code
        (credentials, rights, account refused; HTML_403, a page with no
        code) with 403, to every request."""
        if code == "NoSuchBucket":
            self.refuse("NoSuchBucket", 404, lambda method, path: path.startswith(f"/{bucket}/"))
            self.refuse("404", 404, lambda method, path: method == "HEAD")
            self.refuse("AccessDenied", 403)
        else:
            self.refuse(code, 400 if code in ("ExpiredToken", "InvalidToken") else 403)

    def _refusal_for(self, method: str, path: str):
        with self._lock:
            for which, status, code in self._rules:
                if which(method, path):
                    return status, code
        return None

    def _record(self, method: str, path: str, answer) -> None:
        with self._lock:
            self.requests.append((method, path, answer))

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self) -> "RefusingProxy":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
