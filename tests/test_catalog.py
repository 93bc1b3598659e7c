import subprocess
import sys
import types

import pytest

from dravina import exceptions as exc
from dravina._core.errors import catalog
from dravina._core.transport import retry

CODES = [
    ("DV_CONFIG", "ConfigurationError"),
    ("DV_AUTH", "AuthError"),
    ("DV_AUTH_INVALID_KEY", "InvalidApiKeyError"),
    ("DV_AUTH_KEY_EXPIRED", "ApiKeyExpiredError"),
    ("DV_AUTH_ACCOUNT_EXPIRED", "AccountExpiredError"),
    ("DV_AUTH_ACCOUNT_INACTIVE", "AccountInactiveError"),
    ("DV_TIER", "TierError"),
    ("DV_TIER_DATASET", "DatasetNotInTierError"),
    ("DV_TIER_SYMBOL", "SymbolNotInTierError"),
    ("DV_QUOTA", "QuotaError"),
    ("DV_QUOTA_RATE", "ThrottleError"),
    ("DV_QUOTA_DAILY", "DailyQuotaExceededError"),
    ("DV_VALIDATION", "ValidationError"),
    ("DV_VALIDATION_SYMBOL", "InvalidSymbolError"),
    ("DV_VALIDATION_DATE_RANGE", "InvalidDateRangeError"),
    ("DV_VALIDATION_INTERVAL", "InvalidIntervalError"),
    ("DV_VALIDATION_INTERVAL_AMBIGUOUS", "InvalidIntervalError"),
    ("DV_VALIDATION_COMPANY_TYPE", "CompanyTypeMismatchError"),
    ("DV_DATA_EMPTY", "NoDataError"),
    ("DV_DATA_SCHEMA", "SchemaMismatchError"),
    ("DV_SERVER", "ServerError"),
    ("DV_SERVICE_UNAVAILABLE", "ServerError"),
    ("DV_VERSION_UPGRADE_REQUIRED", "UpgradeRequiredError"),
    ("DV_VERSION_API_INCOMPATIBLE", "IncompatibleApiVersionError"),
]
STATUSES = [
    (400, "ValidationError"),
    (401, "AuthError"),
    (403, "TierError"),
    (404, "NoDataError"),
    (422, "ValidationError"),
    (426, "UpgradeRequiredError"),
    (429, "QuotaError"),
    (500, "ServerError"),
    (502, "ServerError"),
    (503, "ServerError"),
    (504, "ServerError"),
]
NO_INFO = "Server trả về HTTP {} không kèm thông tin lỗi."


def body(**error):
    return {"error": error}


def test_tables_in_order():
    assert [(k, v.__name__) for k, v in catalog.CODE_TO_CLASS.items()] == CODES
    assert [(k, v.__name__) for k, v in catalog.STATUS_FALLBACK.items()] == STATUSES
    assert all(v is getattr(exc, v.__name__) for v in catalog.CODE_TO_CLASS.values())
    assert catalog.exc is exc


# ---------------------------------------------------------------- build: class choice


@pytest.mark.parametrize(("code", "name"), CODES)
def test_build_each_code(code, name):
    detail = {"note": 1}
    e = catalog.build(
        status=500,
        body=body(
            code=code,
            message="từ server",
            detail=detail,
            request_id="r-1",
            doc_url="https://docs/x",
        ),
    )
    assert type(e) is getattr(exc, name)
    assert (e.message, e.code, e.request_id, e.status_code, e.detail, e.doc_url) == (
        "từ server",
        code,
        "r-1",
        500,
        detail,
        "https://docs/x",
    )


@pytest.mark.parametrize(
    ("status", "code", "name"),
    [
        *[(s, None, n) for s, n in STATUSES],
        (418, None, "ServerError"),
        (418, "DV_NOPE", "ServerError"),
        (404, "DV_NOPE", "NoDataError"),
        (401, "", "AuthError"),
        (429, 0, "QuotaError"),
        (404.9, None, "NoDataError"),
    ],
)
def test_build_status_fallback(status, code, name):
    e = catalog.build(status=status, body=body(code=code, message="m"))
    assert (
        type(e) is getattr(exc, name)
        and e.status_code == int(status)
        and type(e.status_code) is int
    )


# ---------------------------------------------------------------- build: messages and bodies


@pytest.mark.parametrize(
    ("status", "payload", "message"),
    [
        (503, None, NO_INFO.format(503)),
        (401, {"detail": "no error object"}, NO_INFO.format(401)),
        (500, {"error": "boom"}, NO_INFO.format(500)),
        (500, ["error"], NO_INFO.format(500)),
        (500, "  \n\t ", NO_INFO.format(500)),
        (500, b"bytes are not text", NO_INFO.format(500)),
        (400, body(message=""), NO_INFO.format(400)),
        (400, body(message=None), NO_INFO.format(400)),
        (502, "  Bad gateway \n", "Server trả về HTTP 502: Bad gateway"),
        (502, type("Text", (str,), {})(" sub "), "Server trả về HTTP 502: sub"),
        (500, "\x00a\ud800", "Server trả về HTTP 500: \x00a\ud800"),
        (400, body(message="Mã không hợp lệ"), "Mã không hợp lệ"),
    ],
)
def test_build_message(status, payload, message):
    e = catalog.build(status=status, body=payload)
    assert e.message == message


def test_build_long_text_body_keeps_first_200_characters():
    text = "ấ" * 150 + "b" * 150  # multi-byte characters: counted as characters
    e = catalog.build(status=502, body="   " + text + "   ")
    assert type(e) is exc.ServerError and e.message == "Server trả về HTTP 502: " + text[:200]
    assert (e.code, e.detail, e.doc_url, e.request_id) == (None, None, None, None)


def test_build_reads_dict_subclasses_through_get():
    class Body(dict):
        def get(self, key, default=None):
            return {"code": "DV_DATA_EMPTY", "message": "via get"} if key == "error" else default

    e = catalog.build(status=500, body=Body())
    assert type(e) is exc.NoDataError and e.message == "via get"


def test_build_request_id():
    assert (
        catalog.build(status=500, body=body(request_id="srv"), request_id="mine").request_id
        == "srv"
    )
    assert (
        catalog.build(status=500, body=body(request_id=""), request_id="mine").request_id == "mine"
    )
    assert catalog.build(status=500, body=None, request_id="mine").request_id == "mine"


# ---------------------------------------------------------------- build: extras


def test_build_throttle_retry_after_from_detail_or_header():
    rate = dict(code="DV_QUOTA_RATE", message="chậm lại")
    e = catalog.build(status=429, body=body(**rate, detail={}), retry_after_header="12")
    assert type(e) is exc.ThrottleError and e.retry_after == 12.0
    e = catalog.build(
        status=429, body=body(**rate, detail={"retry_after": 3}), retry_after_header="12"
    )
    assert e.retry_after == 3.0 and type(e.retry_after) is float
    e = catalog.build(status=429, body=body(**rate, detail={"retry_after": " 4.5 "}))
    assert e.retry_after == 4.5
    e = catalog.build(status=429, body=body(**rate), retry_after_header="soon")
    assert e.retry_after is None
    for status, payload in [
        (429, None),
        (503, body(code="DV_SERVICE_UNAVAILABLE", detail={"retry_after": 5})),
    ]:
        e = catalog.build(status=status, body=payload, retry_after_header="12")
        assert not hasattr(e, "retry_after")


def test_build_header_parsed_by_retry_module_when_needed(monkeypatch):
    seen = []
    monkeypatch.setattr(retry, "parse_retry_after", lambda v: seen.append(v) or 7.0)
    e = catalog.build(status=429, body=body(code="DV_QUOTA_RATE"), retry_after_header="x")
    assert e.retry_after == 7.0 and seen == ["x"]
    catalog.build(
        status=429,
        body=body(code="DV_QUOTA_RATE", detail={"retry_after": 1}),
        retry_after_header="y",
    )
    catalog.build(status=429, body=None, retry_after_header="z")
    assert seen == ["x"]


def test_retry_module_is_imported_only_when_build_needs_it():
    # The package's own import loads the engine, which uses the retry module;
    # a bare package object keeps this about the catalog alone.
    script = (
        "import sys, types, importlib.util\n"
        "spec = importlib.util.find_spec('dravina')\n"
        "bare = types.ModuleType('dravina'); bare.__path__ = list(spec.submodule_search_locations)\n"
        "sys.modules['dravina'] = bare\n"
        "from dravina._core.errors import catalog\n"
        "name = 'dravina._core.transport.retry'\n"
        "assert name not in sys.modules\n"
        "catalog.build(status=503, body=None, retry_after_header='5')\n"
        "catalog.build_symbol_error('A', {'code': 'DV_QUOTA_RATE'})\n"
        "assert name not in sys.modules\n"
        "e = catalog.build(status=429, body={'error': {'code': 'DV_QUOTA_RATE'}}, retry_after_header='5')\n"
        "assert name in sys.modules and e.retry_after == 5.0\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)


@pytest.mark.parametrize(
    ("code", "detail", "expected"),
    [
        (
            "DV_QUOTA_DAILY",
            {"resets_at": "2024-05-01T00:00:00+07:00"},
            {"resets_at": "2024-05-01T00:00:00+07:00"},
        ),
        ("DV_QUOTA_DAILY", {}, {"resets_at": None}),
        (
            "DV_TIER",
            {"account_type": "free", "required_tier": "pro"},
            {"account_type": "free", "required_tier": "pro"},
        ),
        (
            "DV_TIER_SYMBOL",
            {"account_type": "free"},
            {"account_type": "free", "required_tier": None},
        ),
        (
            "DV_TIER_DATASET",
            {"required_tier": "pro"},
            {"account_type": None, "required_tier": "pro"},
        ),
        ("DV_TIER", None, {"account_type": None, "required_tier": None}),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": "90"}, {"max_days": 90}),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": 30.9}, {"max_days": 30}),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": None}, {"max_days": None}),
    ],
)
def test_build_extras(code, detail, expected):
    e = catalog.build(status=400, body=body(code=code, detail=detail))
    assert {k: getattr(e, k) for k in expected} == expected


@pytest.mark.parametrize(
    ("klass", "detail", "expected"),
    [
        (exc.ThrottleError, {"retry_after": "2"}, {"retry_after": 2.0}),
        (exc.ThrottleError, {"retry_after": None}, {}),
        (exc.ThrottleError, ["retry_after"], {}),
        (exc.DailyQuotaExceededError, type("D", (dict,), {})(resets_at=1), {"resets_at": 1}),
        (exc.SymbolNotInTierError, {}, {"account_type": None, "required_tier": None}),
        (
            type("Custom", (exc.TierError,), {}),
            {"account_type": 1},
            {"account_type": 1, "required_tier": None},
        ),
        (exc.InvalidDateRangeError, {"max_days": True}, {"max_days": 1}),
        (exc.InvalidDateRangeError, {}, {}),
        (exc.ServerError, {"retry_after": 5, "max_days": 1, "account_type": "x"}, {}),
        (exc.QuotaError, {"retry_after": 5}, {}),
    ],
)
def test_kwargs_for(klass, detail, expected):
    got = catalog._kwargs_for(klass, detail)
    assert got == expected and type(got) is dict


# ---------------------------------------------------------------- malformed server values


@pytest.mark.parametrize(
    ("code", "detail", "missing"),
    [
        ("DV_QUOTA_RATE", {"retry_after": "soon"}, "retry_after"),
        ("DV_QUOTA_RATE", {"retry_after": [1]}, "retry_after"),
        ("DV_QUOTA_RATE", {"retry_after": 10**400}, "retry_after"),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": "1.5"}, "max_days"),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": "ninety"}, "max_days"),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": float("inf")}, "max_days"),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": float("nan")}, "max_days"),
        ("DV_VALIDATION_DATE_RANGE", {"max_days": {"n": 1}}, "max_days"),
    ],
)
def test_unreadable_extra_is_left_out(code, detail, missing):
    assert missing not in catalog._kwargs_for(catalog.CODE_TO_CLASS[code], detail)
    e = catalog.build(status=400, body=body(code=code, message="server says", detail=detail))
    assert (
        type(e) is catalog.CODE_TO_CLASS[code] and e.message == "server says" and e.detail is detail
    )
    assert getattr(e, missing) is None
    s = catalog.build_symbol_error("HPG", {"code": code, "message": "per symbol", "detail": detail})
    assert type(s) is catalog.CODE_TO_CLASS[code] and getattr(s, missing) is None


def test_unreadable_throttle_detail_falls_back_to_header():
    e = catalog.build(
        status=429,
        body=body(code="DV_QUOTA_RATE", detail={"retry_after": "x"}),
        retry_after_header="8",
    )
    assert e.retry_after == 8.0


@pytest.mark.parametrize("rid", [123, ["r"], {"id": "r"}, True])
def test_non_text_request_id_counts_as_absent(rid):
    e = catalog.build(status=500, body=body(message="m", request_id=rid), request_id="mine")
    assert type(e) is exc.ServerError and e.request_id == "mine" and e.message == "m"


@pytest.mark.parametrize("code", [["DV_AUTH"], {"c": 1}, {1}])
def test_unhashable_code_falls_back(code):
    e = catalog.build(status=401, body=body(code=code, message="server says"))
    assert type(e) is exc.AuthError and e.message == "server says"
    s = catalog.build_symbol_error("HPG", {"code": code, "message": "bad"})
    assert type(s) is exc.InvalidSymbolError and s.message == "bad"


def test_deeply_nested_bodies():
    deep = {}
    for _ in range(100_000):
        deep = {"error": deep, "detail": deep, "code": None}
    e = catalog.build(status=500, body=deep)
    assert type(e) is exc.ServerError and e.message == NO_INFO.format(500)
    e = catalog.build(
        status=400, body=body(code="DV_VALIDATION_DATE_RANGE", detail=deep, message="m")
    )
    assert type(e) is exc.InvalidDateRangeError and e.detail is deep
    nested = []
    for _ in range(100_000):
        nested = [nested]
    # The text form of such an entry cannot be made: a clean error, not a crash.
    with pytest.raises(RecursionError):
        catalog.build_symbol_error("HPG", nested)


# ---------------------------------------------------------------- build_symbol_error


@pytest.mark.parametrize("entry", ["không có mã", 42, None, ["x"], ("a", 1)])
def test_symbol_error_non_dict_entry(entry):
    e = catalog.build_symbol_error("HPG", entry)
    assert type(e) is exc.InvalidSymbolError and e.message == f"HPG: {entry}"
    assert (e.code, e.detail, e.status_code, e.request_id, e.doc_url) == (None,) * 5


@pytest.mark.parametrize(
    ("entry", "name", "message"),
    [
        ({}, "InvalidSymbolError", "VCB: không lấy được dữ liệu."),
        ({"code": "DV_NOPE", "message": ""}, "InvalidSymbolError", "VCB: không lấy được dữ liệu."),
        ({"code": "DV_DATA_EMPTY", "message": "trống"}, "NoDataError", "trống"),
        (
            {"code": "DV_TIER_SYMBOL", "detail": {"required_tier": "pro"}},
            "SymbolNotInTierError",
            "VCB: không lấy được dữ liệu.",
        ),
    ],
)
def test_symbol_error_dict_entry(entry, name, message):
    e = catalog.build_symbol_error(symbol="VCB", entry=entry)
    assert type(e) is getattr(exc, name) and e.message == message
    assert (e.code, e.detail) == (entry.get("code"), entry.get("detail"))
    assert (e.status_code, e.request_id, e.doc_url) == (None, None, None)
    if name == "SymbolNotInTierError":
        assert (e.account_type, e.required_tier) == (None, "pro")


# ---------------------------------------------------------------- live module names


def test_tables_and_helpers_are_read_live(monkeypatch):
    monkeypatch.setitem(catalog.CODE_TO_CLASS, "DV_NEW", exc.SchemaMismatchError)
    assert type(catalog.build(status=500, body=body(code="DV_NEW"))) is exc.SchemaMismatchError
    monkeypatch.setattr(catalog, "STATUS_FALLBACK", {418: exc.NoDataError})
    assert type(catalog.build(status=418, body=None)) is exc.NoDataError
    assert type(catalog.build(status=404, body=None)) is exc.ServerError
    monkeypatch.setattr(catalog, "_fallback_message", lambda status, payload: f"fallback {status}")
    assert catalog.build(status=418, body=None).message == "fallback 418"
    monkeypatch.setattr(catalog, "_kwargs_for", lambda klass, detail: {"resets_at": klass.__name__})
    assert (
        catalog.build(status=400, body=body(code="DV_QUOTA_DAILY")).resets_at
        == "DailyQuotaExceededError"
    )
    assert (
        catalog.build_symbol_error("A", {"code": "DV_QUOTA_DAILY"}).resets_at
        == "DailyQuotaExceededError"
    )


def test_exception_module_is_read_live(monkeypatch):
    class Fallback(exc.ServerError):
        pass

    class Symbol(exc.InvalidSymbolError):
        pass

    fake = types.SimpleNamespace(**{n: getattr(exc, n) for n in exc.__all__})
    fake.ServerError, fake.InvalidSymbolError = Fallback, Symbol
    monkeypatch.setattr(catalog, "exc", fake)
    assert type(catalog.build(status=418, body=None)) is Fallback
    assert type(catalog.build_symbol_error("A", "x")) is Symbol
    assert type(catalog.build_symbol_error("A", {})) is Symbol


# ---------------------------------------------------------------- argument checking


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: catalog.build(status="500", body=None), "integer"),
        (lambda: catalog.build(status=None, body=None), "integer"),
        (lambda: catalog.build(status=500), "body"),
        (lambda: catalog.build(body=None), "status"),
        (lambda: catalog.build(500, None), "positional"),
        (
            lambda: catalog.build(status=500, body=None, request_id=1),
            r"Argument 'request_id' has incorrect type \(expected str, got int\)",
        ),
        (
            lambda: catalog.build(status=500, body=None, retry_after_header=b"5"),
            "retry_after_header",
        ),
        (
            lambda: catalog.build_symbol_error(1, {}),
            r"Argument 'symbol' has incorrect type \(expected str, got int\)",
        ),
        (lambda: catalog.build_symbol_error(type("S", (str,), {})("A"), {}), "expected str"),
        (lambda: catalog.build_symbol_error("A"), "entry"),
        (lambda: catalog._fallback_message("500", None), "integer"),
    ],
)
def test_argument_errors(call, match):
    with pytest.raises(TypeError, match=match):
        call()


# ---------------------------------------------------------------- references


def test_no_leaks(assert_no_leak):
    payloads = [
        None,
        "  text body  ",
        body(code="DV_QUOTA_RATE", message="m", detail={"retry_after": "x"}, request_id=5),
        body(code="DV_TIER_SYMBOL", detail={"account_type": "a"}, request_id="r"),
        body(code=["x"], message="m"),
        body(code="DV_VALIDATION_DATE_RANGE", detail={"max_days": "nope"}),
    ]

    def work():
        for p in payloads:
            catalog.build(status=429, body=p, request_id="mine", retry_after_header="3")
        catalog.build_symbol_error("HPG", "bad")
        catalog.build_symbol_error("HPG", {"code": "DV_DATA_EMPTY", "detail": {"max_days": 1}})
        try:
            catalog.build(status="x", body=None)
        except TypeError:
            pass

    assert_no_leak(work, rounds=10_000)
