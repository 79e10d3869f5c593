// Chain fixing against key holders built from the internal CA's
// certificates: peers' chains complete to the root and verify link by link,
// long chains are cut back, a self-made certificate carrying the root's DN
// keeps its place, and the chain-completion callback sorts and retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "pki/certs/key_holder.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/pki/chain_test_util.h"

namespace {

using pki_test::Chain;
using pki_test::ExpectChain;
using pki_test::Extra;
using pki_test::LoadCert;
using pki_test::MakeChain;
using pki_test::Ref;

class FixChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  void SetUp() override {
    ASSERT_TRUE(ca_.Loaded());
    root_ca_.reset(new ktRootCA(nullptr, ca_.root.get(), kKtCrlFetchAll, kKtRootCAKindSystem,
                                kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault));
  }

  // Holder: a key holder trusting the root, with |own|'s certified key
  // (chain [own, intermediate, root]) when |own| is given.
  Ref<ktKeyHolder> Holder(ktCert *own) {
    Ref<ktKeyHolder> kh(ktKeyHolder_NewSW());
    kh->AddRootCA(root_ca_.get());
    if (own != nullptr) {
      Chain chain = MakeChain({own, ca_.inter.get(), ca_.root.get()});
      Ref<ktCertifiedKey> key(new ktCertifiedKey("own", chain.get(), root_ca_.get(), nullptr,
                                                 kKtPKNamedObjType, nullptr, 0));
      kh->AddCertifiedKey(key.get());
    }
    return kh;
  }

  // ExpectVerifies: every certificate verifies with the next one's key, and
  // the top with its own.
  static void ExpectVerifies(const ktCerts &chain) {
    for (int i = 0; i <= chain.Top(); ++i) {
      SCOPED_TRACE(i);
      ktCert *issuer = chain.Get(i < chain.Top() ? i + 1 : i);
      EXPECT_EQ(chain.Get(i)->Verify(issuer->PubKey()), 0);
    }
  }

  pki_test::InternalCA ca_;
  Ref<ktRootCA> root_ca_;
};

// A peer's chain, as either side sends it, completes to [leaf, intermediate,
// root] against the other side's key holder, by the intermediate's issuer
// (step 4) or from the key holder's own chain (step 6), without the root
// twice.
TEST_F(FixChainTest, ChainsCompleteToTheRoot) {
  struct Row {
    const char *name;
    bool server_peer;  // the server's chain against the client's holder, or back
    bool with_inter;   // the peer sends its intermediate too
  };
  const Row rows[] = {
      {"server leaf only", true, false},
      {"server leaf and intermediate", true, true},
      {"client leaf only", false, false},
      {"client leaf and intermediate", false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktCert *peer = row.server_peer ? ca_.server.get() : ca_.client.get();
    ktCert *own = row.server_peer ? ca_.client.get() : ca_.server.get();
    Ref<ktKeyHolder> kh = Holder(own);
    Chain chain = row.with_inter ? MakeChain({peer, ca_.inter.get()}) : MakeChain({peer});
    EXPECT_EQ(ktCert_FixChain(chain.get(), kh.get()), root_ca_.get());
    ExpectChain(*chain, {peer, ca_.inter.get(), ca_.root.get()});
    ExpectVerifies(*chain);
  }
}

TEST_F(FixChainTest, UnrelatedLeafFindsNoRoot) {
  Ref<ktCert> leaf(LoadCert(Extra().other_leaf));
  Ref<ktCert> other_ca(LoadCert(Extra().other_ca));
  ASSERT_TRUE(leaf && other_ca);
  Ref<ktKeyHolder> kh = Holder(ca_.client.get());
  const std::vector<ktCert *> peers[] = {{leaf.get()}, {leaf.get(), other_ca.get()}};
  for (const std::vector<ktCert *> &peer : peers) {
    SCOPED_TRACE(peer.size());
    Chain chain = MakeChain(peer);
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(ktCert_FixChain(chain.get(), kh.get()), nullptr);
    EXPECT_EQ(chain->Count(), static_cast<int>(peer.size()));
    EXPECT_NE(debug.text().find("ktCert_FixChain: Can't find the chains' root CA in my token"),
              std::string::npos);
  }
  asn_test::DebugCapture debug(true);
  EXPECT_EQ(ktCert_FixChain(nullptr, kh.get()), nullptr);
  EXPECT_NE(debug.text().find("ktCert_FixChain: chain is NULL, returning"), std::string::npos);
  Chain empty(new ktCerts(3));
  EXPECT_EQ(ktCert_FixChain(empty.get(), kh.get()), nullptr);
  EXPECT_NE(debug.text().find("ktCert_FixChain: top < 0, returning"), std::string::npos);
}

// Step 6 lends the tail of one of the key holder's own chains: the part
// above the peer's issuer, then the root CA's certificate when that chain
// does not end with it. An own chain that holds the issuer only as its own
// leaf has no tail to lend.
TEST_F(FixChainTest, OwnChainsLendTheirTail) {
  struct Row {
    const char *name;
    std::vector<ktCert *> own;
    bool fixed;
    const char *message;
  };
  const Row rows[] = {
      {"own chain without its root",
       {ca_.client.get(), ca_.inter.get()},
       true,
       "ktCert_FixChain: Got short chain. Extended it to my root CA"},
      {"issuer only as the own leaf",
       {ca_.inter.get(), ca_.root.get()},
       false,
       "ktCert_FixChain: Failed to fix chain"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Ref<ktKeyHolder> kh(ktKeyHolder_NewSW());
    kh->AddRootCA(root_ca_.get());
    Chain own = MakeChain(row.own);
    Ref<ktCertifiedKey> key(new ktCertifiedKey("own", own.get(), root_ca_.get(), nullptr,
                                               kKtPKNamedObjType, nullptr, 0));
    kh->AddCertifiedKey(key.get());
    Chain chain = MakeChain({ca_.server.get()});
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(ktCert_FixChain(chain.get(), kh.get()), row.fixed ? root_ca_.get() : nullptr);
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
    if (row.fixed) {
      ExpectChain(*chain, {ca_.server.get(), ca_.inter.get(), ca_.root.get()});
      ExpectVerifies(*chain);
    } else {
      ExpectChain(*chain, {ca_.server.get()});
    }
  }
}

// Step 5: the root's exact certificate below an unrelated top cuts the
// chain back to it. Step 4 by subject: a top carrying the root's DN above
// the leaf is replaced by the root CA's own certificate.
TEST_F(FixChainTest, LongChainsEndAtTheHeldRoot) {
  Ref<ktCert> other_ca(LoadCert(Extra().other_ca));
  Ref<ktCert> impostor(LoadCert(Extra().impostor));
  ASSERT_TRUE(other_ca && impostor);
  Ref<ktKeyHolder> kh = Holder(nullptr);
  ktCert *server = ca_.server.get();
  ktCert *inter = ca_.inter.get();
  ktCert *root = ca_.root.get();
  struct Row {
    const char *name;
    std::vector<ktCert *> peer;
  };
  const Row rows[] = {
      {"unrelated certificate above the root", {server, inter, root, other_ca.get()}},
      {"the root's own certificate on top", {server, inter, root}},
      {"another certificate with the root's DN on top", {server, inter, impostor.get()}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Chain chain = MakeChain(row.peer);
    EXPECT_EQ(ktCert_FixChain(chain.get(), kh.get()), root_ca_.get());
    ExpectChain(*chain, {ca_.server.get(), ca_.inter.get(), ca_.root.get()});
    ExpectVerifies(*chain);
  }
}

// A lone certificate that carries the root CA's subject is not the root
// CA: it stays at index 0, the root's certificate is appended after it, and
// it does not verify with the root's key. The root's own certificate alone,
// and a leaf that a key holder holds as a root CA, still stand for their
// root CA.
TEST_F(FixChainTest, SelfMadeRootNameKeepsItsPlace) {
  Ref<ktCert> impostor(LoadCert(Extra().impostor));
  ASSERT_TRUE(impostor);
  ASSERT_EQ(*impostor->Subject(), *ca_.root->Subject());
  Ref<ktKeyHolder> kh = Holder(ca_.client.get());

  Chain forged = MakeChain({impostor.get()});
  EXPECT_EQ(ktCert_FixChain(forged.get(), kh.get()), root_ca_.get());
  ExpectChain(*forged, {impostor.get(), ca_.root.get()});
  EXPECT_NE(impostor->Verify(ca_.root->PubKey()), 0);

  Chain root_only = MakeChain({ca_.root.get()});
  EXPECT_EQ(ktCert_FixChain(root_only.get(), kh.get()), root_ca_.get());
  ExpectChain(*root_only, {ca_.root.get()});

  // A leaf-only certificate file makes the leaf a root CA of its holder.
  Ref<ktKeyHolder> leaf_kh(ktKeyHolder_NewSW());
  Ref<ktRootCA> leaf_ca(new ktRootCA(nullptr, ca_.server.get(), kKtCrlFetchAll, kKtRootCAKindSystem,
                                     kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault));
  leaf_kh->AddRootCA(leaf_ca.get());
  Chain leaf = MakeChain({ca_.server.get()});
  EXPECT_EQ(ktCert_FixChain(leaf.get(), leaf_kh.get()), leaf_ca.get());
  ExpectChain(*leaf, {ca_.server.get()});
}

// The callback's state, for the hook below.
struct HookState {
  int calls = 0;
  int result = 0;
  ktCert *first = nullptr;  // put in slot 0, the chain's leaf moved after it
};

int ReorderHook(void *user, ktCerts *chain, ktKeyHolder *) {
  auto *state = static_cast<HookState *>(user);
  ++state->calls;
  if (state->first != nullptr) {
    ktCert *leaf = chain->Get(0);
    AddRef(leaf);
    AddRef(state->first);
    chain->Set(0, state->first);
    chain->Append(leaf);
  }
  return state->result;
}

// The callback adds the missing intermediate in front of the leaf; the
// chain is sorted leaf first and fixed again. A negative answer gives up
// with the chain as the callback left it, and without a callback the
// first failure stands.
TEST_F(FixChainTest, HookCompletesSortsAndRetries) {
  Ref<ktKeyHolder> kh = Holder(nullptr);
  struct Row {
    const char *name;
    bool installed;
    int result;
    bool fixed;
  };
  const Row rows[] = {{"completed", true, 0, true},
                      {"callback gives up", true, -1, false},
                      {"no callback", false, 0, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    HookState state;
    state.first = ca_.inter.get();
    state.result = row.result;
    ktCert_SetFixChainHook(row.installed ? ReorderHook : nullptr, &state);
    Chain chain = MakeChain({ca_.server.get()});
    ktRootCA *got = ktCert_FixChainWithHook(chain.get(), kh.get());
    ktCert_SetFixChainHook(nullptr, nullptr);
    EXPECT_EQ(state.calls, row.installed ? 1 : 0);
    if (row.fixed) {
      EXPECT_EQ(got, root_ca_.get());
      ExpectChain(*chain, {ca_.server.get(), ca_.inter.get(), ca_.root.get()});
    } else {
      EXPECT_EQ(got, nullptr);
      if (row.installed) {
        ExpectChain(*chain, {ca_.inter.get(), ca_.server.get()});
      } else {
        ExpectChain(*chain, {ca_.server.get()});
      }
    }
  }
  // A chain that fixes at once never reaches the callback.
  HookState state;
  ktCert_SetFixChainHook(ReorderHook, &state);
  Chain chain = MakeChain({ca_.server.get(), ca_.inter.get()});
  EXPECT_EQ(ktCert_FixChainWithHook(chain.get(), kh.get()), root_ca_.get());
  ktCert_SetFixChainHook(nullptr, nullptr);
  EXPECT_EQ(state.calls, 0);
}

}  // namespace
