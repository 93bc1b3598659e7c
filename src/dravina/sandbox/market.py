"""Deterministic Vietnamese market data: trading calendar, daily bars, ticks, quotes.

Every number is a function of (seed, symbol, trading day) and of the first
year served: a series is generated whole, from the first session of that
year, by numpy's seeded generator for that symbol, and cached. So the same
seed gives the same bars in every process and run, whichever range is asked.
The VN30 blue chips and the indices are moved, whole, to their approximate
levels of 2 January 2025 when that day is served, so they trade near the
prices a Vietnamese user knows.

Realism kept on purpose:

- Stock prices are integers in VND on the exchange's tick grid (HOSE: 10
  below 10 000, 50 from 10 000 to 49 950, 100 from 50 000; HNX and UPCoM:
  100) and every open, high, low and close lies inside the day's band around
  the reference price (HOSE ±7 %, HNX ±10 %, UPCoM ±15 %, the ceiling
  rounded down and the floor rounded up to the grid). The reference of a day
  is the previous session's close.
- The log-price walk moves at most a little less than the band per day and
  is folded back between a floor and a ceiling of its own (a reflection,
  which never lengthens a step), so rounding to the grid cannot leave the
  band; a sequential repair stands behind that bound all the same.
- Volumes are lots of 100 shares. Index levels are points with two decimals.
- Sessions are the weekdays that are not public holidays of Vietnam as the
  ``holidays`` package publishes them. Intraday ticks fall in the exchange's
  session hours: HOSE ATO at 09:15, continuous 09:15-11:30 and 13:00-14:30,
  ATC at 14:45; HNX continuous from 09:00 with an ATC at 14:45; UPCoM
  continuous 09:00-11:30 and 13:00-15:00.
"""

from __future__ import annotations

import functools
import math
import threading
import zlib
from collections import OrderedDict
from dataclasses import dataclass
from datetime import date, datetime, timedelta, timezone
from typing import Any

import holidays as _holidays
import numpy as np
import numpy.typing as npt

from dravina.sandbox._universe import LISTINGS, Listing

__all__ = [
    "BAND_PCT",
    "DEFAULT_YEARS",
    "VN_TZ",
    "Bars",
    "Market",
    "Ticks",
    "band",
    "tick_size",
]

VN_TZ = timezone(timedelta(hours=7))
DEFAULT_YEARS = range(2015, 2028)
BAND_PCT: dict[str, int] = {"HOSE": 7, "HNX": 10, "UPCOM": 15}

# Largest daily log move of the walk per exchange, with the lowest price the
# walk may reach: together they keep a rounded bar inside the band even when
# half a tick of rounding goes the wrong way on both days.
_MAX_MOVE = {"HOSE": 0.055, "HNX": 0.06, "UPCOM": 0.10}
_MIN_PRICE = {"HOSE": 2_000, "HNX": 6_000, "UPCOM": 6_000}
# Levels of the first session of 2025 (approximate closes, public figures):
# a walk through that day is moved to it whole, so the blue chips and the
# indices trade near the prices a Vietnamese user knows. Other codes wander
# freely from a random level.
_ANCHOR_DAY = date(2025, 1, 2)
_ANCHORS: dict[str, float] = {
    "VCB": 92_000, "BID": 39_000, "CTG": 37_000, "TCB": 25_000, "VPB": 19_000, "MBB": 25_000,
    "ACB": 25_000, "HDB": 23_000, "STB": 37_000, "TPB": 16_000, "VIB": 20_000, "SHB": 10_500,
    "SSB": 17_000, "LPB": 33_000, "HPG": 26_500, "FPT": 150_000, "MWG": 60_000, "VNM": 62_000,
    "MSN": 68_000, "SAB": 50_000, "VIC": 40_000, "VHM": 41_000, "VRE": 17_000, "GAS": 67_000,
    "PLX": 40_000, "GVR": 32_000, "BCM": 60_000, "BVH": 50_000, "SSI": 25_500, "VJC": 100_000,
    "VNINDEX": 1_270.0, "VN30": 1_340.0, "HNXINDEX": 226.0, "UPCOMINDEX": 95.0,
}  # fmt: skip
_INDEX_BASE = {"VNINDEX": 600.0, "VN30": 620.0, "HNXINDEX": 80.0, "UPCOMINDEX": 50.0}
_INDEX_VOLUME = {"VNINDEX": 4.5e8, "VN30": 1.8e8, "HNXINDEX": 6.0e7, "UPCOMINDEX": 4.0e7}

# Session windows, seconds after midnight Vietnam time.
_H = 3600
_OPEN = 9 * _H
_CLOSE = 15 * _H
_ATO = 9 * _H + 15 * 60
_ATC = 14 * _H + 45 * 60
_CONTINUOUS = {
    "HOSE": ((_ATO + 1, 11 * _H + 30 * 60), (13 * _H, 14 * _H + 30 * 60)),
    "HNX": ((_OPEN, 11 * _H + 30 * 60), (13 * _H, 14 * _H + 30 * 60)),
    "UPCOM": ((_OPEN, 11 * _H + 30 * 60), (13 * _H, _CLOSE)),
}
_HAS_ATO = {"HOSE": True, "HNX": False, "UPCOM": False}
_HAS_ATC = {"HOSE": True, "HNX": True, "UPCOM": False}
_TICK_CACHE_SIZE = 4096

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


def tick_size(price: int, exchange: str) -> int:
    """The tick of a stock price on its exchange."""
    if exchange == "HOSE":
        return 10 if price < 10_000 else 50 if price < 50_000 else 100
    return 100


# The vectorised helpers work on float64 prices (integers below 2**53, so
# exact; a float division and floor beats int64 floor division several times
# over) and take the exchange as one flag, HOSE or not: the other exchanges
# share one grid.

def _ticks(price: FloatArray, hose: bool) -> Any:
    if not hose:
        return 100.0
    return 10.0 + 40.0 * (price >= 10_000) + 50.0 * (price >= 50_000)


def _round_grid(price: FloatArray, hose: bool) -> FloatArray:
    step = _ticks(price, hose)
    return np.asarray(np.rint(price / step) * step, dtype=np.float64)


def _band(reference: FloatArray, pct: Any, hose: bool) -> tuple[FloatArray, FloatArray]:
    # Ceiling: reference plus pct % rounded down to the grid; floor: minus,
    # rounded up. A grid point is an integer, so flooring the exact product
    # first changes nothing, and the quotients are far from the rounding edge.
    up = reference * (100 + pct) / 100
    down = reference * (100 - pct) / 100
    step_up, step_down = _ticks(up, hose), _ticks(down, hose)
    return np.ceil(down / step_down) * step_down, np.floor(up / step_up) * step_up


def band(reference: Any, exchange: str) -> tuple[Any, Any]:
    """(floor, ceiling) of the day for a reference price (an int or an int array).

    The ceiling is the reference plus the exchange's percentage rounded down
    to the grid, the floor the reference minus it rounded up.
    """
    pct = BAND_PCT[exchange]
    if isinstance(reference, (int, np.integer)):
        ref = int(reference)
        up = ref * (100 + pct) // 100
        down = -(-ref * (100 - pct) // 100)
        step_up, step_down = tick_size(up, exchange), tick_size(down, exchange)
        return -(-down // step_down) * step_down, up // step_up * step_up
    floor, ceiling = _band(np.asarray(reference, dtype=np.float64), pct, exchange == "HOSE")
    return floor.astype(np.int64), ceiling.astype(np.int64)


def _reflect(x: FloatArray, lo: Any, hi: Any) -> FloatArray:
    # Fold onto [lo, hi] like a triangle wave: 1-Lipschitz, so no step grows.
    span = hi - lo
    folded = np.mod(x - lo, 2.0 * span)
    return np.asarray(lo + span - np.abs(folded - span), dtype=np.float64)


def _symbol_key(symbol: str) -> int:
    return zlib.crc32(symbol.encode("ascii"))


@functools.lru_cache(maxsize=8)
def _calendar(first_year: int, stop_year: int) -> tuple[tuple[tuple[date, str], ...], tuple[date, ...]]:
    """Vietnam's public holidays of the years (names in Vietnamese) and the sessions they leave."""
    table = _holidays.country_holidays("VN", years=range(first_year, stop_year), language="vi")
    holidays = dict(sorted(table.items()))
    days = []
    day, last = date(first_year, 1, 1), date(stop_year - 1, 12, 31)
    while day <= last:
        if day.weekday() < 5 and day not in holidays:
            days.append(day)
        day += timedelta(days=1)
    return tuple(holidays.items()), tuple(days)


@dataclass(frozen=True, slots=True)
class Bars:
    """A symbol's whole daily series, aligned with ``Market.ordinals``.

    ``reference[i]`` is the close of session i-1 (the first one: the level
    the walk started from). Stocks hold int64 VND; indices float64 points.
    """

    symbol: str
    exchange: str
    is_index: bool
    reference: npt.NDArray[Any]
    open: npt.NDArray[Any]
    high: npt.NDArray[Any]
    low: npt.NDArray[Any]
    close: npt.NDArray[Any]
    volume: IntArray


@dataclass(frozen=True, slots=True)
class Ticks:
    """Matched trades of one symbol on one session, in time order.

    ``seconds`` are seconds after midnight Vietnam time; ``side`` is "B"
    (buyer-initiated), "S", "ATO" or "ATC".
    """

    seconds: IntArray
    price: npt.NDArray[Any]
    volume: IntArray
    side: tuple[str, ...]
    cum_volume: IntArray
    cum_value: npt.NDArray[Any]
    running_high: npt.NDArray[Any]
    running_low: npt.NDArray[Any]


class Market:
    """The sandbox's market: calendar of the served years and generated data."""

    def __init__(self, seed: int = 0, years: range = DEFAULT_YEARS) -> None:
        if len(years) == 0 or years.step != 1:
            raise ValueError(f"years phải là một range không rỗng với bước 1, nhận được {years!r}.")
        self.seed = int(seed)
        self.years = years
        holidays, days = _calendar(years.start, years.stop)
        self.holidays: dict[date, str] = dict(holidays)
        self.sessions: tuple[date, ...] = days
        self.session_set = frozenset(days)
        self.ordinals: IntArray = np.array([d.toordinal() for d in days], dtype=np.int64)
        self.iso: list[str] = [d.isoformat() for d in days]
        self._month_key: IntArray = np.array([d.year * 12 + d.month for d in days], dtype=np.int64)
        self._index_of = {d: i for i, d in enumerate(days)}
        self._bars: dict[str, Bars] = {}
        self._ticks: OrderedDict[tuple[str, int], Ticks] = OrderedDict()
        # Answers are read-only once made (the app only serialises them).
        self._quotes: OrderedDict[tuple[str, int, int], dict[str, Any]] = OrderedDict()
        self._lock = threading.Lock()

    # -- calendar ---------------------------------------------------------

    def sessions_of(self, year: int) -> list[date]:
        """The trading sessions of one served year (empty outside them)."""
        return [d for d in self.sessions if d.year == year]

    def is_session(self, day: date) -> bool:
        return day in self.session_set

    def session_index(self, day: date) -> int | None:
        return self._index_of.get(day)

    def span(self, start: date, end: date) -> tuple[int, int]:
        """Indices [i, j) of the sessions from start to end inclusive."""
        i = int(np.searchsorted(self.ordinals, start.toordinal(), "left"))
        j = int(np.searchsorted(self.ordinals, end.toordinal(), "right"))
        return i, j

    def last_completed(self, now: datetime) -> int:
        """Index of the last session completed at ``now`` (Vietnam time); -1 if none."""
        local = now.astimezone(VN_TZ)
        day = local.date()
        seconds = local.hour * _H + local.minute * 60 + local.second
        j = int(np.searchsorted(self.ordinals, day.toordinal(), "right"))
        if j and self.sessions[j - 1] == day and seconds < _CLOSE:
            j -= 1
        return j - 1

    # -- daily bars -------------------------------------------------------

    def bars(self, symbol: str) -> Bars:
        """The whole daily series of a listed symbol (generated once, cached)."""
        cached = self._bars.get(symbol)
        if cached is not None:
            return cached
        return self.bars_many([symbol])[symbol]

    def bars_many(self, symbols: list[str]) -> dict[str, Bars]:
        """The series of several listed symbols; the missing stocks are made in one batch."""
        known = self._bars
        missing = [s for s in dict.fromkeys(symbols) if s not in known]
        stocks = [LISTINGS[s] for s in missing if LISTINGS[s].type == "stock"]
        made = self._stock_batch(stocks) if stocks else []
        made += [self._index_series(LISTINGS[s]) for s in missing if LISTINGS[s].type == "index"]
        for bars in made:
            known.setdefault(bars.symbol, bars)
        return {s: known[s] for s in symbols}

    def _rng(self, symbol: str, *extra: int) -> np.random.Generator:
        entropy = [self.seed & 0xFFFFFFFF, self.seed >> 32 & 0xFFFFFFFF, _symbol_key(symbol), *extra]
        return np.random.Generator(np.random.SFC64(entropy))

    def _stock_batch(self, listings: list[Listing]) -> list[Bars]:
        # One row per symbol, each row drawn from the symbol's own generator
        # (so a symbol's numbers never depend on its batch), then every step
        # vectorised over the whole matrix.
        n = len(self.sessions)
        k = len(listings)
        listings = sorted(listings, key=lambda listing: listing.exchange != "HOSE")
        draws = np.empty((k, 5, n))
        params = np.empty((k, 4))
        for row, listing in enumerate(listings):
            rng = self._rng(listing.symbol, 1)
            params[row] = rng.standard_normal(4)
            draws[row] = rng.standard_normal((5, n))
        exchanges = [listing.exchange for listing in listings]
        hose = np.array([ex == "HOSE" for ex in exchanges])[:, None]
        move = np.array([_MAX_MOVE[ex] for ex in exchanges])[:, None]
        min_price = np.array([_MIN_PRICE[ex] for ex in exchanges], dtype=np.float64)[:, None]
        pct = np.array([BAND_PCT[ex] for ex in exchanges], dtype=np.int64)[:, None]

        z_start, z_sigma, z_drift, z_volume = (params[:, i : i + 1] for i in range(4))
        start = np.clip(22_000 * np.exp(0.8 * z_start), 3 * min_price, 250_000)
        lo, hi = np.log(np.maximum(start / 4, min_price)), np.log(start * 4)
        sigma = 0.011 + 0.015 / (1.0 + np.exp(-z_sigma))
        drift = 0.0002 + 0.0004 * z_drift
        z_ret, z_mix, z_gap, z_up, z_down = (draws[:, i] for i in range(5))
        # A scale mixture of normals: fat tails like real daily returns, and
        # the volatile days (the same mixing draw) trade more. Open, high and low
        # are placed in log space around yesterday, inside the same bound.
        scale = sigma * np.exp(0.35 * z_mix - 0.06)
        returns = np.clip(z_ret * scale + drift, -move, move)
        log_close = np.log(start) + np.cumsum(returns, axis=1)
        wander = np.flatnonzero(((log_close < lo) | (log_close > hi)).any(axis=1))
        if wander.size:  # only the rows that leave their range are folded back
            log_close[wander] = _reflect(log_close[wander], lo[wander], hi[wander])
        anchor_at = self._index_of.get(_ANCHOR_DAY)
        if anchor_at is not None:
            # Well-known codes are moved, whole, to their level of that day.
            for row, listing in enumerate(listings):
                level = _ANCHORS.get(listing.symbol)
                if level is not None:
                    shift = math.log(level) - float(log_close[row, anchor_at])
                    log_close[row] += shift
                    start[row] *= math.exp(shift)
        log_prev = np.concatenate((np.log(start), log_close[:, :-1]), axis=1)
        log_open = log_prev + np.clip(z_gap * (sigma * 0.35), -move, move)
        wick = sigma * 0.5
        log_high = np.minimum(np.maximum(log_open, log_close) + np.abs(z_up) * wick, log_prev + move)
        log_low = np.maximum(np.minimum(log_open, log_close) - np.abs(z_down) * wick, log_prev - move)
        close_c, open_c, high_c, low_c = (np.exp(a) for a in (log_close, log_open, log_high, log_low))

        base_volume = np.clip(1.2e6 * np.exp(z_volume), 3e4, 4e7)
        activity = (scale / sigma) * (1.0 + 2.5 * np.abs(returns) / move)  # busy days trade more
        volume = np.maximum((base_volume * activity / 100).astype(np.int64), 50) * 100

        # The grid steps are the costly part: HOSE rows come first (sorted
        # above), so each exchange group is a view with one fixed grid rule.
        made: list[Bars] = []
        split = int(hose.sum())
        for group, is_hose in ((slice(0, split), True), (slice(split, k), False)):
            if group.start == group.stop:
                continue
            columns = _on_grid(close_c[group], open_c[group], high_c[group], low_c[group],
                               start[group], pct[group], is_hose)
            for offset, listing in enumerate(listings[group]):
                row = group.start + offset
                ref_r, open_r, high_r, low_r, close_r = (c[offset] for c in columns)
                made.append(Bars(listing.symbol, listing.exchange, False, ref_r, open_r, high_r, low_r,
                                 close_r, volume[row]))
        return made

    def _index_series(self, listing: Listing) -> Bars:
        n = len(self.sessions)
        rng = self._rng(listing.symbol, 2)
        start = _INDEX_BASE[listing.symbol]
        returns = np.clip(rng.normal(0.00028, 0.01, n), -0.07, 0.07)
        log_close = _reflect(math.log(start) + np.cumsum(returns), math.log(start / 2), math.log(start * 4))
        anchor_at = self._index_of.get(_ANCHOR_DAY)
        if anchor_at is not None:
            shift = math.log(_ANCHORS[listing.symbol]) - float(log_close[anchor_at])
            log_close += shift
            start *= math.exp(shift)
        close_c = np.exp(log_close)
        prev_c = np.concatenate(([start], close_c[:-1]))
        open_c = prev_c * np.exp(rng.normal(0.0, 0.003, n))
        high_c = np.maximum(open_c, close_c) * np.exp(np.abs(rng.normal(0.0, 0.004, n)))
        low_c = np.minimum(open_c, close_c) * np.exp(-np.abs(rng.normal(0.0, 0.004, n)))
        close = np.round(close_c, 2)
        open_ = np.round(open_c, 2)
        high = np.maximum(np.round(high_c, 2), np.maximum(open_, close))
        low = np.minimum(np.round(low_c, 2), np.minimum(open_, close))
        reference = np.concatenate(([round(start, 2)], close[:-1]))
        lots = (_INDEX_VOLUME[listing.symbol] * np.exp(rng.normal(0.0, 0.3, n)) / 100).astype(np.int64)
        return Bars(listing.symbol, listing.exchange, True, reference, open_, high, low, close, lots * 100)

    # -- intraday ---------------------------------------------------------

    def ticks(self, symbol: str, index: int) -> Ticks:
        """The matched trades of ``symbol`` on session ``index`` (cached)."""
        key = (symbol, index)
        with self._lock:
            hit = self._ticks.get(key)
            if hit is not None:
                self._ticks.move_to_end(key)
                return hit
        made = self._make_ticks(self.bars(symbol), index)
        with self._lock:
            self._ticks[key] = made
            while len(self._ticks) > _TICK_CACHE_SIZE:
                self._ticks.popitem(last=False)
        return made

    def _make_ticks(self, bars: Bars, index: int) -> Ticks:
        ex = "UPCOM" if bars.is_index else bars.exchange
        rng = self._rng(bars.symbol, 3, int(self.ordinals[index]))
        o, h, lo, c = (bars.open[index], bars.high[index], bars.low[index], bars.close[index])
        lots = int(bars.volume[index]) // 100
        ato = _HAS_ATO[ex] and not bars.is_index
        atc = _HAS_ATC[ex] and not bars.is_index
        ato_lots = max(1, int(lots * rng.uniform(0.03, 0.08))) if ato else 0
        atc_lots = max(1, int(lots * rng.uniform(0.05, 0.12))) if atc else 0
        free = lots - ato_lots - atc_lots
        n = int(min(1500, max(4, free // 40)))

        (a0, a1), (b0, b1) = _CONTINUOUS[ex]
        first_len = a1 - a0 + 1
        offsets = np.sort(rng.integers(0, first_len + (b1 - b0 + 1), n))
        seconds = np.where(offsets < first_len, a0 + offsets, b0 + offsets - first_len).astype(np.int64)

        # A bridge from the open to the close, stretched to the day's range,
        # then pinned so the tape reaches exactly the bar's high and low.
        steps = np.concatenate(([0.0], np.cumsum(rng.normal(0.0, 1.0, n - 1))))
        shape = np.linspace(0.0, 1.0, n)
        bridge = steps - shape * steps[-1]
        spread = float(bridge.max() - bridge.min()) or 1.0
        path = o + (c - o) * shape + bridge * (float(h - lo) * 0.6 / spread)
        path = np.clip(path, lo, h)
        price = np.round(path, 2) if bars.is_index else np.clip(_round_grid(path, ex == "HOSE"), lo, h).astype(np.int64)
        if not ato:
            price[0] = o
        if not atc:
            price[-1] = c
        high_at = 1 + int(np.argmax(path[1:-1]))
        low_at = 1 + int(np.argmin(path[1:-1]))
        if low_at == high_at:  # a flat path: any other inner tick takes the low
            low_at = 2 if high_at == 1 else 1
        price[high_at] = h
        price[low_at] = lo

        weights = rng.exponential(1.0, n) * (1.0 + 1.5 * np.linspace(-1.0, 1.0, n) ** 2)
        tick_lots = 1 + rng.multinomial(free - n, weights / weights.sum())
        before = np.concatenate(([o if ato else bars.reference[index]], price[:-1]))
        coin = rng.random(n) < 0.5
        sides = np.where(price > before, "B", np.where(price < before, "S", np.where(coin, "B", "S")))

        parts_s = [seconds]
        parts_p = [price]
        parts_v = [tick_lots]
        side = list(sides.tolist())
        if ato:
            parts_s.insert(0, np.array([_ATO]))
            parts_p.insert(0, np.array([o], dtype=price.dtype))
            parts_v.insert(0, np.array([ato_lots]))
            side.insert(0, "ATO")
        if atc:
            parts_s.append(np.array([_ATC]))
            parts_p.append(np.array([c], dtype=price.dtype))
            parts_v.append(np.array([atc_lots]))
            side.append("ATC")
        all_s = np.concatenate(parts_s).astype(np.int64)
        all_p = np.concatenate(parts_p)
        all_v = np.concatenate(parts_v).astype(np.int64) * 100
        values = all_p * all_v
        return Ticks(
            seconds=all_s,
            price=all_p,
            volume=all_v,
            side=tuple(side),
            cum_volume=np.cumsum(all_v),
            cum_value=np.cumsum(values),
            running_high=np.maximum.accumulate(all_p),
            running_low=np.minimum.accumulate(all_p),
        )

    # -- history ----------------------------------------------------------

    def history(self, symbol: str, i: int, j: int, interval: str) -> dict[str, list[Any]]:
        """Columns of sessions [i, j) as daily ("1D"), weekly ("1W") or monthly ("1M") bars.

        A weekly or monthly bar covers the sessions of its week or month inside
        the range and is stamped with the first of them.
        """
        bars = self.bars(symbol)
        o, h, lo, c, v = (a[i:j] for a in (bars.open, bars.high, bars.low, bars.close, bars.volume))
        if interval == "1D":
            stamps = self.iso[i:j]
        else:
            if interval == "1W":
                ordinals = self.ordinals[i:j]
                key = ordinals - (ordinals + 6) % 7  # the Monday of each session's week
            else:
                key = self._month_key[i:j]
            starts = np.flatnonzero(np.diff(key, prepend=key[:1] - 1))
            ends = np.append(starts[1:], len(key)) - 1
            o, c = o[starts], c[ends]
            h = np.maximum.reduceat(h, starts)
            lo = np.minimum.reduceat(lo, starts)
            v = np.add.reduceat(v, starts)
            iso = self.iso
            stamps = [iso[i + int(k)] for k in starts]
        return {
            "time": list(stamps),
            "open": o.tolist(),
            "high": h.tolist(),
            "low": lo.tolist(),
            "close": c.tolist(),
            "volume": v.tolist(),
        }

    # -- quotes -----------------------------------------------------------

    def quote(self, symbol: str, now: datetime) -> dict[str, Any] | None:
        """The symbol's quote at ``now``; None before the first served session.

        During a session it is the tape up to ``now``; otherwise the last
        completed session. Either way it agrees with ``bars`` and ``ticks``.
        """
        local = now.astimezone(VN_TZ)
        seconds = local.hour * _H + local.minute * 60 + local.second
        today = self._index_of.get(local.date())
        live = today is not None and _OPEN <= seconds < _CLOSE
        index = today if live else self.last_completed(local)
        if index is None or index < 0:
            return None
        ticks = self.ticks(symbol, index)
        upto = int(np.searchsorted(ticks.seconds, seconds, "right")) if live else len(ticks.seconds)
        key = (symbol, index, upto)
        if upto:  # before the first match the quote's time is now's, so not cached
            with self._lock:
                hit = self._quotes.get(key)
            if hit is not None:
                return hit
        quote = self._quote(symbol, index, ticks, upto, seconds)
        if upto:
            with self._lock:
                self._quotes[key] = quote
                while len(self._quotes) > _TICK_CACHE_SIZE:
                    self._quotes.popitem(last=False)
        return quote

    def _quote(self, symbol: str, index: int, ticks: Ticks, upto: int, seconds: int) -> dict[str, Any]:
        bars = self.bars(symbol)
        day = self.sessions[index]
        reference = bars.reference[index].item()
        is_index = bars.is_index
        if upto:
            k = upto - 1
            last = ticks.price[k].item()
            opened = ticks.price[0].item()
            high = ticks.running_high[k].item()
            low = ticks.running_low[k].item()
            volume = int(ticks.cum_volume[k])
            value = ticks.cum_value[k].item()
            stamp = int(ticks.seconds[k])
            change = round(last - reference, 2) if is_index else last - reference
            change_pct = round((last - reference) / reference * 100, 2)
        else:
            last = opened = high = low = change = change_pct = None
            volume, value, stamp = 0, 0, seconds
        if is_index:
            floor = ceiling = value = None  # an index trades no value of its own
            bid: list[list[Any]] = []
            ask: list[list[Any]] = []
        else:
            floor, ceiling = band(reference, bars.exchange)
            bid, ask = _depth(last if last is not None else reference, bars.exchange, floor, ceiling,
                              ticks.side[upto - 1] if upto else "S",
                              _mix(self.seed, _symbol_key(symbol), int(self.ordinals[index]), upto))
            value = int(value)
        return {
            "exchange": bars.exchange,
            "reference": reference,
            "ceiling": ceiling,
            "floor": floor,
            "open": opened,
            "high": high,
            "low": low,
            "last": last,
            "change": change,
            "change_pct": change_pct,
            "volume": volume,
            "value": value,
            "bid": bid,
            "ask": ask,
            "time": f"{day.isoformat()}T{_clock_text(stamp)}+07:00",
        }


def _clock_text(seconds: int) -> str:
    return f"{seconds // _H:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def _down(price: int, exchange: str) -> int:
    return price - tick_size(price - 1, exchange)


_MASK64 = (1 << 64) - 1


def _mix(*parts: int) -> int:
    # splitmix64 over the parts: a cheap, stable hash for the order book's
    # sizes, which change with every match and need no generator of their own.
    h = 0x9E3779B97F4A7C15
    for part in parts:
        h = (h ^ (part & _MASK64)) * 0xBF58476D1CE4E5B9 & _MASK64
        h = (h ^ (h >> 31)) * 0x94D049BB133111EB & _MASK64
    return h ^ (h >> 29)


def _depth(
    last: int, exchange: str, floor: int, ceiling: int, side: str, key: int
) -> tuple[list[list[int]], list[list[int]]]:
    # Three levels each side of the last match, inside the band: a buy that
    # lifted the offer leaves the best bid one tick under it.
    best_bid = _down(last, exchange) if side in ("B", "ATO", "ATC") else last
    best_ask = best_bid + tick_size(best_bid, exchange)
    sizes = [(_mix(key, i) % 399 + 1) * 100 for i in range(6)]
    bids: list[list[int]] = []
    price = best_bid
    for i in range(3):
        if price < floor:
            break
        bids.append([price, sizes[i]])
        price = _down(price, exchange)
    asks: list[list[int]] = []
    price = best_ask
    for i in range(3):
        if price > ceiling:
            break
        asks.append([price, sizes[3 + i]])
        price += tick_size(price, exchange)
    return bids, asks


def _on_grid(close_c: FloatArray, open_c: FloatArray, high_c: FloatArray, low_c: FloatArray,
             start: FloatArray, pct: npt.NDArray[np.int64], hose: bool) -> tuple[IntArray, ...]:
    """(reference, open, high, low, close) on the grid and inside the band, as int64 rows."""
    close = _round_grid(close_c, hose)
    reference = np.concatenate((_round_grid(start, hose), close[:, :-1]), axis=1)
    floor, ceiling = _band(reference, pct, hose)
    for bad in np.flatnonzero(((close > ceiling) | (close < floor)).any(axis=1)).tolist():
        # The move bound makes this unreachable; kept as a guarantee.
        _repair(close[bad], reference[bad], floor[bad], ceiling[bad], int(pct[bad, 0]), hose)
    open_ = np.clip(_round_grid(open_c, hose), floor, ceiling)
    high = np.maximum(np.clip(_round_grid(high_c, hose), floor, ceiling), np.maximum(open_, close))
    low = np.minimum(np.clip(_round_grid(low_c, hose), floor, ceiling), np.minimum(open_, close))
    return tuple(a.astype(np.int64) for a in (reference, open_, high, low, close))


def _repair(close: FloatArray, reference: FloatArray, floor: FloatArray, ceiling: FloatArray,
            pct: int, hose: bool) -> None:
    # Walk forward, clamping each close into its band and carrying it into
    # the next day's reference and band.
    for i in range(len(close)):
        if i:
            reference[i] = close[i - 1]
        lo, hi = _band(reference[i : i + 1], pct, hose)
        floor[i], ceiling[i] = lo[0], hi[0]
        close[i] = min(max(close[i], lo[0]), hi[0])
