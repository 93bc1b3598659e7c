from typing import Any

from dravina import exceptions as exc

CODE_TO_CLASS: dict[str, type[exc.DravinaError]]
STATUS_FALLBACK: dict[int, type[exc.DravinaError]]

def build(
    *,
    status: int,
    body: object,
    request_id: str | None = None,
    retry_after_header: str | None = None,
) -> exc.DravinaError: ...
def build_symbol_error(symbol: str, entry: object) -> exc.DravinaError: ...
def _kwargs_for(klass: type, detail: object) -> dict[str, Any]: ...
def _fallback_message(status: int, body: object) -> str: ...
