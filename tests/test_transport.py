"""The aiohttp road (asyncio, no transport= of the user's) against a raw
loopback server: each answer the server can give, and what the engine makes
of it, with exactly the requests the engine meant to send."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import socket
import threading
import time
import zlib
from collections.abc import Callable, Iterator

import orjson
import pytest

import dravina
from dravina import exceptions as exc
from dravina._core import dispatch

CAP = 1 << 20
Reply = Callable[[str], bytes | None]


def answer(body: bytes, *head: str, status: str = "200 OK") -> bytes:
    lines = [f"HTTP/1.1 {status}", *head]
    if not any(h.lower().startswith("transfer-encoding") for h in head):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunked(body: bytes, size: int = 1 << 16) -> bytes:
    parts = [
        b"%x\r\n%s\r\n" % (len(body[i : i + size]), body[i : i + size])
        for i in range(0, len(body), size)
    ]
    return b"".join(parts) + b"0\r\n\r\n"


def bomb() -> bytes:
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return b"".join(packer.compress(b" " * (1 << 20)) for _ in range(64)) + packer.flush()


@pytest.fixture
def server() -> Iterator[Callable[[Reply], tuple[str, list[str], set[int]]]]:
    """serve(reply) -> (base_url, paths asked, the clients' ports): reply(path)
    gives the raw answer, None to drop the connection unanswered, b"" to
    never answer."""
    listeners: list[socket.socket] = []
    stop = threading.Event()

    def serve(reply: Reply) -> tuple[str, list[str], set[int]]:
        asked: list[str] = []
        ports: set[int] = set()
        listener = socket.create_server(("127.0.0.1", 0))
        listeners.append(listener)

        def connection(conn: socket.socket) -> None:
            with conn, contextlib.suppress(OSError):  # the client may hang up first
                buffer = b""
                while not stop.is_set():
                    while b"\r\n\r\n" not in buffer:
                        data = conn.recv(65536)
                        if not data:
                            return
                        buffer += data
                    head, _, buffer = buffer.partition(b"\r\n\r\n")
                    path = head.split(b" ", 2)[1].decode()
                    asked.append(path)
                    out = (
                        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
                        if "/handshake" in path
                        else reply(path)
                    )
                    if out is None:
                        return
                    if not out:
                        stop.wait(30)
                        return
                    conn.sendall(out)

        def accept() -> None:
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                ports.add(conn.getpeername()[1])
                threading.Thread(target=connection, args=(conn,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        return f"http://127.0.0.1:{listener.getsockname()[1]}/v1", asked, ports

    yield serve
    stop.set()
    for listener in listeners:
        listener.close()


def client(base: str, **settings: object) -> dravina.Client:
    settings = {
        "api_key": "k",
        "base_url": base,
        "max_retries": 0,
        "max_answer_bytes": CAP,
        **settings,
    }
    return dravina.client(**settings)  # type: ignore[arg-type]


def test_the_blocking_client_takes_the_aiohttp_road(server, monkeypatch):
    for name in (
        "http_proxy",
        "https_proxy",
        "all_proxy",
        "no_proxy",
    ):  # a proxy asks for httpx's road
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    body = orjson.dumps({"x": list(range(50))})
    base, asked, _ = server(lambda path: answer(gzip.compress(body), "Content-Encoding: gzip"))
    with client(base) as c:
        assert c.fetch("echo", q="a b,c") == {"x": list(range(50))}
        assert dispatch._get(c._token).engine._aio is not None
    assert asked == ["/v1/handshake", "/v1/echo?q=a%20b%2Cc"]


@pytest.mark.parametrize(
    "reply",
    [
        lambda path: answer(bomb(), "Content-Encoding: gzip"),
        lambda path: answer(
            chunked(bomb()), "Content-Encoding: gzip", "Transfer-Encoding: chunked"
        ),
        lambda path: answer(b" " * (CAP + 1)),
        lambda path: answer(chunked(b" " * (3 * CAP)), "Transfer-Encoding: chunked"),
    ],
    ids=["gzip bomb", "chunked gzip bomb", "declared too long", "chunked too long"],
)
def test_answers_past_max_answer_bytes_are_refused(server, reply):
    base, asked, _ = server(reply)
    with client(base) as c, pytest.raises(exc.AnswerTooLargeError, match="max_answer_bytes"):
        c.fetch("echo")
    assert asked == ["/v1/handshake", "/v1/echo"]


@pytest.mark.parametrize(
    ("reply", "error", "message"),
    [
        (lambda path: None, exc.APIConnectionError, "Không kết nối được"),
        (
            lambda path: answer(b"\x1f\x8b garbage", "Content-Encoding: gzip"),
            exc.APIConnectionError,
            "RemoteProtocolError",
        ),
        (
            lambda path: answer(b"{}", "Content-Encoding: br"),
            exc.APIConnectionError,
            "RemoteProtocolError",
        ),
        (lambda path: b"", exc.APITimeoutError, "không phản hồi trong 0.5 giây"),
    ],
    ids=["dropped", "garbled gzip", "unknown encoding", "never answers"],
)
def test_failures_are_typed_and_sent_once(server, reply, error, message):
    # aiohttp alone would send a dropped GET again, unseen: every attempt is the engine's
    base, asked, _ = server(reply)
    started = time.monotonic()
    with client(base, timeout=0.5) as c, pytest.raises(error, match=message):
        c.fetch("echo")
    assert asked == ["/v1/handshake", "/v1/echo"]
    assert time.monotonic() - started < 10


def test_redirects_are_not_followed(server):
    base, asked, _ = server(lambda path: answer(b"", "Location: /v1/elsewhere", status="302 Found"))
    with client(base) as c, pytest.raises(exc.DravinaError):
        c.fetch("echo")
    assert asked == ["/v1/handshake", "/v1/echo"]


def test_a_query_too_long_for_a_url_is_a_validation_error(server):
    base, asked, _ = server(lambda path: answer(b"{}"))
    with client(base) as c, pytest.raises(exc.ValidationError, match="quá dài"):
        c.fetch("echo", q="x" * 70_000)
    assert "/v1/echo" not in [p.split("?")[0] for p in asked]


def test_the_pool_holds_max_concurrency_connections(server):
    def slow(path: str) -> bytes:
        time.sleep(0.1)
        return answer(b"{}")

    base, asked, ports = server(slow)

    async def main() -> None:
        async with dravina.async_client(api_key="k", base_url=base, max_concurrency=2) as c:
            await asyncio.gather(*(c.call("echo", n=i) for i in range(6)))

    asyncio.run(main())
    assert len(asked) == 7  # the handshake and six calls, on two connections
    assert len(ports) == 2
