"""dravina: Vietnamese stock-market data in two lines, as typed records or tables.

    import dravina

    with dravina.client(api_key="...") as c:            # or DRAVINA_API_KEY
        print(c.quotes("HPG,VCB,FPT").to_pandas())
        bars = c.history(["HPG", "VCB"], start="2024-01-01").to_pandas()

    async with dravina.async_client(api_key="...") as c:
        quotes = await c.quotes("HPG,VCB,FPT")

Both clients have the same methods (``quotes``, ``history``, ``corporate_actions``, ``intraday``,
``listing``, ``industry``, ``company``, ``industries``, ``indices``, ``calendar``,
``server_info``, ``is_trading_day``, ``last_completed_session``,
``is_settled``, and the low-level ``fetch``/``call``); answers are the
records of :mod:`dravina.records`; errors are the classes of
:mod:`dravina.exceptions`, all under ``DravinaError``. A local stand-in of
the service for tries and tests is :mod:`dravina.sandbox`
(``dravina[sandbox]``); ``python -m dravina demo`` tours the library on it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from dravina._version import __version__

if TYPE_CHECKING:
    from dravina import exceptions, records
    from dravina._client import AsyncClient, Client, DateLike, Symbols, async_client, client
    from dravina._core.config import Settings
    from dravina.exceptions import ClientClosedError, DravinaError
    from dravina.records import Bars, History, Quote, Quotes, Ticks

__all__ = [
    "AsyncClient",
    "Bars",
    "Client",
    "ClientClosedError",
    "DateLike",
    "DravinaError",
    "History",
    "Quote",
    "Quotes",
    "Settings",
    "Symbols",
    "Ticks",
    "__version__",
    "async_client",
    "client",
    "exceptions",
    "records",
]

# Where each public name lives. They are imported on first use, so that
# `import dravina` (and `python -m dravina --help`) does not pay for the
# clients' engine, httpx and anyio; `None` names a submodule itself.
_HOMES = {
    "AsyncClient": "dravina._client",
    "Client": "dravina._client",
    "DateLike": "dravina._client",
    "Symbols": "dravina._client",
    "async_client": "dravina._client",
    "client": "dravina._client",
    "Settings": "dravina._core.config",
    "ClientClosedError": "dravina.exceptions",
    "DravinaError": "dravina.exceptions",
    "Bars": "dravina.records",
    "History": "dravina.records",
    "Quote": "dravina.records",
    "Quotes": "dravina.records",
    "Ticks": "dravina.records",
    "exceptions": None,
    "records": None,
}

if not TYPE_CHECKING:  # type checkers see the imports above, not a catch-all

    def __getattr__(name: str) -> Any:
        import importlib

        if name not in _HOMES:
            raise AttributeError(f"module 'dravina' has no attribute {name!r}")
        home = _HOMES[name]
        value = (
            importlib.import_module(f"dravina.{name}")
            if home is None
            else getattr(importlib.import_module(home), name)
        )
        globals()[name] = value  # looked up once
        return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
