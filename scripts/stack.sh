#!/usr/bin/env bash
# The collector for a team, in one folder: a PostgreSQL cluster, two collector processes and nginx
# terminating TLS in front of them, all on loopback and all as the current user.
#
#   scripts/stack.sh up DIR       start it; DIR/stack.json tells the URL, CA, control port, pids
#   scripts/stack.sh down DIR     stop it; the data stays in DIR
#   scripts/stack.sh status DIR
#
# Settings (certificates, addresses, an existing database) are options or GORSE_STACK_*
# variables: see deploy/stack.py. Debian's python3 is used, the one with python3-psycopg.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$here/deploy/stack.py" "$@"
