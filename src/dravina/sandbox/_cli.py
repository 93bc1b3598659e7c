"""``python -m dravina serve``: the sandbox on loopback until Ctrl-C."""

from __future__ import annotations

import sys
import threading

from dravina.sandbox.faults import Faults
from dravina.sandbox.server import serve

__all__ = ["run_cli"]


def run_cli(
    port: int = 0, host: str = "127.0.0.1", seed: int = 0, faults: str | None = None
) -> int:
    """Serve the sandbox, print its URL and the demo key, and wait for Ctrl-C.

    Returns the process exit status (2 for a ``faults`` text that cannot be read).
    """
    try:
        parsed = Faults.parse(faults)
    except ValueError as exc:
        print(f"dravina serve: {exc}", file=sys.stderr)
        return 2
    try:
        with serve(host=host, port=port, seed=seed, faults=parsed) as live:
            print(f"Máy chủ thử nghiệm dravina đang chạy tại {live.base_url}", flush=True)
            print(f"Khóa API demo (chỉ dùng cho máy thử nghiệm): {live.api_key}", flush=True)
            if parsed.active:
                print(f"Lỗi giả lập: {parsed}", flush=True)
            print("Nhấn Ctrl-C để dừng.", flush=True)
            try:
                threading.Event().wait()
            except KeyboardInterrupt:
                pass
    except (OSError, RuntimeError) as exc:
        print(f"dravina serve: {exc}", file=sys.stderr)
        return 1
    print("Đã dừng máy chủ thử nghiệm.", flush=True)
    return 0
