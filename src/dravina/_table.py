"""Plain-text tables and sparklines for the command line (no third-party library)."""

from __future__ import annotations

import math
from collections.abc import Sequence
from datetime import date, datetime
from typing import Any

_BLOCKS = "▁▂▃▄▅▆▇█"


def cell(value: Any) -> str:
    """One value as the tables show it: thousands separated, 2 decimals for floats."""
    if value is None:
        return "–"
    if isinstance(value, bool):
        return "có" if value else "không"
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return "–" if math.isnan(value) else f"{value:,.2f}"
    if isinstance(value, datetime):
        return value.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(value, date):
        return value.isoformat()
    return str(value)


def render(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """A table with a header rule; numbers right-aligned, text left-aligned."""
    texts = [[cell(v) for v in row] for row in rows]
    numeric = [
        all(isinstance(row[i], (int, float)) or row[i] is None for row in rows) and bool(rows)
        for i in range(len(headers))
    ]
    widths = [max([len(h)] + [len(r[i]) for r in texts]) for i, h in enumerate(headers)]

    def line(values: Sequence[str]) -> str:
        parts = [v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)]
        return "  ".join(parts).rstrip()

    out = [line(list(headers)), "  ".join("─" * w for w in widths)]
    out += [line(r) for r in texts]
    return "\n".join(out)


def sparkline(values: Sequence[float], width: int = 60) -> str:
    """The series squeezed to ``width`` columns of block characters (the mean of each slice)."""
    if not values:
        return ""
    n = len(values)
    width = min(width, n)
    points = []
    for i in range(width):
        chunk = values[i * n // width : max((i + 1) * n // width, i * n // width + 1)]
        points.append(sum(chunk) / len(chunk))
    low, high = min(points), max(points)
    span = high - low or 1.0
    return "".join(
        _BLOCKS[min(len(_BLOCKS) - 1, int((p - low) / span * len(_BLOCKS)))] for p in points
    )
