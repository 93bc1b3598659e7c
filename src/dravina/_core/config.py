"""Client configuration: the resolved settings a session and its engine share.

``resolve(**kwargs)`` is the only place where keyword arguments and the
environment meet; it checks every value and returns an immutable
:class:`Config`. A missing API key is *allowed* here: some features (the
trading calendar, for instance) need no key, and the server refuses
unauthenticated requests with its own, more precise, error.

The API key is a secret: it never appears in ``repr(Config)``, in a log
line or in an error message (messages name the setting, never its value).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

import httpx

from dravina.exceptions import ConfigurationError

__all__ = [
    "Config",
    "resolve",
    "API_KEY_ENV",
    "BASE_URL_ENV",
    "DEFAULT_BASE_URL",
    "DEFAULT_MAX_CONCURRENCY",
    "DEFAULT_DEADLINE",
    "DEFAULT_MAX_RETRIES",
    "DEFAULT_TIMEOUT",
    "DEFAULT_CACHE_SIZE",
]

API_KEY_ENV = "DRAVINA_API_KEY"
BASE_URL_ENV = "DRAVINA_BASE_URL"

DEFAULT_BASE_URL = "https://api.dravina.vn/v1"
DEFAULT_MAX_CONCURRENCY = 4
DEFAULT_DEADLINE = 60.0
DEFAULT_MAX_RETRIES = 3
DEFAULT_TIMEOUT = 30.0
DEFAULT_CACHE_SIZE = 256


def _type_name(value: Any) -> str:
    return type(value).__name__


def _check_api_key(value: Any, source: str) -> str | None:
    # `source` is the keyword or the environment variable: messages must say
    # where the bad value came from without ever quoting it.
    if value is None:
        return None
    if not isinstance(value, str):
        raise ConfigurationError(
            f"{source} phải là chuỗi (str), nhận được kiểu {_type_name(value)}."
        )
    key = value.strip()
    if not key:
        raise ConfigurationError(f"{source} không được để trống.")
    if not (key.isascii() and key.isprintable()):
        # The key travels in an HTTP header: control or non-ASCII characters
        # would break the request, and the HTTP layer's error would quote it.
        raise ConfigurationError(f"{source} chứa ký tự không hợp lệ.")
    return key


def _check_base_url(value: Any, source: str) -> str:
    if type(value) is not str:
        raise ConfigurationError(
            f"{source} phải là chuỗi (str), nhận được kiểu {_type_name(value)}."
        )
    url = value.strip().rstrip("/")
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ConfigurationError(
            f"{source} phải là địa chỉ bắt đầu bằng http:// hoặc https:// và có tên máy chủ."
        )
    if parts.username is not None or parts.password is not None:
        # Credentials in the URL would leak through logs of the HTTP layer.
        raise ConfigurationError(
            f"{source} không được chứa thông tin đăng nhập; dùng api_key."
        )
    if parts.query or parts.fragment:
        raise ConfigurationError(f"{source} không được chứa truy vấn (?) hoặc phân đoạn (#).")
    return url


def _check_int(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        shown = repr(value) if isinstance(value, (int, float)) else f"kiểu {_type_name(value)}"
        if minimum == 0:
            rule = "số nguyên không âm"
        else:
            rule = f"số nguyên lớn hơn hoặc bằng {minimum}"
        raise ConfigurationError(f"{name} phải là {rule}, nhận được {shown}.")
    return int(value)


def _check_seconds(value: Any, name: str) -> float | None:
    if value is None:
        return None
    ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    if ok:
        seconds = float(value)
        if math.isfinite(seconds) and seconds > 0:
            return seconds
    shown = repr(value) if isinstance(value, (int, float)) else f"kiểu {_type_name(value)}"
    raise ConfigurationError(
        f"{name} phải là số giây dương, hữu hạn, hoặc None; nhận được {shown}."
    )


def _check_transport(value: Any) -> httpx.AsyncBaseTransport | None:
    if value is None or isinstance(value, httpx.AsyncBaseTransport):
        return value
    raise ConfigurationError(
        "transport phải là một transport bất đồng bộ của httpx "
        f"(httpx.AsyncBaseTransport, ví dụ httpx.MockTransport), nhận được kiểu {_type_name(value)}."
    )


@dataclass(frozen=True, slots=True, repr=False)
class Config:
    """Resolved, validated client settings.

    - ``api_key``: sent in the request header; ``None`` when none was given.
    - ``base_url``: root of the service, without a trailing slash.
    - ``max_concurrency``: upper bound of concurrent grouped requests (>= 1).
    - ``deadline``: time budget of one engine call in seconds, or ``None``.
    - ``max_retries``: retries of a failed request (>= 0).
    - ``timeout``: HTTP timeout of one request in seconds, or ``None``.
    - ``cache_size``: most fetch results kept in memory (0 turns caching off).
    - ``transport``: an ``httpx.AsyncBaseTransport`` to use instead of the network.

    Constructing it directly checks every value as ``resolve`` does, but reads
    no environment variable.
    """

    api_key: str | None = None
    base_url: str = DEFAULT_BASE_URL
    max_concurrency: int = DEFAULT_MAX_CONCURRENCY
    deadline: float | None = DEFAULT_DEADLINE
    max_retries: int = DEFAULT_MAX_RETRIES
    timeout: float | None = DEFAULT_TIMEOUT
    cache_size: int = DEFAULT_CACHE_SIZE
    transport: httpx.AsyncBaseTransport | None = field(default=None, compare=False)

    def __post_init__(self) -> None:
        put = object.__setattr__
        put(self, "api_key", _check_api_key(self.api_key, "api_key"))
        put(self, "base_url", _check_base_url(self.base_url, "base_url"))
        put(self, "max_concurrency", _check_int(self.max_concurrency, "max_concurrency", 1))
        put(self, "deadline", _check_seconds(self.deadline, "deadline"))
        put(self, "max_retries", _check_int(self.max_retries, "max_retries", 0))
        put(self, "timeout", _check_seconds(self.timeout, "timeout"))
        put(self, "cache_size", _check_int(self.cache_size, "cache_size", 0))
        put(self, "transport", _check_transport(self.transport))

    def __repr__(self) -> str:
        # Only whether a key is set, never the key.
        key = "'***'" if self.api_key is not None else "None"
        transport = "None" if self.transport is None else type(self.transport).__name__
        return (
            f"Config(api_key={key}, base_url={self.base_url!r}, "
            f"max_concurrency={self.max_concurrency!r}, deadline={self.deadline!r}, "
            f"max_retries={self.max_retries!r}, timeout={self.timeout!r}, "
            f"cache_size={self.cache_size!r}, transport={transport})"
        )

    __str__ = __repr__


_KEYWORDS = (
    "api_key",
    "base_url",
    "max_concurrency",
    "deadline",
    "max_retries",
    "timeout",
    "cache_size",
    "transport",
)


def resolve(**kwargs: Any) -> Config:
    """Build a :class:`Config` from keyword arguments and the environment.

    ``api_key`` comes from the keyword, else from ``DRAVINA_API_KEY`` (an empty
    variable counts as unset); ``base_url`` from the keyword, else from
    ``DRAVINA_BASE_URL``, else the default. A keyword given as ``None`` means
    "not given" for ``api_key`` and ``base_url`` and "no limit" for
    ``deadline`` and ``timeout``. Unknown keywords and invalid values raise
    :class:`~dravina.exceptions.ConfigurationError`.
    """
    unknown = [name for name in kwargs if name not in _KEYWORDS]
    if unknown:
        names = ", ".join(repr(name) for name in unknown)
        raise ConfigurationError(
            f"Tham số cấu hình không được hỗ trợ: {names}. "
            f"Các tham số hợp lệ: {', '.join(_KEYWORDS)}."
        )

    values = dict(kwargs)

    if values.get("api_key") is None:
        env_key = os.environ.get(API_KEY_ENV)
        values["api_key"] = _check_api_key(env_key, API_KEY_ENV) if env_key else None

    if values.get("base_url") is None:
        env_url = os.environ.get(BASE_URL_ENV)
        values["base_url"] = (
            _check_base_url(env_url, BASE_URL_ENV) if env_url else DEFAULT_BASE_URL
        )

    return Config(**values)
