import random as random
import time as time
from dataclasses import dataclass
from email.utils import parsedate_to_datetime as parsedate_to_datetime
from typing import Protocol, type_check_only

@type_check_only
class _Uniform(Protocol):
    def uniform(self, a: float, b: float, /) -> float: ...

BASE_BACKOFF: float
MAX_BACKOFF: float
RETRYABLE_STATUS: frozenset[int]
FATAL_STATUS: frozenset[int]

def parse_retry_after(value: str | None, *, now: float | None = None) -> float | None: ...
def backoff_delay(attempt: int, *, rng: _Uniform | None = None) -> float: ...
def decide(
    *,
    attempt: int,
    max_retries: int,
    status: int | None,
    retry_after: str | None = None,
    remaining_budget: float,
    is_transport_error: bool = False,
    rng: _Uniform | None = None,
) -> RetryDecision: ...

@dataclass(frozen=True, slots=True)
class RetryDecision:
    retry: bool
    delay: float = 0.0
    reason: str = ""

@dataclass(slots=True)
class CircuitBreaker:
    threshold: int = 5
    reset_after: float = 10.0
    _consecutive_failures: int = 0
    _opened_at: float | None = None
    def record_success(self) -> None: ...
    def record_failure(self, *, now: float) -> None: ...
    def is_open(self, *, now: float) -> bool: ...
