"""The sandbox on loopback: uvicorn in a background thread, for tests and tries."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import uvicorn

from dravina.sandbox.accounts import DEMO_API_KEY
from dravina.sandbox.app import Sandbox

__all__ = ["LiveServer", "serve"]

_START_TIMEOUT = 10.0


@dataclass(frozen=True)
class LiveServer:
    """A running loopback sandbox."""

    base_url: str
    api_key: str
    sandbox: Sandbox
    host: str
    port: int


@contextmanager
def serve(
    sandbox: Sandbox | None = None, *, host: str = "127.0.0.1", port: int = 0, **sandbox_kwargs: Any
) -> Iterator[LiveServer]:
    """Run ``sandbox`` (or a new ``Sandbox(**sandbox_kwargs)``) on ``host:port``.

    Port 0 takes a free port. The server is listening when the block starts
    and is stopped, its thread joined and its socket closed, when it ends.
    Only loopback is the default; another host must be asked for explicitly.
    """
    if sandbox is None:
        sandbox = Sandbox(**sandbox_kwargs)
    elif sandbox_kwargs:
        raise TypeError("serve() nhận một Sandbox hoặc các tham số để tạo nó, không nhận cả hai.")
    config = uvicorn.Config(
        sandbox,
        host=host,
        port=port,
        log_level="warning",
        access_log=False,  # quiet, and nothing of a request ever reaches a log
        lifespan="off",
        server_header=False,
    )
    server = uvicorn.Server(config)

    def run() -> None:
        try:
            server.run()
        except SystemExit:  # uvicorn's answer to a failed bind; reported below
            pass

    thread = threading.Thread(target=run, name="dravina-sandbox", daemon=True)
    thread.start()
    deadline = time.monotonic() + _START_TIMEOUT
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            server.should_exit = True
            thread.join(_START_TIMEOUT)
            raise RuntimeError(f"Không khởi động được máy chủ thử nghiệm trên {host}:{port}.")
        time.sleep(0.005)
    bound = server.servers[0].sockets[0].getsockname()
    actual_port = int(bound[1])
    shown = f"[{host}]" if ":" in host else host
    try:
        yield LiveServer(f"http://{shown}:{actual_port}/v1", DEMO_API_KEY, sandbox, host, actual_port)
    finally:
        server.should_exit = True
        thread.join(_START_TIMEOUT)
