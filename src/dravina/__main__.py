"""``python -m dravina``: see ``python -m dravina --help``."""

from __future__ import annotations

import sys

from dravina._cli import main

if __name__ == "__main__":
    sys.exit(main())
