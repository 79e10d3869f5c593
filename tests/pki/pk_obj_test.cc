// The PKI object model: reference counts, the handle list and its iterators.
// Run under the sanitizer build, these also show that every last release
// frees exactly once.
#include "pki/keys/pk_obj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

// Counters of the objects the tests destroy.
struct Deaths {
  int imps = 0;
  int handles = 0;
};

class CountingImp : public ktPKobj_imp {
 public:
  explicit CountingImp(Deaths *d) : deaths_(d) {}
  ~CountingImp() override { ++deaths_->imps; }

 private:
  Deaths *deaths_;
};

class CountingHandle : public ktPKobj {
 public:
  explicit CountingHandle(Deaths *d) : ktPKobj(new CountingImp(d)), deaths_(d) {}
  ~CountingHandle() override { ++deaths_->handles; }

 private:
  Deaths *deaths_;
};

// Walk collects what an iterator of either kind yields over |list|.
template <typename Iterator>
std::vector<ktPKobj *> Walk(const ktPKObjects *list) {
  std::vector<ktPKobj *> seen;
  Iterator it(list);
  while (ktPKobj *h = it.Current()) {
    seen.push_back(h);
    it.Next();
  }
  return seen;
}

class PkObjTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  // Make returns a new handle with its creator's reference, counted in
  // deaths_.
  ktPKobj *Make() { return new CountingHandle(&deaths_); }

  Deaths deaths_;
};

TEST_F(PkObjTest, LastReleaseFreesHandleAndImplementation) {
  ktPKobj *h = Make();
  AddRef(h);
  ktPKobj_Ref(h);
  EXPECT_EQ(h->Imp()->refcount, 3);
  EXPECT_EQ(ktFreePKobj(h), 0);
  EXPECT_EQ(ktPKobj_Free(h), 0);
  EXPECT_EQ(deaths_.imps, 0);
  EXPECT_EQ(h->Imp()->refcount, 1);

  asn_test::DebugCapture debug(true);
  EXPECT_EQ(ktFreePKobj(h), 0);
  EXPECT_EQ(deaths_.imps, 1);
  EXPECT_EQ(deaths_.handles, 1);
  EXPECT_EQ(debug.text(), "");  // a count of 0 is no fault

  // NULL is ignored everywhere.
  AddRef(nullptr);
  EXPECT_EQ(ktFreePKobj(nullptr), 0);
  DeleteImp(nullptr);
}

TEST_F(PkObjTest, NegativeCountIsReportedAndDeleted) {
  ktPKobj *h = Make();
  h->Imp()->refcount = 0;  // a holder released a reference it never took
  asn_test::DebugCapture debug(true);
  EXPECT_EQ(ktFreePKobj(h), 0);
  EXPECT_NE(debug.text().find("ktFreePKobj: negative reference count -1"), std::string::npos)
      << debug.text();
  EXPECT_EQ(deaths_.imps, 1);
  EXPECT_EQ(deaths_.handles, 1);
}

TEST_F(PkObjTest, DeleteImpIgnoresTheCountAndKeepsTheHandle) {
  ktPKobj *h = Make();
  AddRef(h);
  asn_test::DebugCapture debug(true);
  DeleteImp(h);
  EXPECT_NE(debug.text().find("ktPKobj_imp::~ktPKobj_imp: non zero refcount"), std::string::npos)
      << debug.text();
  EXPECT_EQ(deaths_.imps, 1);
  EXPECT_EQ(deaths_.handles, 0);
  EXPECT_EQ(h->Imp(), nullptr);
  AddRef(h);  // a handle without implementation is ignored
  delete h;
}

TEST_F(PkObjTest, ListGrowsByFiveAndHoldsOneReferenceEach) {
  std::vector<ktPKobj *> handles;
  {
    ktPKObjects list;
    EXPECT_EQ(list.SlotCount(), 0);
    EXPECT_EQ(list.Add(nullptr), -1);
    for (int i = 0; i < 6; ++i) {
      handles.push_back(Make());
      ASSERT_EQ(list.Add(handles.back()), 0);
    }
    EXPECT_EQ(list.SlotCount(), 10);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(list.Get(i), handles[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(handles[static_cast<size_t>(i)]->Imp()->refcount, 2) << i;
    }
    for (int i : {6, 9, 10, -1}) {
      EXPECT_EQ(list.Get(i), nullptr) << i;
    }
  }
  // The list's destructor gave every reference back; the creators' remain.
  EXPECT_EQ(deaths_.imps, 0);
  for (ktPKobj *h : handles) {
    EXPECT_EQ(h->Imp()->refcount, 1);
    ktFreePKobj(h);
  }
  EXPECT_EQ(deaths_.handles, 6);
}

TEST_F(PkObjTest, RemoveKeepsTheSlotsPacked) {
  ktPKObjects list;
  EXPECT_EQ(list.Remove(nullptr), -1);
  ktPKobj *a = Make();
  EXPECT_EQ(list.Remove(a), -1);  // nothing in the list yet
  ktPKobj *b = Make();
  ktPKobj *c = Make();
  ktPKobj *stranger = Make();
  for (ktPKobj *h : {a, b, c}) {
    ASSERT_EQ(list.Add(h), 0);
  }
  EXPECT_EQ(list.Remove(stranger), -1);
  EXPECT_EQ(stranger->Imp()->refcount, 1);

  ASSERT_EQ(list.Remove(a), 0);
  EXPECT_EQ(a->Imp()->refcount, 1);
  std::vector<ktPKobj *> want{c, b};
  EXPECT_EQ(Walk<ktPKObjects_iterator>(&list), want);
  EXPECT_EQ(Walk<ktOCSP_iterator>(&list), want);

  // A handle added twice stays after one removal; removing the last entry
  // leaves nothing to move.
  ASSERT_EQ(list.Add(b), 0);
  ASSERT_EQ(list.Remove(b), 0);
  want = {c, b};  // the second b moved into the first b's slot
  EXPECT_EQ(Walk<ktPKObjects_iterator>(&list), want);
  EXPECT_EQ(list.Get(1), b);
  EXPECT_EQ(list.Get(2), nullptr);
  ASSERT_EQ(list.Remove(c), 0);
  want = {b};
  EXPECT_EQ(Walk<ktOCSP_iterator>(&list), want);
  EXPECT_EQ(list.SlotCount(), 5);

  for (ktPKobj *h : {a, b, c, stranger}) {
    ktFreePKobj(h);
  }
  EXPECT_EQ(deaths_.imps, 3);  // b is still held by the list
}

TEST_F(PkObjTest, IteratorsOverEmptyLists) {
  ktPKObjects list;
  EXPECT_TRUE(Walk<ktPKObjects_iterator>(&list).empty());
  EXPECT_TRUE(Walk<ktOCSP_iterator>(&list).empty());

  // Emptied slots behind the prefix end the walk as well.
  ktPKobj *a = Make();
  ASSERT_EQ(list.Add(a), 0);
  ASSERT_EQ(list.Remove(a), 0);
  EXPECT_EQ(deaths_.imps, 0);
  EXPECT_TRUE(Walk<ktPKObjects_iterator>(&list).empty());
  ktOCSP_iterator it(&list);
  it.Next();
  EXPECT_EQ(it.Current(), nullptr);
  ktFreePKobj(a);
}

}  // namespace
