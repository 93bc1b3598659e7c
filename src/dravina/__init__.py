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

from dravina import exceptions, records
from dravina._client import AsyncClient, Client, DateLike, Symbols, async_client, client
from dravina._core.config import Settings
from dravina._version import __version__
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
