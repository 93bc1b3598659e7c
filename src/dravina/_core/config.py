"""Client configuration: the resolved settings a session and its engine share.

Each setting is declared once: its name and type in :class:`Settings` (what
``**settings: Unpack[Settings]`` and type checkers read), its default value
in :class:`Config`, and the rest in ``SETTINGS``: its check, whether an
environment variable (``DRAVINA_`` and the name in capitals) sets it, and
its documentation. ``resolve``, the environment lookup, the docstrings that
``help()`` shows and the README's table (``tools/settings_table.py``) all
come from these three, and a test checks that they name the same settings.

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
import re
import textwrap
import typing
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any, Literal, TypedDict, TypeGuard
from urllib.parse import urlsplit

import httpx

from dravina.exceptions import ConfigurationError, ValidationError

__all__ = [
    "SETTINGS",
    "Config",
    "Setting",
    "Settings",
    "check_deadline",
    "resolve",
    "settings_signature",
    "variable",
]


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


def _check_text(value: Any, source: str) -> str:
    if type(value) is not str:
        raise ConfigurationError(
            f"{source} phải là chuỗi (str), nhận được kiểu {_type_name(value)}."
        )
    return value


def _check_base_url(value: Any, source: str) -> str:
    url = _check_text(value, source).strip().rstrip("/")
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


def _at_least(minimum: int) -> Callable[[Any, str], int]:
    """The check of a whole number from ``minimum`` on."""

    def check(value: Any, name: str) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
            shown = repr(value) if isinstance(value, (int, float)) else f"kiểu {_type_name(value)}"
            rule = (
                "số nguyên không âm" if minimum == 0 else f"số nguyên lớn hơn hoặc bằng {minimum}"
            )
            raise ConfigurationError(f"{name} phải là {rule}, nhận được {shown}.")
        return int(value)

    return check


def _is_number(value: object) -> TypeGuard[int | float]:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_seconds(value: object) -> bool:
    """The one rule of a time limit in seconds: a number, positive and finite.
    (No limit is ``None``, never ``inf``.)"""
    return (
        isinstance(value, (int, float))
        and not isinstance(value, bool)
        and math.isfinite(value)
        and value > 0
    )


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
    spec = _check_text(value, name).strip()
    if spec in ("memory", "file") or (spec.startswith("file:") and spec[5:].strip()):
        return spec
    parts = urlsplit(spec)
    if parts.scheme in ("redis", "rediss") and parts.hostname:
        return spec
    raise ConfigurationError(
        f'{name} phải là "memory", "file", "file:ĐƯỜNG_DẪN" hoặc một URL redis:// / rediss://.'
    )


def _check_pacing(value: Any, name: str) -> str:
    word = value.strip().lower() if type(value) is str else None
    if word in ("window", "spread"):
        return word
    raise ConfigurationError(
        f'{name} phải là "window" hoặc "spread", nhận được {value!r}.'
        if isinstance(value, str)
        else f'{name} phải là chuỗi "window" hoặc "spread", nhận được kiểu {_type_name(value)}.'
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


def _check_transport(value: Any, name: str) -> httpx.AsyncBaseTransport | None:
    if value is None or isinstance(value, httpx.AsyncBaseTransport):
        return value
    raise ConfigurationError(
        f"{name} phải là một transport bất đồng bộ của httpx "
        f"(httpx.AsyncBaseTransport, ví dụ httpx.MockTransport), nhận được kiểu {_type_name(value)}."
    )


class Settings(TypedDict, total=False):
    """The settings of a client, the one declaration of their names and types.

    Every key is optional; ``None`` means "not given" (the environment variable,
    then the default, applies), except for ``deadline`` and ``timeout``, where
    it means "no limit".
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


@dataclass(frozen=True, slots=True)
class Setting:
    """What :class:`Settings` and :class:`Config` do not say of one setting."""

    #: ``check(value, source)``: the value kept, else a ConfigurationError
    #: naming ``source`` (the keyword or the variable), never quoting a key.
    check: Callable[[Any, str], Any]
    #: What it is (Markdown: `code` in single backticks).
    doc: str
    #: The default as the docs say it (the value itself is :class:`Config`'s).
    default: str
    #: Whether ``DRAVINA_<NAME>`` sets it.
    from_env: bool = True
    #: Whether ``None`` means "no limit" rather than "not given".
    none_is_no_limit: bool = False


SETTINGS: dict[str, Setting] = {
    "api_key": Setting(
        _check_api_key, "the service's key, sent in a request header and nowhere else.", "none"
    ),
    "base_url": Setting(_check_base_url, "root of the service.", "`https://api.dravina.vn/v1`"),
    "deadline": Setting(
        _check_seconds,
        "time budget in seconds of one call, pacing waits and retries included "
        "(the word `none` in the variable is no limit).",
        "60 s per call (`None`: no limit)",
        none_is_no_limit=True,
    ),
    "timeout": Setting(
        _check_seconds,
        "HTTP timeout in seconds of one attempt.",
        "30 s per HTTP attempt",
        none_is_no_limit=True,
    ),
    "max_retries": Setting(_at_least(0), "retries of a failed request.", "3"),
    "max_concurrency": Setting(
        _at_least(1),
        "concurrent requests of one many-symbol call, and the size of the connection pool.",
        "4 requests of one many-symbol call",
    ),
    "cache_size": Setting(
        _at_least(0), "most answers kept in memory (0 turns the memory cache off).", "256 answers"
    ),
    "cache_bytes": Setting(_at_least(0), "most bytes of answers kept in memory.", "64 MiB"),
    "cache_ttl": Setting(
        _check_seconds,
        "seconds an answer whose data may still change is served from the cache; "
        "settled history is kept until evicted.",
        "60 s for data that may still change",
    ),
    "disk_cache": Setting(
        _check_bool,
        "keep settled answers in an SQLite file shared by the processes of this machine.",
        "off",
    ),
    "disk_cache_path": Setting(
        _check_path, "that file.", "`responses.sqlite3` in the calendar's cache directory"
    ),
    "transport": Setting(
        _check_transport,
        "what carries the requests (tests, the in-process sandbox).",
        "the network; or an `httpx.AsyncBaseTransport` (the sandbox's, in tests)",
        from_env=False,
    ),
    "http2": Setting(
        _check_bool, "speak HTTP/2 when the `h2` package is installed.", "off (needs `h2`)"
    ),
    "quota_store": Setting(
        _check_store,
        "where the pacing counters of the key live, so that several processes share one "
        'daily quota: `"memory"` (this process), `"file"` (a file in the cache directory, '
        'for the processes of one machine), `"file:PATH"`, or a `redis://` / `rediss://` '
        "URL (many machines; needs the `redis` extra).",
        "`memory`; or `file`, `file:PATH`, `redis://…`",
    ),
    "cache_store": Setting(
        _check_store,
        'the shared home of settled answers, the same forms as `quota_store`: `"memory"` '
        '(none; the default unless `disk_cache`), `"file"` (SQLite, like `disk_cache=True`), '
        '`"file:PATH"` or a Redis URL. Bounded to 1 GiB, least recently used evicted first.',
        "`memory`; or `file`, `file:PATH`, `redis://…` (settled answers)",
    ),
    "redis_prefix": Setting(_check_text, "prefix of the Redis keys.", "`dravina:`"),
    "redis_timeout": Setting(
        _check_seconds,
        "seconds to wait for a shared store (Redis, the quota file's lock, the SQLite cache) "
        "before pacing falls back to this process and the cache to memory; a call waits at "
        "most half its time left.",
        "2 s (the longest wait for any shared store)",
    ),
    "pacing": Setting(
        _check_pacing,
        'how the daily quota is spent. `"window"`: as fast as the server\'s short rate window '
        "allows, waiting for the reset only once the day's quota is spent (interactive work, "
        'scripts, notebooks); `"spread"`: the quota left is spread evenly up to its reset (a '
        "process that runs all day and must not spend its day early). The short window paces "
        "both.",
        "`window` (the daily quota as fast as the window allows); or `spread`",
    ),
    "max_answer_bytes": Setting(
        _at_least(1024),
        "the largest answer read, both as sent (compressed) and inflated; a larger one raises "
        "`AnswerTooLargeError`.",
        "64 MiB per answer, compressed or inflated",
    ),
}


def variable(name: str) -> str | None:
    """The environment variable of setting ``name`` (``None``: a keyword only)."""
    return f"DRAVINA_{name.upper()}" if SETTINGS[name].from_env else None


@dataclass(frozen=True, slots=True, repr=False)
class Config:
    """Resolved, validated client settings (see :class:`Settings` for each).

    Constructing it directly checks every value as ``resolve`` does (``None``
    is the default, except for the time limits), but reads no environment
    variable.
    """

    api_key: str | None = None
    base_url: str = "https://api.dravina.vn/v1"
    max_concurrency: int = 4
    deadline: float | None = 60.0
    max_retries: int = 3
    timeout: float | None = 30.0
    cache_size: int = 256
    cache_bytes: int = 64 * 1024 * 1024
    cache_ttl: float = 60.0
    disk_cache: bool = False
    disk_cache_path: Path | None = None
    transport: httpx.AsyncBaseTransport | None = field(default=None, compare=False)
    http2: bool = False
    quota_store: str = "memory"
    cache_store: str = "memory"
    redis_prefix: str = "dravina:"
    redis_timeout: float = 2.0
    pacing: str = "window"
    max_answer_bytes: int = 64 * 1024 * 1024

    def __post_init__(self) -> None:
        for f in fields(self):
            setting = SETTINGS[f.name]
            value = getattr(self, f.name)
            if value is None and not setting.none_is_no_limit:
                value = f.default
            object.__setattr__(self, f.name, setting.check(value, f.name))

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


# -- the environment ------------------------------------------------------------

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")
_BOOL_WORDS = [f"{yes}/{no}" for yes, no in zip(_TRUE, _FALSE)]


def _env_bool(text: str, source: str) -> bool:
    word = text.strip().lower()
    if word in _TRUE:
        return True
    if word in _FALSE:
        return False
    raise ConfigurationError(
        f"{source} phải là {', '.join(_BOOL_WORDS[:-1])} hoặc {_BOOL_WORDS[-1]}."
    )


def _env_number(kind: type[int] | type[float]) -> Callable[[str, str], int | float | None]:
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


def _env_text(text: str, source: str) -> str:
    return text


def _reader(hint: Any) -> Callable[[str, str], Any]:
    """How a variable's text becomes a value, by the setting's declared type."""
    kinds = set(typing.get_args(hint)) - {type(None)}
    if bool in kinds:
        return _env_bool
    if int in kinds or float in kinds:
        return _env_number(int if int in kinds else float)
    return _env_text


# The module's annotations are texts (postponed evaluation): resolve them.
_HINTS = typing.get_type_hints(Settings)
# Setting → (its variable, the reader of the variable's text).
_ENVIRONMENT = {
    name: (source, _reader(_HINTS[name]))
    for name in SETTINGS
    if (source := variable(name)) is not None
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
    unknown = [name for name in settings if name not in SETTINGS]
    if unknown:
        names = ", ".join(repr(name) for name in unknown)
        raise ConfigurationError(
            f"Tham số cấu hình không được hỗ trợ: {names}. "
            f"Các tham số hợp lệ: {', '.join(SETTINGS)}."
        )

    values = {
        name: value
        for name, value in settings.items()
        if value is not None or SETTINGS[name].none_is_no_limit
    }
    for name, (source, read) in _ENVIRONMENT.items():
        text = None if name in values else os.environ.get(source)
        if text:
            value = read(text, source)
            SETTINGS[name].check(value, source)  # here, so that its message names the variable
            values[name] = value
    return Config(**values)


# -- the documentation -------------------------------------------------------------


def _rst(text: str) -> str:
    return re.sub(r"`([^`]+)`", r"``\1``", text)


def _document() -> str:
    entries = []
    for name, setting in SETTINGS.items():
        text = f"`{name}`: {setting.doc} Default: {setting.default}."
        if name in _ENVIRONMENT:
            source, read = _ENVIRONMENT[name]
            words = f" ({', '.join(_BOOL_WORDS)})" if read is _env_bool else ""
            text += f" Env: `{source}`{words}."
        entries.append(
            textwrap.fill(
                _rst(text),
                76,
                initial_indent="- ",
                subsequent_indent="  ",
                break_on_hyphens=False,
            )
        )
    return inspect.cleandoc(Settings.__doc__ or "") + "\n\n" + "\n".join(entries)


Settings.__doc__ = _document()


def settings_signature(return_annotation: Any = inspect.Signature.empty) -> inspect.Signature:
    """A signature of keyword-only parameters, one per :class:`Settings` key.

    Functions that take ``**settings: Unpack[Settings]`` set it as their
    ``__signature__`` so ``help()`` and IDEs show the real parameters.
    """
    params = [
        inspect.Parameter(
            name, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=_HINTS[name]
        )
        for name in SETTINGS
    ]
    return inspect.Signature(params, return_annotation=return_annotation)
