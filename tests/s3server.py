"""A real S3-compatible server on loopback for the object-store tests.

moto's server application is run under werkzeug in a background thread of
the test process. Unlike moto's own threaded wrapper, `stop` also closes the
listening socket, so a stopped server refuses connections at once instead of
leaving clients waiting on an unserved backlog; `start` after `stop` listens
on the same port again, with the stored buckets and objects kept.
"""
from __future__ import annotations

import threading
import urllib.request

from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import WSGIRequestHandler, make_server

HOST = "127.0.0.1"


class _QuietHandler(WSGIRequestHandler):
    def log_request(self, *args, **kwargs) -> None:
        pass


class S3Server:
    """moto's S3 on 127.0.0.1; `requests` records (method, path, query) of every request served."""

    def __init__(self, port: int = 0):
        self.port = port
        self.requests: list[tuple[str, str, str]] = []
        self._server = None
        self._thread = None

    def requests_for(self, bucket: str) -> list[tuple[str, str]]:
        """(method, path) of the requests on `bucket` and its objects, in order."""
        return [
            (method, path)
            for method, path, _ in self.requests
            if path == f"/{bucket}" or path.startswith(f"/{bucket}/")
        ]

    def _recording(self, app):
        def recorded(environ, start_response):
            self.requests.append((environ["REQUEST_METHOD"], environ.get("PATH_INFO", ""), environ.get("QUERY_STRING", "")))
            return app(environ, start_response)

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
