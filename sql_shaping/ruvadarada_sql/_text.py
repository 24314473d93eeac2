"""normalize: one statement text per line, with PostgreSQL's own lexer."""

from __future__ import annotations

import re
from dataclasses import dataclass

from . import _pg

# What PostgreSQL accepts between two quoted strings that it joins into one
# constant: horizontal space and line comments, at least one line break, then
# any space, and line comments each ended by a line break.
_CONTINUATION = re.compile(rb"(?:[ \t\f\v]|--[^\n\r]*)*[\n\r](?:[ \t\n\r\f\v]+|--[^\n\r]*[\n\r])*")
_SPACE_RUN = re.compile(rb"[ \t\n\r\f\v]+")
_GAP = re.compile(rb"[ \t\n\r\f\v]*")


@dataclass(frozen=True, slots=True)
class Lexed:
    """A normalized text with its tokens (byte spans into ``text``)."""

    text: bytes
    tokens: list[_pg.Token]


def _block_comment(token: bytes) -> bytes:
    """A comment with its runs of whitespace folded; a line comment becomes a
    block comment whose body cannot open or close one (PostgreSQL nests
    block comments)."""
    if token.startswith(b"--"):
        body = token[2:].replace(b"/*", b"/ *").replace(b"*/", b"* /").strip(b" \t\f\v")
        token = b"/* " + body + b" */"
    return _SPACE_RUN.sub(b" ", token)


def _joins(text: bytes, tokens: list[_pg.Token], i: int) -> int:
    """The index of the quoted string that PostgreSQL joins to the literal at
    ``tokens[i]`` across line comments, or -1.

    PostgreSQL's lexer continues a quoted string after a line break even when
    line comments stand in between; libpg_query's lexer, which keeps comments
    as tokens, stops at the comment. The two strings then have to be joined
    here, or PostgreSQL would see two constants once the comment is gone.
    """
    j = i + 1
    while j < len(tokens) and tokens[j].kind == "SQL_COMMENT":
        j += 1
    if j == i + 1 or j == len(tokens):
        return -1
    after = tokens[j]
    if after.kind != "SCONST" or text[after.start : after.start + 1] != b"'":
        return -1
    if _CONTINUATION.fullmatch(text, tokens[i].end, after.start) is None:
        return -1
    return j


def lex(sql: str) -> Lexed:
    """Normalize ``sql`` and return it with its tokens. Raises _pg.LexError."""
    try:
        text = sql.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise _pg.LexError("the text is not valid Unicode (a lone surrogate)", exc.start) from None
    tokens = _pg.scan(text)
    out = bytearray()
    out_tokens: list[_pg.Token] = []
    previous_end = -1
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if previous_end >= 0:
            if _GAP.fullmatch(text, previous_end, token.start) is None:
                raise _pg.LexError("unexpected text between tokens", previous_end)
            if token.start > previous_end:
                out += b" "
        start = len(out)
        kind = token.kind
        if kind in _pg.COMMENTS:
            out += _block_comment(text[token.start : token.end])
            kind = "C_COMMENT"
            end = token.end
        elif token.kind in _pg.QUOTED_LITERALS and text[token.start : token.start + 1] != b"$":
            piece = text[token.start : token.end]
            end = token.end
            j = _joins(text, tokens, i)
            while j >= 0:
                # Keep the line break that joins them, drop the comments.
                piece += b"\n" + text[tokens[j].start : tokens[j].end]
                end = tokens[j].end
                i = j
                j = _joins(text, tokens, i)
            out += piece
        else:
            out += text[token.start : token.end]
            end = token.end
        out_tokens.append(_pg.Token(kind, start, len(out)))
        previous_end = end
        i += 1
    if tokens and _GAP.fullmatch(text, previous_end) is None:
        raise _pg.LexError("unexpected text after the last token", previous_end)
    if not tokens and _GAP.fullmatch(text) is None:
        raise _pg.LexError("unexpected text without tokens", 0)
    return Lexed(bytes(out), out_tokens)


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
