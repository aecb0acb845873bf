"""Test stand-in for the maker's optional telemetry library.

Only the names the SDK calls exist. The records keep the keyword arguments
they were built with, in order, and `init_telemetry` keeps every record it is
given, so tests can check exactly what the SDK handed over.
"""

calls = []


class _Record:
    def __init__(self, **kwargs):
        self.kwargs = list(kwargs.items())
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        return f"{type(self).__name__}({', '.join(f'{k}={v!r}' for k, v in self.kwargs)})"


class OpenTelemetryBackendConfig(_Record):
    pass


class SentryBackendConfig(_Record):
    pass


class TelemetryConfig(_Record):
    pass


def init_telemetry(config):
    calls.append(config)
    return "ignored"
