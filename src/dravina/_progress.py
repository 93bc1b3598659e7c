"""Progress reporting for long many-symbol calls (opt-in, never by default)."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

#: ``False`` (no report), ``True`` (a tqdm bar on stderr), or a callable
#: ``(done, total)`` called as groups of symbols complete.
Progress = bool | Callable[[int, int], None]
OnProgress = Callable[[int, int], None]


def check(progress: object) -> None:
    """Refuse a wrong ``progress`` argument before any request is made."""
    if progress is True:
        _tqdm()  # a missing tqdm is said before any request, not after the first
        return
    if isinstance(progress, bool) or callable(progress):
        return
    raise TypeError(
        "`progress` phải là True/False hoặc một hàm (done, total), "
        f"nhận được {type(progress).__name__}."
    )


def _tqdm() -> Any:
    try:
        from tqdm.auto import tqdm
    except ImportError as exc:
        raise ImportError(
            'progress=True cần thư viện tqdm: pip install "dravina[progress]" '
            "(hoặc truyền một hàm (done, total) của bạn)."
        ) from exc
    return tqdm


@contextmanager
def reporter(progress: Progress, desc: str) -> Iterator[OnProgress | None]:
    """The engine's ``on_progress`` callback for ``progress``, or ``None``.

    The callback runs on the engine's loop thread; tqdm bars may be updated
    from any thread.
    """
    if progress is False:
        yield None
        return
    if progress is not True:
        yield progress
        return
    bar = _tqdm()(total=None, desc=desc, unit=" nhóm", leave=False)

    def update(done: int, total: int) -> None:
        if bar.total != total:
            bar.total = total
            bar.refresh()
        if done > bar.n:
            bar.update(done - bar.n)
        bar.set_postfix_str("")

    def on_wait(seconds: float, reason: str) -> None:
        # A long pacing wait: say so on the bar instead of looking stuck.
        what = "hạn mức ngày" if reason == "quota" else "giới hạn tốc độ"
        bar.set_postfix_str(f"chờ {seconds:,.0f}s ({what})")

    update.on_wait = on_wait  # type: ignore[attr-defined]

    try:
        yield update
    finally:
        bar.close()
