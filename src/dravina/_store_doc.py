"""The docstring of ``sync``, shared by both clients and ``dravina.store`` (no imports)."""

SYNC_DOC = """Bring the local store up to the last completed session, asking only for what it lacks.

``symbols``: codes as for :meth:`history`, or ``"all"`` (every listed
code). ``start``: the first day wanted (default: the store's first day, or
one year back for an empty store); ``end``: the last (default and at most:
the last completed session; today's session, still trading, is never
stored). ``store``: a :class:`dravina.store.Store`, a folder, or ``None``
(the default store, see :func:`dravina.store.default_path`); needs
``pip install "dravina[store]"``.

Sessions already stored are never asked again (the trading calendar says
which sessions exist); symbols go in groups, and each answer is written as
one atomic segment, so a sync killed at any point is resumed by the next
one. Processes syncing one store share the quota (``quota_store``) and
never ask for the same symbol twice (a lease per symbol: in Redis when the
quota store is Redis, a file lock otherwise). ``progress=True`` shows a
bar (or pass a callable ``(done, total)``). Failures follow the client's
policy: a symbol that fails is in the summary's ``errors``; the call raises
only when every symbol failed. Returns a :class:`dravina.store.SyncSummary`
(symbols, rows, requests spent, quota left; ``print`` it for one line).
"""
