"""Back-adjusted price history, from raw daily bars and the corporate actions of their range.

The client adjusts (rather than asking the service for adjusted bars) so
that the raw answers it caches serve every adjustment, and a range asked in
several windows is adjusted as one: the factors reach across the windows'
joins, to the last bar of the whole range.

Each ex-date strictly after a series' first bar and not after its last one
multiplies the prices of every earlier bar by its factor:

- ``"total"``: the day's reference price over the previous close (what the
  exchange took off for every action of the day, cash included: the series
  is a total return with dividends reinvested);
- ``"split"``: the share events' part of it,
  (previous close + rights price × rights ratio) / (1 + rights ratio + stock
  ratio) / previous close; a cash dividend leaves the prices as they were.

Volumes before an ex-date are divided by the share events' factor, so they
count today's shares. Adjusted prices are VND with two decimals, as the
service's own ``adjust`` answers; a series without an ex-date inside it keeps
its prices. Pure Python over the columns: a few list passes per symbol.
"""

from __future__ import annotations

import bisect
import datetime as _dt
from collections.abc import Sequence
from typing import Literal

from dravina.records import Actions, Bars, DateColumn, Price

__all__ = ["ADJUSTMENTS", "Adjust", "adjust_bars", "resample_bars"]

#: How ``history(adjust=...)`` adjusts prices: raw, share events only, every action.
Adjust = Literal["none", "split", "total"]
ADJUSTMENTS: tuple[str, ...] = ("none", "split", "total")
_SHARE_EVENTS = ("stock_dividend", "bonus_shares")


def _steps(actions: Actions, first: str, last: str, how: str) -> list[tuple[str, float, float]]:
    """(ex-date, price factor, share factor) of each ex-date in (first, last], in date order."""
    days: dict[str, list[int]] = {}
    for row, day in enumerate(actions.ex_date.iso):
        if first < day <= last:
            days.setdefault(day, []).append(row)
    steps = []
    for day in sorted(days):
        rows = days[day]
        previous = float(actions.previous_close[rows[0]])
        kinds = [actions.kind[k] for k in rows]
        rights = sum(actions.ratio[k] or 0.0 for k, kind in zip(rows, kinds) if kind == "rights")
        stock = sum(
            actions.ratio[k] or 0.0 for k, kind in zip(rows, kinds) if kind in _SHARE_EVENTS
        )
        paid = sum(
            (actions.price[k] or 0) * (actions.ratio[k] or 0.0)
            for k, kind in zip(rows, kinds)
            if kind == "rights"
        )
        shares = (previous + paid) / (1.0 + rights + stock) / previous
        price = actions.reference[rows[0]] / previous if how == "total" else shares
        steps.append((day, price, shares))
    return steps


def adjust_bars(bars: Bars, actions: Actions, how: str) -> Bars:
    """``bars`` back-adjusted (``how``: "split" or "total") to their last bar for ``actions``.

    ``bars`` are daily; ``actions`` may cover a wider range (only ex-dates
    after the first bar and up to the last one count).
    """
    iso = bars.time.iso
    if how == "none" or len(iso) < 2:
        return bars
    steps = _steps(actions, iso[0], iso[-1], how)
    if not steps:
        return bars
    # Bars [bounds[k], bounds[k + 1]) carry the factors of ex-dates k and
    # later; the products run in date order, as the service's own do.
    bounds = [0, *(bisect.bisect_left(iso, day) for day, _, _ in steps), len(iso)]
    segments: list[tuple[int, int, float, float]] = []
    for k in range(len(steps) + 1):
        p = v = 1.0
        for _, step_price, step_shares in steps[k:]:
            p *= step_price
            v /= step_shares
        segments.append((bounds[k], bounds[k + 1], p, v))

    def scaled(column: Sequence[Price]) -> list[float]:
        out: list[float] = []
        for a, b, f, _ in segments:
            # To the cent, halves to even (as the service rounds its own).
            out += (
                [round(x * f * 100) / 100 for x in column[a:b]]
                if f != 1.0
                else map(float, column[a:b])
            )
        return out

    volume: list[int] = []
    for a, b, _, f in segments:
        volume += [round(x * f) for x in bars.volume[a:b]] if f != 1.0 else bars.volume[a:b]
    return Bars(
        bars.symbol,
        bars.time,
        scaled(bars.open),
        scaled(bars.high),
        scaled(bars.low),
        scaled(bars.close),
        volume,
    )


def resample_bars(bars: Bars, interval: str) -> Bars:
    """Daily ``bars`` as weekly ("1W") or monthly ("1M") bars, as the service makes them.

    A bar covers the sessions of its week (Monday to Sunday) or month inside
    the range and is stamped with the first of them: open of the first, close
    of the last, the highest high, the lowest low, the volumes summed.
    """
    if interval == "1D" or not len(bars):
        return bars
    iso = list(bars.time.iso)
    if interval == "1W":
        keys: list[object] = []
        for text in iso:
            day = _dt.date.fromisoformat(text)
            keys.append(day.toordinal() - day.weekday())
    else:
        keys = [text[:7] for text in iso]
    starts = [k for k in range(len(keys)) if k == 0 or keys[k] != keys[k - 1]]
    spans = list(zip(starts, [*starts[1:], len(keys)]))
    return Bars(
        bars.symbol,
        DateColumn([iso[a] for a, _ in spans]),
        [bars.open[a] for a, _ in spans],
        [max(bars.high[a:b]) for a, b in spans],
        [min(bars.low[a:b]) for a, b in spans],
        [bars.close[b - 1] for _, b in spans],
        [sum(bars.volume[a:b]) for a, b in spans],
    )
