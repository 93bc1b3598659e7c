"""The sandbox's ASGI application: the data service's protocol on generated data.

See the package docstring for the error table and docs/protocol.md for the
wire format. Handlers are synchronous and never await, so requests overlap
(and count against ``max_concurrency``) only while injected latency runs.
"""

from __future__ import annotations

import json
import re
import secrets
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import date, datetime
from email.utils import formatdate
from typing import Any

import anyio
import anyio.lowlevel
import httpx
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route, Router
from starlette.types import Receive, Scope, Send

from dravina.sandbox._universe import INDICES, INDUSTRIES, LISTINGS, VN30
from dravina.sandbox.accounts import (
    DEFAULT_KEYS,
    Account,
    Admission,
    Ledger,
    lowest_tier_with,
)
from dravina.sandbox.faults import FaultDecision, FaultPlan, Faults
from dravina.sandbox.market import DEFAULT_YEARS, VN_TZ, Market

__all__ = ["API_VERSION", "ERRORS", "SERVER_VERSION", "Sandbox"]

SERVER_VERSION = "1.0.0"
API_VERSION = 1
_PREFIX = "/v1"
_IN_PROCESS_BASE = "http://sandbox.local"
_MAX_QUERY = 8192
_SYMBOL_RE = re.compile(r"[A-Z0-9]{2,12}")
_DATE_RE = re.compile(r"\d{4}-\d{2}-\d{2}")
_ICB_RE = re.compile(r"\d{4}")
_VERSION_RE = re.compile(r"\s*(\d+)(?:\.(\d+))?(?:\.(\d+))?")
# history's price adjustments: none, share events only, every action (cash reinvested).
_ADJUSTMENTS = ("none", "split", "total")
_METHODS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]

# code -> (HTTP status, what provokes it). The package docstring shows the
# same table; a test keeps the two in step.
ERRORS: dict[str, tuple[int, str]] = {
    "DV_CONFIG": (404, "a path outside the API prefix /v1 (a misconfigured base URL)"),
    "DV_AUTH": (401, "no X-API-Key header"),
    "DV_AUTH_INVALID_KEY": (401, "a key the sandbox does not know"),
    "DV_AUTH_KEY_EXPIRED": (401, "EXPIRED_KEY_API_KEY"),
    "DV_AUTH_ACCOUNT_EXPIRED": (403, "EXPIRED_ACCOUNT_API_KEY"),
    "DV_AUTH_ACCOUNT_INACTIVE": (403, "INACTIVE_API_KEY"),
    "DV_TIER": (403, "history with interval 1W or 1M on the free tier"),
    "DV_TIER_DATASET": (403, "intraday on the free tier"),
    "DV_TIER_SYMBOL": (
        403,
        "an HNX or UPCoM code on the free tier (per symbol in many-symbol answers)",
    ),
    "DV_QUOTA": (429, "more requests in flight than max_concurrency (with injected latency)"),
    "DV_QUOTA_RATE": (429, "more requests than the rate window allows (Retry-After in seconds)"),
    "DV_QUOTA_DAILY": (
        429,
        "the day's quota spent (Retry-After as an HTTP date; detail resets_at)",
    ),
    "DV_VALIDATION": (
        400,
        "unknown operation (404) or parameter, missing parameter, too many symbols, bad value",
    ),
    "DV_VALIDATION_SYMBOL": (
        400,
        "an unknown or malformed code (per symbol in many-symbol answers)",
    ),
    "DV_VALIDATION_DATE_RANGE": (
        400,
        "a malformed date, start after end, a range longer than the tier allows",
    ),
    "DV_VALIDATION_INTERVAL": (400, "an interval other than 1D, 1W, 1M"),
    "DV_VALIDATION_INTERVAL_AMBIGUOUS": (
        400,
        "a lower-case interval such as 1m (minute or month?)",
    ),
    "DV_VALIDATION_COMPANY_TYPE": (422, "company or intraday for an index code"),
    "DV_DATA_EMPTY": (
        404,
        "a range or date without a trading session, an ICB code without companies",
    ),
    "DV_DATA_SCHEMA": (502, "Faults(schema_rate=...)"),
    "DV_SERVER": (500, "Faults(error_rate=..., statuses=(500, 502, 504)); any internal failure"),
    "DV_SERVICE_UNAVAILABLE": (
        503,
        "Faults(error_rate=..., statuses=(503,)); Retry-After in seconds or an HTTP date",
    ),
    "DV_VERSION_UPGRADE_REQUIRED": (426, "X-Client-Version older than min_client_version"),
    "DV_VERSION_API_INCOMPATIBLE": (400, "X-API-Version other than 1"),
}

_OP_DATASET = {
    "handshake": None,
    "listing": "reference",
    "indices": "reference",
    "industries": "reference",
    "industry": "reference",
    "company": "reference",
    "calendar": "reference",
    "quotes": "quotes",
    "history": "history",
    "intraday": "intraday",
    "corporate_actions": "history",
}

_OP_PARAMS: dict[str, tuple[str, ...]] = {
    "handshake": (),
    "listing": ("exchange",),
    "indices": (),
    "industries": (),
    "industry": ("icb",),
    "company": ("symbol",),
    "calendar": ("start_year", "end_year"),
    "quotes": ("symbols",),
    "history": ("symbols", "start", "end", "interval", "adjust"),
    "intraday": ("symbol", "date"),
    "corporate_actions": ("symbols", "start", "end"),
}


class _Refusal(Exception):
    """A request-level error answer."""

    def __init__(
        self,
        status: int,
        code: str,
        message: str,
        detail: Any = None,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message
        self.detail = detail
        self.headers = dict(headers or {})


class _Dropped(Exception):
    """Close the connection without an answer."""


@dataclass(frozen=True)
class _Call:
    """One admitted request, as the operation handlers see it."""

    op: str
    params: dict[str, str]
    account: Account
    now: float
    admission: Admission

    @property
    def local_now(self) -> datetime:
        return datetime.fromtimestamp(self.now, VN_TZ)


def _version_tuple(text: str) -> tuple[int, int, int] | None:
    match = _VERSION_RE.match(text)
    if match is None:
        return None
    return (int(match[1]), int(match[2] or 0), int(match[3] or 0))


def _iso(moment: float) -> str:
    return datetime.fromtimestamp(moment, VN_TZ).isoformat()


def _dumps(body: Any) -> bytes:
    return json.dumps(body, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode()


class Sandbox:
    """A local stand-in of the market-data service; itself an ASGI application.

    ``seed`` fixes the generated data; ``keys`` maps API keys to accounts
    (default: the demo, free, standard and provocation keys); ``clock``
    returns Unix seconds (default ``time.time``); ``faults`` is a
    :class:`Faults` for every operation or a mapping op -> Faults ("*" for the
    rest); ``rate_limit`` is (requests, per_seconds) per key;
    ``min_client_version`` is the oldest X-Client-Version served; ``years``
    the calendar years served.
    """

    base_url = f"{_IN_PROCESS_BASE}{_PREFIX}"

    def __init__(
        self,
        *,
        seed: int = 0,
        keys: Mapping[str, Account] | None = None,
        clock: Callable[[], float] | None = None,
        faults: Faults | Mapping[str, Faults] | None = None,
        rate_limit: tuple[int, float] = (200, 1.0),
        min_client_version: str = "0.1.0",
        years: range = DEFAULT_YEARS,
    ) -> None:
        minimum = _version_tuple(min_client_version)
        if minimum is None:
            raise ValueError(f"min_client_version không hợp lệ: {min_client_version!r}")
        self.seed = seed
        self.market = Market(seed, years)
        self.keys: dict[str, Account] = dict(keys) if keys is not None else dict(DEFAULT_KEYS)
        self.clock: Callable[[], float] = clock if clock is not None else time.time
        self.ledger = Ledger(self.clock, rate_limit)
        self.min_client_version = min_client_version
        self._minimum = minimum
        self._faults = FaultPlan(dict(faults) if isinstance(faults, Mapping) else faults)
        self._handlers: dict[str, Callable[[_Call], Any]] = {
            "handshake": self._handshake,
            "listing": self._listing,
            "indices": self._indices,
            "industries": self._industries,
            "industry": self._industry,
            "company": self._company,
            "calendar": self._calendar,
            "quotes": self._quotes,
            "history": self._history,
            "intraday": self._intraday,
            "corporate_actions": self._corporate_actions,
        }
        self._router = Router(
            routes=[
                Route(_PREFIX + "/{op:path}", self._endpoint, methods=_METHODS),
                Route("/docs/errors", self._docs, methods=["GET", "HEAD"]),
                Route("/{path:path}", self._outside, methods=_METHODS),
            ]
        )

    def __repr__(self) -> str:
        return f"<Sandbox seed={self.seed} years={self.market.years.start}-{self.market.years[-1]}>"

    # -- public helpers ---------------------------------------------------

    def transport(self) -> httpx.ASGITransport:
        """An in-process transport for httpx, paired with ``base_url``."""
        return httpx.ASGITransport(app=self)

    def set_faults(self, faults: Faults | None, op: str | None = None) -> None:
        """Change the faults of one operation, or of every one (``op`` None)."""
        self._faults.set(faults, op)

    def set_rate_limit(self, requests: int, per_seconds: float) -> None:
        """Change the short rate window of every key (answers say so in their headers)."""
        self.ledger.set_rate_limit((requests, per_seconds))

    def faults(self, op: str) -> Faults:
        """The faults an operation meets now."""
        return self._faults.for_op(op)

    def usage(self, key: str) -> dict[str, int]:
        """The key's counters: used_today, remaining, window_count, in_flight, requests_per_day."""
        return self.ledger.usage(key, self.keys.get(key))

    def calendar_sessions(self, year: int) -> list[date]:
        """The trading sessions of one served year."""
        return self.market.sessions_of(year)

    # -- ASGI -------------------------------------------------------------

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        try:
            await self._router(scope, receive, send)
        except _Dropped:
            # Over a real server, abort the socket (uvicorn's receive is a
            # method of the connection's cycle, which holds the transport);
            # in-process, httpx reports a raised exception as the failure.
            transport = getattr(getattr(receive, "__self__", None), "transport", None)
            if transport is None or not hasattr(transport, "abort"):
                raise httpx.RemoteProtocolError(
                    "Server disconnected without sending a response."
                ) from None
            transport.abort()
            for _ in range(3):  # let the server see the disconnection before we return
                await anyio.lowlevel.checkpoint()

    async def _docs(self, request: Request) -> Response:
        table = [
            {"code": code, "status": status, "provoked_by": how}
            for code, (status, how) in ERRORS.items()
        ]
        return Response(_dumps({"errors": table}), media_type="application/json")

    async def _outside(self, request: Request) -> Response:
        rid = _request_id()
        return self._error_response(
            request,
            rid,
            _Refusal(
                404,
                "DV_CONFIG",
                f"Đường dẫn không thuộc API. URL gốc phải kết thúc bằng {_PREFIX}.",
                {"path": request.url.path[:200], "expected_prefix": _PREFIX},
            ),
            {},
        )

    async def _endpoint(self, request: Request) -> Response:
        rid = _request_id()
        op = request.path_params["op"].strip("/")
        rate_headers: dict[str, str] = {}
        try:
            account, key = self._authorise(request, op)
            now = self.clock()
            admission = self.ledger.admit(key, account, now)
            rate_headers = _rate_headers(admission, now, self.ledger.rate_limit)
            if admission.refusal is not None:
                raise _quota_refusal(admission, now, self.ledger.rate_limit)
            try:
                return await self._serve(request, rid, op, account, admission, rate_headers)
            finally:
                self.ledger.release(key)
        except _Refusal as refusal:
            return self._error_response(request, rid, refusal, rate_headers)
        except _Dropped:
            raise
        except Exception:  # never a traceback on the wire
            return self._error_response(
                request,
                rid,
                _Refusal(500, "DV_SERVER", "Lỗi nội bộ của máy chủ thử nghiệm."),
                rate_headers,
            )

    def _authorise(self, request: Request, op: str) -> tuple[Account, str]:
        if request.method not in ("GET", "HEAD"):
            raise _Refusal(
                405,
                "DV_VALIDATION",
                f"Phương thức {request.method} không được hỗ trợ; dùng GET.",
                {"method": request.method},
                {"Allow": "GET"},
            )
        if op not in self._handlers:
            raise _Refusal(
                404,
                "DV_VALIDATION",
                f"Không có thao tác {op[:60]!r}.",
                {"operation": op[:60], "operations": sorted(self._handlers)},
            )
        headers = request.headers
        api_version = headers.get("x-api-version")
        if api_version is not None and api_version.strip() != str(API_VERSION):
            raise _Refusal(
                400,
                "DV_VERSION_API_INCOMPATIBLE",
                f"Phiên bản API {api_version[:20]!r} không được hỗ trợ; máy chủ phục vụ phiên bản "
                f"{API_VERSION}.",
                {"api_version": api_version[:20], "supported": [API_VERSION]},
            )
        client_version = headers.get("x-client-version")
        if client_version is not None:
            parsed = _version_tuple(client_version)
            if parsed is None or parsed < self._minimum:
                raise _Refusal(
                    426,
                    "DV_VERSION_UPGRADE_REQUIRED",
                    f"Phiên bản thư viện {client_version[:40]!r} đã cũ; cần từ "
                    f"{self.min_client_version} trở lên.",
                    {"client_version": client_version[:40], "min_version": self.min_client_version},
                )
        key = headers.get("x-api-key")
        if not key:
            raise _Refusal(401, "DV_AUTH", "Thiếu khóa API (header X-API-Key).")
        account = self.keys.get(key)
        if account is None:
            raise _Refusal(401, "DV_AUTH_INVALID_KEY", "Khóa API không hợp lệ.")
        now = self.clock()
        if account.key_expires_at is not None and now >= account.key_expires_at:
            raise _Refusal(
                401,
                "DV_AUTH_KEY_EXPIRED",
                "Khóa API đã hết hạn.",
                {"expired_at": _iso(account.key_expires_at)},
            )
        if not account.active:
            raise _Refusal(
                403, "DV_AUTH_ACCOUNT_INACTIVE", "Tài khoản chưa được kích hoạt hoặc đã bị khóa."
            )
        if account.account_expires_at is not None and now >= account.account_expires_at:
            raise _Refusal(
                403,
                "DV_AUTH_ACCOUNT_EXPIRED",
                "Tài khoản đã hết hạn.",
                {"expired_at": _iso(account.account_expires_at), "account_type": account.tier},
            )
        return account, key

    async def _serve(
        self,
        request: Request,
        rid: str,
        op: str,
        account: Account,
        admission: Admission,
        rate_headers: dict[str, str],
    ) -> Response:
        now = admission.now
        fault = self._faults.draw(op)
        if fault.latency > 0:
            await anyio.sleep(fault.latency)
        if fault.drop:
            raise _Dropped
        if fault.status is not None:
            raise _server_fault(fault, now)
        if fault.non_json:
            page = b"<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"
            return Response(
                page, 502, {"X-Request-ID": rid, **rate_headers}, media_type="text/html"
            )
        if fault.schema:
            raise _Refusal(
                502,
                "DV_DATA_SCHEMA",
                "Dữ liệu nguồn không khớp lược đồ; máy chủ từ chối trả về.",
                {"operation": op},
            )
        call = _Call(op, self._params(request, op), account, now, admission)
        dataset = _OP_DATASET[op]
        if dataset is not None and dataset not in account.datasets:
            raise _Refusal(
                403,
                "DV_TIER_DATASET",
                f"Gói {account.tier} không bao gồm dữ liệu {dataset}.",
                {
                    "account_type": account.tier,
                    "dataset": dataset,
                    "required_tier": lowest_tier_with(lambda a: dataset in a.datasets),
                },
            )
        body = self._handlers[op](call)
        content = _dumps(_break_schema(body) if fault.malformed else body)
        if fault.truncate:
            content = content[: max(1, len(content) // 2)]
        return Response(
            content, 200, {"X-Request-ID": rid, **rate_headers}, media_type="application/json"
        )

    def _error_response(
        self, request: Request, rid: str, refusal: _Refusal, rate_headers: dict[str, str]
    ) -> Response:
        base = f"{request.url.scheme}://{request.url.netloc}"
        body = {
            "error": {
                "code": refusal.code,
                "message": refusal.message,
                "detail": refusal.detail,
                "request_id": rid,
                "doc_url": f"{base}/docs/errors#{refusal.code}",
            }
        }
        headers = {"X-Request-ID": rid, **rate_headers, **refusal.headers}
        return Response(_dumps(body), refusal.status, headers, media_type="application/json")

    # -- parameters -------------------------------------------------------

    def _params(self, request: Request, op: str) -> dict[str, str]:
        if len(request.scope.get("query_string", b"")) > _MAX_QUERY:
            raise _Refusal(
                400,
                "DV_VALIDATION",
                f"Chuỗi truy vấn quá dài (tối đa {_MAX_QUERY} ký tự).",
                {"max_length": _MAX_QUERY},
            )
        allowed = _OP_PARAMS[op]
        params: dict[str, str] = {}
        for name, value in request.query_params.multi_items():
            if name in params and name == "symbols":
                params[name] += "," + value
            else:
                params[name] = value
        unknown = sorted(set(params) - set(allowed))
        if unknown:
            raise _Refusal(
                400,
                "DV_VALIDATION",
                f"Tham số không được hỗ trợ cho {op}: {', '.join(n[:40] for n in unknown[:5])}.",
                {"unknown": [n[:40] for n in unknown[:20]], "allowed": list(allowed)},
            )
        return params

    @staticmethod
    def _required(call: _Call, name: str) -> str:
        value = call.params.get(name, "").strip()
        if not value:
            raise _Refusal(
                400, "DV_VALIDATION", f"Thiếu tham số bắt buộc `{name}`.", {"parameter": name}
            )
        return value

    def _symbols(self, call: _Call) -> list[str]:
        # The query is at most _MAX_QUERY characters, so splitting it whole is cheap.
        raw = self._required(call, "symbols")
        codes = list(dict.fromkeys(p.strip().upper() for p in raw.split(",") if p.strip()))
        limit = call.account.max_symbols_per_request
        if len(codes) > limit:
            raise _Refusal(
                400,
                "DV_VALIDATION",
                f"Mỗi yêu cầu nhận nhiều nhất {limit} mã, nhận được {len(codes)}.",
                {"parameter": "symbols", "max_symbols_per_request": limit, "received": len(codes)},
            )
        if not codes:
            raise _Refusal(
                400, "DV_VALIDATION", "Tham số `symbols` rỗng.", {"parameter": "symbols"}
            )
        return codes

    @staticmethod
    def _symbol_problem(code: str, account: Account) -> tuple[int, dict[str, Any]] | None:
        """(status, per-symbol entry) when ``code`` cannot be served to ``account``."""
        if not _SYMBOL_RE.fullmatch(code):
            return 400, {
                "code": "DV_VALIDATION_SYMBOL",
                "message": f"Mã chứng khoán không hợp lệ: {code[:20]!r}.",
                "detail": {"symbol": code[:20], "reason": "format"},
            }
        listing = LISTINGS.get(code)
        if listing is None:
            return 400, {
                "code": "DV_VALIDATION_SYMBOL",
                "message": f"Không có mã chứng khoán {code}.",
                "detail": {"symbol": code, "reason": "unknown"},
            }
        if listing.type == "stock" and listing.exchange not in account.exchanges:
            required = lowest_tier_with(lambda a: listing.exchange in a.exchanges)
            return 403, {
                "code": "DV_TIER_SYMBOL",
                "message": f"Gói {account.tier} không bao gồm mã {code} (sàn {listing.exchange}).",
                "detail": {
                    "symbol": code,
                    "exchange": listing.exchange,
                    "account_type": account.tier,
                    "required_tier": required,
                },
            }
        return None

    def _one_symbol(self, call: _Call, *, company_only: bool) -> str:
        code = self._required(call, "symbol").upper()
        problem = self._symbol_problem(code, call.account)
        if problem is not None:
            status, entry = problem
            raise _Refusal(status, entry["code"], entry["message"], entry["detail"])
        if company_only and LISTINGS[code].type == "index":
            raise _Refusal(
                422,
                "DV_VALIDATION_COMPANY_TYPE",
                f"{code} là chỉ số, không phải cổ phiếu của một công ty.",
                {"symbol": code, "type": "index", "expected": "stock"},
            )
        return code

    @staticmethod
    def _date(call: _Call, name: str, default: date | None = None) -> date:
        raw = call.params.get(name, "").strip()
        if not raw:
            if default is not None:
                return default
            raise _Refusal(
                400, "DV_VALIDATION", f"Thiếu tham số bắt buộc `{name}`.", {"parameter": name}
            )
        try:
            if not _DATE_RE.fullmatch(raw):
                raise ValueError
            return date.fromisoformat(raw)
        except ValueError:
            raise _Refusal(
                400,
                "DV_VALIDATION_DATE_RANGE",
                f"Ngày `{name}` không hợp lệ: {raw[:40]!r} (cần dạng YYYY-MM-DD).",
                {"parameter": name, "value": raw[:40]},
            ) from None

    @staticmethod
    def _interval(call: _Call) -> str:
        raw = call.params.get("interval", "1D").strip()
        if re.fullmatch(r"\d*m", raw):
            raise _Refusal(
                400,
                "DV_VALIDATION_INTERVAL_AMBIGUOUS",
                f"Khung thời gian {raw!r} mơ hồ (phút hay tháng?); dùng 1M cho tháng.",
                {"interval": raw, "allowed": ["1D", "1W", "1M"]},
            )
        normal = {
            "1D": "1D",
            "D": "1D",
            "1W": "1W",
            "W": "1W",
            "1M": "1M",
            "M": "1M",
            "1MO": "1M",
        }.get(raw.upper())
        if normal is None:
            raise _Refusal(
                400,
                "DV_VALIDATION_INTERVAL",
                f"Khung thời gian không hợp lệ: {raw[:20]!r}; dùng 1D, 1W hoặc 1M.",
                {"interval": raw[:20], "allowed": ["1D", "1W", "1M"]},
            )
        return normal

    # -- operations -------------------------------------------------------

    def _handshake(self, call: _Call) -> dict[str, Any]:
        account = call.account
        requests, per_seconds = self.ledger.rate_limit
        return {
            "server": "dravina-sandbox",
            "server_version": SERVER_VERSION,
            "api_version": API_VERSION,
            "account": {
                "tier": account.tier,
                "key_expires_at": _iso(account.key_expires_at) if account.key_expires_at else None,
                "account_expires_at": _iso(account.account_expires_at)
                if account.account_expires_at
                else None,
            },
            "limits": {
                "requests_per_day": account.requests_per_day,
                "requests_remaining": call.admission.remaining,
                "resets_at": _iso(call.admission.resets_at),
                "max_concurrency": account.max_concurrency,
                "max_symbols_per_request": account.max_symbols_per_request,
                "max_history_days": account.max_history_days,
                "intervals": list(account.intervals),
                "rate_limit": {"requests": requests, "per_seconds": per_seconds},
            },
            "datasets": list(account.datasets),
        }

    @staticmethod
    def _columns(codes: list[str]) -> dict[str, list[Any]]:
        rows = [LISTINGS[c] for c in codes]
        return {
            "symbol": [r.symbol for r in rows],
            "exchange": [r.exchange for r in rows],
            "name": [r.name for r in rows],
            "icb_code": [r.icb_code for r in rows],
            "type": [r.type for r in rows],
        }

    def _listing(self, call: _Call) -> dict[str, Any]:
        exchange = call.params.get("exchange", "").strip().upper()
        if exchange and exchange not in ("HOSE", "HNX", "UPCOM"):
            raise _Refusal(
                400,
                "DV_VALIDATION",
                f"Sàn không hợp lệ: {exchange[:20]!r}; dùng HOSE, HNX hoặc UPCOM.",
                {"parameter": "exchange", "allowed": ["HOSE", "HNX", "UPCOM"]},
            )
        codes = [c for c, row in LISTINGS.items() if not exchange or row.exchange == exchange]
        return {"data": self._columns(codes)}

    def _indices(self, call: _Call) -> dict[str, Any]:
        return {
            "data": {
                code: {
                    "name": LISTINGS[code].name,
                    "exchange": LISTINGS[code].exchange,
                    "constituents": list(VN30) if code == "VN30" else None,
                }
                for code in INDICES
            }
        }

    def _industries(self, call: _Call) -> dict[str, Any]:
        return {"data": {"icb_code": list(INDUSTRIES), "name": list(INDUSTRIES.values())}}

    def _industry(self, call: _Call) -> dict[str, Any]:
        raw = self._required(call, "icb")
        wanted = [p.strip() for p in raw.split(",", 50) if p.strip()]
        bad = [p for p in wanted if not _ICB_RE.fullmatch(p)]
        if bad or not wanted:
            raise _Refusal(
                400,
                "DV_VALIDATION",
                f"Mã ngành ICB không hợp lệ: {bad[0][:20]!r}." if bad else "Tham số `icb` rỗng.",
                {"parameter": "icb", "expected": "4 chữ số, ví dụ 8355"},
            )
        # A code with trailing zeros names its level: 8000 an industry, 8300 a
        # supersector, 8350 a sector, 8355 a subsector.
        prefixes = tuple(p.rstrip("0") or p for p in wanted)
        codes = [
            c for c, row in LISTINGS.items() if row.icb_code and row.icb_code.startswith(prefixes)
        ]
        if not codes:
            raise _Refusal(
                404,
                "DV_DATA_EMPTY",
                f"Không có công ty nào thuộc ngành {', '.join(wanted[:5])}.",
                {"icb": wanted[:20]},
            )
        return {"data": self._columns(codes)}

    def _company(self, call: _Call) -> dict[str, Any]:
        code = self._one_symbol(call, company_only=True)
        row = LISTINGS[code]
        return {
            "data": {
                "symbol": code,
                "exchange": row.exchange,
                "name": row.name,
                "icb_code": row.icb_code,
                "industry": INDUSTRIES.get(row.icb_code or ""),
                "type": row.type,
                "vn30": code in VN30,
            }
        }

    def _calendar(self, call: _Call) -> dict[str, Any]:
        years = self.market.years
        bounds = []
        for name, default in (("start_year", years.start), ("end_year", years[-1])):
            raw = call.params.get(name, "").strip()
            if not raw:
                bounds.append(default)
            elif raw.isdigit() and len(raw) == 4:
                bounds.append(int(raw))
            else:
                raise _Refusal(
                    400,
                    "DV_VALIDATION",
                    f"Năm `{name}` không hợp lệ: {raw[:20]!r}.",
                    {"parameter": name, "value": raw[:20]},
                )
        first, last = bounds
        if first > last:
            raise _Refusal(
                400,
                "DV_VALIDATION_DATE_RANGE",
                "start_year lớn hơn end_year.",
                {"start_year": first, "end_year": last},
            )
        if last < years.start or first > years[-1]:
            raise _Refusal(
                404,
                "DV_DATA_EMPTY",
                f"Máy chủ chỉ có lịch các năm {years.start}–{years[-1]}.",
                {"years": [years.start, years[-1]]},
            )
        sessions = [d.isoformat() for d in self.market.sessions if first <= d.year <= last]
        holidays = {
            d.isoformat(): name
            for d, name in self.market.holidays.items()
            if first <= d.year <= last
        }
        return {"sessions": sessions, "holidays": holidays}

    def _quotes(self, call: _Call) -> dict[str, Any]:
        codes = self._symbols(call)
        data: dict[str, Any] = {}
        errors: dict[str, Any] = {}
        good = [c for c in codes if self._symbol_problem(c, call.account) is None]
        self.market.bars_many(good)
        moment = call.local_now
        for code in codes:
            problem = self._symbol_problem(code, call.account)
            if problem is not None:
                errors[code] = problem[1]
                continue
            quote = self.market.quote(code, moment)
            if quote is None:
                errors[code] = {
                    "code": "DV_DATA_EMPTY",
                    "message": f"Chưa có phiên giao dịch nào cho {code}.",
                    "detail": {"symbol": code},
                }
            else:
                data[code] = quote
        return {"data": data, "errors": errors}

    def _history(self, call: _Call) -> dict[str, Any]:
        codes = self._symbols(call)
        interval = self._interval(call)
        account = call.account
        if interval not in account.intervals:
            raise _Refusal(
                403,
                "DV_TIER",
                f"Khung {interval} không có trong gói {account.tier}.",
                {
                    "account_type": account.tier,
                    "interval": interval,
                    "required_tier": lowest_tier_with(lambda a: interval in a.intervals),
                },
            )
        adjust = call.params.get("adjust", "none").strip().lower() or "none"
        if adjust not in _ADJUSTMENTS:
            raise _Refusal(
                400,
                "DV_VALIDATION",
                f"Kiểu điều chỉnh giá không hợp lệ: {adjust[:20]!r}.",
                {"parameter": "adjust", "allowed": list(_ADJUSTMENTS)},
            )
        today = call.local_now.date()
        start = self._date(call, "start")
        end = self._date(call, "end", today)
        if start > end:
            raise _Refusal(
                400,
                "DV_VALIDATION_DATE_RANGE",
                f"Ngày bắt đầu {start} sau ngày kết thúc {end}.",
                {"start": start.isoformat(), "end": end.isoformat()},
            )
        days = (end - start).days + 1
        if days > account.max_history_days:
            raise _Refusal(
                400,
                "DV_VALIDATION_DATE_RANGE",
                f"Khoảng {days} ngày vượt quá giới hạn {account.max_history_days} ngày của gói "
                f"{account.tier}.",
                {
                    "max_days": account.max_history_days,
                    "requested_days": days,
                    "account_type": account.tier,
                },
            )
        i, j = self.market.span(start, end)
        j = min(j, self.market.last_completed(call.local_now) + 1)
        if i >= j:
            raise _Refusal(
                404,
                "DV_DATA_EMPTY",
                f"Không có phiên giao dịch nào từ {start} đến {end}.",
                {"start": start.isoformat(), "end": end.isoformat()},
            )
        data: dict[str, Any] = {}
        errors: dict[str, Any] = {}
        good = [c for c in codes if self._symbol_problem(c, account) is None]
        self.market.bars_many(good)
        for code in codes:
            problem = self._symbol_problem(code, account)
            if problem is not None:
                errors[code] = problem[1]
            else:
                data[code] = self.market.history(code, i, j, interval, adjust)
        return {"data": data, "errors": errors}

    def _intraday(self, call: _Call) -> dict[str, Any]:
        code = self._one_symbol(call, company_only=True)
        moment = call.local_now
        last = self.market.last_completed(moment)
        today = self.market.session_index(moment.date())
        default = self.market.sessions[last] if last >= 0 else moment.date()
        day = self._date(call, "date", default)
        oldest = moment.date().toordinal() - call.account.max_history_days
        if day.toordinal() < oldest:
            raise _Refusal(
                400,
                "DV_VALIDATION_DATE_RANGE",
                f"Ngày {day} cũ hơn giới hạn {call.account.max_history_days} ngày của gói "
                f"{call.account.tier}.",
                {"max_days": call.account.max_history_days, "date": day.isoformat()},
            )
        index = self.market.session_index(day)
        live = index is not None and index == today and index > last
        seconds = moment.hour * 3600 + moment.minute * 60 + moment.second
        if index is None or (index > last and not (live and seconds >= 9 * 3600)):
            reason = "không phải ngày giao dịch" if index is None else "phiên chưa diễn ra"
            raise _Refusal(
                404,
                "DV_DATA_EMPTY",
                f"Không có giao dịch của {code} ngày {day} ({reason}).",
                {"symbol": code, "date": day.isoformat()},
            )
        ticks = self.market.ticks(code, index)
        upto = len(ticks.seconds)
        if live:
            upto = int((ticks.seconds <= seconds).sum())
        stamp = day.isoformat()
        return {
            "symbol": code,
            "date": stamp,
            "data": {
                "time": [
                    f"{stamp}T{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}+07:00"
                    for s in ticks.seconds[:upto].tolist()
                ],
                "price": ticks.price[:upto].tolist(),
                "volume": ticks.volume[:upto].tolist(),
                "side": list(ticks.side[:upto]),
            },
        }

    def _corporate_actions(self, call: _Call) -> dict[str, Any]:
        codes = self._symbols(call)
        market = self.market
        today = call.local_now.date()
        start = self._date(call, "start", market.sessions[0])
        end = self._date(call, "end", today)
        if start > end:
            raise _Refusal(
                400,
                "DV_VALIDATION_DATE_RANGE",
                f"Ngày bắt đầu {start} sau ngày kết thúc {end}.",
                {"start": start.isoformat(), "end": end.isoformat()},
            )
        # Actions are served up to today's ex-dates: today's reference is
        # already adjusted when the session opens.
        i, j = market.span(start, min(end, today))
        good = [c for c in codes if self._symbol_problem(c, call.account) is None]
        market.bars_many(good)
        data: dict[str, Any] = {}
        errors: dict[str, Any] = {}
        for code in codes:
            problem = self._symbol_problem(code, call.account)
            if problem is not None:
                errors[code] = problem[1]
                continue
            rows = [a for a in market.actions(code) if i <= a.index < j]
            data[code] = {
                "ex_date": [market.iso[a.index] for a in rows],
                "kind": [a.kind for a in rows],
                "cash": [a.cash for a in rows],
                "ratio": [a.ratio for a in rows],
                "price": [a.price for a in rows],
                "reference": [a.reference for a in rows],
                "previous_close": [a.previous_close for a in rows],
            }
        return {"data": data, "errors": errors}


def _request_id() -> str:
    return "req-" + secrets.token_hex(8)


def _rate_headers(admission: Admission, now: float, window: tuple[int, float]) -> dict[str, str]:
    return {
        "X-RateLimit-Limit": str(admission.limit),
        "X-RateLimit-Remaining": str(admission.remaining),
        "X-RateLimit-Reset": f"{admission.resets_at - now:.3f}",
        "X-RateLimit-Window-Limit": str(window[0]),
        "X-RateLimit-Window-Seconds": f"{window[1]:g}",
    }


def _quota_refusal(admission: Admission, now: float, rate_limit: tuple[int, float]) -> _Refusal:
    wait = admission.retry_after
    if admission.refusal == "DV_QUOTA_DAILY":
        return _Refusal(
            429,
            "DV_QUOTA_DAILY",
            f"Đã dùng hết {admission.limit} yêu cầu trong ngày; hạn mức mới từ "
            f"{_iso(admission.resets_at)}.",
            {"limit": admission.limit, "resets_at": _iso(admission.resets_at)},
            {"Retry-After": formatdate(admission.resets_at, usegmt=True)},
        )
    if admission.refusal == "DV_QUOTA_RATE":
        requests, per_seconds = rate_limit
        return _Refusal(
            429,
            "DV_QUOTA_RATE",
            f"Quá {requests} yêu cầu trong {per_seconds:g} giây; thử lại sau {wait:.2f} giây.",
            {"retry_after": round(wait, 3), "limit": requests, "per_seconds": per_seconds},
            {"Retry-After": f"{wait:.3f}"},
        )
    return _Refusal(
        429,
        "DV_QUOTA",
        "Quá nhiều yêu cầu đồng thời cho khóa này.",
        {"retry_after": wait},
        {"Retry-After": f"{wait:g}"},
    )


_FAULT_MESSAGES = {
    500: "Lỗi nội bộ của máy chủ (giả lập).",
    502: "Cổng nhận phản hồi lỗi từ nguồn dữ liệu (giả lập).",
    504: "Nguồn dữ liệu không phản hồi kịp (giả lập).",
}


def _server_fault(fault: FaultDecision, now: float) -> _Refusal:
    status = fault.status or 500
    if status == 503:
        wait = 1.0
        header = formatdate(now + 2, usegmt=True) if fault.retry_after_as_date else f"{wait:g}"
        return _Refusal(
            503,
            "DV_SERVICE_UNAVAILABLE",
            "Dịch vụ tạm thời không khả dụng; thử lại sau.",
            {"retry_after": wait},
            {"Retry-After": header},
        )
    return _Refusal(
        status, "DV_SERVER", _FAULT_MESSAGES.get(status, f"Lỗi máy chủ HTTP {status} (giả lập).")
    )


def _break_schema(body: Any) -> Any:
    # What a broken upstream sends: the right envelope, the wrong shapes.
    if isinstance(body, dict) and "data" in body:
        data = body["data"]
        return {**body, "data": list(data.items()) if isinstance(data, dict) else {"rows": data}}
    if isinstance(body, dict):
        return {"result": body}
    return {"data": body}
