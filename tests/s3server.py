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
    def __init__(self, port: int = 0):
        self.port = port
        self._server = None
        self._thread = None

    @property
    def endpoint(self) -> str:
        return f"http://{HOST}:{self.port}"

    @property
    def running(self) -> bool:
        return self._server is not None

    def start(self) -> "S3Server":
        if self._server is not None:
            return self
        app = DomainDispatcherApplication(create_backend_app)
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
