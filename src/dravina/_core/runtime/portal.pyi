import atexit as atexit
import os as os
import threading as threading
from collections.abc import Callable, Coroutine
from contextlib import AbstractContextManager
from typing import Any, TypeVar

from anyio.from_thread import BlockingPortal
from anyio.from_thread import start_blocking_portal as start_blocking_portal

T = TypeVar("T")

class PortalClosedError(RuntimeError): ...

class Portal:
    __slots__ = ("_closed", "_cm", "_lock", "_pid", "_portal")
    _portal: BlockingPortal
    _cm: AbstractContextManager[BlockingPortal]
    _lock: threading.Lock
    _closed: bool
    _pid: int
    def __init__(self) -> None: ...
    def call(self, func: Callable[..., Coroutine[Any, Any, T]], /, *args: Any) -> T: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def _invalidate_after_fork(self) -> None: ...

def _close_open_portals() -> None: ...
def _invalidate_open_portals() -> None: ...
