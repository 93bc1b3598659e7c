"""A raw keep-alive HTTP/1.1 server on loopback replaying recorded sandbox answers.

    python benchmarks/_replay.py ANSWERS.json   # prints its base URL, serves until stdin closes

It parses no more of a request than its path, and writes a prebuilt answer
(the sandbox's status, headers and body for that path's operation), so that
the server side costs a few microseconds per request and is never what a
client benchmark measures. It runs in its own process (its own GIL).
``record`` makes ANSWERS.json from the in-process sandbox.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import threading
from typing import Any, ClassVar

_SKIP = {"content-length", "transfer-encoding", "connection", "date", "server"}


def record(sandbox: Any, api_key: str, paths: list[str]) -> dict[str, dict[str, Any]]:
    """The sandbox's answers to GET base_url/path for each path, as JSON-ready rows."""
    import httpx

    async def ask() -> dict[str, dict[str, Any]]:
        out: dict[str, dict[str, Any]] = {}
        transport = sandbox.transport()
        async with httpx.AsyncClient(transport=transport, base_url=sandbox.base_url + "/") as http:
            for path in paths:
                r = await http.get(path, headers={"X-API-Key": api_key, "X-API-Version": "1"})
                r.raise_for_status()
                headers = [(k, v) for k, v in r.headers.items() if k.lower() not in _SKIP]
                out[path.split("?")[0]] = {
                    "status": r.status_code,
                    "headers": headers,
                    "body": r.content.decode(),
                }
        return out

    return asyncio.run(ask())


def _prebuilt(answers: dict[str, dict[str, Any]]) -> dict[bytes, bytes]:
    built: dict[bytes, bytes] = {}
    for op, a in answers.items():
        body = a["body"].encode()
        head = f"HTTP/1.1 {a['status']} OK\r\n" + "".join(f"{k}: {v}\r\n" for k, v in a["headers"])
        head += f"Content-Length: {len(body)}\r\n\r\n"
        built[op.encode()] = head.encode() + body
    return built


class _Replay(asyncio.Protocol):
    answers: ClassVar[dict[bytes, bytes]] = {}

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport: asyncio.Transport = transport  # type: ignore[assignment]
        self.buffer = b""

    def data_received(self, data: bytes) -> None:
        buf = self.buffer + data
        out = []
        while True:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            line = buf[: buf.find(b"\r\n")]
            path = line.split(b" ", 2)[1].split(b"?", 1)[0]
            op = path.rsplit(b"/", 1)[-1]
            out.append(
                self.answers.get(op) or b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
            )
            buf = buf[end + 4 :]
        self.buffer = buf
        if out:
            self.transport.write(b"".join(out))


async def _serve(answers: dict[str, dict[str, Any]]) -> None:
    _Replay.answers = _prebuilt(answers)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(_Replay, "127.0.0.1", 0, backlog=256)
    port = server.sockets[0].getsockname()[1]
    print(f"http://127.0.0.1:{port}/v1", flush=True)
    stop = asyncio.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(stop.set)),
                     daemon=True).start()  # fmt: skip
    await stop.wait()
    server.close()


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        recorded = json.load(f)
    os.nice(0)
    asyncio.run(_serve(recorded))
