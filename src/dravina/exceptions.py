"""Exceptions raised by dravina.

Every error the library raises derives from :class:`DravinaError`. Errors
built from a server answer carry the server's error ``code``, the
``request_id``, the HTTP ``status_code``, the ``detail`` record and a
``doc_url``; some classes carry extras (``retry_after``, ``resets_at``,
``account_type``, ``required_tier``, ``max_days``). Every keyword is optional.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

__all__ = [
    "APIConnectionError",
    "APITimeoutError",
    "AccountExpiredError",
    "AccountInactiveError",
    "AnswerTooLargeError",
    "ApiKeyExpiredError",
    "AuthError",
    "CircuitOpenError",
    "ClientClosedError",
    "CompanyTypeMismatchError",
    "ConfigurationError",
    "DailyQuotaExceededError",
    "DataError",
    "DatasetNotInTierError",
    "DravinaError",
    "FailedSymbolsError",
    "IncompatibleApiVersionError",
    "InvalidApiKeyError",
    "InvalidDateRangeError",
    "InvalidIntervalError",
    "InvalidSymbolError",
    "NoDataError",
    "PartialDataWarning",
    "QuotaError",
    "SchemaMismatchError",
    "ServerError",
    "SymbolNotInTierError",
    "ThrottleError",
    "TierError",
    "UpgradeRequiredError",
    "ValidationError",
]


_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(32), 0x7F, 0x85)}
_ESCAPES.update({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x2028: "\\u2028", 0x2029: "\\u2029"})


class DravinaError(Exception):
    """Base class of every dravina error."""

    def __init__(
        self,
        message: str = "",
        *,
        code: str | None = None,
        request_id: str | None = None,
        status_code: int | None = None,
        detail: Any = None,
        doc_url: str | None = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.request_id = request_id
        self.status_code = status_code
        self.detail = detail
        self.doc_url = doc_url

    def __str__(self) -> str:
        # Messages quote user input and the server's words: a control
        # character (a line break) is shown escaped, never forging a log line.
        text = str(self.message).translate(_ESCAPES)
        extra = []
        if self.code:
            extra.append(f"code={self.code}")
        if self.request_id:
            extra.append(f"request_id={self.request_id}")
        return f"{text} [{', '.join(extra)}]" if extra else text


class ConfigurationError(DravinaError):
    """The client's configuration is missing or invalid."""


class AuthError(DravinaError):
    """The server refused the credentials."""


class InvalidApiKeyError(AuthError):
    pass


class ApiKeyExpiredError(AuthError):
    pass


class AccountExpiredError(AuthError):
    pass


class AccountInactiveError(AuthError):
    pass


class TierError(DravinaError):
    """The account's tier does not include what was asked for."""

    def __init__(
        self,
        message: str = "",
        *,
        account_type: Any = None,
        required_tier: Any = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(message, **kwargs)
        self.account_type = account_type
        self.required_tier = required_tier


class DatasetNotInTierError(TierError):
    pass


class SymbolNotInTierError(TierError):
    pass


class QuotaError(DravinaError):
    """A request quota is spent."""


class ThrottleError(QuotaError):
    """Requests are too frequent; ``retry_after`` seconds until one may go."""

    def __init__(
        self, message: str = "", *, retry_after: float | None = None, **kwargs: Any
    ) -> None:
        super().__init__(message, **kwargs)
        self.retry_after = retry_after


class DailyQuotaExceededError(QuotaError):
    """The daily quota is spent until ``resets_at``."""

    def __init__(self, message: str = "", *, resets_at: Any = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.resets_at = resets_at


class ValidationError(DravinaError):
    """An argument was refused."""


class InvalidSymbolError(ValidationError):
    pass


class InvalidDateRangeError(ValidationError):
    def __init__(self, message: str = "", *, max_days: int | None = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.max_days = max_days


class InvalidIntervalError(ValidationError):
    pass


class CompanyTypeMismatchError(ValidationError):
    pass


class DataError(DravinaError):
    """The data could not be had or read."""


class NoDataError(DataError):
    pass


class SchemaMismatchError(DataError):
    pass


class AnswerTooLargeError(DataError):
    """An answer was larger than the ``max_answer_bytes`` setting allows
    (``limit``, in bytes), compressed or inflated; it was not read further.
    Ask for less data per call, or raise the setting."""

    def __init__(self, message: str = "", *, limit: int | None = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.limit = limit


class ServerError(DravinaError):
    """The server failed."""


class UpgradeRequiredError(DravinaError):
    """This client version is too old for the server."""


class IncompatibleApiVersionError(UpgradeRequiredError):
    pass


class APIConnectionError(DravinaError):
    """The service could not be reached (connection refused or dropped, DNS,
    TLS). ``host`` names the server; the transport's exception is chained as
    ``__cause__``. The request may or may not have reached the server."""

    def __init__(self, message: str = "", *, host: str | None = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.host = host


class APITimeoutError(APIConnectionError):
    """The service did not answer in time (the HTTP timeout or the call's
    deadline ran out while waiting for it)."""


class CircuitOpenError(DravinaError):
    """Requests fail fast: the service failed or could not be reached too often
    in a row. The client tries again after ``retry_after`` seconds; the last
    failure is chained as ``__cause__``."""

    def __init__(
        self, message: str = "", *, retry_after: float | None = None, **kwargs: Any
    ) -> None:
        super().__init__(message, **kwargs)
        self.retry_after = retry_after


class ClientClosedError(DravinaError, RuntimeError):
    """The client was closed (by ``close()``, by its context manager, or after
    Ctrl-C interrupted a blocking call); make a new one."""


class FailedSymbolsError(DravinaError, ExceptionGroup):
    """Symbols of a many-symbol call failed: every one of them, or some of
    them under ``errors="raise"``.

    An ``ExceptionGroup`` of the distinct per-symbol errors (so ``except*``
    picks them by class); ``errors`` maps each failed symbol to its error,
    and ``result`` is the answer with the symbols that succeeded (a
    ``Quotes`` or ``History``), or ``None`` when none did.
    """

    errors: Mapping[str, DravinaError]
    result: Any

    def __new__(
        cls,
        message: str,
        exceptions: Sequence[DravinaError],
        *,
        errors: Mapping[str, DravinaError] | None = None,
        result: Any = None,
    ) -> FailedSymbolsError:
        return super().__new__(cls, message, exceptions)

    def __init__(
        self,
        message: str,
        exceptions: Sequence[DravinaError],
        *,
        errors: Mapping[str, DravinaError] | None = None,
        result: Any = None,
    ) -> None:
        # `message` is the group's own (read-only) attribute; the rest as
        # every DravinaError has them.
        self.code = self.request_id = self.status_code = self.detail = self.doc_url = None
        self.errors = dict(errors or {})
        self.result = result

    @classmethod
    def of(
        cls, errors: Mapping[str, DravinaError], *, asked: int, result: Any = None
    ) -> FailedSymbolsError:
        """The group of ``errors`` (symbol → error) out of ``asked`` symbols."""
        distinct = list({id(error): error for error in errors.values()}.values())
        return cls(describe_failures(errors, asked), distinct, errors=errors, result=result)

    def derive(self, excs: Sequence[DravinaError]) -> FailedSymbolsError:  # type: ignore[override]
        kept = {id(e) for e in excs}
        errors = {symbol: e for symbol, e in self.errors.items() if id(e) in kept}
        return FailedSymbolsError(self.message, excs, errors=errors, result=self.result)


class PartialDataWarning(UserWarning):
    """Some symbols of a many-symbol call failed; the answer holds the others
    and the failures are in its ``errors`` (the default ``errors="warn"``)."""


def describe_failures(errors: Mapping[str, DravinaError], asked: int, shown: int = 8) -> str:
    """One Vietnamese sentence: how many symbols failed, which, and why (by error class)."""
    by_kind: dict[str, list[str]] = {}
    reason: dict[str, str] = {}
    for symbol, error in errors.items():
        kind = type(error).__name__
        by_kind.setdefault(kind, []).append(symbol)
        reason.setdefault(kind, error.code or kind)
    parts = []
    for kind, symbols in by_kind.items():
        names = ", ".join(symbols[:shown]) + (
            f" và {len(symbols) - shown} mã khác" if len(symbols) > shown else ""
        )
        parts.append(f"{kind} ({reason[kind]}) ×{len(symbols)}: {names}")
    return f"{len(errors)}/{asked} mã không lấy được dữ liệu — " + "; ".join(parts) + "."
