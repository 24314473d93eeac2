"""Tokens: PostgreSQL's own lexer, and what the companion reads of them.

All positions are byte offsets into the UTF-8 text.
"""

from __future__ import annotations

from dataclasses import dataclass
from itertools import compress, filterfalse
from typing import Any

from . import _postgast
from .errors import LexError, ParseError


def _kind(name: str) -> int:
    number: int = _postgast.pb.Token.Value(name)
    return number


#: A token: its kind (libpg_query's token number), start and end. Plain
#: tuples: a statement has hundreds of tokens, and resize reads them all.
Token = tuple[int, int, int]

SQL_COMMENT = _kind("SQL_COMMENT")
C_COMMENT = _kind("C_COMMENT")
COMMENTS = frozenset({SQL_COMMENT, C_COMMENT})
SEMICOLON = _kind("ASCII_59")
SCONST = _kind("SCONST")
_IDENT = _kind("IDENT")
FETCH = _kind("FETCH")
FIRST_OR_NEXT = frozenset({_kind("FIRST_P"), _kind("NEXT")})
#: Literal tokens that a line break followed by another quoted string
#: continues (PostgreSQL joins the two into one constant).
QUOTED_LITERALS = frozenset(map(_kind, ("SCONST", "USCONST", "BCONST", "XCONST")))
#: Keywords without which a statement can hold no data-modifying statement,
#: INTO clause or row lock anywhere: only a statement that contains one of
#: them needs the walk over its whole tree.
DEEP_CHECK_KEYWORDS = frozenset(
    map(_kind, ("INTO", "INSERT", "UPDATE", "DELETE_P", "MERGE", "SHARE"))
)
#: Tokens that may hold whitespace or line breaks: comments, literals, dollar
#: quotes and quoted identifiers (an IDENT only when it starts with '"').
_HOLDERS = COMMENTS | QUOTED_LITERALS | {_kind("UIDENT")}
_TRAILING = COMMENTS | {SEMICOLON}

# How deep a parse tree can get, read from the tokens alone. libpg_query
# builds and serializes its tree recursively, and so does Python's JSON
# decoder: a long chain like 1+1+...+1 (each operator one level deeper) or deep
# nesting overflows the C stack of a thread (measured: "SELECT 1+1+...+1" of
# 1,000 terms crashes the JSON reading in a thread with a 256 KB stack, 400
# terms do not; of nested "(SELECT" 200 levels do not). The estimate counts,
# per open bracket, parenthesis or CASE, the tokens since the last list
# separator that can add a level (operators, keywords, JOIN, UNION, ::, NOT,
# ...), plus LEVEL_COST per open level; identifiers and constants add none,
# and commas, AND, OR (whose chains the parser keeps flat), WHEN, THEN, ELSE
# and ';' start a new chain. It errs on the side of refusing.
MAX_NESTING = 256
LEVEL_COST = 4
_OPENERS = frozenset({40, 91, _kind("CASE")})  # ( [ CASE
# What each closer closes: ) a ( or a CASE left open by a syntax error, ] a [,
# END a CASE.
_CLOSERS = {
    41: frozenset({40, _kind("CASE")}),
    93: frozenset({91}),
    _kind("END_P"): frozenset({_kind("CASE")}),
}
_CHAIN_ENDS = frozenset({44, SEMICOLON} | set(map(_kind, ("AND", "OR", "WHEN", "THEN", "ELSE"))))
_FLAT = COMMENTS | frozenset(
    {46, _IDENT}  # .
    | set(
        map(
            _kind,
            ("ICONST", "FCONST", "SCONST", "USCONST", "BCONST", "XCONST", "UIDENT", "PARAM"),
        )
    )
)


def nesting(kinds: list[int]) -> int:
    """An upper estimate of the depth of the parse tree of these tokens (see
    MAX_NESTING), in one pass; a statement of few enough tokens that can add
    a level is not walked at all (their count bounds the estimate)."""
    kinds = list(filterfalse(_FLAT.__contains__, kinds))
    openers_count = sum(map(_OPENERS.__contains__, kinds))
    bound = LEVEL_COST * (1 + openers_count) + len(kinds) - openers_count
    if bound <= MAX_NESTING:
        return bound
    chains = [0]
    openers = [0]
    total = worst = LEVEL_COST
    flat = _FLAT
    for kind in kinds:
        if kind in flat:
            continue
        if kind in _CHAIN_ENDS:
            total -= chains[-1]
            chains[-1] = 0
        elif kind in _OPENERS:
            chains.append(0)
            openers.append(kind)
            total += LEVEL_COST
        elif kind in _CLOSERS and openers[-1] in _CLOSERS[kind]:
            total -= chains.pop() + LEVEL_COST
            openers.pop()
        else:
            chains[-1] += 1
            total += 1
        if total > worst:
            worst = total
    return worst


def check_nesting(kinds: list[int]) -> None:
    """Raises ParseError when the tree of these tokens could be too deep to
    read safely."""
    if nesting(kinds) > MAX_NESTING:
        raise ParseError(
            f"the statement nests or chains operators deeper than {MAX_NESTING} levels", -1
        )


def _error(exc: Exception) -> tuple[str, int]:
    """Message and 0-based byte position of a PgQueryError."""
    message: str = getattr(exc, "message", str(exc))
    cursor: int = getattr(exc, "cursorpos", 0)
    return message, cursor - 1 if cursor > 0 else -1


def _scan(text: bytes) -> Any:
    if b"\0" in text:
        raise LexError("the text contains a NUL character", text.index(b"\0"))
    try:
        return _postgast.lex(text.decode("utf-8")).tokens
    except _postgast.PgQueryError as exc:
        raise LexError(*_error(exc)) from None


def scan(text: bytes) -> list[Token]:
    """The tokens of ``text``, comments included, in order.

    Raises LexError for text PostgreSQL's lexer rejects, and for a NUL byte,
    which the server never accepts in a statement (and which would cut the
    text short on its way into the C library).
    """
    return [(t.token, t.start, t.end) for t in _scan(text)]


@dataclass(frozen=True, slots=True)
class Scan:
    """What normalizing needs of a text's tokens, read in one pass.

    ``holders``: the tokens that may hold whitespace (comments, literals,
    dollar quotes, quoted identifiers), in order; every other token is free of
    whitespace. ``start``/``end``: the span from the first token to the last,
    ``code_end``: the end of the last token that is neither a comment nor
    ``;`` (-1 when there is none), ``kinds``: every token kind present.
    """

    holders: list[Token]
    start: int
    end: int
    code_end: int
    kinds: frozenset[int]
    nesting: int


def scan_holders(text: bytes) -> Scan:
    """Like ``scan``, but keeping only what ``Scan`` holds.

    Reading a field of a token costs more than anything else done with it,
    so only the kinds are read of every token; spans only of the few tokens
    that matter.
    """
    tokens = _scan(text)
    if not tokens:
        return Scan([], 0, 0, -1, frozenset(), 0)
    kinds = [token.token for token in tokens]
    # The holders' indices, by a test of every kind that runs in C.
    indices = list(compress(range(len(kinds)), map(_HOLDERS.__contains__, kinds)))
    if b'"' in text:  # else no IDENT can be a quoted identifier
        indices = sorted(
            indices
            + [
                i
                for i in compress(range(len(kinds)), map(_IDENT.__eq__, kinds))
                if text[tokens[i].start] == 0x22
            ]
        )
    picked = [tokens[i] for i in indices]
    code_end = -1
    for i in range(len(kinds) - 1, -1, -1):
        if kinds[i] not in _TRAILING:
            code_end = tokens[i].end
            break
    return Scan(
        [(t.token, t.start, t.end) for t in picked],
        tokens[0].start,
        tokens[-1].end,
        code_end,
        frozenset(kinds),
        nesting(kinds),
    )
