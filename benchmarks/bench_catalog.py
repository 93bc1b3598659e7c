"""Error catalog: build and build_symbol_error against the same logic in
plain Python, constructing the same exception classes.

    python benchmarks/bench_catalog.py [--quick] [--check] [--json PATH]
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor
from _report import Report, agree, pair

from dravina import exceptions as exc
from dravina._core.errors import catalog
from dravina._core.transport.retry import parse_retry_after

# ---------------------------------------------------------------- the same logic in plain Python

CODE_TO_CLASS = dict(catalog.CODE_TO_CLASS)
STATUS_FALLBACK = dict(catalog.STATUS_FALLBACK)


def py_kwargs_for(klass, detail):
    if not isinstance(detail, dict):
        return {}
    if klass is exc.ThrottleError:
        ra = detail.get("retry_after")
        return {"retry_after": float(ra)} if ra is not None else {}
    if klass is exc.DailyQuotaExceededError:
        return {"resets_at": detail.get("resets_at")}
    if issubclass(klass, exc.TierError):
        return {
            "account_type": detail.get("account_type"),
            "required_tier": detail.get("required_tier"),
        }
    if klass is exc.InvalidDateRangeError:
        md = detail.get("max_days")
        return {"max_days": int(md)} if md is not None else {}
    return {}


def py_fallback_message(status, body):
    if isinstance(body, str) and body.strip():
        return f"Server trả về HTTP {status}: {body.strip()[:200]}"
    return f"Server trả về HTTP {status} không kèm thông tin lỗi."


def py_build(*, status, body, request_id=None, retry_after_header=None):
    err = body.get("error") if isinstance(body, dict) else None
    if not isinstance(err, dict):
        err = {}
    code = err.get("code")
    message = err.get("message")
    detail = err.get("detail")
    doc_url = err.get("doc_url")
    rid = err.get("request_id") or request_id
    klass = CODE_TO_CLASS.get(code) if code else None
    if klass is None:
        klass = STATUS_FALLBACK.get(status, exc.ServerError)
    if not message:
        message = py_fallback_message(status, body)
    extras = py_kwargs_for(klass, detail)
    if klass is exc.ThrottleError and "retry_after" not in extras:
        ra = parse_retry_after(retry_after_header)
        if ra is not None:
            extras["retry_after"] = ra
    return klass(
        message,
        code=code,
        request_id=rid,
        status_code=status,
        detail=detail,
        doc_url=doc_url,
        **extras,
    )


def py_build_symbol_error(symbol, entry):
    if not isinstance(entry, dict):
        return exc.InvalidSymbolError(f"{symbol}: {entry}")
    code = entry.get("code")
    klass = (CODE_TO_CLASS.get(code) if code else None) or exc.InvalidSymbolError
    message = entry.get("message") or f"{symbol}: không lấy được dữ liệu."
    detail = entry.get("detail")
    return klass(message, code=code, detail=detail, **py_kwargs_for(klass, detail))


# ---------------------------------------------------------------- measurements

BODIES = {
    "validation, with detail": (
        400,
        {
            "error": {
                "code": "DV_VALIDATION_SYMBOL",
                "message": "Mã không hợp lệ: XYZ",
                "detail": {"symbol": "XYZ"},
                "request_id": "req-7f3a",
                "doc_url": "https://docs.example/errors#symbol",
            }
        },
        None,
    ),
    "rate limit + Retry-After": (
        429,
        {
            "error": {
                "code": "DV_QUOTA_RATE",
                "message": "Quá nhiều yêu cầu",
                "detail": {"limit": 60},
                "request_id": "req-7f3b",
            }
        },
        "12",
    ),
    "tier, extras": (
        403,
        {
            "error": {
                "code": "DV_TIER_DATASET",
                "message": "Gói không gồm dữ liệu này",
                "detail": {"account_type": "free", "required_tier": "pro"},
                "request_id": "req-7f3c",
            }
        },
        None,
    ),
    "no body (fallback text)": (503, None, None),
}


def _exception_key(e: BaseException) -> tuple[object, ...]:
    """What a caller can see of an error: its class, text and attributes."""
    return type(e), str(e), sorted(vars(e).items())


def main() -> int:
    report = Report.from_argv("dravina._core.errors.catalog")
    env = {"build": catalog.build, "py_build": py_build, "build_symbol_error": catalog.build_symbol_error,
           "py_build_symbol_error": py_build_symbol_error,
           "entry": {"code": "DV_DATA_EMPTY", "message": "Không có dữ liệu", "detail": None}}  # fmt: skip
    call = "(status=status, body=body, request_id='local', retry_after_header=header)"
    agree(
        "build",
        [
            (
                name,
                lambda b=b: catalog.build(
                    **dict(zip(("status", "body", "retry_after_header"), b)), request_id="local"
                ),
                lambda b=b: py_build(
                    **dict(zip(("status", "body", "retry_after_header"), b)), request_id="local"
                ),
            )
            for name, b in BODIES.items()
        ],
        key=_exception_key,
    )
    agree(
        "build_symbol_error",
        [
            (
                repr(e),
                lambda e=e: catalog.build_symbol_error("HPG", e),
                lambda e=e: py_build_symbol_error("HPG", e),
            )
            for e in (
                env["entry"],
                "mất kết nối",
                {
                    "code": "DV_TIER_DATASET",
                    "detail": {"account_type": "free", "required_tier": "pro"},
                },
            )
        ],
        key=_exception_key,
    )
    for name, (status, body, header) in BODIES.items():
        env.update(status=status, body=body, header=header)
        report.speedup(
            f"build(...), {name}",
            pair("build" + call, "py_build" + call, env, 50_000),
            ">= 3",
            "Python",
        )
    report.speedup("build_symbol_error('HPG', entry)",
                   pair("build_symbol_error('HPG', entry)", "py_build_symbol_error('HPG', entry)", env, 50_000), ">= 3",
                   "Python")  # fmt: skip

    # The builder logic alone, informative: every table row points at a class
    # whose __init__ is a no-op extension function, so both sides build the
    # same trivial object. Raw ratios, nothing subtracted.
    f = floor.load()
    stand_in = type("StandIn", (), {"__init__": f.fastkw})
    saved = (
        dict(catalog.CODE_TO_CLASS),
        dict(catalog.STATUS_FALLBACK),
        dict(CODE_TO_CLASS),
        dict(STATUS_FALLBACK),
    )
    tables = (catalog.CODE_TO_CLASS, catalog.STATUS_FALLBACK, CODE_TO_CLASS, STATUS_FALLBACK)
    for table in tables:
        for key, klass in table.items():
            if klass not in (
                exc.ThrottleError,
                exc.DailyQuotaExceededError,
                exc.InvalidDateRangeError,
            ) and not issubclass(klass, exc.TierError):
                table[key] = stand_in
    try:
        for name in ("validation, with detail", "no body (fallback text)"):
            status, body, header = BODIES[name]
            env.update(status=status, body=body, header=header)
            report.speedup(f"build(...) logic only, {name}", pair("build" + call, "py_build" + call, env, 50_000),
                           "", "Python, no-op classes")  # fmt: skip
    finally:
        for table, old in zip(tables, saved, strict=True):
            table.update(old)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
