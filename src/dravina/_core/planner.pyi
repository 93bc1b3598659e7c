import asyncio as asyncio
from collections.abc import Iterable as Iterable
from collections.abc import Sequence as Sequence
from typing import Any as Any

from dravina.exceptions import ValidationError as ValidationError

_FALLBACK_CHUNK: int
_KEY_EXAMPLES: dict[str, tuple[str, str]]

def normalize_symbols(
    value: str | Iterable[Any], *, name: str = "symbols", limit: float | None = None
) -> list[str]: ...
def chunk(symbols: list[str], size: float | None) -> list[list[str]]: ...
async def gather_pages(
    engine: Any, op_id: str, *, symbols: list[str], params: dict[str, Any], key: str = "symbols"
) -> list[Any]: ...
def op_path(op_id: str) -> str: ...
