"""Writes the README's table of settings from their declaration in
``dravina._core.config`` (run against the installed package):

    python tools/settings_table.py          # rewrite the table in README.md
    python tools/settings_table.py --check  # only say whether it is current
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from dravina._core.config import SETTINGS, variable

README = Path(__file__).resolve().parent.parent / "README.md"
BEGIN = "<!-- settings: written by tools/settings_table.py -->"
END = "<!-- end of settings -->"


def table() -> str:
    """The table, one row per setting, in the declaration's order."""
    rows = ["| keyword | variable | default |", "|---|---|---|"]
    for name, setting in SETTINGS.items():
        source = variable(name)
        shown = f"`{source}`" if source else "–"
        rows.append(f"| `{name}` | {shown} | {setting.default} |")
    return "\n".join(rows)


def rewritten(text: str) -> str:
    """``text`` (the README) with the table between its markers made anew."""
    head, begin, rest = text.partition(BEGIN)
    _, end, tail = rest.partition(END)
    if not begin or not end:
        raise SystemExit(f"{README.name}: the markers {BEGIN!r} … {END!r} are missing")
    return f"{head}{BEGIN}\n{table()}\n{END}{tail}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail when the table is out of date")
    args = parser.parse_args(argv)
    text = README.read_text(encoding="utf-8")
    new = rewritten(text)
    if args.check:
        if new != text:
            print(f"{README.name}: the settings table is out of date; run {sys.argv[0]}")
            return 1
        return 0
    if new != text:
        README.write_text(new, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
