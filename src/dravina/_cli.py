"""``python -m dravina``: the demo, the sandbox server, common reads, the store's sync and a diagnostic."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, TextIO

from dravina import _table
from dravina.exceptions import DravinaError

if TYPE_CHECKING:
    from dravina import Client

CORE_MODULES = (
    "dravina._core._probe",
    "dravina._core.runtime.portal",
    "dravina._core.dispatch",
    "dravina._core.throttle",
    "dravina._core.transport.retry",
    "dravina._core.errors.catalog",
    "dravina._core.planner",
    "dravina._core.columns",
    "dravina._core.calendar.trading",
)

SANDBOX_NOTE = (
    "Chú ý: chưa cấu hình API key (DRAVINA_API_KEY), nên lệnh này dùng SANDBOX cục bộ: "
    "dữ liệu giả lập, không phải dữ liệu thị trường thật."
)
SYNC_NEEDS_KEY = (
    "Lệnh sync ghi vào kho dữ liệu cục bộ nên cần dịch vụ thật: đặt DRAVINA_API_KEY "
    "(hoặc thêm --sandbox và --store THƯ_MỤC để thử với dữ liệu giả lập)."
)
NEED_SANDBOX = (
    'Cần sandbox: pip install "dravina[sandbox]" (hoặc đặt DRAVINA_API_KEY để dùng dịch vụ thật).'
)


def info(out: TextIO) -> int:
    """Which core is in use: each compiled module's file, and whether it is the compiled one."""
    import importlib
    import platform
    from importlib.metadata import version

    import dravina

    print(f"dravina {dravina.__version__}", file=out)
    print(
        f"Python {platform.python_version()} ({sys.implementation.name}), anyio {version('anyio')}",
        file=out,
    )
    missing = 0
    for name in CORE_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            missing += 1
            print(f"  {name:34} MISSING ({type(exc).__name__}: {exc})", file=out)
            continue
        print(f"  {name:34} {module.__file__}", file=out)
    from dravina._core import _probe

    report = _probe.selftest()
    print(f"compiled core: {'yes' if report['compiled'] else 'no'}", file=out)
    return 1 if missing or not report["compiled"] else 0


@contextlib.contextmanager
def _reader(args: argparse.Namespace, err: TextIO) -> Iterator[Client]:
    """A client of the real service when a key is configured, else of the in-process sandbox."""
    import dravina

    key = os.environ.get("DRAVINA_API_KEY", "").strip()
    if not args.sandbox and (key or args.base_url):
        settings: dict[str, Any] = {"base_url": args.base_url}
        if not key and _loopback(args.base_url):
            # `python -m dravina serve` in another terminal: its demo key.
            with contextlib.suppress(ImportError):
                from dravina.sandbox import DEMO_API_KEY

                settings["api_key"] = DEMO_API_KEY
        with dravina.client(**settings) as c:
            yield c
        return
    sandboxes = _load_sandbox()
    if not args.sandbox:
        print(SANDBOX_NOTE, file=err)
    sandbox = sandboxes.Sandbox(seed=args.seed)
    with dravina.client(
        api_key=sandboxes.DEMO_API_KEY, base_url=sandbox.base_url, transport=sandbox.transport()
    ) as c:
        yield c


def _load_sandbox() -> ModuleType:
    """The sandbox package, for a sandbox run in this process."""
    blas = os.environ.get("OPENBLAS_NUM_THREADS")
    if blas is None and "numpy" not in sys.modules:
        # The sandbox's arrays never reach BLAS: spare this process OpenBLAS's
        # start of a thread per core (about 40 ms of CPU on two cores). Read
        # once, when numpy loads; the environment is given back after.
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        import dravina.sandbox
    except ImportError:
        raise SystemExit(NEED_SANDBOX) from None
    finally:
        if blas is None:
            os.environ.pop("OPENBLAS_NUM_THREADS", None)
    return dravina.sandbox


def _loopback(url: str) -> bool:
    from urllib.parse import urlsplit

    host = urlsplit(url).hostname or ""
    return host in ("localhost", "::1") or host.startswith("127.")


def quotes(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    with _reader(args, err) as c:
        answer = c.quotes(args.symbols, errors="ignore")  # reported below, one line each
    rows = [
        [q.symbol, q.exchange, q.reference, q.last, q.change, q.change_pct, q.volume, q.time]
        for q in answer.values()
    ]
    headers = ["mã", "sàn", "tham chiếu", "khớp", "+/-", "%", "khối lượng", "thời điểm"]
    if args.csv:
        _write_csv(
            args.csv,
            ["symbol", "exchange", "reference", "last", "change", "change_pct", "volume", "time"],
            rows,
        )
        print(f"Đã ghi {len(rows)} dòng vào {args.csv}.", file=out)
    else:
        print(_table.render(headers, rows), file=out)
    return _report_errors(answer.errors, err)


def history(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    with _reader(args, err) as c:
        answer = c.history(
            args.symbols,
            start=args.start,
            end=args.end,
            interval=args.interval,
            period=args.period,
            adjust=args.adjust,
            errors="ignore",
        )
    headers = ["symbol", "time", "open", "high", "low", "close", "volume"]
    if args.csv:
        with _open_csv(args.csv) as write:
            write.writerow(headers)
            count = 0
            for symbol, bars in answer.items():
                for row in zip(
                    bars.time.iso, bars.open, bars.high, bars.low, bars.close, bars.volume
                ):
                    write.writerow([symbol, *row])
                    count += 1
        print(f"Đã ghi {count} dòng ({len(answer)} mã) vào {args.csv}.", file=out)
    else:
        for symbol, bars in answer.items():
            rows = list(zip(bars.time, bars.open, bars.high, bars.low, bars.close, bars.volume))
            shown = rows[-args.tail :] if args.tail else rows
            print(
                f"{symbol}: {len(rows)} phiên ({answer.interval}), {len(shown)} phiên cuối:",
                file=out,
            )
            print(_table.render(headers[1:], shown), file=out)
            print(file=out)
    return _report_errors(answer.errors, err)


def sync(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    """Bring the local store up to date: from the service (a key) or, with --sandbox, the sandbox."""
    import dravina

    symbols = "all" if [s.lower() for s in args.symbols] == ["all"] else args.symbols
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    if args.sandbox:
        sandboxes = _load_sandbox()
        sandbox = sandboxes.Sandbox(seed=args.seed)
        client = dravina.client(
            api_key=sandboxes.DEMO_API_KEY, base_url=sandbox.base_url, transport=sandbox.transport()
        )
    elif os.environ.get("DRAVINA_API_KEY", "").strip():
        client = dravina.client(base_url=args.base_url)
    else:
        print(SYNC_NEEDS_KEY, file=err)
        return 2
    with client as c:
        summary = c.sync(
            symbols, start=args.start, end=args.end, store=args.store, progress=progress
        )
    print(summary, file=out)
    print(f"Kho: {summary.path}", file=out)
    return _report_errors(summary.errors, err)


def _report_errors(errors: Mapping[str, DravinaError], err: TextIO) -> int:
    items = dict(errors)
    for symbol, error in items.items():
        print(f"{symbol}: {error}", file=err)
    return 1 if items else 0


@contextlib.contextmanager
def _open_csv(path: str) -> Iterator[Any]:
    import csv

    if path == "-":
        yield csv.writer(sys.stdout)
        return
    with open(path, "w", newline="", encoding="utf-8") as f:
        yield csv.writer(f)


def _write_csv(path: str, headers: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    with _open_csv(path) as write:
        write.writerow(headers)
        write.writerows(rows)


def serve(args: argparse.Namespace) -> int:
    try:
        from dravina.sandbox._cli import run_cli
    except ImportError:
        raise SystemExit('Cần sandbox: pip install "dravina[sandbox]".') from None
    return run_cli(port=args.port, host=args.host, seed=args.seed, faults=args.faults)


def demo(args: argparse.Namespace, out: TextIO) -> int:
    from dravina import _demo

    return _demo.run(out, seed=args.seed, out_dir=Path(args.out), chart=not args.no_chart)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m dravina",
        description="dravina: dữ liệu chứng khoán Việt Nam trong hai dòng lệnh, thành bảng.",
        epilog="Không có API key? Các lệnh quotes/history dùng sandbox cục bộ (dữ liệu giả lập).",
    )
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    d = sub.add_parser(
        "demo", help="chạy sandbox trên loopback và đi một vòng thư viện (dưới một phút)"
    )
    d.add_argument("--seed", type=int, default=0, help="hạt giống dữ liệu giả lập (mặc định 0)")
    d.add_argument(
        "--out", default=".", help="thư mục ghi biểu đồ PNG (mặc định: thư mục hiện tại)"
    )
    d.add_argument(
        "--no-chart", action="store_true", help="không vẽ biểu đồ (chỉ sparkline trên terminal)"
    )

    s = sub.add_parser(
        "serve", help="chạy sandbox (một bản giả lập của dịch vụ) trên 127.0.0.1 cho đến Ctrl-C"
    )
    s.add_argument(
        "--host", default="127.0.0.1", help="địa chỉ loopback để nghe (mặc định 127.0.0.1)"
    )
    s.add_argument(
        "--port", type=int, default=8000, help="cổng (mặc định 8000; 0: cổng trống bất kỳ)"
    )
    s.add_argument("--seed", type=int, default=0, help="hạt giống dữ liệu giả lập (mặc định 0)")
    s.add_argument(
        "--faults", default=None, help="lỗi giả lập, ví dụ error_rate=0.1,latency=0.01:0.05"
    )

    def reader_options(r: argparse.ArgumentParser) -> None:
        r.add_argument(
            "symbols", nargs="+", metavar="SYMBOL", help="mã chứng khoán, ví dụ HPG VCB FPT"
        )
        r.add_argument("--csv", metavar="FILE", help="ghi ra tệp CSV (- là stdout) thay vì in bảng")
        r.add_argument(
            "--sandbox", action="store_true", help="dùng sandbox cục bộ kể cả khi có API key"
        )
        r.add_argument(
            "--base-url",
            default=None,
            help="địa chỉ dịch vụ (mặc định: DRAVINA_BASE_URL hoặc dịch vụ chính)",
        )
        r.add_argument("--seed", type=int, default=0, help=argparse.SUPPRESS)

    q = sub.add_parser(
        "quotes", help="giá hiện tại của các mã", description="Giá hiện tại của các mã."
    )
    reader_options(q)

    h = sub.add_parser(
        "history",
        help="lịch sử giá (OHLCV) của các mã",
        description="Lịch sử giá (OHLCV) của các mã.",
    )
    reader_options(h)
    h.add_argument("--start", help="ngày đầu, YYYY-MM-DD (mặc định: một năm trước --end)")
    h.add_argument("--end", help="ngày cuối, YYYY-MM-DD (mặc định: hôm nay)")
    h.add_argument(
        "--interval",
        default="1d",
        help="khung thời gian: 1d, 1wk, 1mo (hay 1D, 1W, 1M; mặc định 1d)",
    )
    h.add_argument("--period", help="thay cho --start: 5d, 1mo, 6mo, 1y, 5y, ytd, max")
    h.add_argument(
        "--adjust",
        default="none",
        choices=("none", "split", "total"),
        help="điều chỉnh giá theo sự kiện doanh nghiệp: none (giá khớp, mặc định), split (cổ tức cổ phiếu, "
        "thưởng, quyền mua), total (thêm cổ tức tiền mặt)",
    )
    h.add_argument(
        "--tail", type=int, default=20, help="số phiên cuối in ra mỗi mã (0: tất cả; mặc định 20)"
    )

    y = sub.add_parser(
        "sync",
        help="đưa kho dữ liệu cục bộ tới phiên đã đóng gần nhất (chỉ hỏi phần còn thiếu)",
        description="Đưa kho dữ liệu cục bộ tới phiên đã đóng gần nhất; chỉ hỏi dịch vụ những phiên kho chưa có.",
    )
    y.add_argument(
        "symbols", nargs="+", metavar="SYMBOL", help="mã chứng khoán, hoặc all (mọi mã niêm yết)"
    )
    y.add_argument(
        "--start", help="ngày đầu, YYYY-MM-DD (mặc định: ngày đầu của kho, hoặc một năm trước)"
    )
    y.add_argument(
        "--end", help="ngày cuối, YYYY-MM-DD (mặc định và tối đa: phiên đã đóng gần nhất)"
    )
    y.add_argument(
        "--store",
        default=None,
        help="thư mục kho (mặc định: DRAVINA_STORE hoặc thư mục dữ liệu người dùng)",
    )
    y.add_argument(
        "--base-url",
        default=None,
        help="địa chỉ dịch vụ (mặc định: DRAVINA_BASE_URL hoặc dịch vụ chính)",
    )
    y.add_argument(
        "--sandbox", action="store_true", help="đồng bộ từ sandbox cục bộ (dữ liệu giả lập)"
    )
    y.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="thanh tiến độ (mặc định: khi stderr là terminal)",
    )
    y.add_argument("--seed", type=int, default=0, help=argparse.SUPPRESS)

    sub.add_parser("info", help="chẩn đoán: lõi biên dịch đang dùng và tệp của từng module")
    return p


def main(
    argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None
) -> int:
    out = out or sys.stdout
    err = err or sys.stderr
    p = parser()
    args = p.parse_args(argv)
    try:
        if args.command == "info":
            return info(out)
        if args.command == "demo":
            return demo(args, out)
        if args.command == "serve":
            return serve(args)
        if args.command == "quotes":
            return quotes(args, out, err)
        if args.command == "history":
            return history(args, out, err)
        if args.command == "sync":
            return sync(args, out, err)
    except DravinaError as exc:
        print(f"Lỗi ({type(exc).__name__}): {exc}", file=err)
        return 1
    p.print_help(out)
    return 0


def main_exit() -> None:
    """The ``dravina`` console script."""
    sys.exit(main())
