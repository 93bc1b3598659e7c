"""Hostile callbacks: fields and arguments whose dunder methods drop references,
re-enter the same object or raise. Every row must raise or return; none may
crash the interpreter or hang (a watchdog ends the process after a while)."""

import faulthandler
import gc
import sys
from collections.abc import Callable
from typing import Any

import pytest

import dravina
from dravina._core import dispatch
from dravina._core.runtime.portal import PortalClosedError
from dravina._core.throttle import TokenBucket
from dravina._core.transport.retry import CircuitBreaker, RetryDecision

WATCHDOG_S = 60


@pytest.fixture(autouse=True)
def watchdog():
    # a hang ends the run with every thread's stack instead of stalling CI
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Clock:
    def __init__(self, t: float = 1000.0) -> None:
        self.t = t

    def __call__(self) -> float:
        return self.t


# --- dispatch ------------------------------------------------------------------


def emptied_session(slot: str) -> Callable[[], Any]:
    def run() -> Any:
        c = dravina.client()
        token = c._token
        saved = getattr(token, slot)
        delattr(token, slot)
        try:
            return {
                "engine": lambda: c.rate_limit,
                "config": lambda: dispatch.base_url(token),
                "portal": lambda: dispatch.fetch(token, "quotes"),
            }[slot]()
        finally:
            setattr(token, slot, saved)
            c.close()

    return run


# --- portal --------------------------------------------------------------------


def portal_pid_eq_drops_pid() -> Any:
    """The process id the module's live `os` reports compares by dropping the
    portal's own pid and declining, so the reflected comparison runs on it."""
    from dravina._core.runtime import portal as portal_mod

    p = portal_mod.Portal()
    box = [p]
    real_os, real_pid = portal_mod.os, p._pid

    class FakeOs:
        def getpid(self) -> Any:
            return RebindsOnEq(box, "_pid")

    p._closed = True
    p._pid = RebindsOnEq(box, "_pid")
    portal_mod.os = FakeOs()
    try:
        return p.call(print)
    finally:
        portal_mod.os = real_os
        p._pid, p._closed = real_pid, False
        p.close()


def afetch_with(get: Callable[[Any], Any] | None = None, fetch: Any = None) -> Callable[[], Any]:
    """Awaits afetch on an asynchronous session whose `_get` or engine
    `fetch` is replaced for the run."""

    def run() -> Any:
        import asyncio

        async def main() -> Any:
            token = await dispatch.new_async_session()
            saved = dispatch._get
            if get is not None:
                dispatch._get = get
            if fetch is not None:
                token.engine.fetch = fetch
            try:
                return await dispatch.afetch(token, "quotes")
            finally:
                dispatch._get = saved
                dispatch._SESSIONS[id(token)] = token
                await dispatch.aclose(token)

        return asyncio.run(main())

    return run


def get_dropping_the_session(token: Any) -> Any:
    """A lookup that unregisters the session and collects before answering."""
    session = dispatch._SESSIONS.pop(id(token))
    gc.collect()
    return session


class FakeEngineForAfetch:
    async def fetch(self, op_id: str, **kwargs: Any) -> str:
        return op_id


# --- retry ---------------------------------------------------------------------


class RebindsOnRepr:
    """Its repr rebinds another field of the same breaker, dropping the
    last reference to the object that field held."""

    def __init__(self, owner_box: list) -> None:
        self.owner_box = owner_box

    def __repr__(self) -> str:
        b = self.owner_box[0]
        b.reset_after = object()
        gc.collect()
        return "R"


def breaker_repr_drops_a_field() -> str:
    box: list = []
    b = CircuitBreaker(threshold=RebindsOnRepr(box), reset_after=[1.5] * 10)
    box.append(b)
    return repr(b)


class RebindsOnEq:
    """Its __eq__ rebinds its own field and declines, so the interpreter
    tries the reflected comparison with it."""

    def __init__(self, owner_box: list, name: str) -> None:
        self.owner_box = owner_box
        self.name = name

    def __eq__(self, other: object) -> Any:
        setattr(self.owner_box[0], self.name, 0)
        return NotImplemented

    __hash__ = object.__hash__


def breaker_eq_drops_own_field() -> bool:
    box: list = []
    a = CircuitBreaker()
    box.append(a)
    a.threshold = RebindsOnEq(box, "threshold")
    return a == CircuitBreaker()


class Rebinder:
    """A number whose arithmetic and comparisons rebind the breaker's fields."""

    def __init__(self, box: list) -> None:
        self.box = box

    def _drop(self) -> None:
        b = self.box[0]
        b.threshold = 1
        b.reset_after = 1.0
        b._consecutive_failures = 0
        b._opened_at = None
        gc.collect()

    def __add__(self, other: object) -> int:
        self._drop()
        return 1

    def __rsub__(self, other: object) -> float:
        self._drop()
        return 100.0

    def __le__(self, other: object) -> bool:
        self._drop()
        return True

    __ge__ = __le__


def breaker_record_failure_rebinds() -> None:
    box: list = []
    b = CircuitBreaker(_consecutive_failures=Rebinder(box), threshold=Rebinder(box))
    box.append(b)
    b.record_failure(now=1.0)


def breaker_is_open_rebinds() -> bool:
    box: list = []
    b = CircuitBreaker(_opened_at=Rebinder(box), reset_after=Rebinder(box))
    box.append(b)
    return b.is_open(now=5.0)


class Raises:
    def __hash__(self) -> int:
        raise ArithmeticError("hash")

    def __repr__(self) -> str:
        raise ArithmeticError("repr")


class ShrinksOnDel:
    """Its finaliser empties the state list __setstate__ is reading."""

    def __init__(self, state: list) -> None:
        self.state = state

    def __del__(self) -> None:
        self.state.clear()


def breaker_setstate_list_shrinks() -> None:
    state: list = [5, 10.0, 0, None]
    b = CircuitBreaker(threshold=ShrinksOnDel(state))
    b.__setstate__(state)


# --- throttle ------------------------------------------------------------------


def bucket_clock_reads_state() -> Any:
    box: list = []

    def clock() -> float:
        if box:
            box[0].state  # noqa: B018 - re-enters the bucket under its lock
        return 1000.0

    b = TokenBucket(clock=clock)
    box.append(b)
    return b.state


class ReadsState:
    def __init__(self, box: list, value: str) -> None:
        self.box = box
        self.value = value

    def __str__(self) -> str:
        self.box[0].state  # noqa: B018
        return self.value

    def __float__(self) -> float:
        self.box[0].state  # noqa: B018
        return float(self.value)


class StateReadingHeaders(dict):
    def __init__(self, box: list, values: dict) -> None:
        super().__init__(values)
        self.box = box

    def get(self, key: Any, default: Any = None) -> Any:
        self.box[0].state  # noqa: B018
        return super().get(key, default)


def bucket_headers_read_state() -> dict:
    box: list = []
    b = TokenBucket(clock=Clock())
    box.append(b)
    b.observe(
        StateReadingHeaders(
            box,
            {"X-RateLimit-Limit": "100", "X-RateLimit-Remaining": "7", "X-RateLimit-Reset": "30"},
        )
    )
    return b.state


def bucket_values_read_state() -> dict:
    box: list = []
    b = TokenBucket(clock=Clock())
    box.append(b)
    b.seed({"requests_remaining": ReadsState(box, "5"), "max_concurrency": ReadsState(box, "3")})
    return b.state


class StateReadingBucket(TokenBucket):
    def _advance(self, now: float) -> None:
        self.state  # noqa: B018 - a subclass override run under the lock
        super()._advance(now)


def bucket_override_reads_state() -> Any:
    b = StateReadingBucket(clock=Clock())
    b.observe({"X-RateLimit-Remaining": "7"})


def bucket_clock_raises() -> Any:
    def clock() -> float:
        raise ZeroDivisionError("clock")

    b = TokenBucket(clock=Clock())
    b._clock = clock
    return b.state


# --- planner and trading ----------------------------------------------------------


class ClearsOnIndex:
    """A size whose conversion empties the list being chunked."""

    def __init__(self, symbols: list) -> None:
        self.symbols = symbols

    def __index__(self) -> int:
        self.symbols.clear()
        gc.collect()
        return 2

    __int__ = __index__


def planner_chunk_size_clears_list() -> list:
    from dravina._core import planner

    symbols = ["A" + str(i) for i in range(5)]
    return planner.chunk(symbols, ClearsOnIndex(symbols))


class GatherEngine:
    class config:
        max_concurrency = 4

    async def ensure_handshake(self) -> dict:
        return {"limits": {"max_symbols_per_request": 1}}

    async def call(self, op_id: str, **params: Any) -> dict:
        return params


def planner_groups_cleared_by_a_collection() -> list:
    """chunk() (rebound) returns a list it keeps; a garbage collection, which
    can run at any allocation, empties it while the groups are read. Swept
    over the n-th collection after chunk() returns, so the window is hit."""
    import asyncio

    from dravina._core import planner

    real_chunk, threshold = planner.chunk, gc.get_threshold()
    results = []
    for nth in range(1, 10):
        kept: list = []
        seen = [0]

        def on_collect(
            phase: str, info: dict, nth: int = nth, kept: list = kept, seen: list = seen
        ) -> None:
            if phase == "start" and seen[0] >= 0:
                seen[0] += 1
                if seen[0] == nth:
                    kept.clear()

        def chunk(symbols: list, size: Any, kept: list = kept, seen: list = seen) -> list:
            kept[:] = [[s] for s in symbols]
            seen[0] = 0  # counting starts here
            return kept

        seen[0] = -1
        planner.chunk = chunk
        gc.callbacks.append(on_collect)
        gc.set_threshold(1)
        try:
            results.append(
                asyncio.run(
                    planner.gather_pages(GatherEngine(), "q", symbols=["A", "B", "C"], params={})
                )
            )
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(on_collect)
            planner.chunk = real_chunk
    return results


class UnhashableDay:
    def __hash__(self) -> int:
        raise ArithmeticError("hash")


def trading_load_unhashable() -> None:
    from dravina._core.calendar.trading import TradingCalendar

    TradingCalendar().load([UnhashableDay()])


def trading_load_rebinds_as_date() -> bool:
    """The iterable rebinds the module's _as_date half-way: later items must
    go through the new function (the cached lookup sees the change)."""
    from datetime import date

    from dravina._core.calendar import trading

    seen = []
    original = trading._as_date

    def counting(value: Any) -> Any:
        seen.append(value)
        return original(value)

    def days() -> Any:
        yield date(2025, 1, 2)
        trading._as_date = counting
        yield date(2025, 1, 3)

    cal = trading.TradingCalendar()
    try:
        cal.load(days())
    finally:
        trading._as_date = original
    return seen == [date(2025, 1, 3)] and cal.is_trading_day(date(2025, 1, 3))


# --- catalog -------------------------------------------------------------------


class RebindsTableOnHash:
    """A server code whose hash rebinds the module's code table, dropping
    the last reference to the table being searched."""

    def __init__(self) -> None:
        self.done = False

    def __hash__(self) -> int:
        from dravina._core.errors import catalog

        if not self.done:
            self.done = True
            catalog.CODE_TO_CLASS = dict(catalog.CODE_TO_CLASS)
            gc.collect()
        return hash("DV_QUOTA_RATE")

    def __eq__(self, other: object) -> bool:
        return other == "DV_QUOTA_RATE"


def with_catalog_attr(name: str, value: Any, action: Callable[[], Any]) -> Callable[[], Any]:
    def run() -> Any:
        from dravina._core.errors import catalog

        saved = getattr(catalog, name)
        setattr(catalog, name, value)
        try:
            return action()
        finally:
            setattr(catalog, name, saved)

    return run


def catalog_build(
    code: Any = "DV_QUOTA_RATE", message: Any = "m", detail: Any = None, error: Any = None
) -> Any:
    from dravina._core.errors import catalog

    err = error if error is not None else {"code": code, "message": message, "detail": detail}
    return catalog.build(status=429, body={"error": err}, retry_after_header="5")


class ClearsItselfOnGet(dict):
    """An error object whose lookups empty it, dropping what it held."""

    def get(self, key: Any, default: Any = None) -> Any:
        value = super().get(key, default)
        self.clear()
        gc.collect()
        return value


class ClearsOwnerOnHash:
    """An extra keyword whose hash empties the mapping that holds it."""

    def __init__(self, box: list) -> None:
        self.box = box

    def __hash__(self) -> int:
        if self.box:  # armed once the mapping exists
            self.box.pop().clear()
            gc.collect()
        return hash("extra")

    def __eq__(self, other: object) -> bool:
        return other == "extra"


def kwargs_for_clears_its_result() -> Any:
    box: list = []

    def kwargs_for(klass: Any, detail: Any) -> dict:
        extras = {ClearsOwnerOnHash(box): [1] * 4, "other": [2] * 4}
        box.append(extras)
        return extras

    return with_catalog_attr("_kwargs_for", kwargs_for, catalog_build)()


class RebindsExcOnFloat:
    """A retry_after whose conversion rebinds the module's exception
    namespace while the builder still uses the classes it read from it."""

    def __float__(self) -> float:
        import types

        from dravina._core.errors import catalog

        catalog.exc = types.SimpleNamespace()
        gc.collect()
        return 3.0


def catalog_float_rebinds_exc() -> Any:
    from dravina._core.errors import catalog

    saved = catalog.exc
    try:
        return catalog_build(detail={"retry_after": RebindsExcOnFloat()})
    finally:
        catalog.exc = saved


class FalsyRaises:
    def __bool__(self) -> bool:
        raise ArithmeticError("bool")


class StrRaises:
    def __str__(self) -> str:
        raise ArithmeticError("str")


# --- portal --------------------------------------------------------------------


def on_portal(body: Callable[[Any], Any]) -> Callable[[], Any]:
    """Runs body(portal) as a coroutine on a fresh portal, which is closed after."""

    def run() -> Any:
        from dravina._core.runtime.portal import Portal

        portal = Portal()
        try:

            async def task() -> Any:
                return body(portal)

            return portal.call(task)
        finally:
            portal.close()

    return run


def portal_callable_drops_portal() -> Any:
    from dravina._core.runtime.portal import Portal

    box = [Portal()]
    portal = box[0]

    class DropsOnCall:
        async def run(self) -> str:
            return "ran"

        def __call__(self) -> Any:
            box.clear()
            gc.collect()
            return self.run()

    try:
        return portal.call(DropsOnCall())
    finally:
        portal.close()


ROWS: list[tuple[str, Callable[[], Any], Any]] = [
    # (id, action, expected: an exception type to raise, or a predicate on the result)
    ("dispatch-empty-engine", emptied_session("engine"), AttributeError),
    ("dispatch-empty-config", emptied_session("config"), AttributeError),
    ("dispatch-empty-portal", emptied_session("portal"), AttributeError),
    (
        "dispatch-afetch-get-drops-session",
        afetch_with(get=get_dropping_the_session, fetch=FakeEngineForAfetch().fetch),
        lambda r: r == "quotes",
    ),
    ("dispatch-afetch-fetch-not-awaitable", afetch_with(fetch=lambda op_id, **kw: 42), TypeError),
    (
        "dispatch-afetch-fetch-raises",
        afetch_with(fetch=lambda op_id, **kw: 1 / 0),
        ZeroDivisionError,
    ),
    ("portal-pid-eq-drops-pid", portal_pid_eq_drops_pid, PortalClosedError),
    (
        "retry-repr-drops-field",
        breaker_repr_drops_a_field,
        lambda r: r.startswith("CircuitBreaker(threshold=R"),
    ),
    ("retry-eq-drops-own-field", breaker_eq_drops_own_field, lambda r: r is False),
    ("retry-add-rebinds", breaker_record_failure_rebinds, lambda r: r is None),
    ("retry-compare-rebinds", breaker_is_open_rebinds, lambda r: isinstance(r, bool)),
    ("retry-hash-raises", lambda: hash(RetryDecision(True, Raises(), "x")), ArithmeticError),
    ("retry-repr-raises", lambda: repr(RetryDecision(True, Raises(), "x")), ArithmeticError),
    ("retry-setstate-shrinks", breaker_setstate_list_shrinks, lambda r: r is None),
    ("throttle-clock-reenters", bucket_clock_reads_state, RuntimeError),
    ("throttle-override-reenters", bucket_override_reads_state, RuntimeError),
    ("throttle-headers-get-reenters", bucket_headers_read_state, lambda r: r["remaining"] == 7.0),
    ("throttle-values-reenter", bucket_values_read_state, lambda r: r["remaining"] == 5.0),
    ("throttle-clock-raises", bucket_clock_raises, ZeroDivisionError),
    ("planner-size-clears-list", planner_chunk_size_clears_list, lambda r: isinstance(r, list)),
    (
        "planner-groups-cleared-by-gc",
        planner_groups_cleared_by_a_collection,
        lambda r: all(len(x) == 3 for x in r),
    ),
    ("trading-load-hash-raises", trading_load_unhashable, ArithmeticError),
    ("trading-load-rebinds-as-date", trading_load_rebinds_as_date, lambda r: r is True),
    (
        "catalog-code-hash-rebinds-table",
        lambda: catalog_build(code=RebindsTableOnHash()),
        lambda r: type(r).__name__ == "ThrottleError",
    ),
    (
        "catalog-error-get-clears-itself",
        lambda: catalog_build(error=ClearsItselfOnGet(code="DV_QUOTA_RATE")),
        lambda r: isinstance(r, Exception),
    ),
    ("catalog-kwargs-for-clears-its-result", kwargs_for_clears_its_result, TypeError),
    ("catalog-float-rebinds-exc", catalog_float_rebinds_exc, lambda r: r.retry_after == 3.0),
    ("catalog-message-bool-raises", lambda: catalog_build(message=FalsyRaises()), ArithmeticError),
    (
        "catalog-symbol-entry-str-raises",
        lambda: __import__("dravina._core.errors.catalog", fromlist=["x"]).build_symbol_error(
            "HPG", StrRaises()
        ),
        ArithmeticError,
    ),
    ("portal-close-from-its-loop", on_portal(lambda p: p.close()), lambda r: r is None),
    ("portal-call-from-its-loop", on_portal(lambda p: p.call(lambda: None)), RuntimeError),
    ("portal-callable-drops-portal", portal_callable_drops_portal, lambda r: r == "ran"),
]


@pytest.mark.parametrize(("action", "expected"), [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_hostile_callback_raises_or_returns(action: Callable[[], Any], expected: Any) -> None:
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            action()
    else:
        assert expected(action())
    assert sys.getrefcount(None) > 0  # the interpreter is still whole
