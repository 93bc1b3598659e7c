import gc
import os
import sys

import pytest


def allocated_growth(fn, rounds: int, warmup: int = 200) -> int:
    """Memory blocks still allocated after `rounds` calls of fn (after a warm-up)."""
    for _ in range(warmup):
        fn()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.fixture
def assert_no_leak():
    """assert_no_leak(fn, rounds): fn called `rounds` times leaves allocations flat."""

    if os.environ.get("DRAVINA_SANITIZED"):
        pytest.skip("allocation counts are not meaningful under the sanitizer's allocator")

    def check(fn, rounds: int = 100_000, slack: int = 200) -> None:
        growth = allocated_growth(fn, rounds)
        assert growth < slack, f"{growth} blocks still allocated after {rounds} calls"

    return check


@pytest.fixture(autouse=True)
def _private_cache_dir(tmp_path_factory, monkeypatch):
    """Calendar and answer caches go to a scratch directory, never the user's."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path_factory.mktemp("cache")))
