"""The sandbox on loopback: uvicorn in a background thread, for tests and tries."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import uvicorn
from uvicorn.protocols.http.h11_impl import H11Protocol

from dravina.sandbox.accounts import DEMO_API_KEY
from dravina.sandbox.app import Sandbox

__all__ = ["LiveServer", "serve"]

_START_TIMEOUT = 10.0
#: The largest request head (request line and headers) read, in bytes.
MAX_HEAD_BYTES = 32 * 1024
#: Seconds a connection may take to send a whole request head (from its first
#: byte, or from the end of the previous answer); then it is closed.
HEAD_TIMEOUT = 10.0


class _BoundedH11(H11Protocol):
    """HTTP/1.1 whose request heads are bounded in size (``MAX_HEAD_BYTES``,
    then 400) and in time: a connection that sends part of a request and
    stalls, or opens and sends nothing, is closed after ``head_timeout``.
    Idle keep-alive connections close after uvicorn's own keep-alive timeout."""

    head_timeout = HEAD_TIMEOUT
    _head_timer: Any = None

    def connection_made(self, transport: Any) -> None:
        super().connection_made(transport)
        self._arm()

    def data_received(self, data: bytes) -> None:
        super().data_received(data)
        if self.cycle is not None and not self.cycle.response_complete:
            self._disarm()  # the head is in: the request is being answered
        else:
            self._arm()

    def on_response_complete(self) -> None:
        self._disarm()
        super().on_response_complete()

    def connection_lost(self, exc: Exception | None) -> None:
        self._disarm()
        super().connection_lost(exc)

    def _arm(self) -> None:
        if self._head_timer is None:
            self._head_timer = self.loop.call_later(self.head_timeout, self._head_expired)

    def _disarm(self) -> None:
        if self._head_timer is not None:
            self._head_timer.cancel()
            self._head_timer = None

    def _head_expired(self) -> None:
        self._head_timer = None
        if not self.transport.is_closing() and (self.cycle is None or self.cycle.response_complete):
            self.transport.close()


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
    sandbox: Sandbox | None = None,
    *,
    host: str = "127.0.0.1",
    port: int = 0,
    head_timeout: float = HEAD_TIMEOUT,
    **sandbox_kwargs: Any,
) -> Iterator[LiveServer]:
    """Run ``sandbox`` (or a new ``Sandbox(**sandbox_kwargs)``) on ``host:port``.

    Request heads are bounded: ``MAX_HEAD_BYTES`` of request line and
    headers, sent within ``head_timeout`` seconds, else the connection is
    refused (400) or closed; idle keep-alive connections close after 5 s.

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
        http=type("BoundedH11", (_BoundedH11,), {"head_timeout": float(head_timeout)}),
        h11_max_incomplete_event_size=MAX_HEAD_BYTES,
        timeout_keep_alive=5,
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
        yield LiveServer(
            f"http://{shown}:{actual_port}/v1", DEMO_API_KEY, sandbox, host, actual_port
        )
    finally:
        server.should_exit = True
        thread.join(_START_TIMEOUT)
