import math as math
import threading as threading
import time as time
from collections.abc import Awaitable, Callable, Mapping
from datetime import datetime as datetime
from datetime import timedelta as timedelta
from datetime import timezone as timezone
from typing import Any

from typing_extensions import disjoint_base

from dravina.exceptions import DailyQuotaExceededError as DailyQuotaExceededError
from dravina.exceptions import ThrottleError as ThrottleError

VN_TZ: timezone
RESET_EPOCH_THRESHOLD: float
WINDOW_SECONDS: float
MAX_CAPACITY: float
DEFAULT_CAPACITY: float
DEFAULT_MAX_WAIT: float
_MIN_HORIZON: float
_EXHAUSTED_RESET_FLOOR: float
_LIMIT_HEADER: str
_REMAINING_HEADER: str
_RESET_HEADER: str

def _as_float(raw: object) -> float | None: ...
def _duration_text(seconds: float) -> str: ...
def _header(headers: Any, name: str) -> str | None: ...
def parse_reset(raw: object, *, now: float) -> float | None: ...
def parse_resets_at(raw: object) -> float | None: ...

@disjoint_base
class TokenBucket:
    _clock: Callable[[], float]
    _sleep: Callable[[float], Awaitable[object]] | None
    _lock: threading.Lock
    _capacity: float
    _max_wait: float
    _known: bool
    _limit: float
    _remaining: float
    _tokens: float
    _reset_at: float
    _updated_at: float
    _pending_next_window: float
    def __init__(
        self,
        *,
        clock: Callable[[], float] | None = None,
        sleep: Callable[[float], Awaitable[object]] | None = None,
        capacity: float | None = None,
        max_wait: float = 60.0,
    ) -> None: ...
    def seed(self, limits: Mapping[str, Any]) -> None: ...
    def observe(self, headers: Any) -> None: ...
    @property
    def state(self) -> dict[str, float]: ...
    async def acquire(self, *, budget: float | None = None) -> None: ...
    def _apply(
        self, now: float, *, limit: float | None, remaining: float | None, reset_at: float | None
    ) -> None: ...
    def _advance(self, now: float) -> None: ...
    def _projected(self, now: float) -> tuple[float, float, float]: ...
    def _rate_at(self, now: float) -> float: ...
    def _reset_text(self) -> str: ...
    def _reserve(self, budget: float) -> float: ...
    def _reserve_next_window(self, now: float, budget: float) -> float: ...
    def _next_window_rate(self) -> float: ...
    def _pacing_error(self, wait: float, budget: float) -> ThrottleError: ...
    async def _sleep_for(self, seconds: float) -> None: ...
