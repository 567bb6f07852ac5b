#!/usr/bin/env bash
# Makes, in OUT_DIR, what the test-only update executable trusts and the e2e update server uses: a
# minisign key pair (no password), a certificate authority and a server certificate for 127.0.0.1,
# and the executable's constants from TEMPLATE. Nothing of it is ever committed.
set -euo pipefail
template=$1 out=$2 port=$3
mkdir -p "$out"
cd "$out"
rm -f minisign.pub minisign.key
minisign -G -W -p minisign.pub -s minisign.key >/dev/null </dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj '/CN=Quellora Update Test CA' -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem 2>/dev/null
printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature,keyEncipherment \
  extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1 >server.ext
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' \
  -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -days 3650 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext \
  -out server.pem 2>/dev/null
# The configuration holds the public key file's whole text, base64-encoded.
key=$(base64 -w0 minisign.pub)
sed -e "s|@PUBLIC_KEY@|$key|" -e "s|@PORT@|$port|g" -e "s|@CA_BUNDLE@|$out/ca.pem|" "$template" >update_constants.cpp.new
mv update_constants.cpp.new update_constants.cpp
# The e2e server listens where the executable looks.
printf '%s\n' "$port" >port
