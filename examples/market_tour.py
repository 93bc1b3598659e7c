"""A tour of the sandbox's market, as a notebook would take it (cells marked ``# %%``).

Everything comes from the in-process sandbox through the public client, so
no network is used. It shows that the sandbox's data behaves like a market:

1. the correlation matrix of the VN30 members' daily returns;
2. VN30 against the mean of its members;
3. a limit-up day's order book (no offers at the ceiling);
4. raw against adjusted closes across a stock dividend.

Run it with ``python examples/market_tour.py``; the tests run it too and
check it with ``mypy --strict``.
"""

from __future__ import annotations

import datetime as dt
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import dravina
from dravina.records import History, Quote
from dravina.sandbox import DEMO_API_KEY, Sandbox

Floats = npt.NDArray[np.float64]
VN = dt.timezone(dt.timedelta(hours=7))
SEED = 7
START, END = dt.date(2024, 1, 1), dt.date(2025, 12, 31)
# 10:30 on Monday 5 January 2026, Vietnam time: 2025 is complete.
NOW = dt.datetime(2026, 1, 5, 10, 30, tzinfo=VN).timestamp()


def _client(at: float) -> dravina.Client:
    sandbox = Sandbox(seed=SEED, clock=lambda: at)
    return dravina.client(
        api_key=DEMO_API_KEY, base_url=sandbox.base_url, transport=sandbox.transport()
    )


def _returns(close: Sequence[float | int]) -> Floats:
    prices = np.asarray(close, dtype=np.float64)
    return np.asarray(prices[1:] / prices[:-1] - 1.0, dtype=np.float64)


# %% 1. The VN30 basket's correlation matrix (daily returns, 2024-2025)
def correlations(c: dravina.Client) -> dict[str, Any]:
    members: list[str] = list(c.indices()["VN30"].constituents or [])
    history: History = c.history([*members, "VN30"], start=START, end=END)
    returns = np.array([_returns(history[s].close) for s in members])
    matrix = np.corrcoef(returns)
    pairs = matrix[np.triu_indices(len(members), 1)]
    print(f"VN30 members: {len(members)}, sessions: {returns.shape[1] + 1}")
    print(
        f"pairwise correlation: mean {pairs.mean():.2f}, min {pairs.min():.2f}, max {pairs.max():.2f}"
    )
    shown = members[:8]
    print("      " + " ".join(f"{s:>5}" for s in shown))
    for i, s in enumerate(shown):
        print(f"{s:>5} " + " ".join(f"{matrix[i, j]:5.2f}" for j in range(len(shown))))
    index = _returns(history["VN30"].close)
    mean = returns.mean(axis=0)
    return {
        "members": members,
        "history": history,
        "mean_pairwise": float(pairs.mean()),
        "index_vs_mean": float(np.corrcoef(index, mean)[0, 1]),
    }


# %% 2. VN30 against the mean of its members
def index_against_members(found: dict[str, Any]) -> None:
    history: History = found["history"]
    members: list[str] = found["members"]
    level = np.asarray(history["VN30"].close, dtype=np.float64)
    growth = np.mean(
        [
            np.asarray(history[s].close, dtype=np.float64) / float(history[s].close[0])
            for s in members
        ],
        axis=0,
    )
    print(f"correlation of daily returns, VN30 vs the members' mean: {found['index_vs_mean']:.3f}")
    print("quarter   VN30   members' mean (rebased to VN30)")
    times = history["VN30"].time
    for k in range(0, len(level), 63):
        print(f"{times[k].isoformat()}  {level[k]:8.2f}  {level[0] * growth[k]:8.2f}")


# %% 3. A limit-up day's order book
def limit_up_book(c: dravina.Client) -> Quote | None:
    for symbol in ("SSI", "DIG", "PDR", "NVL", "DXG", "KBC", "HSG", "HPG"):
        bars = c.history(symbol, start=START, end=END)[symbol]
        closes = np.asarray(bars.close, dtype=np.float64)
        for k in np.flatnonzero(closes[1:] / closes[:-1] > 1.065).tolist():
            day = bars.time[k + 1]
            after_close = dt.datetime(day.year, day.month, day.day, 15, 30, tzinfo=VN).timestamp()
            with _client(after_close) as then:
                quote = then.quotes(symbol)[symbol]
            if quote.last is not None and quote.last == quote.ceiling:
                print(
                    f"{symbol} on {day.isoformat()}: reference {quote.reference}, ceiling {quote.ceiling}, "
                    f"floor {quote.floor}, close {quote.last} (+{quote.change_pct}%)"
                )
                print("  bids:", [(level.price, level.volume) for level in quote.bid])
                print(
                    "  asks:",
                    [(level.price, level.volume) for level in quote.ask],
                    "(nobody offers at the ceiling)",
                )
                return quote
    print("no limit-up day found")
    return None


# %% 4. Raw against adjusted closes across a stock dividend
def adjusted_across_a_stock_dividend(c: dravina.Client) -> dict[str, Any] | None:
    candidates = [
        "HPG",
        "SSI",
        "VND",
        "HSG",
        "NKG",
        "DIG",
        "PDR",
        "KBC",
        "DXG",
        "FPT",
        "MWG",
        "VNM",
    ]
    actions: dict[str, Any] = c.fetch(
        "corporate_actions", symbols=",".join(candidates), start="2016-01-01", end="2025-12-31"
    )["data"]
    for symbol, rows in actions.items():
        for k, kind in enumerate(rows["kind"]):
            if kind in ("stock_dividend", "bonus_shares") and rows["ratio"][k] >= 0.2:
                return _show_adjustment(c, symbol, rows, dt.date.fromisoformat(rows["ex_date"][k]))
    print("no stock dividend found")
    return None


def _show_adjustment(
    c: dravina.Client, symbol: str, rows: dict[str, list[Any]], ex: dt.date
) -> dict[str, Any]:
    bars = c.history(symbol, start=ex - dt.timedelta(days=20), end=ex + dt.timedelta(days=20))[
        symbol
    ]
    raw = np.asarray(bars.close, dtype=np.float64)
    days = [t.isoformat() for t in bars.time]
    # Back-adjust: every close before an ex-date times reference / previous close of that day.
    factor = np.ones(len(raw))
    for when, reference, previous in zip(
        rows["ex_date"], rows["reference"], rows["previous_close"]
    ):
        if when in days:
            factor[: days.index(when)] *= reference / previous
    adjusted = raw * factor
    k = days.index(ex.isoformat())
    i = rows["ex_date"].index(ex.isoformat())
    print(
        f"{symbol}: {rows['kind'][i]} of {rows['ratio'][i]:.0%} on {ex}: reference {rows['reference'][i]} "
        f"after a close of {rows['previous_close'][i]}"
    )
    top = float(max(raw.max(), adjusted.max()))
    print("date        raw close  adjusted   raw      adjusted")
    for j in range(max(0, k - 5), min(len(raw), k + 5)):
        bar_raw = "#" * int(30 * raw[j] / top)
        bar_adj = "*" * int(30 * adjusted[j] / top)
        print(f"{days[j]}  {raw[j]:9.0f}  {adjusted[j]:9.1f}  {bar_raw:<31}{bar_adj}")
    raw_move = raw[k] / raw[k - 1] - 1
    adjusted_move = adjusted[k] / adjusted[k - 1] - 1
    print(f"change on the ex-date: raw {raw_move:+.1%}, adjusted {adjusted_move:+.1%}")
    # The service adjusts too (history's adjust parameter), to the range's last bar.
    served: dict[str, Any] = c.fetch(
        "history", symbols=symbol, start=days[0], end=days[-1], adjust="total"
    )["data"]
    served_close = served[symbol]["close"]
    print(f"served adjust=total on the ex-date: {served_close[k - 1]:.2f} -> {served_close[k]:.2f}")
    return {
        "symbol": symbol,
        "raw_move": float(raw_move),
        "adjusted_move": float(adjusted_move),
        "served_move": served_close[k] / served_close[k - 1] - 1,
    }


def main() -> dict[str, Any]:
    """Every cell in order; the figures it printed, for the tests."""
    with _client(NOW) as c:
        found = correlations(c)
        index_against_members(found)
        book = limit_up_book(c)
        adjustment = adjusted_across_a_stock_dividend(c)
    return {
        "mean_pairwise": found["mean_pairwise"],
        "index_vs_mean": found["index_vs_mean"],
        "limit_up": book,
        "adjustment": adjustment,
    }


if __name__ == "__main__":
    main()
