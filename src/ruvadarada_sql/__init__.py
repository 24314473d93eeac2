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
from ._ledger import LEDGER_DDL, LEDGER_SCHEMA, Ledger
from ._mechanism import Cost
from ._pad import PAD_REASONS, REWRITES, PadReason, PadResult, Rewrite, Skipped, pad
from ._parameters import ReleaseParameters, release_cost
from ._pg import SqlSyntaxError
from ._policy import POLICY_REASONS, Policy, PolicyRefusal, Unit
from ._policy_road import ReleaseFailed
from ._policy_store import POLICY_DDL, Fuse
from ._resize import REASONS, Reason, UnboundedQueryError, resize
from ._session import Release, ReleaseRows, Session
from ._text import normalize

__all__ = [
    "LEDGER_DDL",
    "LEDGER_SCHEMA",
    "PAD_REASONS",
    "POLICY_DDL",
    "POLICY_REASONS",
    "REASONS",
    "REWRITES",
    "Budget",
    "BudgetExceededError",
    "Charge",
    "Cost",
    "Fuse",
    "Ledger",
    "PadReason",
    "PadResult",
    "Policy",
    "PolicyRefusal",
    "PrivacyBudget",
    "Reason",
    "Release",
    "ReleaseFailed",
    "ReleaseParameters",
    "ReleaseRows",
    "Rewrite",
    "Session",
    "Skipped",
    "SqlSyntaxError",
    "UnboundedQueryError",
    "Unit",
    "normalize",
    "pad",
    "release_cost",
    "resize",
]
