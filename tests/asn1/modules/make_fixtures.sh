#!/bin/sh
# make_fixtures.sh <out dir> [big CRL entries]
# make_fixtures.sh --pki <out dir>
# make_fixtures.sh --keys <out dir>
# make_fixtures.sh --val <out dir> [big CRL entries]
# make_fixtures.sh --tls <out dir> <password tool>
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
# With --pki it makes, instead, the PKCS#12, OCSP and CMS fixtures (see the
# index above make_pki below); the certificate tests do not pay for them.
# With --val it makes the validation, CRL and OCSP fixtures (see the index
# above make_val below). With --tls it makes the PKI of the TLS tests (see
# the index above make_tls below).
#
# Everything is made fresh (new keys, serials and times): the tests compare
# each fixture with itself after a round trip, never with stored bytes.
set -eu

mode=certs
case "${1:-}" in
  --pki) mode=pki; shift ;;
  --keys) mode=keys; shift ;;
  --val) mode="val"; shift ;;
  --tls) mode=tls; shift ;;
esac
out=$1
big=${2:-}
tls_tool=${2:-}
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

# ca_cert <config> <bits> <name> <subject>: a CA of the --pki and --tls
# parts, <name>.key (RSA of <bits> bits) and <name>.pem, self-signed by
# req -x509 with <config>'s ca_ext: serial 1, ten years, SHA-1.
ca_cert() {
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$3.key"
  ossl req -new -x509 -config "$1" -key "$3.key" -sha1 -days 3650 -set_serial 1 \
    -extensions ca_ext -subj "$4" -out "$3.pem"
}

# --pki: the PKCS#12, OCSP and CMS fixtures. The RSA keys are 1024 bits, to
# keep key generation short; every certificate, CRL and OCSP response is
# signed with SHA-1. Names in <out dir>:
#
#   ca.{der,pem,key}      the RSA CA, self-signed, serial 1
#   leaf1.{der,pem,key}   RSA leaf under the CA, serial 0x1001: the signer,
#                         the PKCS#12 entries' key and certificate, and the
#                         RSA recipient
#   leaf2.{der,pem,key}   RSA leaf under the CA, serial 0x1002, revoked
#                         (keyCompromise)
#   ec.{der,pem,key}      EC P-256 leaf under the CA, serial 0x1003, with
#                         keyAgreement: the key-agreement recipient
#   index.txt             the CA's index: leaf1 and ec valid, leaf2 revoked
#                         with a reason, 0x2001-0x2008 valid or revoked (with
#                         and without a reason); for openssl ocsp -index
#   crl.der               CRL from that index (openssl ca -gencrl)
#   data.txt              the content of the CMS fixtures
# The tests build two fixtures of their own from these, with our classes,
# since openssl cannot write them: a PFX with a CRL bag (crl.der) and a
# certificate-sequence content (ca.der, leaf1.der, leaf2.der).
#
#   PKCS#12, password "fixture", leaf1's key and certificate with ca.pem:
#   p12_legacy.der             -export -legacy (RC2-40 certificates,
#                              triple-DES key, SHA-1 MAC)
#   p12_pbe_sha1_3des.der      -legacy -certpbe X -keypbe X -macalg sha1,
#   p12_pbe_sha1_2des.der        X = PBE-SHA1-3DES, PBE-SHA1-2DES,
#   p12_pbe_sha1_rc2_128.der     PBE-SHA1-RC2-128, PBE-SHA1-RC2-40,
#   p12_pbe_sha1_rc2_40.der      PBE-SHA1-RC4-128, PBE-SHA1-RC4-40 and
#   p12_pbe_sha1_rc4_128.der     NONE (unencrypted bags)
#   p12_pbe_sha1_rc4_40.der
#   p12_none.der
#   p12_nomac.der              -keypbe NONE -certpbe NONE -nomac (no macData)
#   p12_nomaciter.der          -legacy -nomaciter (MacData without an
#                              iteration count)
#   p12_default.der            the openssl default (PBES2, AES-256-CBC)
#
#   OCSP (issuer: the CA; the responder signs with the CA's key, SHA-1):
#   ocsp_req_one_nonce.der       request for leaf1, with a nonce
#   ocsp_req_one_nononce.der     the same, -no_nonce
#   ocsp_req_multi_nonce.der     request for leaf1, leaf2 and ec, with a nonce
#   ocsp_req_multi_nononce.der   the same, -no_nonce
#   ocsp_req_20.der              request for leaf1, leaf2, ec and serials
#                                0x2001-0x2011, -no_nonce
#   ocsp_resp_good_byname.der    leaf1 good, responder by name (answers
#                                ocsp_req_one_nonce.der: carries its nonce)
#   ocsp_resp_good_bykey.der     leaf1 good, responder by key (-resp_key_id)
#   ocsp_resp_revoked.der        leaf2 revoked, reason keyCompromise
#   ocsp_resp_revoked_noreason.der  serial 0x2002 revoked, no reason
#   ocsp_resp_unknown.der        serial 0x7777 (not in the index): unknown
#   ocsp_resp_20.der             answers ocsp_req_20.der: 20 single
#                                responses (good, revoked with and without
#                                a reason, unknown), with nextUpdate
#   ocsp_resp_try_later.der      written by hand: status tryLater (3), no
#                                responseBytes (30 03 0A 01 03)
#
#   CMS (content: data.txt):
#   cms_signed_noattr.der         cms -sign -noattr -nodetach -outform DER,
#                                 signer leaf1, certificates leaf1 and ca
#   cms_signed_noattr_stream.der  the same with -stream (indefinite lengths)
#   cms_signed_attrs.der          cms -sign -nodetach with the default
#                                 signed attributes (signing time among them)
#   cms_enveloped_rsa_ec.der      cms -encrypt to leaf1 (issuer and serial)
#                                 and ec (key agreement), AES-256-CBC
#   cms_enveloped_keyid_rsa_ec.der  the same with -keyid (subject key ids)
#   cms_kek.der                   cms -encrypt -secretkey -secretkeyid (KEK
#                                 recipient, AES-128 key wrap)
#   cms_encrypted_data.der        cms -EncryptedData_encrypt, AES-128-CBC
make_pki() {
  cat >pki.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[ec_ext]
basicConstraints = CA:FALSE
keyUsage = critical, keyAgreement
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[ca]
default_ca = the_ca
[the_ca]
database = index.txt
certificate = ca.pem
private_key = ca.key
default_md = sha1
default_crl_days = 30
unique_subject = no
CNF

  ca_cert pki.cnf 1024 ca "/C=DE/O=Zaric Test/CN=Zaric PKI Test CA"
  for k in leaf1 leaf2; do
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$k.key"
  done
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
  # leaf <name> <serial> <extensions> <subject>
  leaf() {
    ossl req -new -x509 -config pki.cnf -key "$1.key" -CA ca.pem -CAkey ca.key -sha1 \
      -days 3650 -set_serial "$2" -extensions "$3" -subj "$4" -out "$1.pem"
  }
  leaf leaf1 0x1001 leaf_ext "/C=DE/O=Zaric Test/CN=PKI Leaf One"
  leaf leaf2 0x1002 leaf_ext "/C=DE/O=Zaric Test/CN=PKI Leaf Two"
  leaf ec 0x1003 ec_ext "/C=DE/O=Zaric Test/CN=PKI EC Recipient"
  for c in ca leaf1 leaf2 ec; do
    ossl x509 -in "$c.pem" -outform DER -out "$out/$c.der"
    cp "$c.pem" "$c.key" "$out/"
  done

  # Index lines: status, expiry, revocation[,reason], serial, file, subject.
  {
    printf 'V\t350101000000Z\t\t1001\tunknown\t/CN=PKI Leaf One\n'
    printf 'R\t350101000000Z\t250301120000Z,keyCompromise\t1002\tunknown\t/CN=PKI Leaf Two\n'
    printf 'V\t350101000000Z\t\t1003\tunknown\t/CN=PKI EC Recipient\n'
    printf 'V\t350101000000Z\t\t2001\tunknown\t/CN=Other 2001\n'
    printf 'R\t350101000000Z\t250401120000Z\t2002\tunknown\t/CN=Other 2002\n'
    printf 'R\t350101000000Z\t250501120000Z,superseded\t2003\tunknown\t/CN=Other 2003\n'
    printf 'V\t350101000000Z\t\t2004\tunknown\t/CN=Other 2004\n'
    printf 'R\t350101000000Z\t250601120000Z,cessationOfOperation\t2005\tunknown\t/CN=Other 2005\n'
    printf 'V\t350101000000Z\t\t2006\tunknown\t/CN=Other 2006\n'
    printf 'R\t350101000000Z\t250701120000Z\t2007\tunknown\t/CN=Other 2007\n'
    printf 'V\t350101000000Z\t\t2008\tunknown\t/CN=Other 2008\n'
  } >index.txt
  cp index.txt "$out/index.txt"
  ossl ca -config pki.cnf -gencrl -out crl.pem
  ossl crl -in crl.pem -outform DER -out "$out/crl.der"

  printf 'Zaric PKI fixture content.\n' >data.txt
  cp data.txt "$out/data.txt"

  # PKCS#12.
  p12() {  # p12 <name> <options...>
    name=$1
    shift
    ossl pkcs12 -export -in leaf1.pem -inkey leaf1.key -certfile ca.pem \
      -passout pass:fixture "$@" -out "$out/p12_$name.der"
  }
  p12 legacy -legacy
  for x in 3DES 2DES RC2-128 RC2-40 RC4-128 RC4-40; do
    p12 "pbe_sha1_$(echo "$x" | tr 'A-Z-' 'a-z_')" -legacy -certpbe "PBE-SHA1-$x" \
      -keypbe "PBE-SHA1-$x" -macalg sha1
  done
  p12 none -legacy -certpbe NONE -keypbe NONE -macalg sha1
  p12 nomac -certpbe NONE -keypbe NONE -nomac
  p12 nomaciter -legacy -nomaciter
  p12 default

  # OCSP requests, then the responder's answers.
  req() {  # req <file> <options...>
    f=$1
    shift
    ossl ocsp -issuer ca.pem "$@" -reqout "$f"
  }
  req "$out/ocsp_req_one_nonce.der" -cert leaf1.pem
  req "$out/ocsp_req_one_nononce.der" -cert leaf1.pem -no_nonce
  req "$out/ocsp_req_multi_nonce.der" -cert leaf1.pem -cert leaf2.pem -cert ec.pem
  req "$out/ocsp_req_multi_nononce.der" -cert leaf1.pem -cert leaf2.pem -cert ec.pem -no_nonce
  set --  # 17 serials: with the three certificates, 20 single requests
  for i in 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11; do
    set -- "$@" -serial "0x20$i"
  done
  req "$out/ocsp_req_20.der" -cert leaf1.pem -cert leaf2.pem -cert ec.pem -no_nonce "$@"
  req revoked.req -cert leaf2.pem -no_nonce
  req noreason.req -serial 0x2002 -no_nonce
  req unknown.req -serial 0x7777 -no_nonce
  resp() {  # resp <request> <name> <options...>
    r=$1
    name=$2
    shift 2
    ossl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -rmd sha1 \
      -reqin "$r" -respout "$out/ocsp_resp_$name.der" "$@" >/dev/null
  }
  resp "$out/ocsp_req_one_nonce.der" good_byname
  resp "$out/ocsp_req_one_nononce.der" good_bykey -resp_key_id
  resp revoked.req revoked
  resp noreason.req revoked_noreason
  resp unknown.req unknown
  resp "$out/ocsp_req_20.der" 20 -ndays 7
  # OCSPResponse { responseStatus tryLater }: openssl writes no such answer.
  printf '\060\003\012\001\003' >"$out/ocsp_resp_try_later.der"

  # CMS.
  cms() {  # cms <name> <options...>
    name=$1
    shift
    ossl cms -in data.txt -outform DER -out "$out/cms_$name.der" "$@"
  }
  cms signed_noattr -sign -noattr -nodetach -signer leaf1.pem -inkey leaf1.key -certfile ca.pem
  cms signed_noattr_stream -sign -noattr -nodetach -stream -signer leaf1.pem -inkey leaf1.key \
    -certfile ca.pem
  cms signed_attrs -sign -nodetach -signer leaf1.pem -inkey leaf1.key -certfile ca.pem
  cms enveloped_rsa_ec -encrypt -aes256 leaf1.pem ec.pem
  cms enveloped_keyid_rsa_ec -encrypt -aes256 -keyid leaf1.pem ec.pem
  cms kek -encrypt -aes128 -secretkey 000102030405060708090a0b0c0d0e0f -secretkeyid 4b454b31
  cms encrypted_data -EncryptedData_encrypt -aes128 -secretkey 0f0e0d0c0b0a09080706050403020100

  # A few read back with openssl (one per family and form; each run costs
  # a process start, so not every file), and the -stream file really is in
  # the indefinite form, which its tests rely on.
  ossl crl -inform DER -in "$out/crl.der" -noout
  ossl pkcs12 -legacy -in "$out/p12_legacy.der" -passin pass:fixture -noout
  ossl pkcs12 -in "$out/p12_default.der" -passin pass:fixture -noout
  ossl ocsp -reqin "$out/ocsp_req_20.der" -req_text >/dev/null
  ossl ocsp -respin "$out/ocsp_resp_20.der" -resp_text -CAfile ca.pem >/dev/null
  ossl ocsp -respin "$out/ocsp_resp_good_bykey.der" -resp_text -CAfile ca.pem >/dev/null
  # openssl ocsp ends with a failure on the (intended) tryLater answer.
  ossl asn1parse -inform DER -in "$out/ocsp_resp_try_later.der" >/dev/null
  ossl cms -verify -inform DER -in "$out/cms_signed_noattr_stream.der" -CAfile ca.pem \
    -out /dev/null
  if [ "$(od -An -tx1 -N2 "$out/cms_signed_noattr_stream.der" | tr -d ' ')" != "3080" ]; then
    echo "make_fixtures: cms -stream did not give the indefinite form" >&2
    exit 1
  fi
}

# --keys: the fixtures of the key, name, certificate and PKCS#12 tests.
# Names in <out dir>: see the index above each of the four parts below.

# RSA keys and signed certificates. For B = 2048 and 1024:
#   rsaB.pem        private key, PKCS#1 PEM (genrsa -traditional)
#   rsaB_priv.der   the same as DER RSAPrivateKey (rsa -traditional
#                   -outform DER: without -traditional it writes PKCS#8)
#   rsaB_pub.der    DER RSAPublicKey (rsa -RSAPublicKey_out -outform DER)
#   rsaB_spki.pem   the public key as PEM SubjectPublicKeyInfo, for
#                   dgst -verify and pkeyutl -pubin
#   rsaB_p8.der     the private key as unencrypted DER PKCS#8
#                   (pkcs8 -topk8 -nocrypt -outform DER)
# Self-signed certificates (req -x509, DER) on the 1024-bit key, signed
# with each digest: cert_sha1.der, cert_md5.der, cert_sha256.der.
make_keys_rsa() {
  for bits in 2048 1024; do
    ossl genrsa -traditional -out "$out/rsa$bits.pem" "$bits"
    ossl rsa -in "$out/rsa$bits.pem" -traditional -outform DER \
      -out "$out/rsa${bits}_priv.der"
    ossl rsa -in "$out/rsa$bits.pem" -RSAPublicKey_out -outform DER \
      -out "$out/rsa${bits}_pub.der"
    ossl rsa -in "$out/rsa$bits.pem" -pubout -out "$out/rsa${bits}_spki.pem"
    ossl pkcs8 -topk8 -nocrypt -in "$out/rsa$bits.pem" -outform DER \
      -out "$out/rsa${bits}_p8.der"
  done
  for md in sha1 md5 sha256; do
    ossl req -x509 -new -key "$out/rsa1024.pem" "-$md" -days 30 \
      -subj "/CN=zaric rsa $md" -outform DER -out "$out/cert_$md.der"
  done
}

# DH keys on the named groups, two per group ("a" and "b"), for
# <group> in isakmp, isakmp1024, isakmp1536, group14, skip512, skip1024:
#
#   dh_<group>_a.pem, dh_<group>_b.pem   PKCS#8 private keys (PEM), from
#                                        genpkey: named groups modp_1536 and
#                                        modp_2048, parameter files for the
#                                        others
#   dh_<group>_ab.bin                    the secret of a's private key with
#                                        b's public value, pkeyutl -derive
#                                        with dh_pad:1 (p's length)
dh_params_file() {  # <name> <p hex>: DHparameters (p, g = 2) as PEM
  printf 'asn1=SEQUENCE:dh\n[dh]\np=INTEGER:0x%s\ng=INTEGER:2\n' "$2" >"dh_$1.cnf"
  ossl asn1parse -genconf "dh_$1.cnf" -out "dh_$1.der" -noout
  ossl dhparam -inform DER -in "dh_$1.der" -out "dh_$1_params.pem"
}

make_keys_dh() {
  dh_params_file isakmp \
FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22\
514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6\
F44C42E9A63A3620FFFFFFFFFFFFFFFF
  dh_params_file isakmp1024 \
FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22\
514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6\
F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381\
FFFFFFFFFFFFFFFF
  dh_params_file skip512 \
F52AFF3CE1B1294018118D7C84A70A72D686C40319C807297ACA950CD9969FABD00A509B0246D308\
3D66A45D419F9C7CBD894B221926BAABA25EC355E92A055F
  dh_params_file skip1024 \
F488FD584E49DBCD20B49DE49107366B336C380D451D0F7C88B31C7C5B2D8EF6F3C923C043F0A55B\
188D8EBB558CB85D38D334FD7C175743A31D186CDE33212CB52AFF3CE1B1294018118D7C84A70A72\
D686C40319C807297ACA950CD9969FABD00A509B0246D3083D66A45D419F9C7CBD894B221926BAAB\
A25EC355E92F78C7
  for group in isakmp isakmp1024 isakmp1536 group14 skip512 skip1024; do
    case $group in
      isakmp1536) gen="-algorithm DH -pkeyopt group:modp_1536" ;;
      group14) gen="-algorithm DH -pkeyopt group:modp_2048" ;;
      *) gen="-paramfile dh_${group}_params.pem" ;;
    esac
    for side in a b; do
      # $gen is split into its words on purpose.
      # shellcheck disable=SC2086
      ossl genpkey $gen -out "$out/dh_${group}_$side.pem"
    done
    ossl pkey -in "$out/dh_${group}_b.pem" -pubout -out "dh_${group}_b_pub.pem"
    ossl pkeyutl -derive -inkey "$out/dh_${group}_a.pem" -peerkey "dh_${group}_b_pub.pem" \
      -pkeyopt dh_pad:1 -out "$out/dh_${group}_ab.bin"
  done
}

# Certificates whose subjects exercise the DN text and its string types,
# self-signed with one EC P-256 key (req -x509 -multivalue-rdn). Names in
# <out dir>:
#
#   dn.key             the key (PEM), for the tests' own req runs
#   dn_nombstr.cnf     req configuration with string_mask = nombstr: a value
#                      is a PrintableString where its characters allow, else
#                      a TeletexString; country and serial number stay
#                      PrintableString, DC and emailAddress IA5String
#   dn_<name>.der      certificate made under dn_nombstr.cnf
#   dn_<name>.txt      its subject as openssl prints it
#                      (x509 -noout -subject -nameopt RFC2253)
#   dn_<name>_utf8.der the same subject under string_mask = utf8only (the
#                      openssl default): the directory strings are
#                      UTF8String
# with <name>:
#   basic         C, O and a CN of PrintableString punctuation
#   all_names     all 13 attributes the DN text names, printable values
#   multi_valued  an RDN of three pairs (OU, CN, UID)
#   escaped       values holding commas, plus signs and a slash
#   ia5           characters outside PrintableString: IA5 DC and
#                 emailAddress values, TeletexString O and CN
#   t61           Latin-1 octets above 0x7F: TeletexString L and CN
make_keys_dn() {
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/dn.key"
  cat >"$out/dn_nombstr.cnf" <<'CNF'
[req]
distinguished_name = dn
string_mask = nombstr
prompt = no
[dn]
CN = unused
CNF
  sed 's/^string_mask = nombstr/string_mask = utf8only/' "$out/dn_nombstr.cnf" >dn_utf8.cnf
  dn_cert() {  # dn_cert <name> <subject in /-form>
    ossl req -new -x509 -config "$out/dn_nombstr.cnf" -key "$out/dn.key" -multivalue-rdn \
      -days 3650 -subj "$2" -outform DER -out "$out/dn_$1.der"
    ossl req -new -x509 -config dn_utf8.cnf -key "$out/dn.key" -multivalue-rdn \
      -days 3650 -subj "$2" -outform DER -out "$out/dn_$1_utf8.der"
    ossl x509 -inform DER -in "$out/dn_$1.der" -noout -subject -nameopt RFC2253 \
      -out "$out/dn_$1.txt"
  }
  dn_cert basic "/C=DE/O=Zaric Test/CN=What? (It's: a-test.)"
  dn_cert all_names "/C=DE/ST=Berlin/L=Mitte/O=Zaric Test/OU=Names/title=Tester\
/serialNumber=1234/street=Main Street 1/DC=example/UID=jdoe/msUPN=jdoe.example\
/emailAddress=postmaster/CN=Every Name"
  dn_cert multi_valued "/C=DE/O=Zaric Test/OU=Unit A+CN=Multi Value+UID=mv1"
  dn_cert escaped "/C=DE/O=Smith, Jones \+ Partners/OU=R\/D+OU=A\+B/CN=Doe, Jane"
  dn_cert ia5 "/DC=test/DC=ex_ample/O=R&D Lab/emailAddress=jane_doe@example.test\
/CN=jane@example"
  latin=$(printf 'Zo\351 M\374ller')
  dn_cert t61 "/C=DE/L=$latin/CN=T61 $latin"
}

# The certificates and PKCS#12 files of the certificate, key-holder and
# import tests: an internal CA of 1024-bit RSA keys, every signature SHA-1
# (the certificate code knows only the MD5 and SHA-1 signature digests).
# Names in <out dir>:
#
#   pki_root.{der,pem,key}    root CA, self-signed, serial 1: critical basic
#                             constraints CA:TRUE pathlen:1, critical key
#                             usage keyCertSign cRLSign, subject and
#                             authority key identifiers
#   pki_inter.{der,pem,key}   intermediate CA under the root, serial 2:
#                             CA:TRUE pathlen:0, critical key usage, key
#                             identifiers (authority: key id, issuer name and
#                             serial), CRL distribution point (http, ldap,
#                             a directory name), OCSP access
#   pki_server.{der,pem,key}  server leaf under the intermediate, serial
#                             0x1001: CA:FALSE, critical key usage
#                             digitalSignature keyEncipherment, extended key
#                             usage serverAuth, key identifiers, CRL
#                             distribution point (http, ldap, a directory
#                             name and ftp), OCSP access (one location
#                             without a scheme), DNS and IP alternative names
#   pki_client.{der,pem,key}  client leaf under the intermediate, serial
#                             0x1002: CA:FALSE, critical key usage
#                             digitalSignature, extended key usage
#                             clientAuth emailProtection, key identifiers,
#                             CRL distribution point (http, ldap, a
#                             directory name), OCSP access, e-mail and URI
#                             alternative names
#   pki_ca_chain.pem          the intermediate, then the root
#   pki_server_chain.pem      the server leaf, the intermediate, the root
#   pki_client_chain.pem      the client leaf, the intermediate, the root
#   pki_dsa.{der,pem}         self-signed DSA certificate (dsaWithSHA1)
#   pki_ec.{der,pem}          self-signed EC P-256 certificate
#                             (ecdsa-with-SHA1)
#   pki_v1.{der,pem}          version-1 RSA certificate under the root (no
#                             extensions)
#   pki_crit_unknown.{der,pem}  RSA certificate under the root with the
#                             critical private extension 1.3.6.1.4.1.99999.7,
#                             followed by a non-critical key usage
#
# PKCS#12 files, password "fixture", for <role> = server and client. Each
# holds the leaf's key, the leaf, the intermediate and the root (-certfile
# pki_ca_chain.pem) unless said otherwise:
#   pki_<role>_legacy.p12            -legacy (RC2-40 certificates, triple-DES
#                                    key, SHA-1 MAC, 2048 iterations)
#   pki_<role>_pbe_sha1_rc2_40.p12   -legacy -macalg sha1 -certpbe X -keypbe X
#   pki_<role>_pbe_sha1_rc2_128.p12    with X = PBE-SHA1-RC2-40,
#   pki_<role>_pbe_sha1_3des.p12       PBE-SHA1-RC2-128, PBE-SHA1-3DES,
#   pki_<role>_pbe_sha1_2des.p12       PBE-SHA1-2DES, PBE-SHA1-RC4-128,
#   pki_<role>_pbe_sha1_rc4_128.p12    PBE-SHA1-RC4-40 and NONE (bags not
#   pki_<role>_pbe_sha1_rc4_40.p12     encrypted, MAC kept)
#   pki_<role>_pbe_none.p12
#   pki_<role>_nomac.p12             -legacy -nomac -certpbe PBE-SHA1-RC2-40:
#                                    the -legacy layout without macData
#                                    (with -nomac alone openssl leaves the
#                                    certificates unencrypted)
#   pki_<role>_plain.p12             -certpbe NONE -keypbe NONE -nomac:
#                                    nothing encrypted, no macData
#   pki_<role>_named.p12             -legacy -name "Zaric Test <role>"
#                                    (friendlyName on the key and the leaf)
#   pki_<role>_leaf_only.p12         -legacy, the key and the leaf alone
#   pki_<role>_default.p12           the openssl 3 default (PBES2 with
#                                    AES-256-CBC, SHA-256 MAC)
#   pki_<role>_default_macsha1.p12   the default with -macalg sha1
make_keys_pki() {
  cat >pki_keys.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[root_ext]
basicConstraints = critical, CA:TRUE, pathlen:1
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[inter_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
crlDistributionPoints = inter_dp
authorityInfoAccess = OCSP;URI:http://ocsp.zaric.test/root

[inter_dp]
fullname = URI:http://crl.zaric.test/root.crl, URI:ldap://ldap.zaric.test/cn=Root%20CA?certificateRevocationList, dirName:crl_dir

[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.zaric.test/inter.crl, URI:ldap://ldap.zaric.test/cn=Intermediate%20CA?certificateRevocationList, dirName:crl_dir, URI:ftp://ftp.zaric.test/inter.crl
authorityInfoAccess = OCSP;URI:http://ocsp.zaric.test/inter, OCSP;URI:ocsp2.zaric.test/inter, caIssuers;URI:http://zaric.test/inter.cer
subjectAltName = DNS:server.zaric.test, DNS:localhost, IP:127.0.0.1

[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = client_dp
authorityInfoAccess = OCSP;URI:http://ocsp.zaric.test/inter
subjectAltName = email:client@zaric.test, URI:http://client.zaric.test/

[client_dp]
fullname = URI:http://crl.zaric.test/inter.crl, URI:ldap://ldap.zaric.test/cn=Intermediate%20CA?certificateRevocationList, dirName:crl_dir

[crl_dir]
C = DE
O = Zaric Test
CN = Zaric CRL Directory

[crit_unknown_ext]
1.3.6.1.4.1.99999.7 = critical, ASN1:UTF8String:must be understood
keyUsage = digitalSignature
CNF

  for k in root inter server client v1 crit_unknown; do
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "pki_$k.key"
  done
  ossl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out pki_dsa_params.pem
  ossl genpkey -paramfile pki_dsa_params.pem -out pki_dsa.key
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out pki_ec.key

  ossl req -new -x509 -config pki_keys.cnf -key pki_root.key -sha1 -days 3650 -set_serial 1 \
    -extensions root_ext -subj "/C=DE/O=Zaric Test/CN=Zaric Test Root CA" -out pki_root.pem
  # pki_issue <name> <issuer> <serial> <extensions> <subject>
  pki_issue() {
    ossl req -new -x509 -config pki_keys.cnf -key "pki_$1.key" -CA "pki_$2.pem" \
      -CAkey "pki_$2.key" -sha1 -days 3650 -set_serial "$3" -extensions "$4" -subj "$5" \
      -out "pki_$1.pem"
  }
  pki_issue inter root 2 inter_ext "/C=DE/O=Zaric Test/CN=Zaric Test Intermediate CA"
  pki_issue server inter 0x1001 server_ext "/C=DE/O=Zaric Test/CN=server.zaric.test"
  pki_issue client inter 0x1002 client_ext "/C=DE/O=Zaric Test/CN=Zaric Test Client"
  pki_issue crit_unknown root 0x1003 crit_unknown_ext "/C=DE/O=Zaric Test/CN=Critical Unknown"
  # x509 -req without extensions writes a version-1 certificate.
  ossl req -new -config pki_keys.cnf -key pki_v1.key -subj "/C=DE/O=Zaric Test/CN=Version One" \
    -out pki_v1.csr
  ossl x509 -req -in pki_v1.csr -CA pki_root.pem -CAkey pki_root.key -sha1 -days 3650 \
    -set_serial 0x1004 -out pki_v1.pem
  ossl req -new -x509 -config pki_keys.cnf -key pki_dsa.key -sha1 -days 3650 -set_serial 0x1005 \
    -subj "/C=DE/O=Zaric Test/CN=Zaric DSA" -out pki_dsa.pem
  ossl req -new -x509 -config pki_keys.cnf -key pki_ec.key -sha1 -days 3650 -set_serial 0x1006 \
    -subj "/C=DE/O=Zaric Test/CN=Zaric EC" -out pki_ec.pem

  for c in root inter server client v1 crit_unknown dsa ec; do
    ossl x509 -in "pki_$c.pem" -outform DER -out "$out/pki_$c.der"
    cp "pki_$c.pem" "$out/"
  done
  for k in root inter server client; do
    cp "pki_$k.key" "$out/"
  done
  cat pki_inter.pem pki_root.pem >"$out/pki_ca_chain.pem"
  cat pki_server.pem "$out/pki_ca_chain.pem" >"$out/pki_server_chain.pem"
  cat pki_client.pem "$out/pki_ca_chain.pem" >"$out/pki_client_chain.pem"

  # pki_p12 <role> <variant> <options...>: the full file unless the options
  # say otherwise.
  pki_p12() {
    role=$1
    variant=$2
    shift 2
    ossl pkcs12 -export -in "pki_$role.pem" -inkey "pki_$role.key" -passout pass:fixture \
      "$@" -out "$out/pki_${role}_$variant.p12"
  }
  for role in server client; do
    chain="-certfile $out/pki_ca_chain.pem"
    # $chain is split into its words on purpose.
    # shellcheck disable=SC2086
    {
      pki_p12 "$role" legacy $chain -legacy
      for x in RC2-40 RC2-128 3DES 2DES RC4-128 RC4-40; do
        pki_p12 "$role" "pbe_sha1_$(echo "$x" | tr 'A-Z-' 'a-z_')" $chain -legacy -macalg sha1 \
          -certpbe "PBE-SHA1-$x" -keypbe "PBE-SHA1-$x"
      done
      pki_p12 "$role" pbe_none $chain -legacy -macalg sha1 -certpbe NONE -keypbe NONE
      pki_p12 "$role" nomac $chain -legacy -nomac -certpbe PBE-SHA1-RC2-40
      pki_p12 "$role" plain $chain -certpbe NONE -keypbe NONE -nomac
      pki_p12 "$role" named $chain -legacy -name "Zaric Test $role"
      pki_p12 "$role" default $chain
      pki_p12 "$role" default_macsha1 $chain -macalg sha1
    }
    pki_p12 "$role" leaf_only -legacy
  done
  # Read back with openssl: one legacy and one default file.
  ossl pkcs12 -legacy -in "$out/pki_server_legacy.p12" -passin pass:fixture -noout
  ossl pkcs12 -in "$out/pki_client_default.p12" -passin pass:fixture -noout
}

# Certificates of the chain tests beside the internal CA (after
# make_keys_pki, whose keys and certificates they use). Names in <out dir>:
#   chain_impostor.der     self-signed RSA CA whose subject and issuer are
#                          the root's DN
#   chain_other_ca.der     an unrelated self-signed RSA CA
#   chain_other_leaf.der   a leaf of chain_other_ca
#   chain_aki_by_name.der  a leaf of the intermediate whose authority key
#                          identifier holds only the issuer's name and serial
#   chain_big.der          the server's key under the intermediate with 200
#                          DNS alternative names: over 4096 bytes
make_keys_chains() {
  cat >chains.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[by_name_ext]
basicConstraints = CA:FALSE
authorityKeyIdentifier = issuer:always
CNF
  # chain_cert <name> <subject> <extensions> <serial> [options...]
  chain_cert() {
    name=$1
    subject=$2
    ext=$3
    serial=$4
    shift 4
    ossl req -new -x509 -newkey rsa:1024 -nodes -keyout "chain_$name.key" -sha1 -days 3650 \
      -config chains.cnf -extensions "$ext" -subj "$subject" -set_serial "$serial" "$@" \
      -out "chain_$name.pem"
    ossl x509 -in "chain_$name.pem" -outform DER -out "$out/chain_$name.der"
  }
  chain_cert impostor "/C=DE/O=Zaric Test/CN=Zaric Test Root CA" ca_ext 0x3001
  chain_cert other_ca "/C=DE/O=Other Test/CN=Other Test CA" ca_ext 0x3001
  chain_cert other_leaf "/C=DE/O=Other Test/CN=other.leaf" leaf_ext 0x3001 \
    -CA chain_other_ca.pem -CAkey chain_other_ca.key
  chain_cert aki_by_name "/C=DE/O=Zaric Test/CN=Issuer Serial Leaf" by_name_ext 0x3002 \
    -CA pki_inter.pem -CAkey pki_inter.key

  names="subjectAltName=DNS:host0.big.zaric.test"
  for i in $(seq 1 199); do
    names="$names,DNS:host$i.big.zaric.test"
  done
  ossl req -new -x509 -key pki_server.key -CA pki_inter.pem -CAkey pki_inter.key -sha1 -days 30 \
    -subj "/C=DE/O=Zaric Test/CN=Big" -addext "$names" -outform DER -out "$out/chain_big.der"
}

# --val: the validation, CRL and OCSP fixtures, all made by openssl ca
# (SHA-1, 1024-bit RSA keys) relative to the current time, so that every
# row lies well outside the validator's grace periods (300 s for
# certificates, 600 s for CRLs) whatever the run's start. Leaves share one
# key, and so do the two OCSP responders. Names in <out dir>:
#
#   Trust anchors, self-signed:
#   val_root.{der,pem,key}      the root: critical CA:TRUE, critical key usage
#                               keyCertSign cRLSign digitalSignature, key
#                               identifiers; valid from two days ago
#   val_other.{der,pem,key}     an unrelated root of the same form
#   val_twin.{der,pem,key}      a root of its own key that carries the
#                               intermediate's exact subject DN
#   val_pl0.{der,pem,key}       a root with CA:TRUE pathlen:0
#
#   Issuers under val_root (val_pl0_inter under val_pl0):
#   val_inter.{der,pem,key}     the intermediate: as the root plus a CRL
#                               distribution point and an OCSP URL
#   val_nobc.{der,pem,key}      v3 (key identifiers only) with neither basic
#                               constraints nor key usage
#   val_nocertsign.{der,pem,key} CA:TRUE, critical key usage cRLSign
#                               digitalSignature, no keyCertSign
#   val_nocrlsign.{der,pem,key} CA:TRUE, critical key usage keyCertSign
#                               digitalSignature, no cRLSign
#   val_pl0_inter.{der,pem,key} CA:TRUE under the pathlen:0 root
#
#   Leaves, one key (val_leaf.key), CA:FALSE, digitalSignature
#   keyEncipherment, serverAuth clientAuth:
#   val_good.{der,pem}          under val_inter, valid from a day ago
#   val_expired.{der,pem}       under val_inter, notAfter an hour ago
#   val_notyet.{der,pem}        under val_inter, notBefore 3 h ahead
#   val_revoked.{der,pem}       under val_inter, revoked (keyCompromise) on
#                               val_inter_crl.der
#   val_other_leaf.{der,pem}    under val_other
#   val_twin_leaf.{der,pem}     under val_twin, without an authority key
#                               identifier (openssl would add one unasked):
#                               by name it links to val_inter, whose key did
#                               not sign it
#   val_nobc_leaf, val_nocertsign_leaf,
#   val_nocrlsign_leaf.{der,pem} under the issuer of the same prefix
#   val_pl0_leaf.{der,pem}      under val_pl0_inter
#   Every leaf under val_inter names the distribution point
#   http://crl.val.zaric.test/inter.crl; the intermediate names
#   http://crl.val.zaric.test/root.crl.
#
#   CRLs (DER, SHA-1, v2 with a CRL number and an authority key identifier),
#   current (lastUpdate a day ago, nextUpdate in 30 days) unless said
#   otherwise:
#   val_root_crl.der             the root's: nothing revoked
#   val_inter_crl.der            the intermediate's: val_revoked
#   val_inter_crl_expired.der    the same list, nextUpdate an hour ago
#   val_inter_crl_notyet.der     the same list, lastUpdate an hour ahead
#   val_inter_crl_onlyuser.der   critical IDP (the leaves' distribution
#                                point) with onlyContainsUserCerts
#   val_inter_crl_onlyca.der     critical IDP (the same point) with
#                                onlyContainsCACerts: not a leaf's scope
#   val_root_crl_onlyca.der      critical IDP with onlyContainsCACerts
#                                and no point: it also covers the root,
#                                which openssl verify -crl_check_all checks
#   val_inter_crl_somereasons.der non-critical IDP (the leaves' point) with
#                                onlySomeReasons keyCompromise
#   val_other_crl.der, val_twin_crl.der, val_pl0_crl.der, val_nobc_crl.der,
#   val_nocertsign_crl.der, val_nocrlsign_crl.der, val_pl0_inter_crl.der
#                                each issuer's own, nothing revoked
#
#   OCSP, for <ca> in root and inter:
#   val_<ca>_index.txt          the CA's openssl ca index (everything it
#                               issued; val_revoked revoked), for
#                               openssl ocsp -index
#   val_<ca>_ocsp.{der,pem}     a delegated responder under the CA: critical
#                               key usage digitalSignature, extended key
#                               usage OCSPSigning, ocspNoCheck
#   val_ocsp.key                the two responders' key
#   Leaves under val_inter carry the OCSP URL
#   http://ocsp-inter.val.zaric.test:8080/, and val_inter carries
#   http://ocsp-root.val.zaric.test:8080/. Neither host resolves: a test's
#   fetcher maps the host to the loopback port of the responder it started
#   for that CA, and ignores the port.
#
# With a second argument <n> it also writes val_inter_bigcrl.der: the
# intermediate's CRL with <n> revoked entries (val_revoked among them, the
# good leaf not), no IDP, made by writing the CA's index file and running
# openssl ca -gencrl once.
make_val() {
  cat >val.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[ca]
default_ca = val_ca
[val_ca]
database = $ENV::VAL_DB
serial = $ENV::VAL_SERIAL
crlnumber = $ENV::VAL_CRLNUMBER
certificate = $ENV::VAL_CERT
private_key = $ENV::VAL_KEY
new_certs_dir = .
default_md = sha1
default_days = 3650
default_crl_days = 30
policy = val_policy
unique_subject = no
email_in_dn = no
copy_extensions = none
preserve = yes
[val_policy]
C = optional
O = optional
CN = supplied

[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[pl0_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[inter_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.val.zaric.test/root.crl
authorityInfoAccess = OCSP;URI:http://ocsp-root.val.zaric.test:8080/
[nobc_ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[nocertsign_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[nocrlsign_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.val.zaric.test/inter.crl
authorityInfoAccess = OCSP;URI:http://ocsp-inter.val.zaric.test:8080/
[twin_leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = none
[ocsp_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[crl_ext]
authorityKeyIdentifier = keyid:always
[crl_onlyuser]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp_user
[idp_user]
fullname = URI:http://crl.val.zaric.test/inter.crl
onlyuser = TRUE
[crl_onlyca]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp_ca
[idp_ca]
fullname = URI:http://crl.val.zaric.test/inter.crl
onlyCA = TRUE
[crl_root_onlyca]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp_root_ca
[idp_root_ca]
onlyCA = TRUE
[crl_somereasons]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = @idp_reasons
[idp_reasons]
fullname = URI:http://crl.val.zaric.test/inter.crl
onlysomereasons = keyCompromise
CNF
  # Times for openssl ca, <offset> seconds from now.
  now=$(date -u +%s)
  at() { date -u -d "@$((now + $1))" +%Y%m%d%H%M%SZ; }
  day=86400

  # ca_use <ca>: the openssl ca state of val_<ca>, in its own files. The
  # configuration names them through the environment, which must be set
  # before any command reads it.
  ca_use() {
    export VAL_DB="val_$1_index.txt" VAL_SERIAL="val_$1.serial"
    export VAL_CRLNUMBER="val_$1.crlnumber" VAL_CERT="val_$1.pem" VAL_KEY="val_$1.key"
  }
  ca_use root

  for k in root other twin pl0 inter nobc nocertsign nocrlsign pl0_inter leaf ocsp; do
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "val_$k.key"
  done
  ossl req -new -config val.cnf -key val_leaf.key -subj "/CN=unused" -out val_leaf.csr
  ossl req -new -config val.cnf -key val_ocsp.key -subj "/CN=unused" -out val_ocsp.csr

  # ca_init <ca> <first serial>
  ca_init() {
    : >"val_$1_index.txt"
    echo "$2" >"val_$1.serial"
    echo 01 >"val_$1.crlnumber"
  }
  # ca_sign <issuer> <name> <csr> <extensions> <subject> <start> <end>
  ca_sign() {
    ca_use "$1"
    ossl ca -config val.cnf -batch -notext -in "$3" -extensions "$4" -subj "$5" \
      -startdate "$6" -enddate "$7" -out "val_$2.pem"
  }
  # ca_root <name> <extensions> <subject> <first serial>
  ca_root() {
    ca_init "$1" "$4"
    ossl req -new -config val.cnf -key "val_$1.key" -subj "$3" -out "val_$1.csr"
    ca_use "$1"
    ossl ca -config val.cnf -batch -notext -selfsign -keyfile "val_$1.key" -in "val_$1.csr" \
      -extensions "$2" -subj "$3" -startdate "$(at $((-2 * day)))" \
      -enddate "$(at $((3650 * day)))" -out "val_$1.pem"
  }
  # ca_sub <issuer> <name> <extensions> <subject> <first serial>
  ca_sub() {
    ca_init "$2" "$5"
    ossl req -new -config val.cnf -key "val_$2.key" -subj "$4" -out "val_$2.csr"
    ca_sign "$1" "$2" "val_$2.csr" "$3" "$4" "$(at $((-2 * day)))" "$(at $((3650 * day)))"
  }
  # leaf <issuer> <name> <extensions> <start> <end>
  leaf() {
    ca_sign "$1" "$2" val_leaf.csr "$3" "/C=DE/O=Zaric Val/CN=$2.val.zaric.test" "$4" "$5"
  }
  # crl <ca> <file> <extensions> <lastUpdate offset> <nextUpdate offset>
  crl() {
    ca_use "$1"
    ossl ca -config val.cnf -gencrl -crlexts "$3" -crl_lastupdate "$(at "$4")" \
      -crl_nextupdate "$(at "$5")" -out "$2.pem"
    ossl crl -in "$2.pem" -outform DER -out "$out/$2.der"
  }

  inter_dn="/C=DE/O=Zaric Val/CN=Zaric Val Intermediate CA"
  ca_root root root_ext "/C=DE/O=Zaric Val/CN=Zaric Val Root CA" 01
  ca_root other root_ext "/C=DE/O=Other Val/CN=Other Val Root CA" 01
  ca_root twin root_ext "$inter_dn" 01
  ca_root pl0 pl0_ext "/C=DE/O=Zaric Val/CN=Zaric Val Pathlen Zero Root" 01
  ca_sub root inter inter_ext "$inter_dn" 1001
  ca_sub root nobc nobc_ext "/C=DE/O=Zaric Val/CN=Zaric Val No Constraints CA" 2001
  ca_sub root nocertsign nocertsign_ext "/C=DE/O=Zaric Val/CN=Zaric Val No CertSign CA" 3001
  ca_sub root nocrlsign nocrlsign_ext "/C=DE/O=Zaric Val/CN=Zaric Val No CRLSign CA" 4001
  ca_sub pl0 pl0_inter root_ext "/C=DE/O=Zaric Val/CN=Zaric Val Pathlen Inter CA" 5001

  year=$((365 * day))
  leaf inter good leaf_ext "$(at $((-day)))" "$(at "$year")"
  leaf inter expired leaf_ext "$(at $((-2 * day)))" "$(at -3600)"
  leaf inter notyet leaf_ext "$(at 10800)" "$(at "$year")"
  leaf inter revoked leaf_ext "$(at $((-day)))" "$(at "$year")"
  leaf other other_leaf leaf_ext "$(at $((-day)))" "$(at "$year")"
  leaf twin twin_leaf twin_leaf_ext "$(at $((-day)))" "$(at "$year")"
  for ca in nobc nocertsign nocrlsign; do
    leaf "$ca" "${ca}_leaf" leaf_ext "$(at $((-day)))" "$(at "$year")"
  done
  leaf pl0_inter pl0_leaf leaf_ext "$(at $((-day)))" "$(at "$year")"
  for ca in root inter; do
    ca_sign "$ca" "${ca}_ocsp" val_ocsp.csr ocsp_ext \
      "/C=DE/O=Zaric Val/CN=Zaric Val OCSP $ca" "$(at $((-day)))" "$(at "$year")"
  done
  ca_use inter
  ossl ca -config val.cnf -revoke val_revoked.pem -crl_reason keyCompromise

  crl root val_root_crl crl_ext -"$day" $((30 * day))
  crl root val_root_crl_onlyca crl_root_onlyca -"$day" $((30 * day))
  crl inter val_inter_crl crl_ext -"$day" $((30 * day))
  crl inter val_inter_crl_expired crl_ext $((-2 * day)) -3600
  crl inter val_inter_crl_notyet crl_ext 3600 $((30 * day))
  crl inter val_inter_crl_onlyuser crl_onlyuser -"$day" $((30 * day))
  crl inter val_inter_crl_onlyca crl_onlyca -"$day" $((30 * day))
  crl inter val_inter_crl_somereasons crl_somereasons -"$day" $((30 * day))
  for ca in other twin pl0 nobc nocertsign nocrlsign pl0_inter; do
    crl "$ca" "val_${ca}_crl" crl_ext -"$day" $((30 * day))
  done

  for c in root other twin pl0 inter nobc nocertsign nocrlsign pl0_inter; do
    cp "val_$c.key" "$out/"
  done
  for c in root other twin pl0 inter nobc nocertsign nocrlsign pl0_inter good expired notyet \
    revoked other_leaf twin_leaf nobc_leaf nocertsign_leaf nocrlsign_leaf pl0_leaf root_ocsp \
    inter_ocsp; do
    ossl x509 -in "val_$c.pem" -outform DER -out "$out/val_$c.der"
    cp "val_$c.pem" "$out/"
  done
  cp val_leaf.key val_ocsp.key val_root_index.txt val_inter_index.txt "$out/"

  if [ -n "$big" ]; then
    # The intermediate's index with <n> more revoked entries; the good
    # leaf's serial (1002 upwards in the CA's sequence) is never among them.
    cp val_inter_index.txt val_inter_big_index.txt
    awk -v n="$big" 'BEGIN {
      for (i = 1; i <= n; i++) {
        printf "R\t300101000000Z\t250301120000Z,keyCompromise\t%06X\tunknown\t/CN=Gone %d\n", 7340032 + i, i;
      }
    }' >>val_inter_big_index.txt
    ca_use inter
    VAL_DB=val_inter_big_index.txt
    ossl ca -config val.cnf -gencrl -crlexts crl_ext -out val_inter_bigcrl.pem
    ossl crl -in val_inter_bigcrl.pem -outform DER -out "$out/val_inter_bigcrl.der"
  fi
}

# --tls <out dir> <password tool>: the PKI of the TLS tests, 2048-bit RSA,
# SHA-1 signatures. <password tool> prints the internal-CA password of the
# VIX name it is given (tests/tools/ktca_password); each PKCS#12 file is
# exported with that password, because a program given a certificate file
# and a VIX name without a password opens the file that way. Every subject
# is a VIX name (PrintableString values, as the DN text writes them):
#
#   ca.{pem,der,key}          the internal CA (req -x509; its leaves and CRLs
#                             by openssl ca): C=DE, O=Zaric TLS,
#                             OU=Internal CA, CN=Zaric TLS CA
#   server.{pem,der,key,p12}  CN=oxa-server,O=Zaric TLS,C=DE
#   client.{pem,der,key,p12}  CN=oxa-sender,O=Zaric TLS,C=DE
#   revoked.{pem,der,key,p12} CN=oxa-revoked,O=Zaric TLS,C=DE, revoked
#                             (keyCompromise) on both CRLs of the CA
#   other_ca.{pem,der,key}    a second CA: CN=Other TLS CA,O=Other TLS,C=DE
#   stranger.{pem,der,key,p12} CN=oxa-stranger,O=Other TLS,C=DE, under the
#                             second CA
#   The PKCS#12 files hold the key, the certificate and the issuing CA
#   (pkcs12 -export -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES
#   -macalg sha1 -certfile <CA>).
#
#   CRLs (DER, v2 with a CRL number, nextUpdate in 30 days):
#   crl_old.der      the CA's, revoked listed, thisUpdate two days ago
#   crl_new.der      the CA's, the same list, thisUpdate an hour ago
#   crl_forged.der   issuer DN of the CA, signed with another key, nothing
#                    revoked, thisUpdate a minute ago (newer than both)
#   other_crl.der    the second CA's, nothing revoked
#
#   DH parameters (PEM, for openssl s_server -dhparam):
#   dh_skip1024.pem  the group of the ssl method's static keys
#   dh_ffdhe2048.pem another group
make_tls() {
  pwtool=$1
  cat >tls.cnf <<'CNF'
[req]
distinguished_name = dn
string_mask = nombstr
prompt = no
[dn]
CN = unused

[ca]
default_ca = tls_ca
[tls_ca]
database = $ENV::TLS_DB
serial = $ENV::TLS_SERIAL
crlnumber = $ENV::TLS_CRLNUMBER
certificate = $ENV::TLS_CERT
private_key = $ENV::TLS_KEY
new_certs_dir = .
default_md = sha1
default_days = 3650
default_crl_days = 30
policy = tls_policy
unique_subject = no
email_in_dn = no
copy_extensions = none
preserve = yes
string_mask = nombstr
[tls_policy]
C = optional
O = optional
OU = optional
CN = supplied

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
  now=$(date -u +%s)
  at() { date -u -d "@$((now + $1))" +%Y%m%d%H%M%SZ; }
  day=86400

  # tls_use <ca>: the openssl ca state of <ca>, in its own files. The
  # configuration names them through the environment, which must be set
  # before any command reads it.
  tls_use() {
    export TLS_DB="$1_index.txt" TLS_SERIAL="$1.serial" TLS_CRLNUMBER="$1.crlnumber"
    export TLS_CERT="$1.pem" TLS_KEY="$1.key"
  }
  tls_use ca
  # tls_ca <name> <subject> <first serial>
  tls_ca() {
    ca_cert tls.cnf 2048 "$1" "$2"
    : >"$1_index.txt"
    echo "$3" >"$1.serial"
    echo 01 >"$1.crlnumber"
  }
  # tls_leaf <ca> <name> <subject>
  tls_leaf() {
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$2.key"
    ossl req -new -config tls.cnf -key "$2.key" -subj "$3" -out "$2.csr"
    tls_use "$1"
    ossl ca -config tls.cnf -batch -notext -in "$2.csr" -extensions leaf_ext -subj "$3" \
      -startdate "$(at $((-day)))" -enddate "$(at $((3650 * day)))" -out "$2.pem"
  }
  # tls_p12 <ca> <name> <VIX name>
  tls_p12() {
    pw=$("$pwtool" "$3") || {
      echo "make_fixtures: $pwtool failed for \"$3\"" >&2
      exit 1
    }
    ossl pkcs12 -export -in "$2.pem" -inkey "$2.key" -certfile "$1.pem" \
      -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -passout "pass:$pw" \
      -out "$out/$2.p12"
    ossl pkcs12 -in "$out/$2.p12" -passin "pass:$pw" -noout
  }
  # tls_crl <ca> <file> <thisUpdate offset>
  tls_crl() {
    tls_use "$1"
    ossl ca -config tls.cnf -gencrl -crl_lastupdate "$(at "$3")" \
      -crl_nextupdate "$(at $((30 * day)))" -out "$2.pem"
    ossl crl -in "$2.pem" -outform DER -out "$out/$2.der"
  }

  tls_ca ca "/C=DE/O=Zaric TLS/OU=Internal CA/CN=Zaric TLS CA" 1001
  tls_ca other_ca "/C=DE/O=Other TLS/CN=Other TLS CA" 2001
  tls_leaf ca server "/C=DE/O=Zaric TLS/CN=oxa-server"
  tls_leaf ca client "/C=DE/O=Zaric TLS/CN=oxa-sender"
  tls_leaf ca revoked "/C=DE/O=Zaric TLS/CN=oxa-revoked"
  tls_leaf other_ca stranger "/C=DE/O=Other TLS/CN=oxa-stranger"
  tls_p12 ca server "CN=oxa-server,O=Zaric TLS,C=DE"
  tls_p12 ca client "CN=oxa-sender,O=Zaric TLS,C=DE"
  tls_p12 ca revoked "CN=oxa-revoked,O=Zaric TLS,C=DE"
  tls_p12 other_ca stranger "CN=oxa-stranger,O=Other TLS,C=DE"

  tls_use ca
  ossl ca -config tls.cnf -revoke revoked.pem -crl_reason keyCompromise
  tls_crl ca crl_old $((-2 * day))
  tls_crl ca crl_new -3600
  tls_crl other_ca other_crl -3600
  # The forgery: a CA of the same name with a key of its own, and an empty
  # index. It verifies under its own certificate only, never under ca.pem.
  tls_ca forged "/C=DE/O=Zaric TLS/OU=Internal CA/CN=Zaric TLS CA" 1001
  tls_crl forged crl_forged -60
  # openssl crl reports its verdict as text and exits 0 either way.
  crl_verdict() {  # crl_verdict <file> <CA certificate>
    openssl crl -inform DER -in "$1" -CAfile "$2" -noout 2>&1
  }
  if [ "$(crl_verdict "$out/crl_new.der" ca.pem)" != "verify OK" ] ||
    [ "$(crl_verdict "$out/crl_forged.der" ca.pem)" != "verify failure" ] ||
    [ "$(crl_verdict "$out/crl_forged.der" forged.pem)" != "verify OK" ]; then
    echo "make_fixtures: the CRLs do not verify as intended" >&2
    exit 1
  fi

  for c in ca other_ca server client revoked stranger; do
    ossl x509 -in "$c.pem" -outform DER -out "$out/$c.der"
    cp "$c.pem" "$c.key" "$out/"
  done

  dh_params_file skip1024 \
F488FD584E49DBCD20B49DE49107366B336C380D451D0F7C88B31C7C5B2D8EF6F3C923C043F0A55B\
188D8EBB558CB85D38D334FD7C175743A31D186CDE33212CB52AFF3CE1B1294018118D7C84A70A72\
D686C40319C807297ACA950CD9969FABD00A509B0246D3083D66A45D419F9C7CBD894B221926BAAB\
A25EC355E92F78C7
  cp dh_skip1024_params.pem "$out/dh_skip1024.pem"
  ossl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$out/dh_ffdhe2048.pem"
}

if [ "$mode" = pki ]; then
  make_pki
  exit 0
fi
if [ "$mode" = tls ]; then
  make_tls "$tls_tool"
  exit 0
fi
if [ "$mode" = "val" ]; then
  make_val
  exit 0
fi
if [ "$mode" = keys ]; then
  make_keys_rsa
  make_keys_dh
  make_keys_dn
  make_keys_pki
  make_keys_chains
  exit 0
fi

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
