"""The shape of every operation's answer, declared once.

The engine checks each answer against its operation's schema the moment it
arrives, before any cache or shared store sees it: an answer that does not
match is never kept (it is retried like a garbled one, then refused with
:class:`~dravina.exceptions.SchemaMismatchError`), and an entry read back from
a shared store is checked again before it is served. The client's records
take their column names from here, so what is checked is what they read.

A schema is a checker ``check(value, where)`` that raises :class:`Invalid`
(naming where the value broke the rule) or returns ``None``. Many-symbol
operations (``quotes``, ``history``) have two: the envelope
``{"data": {symbol: payload}, "errors": {symbol: entry}}`` (``ANSWERS``) and
the payload of one symbol (``PAYLOADS``); a symbol whose payload is broken
becomes that symbol's error, the other symbols keep their data.

Checks are plain type tests (``type(x) is int``…), so a column of thousands
of cells costs well under a millisecond per thousand.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from dravina import _columns

if TYPE_CHECKING:
    from dravina.exceptions import SchemaMismatchError

__all__ = [
    "ACTION_KINDS",
    "ANSWERS",
    "BAR_NUMBERS",
    "PAYLOADS",
    "QUOTE_NUMBERS",
    "SECURITY_COLUMNS",
    "SECURITY_TYPES",
    "TICK_SIDES",
    "Invalid",
    "check_answer",
    "check_deep",
    "check_payload",
    "is_valid",
    "mismatch",
]

Check = Callable[[Any, str], None]


class Invalid(Exception):
    """An answer that breaks its operation's schema; ``where`` is the path."""

    def __init__(self, where: str, rule: str) -> None:
        super().__init__(f"{where}: {rule}")
        self.where = where
        self.rule = rule


# -- the building blocks ------------------------------------------------------


def _fail(where: str, rule: str) -> None:
    raise Invalid(where, rule)


def _str(value: Any, where: str) -> None:
    if type(value) is not str:
        _fail(where, "phải là chuỗi")


def _int(value: Any, where: str) -> None:
    if type(value) is not int:
        _fail(where, "phải là số nguyên")


def _num(value: Any, where: str) -> None:
    if type(value) is not int and type(value) is not float:
        _fail(where, "phải là số")


def _bool(value: Any, where: str) -> None:
    if type(value) is not bool:
        _fail(where, "phải là true/false")


def _iso_date(value: Any, where: str) -> None:
    if type(value) is not str or len(value) != 10:
        _fail(where, "phải là ngày 'YYYY-MM-DD'")
    try:
        _dt.date.fromisoformat(value)
    except ValueError:
        _fail(where, "phải là ngày 'YYYY-MM-DD'")


def _iso_datetime(value: Any, where: str) -> None:
    if type(value) is not str or not 10 <= len(value) <= 40:
        _fail(where, "phải là thời điểm ISO 8601")
    try:
        _dt.datetime.fromisoformat(value)
    except ValueError:
        _fail(where, "phải là thời điểm ISO 8601")


def nullable(check: Check) -> Check:
    def run(value: Any, where: str) -> None:
        if value is not None:
            check(value, where)

    kinds = getattr(check, "kinds", None)
    if kinds is not None:
        run.kinds = (*kinds, type(None))  # type: ignore[attr-defined]
    return run


def one_of(*choices: str) -> Check:
    allowed = frozenset(choices)

    def run(value: Any, where: str) -> None:
        if type(value) is not str or value not in allowed:
            _fail(where, f"phải là một trong {', '.join(choices)}")

    return run


def _compact_fits(value: Any, item: Check, kinds: frozenset[type] | None) -> bool:
    # A compact column (dravina._columns) is made only from a column that
    # passed: it passes again where its cells' types are the ones allowed.
    if type(value) is _columns.IsoDates:
        return item is _iso_date
    if type(value) is _columns.Numbers and kinds is not None:
        cell = float if value.is_float else int
        return cell in kinds and (value.nulls is None or type(None) in kinds)
    return False


def list_of(item: Check) -> Check:
    # Cells of plain types are tested in one pass, without a call per cell.
    kinds = getattr(item, "kinds", None)
    fast = None if kinds is None else frozenset(kinds)

    def run(value: Any, where: str) -> None:
        if type(value) is not list:
            if _compact_fits(value, item, fast):
                return
            _fail(where, "phải là danh sách")
        if fast is not None and set(map(type, value)) <= fast:
            return
        for i, cell in enumerate(value):
            item(cell, f"{where}[{i}]")

    return run


def mapping_of(key: Check, value: Check) -> Check:
    def run(entry: Any, where: str) -> None:
        if not isinstance(entry, dict):
            _fail(where, "phải là một đối tượng JSON")
        for name, item in entry.items():
            key(name, f"{where} (khóa {name!r})")
            value(item, f"{where}[{name!r}]")

    return run


def obj(required: Mapping[str, Check] = {}, optional: Mapping[str, Check] = {}) -> Check:
    """A JSON object with these fields; other fields are allowed (the service
    may add some) and left unchecked."""

    def run(value: Any, where: str) -> None:
        if not isinstance(value, dict):
            _fail(where, "phải là một đối tượng JSON")
        for name, check in required.items():
            if name not in value:
                _fail(f"{where}.{name}", "thiếu")
            check(value[name], f"{where}.{name}")
        for name, check in optional.items():
            if name in value:
                check(value[name], f"{where}.{name}")

    return run


def columns(required: Mapping[str, Check], optional: Mapping[str, Check] = {}) -> Check:
    """A columnar table: an object of lists, every column of one length."""
    base = obj(required, optional)

    def run(value: Any, where: str) -> None:
        base(value, where)
        lengths = {len(value[name]) for name in required}
        lengths |= {len(value[name]) for name in optional if value.get(name) is not None}
        if len(lengths) > 1:
            _fail(where, "các cột phải dài bằng nhau")

    return run


def pair(first: Check, second: Check) -> Check:
    def run(value: Any, where: str) -> None:
        if type(value) is not list or len(value) != 2:
            _fail(where, "phải là cặp [giá, khối lượng]")
        first(value[0], f"{where}[0]")
        second(value[1], f"{where}[1]")

    return run


_str.kinds = (str,)  # type: ignore[attr-defined]
_int.kinds = (int,)  # type: ignore[attr-defined]
_num.kinds = (int, float)  # type: ignore[attr-defined]
_bool.kinds = (bool,)  # type: ignore[attr-defined]


# -- the operations -----------------------------------------------------------

#: Price columns of a bar, in the order of the records and the DataFrames.
BAR_NUMBERS = ("open", "high", "low", "close", "volume")
#: The numbers of a quote, in the order of the records and the DataFrames.
QUOTE_NUMBERS = (
    "reference",
    "ceiling",
    "floor",
    "open",
    "high",
    "low",
    "last",
    "change",
    "change_pct",
    "volume",
    "value",
)
#: The columns of a listing.
SECURITY_COLUMNS = ("symbol", "exchange", "name", "icb_code", "type")
SECURITY_TYPES = ("stock", "index")
TICK_SIDES = ("B", "S", "ATO", "ATC")

_price = nullable(_num)
_level = list_of(pair(_price, nullable(_int)))

_QUOTE = obj(
    {"exchange": _str},
    {
        **{name: _price for name in QUOTE_NUMBERS if name not in ("volume",)},
        "volume": nullable(_int),
        "bid": nullable(_level),
        "ask": nullable(_level),
        "time": nullable(_iso_datetime),
    },
)

_BARS = columns(
    {
        "time": list_of(_iso_date),
        **{name: list_of(_price) for name in BAR_NUMBERS if name != "volume"},
        "volume": list_of(nullable(_int)),
    }
)

_SECURITIES = columns(
    {
        "symbol": list_of(_str),
        "exchange": list_of(_str),
        "name": list_of(_str),
        "type": list_of(one_of(*SECURITY_TYPES)),
    },
    {"icb_code": nullable(list_of(nullable(_str)))},
)

ACTION_KINDS = ("cash_dividend", "stock_dividend", "bonus_shares", "rights")

_ACTIONS = columns(
    {
        "ex_date": list_of(_iso_date),
        "kind": list_of(one_of(*ACTION_KINDS)),
        "cash": list_of(_price),
        "ratio": list_of(nullable(_num)),
        "price": list_of(_price),
        "reference": list_of(_price),
        "previous_close": list_of(_price),
    }
)

_ERROR_ENTRY = obj({}, {"code": nullable(_str), "message": nullable(_str)})


def _symbol_answer(value: Any, where: str) -> None:
    # The envelope only: each payload is checked on its own (PAYLOADS), so a
    # broken one fails its symbol, not the whole answer.
    if not isinstance(value, dict):
        _fail(where, "phải là một đối tượng JSON")
    data = value.get("data")
    if not isinstance(data, dict):
        _fail(f"{where}.data", "phải là một đối tượng {mã: ...}")
    for symbol in data:
        _str(symbol, f"{where}.data (khóa {symbol!r})")
    errors = value.get("errors")
    if errors is not None:
        mapping_of(_str, _ERROR_ENTRY)(errors, f"{where}.errors")


_LIMITS = obj(
    {},
    {
        "requests_per_day": nullable(_int),
        "requests_remaining": nullable(_int),
        "resets_at": nullable(_str),
        "max_concurrency": nullable(_int),
        "max_symbols_per_request": nullable(_int),
        "max_history_days": nullable(_int),
        "rate_limit": nullable(
            obj({}, {"requests": nullable(_int), "per_seconds": nullable(_num)})
        ),
    },
)


def _positive_group(value: Any, where: str) -> None:
    limits = value.get("limits")
    if isinstance(limits, dict):
        size = limits.get("max_symbols_per_request")
        if size is not None and size < 1:
            _fail(f"{where}.limits.max_symbols_per_request", "phải là số nguyên dương")


def _both(*checks: Check) -> Check:
    def run(value: Any, where: str) -> None:
        for check in checks:
            check(value, where)

    return run


#: op → the checker of its whole answer.
ANSWERS: dict[str, Check] = {
    "handshake": _both(
        obj(
            {},
            {
                "server": nullable(_str),
                "server_version": nullable(_str),
                "api_version": nullable(lambda v, w: _str(v, w) if type(v) is str else _int(v, w)),
                "account": nullable(
                    obj(
                        {},
                        {
                            "tier": nullable(_str),
                            "key_expires_at": nullable(_str),
                            "account_expires_at": nullable(_str),
                        },
                    )
                ),
                "limits": nullable(_LIMITS),
                "datasets": nullable(list_of(_str)),
            },
        ),
        _positive_group,
    ),
    "listing": obj({"data": _SECURITIES}),
    "industry": obj({"data": _SECURITIES}),
    "industries": obj(
        {
            "data": columns(
                {
                    "icb_code": list_of(lambda v, w: _str(v, w) if type(v) is str else _int(v, w)),
                    "name": list_of(_str),
                }
            )
        }
    ),
    "indices": obj(
        {
            "data": mapping_of(
                _str,
                obj(
                    {},
                    {
                        "name": nullable(_str),
                        "exchange": nullable(_str),
                        "constituents": nullable(list_of(_str)),
                    },
                ),
            )
        }
    ),
    "company": obj(
        {
            "data": obj(
                {"symbol": _str, "exchange": _str, "name": _str, "type": one_of(*SECURITY_TYPES)},
                {"icb_code": nullable(_str), "industry": nullable(_str), "vn30": nullable(_bool)},
            )
        }
    ),
    "intraday": obj(
        {
            "symbol": _str,
            "date": _iso_date,
            "data": columns(
                {
                    "time": list_of(_iso_datetime),
                    "price": list_of(_num),
                    "volume": list_of(_int),
                    "side": list_of(one_of(*TICK_SIDES)),
                }
            ),
        }
    ),
    "calendar": obj(
        {"sessions": list_of(_iso_date)}, {"holidays": nullable(mapping_of(_iso_date, _str))}
    ),
    "quotes": _symbol_answer,
    "history": _symbol_answer,
    "corporate_actions": _symbol_answer,
}

#: op → the checker of one symbol's payload (many-symbol operations).
PAYLOADS: dict[str, Check] = {"quotes": _QUOTE, "history": _BARS, "corporate_actions": _ACTIONS}


def check_answer(op: str, value: Any) -> None:
    """Raise :class:`Invalid` when ``value`` breaks ``op``'s answer schema
    (an operation without a schema, e.g. a new one asked through ``fetch``,
    passes)."""
    check = ANSWERS.get(op)
    if check is not None:
        check(value, op)


def check_payload(op: str, symbol: str, value: Any) -> None:
    """Raise :class:`Invalid` when one symbol's payload breaks ``op``'s schema."""
    check = PAYLOADS.get(op)
    if check is not None:
        check(value, f"{op}[{symbol!r}]")


def check_deep(op: str, value: Any) -> None:
    """As :func:`check_answer`, and every payload of a many-symbol answer too."""
    check_answer(op, value)
    check = PAYLOADS.get(op)
    if check is not None:
        for symbol, payload in value["data"].items():
            check(payload, f"{op}[{symbol!r}]")


def is_valid(op: str, symbol: str | None, value: Any) -> bool:
    """Whether a (cached) answer, or one symbol's payload, matches its schema."""
    try:
        if symbol is None:
            check_deep(op, value)
        else:
            check_payload(op, symbol, value)
    except Invalid:
        return False
    return True


def mismatch(invalid: Invalid) -> SchemaMismatchError:
    """The typed error of a malformed answer (not kept by any cache)."""
    from dravina.exceptions import SchemaMismatchError

    error = SchemaMismatchError(
        f"Phản hồi của máy chủ không đúng định dạng: {invalid.where} {invalid.rule}. "
        "Câu trả lời này không được lưu vào bộ nhớ đệm; hãy thử lại sau, "
        "và báo cho nhà cung cấp dịch vụ nếu lỗi lặp lại."
    )
    error.__cause__ = None
    return error
