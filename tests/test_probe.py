import importlib
import importlib.machinery
import inspect
import sys
from pathlib import Path

import pytest

import dravina._core
from dravina._cli import CORE_MODULES
from dravina._core import _probe


def test_core_modules_lists_every_compiled_extension():
    # Every folder the package's modules are found in: its one folder for a
    # regular install; for an editable one (pip install -e) the sources and,
    # in site-packages, the extensions built from them.
    built = {
        ".".join(("dravina._core", *p.relative_to(root).parent.parts, p.name.split(".", 1)[0]))
        for root in map(Path, dravina._core.__path__)
        for suffix in importlib.machinery.EXTENSION_SUFFIXES
        for p in root.rglob("*" + suffix)
    }
    assert built == set(CORE_MODULES)
    for name in CORE_MODULES:  # each loads from one of those folders
        module = importlib.import_module(name)
        assert any(Path(module.__file__).is_relative_to(root) for root in dravina._core.__path__), (
            module.__file__
        )


def test_compiled_and_selftest():
    assert _probe.is_compiled() is True
    report = _probe.selftest()
    assert list(report) == ["compiled", "module_file"]
    assert report["compiled"] is True
    assert report["module_file"] == _probe.__file__
    assert _probe.__file__.endswith(".so")


@pytest.mark.parametrize(
    ("path", "compiled"), [("/x/_probe.py", False), ("/x/_probe.PY", True), ("/x/_probe.pyc", True)]
)
def test_reads_file_live(monkeypatch, path, compiled):
    monkeypatch.setattr(_probe, "__file__", path)
    assert _probe.is_compiled() is compiled
    assert _probe.selftest() == {"compiled": compiled, "module_file": path}


def test_selftest_uses_live_is_compiled(monkeypatch):
    monkeypatch.setattr(_probe, "is_compiled", lambda: "sentinel")
    assert _probe.selftest()["compiled"] == "sentinel"


def test_file_missing_or_unusable(monkeypatch):
    monkeypatch.setattr(_probe, "__file__", None)
    with pytest.raises(AttributeError):
        _probe.is_compiled()
    with pytest.raises(AttributeError):
        _probe.selftest()
    monkeypatch.delattr(_probe, "__file__")
    with pytest.raises(NameError, match="__file__"):
        _probe.is_compiled()


@pytest.mark.parametrize("call", [lambda: _probe.is_compiled(1), lambda: _probe.selftest(x=1)])
def test_takes_no_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("name", CORE_MODULES)
def test_reimport_is_refused(name):
    module = importlib.import_module(name)
    short = name.rsplit(".", 1)[1]
    del sys.modules[name]
    try:
        with pytest.raises(RuntimeError) as info:
            importlib.import_module(name)
        assert (
            str(info.value)
            == f"Module '{short}' has already been imported. Re-initialisation is not supported."
        )
    finally:
        sys.modules[name] = module
    assert importlib.reload(module) is module


def test_import_on_the_version_built_for_does_not_warn():
    import subprocess

    code = f"import importlib\nfor m in {CORE_MODULES!r}:\n    importlib.import_module(m)\n"
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""


@pytest.mark.parametrize("name", CORE_MODULES)
def test_every_callable_shows_its_parameters(name):
    """Functions, classes and their methods carry a text signature inspect can
    read (made from the declaration that parses the arguments); only the
    exception classes, which take anything, have none."""
    module = importlib.import_module(name)
    for value in vars(module).values():
        if getattr(value, "__module__", None) != name or not callable(value):
            continue
        if isinstance(value, type) and issubclass(value, BaseException):
            continue
        members = (
            [getattr(value, a) for a, m in vars(value).items() if callable(m)]
            if isinstance(value, type)
            else []
        )
        for obj in [value, *members]:
            inspect.signature(obj)  # raises ValueError when the text is missing or unreadable
