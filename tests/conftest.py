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


def _free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """A throw-away redis-server on loopback, no persistence; stop/start keep the port."""

    def __init__(self, binary: str) -> None:
        self.binary = binary
        self.port = _free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.process = None

    def start(self) -> None:
        import socket
        import subprocess
        import time

        self.process = subprocess.Popen(
            [
                self.binary,
                "--port",
                str(self.port),
                "--bind",
                "127.0.0.1",
                "--save",
                "",
                "--appendonly",
                "no",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            self.process.wait(10)
            self.process = None


@pytest.fixture(scope="session")
def redis_server():
    import shutil

    binary = shutil.which("redis-server")
    if binary is None:
        pytest.skip("redis-server is not installed (Debian package redis-server; CI installs it)")
    pytest.importorskip("redis", reason="the redis package is not installed")
    server = RedisServer(binary)
    server.start()
    yield server
    server.stop()
