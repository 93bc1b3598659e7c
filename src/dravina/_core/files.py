"""The files the library writes, and the waits of its shared stores.

Every file is private to its user (0600, in 0700 folders the library makes),
opened without following a symbolic link at its last component, and refused
when it is not a regular file of this user with a single name. Shared-store
I/O (SQLite, the quota file's lock, Redis) runs on a worker thread, never on
the event loop's, and waits at most the time it is given.
"""

from __future__ import annotations

import functools
import os
import stat
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any, TypeVar

import anyio
import anyio.to_thread

from dravina.exceptions import ConfigurationError

__all__ = [
    "StoreStalled",
    "check_private",
    "offload",
    "open_private",
    "read_private",
    "write_private",
]

T = TypeVar("T")

_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


class StoreStalled(TimeoutError):
    """A shared store did not answer in the time it was given (an ``OSError``,
    so every store counts it as unreachable and falls back)."""


def _shown(path: Any) -> str:
    # Paths are user input: quoted, so a control character cannot forge a line.
    return repr(str(path))


def check_private(fd: int, path: Path, setting: str) -> None:
    """Refuse a file that is not a regular file owned by this user with one
    name, or that others may write; make one others may read private."""
    info = os.fstat(fd)
    problem = None
    if not stat.S_ISREG(info.st_mode):
        problem = "không phải tệp thường"
    elif hasattr(os, "geteuid") and info.st_uid != os.geteuid():
        problem = "thuộc về người dùng khác"
    elif info.st_nlink != 1:
        problem = "có nhiều tên (liên kết cứng)"
    elif info.st_mode & 0o022:
        problem = "người khác có quyền ghi"
    if problem is not None:
        raise ConfigurationError(
            f"Tệp {_shown(path)} của `{setting}` {problem}; dravina không dùng nó. "
            f"Hãy xóa tệp đó hoặc chọn một đường dẫn khác cho `{setting}`."
        )
    if info.st_mode & 0o077:
        os.fchmod(fd, 0o600)


def open_private(path: Path, setting: str, flags: int = os.O_RDWR | os.O_CREAT) -> int:
    """A descriptor of ``path``, created 0600 in a 0700 folder when missing;
    never through a symbolic link. Any failure is a ConfigurationError naming
    the setting (no descriptor is left open)."""
    fd = -1
    try:
        path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        fd = os.open(path, flags | _NOFOLLOW | _CLOEXEC, 0o600)
        check_private(fd, path, setting)
        return fd
    except ConfigurationError:
        if fd >= 0:
            os.close(fd)
        raise
    except (OSError, ValueError) as exc:
        if fd >= 0:
            os.close(fd)
        raise ConfigurationError(
            f"Không mở được tệp {_shown(path)} của `{setting}` ({type(exc).__name__}"
            f"{': liên kết tượng trưng' if getattr(exc, 'errno', None) == 40 else ''}). "
            f"Hãy chọn một đường dẫn khác cho `{setting}`."
        ) from exc


def write_private(path: Path, data: bytes) -> None:
    """Replace ``path`` whole (a private temporary file renamed into place)."""
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    fd, name = tempfile.mkstemp(dir=str(path.parent), prefix=".dravina-", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(data)
        os.replace(name, path)
    except BaseException:
        try:
            os.unlink(name)
        except OSError:
            pass
        raise


def read_private(path: Path, limit: int = 16 << 20) -> bytes | None:
    """The bytes of ``path`` when it is a private regular file of this user
    (read without following a link); None when missing or not trustworthy."""
    try:
        fd = os.open(path, os.O_RDONLY | _NOFOLLOW | _CLOEXEC)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_mode & 0o022 or info.st_size > limit:
            return None
        if hasattr(os, "geteuid") and info.st_uid != os.geteuid():
            return None
        with os.fdopen(os.dup(fd), "rb") as fh:
            return fh.read(limit + 1)[:limit]
    except OSError:
        return None
    finally:
        os.close(fd)


async def offload(fn: Callable[..., T], *args: Any, limit: float) -> T:
    """``fn(*args)`` on a worker thread, waited for at most ``limit`` seconds
    (then :class:`StoreStalled`; the thread finishes on its own, bounded by
    the store's own timeout). Works under every anyio backend."""
    if limit <= 0:
        raise StoreStalled("no time left for the shared store")
    try:
        with anyio.fail_after(limit):
            return await anyio.to_thread.run_sync(
                functools.partial(fn, *args), abandon_on_cancel=True
            )
    except TimeoutError as exc:
        if isinstance(exc, StoreStalled):
            raise
        raise StoreStalled(f"the shared store did not answer in {limit:.3g}s") from None
