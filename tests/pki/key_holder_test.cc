// Root CAs, certified keys and the software key holder over the internal
// CA's certificates: names and identifiers, references, the finders, the
// default key, import and the dump.
#include "pki/certs/key_holder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "pki/keys/rsa_key.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/pki/chain_test_util.h"

namespace {

using pki_test::Chain;
using pki_test::MakeChain;
using pki_test::Ref;

const uint8_t kRootId[] = {1, 2};
// A one-byte identifier for the server's certified key. The finders must match it by exact bytes
// and length.
const uint8_t kKeyId[] = {7};

// Reads the reference count straight from the implementation object. The tests compare it before
// and after a step to see who took or gave back a reference.
int Refs(const ktPKobj *obj) {
  return obj->Imp()->refcount;
}

// Every root CA built here fetches all CRLs and uses the default CRL cache. The kind defaults to a
// system root CA; DefaultCertifiedKeyRanksRootKinds passes other kinds.
Ref<ktRootCA> NewRootCA(const char *name, ktCert *cert, int kind = kKtRootCAKindSystem,
                        const uint8_t *id = nullptr, int id_len = 0) {
  return Ref<ktRootCA>(new ktRootCA(name, cert, kKtCrlFetchAll, kind, kKtPKNamedObjType, id, id_len,
                                    nullptr, kKtCrlCacheDefault));
}

// The Chain built here is released when NewKey returns. The certified key therefore keeps only
// what it took from it, which the later finders and the dump still read.
Ref<ktCertifiedKey> NewKey(const char *name, const std::vector<ktCert *> &certs, ktRootCA *ca,
                           ktPubKey *key = nullptr, const uint8_t *id = nullptr, int id_len = 0) {
  Chain chain = MakeChain(certs);
  return Ref<ktCertifiedKey>(
      new ktCertifiedKey(name, chain.get(), ca, key, kKtPKNamedObjType, id, id_len));
}

// The ASN.1 modules are set up once for the suite. Each test then stops at once if the internal
// CA's certificates failed to load.
class KeyHolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
  void SetUp() override { ASSERT_TRUE(ca_.Loaded()); }

  pki_test::InternalCA ca_;
};

// A name that is NULL or empty gives way to the certificate's subject, and
// only to it; identifiers are copied when they have bytes.
TEST_F(KeyHolderTest, NamedObjectsFallBackToTheSubject) {
  // Kept in a std::string so that the c_str() pointers stored in the rows stay valid for the whole
  // loop.
  const std::string root_text = ca_.root->Subject()->GetString();
  struct Row {
    const char *name;
    const char *given;
    bool with_cert;
    const char *want;  // NULL: none
  };
  const Row rows[] = {
      {"own name", "Root", true, "Root"},
      {"empty name, subject text", "", true, root_text.c_str()},
      {"NULL name, subject text", nullptr, true, root_text.c_str()},
      {"empty name without certificate", "", false, ""},
      {"NULL name without certificate", nullptr, false, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Without a certificate the given name stands as it is: "" stays an empty string and NULL
    // stays NULL. That is why the want column tells the two apart.
    Ref<ktRootCA> ca = NewRootCA(row.given, row.with_cert ? ca_.root.get() : nullptr);
    if (row.want == nullptr) {
      EXPECT_EQ(ca->Name(), nullptr);
    } else {
      EXPECT_STREQ(ca->Name(), row.want);
    }
  }
  // The chain's first certificate is the leaf, so a nameless key is named by the client's subject
  // text.
  Ref<ktCertifiedKey> key = NewKey(nullptr, {ca_.client.get()}, nullptr);
  EXPECT_STREQ(key->Name(), ca_.client->Subject()->GetString());

  Ref<ktRootCA> with_id = NewRootCA("id", nullptr, kKtRootCAKindSystem, kRootId, 2);
  ASSERT_EQ(with_id->IdLength(), 2);
  // A different pointer shows the identifier is the root CA's own copy, not the caller's buffer.
  // Its second byte is checked to be the one passed in.
  EXPECT_NE(with_id->Id(), kRootId);
  EXPECT_EQ(with_id->Id()[1], 2);
  EXPECT_EQ(with_id->Type(), kKtPKNamedObjType);
  // A non-NULL pointer with length 0 still yields a NULL identifier and length 0.
  Ref<ktRootCA> empty_id = NewRootCA("id", nullptr, kKtRootCAKindSystem, kRootId, 0);
  EXPECT_EQ(empty_id->Id(), nullptr);
  EXPECT_EQ(empty_id->IdLength(), 0);
}

// Root CAs and certified keys hold one reference on what they keep and give
// it back; a certified key packs its copy of the chain.
TEST_F(KeyHolderTest, ObjectsHoldTheirParts) {
  // A baseline is taken first, because the fixture already holds references on the certificate.
  int cert_refs = Refs(ca_.root.get());
  Ref<ktRootCA> ca = NewRootCA("Root", ca_.root.get());
  EXPECT_EQ(Refs(ca_.root.get()), cert_refs + 1);
  ca->SetOCSPServers(new ktPKObjects());
  // The root CA owns each list handed to it, so passing a new one must not leak the old.
  ca->SetOCSPServers(new ktPKObjects());  // the first list is deleted

  Ref<ktPubKey> key(qvSRSA_NewGenerate(nullptr, 512, 65537));
  ASSERT_TRUE(key);
  // A chain with room for three certificates, with slot 1 left empty. Each Set follows an AddRef
  // so that the chain has a reference of its own besides the fixture's.
  Chain holes(new ktCerts(3));
  AddRef(ca_.client.get());
  holes->Set(0, ca_.client.get());
  AddRef(ca_.inter.get());
  holes->Set(2, ca_.inter.get());
  Ref<ktCertifiedKey> certified(
      new ktCertifiedKey("k", holes.get(), ca.get(), key.get(), kKtPKNamedObjType, nullptr, 0));
  // Two references each: the test's own, plus the one the certified key took.
  EXPECT_EQ(Refs(ca.get()), 2);
  EXPECT_EQ(Refs(key.get()), 2);
  // The hole at slot 1 is packed away, so the intermediate moves from slot 2 to slot 1. That gives
  // Count 2 and Top 1.
  EXPECT_EQ(certified->Chain()->Count(), 2);
  EXPECT_EQ(certified->Chain()->Top(), 1);
  EXPECT_EQ(certified->Chain()->Get(1), ca_.inter.get());
  EXPECT_EQ(certified->RootCA(), ca.get());
  EXPECT_EQ(certified->PrivateKey(), key.get());

  // Releasing the certified key gives back its references on the root CA and on the private key.
  certified.reset();
  EXPECT_EQ(Refs(ca.get()), 1);
  EXPECT_EQ(Refs(key.get()), 1);
  ca.reset();
  // Once the root CA is gone, the root certificate's count is back at the baseline.
  EXPECT_EQ(Refs(ca_.root.get()), cert_refs);
}

// The finders over two root CAs with certificates, one without, a
// certified key ending in the root and one without a root CA.
TEST_F(KeyHolderTest, FindersMatchByNameDnAndId) {
  Ref<ktKeyHolder> kh(ktKeyHolder_NewSW());
  Ref<ktRootCA> root = NewRootCA("Root", ca_.root.get(), kKtRootCAKindSystem, kRootId, 2);
  // This root CA is nameless, so its name becomes its subject text. The next one has neither a
  // name nor a certificate, so its name stays NULL.
  Ref<ktRootCA> inter = NewRootCA(nullptr, ca_.inter.get());
  Ref<ktRootCA> bare = NewRootCA(nullptr, nullptr);
  for (ktRootCA *ca : {root.get(), inter.get(), bare.get()}) {
    EXPECT_EQ(kh->AddRootCA(ca), 0);
  }
  Ref<ktCertifiedKey> server = NewKey("server", {ca_.server.get(), ca_.inter.get(), ca_.root.get()},
                                      root.get(), nullptr, kKeyId, 1);
  // The client key has no name and no root CA, and its chain stops at the intermediate.
  Ref<ktCertifiedKey> client = NewKey(nullptr, {ca_.client.get(), ca_.inter.get()}, nullptr);
  EXPECT_EQ(kh->AddCertifiedKey(server.get()), 0);
  EXPECT_EQ(kh->AddCertifiedKey(client.get()), 0);

  const ktDN *root_dn = ca_.root->Subject();
  const ktDN *inter_dn = ca_.inter->Subject();
  const ktDN *server_dn = ca_.server->Subject();
  const ktDN *client_dn = ca_.client->Subject();
  const char *inter_text = inter_dn->GetString();
  const char *client_text = client_dn->GetString();
  ktKeyHolder *k = kh.get();
  struct Row {
    const char *name;
    std::function<ktPKobj *()> find;
    ktPKobj *want;
  };
  // Order of adding decides several rows. FindRootCAById(nullptr, 0) returns the intermediate's
  // root CA, the first added without an identifier, although the bare one has none either.
  // FindCertifiedKeyByChainSubject(inter_dn) returns the server key, although the client's chain
  // also holds the intermediate. FindRootCAByName(nullptr) reaches only the bare root CA, whose
  // name stayed NULL.
  const Row rows[] = {
      {"root CA by name", [&] { return k->FindRootCAByName("Root"); }, root.get()},
      {"nameless root CA by its subject text", [&] { return k->FindRootCAByName(inter_text); },
       inter.get()},
      {"NULL name finds the root CA without one", [&] { return k->FindRootCAByName(nullptr); },
       bare.get()},
      {"unknown name", [&] { return k->FindRootCAByName("Other"); }, nullptr},
      {"root CA by DN", [&] { return k->FindRootCAByDN(inter_dn); }, inter.get()},
      {"NULL DN finds the root CA without certificate", [&] { return k->FindRootCAByDN(nullptr); },
       bare.get()},
      {"DN of no root CA", [&] { return k->FindRootCAByDN(server_dn); }, nullptr},
      {"root CA by id", [&] { return k->FindRootCAById(kRootId, 2); }, root.get()},
      {"no id finds the first without one", [&] { return k->FindRootCAById(nullptr, 0); },
       inter.get()},
      {"id of another length", [&] { return k->FindRootCAById(kRootId, 1); }, nullptr},
      {"key by name", [&] { return k->FindCertifiedKeyByName("server"); }, server.get()},
      {"nameless key by its leaf's subject text",
       [&] { return k->FindCertifiedKeyByName(client_text); }, client.get()},
      {"key by leaf DN", [&] { return k->FindCertifiedKeyByDN(client_dn); }, client.get()},
      {"key by a DN inside its chain only", [&] { return k->FindCertifiedKeyByDN(inter_dn); },
       nullptr},
      {"NULL DN and keys with leaves", [&] { return k->FindCertifiedKeyByDN(nullptr); }, nullptr},
      {"chain subject: first key holding it",
       [&] { return k->FindCertifiedKeyByChainSubject(inter_dn); }, server.get()},
      {"chain subject: the client's leaf",
       [&] { return k->FindCertifiedKeyByChainSubject(client_dn); }, client.get()},
      {"key by root DN", [&] { return k->FindCertifiedKeyByRootDN(root_dn); }, server.get()},
      {"root DN that is no key's root", [&] { return k->FindCertifiedKeyByRootDN(inter_dn); },
       nullptr},
      {"NULL root DN skips keys without root CA",
       [&] { return k->FindCertifiedKeyByRootDN(nullptr); }, nullptr},
      {"key by id", [&] { return k->FindCertifiedKeyById(kKeyId, 1); }, server.get()},
      {"no id finds the key without one", [&] { return k->FindCertifiedKeyById(nullptr, 0); },
       client.get()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.find(), row.want);
  }
}

// The default key: the first whose root CA has kind 1 or 2; else the last
// of any other kind but 3; else the last of kind 3. Keys without a root CA
// never count.
TEST_F(KeyHolderTest, DefaultCertifiedKeyRanksRootKinds) {
  constexpr int kNoRoot = -100;
  struct Row {
    const char *name;
    std::vector<int> kinds;
    int want;  // index, -1 for none
  };
  // Traced examples. In "3, 2, 4", kind 2 wins at once at index 1. In "0, 4, 3", kinds 0 and 4
  // both count as other kinds and the last of them is index 1; the kind 3 at index 2 would be
  // taken only if no other kind were present.
  const Row rows[] = {
      {"4, 3, 4: the last 4", {4, 3, 4}, 2},
      {"3, 2, 4: the 2 at once", {3, 2, 4}, 1},
      {"1, 2: the first", {1, 2}, 0},
      {"3, 3: the last 3", {3, 3}, 1},
      {"0, 4, 3: the last not 3", {0, 4, 3}, 1},
      {"no root CA, 3", {kNoRoot, 3}, 1},
      {"only a key without root CA", {kNoRoot}, -1},
      {"no keys", {}, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Ref<ktKeyHolder> kh(ktKeyHolder_NewSW());
    std::vector<Ref<ktCertifiedKey>> keys;
    for (int kind : row.kinds) {
      Ref<ktRootCA> ca = kind == kNoRoot ? nullptr : NewRootCA(nullptr, ca_.root.get(), kind);
      keys.push_back(NewKey(nullptr, {ca_.server.get()}, ca.get()));
      // The vector keeps each key alive for the row, and the holder takes a reference of its own.
      kh->AddCertifiedKey(keys.back().get());
    }
    EXPECT_EQ(kh->DefaultCertifiedKey(), row.want < 0 ? nullptr : keys[row.want].get());
    // HasCertifiedKeys counts keys without a root CA too. So {kNoRoot} reports 1 while there is no
    // default key.
    EXPECT_EQ(kh->HasCertifiedKeys(), row.kinds.empty() ? 0 : 1);
  }
}

// Adding takes a reference and removing gives it back; Import adds the
// other holder's objects with references of its own, and importing a
// holder into itself changes nothing.
TEST_F(KeyHolderTest, AddRemoveAndImport) {
  Ref<ktRootCA> ca = NewRootCA(nullptr, ca_.root.get());
  Ref<ktCertifiedKey> key = NewKey(nullptr, {ca_.server.get()}, ca.get());
  Ref<ktKeyHolder> from(ktKeyHolder_NewSW());
  from->AddRootCA(ca.get());
  from->AddCertifiedKey(key.get());
  EXPECT_EQ(Refs(ca.get()), 3);  // ours, the key's, the holder's
  // The key has two references: the test's own and the holder's.
  EXPECT_EQ(Refs(key.get()), 2);
  EXPECT_EQ(from->TouchRootCAs(), 0);

  Ref<ktKeyHolder> into(ktKeyHolder_NewSW());
  EXPECT_EQ(into->HasCertifiedKeys(), 0);
  EXPECT_EQ(into->Import(from.get()), into.get());
  EXPECT_EQ(into->Import(into.get()), into.get());
  // One more reference each, taken by the first Import only. The self-import added nothing.
  EXPECT_EQ(Refs(ca.get()), 4);
  EXPECT_EQ(Refs(key.get()), 3);
  EXPECT_EQ(into->DefaultCertifiedKey(), key.get());
  EXPECT_EQ(into->FindRootCAByDN(ca_.root->Subject()), ca.get());

  EXPECT_EQ(into->RemoveCertifiedKey(key.get()), 0);
  // A second removal finds nothing to remove and returns -1. The same holds for the root CA below.
  EXPECT_EQ(into->RemoveCertifiedKey(key.get()), -1);
  EXPECT_EQ(into->RemoveRootCA(ca.get()), 0);
  EXPECT_EQ(into->RemoveRootCA(ca.get()), -1);
  EXPECT_EQ(into->HasCertifiedKeys(), 0);
  from.reset();
  // Dropping the source holder gives back its references. The root CA keeps the test's and the
  // key's, and the key keeps only the test's.
  EXPECT_EQ(Refs(ca.get()), 2);
  EXPECT_EQ(Refs(key.get()), 1);
}

// The dump lists every root CA and certified key with its subject lines.
TEST_F(KeyHolderTest, DumpListsTheContents) {
  Ref<ktKeyHolder> kh(ktKeyHolder_NewSW());
  Ref<ktRootCA> ca = NewRootCA(nullptr, ca_.root.get());
  // The bare root CA has no certificate. In the dump it shows as "---" with an "<error>" subject
  // line.
  Ref<ktRootCA> bare = NewRootCA(nullptr, nullptr);
  kh->AddRootCA(ca.get());
  kh->AddRootCA(bare.get());
  // Giving the key a private key brings out the "Has Private" line. The orphan key below, without
  // a root CA, brings out "No Root".
  Ref<ktPubKey> private_key(qvSRSA_NewGenerate(nullptr, 512, 65537));
  ASSERT_TRUE(private_key);
  Ref<ktCertifiedKey> key =
      NewKey("mine", {ca_.server.get(), ca_.inter.get()}, ca.get(), private_key.get());
  Ref<ktCertifiedKey> orphan = NewKey(nullptr, {ca_.client.get()}, nullptr);
  kh->AddCertifiedKey(key.get());
  kh->AddCertifiedKey(orphan.get());

  const std::string root = ca_.root->Subject()->GetString();
  const std::string server = ca_.server->Subject()->GetString();
  const std::string inter = ca_.inter->Subject()->GetString();
  const std::string client = ca_.client->Subject()->GetString();
  // Root CAs are numbered from 1, right-aligned to two places. A nameless root CA is listed by its
  // subject text, and a certified key lists its chain's subjects from the leaf up before its root.
  const std::vector<std::string> want = {
      "ktKeyHolder:",      "\tRoot CAs",      "\t\t 1: " + root,  "\t\t\t" + root,
      "\t\t 2: ---",       "\t\t\t<error>",   "\tCertified keys", "\t\t 1: mine",
      "\t\t\tHas Private", "\t\t\t" + server, "\t\t\t" + inter,   "\t\t\tRoot: " + root,
      "\t\t 2: " + client, "\t\t\t" + client, "\t\t\tNo Root"};
  asn_test::DebugCapture debug(true);
  kh->Dump();
  size_t at = 0;
  for (const std::string &line : want) {
    SCOPED_TRACE(line);
    size_t found = debug.text().find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << debug.text();
    // The search goes on from this line's end, so the expected lines must appear in this order.
    // Appending "\n" makes each one match only where a line ends.
    at = found + line.size();
  }
}

}  // namespace
