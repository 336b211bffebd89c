#!/usr/bin/env bash
# Model files with the peers only (base64, dd, openssl, python3's zlib):
#
#   model_peer.sh open MODEL KEY_DER            the document, on standard output
#   model_peer.sh seal DOC CERT_DER OUT TRAILER  seals DOC to the certificate,
#       with the text TRAILER after the zlib stream, Base64 in 76-column lines
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
hex() { od -An -tx1 "$1" | tr -d ' \n'; }
case $1 in
open)
  sed '/^#/d' "$2" | base64 -d >"$tmp/env"
  n=$(od -An -tu4 -N4 "$tmp/env" | tr -d ' ')
  dd if="$tmp/env" of="$tmp/ek" iflag=skip_bytes,count_bytes skip=4 count="$n" status=none
  dd if="$tmp/env" of="$tmp/iv" iflag=skip_bytes,count_bytes skip=$((4 + n)) count=16 status=none
  dd if="$tmp/env" of="$tmp/ct" iflag=skip_bytes skip=$((20 + n)) status=none
  openssl pkeyutl -decrypt -inkey "$3" -keyform DER -pkeyopt rsa_padding_mode:pkcs1 -in "$tmp/ek" -out "$tmp/key"
  openssl enc -d -aes-128-cbc -K "$(hex "$tmp/key")" -iv "$(hex "$tmp/iv")" -in "$tmp/ct" -out "$tmp/z"
  python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "rb").read()))' "$tmp/z"
  ;;
seal)
  python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "rb").read()) + sys.argv[2].encode())' \
    "$2" "$5" >"$tmp/z"
  openssl rand 16 >"$tmp/key"
  openssl rand 16 >"$tmp/iv"
  openssl enc -aes-128-cbc -K "$(hex "$tmp/key")" -iv "$(hex "$tmp/iv")" -in "$tmp/z" -out "$tmp/ct"
  openssl x509 -inform DER -in "$3" -pubkey -noout >"$tmp/pub.pem"
  openssl pkeyutl -encrypt -pubin -inkey "$tmp/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 -in "$tmp/key" -out "$tmp/ek"
  python3 - "$tmp" "$4" <<'PY'
import base64, struct, sys
d, out = sys.argv[1], sys.argv[2]
ek = open(d + "/ek", "rb").read()
env = struct.pack("<i", len(ek)) + ek + open(d + "/iv", "rb").read() + open(d + "/ct", "rb").read()
open(out, "wb").write(b"# sealed by the peers\n" + base64.encodebytes(env))
PY
  ;;
esac
