"""dravina.sandbox: a local stand-in of the market-data service.

An ASGI application that serves the service's protocol (docs/protocol.md)
with deterministic Vietnamese market data, the accounts' limits and every
error answer of the service, for trying the library without an account and
for testing code against something that behaves like the real service.
Install it with ``pip install 'dravina[sandbox]'``.

In-process, no sockets (``clock`` is optional; a fixed one freezes time)::

    from dravina.sandbox import DEMO_API_KEY, Sandbox
    sandbox = Sandbox(seed=7, clock=lambda: 1_741_000_000.0)
    async with httpx.AsyncClient(transport=sandbox.transport(), base_url=sandbox.base_url,
                                 headers={"X-API-Key": DEMO_API_KEY}) as http:
        quotes = (await http.get("/quotes", params={"symbols": "HPG,VCB"})).json()

On loopback::

    with dravina.sandbox.serve(seed=7) as live:
        ...  # live.base_url, live.api_key

or ``python -m dravina serve --port 8000 --faults error_rate=0.1``.

Keys (public, sandbox-only): ``DEMO_API_KEY`` (tier "pro"), ``STANDARD_API_KEY``,
``FREE_API_KEY`` (HOSE only, no intraday, daily bars only, 366 days, 5 codes
per request), and ``EXPIRED_KEY_API_KEY``, ``EXPIRED_ACCOUNT_API_KEY``,
``INACTIVE_API_KEY`` to provoke the authentication errors.

Error answers: code, HTTP status, and a request that provokes it.

================================  ======  ==============================================================
code                              status  provoked by
================================  ======  ==============================================================
DV_CONFIG                         404     a path outside the API prefix /v1 (a misconfigured base URL)
DV_AUTH                           401     no X-API-Key header
DV_AUTH_INVALID_KEY               401     a key the sandbox does not know
DV_AUTH_KEY_EXPIRED               401     EXPIRED_KEY_API_KEY
DV_AUTH_ACCOUNT_EXPIRED           403     EXPIRED_ACCOUNT_API_KEY
DV_AUTH_ACCOUNT_INACTIVE          403     INACTIVE_API_KEY
DV_TIER                           403     history with interval 1W or 1M on the free tier
DV_TIER_DATASET                   403     intraday on the free tier
DV_TIER_SYMBOL                    403     an HNX or UPCoM code on the free tier (per symbol in quotes and
                                          history)
DV_QUOTA                          429     more requests in flight than max_concurrency (overlap needs
                                          injected latency: handlers never wait otherwise)
DV_QUOTA_RATE                     429     more requests than ``rate_limit`` allows in its window;
                                          Retry-After in seconds, detail retry_after
DV_QUOTA_DAILY                    429     the day's quota spent; Retry-After as an HTTP date, detail
                                          resets_at (next midnight Vietnam time)
DV_VALIDATION                     400     an unknown parameter, a missing one, too many symbols, a bad
                                          exchange or year, a query over 8 KiB; 404 for an unknown
                                          operation, 405 for a method other than GET
DV_VALIDATION_SYMBOL              400     an unknown or malformed code (per symbol in quotes and history)
DV_VALIDATION_DATE_RANGE          400     a malformed date, start after end, a range longer than the
                                          tier's max_history_days (detail max_days)
DV_VALIDATION_INTERVAL            400     an interval other than 1D, 1W, 1M
DV_VALIDATION_INTERVAL_AMBIGUOUS  400     a lower-case month such as 1m (minute or month?)
DV_VALIDATION_COMPANY_TYPE        422     company or intraday for an index code (VNINDEX, VN30, ...)
DV_DATA_EMPTY                     404     a range or date without a session, an ICB code without
                                          companies, a calendar outside the served years
DV_DATA_SCHEMA                    502     ``Faults(schema_rate=...)``
DV_SERVER                         500     ``Faults(error_rate=..., statuses=(500, 502, 504))``; any
                                          internal failure (never a traceback)
DV_SERVICE_UNAVAILABLE            503     ``Faults(error_rate=..., statuses=(503,))``; Retry-After in
                                          seconds or as an HTTP date
DV_VERSION_UPGRADE_REQUIRED       426     an X-Client-Version older than ``min_client_version``
DV_VERSION_API_INCOMPATIBLE       400     an X-API-Version other than 1
================================  ======  ==============================================================

The same table is served as JSON at ``/docs/errors`` (every ``doc_url``
points there). Besides these, ``Faults`` injects latency, dropped
connections, truncated JSON, HTML bodies and 200 answers that break the
operation's schema, seeded and reproducible, per operation.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

# The in-process sandbox needs no server: uvicorn is imported with the
# server, when `serve` or `LiveServer` is first asked for.
try:
    import numpy as _numpy  # noqa: F401
    import starlette as _starlette  # noqa: F401
except ImportError as _exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        "dravina.sandbox cần các gói phụ; cài bằng: pip install 'dravina[sandbox]'"
    ) from _exc

from dravina.sandbox.accounts import (
    DEMO_API_KEY,
    EXPIRED_ACCOUNT_API_KEY,
    EXPIRED_KEY_API_KEY,
    FREE_API_KEY,
    INACTIVE_API_KEY,
    STANDARD_API_KEY,
    TIERS,
    Account,
)
from dravina.sandbox.app import ERRORS, Sandbox
from dravina.sandbox.faults import Faults
from dravina.sandbox.market import Market

if TYPE_CHECKING:
    from dravina.sandbox.server import LiveServer, serve

__all__ = [
    "DEMO_API_KEY",
    "ERRORS",
    "EXPIRED_ACCOUNT_API_KEY",
    "EXPIRED_KEY_API_KEY",
    "FREE_API_KEY",
    "INACTIVE_API_KEY",
    "STANDARD_API_KEY",
    "TIERS",
    "Account",
    "Faults",
    "LiveServer",
    "Market",
    "Sandbox",
    "serve",
]

if not TYPE_CHECKING:  # type checkers see the import above, not a catch-all

    def __getattr__(name: str) -> Any:
        if name not in ("LiveServer", "serve"):
            raise AttributeError(f"module 'dravina.sandbox' has no attribute {name!r}")
        try:
            from dravina.sandbox import server
        except ImportError as exc:  # pragma: no cover - depends on the installation
            raise ImportError(
                "dravina.sandbox cần các gói phụ; cài bằng: pip install 'dravina[sandbox]'"
            ) from exc
        value = getattr(server, name)
        globals()[name] = value
        return value
