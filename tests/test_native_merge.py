"""The error catalog's merge of a rebound `_kwargs_for`'s extra keywords,
against mappings whose Python code changes what the merge is reading.

Each row builds an error while a key's __hash__ (run by the merge's dict
insertion) empties or refills the list that the mapping's items() handed
out, or the mapping itself. The merge must own everything it reads: the
rows run in this process and again in a child under PYTHONMALLOC=debug,
where a read of a freed item is a crash instead of silent garbage."""

import os
import subprocess
import sys

import pytest

from dravina import exceptions as exc
from dravina._core.errors import catalog


class Emptier:
    """A key whose hash empties (or changes) a container when first asked."""

    def __init__(self, name, action):
        self.name, self.action, self.done = name, action, False

    def __hash__(self):
        if not self.done:
            self.done = True
            self.action()
        return hash(self.name)

    def __eq__(self, other):
        return other == self.name

    def __repr__(self):
        return repr(self.name)


class KeepsItems:
    """A mapping whose items() returns a list it keeps (and its keys change it)."""

    def __init__(self, make):
        self.kept = []
        self.kept.extend(make(self))

    def items(self):
        return self.kept

    def keys(self):
        return [k for k, _ in self.kept]

    def __getitem__(self, key):
        return dict(self.kept)[key]

    def __len__(self):
        return len(self.kept)


def list_emptied(m):
    # Fresh tuples only this list holds: emptying it frees them mid-merge.
    return [
        (Emptier("first", lambda: m.kept.clear()), object()),
        (str(id(m)) + "x", [1, 2, 3]),
        ("z", "v" * 50),
    ]


def list_refilled(m):
    def refill():
        m.kept[:] = [("other", i) for i in range(100)]

    return [(Emptier("first", refill), 1), ("second", 2)]


def dict_mutated(_m):
    holder = {}

    def mutate():
        holder.clear()
        holder.update({f"n{i}": i for i in range(50)})

    holder.update({Emptier("first", mutate): 1, "second": 2, "third": 3})
    return holder


def run_rows():
    built = []
    original = catalog._kwargs_for
    rows = [
        lambda klass, detail, make=make: KeepsItems(make) for make in (list_emptied, list_refilled)
    ]
    rows.append(lambda klass, detail: dict_mutated(None))
    try:
        for row in rows:
            catalog._kwargs_for = row
            try:
                built.append(
                    catalog.build_symbol_error(
                        "HPG", {"code": "DV_VALIDATION_SYMBOL", "message": "m"}
                    )
                )
            except TypeError as error:  # an extra keyword the class does not take: refused, typed
                built.append(error)
    finally:
        catalog._kwargs_for = original
    return built


def test_merge_owns_the_items_it_reads():
    results = run_rows()
    assert len(results) == 3
    for result in results:
        assert isinstance(result, (exc.DravinaError, TypeError))


@pytest.mark.skipif(
    bool(os.environ.get("DRAVINA_SANITIZED")), reason="the sanitizer run owns the allocator"
)
def test_merge_under_the_debug_allocator():
    code = "import test_native_merge as t; t.run_rows(); print('ok')"
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.path.dirname(__file__))
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]
