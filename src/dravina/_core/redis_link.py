"""How the shared stores (answers, pacing counters) open their Redis client.

One rule for both: redis' blocking client (the stores call it on worker
threads), every socket wait bounded by the store's timeout, and a missing
package or unusable URL reported as a typed error naming the setting.
"""

from __future__ import annotations

from typing import Any

from dravina.exceptions import ConfigurationError


def connect(
    url: str, *, timeout: float, setting: str
) -> tuple[Any, tuple[type[BaseException], ...]]:
    """A Redis client for ``url`` and the exceptions that mean the store
    cannot be reached (to fall back on, never to show as the server's)."""
    try:
        import redis
        from redis.exceptions import RedisError
    except ImportError:
        raise ConfigurationError(
            f"{setting}=redis://… cần gói redis: pip install 'dravina[redis]'."
        ) from None
    try:
        client = redis.Redis.from_url(url, socket_timeout=timeout, socket_connect_timeout=timeout)
    except (ValueError, RedisError) as exc:
        raise ConfigurationError(
            f"{setting} không phải một URL Redis dùng được ({type(exc).__name__}); hãy sửa `{setting}`."
        ) from None
    return client, (RedisError, OSError)
