import asyncio
import gc
import sys
import types
import warnings
import weakref
from decimal import Decimal

import anyio
import anyio.lowlevel
import pytest

from dravina._core import planner
from dravina.exceptions import ValidationError

CLOSING = (
    ". Đây **không** phải hạn mức của gói dịch vụ mà là hình dạng của endpoint: bảng tick nặng 13 GB "
    "và một phiên của một mã đã là hàng chục nghìn dòng. Hãy gọi nhiều lần, mỗi lần một mã."
)


def wrong_arg(arg, expected, got):
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


class StrSub(str):
    pass


class ListSub(list):
    pass


class GetItemOnly:
    """Iterable by the old protocol, but not an Iterable."""

    def __getitem__(self, i):
        if i < 2:
            return "x"
        raise IndexError


class Code:
    def __str__(self):
        return " fpt "


# normalize_symbols ---------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (" hpg, vcb ,HPG,, fpt", ["HPG", "VCB", "FPT"]),
        (["hpg", 123, " vcb "], ["HPG", "123", "VCB"]),
        (("vcb", "VCB", "hpg"), ["VCB", "HPG"]),
        ((s for s in ["a", " b", "a "]), ["A", "B"]),
        ({"hpg": 1, "fpt": 2}, ["HPG", "FPT"]),
        ([Code(), "FPT", StrSub(" x ")], ["FPT", "X"]),
        (StrSub("hpg,vcb"), ["HPG", "VCB"]),
        # a comma inside a list item is part of the code
        (["a,b"], ["A,B"]),
        # Unicode white space and casing behave as str.strip() / str.upper()
        ("\xa0hpg\u3000,\x1cvcb\x1f", ["HPG", "VCB"]),
        ("\u200bhpg", ["\u200bHPG"]),
        ("đồng, straße, ﬁ", ["ĐỒNG", "STRASSE", "FI"]),
        # already clean codes, and the set-based path for long inputs
        ([f"S{i % 40}" for i in range(100)], [f"S{i}" for i in range(40)]),
        (
            [f" đ{i % 30}" for i in range(90)] + ["😀", "😀 ", "x"],
            [f"Đ{i}" for i in range(30)] + ["😀", "X"],
        ),
    ],
)
def test_normalisation_table(value, expected):
    assert planner.normalize_symbols(value) == expected


def test_normalisation_matches_str_methods_across_the_bmp():
    # every code point of the Basic Multilingual Plane around a code, as one
    # piece of a string and as a list item
    odd = []
    for cp in range(0x10000):
        ch = chr(cp)
        if ch == "," or 0xD800 <= cp < 0xE000:
            continue
        raw = f"{ch}h{ch}"
        want = raw.strip().upper()
        if planner.normalize_symbols(raw) != [want] or planner.normalize_symbols([raw]) != [want]:
            odd.append(hex(cp))
    assert odd == []


def test_list_changed_while_it_is_read():
    # str() of an item may change the list; reading follows the list as its
    # iterator would, and nothing freed is touched
    codes = ["a"]

    class Grows:
        def __str__(self):
            codes.append("late")
            return "grows"

    class Shrinks:
        def __str__(self):
            del codes[:]
            return "shrinks"

    codes += [Grows(), Shrinks(), "never"]
    assert planner.normalize_symbols(codes) == ["A", "GROWS", "SHRINKS"]


def test_result_is_a_new_list_of_plain_str():
    codes = ["HPG"]
    out = planner.normalize_symbols(codes)
    assert out == codes and out is not codes
    assert all(type(c) is str for c in planner.normalize_symbols([StrSub("HPG"), StrSub("x")]))


@pytest.mark.parametrize(
    "value, kwargs, message",
    [
        (" , ,", {}, "`symbols` rỗng. Ví dụ: `symbols='HPG,VCB'` hoặc `symbols=['HPG', 'VCB']`."),
        ([], {"name": "symbol"}, "`symbol` rỗng. Ví dụ: `symbol='HPG'` hoặc `symbol='VN30F1M'`."),
        (
            [" "],
            {"name": "icb"},
            "`icb` rỗng. Ví dụ: `icb='8600,3570'` hoặc `icb=['8600', '3570']`.",
        ),
        (
            "",
            {"name": "tickers"},
            "`tickers` rỗng. Ví dụ: `tickers='HPG,VCB'` hoặc `tickers=['HPG', 'VCB']`.",
        ),
        (5, {"name": "symbol"}, "`symbol` phải là chuỗi hoặc danh sách chuỗi, nhận được int."),
        (None, {}, "`symbols` phải là chuỗi hoặc danh sách chuỗi, nhận được NoneType."),
        (GetItemOnly(), {}, "`symbols` phải là chuỗi hoặc danh sách chuỗi, nhận được GetItemOnly."),
        # bytes iterate as numbers: refused instead of giving codes like "72"
        (b"HPG", {}, "`symbols` phải là chuỗi hoặc danh sách chuỗi, nhận được bytes."),
        (
            bytearray(b"HPG"),
            {},
            "`symbols` phải là chuỗi hoặc danh sách chuỗi, nhận được bytearray.",
        ),
        (
            "hpg, vcb",
            {"name": "symbol", "limit": 1},
            "`symbol` nhận nhiều nhất 1 mã cho mỗi lời gọi, nhận được 2: HPG, VCB" + CLOSING,
        ),
        (
            ["a", "b", "c"],
            {"name": "icb", "limit": 2.9},
            "`icb` nhận nhiều nhất 2 mã cho mỗi lời gọi, nhận được 3: A, B, C" + CLOSING,
        ),
        (
            "a",
            {"limit": -1},
            "`symbols` nhận nhiều nhất -1 mã cho mỗi lời gọi, nhận được 1: A" + CLOSING,
        ),
        (
            "a,b",
            {"limit": -(10**30)},
            f"`symbols` nhận nhiều nhất {-(10**30)} mã cho mỗi lời gọi, nhận được 2: A, B"
            + CLOSING,
        ),
        # content tests run in order: type, then emptiness, then the limit
        (
            ",",
            {"limit": 0},
            "`symbols` rỗng. Ví dụ: `symbols='HPG,VCB'` hoặc `symbols=['HPG', 'VCB']`.",
        ),
        (1.5, {"limit": 0}, "`symbols` phải là chuỗi hoặc danh sách chuỗi, nhận được float."),
    ],
)
def test_refusals(value, kwargs, message):
    with pytest.raises(ValidationError) as info:
        planner.normalize_symbols(value, **kwargs)
    assert info.value.args == (message,)
    assert info.type is ValidationError


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        ("hpg,vcb", 2, ["HPG", "VCB"]),
        ("HPG, hpg", 1, ["HPG"]),  # duplicates count once
        ("a,b", True, None),
        ("a,b", Decimal("2.5"), ["A", "B"]),
        ("a,b", 10**30, ["A", "B"]),
    ],
)
def test_limit_conversion(value, limit, expected):
    if expected is None:
        with pytest.raises(ValidationError, match="nhận nhiều nhất 1 mã"):
            planner.normalize_symbols(value, limit=limit)
    else:
        assert planner.normalize_symbols(value, limit=limit) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: planner.normalize_symbols("a", name=StrSub("s")),
            wrong_arg("name", "str", "StrSub"),
        ),
        (lambda: planner.normalize_symbols("a", name=None), wrong_arg("name", "str", "NoneType")),
        (lambda: planner.normalize_symbols("a", limit="2"), wrong_arg("limit", "int", "str")),
        # argument errors come before any content test
        (lambda: planner.normalize_symbols(5, limit=[1]), wrong_arg("limit", "int", "list")),
        (lambda: planner.normalize_symbols("a", "symbols"), None),
        (lambda: planner.normalize_symbols(), None),
        (lambda: planner.normalize_symbols("a", other=1), None),
    ],
)
def test_normalize_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_module_names_are_read_at_each_call(monkeypatch):
    monkeypatch.setitem(planner._KEY_EXAMPLES, "symbols", ("'A'", "['A']"))
    with pytest.raises(ValidationError) as info:
        planner.normalize_symbols("", name="other")
    assert str(info.value) == "`other` rỗng. Ví dụ: `other='A'` hoặc `other=['A']`."

    monkeypatch.setattr(planner, "_KEY_EXAMPLES", {"symbols": ("1", "2")})
    with pytest.raises(ValidationError, match="`symbols=1` hoặc `symbols=2`"):
        planner.normalize_symbols("")

    class Other(Exception):
        pass

    monkeypatch.setattr(planner, "ValidationError", Other)
    with pytest.raises(Other):
        planner.normalize_symbols(None)


def test_module_shape():
    assert planner._FALLBACK_CHUNK == 20
    assert planner._KEY_EXAMPLES == {
        "symbols": ("'HPG,VCB'", "['HPG', 'VCB']"),
        "symbol": ("'HPG'", "'VN30F1M'"),
        "icb": ("'8600,3570'", "['8600', '3570']"),
    }
    assert planner.ValidationError is ValidationError
    assert planner.asyncio is asyncio


# chunk -------------------------------------------------------------------------

CODES = [f"C{i}" for i in range(45)]


@pytest.mark.parametrize(
    "symbols, size, sizes",
    [
        (list("ABCDE"), 2, [2, 2, 1]),
        (list("ABCD"), 2, [2, 2]),
        (CODES, None, [20, 20, 5]),
        (CODES, 0, [20, 20, 5]),
        (CODES, -3, [20, 20, 5]),
        (CODES, 2.9, [2] * 22 + [1]),
        (CODES, True, [1] * 45),
        (CODES, 10**30, [45]),
        ([], 2, []),
        ([], None, []),
    ],
)
def test_chunk_table(symbols, size, sizes):
    groups = planner.chunk(symbols, size)
    assert [len(g) for g in groups] == sizes
    assert [c for g in groups for c in g] == symbols
    assert all(type(g) is list and g is not symbols for g in groups)


def test_chunk_keywords_and_fallback_read_live(monkeypatch):
    assert planner.chunk(symbols=list("ABC"), size=2) == [["A", "B"], ["C"]]
    monkeypatch.setattr(planner, "_FALLBACK_CHUNK", 2)
    assert planner.chunk(list("ABC"), None) == [["A", "B"], ["C"]]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: planner.chunk(("A", "B"), 2), wrong_arg("symbols", "list", "tuple")),
        (lambda: planner.chunk(ListSub(["A"]), 2), wrong_arg("symbols", "list", "ListSub")),
        (lambda: planner.chunk(None, 2), wrong_arg("symbols", "list", "NoneType")),
        (lambda: planner.chunk(["A"], "2"), wrong_arg("size", "int", "str")),
        (lambda: planner.chunk(["A"]), None),
    ],
)
def test_chunk_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


# gather_pages ------------------------------------------------------------------


class Config:
    def __init__(self, max_concurrency):
        self.max_concurrency = max_concurrency


class FakeEngine:
    """Records every call and how many run at once; calls yield to the loop
    `steps[joined]` times, may wait on `gate`, and may raise `fail[joined]`."""

    def __init__(
        self,
        *,
        limits=None,
        handshake=None,
        max_concurrency=4,
        steps=None,
        gate=None,
        fail=None,
        answer=None,
    ):
        self.handshake = {"limits": limits} if handshake is None else handshake
        self.config = Config(max_concurrency)
        self.steps = steps or {}
        self.gate = gate
        self.fail = fail or {}
        self.answer = answer or (lambda joined, kwargs: [("group", joined), ("n", len(kwargs))])
        self.handshakes = 0
        self.calls = []
        self.active = 0
        self.peak = 0
        self.finished = []
        self.cancelled = []

    async def ensure_handshake(self):
        self.handshakes += 1
        await anyio.lowlevel.checkpoint()
        if isinstance(self.handshake, BaseException):
            raise self.handshake
        return self.handshake

    async def call(self, op_id, **kwargs):
        joined = next(iter(kwargs.values()))
        self.calls.append((op_id, list(kwargs.items())))
        self.active += 1
        self.peak = max(self.peak, self.active)
        try:
            for _ in range(self.steps.get(joined, 1)):
                await anyio.lowlevel.checkpoint()
            if joined in self.fail:
                raise self.fail[joined]
            if self.gate is not None:
                await self.gate.wait()
            self.finished.append(joined)
            return self.answer(joined, kwargs)
        except BaseException as exc:
            if isinstance(exc, anyio.get_cancelled_exc_class()):
                self.cancelled.append(joined)
            raise
        finally:
            self.active -= 1


def gather(engine, symbols, params=None, **kw):
    return planner.gather_pages(
        engine, "quotes", symbols=symbols, params={} if params is None else params, **kw
    )


def run(coro):
    return asyncio.run(_await(coro))


async def _await(coro):
    return await coro


def test_groups_in_order_whatever_order_they_finish():
    engine = FakeEngine(
        limits={"max_symbols_per_request": 2}, max_concurrency=3, steps={"A,B": 6, "C,D": 3, "E": 1}
    )
    out = run(gather(engine, list("ABCDE"), {"start": "2024-01-02", "end": None}))
    assert engine.finished == ["E", "C,D", "A,B"]
    # copied into dicts, one per group, in group order
    assert out == [{"group": "A,B", "n": 3}, {"group": "C,D", "n": 3}, {"group": "E", "n": 3}]
    # the joined codes first, then the params in their order
    assert engine.calls == [
        ("quotes", [("symbols", j), ("start", "2024-01-02"), ("end", None)])
        for j in ("A,B", "C,D", "E")
    ]
    assert engine.handshakes == 1


@pytest.mark.parametrize("max_concurrency, peak", [(3, 3), (1, 1), (0, 1), (-5, 1)])
def test_never_more_calls_at_once_than_slots(max_concurrency, peak):
    engine = FakeEngine(
        limits={"max_symbols_per_request": 1}, max_concurrency=max_concurrency, steps={"B": 3}
    )
    out = run(gather(engine, list("ABCDEFG")))
    assert engine.peak == peak
    assert [d["group"] for d in out] == list("ABCDEFG")


def test_runs_do_not_share_slots():
    engine = FakeEngine(
        limits={"max_symbols_per_request": 1}, max_concurrency=1, steps={"A": 3, "X": 3}
    )

    async def both():
        return await asyncio.gather(
            _await(gather(engine, ["A", "B"])), _await(gather(engine, ["X", "Y"]))
        )

    first, second = asyncio.run(both())
    assert engine.peak == 2
    assert [d["group"] for d in first + second] == ["A", "B", "X", "Y"]


@pytest.mark.parametrize(
    "handshake",
    [{}, {"limits": None}, {"limits": {}}, {"limits": {"max_symbols_per_request": None}}],
)
def test_single_group_result_unchanged_without_semaphore(handshake):
    answer = object()
    engine = FakeEngine(handshake=handshake, answer=lambda j, kw: answer)
    del engine.config  # the single-group path never reads it
    codes = CODES[:20]
    out = run(gather(engine, codes, {"x": 1}, key="symbol"))
    assert out == [answer] and out[0] is answer
    assert engine.calls == [("quotes", [("symbol", ",".join(codes)), ("x", 1)])]


def test_twenty_one_symbols_make_two_groups():
    engine = FakeEngine(handshake={})
    out = run(gather(engine, CODES[:21]))
    assert [d["group"] for d in out] == [",".join(CODES[:20]), "C20"]


def test_empty_symbols_still_shake_hands_and_read_the_bound():
    reads = []

    class Watched:
        @property
        def max_concurrency(self):
            reads.append(1)
            return 2

    engine = FakeEngine(limits={"max_symbols_per_request": 5})
    engine.config = Watched()
    assert run(gather(engine, [])) == []
    assert engine.handshakes == 1 and reads == [1] and engine.calls == []


@pytest.mark.parametrize("symbols", [["A"], ["A", "B", "C"]])
def test_params_holding_the_key_fail_before_the_engine_is_called(symbols):
    engine = FakeEngine(limits={"max_symbols_per_request": 1})
    with pytest.raises(TypeError) as info:
        run(gather(engine, symbols, {"x": 1, "symbol": "Z"}, key="symbol"))
    assert str(info.value) == "function() got multiple values for keyword argument 'symbol'"
    assert engine.calls == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"op_id": StrSub("q")}, wrong_arg("op_id", "str", "StrSub")),
        ({"symbols": ("A",)}, wrong_arg("symbols", "list", "tuple")),
        ({"params": None}, wrong_arg("params", "dict", "NoneType")),
        ({"key": b"symbols"}, wrong_arg("key", "str", "bytes")),
        ({"symbols": None, "params": None}, wrong_arg("symbols", "list", "NoneType")),
    ],
)
def test_argument_errors_at_call_time(kwargs, message):
    args = {"op_id": "q", "symbols": ["A"], "params": {}, **kwargs}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine left behind unawaited
        with pytest.raises(TypeError) as info:
            planner.gather_pages(FakeEngine(), **args)
    assert str(info.value) == message


@pytest.mark.parametrize("missing", ["symbols", "params"])
def test_missing_keyword_only_arguments(missing):
    args = {"symbols": ["A"], "params": {}}
    del args[missing]
    with pytest.raises(TypeError) as info:
        planner.gather_pages(FakeEngine(), "q", **args)
    assert str(info.value) == f"gather_pages() needs keyword-only argument {missing}"
    with pytest.raises(TypeError):
        planner.gather_pages(FakeEngine(), "q", ["A"], {})


@pytest.mark.parametrize("max_concurrency", [1, 4])
def test_one_failing_group_fails_the_run_while_the_others_finish(max_concurrency):
    async def main():
        gate = asyncio.Event()
        boom = LookupError("group A")
        engine = FakeEngine(
            limits={"max_symbols_per_request": 1},
            max_concurrency=max_concurrency,
            gate=gate,
            fail={"A": boom},
        )
        with pytest.raises(LookupError) as info:
            await gather(engine, ["A", "B", "C"])
        assert info.value is boom
        # the other groups were not cancelled, and the failed group gave its
        # slot back: they all finish once let through
        gate.set()
        for _ in range(10):
            await asyncio.sleep(0)
        assert engine.finished == ["B", "C"] and engine.cancelled == []

    asyncio.run(main())


class RecordingSemaphore(asyncio.Semaphore):
    made = []
    exit_error = None

    def __init__(self, value):
        super().__init__(value)
        self.made.append(value)
        self.exits = []

    async def __aexit__(self, *exc):
        self.exits.append(exc[0])
        await super().__aexit__(*exc)
        if self.exit_error is not None:
            raise self.exit_error


def test_semaphore_comes_from_the_module_asyncio_at_each_run(monkeypatch):
    class FakeAsyncio:
        Semaphore = RecordingSemaphore
        gather = staticmethod(asyncio.gather)

    monkeypatch.setattr(planner, "asyncio", FakeAsyncio)
    RecordingSemaphore.made = []
    engine = FakeEngine(limits={"max_symbols_per_request": 1}, max_concurrency=2, steps={"A": 3})
    assert [d["group"] for d in run(gather(engine, list("ABC")))] == ["A", "B", "C"]
    assert RecordingSemaphore.made == [2] and engine.peak == 2

    # a failing exit replaces the group's error and keeps it as its context
    boom = LookupError("group A")
    engine = FakeEngine(limits={"max_symbols_per_request": 1}, fail={"A": boom})
    monkeypatch.setattr(RecordingSemaphore, "exit_error", OSError("exit"))
    with pytest.raises(OSError) as info:
        run(gather(engine, ["A", "B"]))
    assert info.value.__context__ is boom


@pytest.mark.parametrize(
    "engine, exc, before_requests",
    [
        (FakeEngine(handshake=KeyError("hs")), KeyError, True),
        (FakeEngine(handshake=5), AttributeError, True),  # an answer without get()
        (FakeEngine(limits={"max_symbols_per_request": "x"}), TypeError, True),
        (FakeEngine(limits={"max_symbols_per_request": 1}, max_concurrency=None), TypeError, True),
        (
            FakeEngine(limits={"max_symbols_per_request": 1}, answer=lambda j, kw: 5),
            TypeError,
            False,
        ),
        (
            FakeEngine(limits={"max_symbols_per_request": 1}, answer=lambda j, kw: ["ab", "c"]),
            ValueError,
            False,
        ),
    ],
)
def test_failures_propagate_unchanged(engine, exc, before_requests):
    with pytest.raises(exc):
        run(gather(engine, ["A", "B"]))
    assert (engine.calls == []) is before_requests


@pytest.mark.parametrize("symbols, in_flight", [(["A"], ["A"]), (list("ABCD"), ["A", "B"])])
def test_cancelling_the_awaiting_task_cancels_calls_in_flight(symbols, in_flight):
    async def main():
        gate = asyncio.Event()
        engine = FakeEngine(limits={"max_symbols_per_request": 1}, max_concurrency=2, gate=gate)
        task = asyncio.create_task(_await(gather(engine, symbols)))
        while engine.active < len(in_flight):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert sorted(engine.cancelled) == in_flight
        assert engine.active == 0 and engine.finished == []
        # nothing left running, and the groups still queued never started
        for _ in range(5):
            await asyncio.sleep(0)
        assert asyncio.all_tasks() == {asyncio.current_task()}
        assert [c[1][0][1] for c in engine.calls] == in_flight

    asyncio.run(main())


def test_cancelling_during_the_handshake():
    async def main():
        engine = FakeEngine(limits={"max_symbols_per_request": 1})
        task = asyncio.create_task(_await(gather(engine, ["A", "B"])))
        await asyncio.sleep(0)  # now suspended in ensure_handshake
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert engine.handshakes == 1 and engine.calls == []

    asyncio.run(main())


class CountingGate:
    """A gate that never opens and sets `all_waiting` once `n` calls wait on it."""

    def __init__(self, n):
        self.n, self.waiting = n, 0
        self.all_waiting, self.never = asyncio.Event(), asyncio.Event()

    async def wait(self):
        self.waiting += 1
        if self.waiting == self.n:
            self.all_waiting.set()
        await self.never.wait()


def test_timeout_cancels_the_run():
    # The deadline passes once every call is waiting (an event, not a timer,
    # so a slow build cannot let it pass before the calls have started).
    async def main():
        gate = CountingGate(3)
        engine = FakeEngine(limits={"max_symbols_per_request": 1}, gate=gate)
        loop = asyncio.get_running_loop()
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(None) as deadline:
                expire = loop.create_task(gate.all_waiting.wait())
                expire.add_done_callback(lambda _: deadline.reschedule(loop.time()))
                await gather(engine, ["A", "B", "C"])
        assert sorted(engine.cancelled) == ["A", "B", "C"]

    asyncio.run(main())


@types.coroutine
def _suspend():
    return (yield "suspended")


class Driven:
    """An engine for driving a run by hand: its call suspends once."""

    config = Config(2)

    def __init__(self):
        self.log = []

    async def ensure_handshake(self):
        return {}

    async def call(self, op_id, **kwargs):
        try:
            return await _suspend()
        except ValueError as exc:
            self.log.append(exc)
            return "recovered"
        finally:
            self.log.append("left")


def test_run_driven_by_hand_send_throw_close():
    engine = Driven()
    coro = gather(engine, ["A"])
    assert coro.send(None) == "suspended"
    with pytest.raises(StopIteration) as info:
        coro.send("answer")
    assert info.value.value == ["answer"]

    # a thrown exception reaches the call in flight, which may recover
    coro = gather(engine, ["A"])
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.throw(ValueError("late"))
    assert info.value.value == ["recovered"]

    # one it does not handle comes back out
    coro = gather(engine, ["A"])
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError, KeyError("k"))

    # close() and dropping a suspended run both close the call in flight
    engine.log.clear()
    coro = gather(engine, ["A"])
    coro.send(None)
    coro.close()
    assert engine.log == ["left"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    coro = gather(engine, ["A"])
    coro.send(None)
    del coro
    gc.collect()
    assert engine.log == ["left", "left"]


class NeverAnswers:
    def __init__(self, max_concurrency):
        self.config = Config(max_concurrency)

    async def ensure_handshake(self):
        return {"limits": {"max_symbols_per_request": 1}}

    async def call(self, op_id, **kwargs):
        await asyncio.get_running_loop().create_future()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize(
    "symbols, max_concurrency",
    [(["A"], 1), (list("ABC"), 4), (list("ABC"), 1)],
    ids=["single", "multi", "queued"],
)
def test_abandoned_run_can_be_collected(symbols, max_concurrency):
    # a task left suspended in a run whose loop is gone is garbage in a cycle
    # (task -> coroutine -> future -> callback -> task); the GC must be able
    # to see every reference the run holds to free it
    loop = asyncio.new_event_loop()
    task = loop.create_task(_await(gather(NeverAnswers(max_concurrency), symbols)))
    for _ in range(3):
        loop.call_soon(loop.stop)
        loop.run_forever()
    assert not task.done()
    ref = weakref.ref(task)
    loop.close()
    del task, loop
    gc.collect()
    assert ref() is None


def test_native_coroutine_shape():
    coro = gather(FakeEngine(), ["A"])
    try:
        assert asyncio.iscoroutine(coro)
        assert coro.__qualname__ == "gather_pages"
    finally:
        coro.close()


def test_under_anyio_task_group_and_cancel_scope():
    async def main():
        gate = anyio.Event()
        engine = FakeEngine(limits={"max_symbols_per_request": 2}, max_concurrency=2, gate=gate)
        results = []

        async def runner(symbols):
            # task groups want a native coroutine: the caller wraps the call
            results.append(await gather(engine, symbols))

        async with anyio.create_task_group() as tg:
            tg.start_soon(runner, list("ABC"))
            while engine.active < 2:
                await anyio.lowlevel.checkpoint()
            gate.set()
        assert results == [[{"group": "A,B", "n": 1}, {"group": "C", "n": 1}]]

        engine.gate = anyio.Event()
        async with anyio.create_task_group() as tg:
            tg.start_soon(runner, list("ABCDEF"))
            while engine.active < 2:
                await anyio.lowlevel.checkpoint()
            tg.cancel_scope.cancel()
        assert sorted(engine.cancelled) == ["A,B", "C,D"] and len(results) == 1

    anyio.run(main, backend="asyncio")


def test_single_group_needs_no_asyncio_primitives_under_trio():
    pytest.importorskip("trio")

    async def main():
        engine = FakeEngine(limits={"max_symbols_per_request": 5})
        return await gather(engine, list("ABC"))

    assert anyio.run(main, backend="trio") == [[("group", "A,B,C"), ("n", 1)]]


# leaks ---------------------------------------------------------------------------


def test_no_leak_over_normalize_symbols(assert_no_leak):
    items = ["hpg", " vcb", 12, "đồng"]

    def calls():
        planner.normalize_symbols(" hpg, vcb ,fpt,hpg")
        planner.normalize_symbols(items, name="symbol", limit=4)
        for value, kw in ((",", {}), (5, {}), ("a,b", {"limit": 1}), (b"x", {})):
            try:
                planner.normalize_symbols(value, **kw)
            except ValidationError:
                pass
        planner.chunk(CODES, 7)

    assert_no_leak(calls, rounds=100_000)


class QuickEngine:
    config = Config(4)

    async def ensure_handshake(self):
        return {"limits": {"max_symbols_per_request": 2}}

    async def call(self, op_id, **kwargs):
        if "fail" in kwargs:
            raise LookupError(kwargs["symbols"])
        await asyncio.sleep(0)
        return {"ok": kwargs["symbols"]}


def test_no_leak_over_gather_runs(assert_no_leak):
    loop = asyncio.new_event_loop()
    engine = QuickEngine()
    try:
        assert_no_leak(
            lambda: loop.run_until_complete(gather(engine, list("ABCDE"), {"x": 1})), rounds=10_000
        )
        assert_no_leak(lambda: loop.run_until_complete(gather(engine, ["A"])), rounds=10_000)
    finally:
        loop.close()


def test_no_leak_over_failing_and_cancelled_runs(assert_no_leak):
    loop = asyncio.new_event_loop()
    engine = QuickEngine()
    gated = FakeEngine(limits={"max_symbols_per_request": 1}, gate=asyncio.Event())

    async def failing():
        for params in ({"fail": 1}, {"symbols": 1}):
            try:
                await gather(engine, list("ABC"), params)
            except (LookupError, TypeError):
                pass

    async def cancelled():
        gated.calls.clear()
        gated.cancelled.clear()
        task = asyncio.ensure_future(_await(gather(gated, ["A", "B"])))
        while gated.active < 2:
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    try:
        # the loop's own structures settle over the first couple of thousand runs
        for _ in range(2_000):
            loop.run_until_complete(failing())
            loop.run_until_complete(cancelled())
        # a leak per run would show as thousands of blocks; the loop's own
        # bookkeeping can move by a few hundred
        assert_no_leak(lambda: loop.run_until_complete(failing()), rounds=5_000, slack=1_000)
        assert_no_leak(lambda: loop.run_until_complete(cancelled()), rounds=5_000, slack=1_000)
    finally:
        loop.close()


def test_refcounts_of_arguments_are_balanced():
    engine, params, symbols = QuickEngine(), {"x": 1}, list("ABCDE")
    before = [sys.getrefcount(o) for o in (engine, params, symbols)]
    for _ in range(100):
        run(gather(engine, symbols, params))
    assert [sys.getrefcount(o) for o in (engine, params, symbols)] == before


@pytest.mark.parametrize(
    "op_id, path",
    [
        ("quotes", "quotes"),
        ("/quotes/daily/", "quotes/daily"),
        ("//evil.example/x", "evil.example/x"),
    ],
)
def test_op_path_is_the_op_id_without_its_outer_slashes(op_id, path):
    assert planner.op_path(op_id) == path


@pytest.mark.parametrize("op_id", ["", "/", "a//b", ".", "../admin", "a/./b", "a/.."])
def test_op_path_refuses_a_part_that_could_leave_the_base_url(op_id):
    with pytest.raises(ValidationError) as info:
        planner.op_path(op_id)
    assert info.value.args == (f"Mã thao tác không hợp lệ: {op_id!r}.",)


@pytest.mark.parametrize("op_id", [1, None, b"quotes", StrSub("quotes"), ["quotes"]])
def test_op_path_takes_exactly_a_str(op_id):
    with pytest.raises(TypeError) as info:
        planner.op_path(op_id)
    assert str(info.value) == wrong_arg("op_id", "str", type(op_id).__name__)
