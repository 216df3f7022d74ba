#!/usr/bin/env bash
# Makes the certificates of the server-trust test with the openssl tool of the build machine
# (the Windows build has no OpenSSL of its own): the test CA and a second CA, a server
# certificate for 192.168.77.20 and one for the name till.example from the test CA, an expired
# one, and one from the other CA. No key leaves the folder; everything is remade on each build.
# RSA keys: Wine's crypt32 refuses some valid ECDSA signatures (seen with P-256 certificates
# that OpenSSL verifies), which would make the test fail now and then for Wine's sake.
#   make_trust_certificates.sh OUTPUT_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
rm -rf work && mkdir work

make_ca() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
    -subj "/CN=$1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "work/$1.key" -out "$1.pem" 2>/dev/null
}

# issue CA NAME SAN START END
issue() {
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$2" \
    -keyout "work/$2.key" -out "work/$2.csr" 2>/dev/null
  cat >"work/$2.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$3
EXT
  mkdir -p "work/db-$2" && : >"work/db-$2/index" && echo 01 >"work/db-$2/serial"
  cat >"work/$2.cnf" <<CNF
[ca]
default_ca = issuer
[issuer]
database = work/db-$2/index
serial = work/db-$2/serial
new_certs_dir = work/db-$2
certificate = $1.pem
private_key = work/$1.key
default_md = sha256
policy = anything
copy_extensions = none
[anything]
commonName = supplied
CNF
  openssl ca -batch -config "work/$2.cnf" -extfile "work/$2.ext" -startdate "$4" -enddate "$5" \
    -in "work/$2.csr" -out "work/$2.full" -notext 2>/dev/null
  openssl x509 -in "work/$2.full" -out "$2.pem"
}

now_minus() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
make_ca trovela-test-ca
make_ca other-ca
issue trovela-test-ca server-ip "IP:192.168.77.20" "$(now_minus '-1 day')" "$(now_minus '+30 days')"
issue trovela-test-ca server-name "DNS:till.example" "$(now_minus '-1 day')" "$(now_minus '+30 days')"
issue trovela-test-ca server-expired "IP:192.168.77.20" "$(now_minus '-30 days')" "$(now_minus '-1 hour')"
issue other-ca server-other-ca "IP:192.168.77.20" "$(now_minus '-1 day')" "$(now_minus '+30 days')"
rm -rf work
