"""``python -m ruvadarada_sql``: releases and ledgers from the command line
(also installed as the console script ``ruvadarada``)."""

import sys

from ._cli import MODULE_PROG, _guarded

sys.exit(_guarded(MODULE_PROG))
