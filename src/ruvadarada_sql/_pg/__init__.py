"""The one door to the PostgreSQL parser.

Everything the companion knows about SQL comes through this package: the
token stream of PostgreSQL's own lexer (``tokens``), libpg_query's JSON parse
tree (``tree``), and a small summary of each parsed statement built once from
that tree (``summary``). It wraps ``postgast`` (ctypes bindings to
libpg_query, the server's parser extracted as a library), whose private entry
points are all in ``_postgast``; no other module of the companion imports it,
so a change of parser library stays in this package.

All positions are byte offsets into the UTF-8 text, as the parser reports
them. ``read`` and ``limit_in``, the check and verification of resize, decode
only the statement's fields up to its LIMIT and compare the rest as text;
``parse`` and ``tree`` decode the whole tree.
"""

from .errors import MAX_BYTES, LexError, ParseError, SqlSyntaxError, TooLongError
from .summary import (
    Bound,
    LimitSite,
    Query,
    Reading,
    Statement,
    functions,
    limit_in,
    parse,
    read,
)
from .tokens import (
    C_COMMENT,
    COMMENTS,
    DEEP_CHECK_KEYWORDS,
    FETCH,
    FIRST_OR_NEXT,
    MAX_NESTING,
    QUOTED_LITERALS,
    SCONST,
    SEMICOLON,
    SQL_COMMENT,
    Scan,
    Token,
    check_nesting,
    nesting,
    scan,
    scan_holders,
)
from .tree import Tree, decode_tree

__all__ = [
    "C_COMMENT",
    "COMMENTS",
    "DEEP_CHECK_KEYWORDS",
    "FETCH",
    "FIRST_OR_NEXT",
    "MAX_BYTES",
    "MAX_NESTING",
    "QUOTED_LITERALS",
    "SCONST",
    "SEMICOLON",
    "SQL_COMMENT",
    "Bound",
    "LexError",
    "LimitSite",
    "ParseError",
    "Query",
    "Reading",
    "Scan",
    "SqlSyntaxError",
    "Statement",
    "Token",
    "TooLongError",
    "Tree",
    "check_nesting",
    "functions",
    "limit_in",
    "nesting",
    "parse",
    "read",
    "scan",
    "scan_holders",
    "decode_tree",
]
