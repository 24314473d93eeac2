"""``python -m ruvadarada_sql``: releases and ledgers from the command line."""

import sys

from ._cli import main

sys.exit(main())
