#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for
# localhost, for the development collector and the tests.
#
#   make_test_ca.sh OUTDIR
#
# Writes into OUTDIR:
#   ca.key, ca.crt (PEM), ca.der (DER, what the Wine trust helper imports)
#   server.key, server.crt (PEM, signed by the CA)
#
# Running it again keeps the existing files while they still belong together
# and stay valid for at least another day, so a rebuild does not change the
# authority that a test Wine prefix already trusts.
#
# The server certificate names 127.0.0.1 as a DNS entry too: Wine's host-name
# check ignores IP entries of subjectAltName and looks at the common name only
# when there is no subjectAltName at all.
#
# Nothing here touches the host's trust store.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1

if ! command -v openssl >/dev/null 2>&1; then
    echo "$0: openssl not found (install the openssl package)" >&2
    exit 1
fi

mkdir -p "$out"
cd "$out"

still_good() {
    [ -s ca.key ] && [ -s ca.crt ] && [ -s ca.der ] && [ -s server.key ] && [ -s server.crt ] || return 1
    openssl x509 -in ca.crt -noout -checkend 86400 >/dev/null 2>&1 || return 1
    openssl x509 -in server.crt -noout -checkend 86400 >/dev/null 2>&1 || return 1
    openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1 || return 1
    # The key must match the certificate, or the server cannot start.
    a=$(openssl x509 -in server.crt -noout -pubkey 2>/dev/null | openssl sha256)
    b=$(openssl pkey -in server.key -pubout 2>/dev/null | openssl sha256)
    [ "$a" = "$b" ] || return 1
    # ca.der must be the same certificate as ca.crt.
    c=$(openssl x509 -in ca.der -inform DER -noout -fingerprint -sha256 2>/dev/null)
    d=$(openssl x509 -in ca.crt -noout -fingerprint -sha256 2>/dev/null)
    [ -n "$c" ] && [ "$c" = "$d" ]
}

if still_good; then
    exit 0
fi

umask 077
tmp=$(mktemp -d "./.ca.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

# A random serial in the subject keeps every run's authority distinct, so a
# prefix that trusted an older one never mistakes it for the current one.
tag=$(openssl rand -hex 6)

openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 30 \
    -keyout "$tmp/ca.key" -out "$tmp/ca.crt" \
    -subj "/O=GorseLogger development/CN=GorseLogger test CA $tag" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" >/dev/null 2>&1

openssl req -new -newkey rsa:2048 -nodes -sha256 \
    -keyout "$tmp/server.key" -out "$tmp/server.csr" \
    -subj "/O=GorseLogger development/CN=localhost" >/dev/null 2>&1

cat >"$tmp/server.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF

openssl x509 -req -sha256 -days 29 -in "$tmp/server.csr" \
    -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -extfile "$tmp/server.ext" -out "$tmp/server.crt" >/dev/null 2>&1

openssl x509 -in "$tmp/ca.crt" -outform DER -out "$tmp/ca.der"
openssl verify -CAfile "$tmp/ca.crt" "$tmp/server.crt" >/dev/null

# Certificates are public; only the keys stay private.
chmod 644 "$tmp/ca.crt" "$tmp/ca.der" "$tmp/server.crt"
for f in ca.key ca.crt ca.der server.key server.crt; do
    mv -f "$tmp/$f" "./$f"
done
