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

import inspect
import math
import os
import typing
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any, Literal, TypedDict
from urllib.parse import urlsplit

import httpx

from dravina.exceptions import ConfigurationError, ValidationError

__all__ = [
    "API_KEY_ENV",
    "BASE_URL_ENV",
    "DEFAULT_BASE_URL",
    "DEFAULT_CACHE_SIZE",
    "DEFAULT_DEADLINE",
    "DEFAULT_MAX_CONCURRENCY",
    "DEFAULT_MAX_RETRIES",
    "DEFAULT_TIMEOUT",
    "Config",
    "Settings",
    "check_deadline",
    "resolve",
    "settings_signature",
]

API_KEY_ENV = "DRAVINA_API_KEY"
BASE_URL_ENV = "DRAVINA_BASE_URL"

DEFAULT_BASE_URL = "https://api.dravina.vn/v1"
DEFAULT_MAX_CONCURRENCY = 4
DEFAULT_DEADLINE = 60.0
DEFAULT_MAX_RETRIES = 3
DEFAULT_TIMEOUT = 30.0
DEFAULT_CACHE_SIZE = 256
DEFAULT_CACHE_BYTES = 64 * 1024 * 1024
DEFAULT_CACHE_TTL = 60.0
DEFAULT_MAX_ANSWER_BYTES = 64 * 1024 * 1024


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
        raise ConfigurationError(f"{source} không được chứa thông tin đăng nhập; dùng api_key.")
    if parts.query or parts.fragment:
        raise ConfigurationError(f"{source} không được chứa truy vấn (?) hoặc phân đoạn (#).")
    return url


def _check_int(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        shown = repr(value) if isinstance(value, (int, float)) else f"kiểu {_type_name(value)}"
        rule = "số nguyên không âm" if minimum == 0 else f"số nguyên lớn hơn hoặc bằng {minimum}"
        raise ConfigurationError(f"{name} phải là {rule}, nhận được {shown}.")
    return int(value)


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_seconds(value: object) -> bool:
    """The one rule of a time limit in seconds: a number, positive and finite.
    (No limit is ``None``, never ``inf``.)"""
    return _is_number(value) and math.isfinite(value) and value > 0  # type: ignore[arg-type, operator]


def _check_seconds(value: Any, name: str) -> float | None:
    if value is None or _is_seconds(value):
        return None if value is None else float(value)
    shown = repr(value) if isinstance(value, (int, float)) else f"kiểu {_type_name(value)}"
    raise ConfigurationError(
        f"{name} phải là số giây dương, hữu hạn, hoặc None; nhận được {shown}."
    )


def check_deadline(deadline: object) -> None:
    """A call's own ``deadline=``: ``None`` (the client's) or a time limit as
    for the ``deadline`` setting. Raises ``TypeError`` for what is not a
    number, :class:`~dravina.exceptions.ValidationError` for a number that
    breaks the rule."""
    if deadline is None or _is_seconds(deadline):
        return
    if not _is_number(deadline):
        raise TypeError(
            f"`deadline` phải là số giây hoặc None, nhận được {type(deadline).__name__}."
        )
    raise ValidationError(f"`deadline` phải là số giây dương, hữu hạn, nhận được {deadline!r}.")


def _check_bool(value: Any, name: str) -> bool:
    if isinstance(value, bool):
        return value
    raise ConfigurationError(f"{name} phải là True hoặc False, nhận được kiểu {_type_name(value)}.")


def _check_path(value: Any, name: str) -> Path | None:
    if value is None:
        return None
    if isinstance(value, (str, os.PathLike)) and str(value).strip():
        return Path(value).expanduser()
    raise ConfigurationError(
        f"{name} phải là đường dẫn (str hoặc os.PathLike) không rỗng, nhận được kiểu {_type_name(value)}."
    )


def _check_store(value: Any, name: str) -> str:
    if type(value) is not str:
        raise ConfigurationError(f"{name} phải là chuỗi (str), nhận được kiểu {_type_name(value)}.")
    spec = value.strip()
    if spec in ("memory", "file") or (spec.startswith("file:") and spec[5:].strip()):
        return spec
    parts = urlsplit(spec)
    if parts.scheme in ("redis", "rediss") and parts.hostname:
        return spec
    raise ConfigurationError(
        f'{name} phải là "memory", "file", "file:ĐƯỜNG_DẪN" hoặc một URL redis:// / rediss://.'
    )


def _check_pacing(value: Any) -> str:
    word = value.strip().lower() if type(value) is str else None
    if word in ("window", "spread"):
        return word
    raise ConfigurationError(
        f'pacing phải là "window" hoặc "spread", nhận được {value!r}.'
        if isinstance(value, str)
        else f'pacing phải là chuỗi "window" hoặc "spread", nhận được kiểu {_type_name(value)}.'
    )


def _without_credentials(spec: str) -> str:
    # A Redis URL may carry a password in its user part or in its query
    # (?password=…): show where, never with what.
    parts = urlsplit(spec)
    if parts.scheme not in ("redis", "rediss"):
        return spec
    netloc = parts.netloc
    if "@" in netloc:
        netloc = "***@" + netloc.rpartition("@")[2]
    query = (
        "&".join(f"{name.partition('=')[0]}=***" if name else "" for name in parts.query.split("&"))
        if parts.query
        else ""
    )
    return parts._replace(netloc=netloc, query=query, fragment="").geturl()


def _check_transport(value: Any) -> httpx.AsyncBaseTransport | None:
    if value is None or isinstance(value, httpx.AsyncBaseTransport):
        return value
    raise ConfigurationError(
        "transport phải là một transport bất đồng bộ của httpx "
        f"(httpx.AsyncBaseTransport, ví dụ httpx.MockTransport), nhận được kiểu {_type_name(value)}."
    )


class Settings(TypedDict, total=False):
    """The settings of a client, the one declaration of their names and types.

    Every key is optional; ``None`` means "not given" (the environment variable,
    then the default, applies), except for ``deadline`` and ``timeout``, where
    it means "no limit".

    - ``api_key``: the service's key, sent in a request header and nowhere
      else. Env: ``DRAVINA_API_KEY``.
    - ``base_url``: root of the service. Env: ``DRAVINA_BASE_URL``.
    - ``deadline``: time budget in seconds of one call, pacing waits and
      retries included (default 60; the word ``none`` in the variable is no limit).
      Env: ``DRAVINA_DEADLINE``.
    - ``timeout``: HTTP timeout in seconds of one attempt (default 30).
      Env: ``DRAVINA_TIMEOUT``.
    - ``max_retries``: retries of a failed request (default 3).
      Env: ``DRAVINA_MAX_RETRIES``.
    - ``max_concurrency``: concurrent requests of one many-symbol call, and
      the size of the connection pool (default 4). Env: ``DRAVINA_MAX_CONCURRENCY``.
    - ``cache_size``: most answers kept in memory (default 256; 0 turns the
      memory cache off). Env: ``DRAVINA_CACHE_SIZE``.
    - ``cache_bytes``: most bytes of answers kept in memory (default 64 MiB).
      Env: ``DRAVINA_CACHE_BYTES``.
    - ``cache_ttl``: seconds an answer whose data may still change is served
      from the cache (default 60); settled history is kept until evicted.
      Env: ``DRAVINA_CACHE_TTL``.
    - ``disk_cache``: keep settled answers in an SQLite file shared by the
      processes of this machine (default False). Env: ``DRAVINA_DISK_CACHE``
      (1/0, true/false, yes/no, on/off).
    - ``disk_cache_path``: that file (default ``responses.sqlite3`` in the
      calendar's cache directory). Env: ``DRAVINA_DISK_CACHE_PATH``.
    - ``transport``: an ``httpx.AsyncBaseTransport`` used instead of the
      network (tests, the in-process sandbox).
    - ``http2``: speak HTTP/2 when the ``h2`` package is installed (default False).
      Env: ``DRAVINA_HTTP2``.
    - ``quota_store``: where the pacing counters of the key live, so that
      several processes share one daily quota: ``"memory"`` (this process;
      the default), ``"file"`` (a file in the cache directory, for the
      processes of one machine), ``"file:PATH"``, or a ``redis://`` /
      ``rediss://`` URL (many machines; needs the ``redis`` extra).
      Env: ``DRAVINA_QUOTA_STORE``.
    - ``cache_store``: the shared home of settled answers, the same forms
      as ``quota_store``: ``"memory"`` (none; the default unless
      ``disk_cache``), ``"file"`` (SQLite, like ``disk_cache=True``),
      ``"file:PATH"`` or a Redis URL. Bounded to 1 GiB, least recently used
      evicted first. Env: ``DRAVINA_CACHE_STORE``.
    - ``redis_prefix``: prefix of the Redis keys (default ``"dravina:"``).
      Env: ``DRAVINA_REDIS_PREFIX``.
    - ``redis_timeout``: seconds to wait for a shared store (Redis, the
      quota file's lock, the SQLite cache) before pacing falls back to this
      process and the cache to memory (default 2); a call waits at most half
      its time left. Env: ``DRAVINA_REDIS_TIMEOUT``.
    - ``pacing``: how the daily quota is spent. ``"window"`` (the default):
      as fast as the server's short rate window allows, waiting for the
      reset only once the day's quota is spent (interactive work, scripts,
      notebooks); ``"spread"``: the quota left is spread evenly up to its
      reset (a process that runs all day and must not spend its day early).
      The short window paces both. Env: ``DRAVINA_PACING``.
    - ``max_answer_bytes``: the largest answer read, both as sent
      (compressed) and inflated (default 64 MiB); a larger one raises
      ``AnswerTooLargeError``. Env: ``DRAVINA_MAX_ANSWER_BYTES``.
    """

    api_key: str | None
    base_url: str | None
    deadline: float | None
    timeout: float | None
    max_retries: int | None
    max_concurrency: int | None
    cache_size: int | None
    cache_bytes: int | None
    cache_ttl: float | None
    disk_cache: bool | None
    disk_cache_path: str | os.PathLike[str] | None
    transport: httpx.AsyncBaseTransport | None
    http2: bool | None
    quota_store: str | None
    cache_store: str | None
    redis_prefix: str | None
    redis_timeout: float | None
    pacing: Literal["window", "spread"] | None
    max_answer_bytes: int | None


@dataclass(frozen=True, slots=True, repr=False)
class Config:
    """Resolved, validated client settings (see :class:`Settings` for each).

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
    cache_bytes: int = DEFAULT_CACHE_BYTES
    cache_ttl: float = DEFAULT_CACHE_TTL
    disk_cache: bool = False
    disk_cache_path: Path | None = None
    transport: httpx.AsyncBaseTransport | None = field(default=None, compare=False)
    http2: bool = False
    quota_store: str = "memory"
    cache_store: str = "memory"
    redis_prefix: str = "dravina:"
    redis_timeout: float = 2.0
    pacing: str = "window"
    max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES

    def __post_init__(self) -> None:
        put = object.__setattr__
        put(self, "api_key", _check_api_key(self.api_key, "api_key"))
        put(self, "base_url", _check_base_url(self.base_url, "base_url"))
        put(self, "max_concurrency", _check_int(self.max_concurrency, "max_concurrency", 1))
        put(self, "deadline", _check_seconds(self.deadline, "deadline"))
        put(self, "max_retries", _check_int(self.max_retries, "max_retries", 0))
        put(self, "timeout", _check_seconds(self.timeout, "timeout"))
        put(self, "cache_size", _check_int(self.cache_size, "cache_size", 0))
        put(self, "cache_bytes", _check_int(self.cache_bytes, "cache_bytes", 0))
        ttl = _check_seconds(self.cache_ttl, "cache_ttl")
        put(self, "cache_ttl", DEFAULT_CACHE_TTL if ttl is None else ttl)
        put(self, "disk_cache", _check_bool(self.disk_cache, "disk_cache"))
        put(self, "disk_cache_path", _check_path(self.disk_cache_path, "disk_cache_path"))
        put(self, "transport", _check_transport(self.transport))
        put(self, "http2", _check_bool(self.http2, "http2"))
        put(self, "quota_store", _check_store(self.quota_store, "quota_store"))
        put(self, "cache_store", _check_store(self.cache_store, "cache_store"))
        if type(self.redis_prefix) is not str:
            raise ConfigurationError(
                f"redis_prefix phải là chuỗi (str), nhận được kiểu {_type_name(self.redis_prefix)}."
            )
        timeout = _check_seconds(self.redis_timeout, "redis_timeout")
        put(self, "redis_timeout", 2.0 if timeout is None else timeout)
        put(self, "pacing", _check_pacing(self.pacing))
        put(self, "max_answer_bytes", _check_int(self.max_answer_bytes, "max_answer_bytes", 1024))

    def __repr__(self) -> str:
        # Only whether a key is set, never the key.
        shown = []
        for f in fields(self):
            value = getattr(self, f.name)
            if f.name == "api_key":
                text = "'***'" if value is not None else "None"
            elif f.name == "transport":
                text = "None" if value is None else type(value).__name__
            elif f.name in ("quota_store", "cache_store"):
                text = repr(_without_credentials(value))
            else:
                text = repr(value)
            shown.append(f"{f.name}={text}")
        return f"Config({', '.join(shown)})"

    __str__ = __repr__


_KEYWORDS = tuple(Settings.__annotations__)


def _env_bool(text: str, source: str) -> bool:
    word = text.strip().lower()
    if word in ("1", "true", "yes", "on"):
        return True
    if word in ("0", "false", "no", "off"):
        return False
    raise ConfigurationError(f"{source} phải là 1/0, true/false, yes/no hoặc on/off.")


def _env_number(kind: type[int] | type[float]) -> Any:
    def read(text: str, source: str) -> int | float | None:
        word = text.strip()
        if kind is float and word.lower() == "none":
            return None
        try:
            return kind(word)
        except ValueError:
            rule = "số nguyên" if kind is int else "số giây"
            raise ConfigurationError(f"{source} phải là {rule}.") from None

    return read


# Setting → (environment variable, reader of its text). The key and the URL
# have their own checks (the key's message must never quote it).
_ENVIRONMENT: dict[str, tuple[str, Any]] = {
    "deadline": ("DRAVINA_DEADLINE", _env_number(float)),
    "timeout": ("DRAVINA_TIMEOUT", _env_number(float)),
    "max_retries": ("DRAVINA_MAX_RETRIES", _env_number(int)),
    "max_concurrency": ("DRAVINA_MAX_CONCURRENCY", _env_number(int)),
    "cache_size": ("DRAVINA_CACHE_SIZE", _env_number(int)),
    "cache_bytes": ("DRAVINA_CACHE_BYTES", _env_number(int)),
    "cache_ttl": ("DRAVINA_CACHE_TTL", _env_number(float)),
    "disk_cache": ("DRAVINA_DISK_CACHE", _env_bool),
    "disk_cache_path": ("DRAVINA_DISK_CACHE_PATH", lambda text, source: text),
    "http2": ("DRAVINA_HTTP2", _env_bool),
    "quota_store": ("DRAVINA_QUOTA_STORE", lambda text, source: text),
    "cache_store": ("DRAVINA_CACHE_STORE", lambda text, source: text),
    "redis_prefix": ("DRAVINA_REDIS_PREFIX", lambda text, source: text),
    "redis_timeout": ("DRAVINA_REDIS_TIMEOUT", _env_number(float)),
    "pacing": ("DRAVINA_PACING", lambda text, source: text),
    "max_answer_bytes": ("DRAVINA_MAX_ANSWER_BYTES", _env_number(int)),
}


def resolve(**settings: Any) -> Config:
    """Build a :class:`Config` from keyword arguments and the environment.

    Each setting comes from its keyword, else from its ``DRAVINA_*``
    environment variable (an empty variable counts as unset), else from the
    default; see :class:`Settings`. A keyword given as ``None`` means "not
    given". Unknown keywords and invalid values raise
    :class:`~dravina.exceptions.ConfigurationError`, naming the keyword or the
    variable, never a key.
    """
    unknown = [name for name in settings if name not in _KEYWORDS]
    if unknown:
        names = ", ".join(repr(name) for name in unknown)
        raise ConfigurationError(
            f"Tham số cấu hình không được hỗ trợ: {names}. "
            f"Các tham số hợp lệ: {', '.join(_KEYWORDS)}."
        )

    # None is "not given", except for the two time limits, where it is "no limit".
    values = {
        name: value
        for name, value in settings.items()
        if value is not None or name in ("deadline", "timeout")
    }

    if "api_key" not in values:
        env_key = os.environ.get(API_KEY_ENV)
        values["api_key"] = _check_api_key(env_key, API_KEY_ENV) if env_key else None

    if "base_url" not in values:
        env_url = os.environ.get(BASE_URL_ENV)
        values["base_url"] = _check_base_url(env_url, BASE_URL_ENV) if env_url else DEFAULT_BASE_URL

    for name, (variable, read) in _ENVIRONMENT.items():
        if name in values:
            continue
        text = os.environ.get(variable)
        if text:
            value = read(text, variable)
            try:
                Config(**{name: value})
            except ConfigurationError as exc:
                # Name the variable the value came from, not the keyword.
                raise ConfigurationError(str(exc.message).replace(name, variable, 1)) from None
            values[name] = value

    return Config(**values)


def settings_signature(return_annotation: Any = inspect.Signature.empty) -> inspect.Signature:
    """A signature of keyword-only parameters, one per :class:`Settings` key.

    Functions that take ``**settings: Unpack[Settings]`` set it as their
    ``__signature__`` so ``help()`` and IDEs show the real parameters.
    """
    # The module's annotations are texts (postponed evaluation): resolve them.
    hints = typing.get_type_hints(Settings)
    params = [
        inspect.Parameter(
            name, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=hints[name]
        )
        for name in _KEYWORDS
    ]
    return inspect.Signature(params, return_annotation=return_annotation)
