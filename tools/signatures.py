"""Lists what every callable of the compiled core shows to introspection.

One line per module function, class and class attribute: its qualified name,
``inspect.signature`` (or the error it raises), ``__text_signature__`` and
``__doc__``. Run it before and after a change to the core and diff the two
outputs: the signatures users and IDEs see must not move unnoticed.

    python tools/signatures.py > before.txt
"""

from __future__ import annotations

import importlib
import inspect

from dravina._cli import CORE_MODULES


def describe(qualname: str, obj: object) -> str:
    """One line: name, signature, text signature and docstring of ``obj``."""
    try:
        sig = str(inspect.signature(obj))  # type: ignore[arg-type]
    except (ValueError, TypeError) as exc:
        sig = f"<{type(exc).__name__}>"
    text = getattr(obj, "__text_signature__", None)
    return f"{qualname} {sig} {text!r} {getattr(obj, '__doc__', None)!r}"


def main() -> None:
    """Prints the listing for every module of the core, in namespace order."""
    for name in CORE_MODULES:
        module = importlib.import_module(name)
        print("MODULE", name, list(vars(module)))
        for key, value in vars(module).items():
            if (
                key.startswith("__")
                or getattr(value, "__module__", None) != name
                or not callable(value)
            ):
                continue
            print(describe(f"{name}.{key}", value))
            if isinstance(value, type):
                for attr, member in vars(value).items():
                    if callable(member) or isinstance(member, property):
                        print(describe(f"{name}.{key}.{attr}", getattr(value, attr)))


if __name__ == "__main__":
    main()
