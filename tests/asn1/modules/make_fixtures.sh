#!/bin/sh
# make_fixtures.sh <out dir> [big CRL entries]
#
# Makes the DER fixtures of the certificate, CRL and private-key tests with
# the openssl command line, into <out dir> (created if missing):
#   cert_*.der   certificates: v1 and v3, RSA and EC keys, names with a
#                multi-valued RDN, UTF8String, PrintableString and e-mail
#                values, a notAfter after 2050, and a v3 leaf carrying the
#                common extensions (every general-name form in its
#                subjectAltName, a user-principal-name otherName among them)
#   crl_*.der    CRLs: v1 and v2, with and without entries; the v2 entries
#                carry reason codes, invalidity dates and hold instructions,
#                the v2 lists a CRL number, an authority key identifier and an
#                issuing distribution point
#   p8_*.der     unencrypted PKCS#8 private keys (RSA and EC)
#   p8enc_*.der  encrypted PKCS#8 keys: PBES1 (PBE-SHA1-3DES) and PBES2
#                (AES-256-CBC)
# With a second argument it also writes bigcrl.der, a v2 CRL of that many
# entries, made by writing the CA's index file directly and signing once.
#
# Everything is made fresh (new keys, serials and times): the tests compare
# each fixture with itself after a round trip, never with stored bytes.
set -eu

out=$1
big=${2:-}
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/zaric-fixtures.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

ossl() {
  openssl "$@" 2>"$work/openssl.err" || {
    echo "make_fixtures: openssl $1 failed:" >&2
    cat "$work/openssl.err" >&2
    exit 1
  }
}

# One configuration for req, x509 extensions and ca. string_mask utf8only
# makes every DirectoryString-typed value a UTF8String (the country stays a
# PrintableString and the e-mail address an IA5String).
cat >ossl.cnf <<'EOF'
[req]
distinguished_name = dn
string_mask = utf8only
utf8 = yes
prompt = no
[dn]
CN = unused

[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:1
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, dataEncipherment
extendedKeyUsage = serverAuth, clientAuth, emailProtection, 1.3.6.1.4.1.311.20.2.2
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
subjectAltName = @san
crlDistributionPoints = dp1, URI:http://crl2.example.test/ca.crl, dp3
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/, caIssuers;URI:http://example.test/ca.cer
certificatePolicies = 1.3.6.1.4.1.99999.1

[sub_ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
issuerAltName = email:ca@example.test, DNS:ca.example.test

[san]
DNS.1 = www.example.test
DNS.2 = *.example.test
email.1 = leaf@example.test
URI.1 = https://example.test/path?q=1
IP.1 = 192.0.2.7
IP.2 = 2001:db8::17
dirName.1 = san_dir
RID.1 = 1.2.3.4.5.6
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:leaf@example.test

[san_dir]
C = DE
O = Directory Org
CN = Directory Name

[dp1]
fullname = URI:http://crl.example.test/ca.crl, URI:ldap://ldap.example.test/cn=CA
reasons = keyCompromise, CACompromise
CRLissuer = dirName:san_dir

[dp3]
relativename = dp3_rdn
[dp3_rdn]
CN = Relative CRL

[ca]
default_ca = the_ca
[the_ca]
database = index.txt
crlnumber = crlnumber
certificate = ca_rsa.pem
private_key = ca_rsa.key
default_md = sha256
default_crl_days = 30
unique_subject = no

[crl_v2]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp
[idp]
fullname = URI:http://crl.example.test/ca.crl
onlysomereasons = keyCompromise, superseded
onlyuser = TRUE
EOF

# Keys.
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca_rsa.key
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf_rsa.key
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec2.key

# v1 certificates, self-signed: RSA with PrintableString values (string_mask
# default picks PrintableString where the text allows it), EC with UTF8.
ossl req -new -config ossl.cnf -key ca_rsa.key -utf8 -out v1_rsa.csr \
  -subj "/C=US/O=Printable Org/CN=Version One RSA"
ossl x509 -req -in v1_rsa.csr -key ca_rsa.key -days 30 -sha256 -out v1_rsa.pem
sed 's/^string_mask = utf8only/string_mask = default/' ossl.cnf >ossl_default.cnf
ossl req -new -config ossl_default.cnf -key ca_rsa.key -out v1_rsa_p.csr \
  -subj "/C=US/O=Printable Org/OU=Plain Unit/CN=Version One Printable"
ossl x509 -req -in v1_rsa_p.csr -key ca_rsa.key -days 30 -sha1 -out v1_rsa_p.pem
ossl req -new -config ossl.cnf -key ec.key -utf8 -out v1_ec.csr \
  -subj "/C=FR/L=Zoë-sur-Mer/CN=Version One EC"
ossl x509 -req -in v1_ec.csr -key ec.key -days 30 -sha256 -out v1_ec.pem

# v3 root CA (RSA), its leaf (RSA, every extension, notAfter after 2050),
# an EC sub-CA and an EC leaf under it.
ossl req -new -x509 -config ossl.cnf -key ca_rsa.key -utf8 -days 3650 -sha256 \
  -extensions ca_ext -out ca_rsa.pem \
  -subj "/C=DE/O=Zaric Test/OU=Certification/CN=Zaric Test Root CA"
ossl req -new -config ossl.cnf -key leaf_rsa.key -utf8 -multivalue-rdn -out leaf_rsa.csr \
  -subj "/C=DE/ST=Berlin/O=Zaric Test/OU=Unit A+CN=Zoë Leaf/emailAddress=leaf@example.test"
ossl x509 -req -in leaf_rsa.csr -CA ca_rsa.pem -CAkey ca_rsa.key -set_serial 0x0123456789abcdef01 \
  -days 10000 -sha256 -extfile ossl.cnf -extensions leaf_ext -out leaf_rsa.pem
ossl req -new -config ossl.cnf -key ec.key -utf8 -out sub_ec.csr \
  -subj "/C=DE/O=Zaric Test/CN=Zaric EC Sub CA"
ossl x509 -req -in sub_ec.csr -CA ca_rsa.pem -CAkey ca_rsa.key -set_serial 2 -days 365 \
  -sha384 -extfile ossl.cnf -extensions sub_ca_ext -out sub_ec.pem
ossl req -new -config ossl.cnf -key ec2.key -utf8 -out leaf_ec.csr \
  -subj "/DC=test/DC=example/CN=EC Leaf+UID=ecleaf"
ossl x509 -req -in leaf_ec.csr -CA sub_ec.pem -CAkey ec.key -set_serial 3 -days 365 \
  -sha256 -extfile ossl.cnf -extensions leaf_ext -out leaf_ec.pem

for c in v1_rsa v1_rsa_p v1_ec ca_rsa leaf_rsa sub_ec leaf_ec; do
  ossl x509 -in "$c.pem" -outform DER -out "$out/cert_$c.der"
done

# CRLs, signed by the root CA. Index lines: status, expiry, revocation
# (with reason and its argument), serial, file, subject; tab-separated.
subject="/C=DE/O=Zaric Test/CN=Revoked"
# Without a crlnumber file (the v1 lists) openssl writes no CRL number.
grep -v '^crlnumber' ossl.cnf >ossl_v1.cnf
gencrl() {  # gencrl <name> [crl extensions section]
  if [ -n "${2:-}" ]; then
    ossl ca -config ossl.cnf -gencrl -crlexts "$2" -out "$1.pem"
  else
    ossl ca -config ossl_v1.cnf -gencrl -out "$1.pem"
  fi
  ossl crl -in "$1.pem" -outform DER -out "$out/crl_$1.der"
}

# v1: no extensions anywhere (no crlnumber file, entries without reasons).
: >index.txt
gencrl v1_empty
printf 'R\t300101000000Z\t250101120000Z\t0A\tunknown\t%s\n' "$subject" >index.txt
printf 'R\t300101000000Z\t250102120000Z\t0123456789ABCDEF\tunknown\t%s\n' "$subject" >>index.txt
gencrl v1_entries

# v2: CRL number, authority key identifier and issuing distribution point;
# entries with a reason code, an invalidity date and a hold instruction.
echo 1000 >crlnumber
: >index.txt
gencrl v2_empty crl_v2
{
  printf 'R\t300101000000Z\t250101120000Z,keyTime,20241231235959Z\t10\tunknown\t%s\n' "$subject"
  printf 'R\t300101000000Z\t250201120000Z,holdInstruction,holdInstructionCallIssuer\t11\tunknown\t%s\n' "$subject"
  printf 'R\t300101000000Z\t250301120000Z,CAkeyTime,20250228000000Z\t12\tunknown\t%s\n' "$subject"
  printf 'R\t300101000000Z\t250401120000Z,superseded\t13\tunknown\t%s\n' "$subject"
  printf 'R\t300101000000Z\t250501120000Z,holdInstruction,holdInstructionReject\t14\tunknown\t%s\n' "$subject"
  printf 'R\t300101000000Z\t250601120000Z\t00FF\tunknown\t%s\n' "$subject"
  printf 'V\t300101000000Z\t\t15\tunknown\t%s\n' "$subject"
} >index.txt
gencrl v2_entries crl_v2

if [ -n "$big" ]; then
  awk -v n="$big" -v s="$subject" 'BEGIN {
    split("keyCompromise superseded cessationOfOperation affiliationChanged", r, " ");
    for (i = 1; i <= n; i++) {
      rev = sprintf("25%02d%02d%02d%02d%02dZ", 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
      if (i % 5 == 0) { rev = rev "," r[1 + (i / 5) % 4]; }
      printf "R\t300101000000Z\t%s\t%X%04X\tunknown\t%s\n", rev, 4096 + i, i * 31 % 65536, s;
    }
  }' >index.txt
  ossl ca -config ossl.cnf -gencrl -crlexts crl_v2 -out big.pem
  ossl crl -in big.pem -outform DER -out "$out/bigcrl.der"
fi

# PKCS#8.
ossl pkcs8 -topk8 -nocrypt -in leaf_rsa.key -outform DER -out "$out/p8_rsa.der"
ossl pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out "$out/p8_ec.der"
ossl pkcs8 -topk8 -in leaf_rsa.key -v1 PBE-SHA1-3DES -passout pass:fixture -outform DER \
  -out "$out/p8enc_pbe_sha1_3des.der"
ossl pkcs8 -topk8 -in ec.key -v2 aes-256-cbc -passout pass:fixture -outform DER \
  -out "$out/p8enc_aes256cbc.der"
