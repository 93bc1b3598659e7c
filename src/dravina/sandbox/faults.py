"""Seeded, reproducible fault injection for the sandbox.

Each operation draws from its own generator, seeded with the faults' seed
and the operation's name, and makes the same number of draws per request,
so a given sequence of requests meets the same faults in every run.
"""

from __future__ import annotations

import random
import threading
from dataclasses import dataclass, fields

__all__ = ["FaultDecision", "FaultPlan", "Faults"]

_RATES = (
    "error_rate",
    "drop_rate",
    "truncate_rate",
    "non_json_rate",
    "schema_rate",
    "malformed_rate",
)


@dataclass(frozen=True)
class Faults:
    """What goes wrong, and how often (every rate is a share in [0, 1]).

    - ``error_rate``: a 5xx answer, its status drawn from ``statuses``
      (503 answers DV_SERVICE_UNAVAILABLE with Retry-After, in seconds or as
      an HTTP date; the others DV_SERVER).
    - ``latency``: (min, max) seconds added before answering.
    - ``drop_rate``: the connection is closed without an answer.
    - ``truncate_rate``: a 200 answer whose JSON body is cut short.
    - ``non_json_rate``: a 502 answer with an HTML page, as a proxy sends.
    - ``schema_rate``: 502 DV_DATA_SCHEMA, the service's own check of its
      source data failing.
    - ``malformed_rate``: a 200 answer whose JSON does not match the
      operation's schema, for the client's own checks.
    - ``seed``: the generators' seed.

    The command-line form is ``Faults.parse``'s: comma-separated
    ``name=value`` pairs, e.g. ``error_rate=0.2,latency=0.01:0.05,drop_rate=0.01``
    (``latency`` as ``min:max`` or one number, ``statuses`` as ``502:503``).
    """

    error_rate: float = 0.0
    statuses: tuple[int, ...] = (500, 502, 503, 504)
    latency: tuple[float, float] = (0.0, 0.0)
    drop_rate: float = 0.0
    truncate_rate: float = 0.0
    non_json_rate: float = 0.0
    schema_rate: float = 0.0
    malformed_rate: float = 0.0
    seed: int = 0

    def __post_init__(self) -> None:
        for name in _RATES:
            value = getattr(self, name)
            if not 0.0 <= float(value) <= 1.0:
                raise ValueError(f"Faults.{name} phải nằm trong [0, 1], nhận được {value!r}.")
        low, high = self.latency
        if not 0.0 <= float(low) <= float(high):
            raise ValueError(
                f"Faults.latency phải là (min, max) với 0 <= min <= max, nhận được {self.latency!r}."
            )
        if not self.statuses or any(not 500 <= int(s) <= 599 for s in self.statuses):
            raise ValueError(f"Faults.statuses phải là các mã 5xx, nhận được {self.statuses!r}.")

    @property
    def active(self) -> bool:
        return any(getattr(self, name) for name in _RATES) or self.latency[1] > 0

    @classmethod
    def parse(cls, text: str | None) -> Faults:
        """Read the command-line form (see the class docstring); blank or "none" is no fault."""
        if text is None or text.strip().lower() in ("", "none", "off"):
            return cls()
        known = {f.name for f in fields(cls)}
        values: dict[str, object] = {}
        for item in text.split(","):
            if not item.strip():
                continue
            name, sep, raw = item.partition("=")
            name, raw = name.strip(), raw.strip()
            if not sep or name not in known:
                raise ValueError(
                    f"Không hiểu lỗi giả lập {item.strip()!r}; dùng tên=giá trị với tên thuộc "
                    f"{', '.join(sorted(known))}."
                )
            try:
                if name == "latency":
                    low, _, high = raw.partition(":")
                    values[name] = (float(low), float(high or low))
                elif name == "statuses":
                    values[name] = tuple(int(part) for part in raw.split(":"))
                elif name == "seed":
                    values[name] = int(raw)
                else:
                    values[name] = float(raw)
            except ValueError:
                raise ValueError(f"Giá trị không hợp lệ cho {name}: {raw!r}.") from None
        return cls(**values)  # type: ignore[arg-type]


@dataclass(frozen=True)
class FaultDecision:
    """The faults one request meets (all off: a normal answer)."""

    latency: float = 0.0
    drop: bool = False
    status: int | None = None
    non_json: bool = False
    schema: bool = False
    truncate: bool = False
    malformed: bool = False
    retry_after_as_date: bool = False


_NONE = FaultDecision()


class FaultPlan:
    """The faults of every operation, with one generator per operation."""

    def __init__(self, faults: Faults | dict[str, Faults] | None) -> None:
        self._lock = threading.Lock()
        self._default = Faults()
        self._per_op: dict[str, Faults] = {}
        self._rngs: dict[str, random.Random] = {}
        if isinstance(faults, Faults):
            self._default = faults
        elif faults is not None:
            for op, value in faults.items():
                if op == "*":
                    self._default = value
                else:
                    self._per_op[op] = value

    def set(self, faults: Faults | None, op: str | None = None) -> None:
        """Replace the faults of one operation, or of every operation (op None)."""
        value = faults if faults is not None else Faults()
        with self._lock:
            if op is None:
                self._default = value
                self._per_op.clear()
                self._rngs.clear()
            else:
                self._per_op[op] = value
                self._rngs.pop(op, None)

    def for_op(self, op: str) -> Faults:
        return self._per_op.get(op, self._default)

    def draw(self, op: str) -> FaultDecision:
        faults = self.for_op(op)
        if not faults.active:
            return _NONE
        with self._lock:
            rng = self._rngs.get(op)
            if rng is None:
                rng = self._rngs[op] = random.Random(f"{faults.seed}:{op}")
            u = [rng.random() for _ in range(9)]
        low, high = faults.latency
        return FaultDecision(
            latency=low + (high - low) * u[0],
            drop=u[1] < faults.drop_rate,
            status=faults.statuses[int(u[7] * len(faults.statuses))]
            if u[2] < faults.error_rate
            else None,
            non_json=u[3] < faults.non_json_rate,
            schema=u[4] < faults.schema_rate,
            truncate=u[5] < faults.truncate_rate,
            malformed=u[6] < faults.malformed_rate,
            retry_after_as_date=u[8] < 0.5,
        )
