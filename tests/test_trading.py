import inspect
import json
import logging
import math
import os
import subprocess
import sys
import textwrap
import time as time_module
import types
from datetime import UTC, date, datetime, time, timedelta, timezone, tzinfo
from pathlib import Path

import pytest

import dravina.exceptions
from dravina._core.calendar import trading

UTC = UTC
T0 = 1_750_000_000.5  # a fixed "now" for the cache clock
WRITE_MSG = "Khong ghi duoc cache lich giao dich, bo qua."
READ_MSG = "Cache lich giao dich khong doc duoc, bo qua."


def fixed(moment):
    return lambda: moment


def scan_message(n, day):
    return (
        f"Không tìm được phiên giao dịch nào trong {n} ngày quanh {day}. "
        "Lịch giao dịch đang dùng có vẻ hỏng."
    )


def weekdays(first, last, skip=()):
    out, d = [], first
    while d <= last:
        if d.weekday() < 5 and d not in skip:
            out.append(d)
        d += timedelta(days=1)
    return out


# ---------------------------------------------------------------------------
# Module start-up and trading-day rules


def test_namespace_is_bound_in_start_up_order():
    names = [n for n in vars(trading) if not n.startswith("__")]
    assert names == [
        "contextlib",
        "json",
        "logging",
        "os",
        "sys",
        "tempfile",
        "Callable",
        "Sequence",
        "date",
        "datetime",
        "time",
        "timedelta",
        "timezone",
        "Path",
        "_epoch_now",
        "Any",
        "Final",
        "DataError",
        "_log",
        "VIETNAM_TZ",
        "SESSION_CLOSE",
        "_MAX_SCAN_DAYS",
        "_CACHE_FILENAME",
        "_CACHE_VERSION",
        "_DEFAULT_MAX_AGE_S",
        "_FALLBACK_HOLIDAY_ISO",
        "FALLBACK_HOLIDAYS",
        "FALLBACK_YEARS",
        "_as_date",
        "_default_now",
        "_fallback_is_trading_day",
        "_cache_dir",
        "cache_path",
        "load_cached",
        "save_cached",
        "TradingCalendar",
    ]
    import collections.abc
    import contextlib
    import tempfile
    import typing

    assert trading.time is time  # the datetime class, not the module
    assert trading._epoch_now is time_module.time
    assert trading.DataError is dravina.exceptions.DataError
    assert trading.Callable is collections.abc.Callable and trading.Final is typing.Final
    assert (trading.contextlib, trading.tempfile, trading.json) == (contextlib, tempfile, json)
    assert trading._log is logging.getLogger("dravina.calendar")


def test_constants():
    assert trading.VIETNAM_TZ.utcoffset(None) == timedelta(hours=7)
    assert trading.VIETNAM_TZ.tzname(None) == "ICT"
    assert time(15, 0) == trading.SESSION_CLOSE and trading.SESSION_CLOSE.tzinfo is None
    assert trading._MAX_SCAN_DAYS == 60
    assert (trading._CACHE_FILENAME, trading._CACHE_VERSION, trading._DEFAULT_MAX_AGE_S) == (
        "calendar.json",
        1,
        86400.0,
    )
    iso = trading._FALLBACK_HOLIDAY_ISO
    assert type(iso) is tuple and len(iso) == 36
    assert iso[:2] == ("2024-01-01", "2024-02-08") and iso[-2:] == ("2026-09-02", "2026-09-03")
    assert list(iso) == sorted(iso)
    assert frozenset(map(date.fromisoformat, iso)) == trading.FALLBACK_HOLIDAYS
    assert type(trading.FALLBACK_HOLIDAYS) is frozenset and len(trading.FALLBACK_HOLIDAYS) == 36
    assert all(d.weekday() < 5 for d in trading.FALLBACK_HOLIDAYS)
    assert trading.FALLBACK_YEARS == (2024, 2025, 2026)


@pytest.mark.parametrize(
    "day, expected",
    [
        (date(2025, 1, 27), False),  # table holiday, Monday
        (date(2025, 1, 24), True),  # Friday
        (date(2025, 1, 25), False),  # Saturday
        (date(2025, 1, 26), False),  # Sunday
        (date(2024, 9, 3), False),
        (date(2026, 2, 20), False),
        (date(2027, 1, 1), True),  # outside the table: weekdays only
        (date(2023, 1, 2), True),
        (datetime(2025, 1, 27, 10, 0), True),  # a datetime is never found in the table
        (datetime(2025, 1, 25, 10, 0), False),
    ],
)
def test_fallback_rule(day, expected):
    assert trading._fallback_is_trading_day(day) is expected
    assert trading._fallback_is_trading_day(day=day) is expected


def test_fallback_rule_errors():
    with pytest.raises(AttributeError):
        trading._fallback_is_trading_day("2025-01-01")
    with pytest.raises(TypeError):
        trading._fallback_is_trading_day()


def test_as_date():
    late_utc = datetime(2025, 3, 3, 23, 30, tzinfo=UTC)
    assert trading._as_date(late_utc) == date(2025, 3, 3)  # its own clock, not Vietnam's
    assert type(trading._as_date(late_utc)) is date
    assert trading._as_date(value=datetime(2025, 3, 4, 1)) == date(2025, 3, 4)
    d = date(2025, 1, 1)
    assert trading._as_date(d) is d
    assert trading._as_date("2025-01-01") == "2025-01-01"

    class Moment(datetime):
        def date(self):
            return "subclass date()"

    assert trading._as_date(Moment(2025, 1, 1)) == "subclass date()"


def test_default_now_is_vietnam_time():
    now = trading._default_now()
    assert now.utcoffset() == timedelta(hours=7) and now.tzname() == "ICT"
    assert abs(now.timestamp() - time_module.time()) < 5


def test_module_names_are_read_at_call_time(monkeypatch):
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 1, 27, 16, 0)))
    assert not cal.is_trading_day(date(2025, 1, 27))
    monkeypatch.setattr(trading, "FALLBACK_HOLIDAYS", frozenset())
    assert trading._fallback_is_trading_day(date(2025, 1, 27))
    assert cal.is_trading_day(date(2025, 1, 27))
    assert cal.last_completed_session() == date(2025, 1, 27)
    monkeypatch.setattr(trading, "SESSION_CLOSE", time(17, 0))
    assert cal.last_completed_session() == date(2025, 1, 24)
    monkeypatch.setattr(trading, "_fallback_is_trading_day", lambda day: day.day % 2 == 0)
    assert cal.is_trading_day(date(2025, 1, 2)) and not cal.is_trading_day(date(2025, 1, 3))

    class NotADatetime:
        pass

    monkeypatch.setattr(trading, "datetime", NotADatetime)
    moment = datetime(2025, 1, 1, 9)
    assert trading._as_date(moment) is moment
    monkeypatch.setattr(trading, "_as_date", lambda value: date(2025, 1, 4))
    assert cal.is_trading_day("anything")


def test_second_initialisation_is_refused(monkeypatch):
    monkeypatch.delitem(sys.modules, "dravina._core.calendar.trading")
    with pytest.raises(RuntimeError, match="Module 'trading' has already been imported"):
        __import__("dravina._core.calendar.trading")
    assert trading._fallback_is_trading_day(date(2025, 1, 24))


def test_import_fails_without_data_error(tmp_path):
    script = textwrap.dedent(
        """
        import sys, types, importlib.util
        # A bare package: the real one loads the engine, which loads this module.
        spec = importlib.util.find_spec("dravina")
        bare = types.ModuleType("dravina"); bare.__path__ = list(spec.submodule_search_locations)
        sys.modules["dravina"] = bare
        import dravina.exceptions
        fake = types.ModuleType("dravina.exceptions")
        sys.modules["dravina.exceptions"] = fake
        try:
            import dravina._core.calendar.trading
        except ImportError as exc:
            print("ImportError", "DataError" in str(exc))
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path
    )
    assert out.stdout.split() == ["ImportError", "True"], out.stderr


# ---------------------------------------------------------------------------
# The cache file


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.setattr(trading, "_epoch_now", lambda: T0)
    return tmp_path / "xdg" / "dravina"


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="dravina.calendar")
    return caplog


def write_cache(cache_dir, content):
    cache_dir.mkdir(parents=True, exist_ok=True)
    path = cache_dir / "calendar.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(
            content if isinstance(content, str) else json.dumps(content), encoding="utf-8"
        )
    return path


def leftovers(directory):
    return sorted(p.name for p in directory.glob("._calendar-*"))


def test_save_and_load_round_trip(cache_dir, debug_log):
    sessions = [date(2025, 1, 3), datetime(2025, 1, 2, 10, 0), date(2025, 1, 3)]
    assert trading.save_cached(sessions) is None
    path = cache_dir / "calendar.json"
    assert path.read_text(encoding="utf-8") == (
        '{"version":1,"saved_at":1750000000.5,"sessions":["2025-01-03","2025-01-02","2025-01-03"]}'
    )
    assert list(json.loads(path.read_text())) == ["version", "saved_at", "sessions"]
    assert path.stat().st_mode & 0o777 == 0o600
    assert leftovers(cache_dir) == []
    assert trading.load_cached() == [date(2025, 1, 3), date(2025, 1, 2), date(2025, 1, 3)]
    trading.save_cached(sessions=iter([date(2025, 2, 3)]))  # any iterable; replaces the file whole
    assert trading.load_cached() == [date(2025, 2, 3)]
    assert debug_log.records == []


def test_cache_path_resolution(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CACHE_HOME", "")
    assert trading.cache_path() == home / ".cache" / "dravina" / "calendar.json"
    monkeypatch.delenv("XDG_CACHE_HOME")
    assert trading.cache_path() == home / ".cache" / "dravina" / "calendar.json"
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert trading._cache_dir() == tmp_path / "xdg" / "dravina"
    assert not (tmp_path / "xdg").exists()  # resolving creates nothing
    monkeypatch.setattr(trading, "_cache_dir", lambda: tmp_path / "elsewhere")
    assert trading.cache_path() == tmp_path / "elsewhere" / "calendar.json"


@pytest.mark.parametrize(
    "platform, env, expected",
    [
        ("win32", {"LOCALAPPDATA": "/lad"}, Path("/lad/dravina")),
        ("win32", {"LOCALAPPDATA": ""}, Path("HOME/AppData/Local/dravina")),
        ("darwin", {"XDG_CACHE_HOME": "/xdg"}, Path("HOME/Library/Caches/dravina")),
        ("linux", {"XDG_CACHE_HOME": "/xdg"}, Path("/xdg/dravina")),
    ],
)
def test_cache_dir_per_platform(tmp_path, monkeypatch, platform, env, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    for key in ("LOCALAPPDATA", "XDG_CACHE_HOME"):
        monkeypatch.delenv(key, raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setattr(trading, "sys", types.SimpleNamespace(platform=platform))
    assert trading._cache_dir() == Path(str(expected).replace("HOME", str(tmp_path)))


@pytest.mark.parametrize(
    "age, max_age, fresh",
    [
        (86400, None, True),  # exactly the limit is still usable
        (86401, None, False),
        (86401, 172800, True),
        (-86400, None, True),  # saved in the future: the age is absolute
        (-86401, None, False),
        (10, 0, False),
        (0, 0, True),
    ],
)
def test_staleness(cache_dir, debug_log, age, max_age, fresh):
    write_cache(cache_dir, {"version": 1, "saved_at": T0 - age, "sessions": ["2025-01-02"]})
    result = trading.load_cached() if max_age is None else trading.load_cached(max_age)
    assert result == ([date(2025, 1, 2)] if fresh else None)
    assert debug_log.records == []


@pytest.mark.parametrize("saved_at", ["NaN", "Infinity", "-Infinity"])
def test_non_finite_saved_at_is_stale(cache_dir, debug_log, saved_at):
    write_cache(cache_dir, f'{{"version":1,"saved_at":{saved_at},"sessions":["2025-01-02"]}}')
    assert trading.load_cached() is None
    assert trading.load_cached(max_age_s=math.inf) is None


def test_max_age_default_is_fixed_and_converted(cache_dir, monkeypatch):
    write_cache(cache_dir, {"version": 1, "saved_at": T0 - 100, "sessions": []})
    monkeypatch.setattr(trading, "_DEFAULT_MAX_AGE_S", 1.0)
    assert trading.load_cached() == []
    assert trading.load_cached(max_age_s=True) is None  # any number, converted
    with pytest.raises(TypeError):
        trading.load_cached("100")
    with pytest.raises(TypeError):
        trading.load_cached(1, 2)


@pytest.mark.parametrize(
    "content, logged",
    [
        ("[]", False),
        ({"version": 2, "saved_at": T0, "sessions": []}, False),
        ({"saved_at": T0, "sessions": []}, False),
        ({"version": "1", "saved_at": T0, "sessions": []}, False),
        ({"version": 1, "saved_at": T0, "sessions": "2025-01-02"}, False),
        ({"version": 1, "saved_at": T0, "sessions": ["2025-13-01"]}, True),
        ({"version": 1, "sessions": []}, True),
        ({"version": 1, "saved_at": T0}, True),
        ({"version": 1, "saved_at": "soon", "sessions": []}, True),
        ({"version": 1, "saved_at": T0, "sessions": [None]}, True),
        ('{"version":1,', True),
        (b'{"version":1,"saved_at":1,"sessions":["\xff"]}', True),
    ],
)
def test_unusable_files(cache_dir, debug_log, content, logged):
    write_cache(cache_dir, content)
    assert trading.load_cached() is None
    if logged:
        [record] = debug_log.records
        assert (record.name, record.levelno, record.getMessage()) == (
            "dravina.calendar",
            logging.DEBUG,
            READ_MSG,
        )
        assert record.exc_info and isinstance(record.exc_info[1], Exception)
    else:
        assert debug_log.records == []


def test_file_contents_accepted(cache_dir):
    write_cache(cache_dir, {"version": 1.0, "saved_at": str(T0 - 5), "sessions": []})
    assert trading.load_cached() == []
    write_cache(
        cache_dir, {"version": 1, "saved_at": T0, "sessions": ["2025-01-02", "2024-12-31"], "x": 0}
    )
    assert trading.load_cached() == [date(2025, 1, 2), date(2024, 12, 31)]


def test_missing_file_is_silent(cache_dir, debug_log):
    assert trading.load_cached() is None
    assert debug_log.records == []


def test_save_of_bad_elements_writes_nothing(cache_dir, debug_log):
    with pytest.raises(AttributeError):
        trading.save_cached(["2025-01-02"])
    assert not cache_dir.exists()
    assert debug_log.records == []


class FailingJson:
    """json stand-in whose dump writes half a document and then fails."""

    def dump(self, obj, fh, separators):
        fh.write('{"version":1,"saved_at"')
        fh.flush()
        raise ValueError("disk full")


@pytest.mark.parametrize("failure", ["dump", "replace", "mkdir"])
def test_failed_write_keeps_previous_file(cache_dir, monkeypatch, debug_log, failure):
    cache_path = trading.cache_path
    trading.save_cached([date(2025, 1, 2)])
    previous = (cache_dir / "calendar.json").read_text()
    if failure == "dump":
        monkeypatch.setattr(trading, "json", FailingJson())
        target_dir = cache_dir
    elif (
        failure == "replace"
    ):  # the target is a directory: os.replace fails after the temporary file is written
        target_dir = cache_dir / "sub"
        (target_dir / "calendar.json").mkdir(parents=True)
        monkeypatch.setattr(trading, "cache_path", lambda: target_dir / "calendar.json")
    else:  # the cache directory's path is taken by a file
        blocker = cache_dir / "blocked"
        blocker.write_text("")
        target_dir = blocker
        monkeypatch.setattr(trading, "cache_path", lambda: blocker / "calendar.json")
    assert trading.save_cached([date(2025, 1, 3)]) is None
    [record] = debug_log.records
    assert (record.levelno, record.getMessage()) == (logging.DEBUG, WRITE_MSG)
    assert record.exc_info and isinstance(
        record.exc_info[1], OSError if failure != "dump" else ValueError
    )
    assert (cache_dir / "calendar.json").read_text() == previous
    assert leftovers(cache_dir) == []
    if target_dir.is_dir():
        assert leftovers(target_dir) == []
    monkeypatch.setattr(trading, "json", json)
    monkeypatch.setattr(trading, "cache_path", cache_path)
    assert trading.load_cached() == [date(2025, 1, 2)]


def test_failed_clean_up_is_ignored(cache_dir, monkeypatch, debug_log):
    def unlink(path):
        raise PermissionError(path)

    fake_os = types.SimpleNamespace(
        environ=os.environ, fdopen=os.fdopen, replace=os.replace, unlink=unlink
    )
    monkeypatch.setattr(trading, "os", fake_os)
    monkeypatch.setattr(trading, "json", FailingJson())
    assert trading.save_cached([date(2025, 1, 3)]) is None
    assert [r.getMessage() for r in debug_log.records] == [WRITE_MSG]
    assert len(leftovers(cache_dir)) == 1  # the removal failed, quietly


def test_base_exceptions_are_not_swallowed(cache_dir, monkeypatch):
    class Interrupting:
        def dump(self, obj, fh, separators):
            raise KeyboardInterrupt

    monkeypatch.setattr(trading, "json", Interrupting())
    with pytest.raises(KeyboardInterrupt):
        trading.save_cached([date(2025, 1, 3)])
    monkeypatch.setattr(trading, "cache_path", lambda: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        trading.load_cached()


WRITER = """
import sys
from datetime import date, timedelta
from pathlib import Path
from dravina._core.calendar import trading
length, stop = int(sys.argv[1]), Path(sys.argv[2])
sessions = [date(2020, 1, 1) + timedelta(days=i) for i in range(length)]
for i in range(20000):
    if stop.exists():
        break
    trading.save_cached(sessions)
print(i)
"""

READER = """
import json, logging, sys
from datetime import date, timedelta
from pathlib import Path
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
log = logging.getLogger("dravina.calendar")
log.setLevel(logging.DEBUG)
log.addHandler(Keep())
from dravina._core.calendar import trading
expected = {n: [date(2020, 1, 1) + timedelta(days=i) for i in range(n)] for n in (10, 400, 700)}
seen, bad = {}, 0
for _ in range(3000):
    got = trading.load_cached(max_age_s=1e12)
    if got is None or got != expected.get(len(got)):
        bad += 1
    else:
        seen[len(got)] = seen.get(len(got), 0) + 1
Path(sys.argv[1]).touch()
print(json.dumps({"seen": seen, "bad": bad, "records": records}))
"""


def test_concurrent_writers_never_expose_a_partial_file(tmp_path, cache_dir, monkeypatch):
    monkeypatch.undo()  # the children use the real clock
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    trading.save_cached([date(2020, 1, 1) + timedelta(days=i) for i in range(10)])
    stop = tmp_path / "stop"
    writers = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(n), str(stop)], stdout=subprocess.PIPE, text=True
        )
        for n in (400, 700)
    ]
    try:
        reader = subprocess.run(
            [sys.executable, "-c", READER, str(stop)], capture_output=True, text=True, timeout=120
        )
    finally:
        stop.touch()
        for w in writers:
            w.wait(timeout=60)
    report = json.loads(reader.stdout)
    assert report["bad"] == 0 and report["records"] == []
    assert set(report["seen"]) & {"400", "700"}  # the reader did overlap the writers
    assert leftovers(cache_dir) == []
    assert all(w.returncode == 0 for w in writers)


# ---------------------------------------------------------------------------
# TradingCalendar


def vn(*args):
    return datetime(*args, tzinfo=trading.VIETNAM_TZ)


@pytest.mark.parametrize(
    "now, last, settled",
    [
        (
            datetime(2025, 3, 3, 14, 59, 59),
            date(2025, 2, 28),
            {date(2025, 3, 3): False, date(2025, 2, 28): True},
        ),
        (
            datetime(2025, 3, 3, 15, 0),
            date(2025, 3, 3),
            {date(2025, 3, 3): True, date(2025, 3, 4): False},
        ),
        (datetime(2025, 3, 3, 8, 0, tzinfo=UTC), date(2025, 3, 3), {date(2025, 3, 3): True}),
        (datetime(2025, 3, 3, 7, 59, tzinfo=UTC), date(2025, 2, 28), {date(2025, 3, 3): False}),
        (vn(2025, 3, 3, 15, 0), date(2025, 3, 3), {date(2025, 3, 3): True}),
        (datetime(2025, 3, 3, 17, 0, tzinfo=timezone(timedelta(hours=9))), date(2025, 3, 3), {}),
        (
            datetime(2025, 3, 8, 10, 0),  # Saturday
            date(2025, 3, 7),
            {date(2025, 3, 8): True, date(2025, 3, 9): True, date(2025, 3, 10): False},
        ),
        (
            datetime(2025, 3, 7, 16, 0),  # Friday after the close
            date(2025, 3, 7),
            {date(2025, 3, 8): True, date(2025, 3, 9): True, date(2025, 3, 10): False},
        ),
        (
            datetime(2025, 1, 27, 10, 0),  # a fallback holiday, before the close
            date(2025, 1, 24),
            {
                date(2025, 1, 27): False,
                date(2025, 1, 28): False,
                date(2025, 1, 24): True,
                date(2025, 1, 26): True,
            },
        ),
        (
            datetime(2025, 1, 27, 16, 0),
            date(2025, 1, 24),
            {date(2025, 1, 27): True, date(2025, 1, 28): True, date(2025, 2, 3): False},
        ),
        (
            datetime(2025, 4, 30, 9, 0),
            date(2025, 4, 29),
            {date(2025, 5, 3): False, date(2025, 4, 29): True},
        ),
        (
            datetime(2025, 4, 30, 15, 0),
            date(2025, 4, 29),
            {date(2025, 5, 3): True, date(2025, 5, 5): False},
        ),
        (
            datetime(2025, 3, 3, 12, 0),
            date(2025, 2, 28),
            {datetime(2025, 3, 2, 23, 0): True, datetime(2025, 3, 3, 1, 0): False},
        ),
    ],
)
def test_sessions_and_settlement(now, last, settled):
    cal = trading.TradingCalendar(now=fixed(now))
    assert cal.source == "fallback"
    assert cal.last_completed_session() == last
    for end, expected in settled.items():
        assert cal.is_settled(end) is expected, end
        assert cal.is_settled(end=end) is expected
        if type(end) is date:  # a date subclass takes the general comparison path
            assert cal.is_settled(Day(end.year, end.month, end.day)) is expected, end


@pytest.mark.parametrize(
    "today, expected",
    [
        (date(2025, 1, 27), True),
        (date(2025, 4, 30), True),
        (date(2025, 1, 25), False),
        (date(2025, 1, 24), False),
    ],
)
def test_unverified_holiday(today, expected):
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 1, 1)))
    assert cal._today_is_unverified_holiday(today) is expected


def test_loaded_calendar_and_return_to_fallback():
    holiday_week = set(weekdays(date(2025, 1, 27), date(2025, 1, 31)))
    sessions = weekdays(date(2025, 1, 2), date(2025, 3, 2), skip=holiday_week)
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 1, 27, 10, 0)))
    assert cal.load(sessions) is None
    assert cal.source == "backend"
    assert cal._range == (date(2025, 1, 2), date(2025, 2, 28))
    assert cal._sessions == frozenset(sessions) and type(cal._sessions) is frozenset
    assert not cal._today_is_unverified_holiday(date(2025, 1, 27))
    assert cal.is_settled(date(2025, 1, 27)) is True  # the backend confirms the holiday
    assert cal.is_settled(date(2025, 2, 2)) is True
    assert cal.is_settled(date(2025, 2, 3)) is False
    assert cal.last_completed_session() == date(2025, 1, 24)

    cal.load([])
    assert cal.source == "fallback" and cal._range is None and cal._sessions == frozenset()
    assert cal.is_settled(date(2025, 1, 27)) is False


def test_loaded_range_decides_only_inside_it():
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 4, 7, 16, 0)))
    cal.load([date(2025, 4, 7)])  # a fallback holiday, confirmed as a session
    assert cal.is_trading_day(date(2025, 4, 7)) is True
    assert cal.is_trading_day(datetime(2025, 4, 7, 9, 0)) is True
    assert cal.is_trading_day(date(2025, 4, 8)) is True  # outside the range: fallback
    assert cal.is_trading_day(date(2025, 4, 30)) is False
    assert cal.last_completed_session() == date(2025, 4, 7)

    cal.load(
        sessions=(d for d in [datetime(2025, 1, 6, 9), date(2025, 1, 8), datetime(2025, 1, 6, 11)])
    )
    assert cal._sessions == {date(2025, 1, 6), date(2025, 1, 8)}
    assert cal._range == (date(2025, 1, 6), date(2025, 1, 8))
    assert cal.is_trading_day(date(2025, 1, 7)) is False  # inside the range, not loaded
    assert cal.is_trading_day(date(2025, 1, 9)) is True


class Day(date):
    """A date subclass: takes the ordinary comparison paths."""


def test_load_of_other_orderable_values():
    cal = trading.TradingCalendar()
    cal.load([Day(2025, 1, 8), Day(2025, 1, 6), Day(2025, 1, 7)])
    assert cal._range == (date(2025, 1, 6), date(2025, 1, 8))
    assert type(cal._range[0]) is Day


@pytest.mark.parametrize("bad", [[date(2025, 1, 2), 7], [date(2025, 1, 2), [1]]])
def test_failed_load_leaves_the_calendar_as_it_was(bad):
    cal = trading.TradingCalendar()
    cal.load([date(2025, 3, 3), date(2025, 3, 5)])
    before = (cal._sessions, cal._range)
    with pytest.raises(TypeError):
        cal.load(bad)
    assert (cal._sessions, cal._range) == before
    assert cal.source == "backend"


def test_scan_limit_raises_data_error(monkeypatch):
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 6, 1, 10, 0)))  # a Sunday
    cal.load([date(2025, 1, 2), date(2025, 12, 31)])
    with pytest.raises(dravina.exceptions.DataError) as info:
        cal._step(date(2025, 6, 1), 1)
    assert info.value.args == (scan_message(60, "2025-06-01"),)
    with pytest.raises(
        dravina.exceptions.DataError,
        match="^" + scan_message(60, "2025-06-01").replace(".", r"\.") + "$",
    ):
        cal.last_completed_session()
    with pytest.raises(dravina.exceptions.DataError):
        cal.is_settled(date(2025, 5, 1))
    monkeypatch.setattr(trading, "_MAX_SCAN_DAYS", 3)
    with pytest.raises(dravina.exceptions.DataError) as info:
        cal._step(date(2025, 12, 27), 1)
    assert str(info.value) == scan_message(3, "2025-12-27")
    monkeypatch.setattr(trading, "_MAX_SCAN_DAYS", 4)
    assert cal._step(date(2025, 12, 27), direction=1) == date(2025, 12, 31)


@pytest.mark.parametrize(
    "direction, expected",
    [
        (1, date(2025, 3, 10)),
        (-1, date(2025, 3, 7)),
        (1.9, date(2025, 3, 10)),
        (True, date(2025, 3, 10)),
        (-1.5, date(2025, 3, 7)),
    ],
)
def test_step_direction(direction, expected):
    cal = trading.TradingCalendar()
    assert cal._step(date(2025, 3, 8), direction) == expected
    assert cal._step(day=date(2025, 3, 8), direction=direction) == expected


def test_step_refuses_non_numbers():
    with pytest.raises(TypeError):
        trading.TradingCalendar()._step(date(2025, 3, 8), "1")


@pytest.mark.parametrize(
    "raw, expected",
    [
        (datetime(2025, 3, 3, 9, 30), vn(2025, 3, 3, 9, 30)),  # naive: Vietnam wall time
        (datetime(2025, 3, 3, 20, 0, tzinfo=UTC), vn(2025, 3, 4, 3, 0)),
    ],
)
def test_now_vn(raw, expected):
    moment = trading.TradingCalendar(now=fixed(raw))._now_vn()
    assert moment == expected and moment.tzinfo is trading.VIETNAM_TZ
    assert (moment.hour, moment.day) == (expected.hour, expected.day)


class Shifting(tzinfo):  # not a fixed-offset timezone
    def utcoffset(self, dt):
        return timedelta(hours=-5)

    def dst(self, dt):
        return timedelta(0)


@pytest.mark.parametrize(
    "raw",
    [
        datetime(2025, 3, 3, 9, 30, fold=1),
        datetime(2025, 3, 3, 20, 0, tzinfo=UTC),
        datetime(2025, 12, 31, 23, 0, tzinfo=timezone(timedelta(hours=-3))),
        datetime(2025, 3, 3, 9, 30, fold=1, tzinfo=trading.VIETNAM_TZ),
        datetime(
            2025, 3, 3, 9, 30, fold=1, tzinfo=timezone(timedelta(hours=7))
        ),  # equal, not identical
        datetime(2025, 3, 3, 9, 30, tzinfo=Shifting()),
    ],
)
def test_now_vn_matches_replace_and_astimezone(raw):
    expected = (
        raw.replace(tzinfo=trading.VIETNAM_TZ)
        if raw.tzinfo is None
        else raw.astimezone(trading.VIETNAM_TZ)
    )
    got = trading.TradingCalendar(now=fixed(raw))._now_vn()
    assert (got, got.fold, type(got)) == (expected, expected.fold, type(expected))
    assert got.tzinfo is expected.tzinfo
    assert got.replace(tzinfo=None) == expected.replace(tzinfo=None)  # same wall time


def test_load_reads_as_date_per_element(monkeypatch):
    def sessions():
        yield date(2025, 1, 6)
        monkeypatch.setattr(trading, "_as_date", lambda value: value + timedelta(days=1))
        yield date(2025, 1, 7)

    cal = trading.TradingCalendar()
    cal.load(sessions())
    assert cal._sessions == {date(2025, 1, 6), date(2025, 1, 8)}


def test_clock_handling(monkeypatch):
    def exploding():
        raise AssertionError("clock read")

    cal = trading.TradingCalendar(now=exploding)
    assert cal.is_settled(None) is False  # the clock is not read
    with pytest.raises(AssertionError):
        cal.is_settled(date(2025, 1, 1))
    with pytest.raises(AttributeError):
        trading.TradingCalendar(now=lambda: "09:00").last_completed_session()
    with pytest.raises(TypeError):
        trading.TradingCalendar(fixed(datetime(2025, 1, 1)))

    assert trading.TradingCalendar()._now is trading._default_now
    assert trading.TradingCalendar(now=None)._now is trading._default_now
    monkeypatch.setattr(trading, "_default_now", fixed(datetime(2025, 3, 3, 16)))
    assert trading.TradingCalendar().last_completed_session() == date(2025, 3, 3)


def test_bad_days_fail_where_they_are_used():
    cal = trading.TradingCalendar()
    with pytest.raises(AttributeError):
        cal.is_trading_day("2025-01-01")
    cal.load([date(2025, 1, 2), date(2025, 1, 9)])
    with pytest.raises(TypeError):
        cal.is_trading_day("2025-01-01")


def test_subclass_overrides_reach_the_other_methods():
    class SaturdayTrading(trading.TradingCalendar):
        def is_trading_day(self, day):
            return day.weekday() < 6

    base = trading.TradingCalendar(now=fixed(datetime(2025, 3, 8, 10, 0)))
    cal = SaturdayTrading(now=fixed(datetime(2025, 3, 8, 10, 0)))
    assert base.is_settled(date(2025, 3, 8)) is True
    assert cal.last_completed_session() == date(2025, 3, 7)
    assert cal.is_settled(date(2025, 3, 8)) is False
    cal = SaturdayTrading(now=fixed(datetime(2025, 3, 8, 16, 0)))
    assert cal.last_completed_session() == date(2025, 3, 8)
    assert cal.is_settled(date(2025, 3, 9)) is True
    assert cal.is_settled(date(2025, 3, 10)) is False

    class LateClock(trading.TradingCalendar):
        def _now_vn(self):
            return vn(2025, 3, 3, 16, 0)

    assert LateClock(now=None).last_completed_session() == date(2025, 3, 3)


def test_instance_attributes_and_class_layout():
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 3, 3, 16)))
    assert list(vars(cal)) == ["_now", "_sessions", "_range"]
    cal.extra = 1  # an ordinary instance
    assert [
        n for n in vars(trading.TradingCalendar) if not n.startswith("__") or n == "__init__"
    ] == [
        "__init__",
        "load",
        "source",
        "is_trading_day",
        "last_completed_session",
        "is_settled",
        "_last_completed",
        "_today_is_unverified_holiday",
        "_now_vn",
        "_step",
    ]
    assert trading.TradingCalendar.__module__ == "dravina._core.calendar.trading"
    assert isinstance(trading.TradingCalendar.source, property)
    with pytest.raises(AttributeError):
        cal.source = "backend"
    with pytest.raises(TypeError):
        trading.TradingCalendar.is_trading_day(object(), date(2025, 1, 1))
    with pytest.raises(TypeError):
        trading.TradingCalendar.is_trading_day()
    assert trading.TradingCalendar.is_trading_day(cal, date(2025, 1, 2)) is True


@pytest.mark.parametrize(
    "name, annotations",
    [
        ("__init__", {"now": "Callable[[], datetime] | None", "return": "None"}),
        ("load", {"sessions": "Sequence[date]", "return": "None"}),
        ("is_trading_day", {"day": "date", "return": "bool"}),
        ("last_completed_session", {"return": "date"}),
        ("is_settled", {"end": "date | None", "return": "bool"}),
        ("_last_completed", {"moment": "datetime", "return": "date"}),
        ("_today_is_unverified_holiday", {"today": "date", "return": "bool"}),
        ("_now_vn", {"return": "datetime"}),
        ("_step", {"day": "date", "direction": "int", "return": "date"}),
    ],
)
def test_method_annotations_and_signatures(name, annotations):
    method = getattr(trading.TradingCalendar, name)
    assert method.__annotations__ == annotations
    assert getattr(trading.TradingCalendar(), name).__annotations__ == annotations
    params = [p for p in annotations if p != "return"]
    if name == "__init__":
        assert str(inspect.signature(trading.TradingCalendar)) == "(*, now=None)"
    else:
        assert list(inspect.signature(method).parameters) == ["self", *params]
        assert method.__name__ == name and method.__qualname__ == f"TradingCalendar.{name}"


def test_source_annotation():
    assert trading.TradingCalendar.source.fget.__annotations__ == {"return": "str"}


def test_no_leaks(assert_no_leak, cache_dir, monkeypatch):
    cal = trading.TradingCalendar(now=fixed(datetime(2025, 1, 27, 10, 0)))
    cal.load(weekdays(date(2025, 1, 2), date(2025, 1, 24)))
    assert_no_leak(lambda: cal.is_settled(date(2025, 1, 27)), 100_000)
    assert_no_leak(lambda: cal.is_settled(date(2025, 1, 20)), 100_000)
    assert_no_leak(lambda: cal.is_trading_day(datetime(2025, 1, 6, 9)), 100_000)
    assert_no_leak(lambda: cal.load([date(2025, 1, 2), datetime(2025, 1, 3, 9)]), 20_000)

    broken = trading.TradingCalendar(now=fixed(datetime(2025, 6, 1, 10, 0)))
    broken.load([date(2025, 1, 2), date(2025, 12, 31)])

    def failing_scan():
        with pytest.raises(dravina.exceptions.DataError):
            broken.last_completed_session()

    assert_no_leak(failing_scan, 5_000)
    write_cache(cache_dir, {"version": 1, "saved_at": T0, "sessions": ["2025-13-01"]})
    assert_no_leak(trading.load_cached, 2_000)
