"""The errors of the parser door."""

from __future__ import annotations

#: The longest text read, in bytes of UTF-8: the JSON tree is up to about 40
#: times the text, and its decoded form several times that again.
MAX_BYTES = 1 << 20


class SqlSyntaxError(ValueError):
    """PostgreSQL's lexer or parser rejected the text.

    ``message`` is the lexer's or parser's own, ``position`` the 0-based byte
    offset (in the text's UTF-8) of the offending token, -1 when unknown; the
    exception's text may say more (which function refused, say).
    """

    def __init__(self, message: str, position: int, text: str | None = None) -> None:
        super().__init__(message if text is None else text)
        self.message = message
        #: 0-based byte offset of the offending token, -1 when unknown.
        self.position = position


class TooLongError(ValueError):
    """The text is longer than MAX_BYTES."""

    def __init__(self, size: int) -> None:
        super().__init__(f"the text is {size} bytes of UTF-8, more than the {MAX_BYTES} read")
        self.size = size


class LexError(SqlSyntaxError):
    """The text cannot be cut into tokens (an unterminated quote or comment)."""


class ParseError(SqlSyntaxError):
    """The tokens do not form valid statements."""
