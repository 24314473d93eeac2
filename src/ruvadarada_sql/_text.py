"""normalize: one statement text per line, with PostgreSQL's own lexer."""

from __future__ import annotations

import re
from dataclasses import dataclass

from . import _pg

# What PostgreSQL accepts between two quoted strings that it joins into one
# constant: horizontal space and line comments, at least one line break, then
# any space, and line comments each ended by a line break.
_CONTINUATION = re.compile(rb"(?:[ \t\f\v]|--[^\n\r]*)*[\n\r](?:[ \t\n\r\f\v]+|--[^\n\r]*[\n\r])*")
_SPACES = frozenset(b" \t\n\r\f\v")


@dataclass(frozen=True, slots=True)
class Lexed:
    """A normalized text, the end of its last token that is neither a comment
    nor ``;`` (-1 when there is none), and the token kinds it holds."""

    text: bytes
    code_end: int
    kinds: frozenset[int]


def _fold(run: bytes) -> bytes:
    """``run`` with every run of whitespace replaced by one space (bytes.split
    splits at exactly PostgreSQL's whitespace: space, tab, LF, CR, VT, FF)."""
    folded = b" ".join(run.split())
    if not folded:
        return b" " if run else b""
    if run[0] in _SPACES:
        folded = b" " + folded
    if run[-1] in _SPACES:
        folded += b" "
    return folded


def _block_comment(token: bytes) -> bytes:
    """A comment with its runs of whitespace folded; a line comment becomes a
    block comment whose body cannot open or close one (PostgreSQL nests
    block comments)."""
    if token.startswith(b"--"):
        body = token[2:].replace(b"/*", b"/ *").replace(b"*/", b"* /").strip(b" \t\f\v")
        token = b"/* " + body + b" */"
    # A comment token starts and ends with no whitespace ("/*", "*/"), so
    # joining its split folds exactly its inner runs.
    return b" ".join(token.split())


def _joins(text: bytes, holders: list[_pg.Token], i: int) -> int:
    """The index of the quoted string that PostgreSQL joins to the literal at
    ``holders[i]`` across line comments, or -1.

    PostgreSQL's lexer continues a quoted string after a line break even when
    line comments stand in between; libpg_query's lexer, which keeps comments
    as tokens, stops at the comment. The two strings then have to be joined
    here, or PostgreSQL would see two constants once the comment is gone.
    """
    j = i + 1
    while j < len(holders) and holders[j][0] == _pg.SQL_COMMENT:
        j += 1
    if j == i + 1 or j == len(holders):
        return -1
    kind, start, _ = holders[j]
    if kind != _pg.SCONST or text[start : start + 1] != b"'":
        return -1
    # Only whitespace and the comments may stand between them (no other
    # token: the pattern admits nothing else).
    if _CONTINUATION.fullmatch(text, holders[i][2], start) is None:
        return -1
    return j


def lex(sql: str) -> Lexed:
    """Normalize ``sql``. Raises _pg.LexError.

    Tokens other than comments, literals and quoted identifiers hold no
    whitespace, so between those every run of whitespace is a gap between
    tokens and folds to one space.
    """
    try:
        text = sql.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise _pg.LexError("the text is not valid Unicode (a lone surrogate)", exc.start) from None
    scanned = _pg.scan_holders(text)
    if text[: scanned.start].strip() or text[scanned.end :].strip():
        raise _pg.LexError("unexpected text outside the tokens", 0)
    fold = _fold
    code_end = scanned.code_end
    holders = scanned.holders
    pieces: list[bytes] = []
    size = 0
    code_end_out = -1
    position = scanned.start
    count = len(holders)
    i = 0
    while i <= count:
        if i < count:
            kind, start, end = holders[i]
        else:
            kind, start, end = -1, scanned.end, scanned.end
        if start > position:
            # Code tokens and the gaps between them.
            run = fold(text[position:start])
            if position < code_end <= start:
                code_end_out = size + len(fold(text[position:code_end]))
            pieces.append(run)
            size += len(run)
        if i == count:
            break
        if kind in _pg.COMMENTS:
            piece = _block_comment(text[start:end])
        elif kind in _pg.QUOTED_LITERALS and text[start] != 0x24:  # not a dollar quote
            piece = text[start:end]
            j = _joins(text, holders, i)
            while j >= 0:
                # Keep the line break that joins them, drop the comments.
                end = holders[j][2]
                piece += b"\n" + text[holders[j][1] : end]
                i = j
                j = _joins(text, holders, i)
        else:
            piece = text[start:end]
        pieces.append(piece)
        size += len(piece)
        if end == code_end:
            code_end_out = size
        position = end
        i += 1
    return Lexed(b"".join(pieces), code_end_out, scanned.kinds)


def normalize(sql: str) -> str:
    """The same SQL on one line, apart from what literals hold.

    Line comments become block comments (``/*`` and ``*/`` inside them
    neutralised), every run of whitespace between tokens and inside comments
    becomes one space, leading and trailing whitespace goes. Literals, quoted
    identifiers and dollar-quoted bodies are kept byte for byte; two quoted
    strings that PostgreSQL joins across a line break keep one line break
    between them (their comments dropped), so they stay one constant.
    Idempotent. Raises ValueError for text PostgreSQL's lexer rejects.
    """
    try:
        return lex(sql).text.decode("utf-8")
    except _pg.LexError as exc:
        where = f" (byte {exc.position})" if exc.position >= 0 else ""
        raise ValueError(f"normalize: cannot lex the SQL text: {exc.message}{where}") from None
