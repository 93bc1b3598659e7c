"""Compact columns: how the engine keeps the service's columnar payloads.

A history answer decoded from JSON is one Python object per cell (a float
is 24 bytes, a date text 59, plus 8 for its slot in the list); kept that way,
a cache bounded at 64 MiB of JSON held several times that. Once a payload
has passed its schema, its columns are kept as flat buffers instead:

- :class:`Numbers`: a column of numbers as an ``array.array`` (``'q'`` when
  every value is an int, ``'d'`` when every value is a float) with one byte
  per row marking the missing values (``None`` when there are none);
- :class:`IsoDates`: ``YYYY-MM-DD`` texts as one ASCII buffer, 10 bytes a row.

Both are read-only sequences that read as the lists they replace (same
values, same Python types, ``None`` where a value is missing, slices are
lists), so nothing that reads a payload needs to know; the table builders
take their buffers whole (``numpy.frombuffer``). ``sys.getsizeof`` of each
counts the buffers it holds, which is how the memory cache sizes an answer.
A column whose values mix ints and floats, or that does not fit (an int past
64 bits, a text not 10 ASCII characters), stays the list it was.
"""

from __future__ import annotations

import re
import sys
from array import array
from collections.abc import Iterator, Mapping, Sequence
from itertools import chain
from typing import Any, TypeVar, overload

__all__ = ["IsoDates", "Numbers", "compact", "compact_bars", "concat", "plain"]

_WIDTH = 10  # len("YYYY-MM-DD")
# the only form an IsoDates holds (each date's calendar is checked before)
_ISO_DAYS = re.compile(rb"(?:[0-9]{4}-[0-9]{2}-[0-9]{2})*")
_NONE = type(None)
_T = TypeVar("_T")


def _short_repr(column: Sequence[Any]) -> str:
    n = len(column)
    if n <= 6:
        return repr(list(column))
    return f"[{column[0]!r}, {column[1]!r}, …, {column[-1]!r}] ({n})"


class _Column(Sequence[_T]):
    """What both columns share: equal to any sequence of the same values (to
    one of their own kind by their buffers), unhashable like a list, and a
    short repr."""

    __slots__ = ()

    def _buffers(self) -> tuple[Any, ...]:
        raise NotImplementedError

    def __eq__(self, other: object) -> bool:
        if type(other) is type(self):
            return self._buffers() == other._buffers()
        if isinstance(other, Sequence) and not isinstance(other, (str, bytes)):
            return list(self) == list(other)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return _short_repr(self)


class Numbers(_Column[Any]):
    """A read-only column of numbers (ints or floats, ``None`` where missing).

    ``values`` holds every row (0 where missing); ``nulls`` one byte per row,
    1 where the value is missing, or ``None`` when none is.
    """

    __slots__ = ("nulls", "values")

    def __init__(self, values: array[Any], nulls: bytes | None = None) -> None:
        self.values = values
        self.nulls = nulls if nulls is not None and any(nulls) else None

    @classmethod
    def of(cls, column: Sequence[Any]) -> Numbers | None:
        """The compact form of a list of ints, or of floats, with ``None``s;
        ``None`` when the values do not fit one typed buffer."""
        kinds = set(map(type, column))
        nulls = None
        if _NONE in kinds:
            kinds.discard(_NONE)
            nulls = bytes([value is None for value in column])
            column = [0 if value is None else value for value in column]
        if kinds <= {int}:
            code = "q"
        elif kinds == {float}:
            code = "d"
        else:
            return None
        try:
            return cls(array(code, column), nulls)
        except OverflowError:
            return None

    @property
    def is_float(self) -> bool:
        return self.values.typecode == "d"

    def __len__(self) -> int:
        return len(self.values)

    @overload
    def __getitem__(self, index: int) -> Any: ...
    @overload
    def __getitem__(self, index: slice) -> list[Any]: ...
    def __getitem__(self, index: int | slice) -> Any:
        if isinstance(index, slice):
            values = self.values[index].tolist()
            if self.nulls is None:
                return values
            return [None if null else v for v, null in zip(values, self.nulls[index], strict=True)]
        value = self.values[index]
        if self.nulls is not None and self.nulls[index]:
            return None
        return value

    def __iter__(self) -> Iterator[Any]:
        if self.nulls is None:
            return iter(self.values)
        return iter(self[:])

    def _buffers(self) -> tuple[Any, ...]:
        return self.values, self.nulls

    def __sizeof__(self) -> int:
        nulls = 0 if self.nulls is None else sys.getsizeof(self.nulls)
        return object.__sizeof__(self) + sys.getsizeof(self.values) + nulls


class IsoDates(_Column[str]):
    """A read-only column of ``YYYY-MM-DD`` texts kept as one ASCII buffer."""

    __slots__ = ("blob",)

    def __init__(self, blob: bytes) -> None:
        self.blob = blob

    @classmethod
    def of(cls, column: Sequence[str]) -> IsoDates | None:
        """The compact form of a list of ISO dates; ``None`` when one is not
        10 ASCII characters."""
        try:
            blob = "".join(column).encode("ascii")
        except (TypeError, UnicodeEncodeError):
            return None
        if len(blob) != _WIDTH * len(column) or not _ISO_DAYS.fullmatch(blob):
            return None
        return cls(blob)

    def __len__(self) -> int:
        return len(self.blob) // _WIDTH

    @overload
    def __getitem__(self, index: int) -> str: ...
    @overload
    def __getitem__(self, index: slice) -> list[str]: ...
    def __getitem__(self, index: int | slice) -> str | list[str]:
        n = len(self.blob) // _WIDTH
        if isinstance(index, slice):
            start, stop, step = index.indices(n)
            if step == 1:
                text = self.blob[start * _WIDTH : max(start, stop) * _WIDTH].decode("ascii")
                return [text[k : k + _WIDTH] for k in range(0, len(text), _WIDTH)]
            return [self[i] for i in range(start, stop, step)]
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError("IsoDates index out of range")
        return self.blob[index * _WIDTH : (index + 1) * _WIDTH].decode("ascii")

    def __iter__(self) -> Iterator[str]:
        return iter(self[:])

    def _buffers(self) -> tuple[Any, ...]:
        return (self.blob,)

    def __sizeof__(self) -> int:
        return object.__sizeof__(self) + sys.getsizeof(self.blob)


_BAR_DATES = ("time",)
_BAR_NUMBERS = ("open", "high", "low", "close", "volume")


def compact_bars(payload: Mapping[str, Any]) -> dict[str, Any]:
    """One symbol's history payload, checked, with its columns compact
    (other fields, if the service adds some, kept as they are)."""
    out = dict(payload)
    for name in _BAR_DATES:
        column = out.get(name)
        if type(column) is list:
            dates = IsoDates.of(column)
            out[name] = column if dates is None else dates
    for name in _BAR_NUMBERS:
        column = out.get(name)
        if type(column) is list:
            numbers = Numbers.of(column)
            out[name] = column if numbers is None else numbers
    return out


# op -> how one symbol's checked payload is kept
_COMPACTORS = {"history": compact_bars}


def compact(op: str, payload: Any) -> Any:
    """One symbol's checked payload of ``op`` in the form it is kept."""
    compactor = _COMPACTORS.get(op)
    return payload if compactor is None else compactor(payload)


def concat(parts: Sequence[Sequence[Any]]) -> Sequence[Any]:
    """Columns end to end: compact when every part is compact alike."""
    if len(parts) == 1:
        return parts[0]
    if parts and all(type(p) is IsoDates for p in parts):
        return IsoDates(b"".join(p.blob for p in parts))  # type: ignore[attr-defined]
    if parts and all(type(p) is Numbers for p in parts):
        numbers: list[Numbers] = list(parts)  # type: ignore[arg-type]
        codes = {p.values.typecode for p in numbers}
        if len(codes) == 1:
            values = array(codes.pop())
            for p in numbers:
                values.extend(p.values)
            nulls = None
            if any(p.nulls is not None for p in numbers):
                nulls = b"".join(p.nulls or bytes(len(p)) for p in numbers)
            return Numbers(values, nulls)
    joined = list(chain.from_iterable(parts))
    compact = Numbers.of(joined) if joined and type(parts[0]) is Numbers else None
    return joined if compact is None else compact


def plain(value: Any) -> Any:
    """A compact column as the JSON list it came from (``orjson.dumps``'s
    ``default``); anything else is refused as orjson would refuse it."""
    if type(value) is Numbers or type(value) is IsoDates:
        return list(value)
    raise TypeError(f"Type is not JSON serializable: {type(value).__name__}")
