"""The fault soak of tools/soak.py, as a slow test: 8 callers against a
sandbox with 5xx, drops, truncated and malformed answers, Redis frozen in
the middle. Nothing wrong, untyped, late, invalid or leaked."""

import importlib.util
import shutil
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow


def load_soak():
    path = Path(__file__).resolve().parent.parent / "tools" / "soak.py"
    spec = importlib.util.spec_from_file_location("dravina_soak", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the pacer's one warning when Redis freezes
def test_fault_soak():
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed (Debian package redis-server; CI installs it)")
    soak = load_soak()
    result = soak.run(callers=8, calls=25)
    # The breaker may open during the run: for its 10 s every call whose 5 s
    # deadline cannot wait for the reopening fails at once, typed (counted
    # above), so how many calls are answered depends on the interleaving.
    assert result["answers"] >= result["calls"] // 5, result
    assert not soak.failed(result), result
