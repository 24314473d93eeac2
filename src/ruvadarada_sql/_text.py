"""normalize: one statement text per line, with PostgreSQL's own lexer."""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass

from . import _pg

_SPACES = frozenset(b" \t\n\r\f\v")
_HORIZONTAL = frozenset(b" \t\f\v")
_LINE_BREAKS = frozenset(b"\n\r")


def _continues(text: bytes, start: int, end: int) -> bool:
    """Whether ``text[start:end]`` is what PostgreSQL accepts between two
    quoted strings that it joins into one constant: whitespace and line
    comments, each comment ended by a line break, and at least one line break.
    One pass, each byte looked at once (a pattern with nested repetition took
    exponential time on runs of spaces)."""
    i = start
    broken = False
    while i < end:
        byte = text[i]
        if byte in _LINE_BREAKS:
            broken = True
            i += 1
        elif byte in _HORIZONTAL:
            i += 1
        elif text.startswith(b"--", i, end):
            n = text.find(b"\n", i, end)
            r = text.find(b"\r", i, end)
            stop = min(n, r) if n >= 0 and r >= 0 else max(n, r)
            if stop < 0:
                return False
            i = stop
        else:
            return False
    return broken


@dataclass(frozen=True, slots=True)
class Lexed:
    """A normalized text, the end of its last token that is neither a comment
    nor ``;`` (-1 when there is none), the token kinds it holds, the estimate
    of its tree's depth (``_pg.nesting``), and the byte offsets (in ``sql``'s
    UTF-8, -1 for none) of the first backslash inside a plain ``'...'``
    string and of the first non-ASCII byte inside an ``E'...'`` string: texts
    that a session reads differently under other settings."""

    text: bytes
    code_end: int
    kinds: frozenset[int]
    nesting: int
    backslash: int = -1
    non_ascii_escape: int = -1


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
    if not _continues(text, holders[i][2], start):
        return -1
    return j


Span = tuple[int, int]


def _constants(text: bytes, holders: list[_pg.Token]) -> Iterator[tuple[int, list[Span]]]:
    """The holders in order, each as its kind and its spans: one span, or for
    a quoted string that PostgreSQL joins to the ones after it across line
    comments, the span of each of them (the comments between them are left
    out)."""
    i = 0
    while i < len(holders):
        kind, start, end = holders[i]
        spans = [(start, end)]
        if _is_quoted(text, kind, start):
            j = _joins(text, holders, i)
            while j >= 0:
                spans.append((holders[j][1], holders[j][2]))
                i = j
                j = _joins(text, holders, i)
        yield kind, spans
        i += 1


def _is_quoted(text: bytes, kind: int, start: int) -> bool:
    """Whether a literal is a quoted string (not a dollar-quoted one)."""
    return kind in _pg.QUOTED_LITERALS and text[start] != 0x24  # $


class _Writer:
    """The normalized text as it is written, and where its code ends: the end
    of the token that ends at ``code_end`` in the source."""

    __slots__ = ("_pieces", "_source_code_end", "code_end")

    def __init__(self, source_code_end: int) -> None:
        self._pieces: list[bytes] = []
        self._source_code_end = source_code_end
        self.code_end = -1

    def code(self, text: bytes, start: int, end: int) -> None:
        """The code tokens of ``text[start:end]``, each run of whitespace
        between them folded to one space."""
        if start >= end:
            return
        if start < self._source_code_end <= end:
            self.code_end = self._size() + len(_fold(text[start : self._source_code_end]))
        self._pieces.append(_fold(text[start:end]))

    def holder(self, piece: bytes, source_end: int) -> None:
        """``piece``, written for a holder that ends at ``source_end``."""
        self._pieces.append(piece)
        if source_end == self._source_code_end:
            self.code_end = self._size()

    def text(self) -> bytes:
        return b"".join(self._pieces)

    def _size(self) -> int:
        # Asked once per text, where the code ends.
        return sum(map(len, self._pieces))


def _joined(text: bytes, spans: list[Span]) -> bytes:
    """Quoted strings that PostgreSQL joins into one constant, one line break
    apart (the line break that joins them; their comments dropped)."""
    if len(spans) == 1:
        return text[spans[0][0] : spans[0][1]]
    return b"\n".join(text[start:end] for start, end in spans)


_NON_ASCII = re.compile(rb"[\x80-\xff]")


def _backslash(text: bytes, spans: list[Span]) -> int:
    """The offset of the first backslash of a plain ``'...'`` string, -1 for
    none. The strings joined to it are read as it is, so they count too."""
    if text[spans[0][0]] != 0x27:  # '
        return -1
    for start, end in spans:
        found = text.find(b"\\", start, end)
        if found >= 0:
            return found
    return -1


def _non_ascii_escape(text: bytes, spans: list[Span]) -> int:
    """The offset of the first non-ASCII byte of an ``E'...'`` string, -1 for
    none. The strings joined to it are read as it is, so they count too."""
    if text[spans[0][0]] not in b"Ee":
        return -1
    for start, end in spans:
        found = _NON_ASCII.search(text, start, end)
        if found is not None:
            return found.start()
    return -1


def lex(sql: str) -> Lexed:
    """Normalize ``sql``. Raises _pg.LexError, and _pg.TooLongError beyond
    _pg.MAX_BYTES.

    Three rules, one per kind of token: tokens other than comments, literals
    and quoted identifiers hold no whitespace, so between those every run of
    whitespace is a gap between tokens and folds to one space; a comment
    becomes a block comment with its runs of whitespace folded; literals and
    quoted identifiers are kept byte for byte, quoted strings that
    PostgreSQL joins across line comments one line break apart.
    """
    try:
        text = sql.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise _pg.LexError("the text is not valid Unicode (a lone surrogate)", exc.start) from None
    if len(text) > _pg.MAX_BYTES:
        raise _pg.TooLongError(len(text))
    scanned = _pg.scan_holders(text)
    if text[: scanned.start].strip() or text[scanned.end :].strip():
        raise _pg.LexError("unexpected text outside the tokens", 0)
    writer = _Writer(scanned.code_end)
    backslash = non_ascii = -1
    written = scanned.start  # the end of what the writer holds, in the source
    for kind, spans in _constants(text, scanned.holders):
        start, end = spans[0][0], spans[-1][1]
        writer.code(text, written, start)
        if kind in _pg.COMMENTS:
            writer.holder(_block_comment(text[start:end]), end)
        elif _is_quoted(text, kind, start):
            if kind == _pg.SCONST:
                if backslash < 0:
                    backslash = _backslash(text, spans)
                if non_ascii < 0:
                    non_ascii = _non_ascii_escape(text, spans)
            writer.holder(_joined(text, spans), end)
        else:
            writer.holder(text[start:end], end)
        written = end
    writer.code(text, written, scanned.end)
    return Lexed(
        writer.text(), writer.code_end, scanned.kinds, scanned.nesting, backslash, non_ascii
    )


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
    if not isinstance(sql, str):
        raise TypeError(f"normalize: sql must be str, not {type(sql).__name__}")
    try:
        return lex(sql).text.decode("utf-8")
    except _pg.TooLongError as exc:
        raise ValueError(f"normalize: {exc}") from None
    except _pg.LexError as exc:
        where = f" (byte {exc.position})" if exc.position >= 0 else ""
        raise _pg.SqlSyntaxError(
            exc.message, exc.position, f"normalize: cannot lex the SQL text: {exc.message}{where}"
        ) from None
