"""Regex PII redaction on a standard logger (test stand-in).

The handler rewrites each record's message in place in its filter step, so
every handler that sees the record after it (those of parent loggers
included) gets the redacted text; it writes nothing itself.
"""

import logging
import re

PATTERNS = [
    (re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}"), "[REDACTED_EMAIL]"),
    (re.compile(r"\b\d{3}-\d{2}-\d{4}\b"), "[REDACTED_SSN]"),
]

installed = []


def redact(text):
    for pattern, replacement in PATTERNS:
        text = pattern.sub(replacement, text)
    return text


class RegexPIILoggingHandler(logging.Handler):
    def __init__(self, enabled):
        super().__init__()
        self.enabled = enabled

    def filter(self, record):
        if self.enabled:
            record.msg = redact(record.getMessage())
            record.args = None
        return True

    def emit(self, record):
        pass


def init_regex_pii_logging_handler(*, logger_name, pii_regex_process_enabled):
    handler = RegexPIILoggingHandler(pii_regex_process_enabled)
    logging.getLogger(logger_name).addHandler(handler)
    installed.append((logger_name, pii_regex_process_enabled))
    return handler
