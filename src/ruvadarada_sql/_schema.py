"""The schema that holds a ledger's tables, named once for every module that
writes SQL against it (the ledger, its policies and fuses, the command line)."""

from typing import Final

#: The schema that holds the ledger's tables.
LEDGER_SCHEMA: Final = "ruvadarada_budget"

# Written into statements as it is: a plain lower-case name needs no quoting.
assert LEDGER_SCHEMA.isidentifier() and LEDGER_SCHEMA.islower()
