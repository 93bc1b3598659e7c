"""Error catalog: build and build_symbol_error against the same logic in
plain Python, constructing the same exception classes.

    python benchmarks/bench_catalog.py
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor  # noqa: E402

from dravina import exceptions as exc  # noqa: E402
from dravina._core.errors import catalog  # noqa: E402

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
        return {"account_type": detail.get("account_type"), "required_tier": detail.get("required_tier")}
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
        from dravina._core.transport.retry import parse_retry_after

        ra = parse_retry_after(retry_after_header)
        if ra is not None:
            extras["retry_after"] = ra
    return klass(message, code=code, request_id=rid, status_code=status, detail=detail, doc_url=doc_url, **extras)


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
    "validation, with detail": (400, {"error": {"code": "DV_VALIDATION_SYMBOL", "message": "Mã không hợp lệ: XYZ",
                                                "detail": {"symbol": "XYZ"}, "request_id": "req-7f3a",
                                                "doc_url": "https://docs.example/errors#symbol"}}, None),
    "rate limit + Retry-After": (429, {"error": {"code": "DV_QUOTA_RATE", "message": "Quá nhiều yêu cầu",
                                                 "detail": {"limit": 60}, "request_id": "req-7f3b"}}, "12"),
    "tier, extras": (403, {"error": {"code": "DV_TIER_DATASET", "message": "Gói không gồm dữ liệu này",
                                     "detail": {"account_type": "free", "required_tier": "pro"},
                                     "request_id": "req-7f3c"}}, None),
    "no body (fallback text)": (503, None, None),
}


def paired(a, b, number=20_000, rounds=7):
    """Best per-call seconds of a and of b, measured in alternation so that a
    change in machine load hits both alike."""
    best_a = best_b = float("inf")
    for _ in range(rounds):
        best_a = min(best_a, floor.best_of(a, number=number, repeat=1))
        best_b = min(best_b, floor.best_of(b, number=number, repeat=1))
    return best_a, best_b


def main() -> None:
    best = floor.best_of
    print("build (typical error bodies; target: each >= 3x the plain Python)")
    for name, (status, body, header) in BODIES.items():
        t_c, t_py = paired(
            lambda: catalog.build(status=status, body=body, request_id="local", retry_after_header=header),
            lambda: py_build(status=status, body=body, request_id="local", retry_after_header=header))
        print(f"  {name + ':':30}{t_c * 1e9:7.1f} ns  Python {t_py * 1e9:7.1f} ns  speed-up {t_py / t_c:.2f}x")
    entry = {"code": "DV_DATA_EMPTY", "message": "Không có dữ liệu", "detail": None}
    t_c, t_py = paired(lambda: catalog.build_symbol_error("HPG", entry), lambda: py_build_symbol_error("HPG", entry))
    print(f"  {'build_symbol_error:':30}{t_c * 1e9:7.1f} ns  Python {t_py * 1e9:7.1f} ns  speed-up {t_py / t_c:.2f}x")
    t_class = best(lambda: exc.InvalidSymbolError("m", code="DV_VALIDATION_SYMBOL", request_id="r", status_code=400,
                                                  detail={}, doc_url=None))
    print(f"  (constructing the exception alone: {t_class * 1e9:.1f} ns, paid by both sides)")

    # The same bodies with the exception construction taken out of the way:
    # every table row points at a class whose __init__ is a no-op extension
    # function, so what is left is the builder logic and the call itself.
    f = floor.load()
    stand_in = type("StandIn", (), {"__init__": f.fastkw})
    saved = dict(catalog.CODE_TO_CLASS), dict(catalog.STATUS_FALLBACK)
    for table in (catalog.CODE_TO_CLASS, catalog.STATUS_FALLBACK, CODE_TO_CLASS, STATUS_FALLBACK):
        for key, klass in table.items():
            if klass not in (exc.ThrottleError, exc.DailyQuotaExceededError, exc.InvalidDateRangeError) and \
                    not issubclass(klass, exc.TierError):
                table[key] = stand_in
    t_new = best(lambda: stand_in("m", code=None, request_id=None, status_code=400, detail=None, doc_url=None))
    print(f"build logic only (classes replaced by a no-op stand-in costing {t_new * 1e9:.1f} ns):")
    for name in ("validation, with detail", "no body (fallback text)"):
        status, body, header = BODIES[name]
        t_c, t_py = paired(
            lambda: catalog.build(status=status, body=body, request_id="local", retry_after_header=header),
            lambda: py_build(status=status, body=body, request_id="local", retry_after_header=header))
        print(f"  {name + ':':30}{t_c * 1e9:7.1f} ns  Python {t_py * 1e9:7.1f} ns  speed-up {t_py / t_c:.2f}x  "
              f"(less the stand-in: {(t_py - t_new) / (t_c - t_new):.2f}x)")
    catalog.CODE_TO_CLASS.update(saved[0])
    catalog.STATUS_FALLBACK.update(saved[1])


if __name__ == "__main__":
    main()
