"""ruvadarada_sql: the query road of ``_ruvadarada`` on real PostgreSQL SQL.

``_ruvadarada`` rewrites SQL text without reading it. This companion reads it
with PostgreSQL's own lexer and parser first and fails closed:

- ``normalize(sql)``: the statement on one line, comments kept as block
  comments, literals untouched.
- ``resize(sql, true_count, epsilon, delta, sensitivity=1.0)``: a noisy
  top-level LIMIT drawn by ``_ruvadarada``, or ``UnboundedQueryError`` with a
  ``reason`` (a key of ``REASONS``) and nothing drawn.
- ``pad(sql, rewrites, connection=None)``: the padding rewrites that keep the
  statement intact (and, given a psycopg connection, plannable), with the
  skipped ones and why (keys of ``PAD_REASONS``).

``Reason`` and ``PadReason`` are the refusal and skip reasons as ``Literal``
types; ``SqlSyntaxError`` (a ValueError) carries the lexer's or parser's
``message`` and ``position``. A released statement assumes a session with
``standard_conforming_strings`` on and client encoding UTF8.
"""

from ._budget import Budget, BudgetExceededError, Charge, PrivacyBudget
from ._charge import Cost, release_cost
from ._ledger import LEDGER_DDL, LEDGER_SCHEMA, Ledger
from ._pad import PAD_REASONS, REWRITES, PadReason, PadResult, Rewrite, Skipped, pad
from ._pg import SqlSyntaxError
from ._resize import REASONS, Reason, UnboundedQueryError, resize
from ._session import Release, ReleaseRows, Session
from ._text import normalize

__all__ = [
    "LEDGER_DDL",
    "LEDGER_SCHEMA",
    "PAD_REASONS",
    "REASONS",
    "REWRITES",
    "Budget",
    "BudgetExceededError",
    "Charge",
    "Cost",
    "Ledger",
    "PadReason",
    "PadResult",
    "PrivacyBudget",
    "Reason",
    "Release",
    "ReleaseRows",
    "Rewrite",
    "Session",
    "Skipped",
    "SqlSyntaxError",
    "UnboundedQueryError",
    "normalize",
    "pad",
    "release_cost",
    "resize",
]
