#!/usr/bin/env bash
# Makes sure the PostgreSQL server binaries that the integration tests start
# are present, installing Debian's server package when they are not.
#
# Idempotent: when /usr/lib/postgresql/<version>/bin holds initdb, pg_ctl and
# postgres it does nothing. It never starts a server (the tests start their
# own, on a Unix socket in a temporary directory) and reaches no network but
# the apt sources. Exit status: 0 when the binaries are there afterwards,
# non-zero (with a message on stderr) when they cannot be installed; the
# integration tests then skip.
set -uo pipefail

have_server() {
    local bin
    for bin in /usr/lib/postgresql/*/bin; do
        if [[ -x $bin/initdb && -x $bin/pg_ctl && -x $bin/postgres ]]; then
            echo "postgres.sh: PostgreSQL server found in $bin"
            return 0
        fi
    done
    return 1
}

fail() {
    echo "postgres.sh: $*; the PostgreSQL integration tests will be skipped" >&2
    exit 1
}

have_server && exit 0

[[ $(id -u) -eq 0 ]] || fail "server binaries missing and not running as root, cannot apt-get install postgresql"
command -v apt-get >/dev/null || fail "server binaries missing and apt-get is not available"

export DEBIAN_FRONTEND=noninteractive
# The package's maintainer scripts would start the cluster they create; a
# policy-rc.d that refuses every service start keeps the install inert. Leave
# one that the machine already has untouched.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
fi
cleanup() { [[ $own_policy -eq 1 ]] && rm -f "$policy"; }
trap cleanup EXIT

echo "postgres.sh: installing Debian's postgresql package"
apt-get update -qq || fail "apt-get update failed"
apt-get install -y -qq --no-install-recommends postgresql >/dev/null \
    || fail "apt-get install postgresql failed"

have_server || fail "postgresql installed but no server binaries under /usr/lib/postgresql/*/bin"
