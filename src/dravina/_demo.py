"""``python -m dravina demo``: a tour of the library against the sandbox on loopback.

Starts the sandbox on 127.0.0.1 (a free port), then shows, as a new user
would write it: the quotes of VN30's constituents in one call, five years of
daily history with a chart, pacing by the server's window at work, a call refused for its
time budget, a 503 retried into success, and the trading calendar's answers
for today. Nothing here prints the key.
"""

from __future__ import annotations

import datetime as _dt
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any, TextIO

import httpx

import dravina
from dravina import _table
from dravina.exceptions import DravinaError

DEMO_SYMBOLS = ("HPG", "VCB", "FPT")


class Witness(httpx.AsyncBaseTransport):
    """Passes requests to the network and notes each answer's operation and status."""

    def __init__(self) -> None:
        self.inner = httpx.AsyncHTTPTransport()
        self.seen: list[tuple[str, int, float]] = []
        self.on_answer: Callable[[str, int], None] | None = None

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        response = await self.inner.handle_async_request(request)
        op = request.url.path.rsplit("/", 1)[-1]
        self.seen.append((op, response.status_code, time.perf_counter()))
        if self.on_answer is not None:
            self.on_answer(op, response.status_code)
        return response

    async def aclose(self) -> None:
        await self.inner.aclose()


class Tour:
    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.started = time.perf_counter()

    def say(self, text: str = "") -> None:
        print(text, file=self.out, flush=True)

    def section(self, title: str) -> None:
        self.say()
        self.say(f"━━ {title} " + "━" * max(0, 70 - len(title)))

    def code(self, text: str) -> None:
        for line in text.strip("\n").splitlines():
            self.say(f"  >>> {line}")

    def timed(self, fn: Callable[[], Any]) -> tuple[Any, float]:
        t = time.perf_counter()
        result = fn()
        return result, time.perf_counter() - t


def run(out: TextIO, *, seed: int = 0, out_dir: Path = Path("."), chart: bool = True) -> int:
    try:
        from dravina.sandbox import Faults, serve
    except ImportError:
        print('Bản demo cần sandbox: pip install "dravina[demo]".', file=out)
        return 1
    tour = Tour(out)
    tour.say(
        f"dravina {dravina.__version__}: một vòng thư viện trên sandbox (dữ liệu giả lập, seed={seed})."
    )
    with serve(seed=seed) as live:
        tour.say(f"Sandbox đang chạy tại {live.base_url} (chỉ trên loopback).")
        witness = Witness()
        settings: dict[str, Any] = {
            "api_key": live.api_key,
            "base_url": live.base_url,
            "transport": witness,
        }
        with dravina.client(**settings) as c:
            _server(tour, c)
            _vn30(tour, c)
            _history(tour, c, out_dir, chart)
            _pacing(tour, c, witness)
            _deadline(tour, c, live, Faults)
            _retry(tour, c, live, witness, Faults)
            _calendar(tour, c)
    tour.say()
    tour.say(
        f"Xong trong {time.perf_counter() - tour.started:.1f} giây. Xem README để dùng với API key thật."
    )
    return 0


def _server(tour: Tour, c: dravina.Client) -> None:
    tour.section("Máy chủ và tài khoản")
    tour.code("c = dravina.client(api_key=..., base_url=...)\nc.server_info()")
    info = c.server_info()
    limits = info.limits
    tour.say(
        f"  {info.server} {info.server_version}, API v{info.api_version}; gói {info.tier}: "
        f"{_table.cell(limits.requests_per_day)} yêu cầu/ngày, tối đa {limits.max_symbols_per_request} mã/yêu cầu, "
        f"{limits.rate_limit_requests} yêu cầu mỗi {_table.cell(limits.rate_limit_per_seconds)} giây."
    )


def _vn30(tour: Tour, c: dravina.Client) -> None:
    tour.section("Giá của rổ VN30 trong một lời gọi")
    tour.code('vn30 = c.indices()["VN30"].constituents\nquotes = c.quotes(vn30)')
    vn30 = c.indices()["VN30"].constituents or ()
    quotes, took = tour.timed(lambda: c.quotes(vn30))
    rows = [
        [q.symbol, q.exchange, q.reference, q.last, q.change, q.change_pct, q.volume]
        for q in quotes.values()
    ]
    tour.say(_table.render(["mã", "sàn", "tham chiếu", "khớp", "+/-", "%", "khối lượng"], rows))
    tour.say(
        f"  {len(quotes)} mã trong {took * 1000:.0f} ms: thư viện tự chia thành nhóm theo giới hạn mã mỗi yêu cầu "
        f"và gửi song song; lỗi từng mã (nếu có) nằm trong quotes.errors ({len(quotes.errors)})."
    )


def _five_years_ago(today: _dt.date) -> _dt.date:
    try:
        return today.replace(year=today.year - 5)
    except ValueError:  # 29 February
        return today.replace(year=today.year - 5, day=28)


def _history(tour: Tour, c: dravina.Client, out_dir: Path, chart: bool) -> None:
    tour.section("Năm năm lịch sử giá ngày")
    today = c.last_completed_session()
    start = _five_years_ago(today)
    tour.code(f'h = c.history({list(DEMO_SYMBOLS)!r}, start="{start}")\ndf = h.to_pandas()')
    history, took = tour.timed(lambda: c.history(DEMO_SYMBOLS, start=start, end=today))
    rows = []
    for symbol, bars in history.items():
        first, last = bars.close[0], bars.close[-1]
        rows.append(
            [symbol, len(bars), bars.time[0], bars.time[-1], first, last, (last / first - 1) * 100]
        )
    tour.say(_table.render(["mã", "phiên", "từ", "đến", "giá đầu", "giá cuối", "% thay đổi"], rows))
    tour.say(f"  {history.rows:,} nến trong {took * 1000:.0f} ms.")
    try:
        frame = history.to_pandas()
    except ImportError:
        tour.say(
            '  (cài "dravina[pandas]" để có DataFrame: chỉ mục (symbol, time) giờ Việt Nam, giá là số nguyên VND)'
        )
    else:
        tour.say(
            "  df.tail(3):   # chỉ mục (symbol, time), đã sắp xếp: df.loc['HPG'], df.loc[pd.IndexSlice[:, '2024-01'], :]"
        )
        for line in frame.tail(3).to_string().splitlines():
            tour.say(f"    {line}")
    drawn = _chart(history, out_dir) if chart else None
    if drawn is not None:
        tour.say(f"  Biểu đồ giá đóng cửa: {drawn}")
    else:
        for symbol, bars in history.items():
            tour.say(f"  {symbol:>4} {_table.sparkline([float(v) for v in bars.close])}")


def _chart(history: Any, out_dir: Path) -> Path | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for symbol, bars in history.items():
        closes = list(bars.close)
        ax.plot(list(bars.time), [v / closes[0] * 100 for v in closes], label=symbol, linewidth=1)
    ax.set_title("Giá đóng cửa (gốc = 100), dữ liệu sandbox")
    ax.legend()
    ax.grid(alpha=0.3)
    out_dir.mkdir(parents=True, exist_ok=True)
    path = out_dir / "dravina-demo-history.png"
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def _rounded(state: dict[str, Any] | None) -> dict[str, Any] | None:
    if state is None:
        return None
    return {k: round(v, 2) if isinstance(v, float) else v for k, v in state.items()}


def _pacing(tour: Tour, c: dravina.Client, witness: Witness) -> None:
    tour.section("Nhịp gửi: cửa sổ giới hạn tốc độ và hạn mức ngày")
    window = (c.bucket_state or {}).get("window") or {}
    requests, seconds = window.get("requests") or 0, window.get("per_seconds") or 1.0
    burst = max(30, min(2 * requests, 400))
    tour.code(f"for _ in range({burst}): c.call('industries')   # call() luôn hỏi máy chủ")
    before = len(witness.seen)
    _, took = tour.timed(lambda: [c.call("industries") for _ in range(burst)])
    answers = witness.seen[before:]
    refused = sum(1 for _, status, _ in answers if status == 429)
    tour.say(
        f"  {burst} yêu cầu trong {took:.2f} giây, {refused} bị máy chủ từ chối (429). Máy chủ cho "
        f"{requests} yêu cầu mỗi {seconds:g} giây: client giãn các yêu cầu đúng nhịp ấy "
        f"(≥ {window.get('interval', 0) * 1000:.1f} ms một yêu cầu) thay vì để máy chủ từ chối; "
        "hạn mức ngày chỉ làm chờ khi đã dùng hết (pacing='spread' rải đều hạn mức tới giờ đặt lại)."
    )
    tour.say(f"  c.bucket_state = {_rounded(c.bucket_state)}")
    tour.say(f"  c.rate_limit   = {c.rate_limit}")


def _deadline(tour: Tour, c: dravina.Client, live: Any, faults_type: Any) -> None:
    tour.section("Hạn thời gian của một lời gọi")
    sandbox = live.sandbox
    sandbox.set_faults(faults_type(latency=(0.5, 0.5)), op="history")  # the service is slow today
    tour.code(
        "c.history(['HPG', 'VCB'], start='2015-01-01', deadline=0.2)   # máy chủ đang chậm 0,5 giây"
    )
    try:
        c.history(["HPG", "VCB"], start="2015-01-01", deadline=0.2)
    except DravinaError as exc:
        tour.say(f"  {type(exc).__name__}: {exc}")
    else:
        tour.say("  (lời gọi kịp trong hạn)")
    finally:
        sandbox.set_faults(None, op="history")


def _retry(tour: Tour, c: dravina.Client, live: Any, witness: Witness, faults_type: Any) -> None:
    tour.section("Lỗi 503 được thử lại")
    sandbox = live.sandbox
    failures = 2
    sandbox.set_faults(faults_type(error_rate=1.0, statuses=(503,)), op="indices")

    def recover(op: str, status: int) -> None:
        nonlocal failures
        if op == "indices" and status == 503:
            failures -= 1
            if failures == 0:  # the service comes back after two failures
                sandbox.set_faults(None, op="indices")

    witness.on_answer = recover
    tour.code("c.call('indices')   # máy chủ trả 503 hai lần rồi phục hồi")
    before = len(witness.seen)
    try:
        answer, took = tour.timed(lambda: c.call("indices"))
    except DravinaError as exc:
        tour.say(f"  {type(exc).__name__}: {exc}")
    else:
        tour.say(f"  Thành công sau {took:.1f} giây: {len(answer['data'])} chỉ số.")
    finally:
        witness.on_answer = None
        sandbox.set_faults(None, op="indices")
    attempts = [status for op, status, _ in witness.seen[before:] if op == "indices"]
    tour.say(
        "  Các lần gửi: "
        + ", ".join(map(str, attempts))
        + " (mỗi lần chờ theo Retry-After của máy chủ, trong hạn thời gian của lời gọi)."
    )


def _calendar(tour: Tour, c: dravina.Client) -> None:
    tour.section("Lịch giao dịch hôm nay")
    today = _dt.datetime.now(_dt.timezone(_dt.timedelta(hours=7))).date()
    tour.code("c.is_trading_day(today), c.last_completed_session(), c.is_settled(today)")
    last = c.last_completed_session()
    rows = [
        ["hôm nay (giờ Việt Nam)", today],
        ["is_trading_day(hôm nay)", c.is_trading_day(today)],
        ["last_completed_session()", last],
        ["is_settled(hôm nay)", c.is_settled(today)],
        [f"is_settled({last})", c.is_settled(last)],
    ]
    tour.say(_table.render(["câu hỏi", "trả lời"], rows))
