"""Compact history columns: the core's decoder, the columns themselves, what
the memory cache counts for them, the shared store's round trip, and the
frames built from them (equal to the frames of the same data as lists)."""

import json
import sys
import tracemalloc
from datetime import date, timedelta

import orjson
import pytest

from dravina import _columns, _schemas
from dravina._columns import IsoDates, Numbers
from dravina._core import cache as _cache
from dravina._core.columns import decode_bars
from dravina._core.engine import _decode, _kept_form
from dravina.records import History, _read_history

COLUMNS = ("time", "open", "high", "low", "close", "volume")


def payload(n: int = 4, *, floats: bool = False, gap: bool = False, first: int = 2) -> dict:
    days = [(date(2024, 1, first) + timedelta(days=i)).isoformat() for i in range(n)]
    prices = [1000.5 + i for i in range(n)] if floats else [25_000 + 50 * i for i in range(n)]
    volume = [100 * (i + 1) for i in range(n)]
    if gap:
        volume[1] = None
    return {
        "time": days,
        **dict.fromkeys(("open", "high", "low", "close"), prices),
        "volume": volume,
    }


def body(**payloads: dict) -> bytes:
    return orjson.dumps({"data": payloads, "errors": {"NOPE": {"code": "DV_X", "message": "mạ\n"}}})


def test_decoder_gives_the_json_with_compact_columns():
    raw = body(HPG=payload(gap=True), VNINDEX=payload(floats=True), EMPTY=payload(0))
    value = decode_bars(raw)
    assert value == orjson.loads(raw)
    hpg, index, empty = (value["data"][s] for s in ("HPG", "VNINDEX", "EMPTY"))
    assert type(hpg["time"]) is IsoDates and type(hpg["volume"]) is Numbers
    assert hpg["volume"][1] is None and hpg["volume"].nulls is not None
    assert type(hpg["close"][0]) is int and type(index["close"][0]) is float
    assert len(empty["time"]) == 0 and type(empty["open"]) is Numbers
    assert value["errors"]["NOPE"]["message"] == "mạ\n"
    _schemas.check_deep("history", value)  # compact columns pass the schema as they are


@pytest.mark.parametrize(
    "cells, kind",
    [
        ([1, 2.5], list),  # ints and floats mixed: kept as the list it is
        ([1, "x"], list),  # not a number: the list, for the schema to refuse
        ([None, None], Numbers),
        ([-0, 9_223_372_036_854_775_807], Numbers),
    ],
)
def test_decoder_keeps_a_column_that_does_not_fit_as_a_list(cells, kind):
    raw = orjson.dumps({"data": {"A": {"open": cells, "time": ["2024-02-30"]}}})
    value = decode_bars(raw)
    assert value == orjson.loads(raw)
    assert type(value["data"]["A"]["open"]) is kind
    assert type(value["data"]["A"]["time"]) is list  # not a calendar day


@pytest.mark.parametrize(
    "raw",
    [
        b'{"a":1',
        b"[1,2,]",
        b'{"a":01}',
        b'{"a":1.}',
        b'"\\ud800"',
        b'"\x01"',
        b'{"a":1} x',
        b'"\xff"',
        b'{"data":{"A":{"open":[1e999]}}}',
        b"[" * 2000 + b"]" * 2000,
    ],
)
def test_decoder_leaves_what_it_does_not_take_to_orjson(raw):
    assert decode_bars(raw) is None
    with pytest.raises(orjson.JSONDecodeError):
        _decode(raw, "history")


def test_decoder_refuses_what_is_not_bytes():
    with pytest.raises(TypeError):
        decode_bars("{}")  # type: ignore[arg-type]


def test_columns_read_as_the_lists_they_replace():
    numbers = Numbers.of([1, None, 3])
    dates = IsoDates.of(["2024-01-02", "2024-01-03", "2024-01-04"])
    assert numbers is not None and dates is not None
    assert list(numbers) == [1, None, 3] and numbers[-1] == 3 and numbers[1:] == [None, 3]
    assert dates[-1] == "2024-01-04" and dates[::2] == ["2024-01-02", "2024-01-04"]
    assert dates[1:2] == ["2024-01-03"] and numbers == [1, None, 3] and dates != ["x"]
    with pytest.raises(IndexError):
        dates[3]
    assert Numbers.of([1, 2.0]) is None and Numbers.of([2**70]) is None
    assert IsoDates.of(["2024-W01-1"]) is None and IsoDates.of(["2024-01-0١"]) is None
    assert repr(numbers) == "[1, None, 3]"
    assert orjson.loads(orjson.dumps({"v": numbers, "t": dates}, default=_columns.plain)) == {
        "v": [1, None, 3],
        "t": list(dates),
    }


def test_joined_windows_stay_compact():
    a, b = _columns.compact_bars(payload(2)), _columns.compact_bars(payload(2, gap=True, first=4))
    for name in COLUMNS:
        joined = _columns.concat([a[name], b[name]])
        assert type(joined) is type(a[name]) and list(joined) == [*a[name], *b[name]]
    mixed = _columns.concat([a["close"], _columns.compact_bars(payload(2, floats=True))["close"]])
    assert list(mixed) == [25000, 25050, 1000.5, 1001.5]


def test_the_cache_counts_the_bytes_a_payload_holds():
    raw = body(**{f"S{i}": payload(250, gap=i == 0) for i in range(20)})
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        value = decode_bars(raw)
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    counted = _cache.size_of(value)
    # never under what is held, and a fraction of what the lists would hold
    assert held <= counted <= 1.5 * held
    lists = orjson.loads(raw)
    assert _cache.size_of(lists) > 4 * counted
    assert sys.getsizeof(value["data"]["S0"]["volume"]) >= 250 * 9


def held(value):
    """Every object's own size, each time it is reached (None is shared: nothing)."""
    if value is None:
        return 0
    if type(value) is dict:
        return sys.getsizeof(value) + sum(sys.getsizeof(k) + held(v) for k, v in value.items())
    if type(value) in (list, tuple):
        return sys.getsizeof(value) + sum(map(held, value))
    return sys.getsizeof(value)


@pytest.mark.parametrize(
    "value",
    [
        [1, None, 2**61, -(2**70)],
        [True, 1.5, None, 7],
        ["a", "ạ", None, "abc"],
        ["2024-01-02", "2024-01-03"],
        [1.5, 2.5],
        [[1, "x"], {"a": ("b", None)}],
        [None],
        [],
    ],
)
def test_plain_cells_are_counted_at_least_at_what_they_hold(value):
    counted = _cache.size_of({"data": value})
    assert held({"data": value}) <= counted <= held({"data": value}) + 8 * len(value)


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.mark.anyio
async def test_the_shared_store_keeps_compact_payloads_as_json(tmp_path):
    key = ("history", (("end", "2024-01-31"),), "HPG")
    store = _cache.DiskCache(tmp_path / "cache.sqlite")
    first = _cache.ResponseCache(_cache.MemoryCache(10, 1 << 20), store, keep=_kept_form)
    kept = _columns.compact("history", payload(gap=True))
    await first.put(key, kept, settled=True, ttl=60)
    second = _cache.ResponseCache(_cache.MemoryCache(10, 1 << 20), store, keep=_kept_form)
    value = await second.lookup(key)
    assert value == payload(gap=True)
    assert type(value["time"]) is IsoDates and type(value["volume"]) is Numbers
    await store.aclose()


def frames(history: History):
    return (
        history.to_pandas(),
        history.to_pandas(wide="volume"),
        history["B"].to_pandas(),
        history.to_polars(),
        history.to_polars(wide="close"),
        history["B"].to_polars(),
    )


@pytest.mark.parametrize(
    "payloads",
    [
        {"B": payload(gap=True), "A": payload(floats=True)},
        {"B": payload(3), "A": {**payload(3), "time": ["2024-01-04", "2024-01-02", "2024-01-03"]}},
        {"B": payload(0), "A": payload(0)},
    ],
    ids=["nulls and floats", "bars out of order", "empty"],
)
def test_frames_of_compact_columns_equal_those_of_lists(payloads):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("polars")
    raw = {"data": payloads, "errors": {}}
    lists = _read_history(raw, "1D")
    compact = _read_history(orjson.loads(orjson.dumps(raw)) | {"data": {
        s: _columns.compact("history", p) for s, p in payloads.items()
    }}, "1D")  # fmt: skip
    for theirs, ours in zip(frames(lists), frames(compact), strict=True):
        if isinstance(theirs, pd.DataFrame):
            pd.testing.assert_frame_equal(ours, theirs)
        else:
            assert ours.equals(theirs) and ours.schema == theirs.schema
    long = compact.to_pandas()
    assert long.index.is_monotonic_increasing and long.index.is_unique
    if payloads["B"]["volume"] and None in payloads["B"]["volume"]:
        assert str(long["volume"].dtype) == "Int64" and long["volume"].isna().sum() == 1


def _random_json(rng, depth: int = 0):
    """A JSON value of the kinds a history answer holds, and some it must not."""
    pick = rng.random()
    if depth < 4 and pick < 0.25:
        return {
            rng.choice((*COLUMNS, "data", "x", "é\n")): _random_json(rng, depth + 1)
            for _ in range(rng.randrange(5))
        }
    if depth < 4 and pick < 0.45:
        kind = rng.randrange(4)
        n = rng.randrange(6)
        if kind == 0:  # a date column
            return [
                (date(2020, 1, 1) + timedelta(days=rng.randrange(2000))).isoformat()
                for _ in range(n)
            ]
        if kind == 1:  # an int column with nulls
            return [rng.choice([None, rng.randrange(-(2**63), 2**63)]) for _ in range(n)]
        if kind == 2:  # a float column
            return [rng.uniform(-1e6, 1e6) for _ in range(n)]
        return [_random_json(rng, depth + 1) for _ in range(n)]
    return rng.choice(
        [
            None,
            True,
            False,
            0,
            -1,
            2**64,
            1.5e-300,
            "2024-02-29",
            "2023-02-29",
            'a"\\\t\u00e9\U0001f600',
            "",
        ]
    )


def test_decoder_agrees_with_orjson_on_random_and_damaged_bodies():
    import random

    rng = random.Random(20261217)
    for _ in range(2000):
        doc = {"data": {s: _random_json(rng) for s in ("HPG", "VCB")}, "errors": _random_json(rng)}
        raw = json.dumps(doc, ensure_ascii=rng.random() < 0.5).encode()
        bodies = [raw]
        for _ in range(4):  # the same body with a byte changed, cut or doubled
            at = rng.randrange(len(raw))
            damaged = bytearray(raw)
            choice = rng.randrange(3)
            if choice == 0:
                damaged[at] = rng.randrange(256)
            elif choice == 1:
                del damaged[at:]
            else:
                damaged[at:at] = damaged[at : at + 1]
            bodies.append(bytes(damaged))
        for b in bodies:
            try:
                expected = orjson.loads(b)
            except orjson.JSONDecodeError:
                assert decode_bars(b) is None, b
                continue
            got = decode_bars(b)
            assert got is None or got == expected, b
