// A comm's session table at scale: it grows as sessions come and go, its
// teardown reaches every session exactly once while deletor hooks destroy or
// add sessions or destroy the entity, and the comm is kept or released by
// the count of the sessions that need it. A teardown takes its sessions in
// table order, each the first entry left, whatever its hooks add. Sessions
// live on a void comm, so nothing goes on the wire; the loop's clock is
// driven by hand.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"

namespace {

using zaric_test::ManualClock;

constexpr int kTypeId = 0x21;

struct World {
  std::map<uint32_t, int> deleted;  // session identifier -> deletor calls
  std::map<uint32_t, int> reasons;  // session identifier -> end reason
  std::map<uint32_t, ZaricSession *> live;
  // Runs once, from the first deletor called while it is set once
  // |act_after| more deletors have passed.
  void (*on_delete)(ZaricSession *) = nullptr;
  int act_after = 0;
  // The session a teardown should take next: the first in the table once
  // the hooks of the one before were done (0: not known yet).
  uint32_t next_id = 0;
  int out_of_order = 0;
};
World *g_world = nullptr;

int Creator(ZaricSession *s) {
  g_world->live[s->id] = s;
  return 0;
}
void Deletor(ZaricSession *s) {
  World &w = *g_world;
  w.deleted[s->id]++;
  w.reasons[s->id] = s->end_reason;
  w.live.erase(s->id);
  // A session that a teardown destroys has left the table before its hooks;
  // one that a hook destroys meanwhile is still in it.
  ZaricComm *comm = s->comm;
  bool by_teardown = (comm->state & ZARIC_COMM_CLOSED) != 0 && zaric::session_of(comm, s->id) != s;
  if (by_teardown && w.next_id != 0 && w.next_id != s->id) {
    ++w.out_of_order;
  }
  if (auto act = w.on_delete) {
    if (w.act_after > 0) {
      --w.act_after;
    } else {
      w.on_delete = nullptr;
      act(s);
    }
  }
  if (by_teardown) {
    HashEntry *first = zaric::hash_first(comm->sessions);
    w.next_id = first != nullptr ? static_cast<ZaricSession *>(first->value)->id : 0;
  }
}
int Demux(ZaricSession *, ZaricDatagram *) {
  return 0;
}

const ZaricEntityType kType = {
    kTypeId, "tst_scale", Demux,   Creator, Deletor, nullptr,
    nullptr, nullptr,     nullptr, nullptr, nullptr,
};

class CommSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    entity_ = zaric_init_entity(env_, &kType, 0);
    ASSERT_NE(entity_, nullptr);
    comm_ = zaric_get_comm(entity_, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
    ASSERT_NE(comm_, nullptr);
  }
  void TearDown() override {
    zaric_test::DestroyEntitiesAndEnv(env_, {entity_});
    g_world = nullptr;
  }

  ZaricSession *Open(uint32_t id) {
    ZaricSession *s = zaric_create_session(id, comm_, 0);
    EXPECT_NE(s, nullptr) << "session " << id;
    return s;
  }

  // Every session of |first|..|last| was deleted exactly once.
  void ExpectDeletedOnce(uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id) {
      ASSERT_EQ(world_.deleted[id], 1) << "session " << id;
    }
  }

  bool CommListed(ZaricComm *comm) {
    for (HashEntry *e : zaric::hash_entries(entity_->comms)) {
      if (e->value == comm) {
        return true;
      }
    }
    return false;
  }

  ManualClock clock_;
  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *entity_ = nullptr;
  ZaricComm *comm_ = nullptr;
};

// Thousands of sessions on one comm: the table grows past its first size,
// every session stays found as others end and new ones come, the count of
// sessions that need the comm follows, and the teardown reaches each one.
TEST_F(CommSessions, TableGrowsWhileSessionsComeAndGo) {
  const int first_size = hash_size(comm_->sessions);
  constexpr uint32_t kFirst = 3000;
  std::vector<ZaricSession *> sessions(1);
  for (uint32_t id = 1; id <= kFirst; ++id) {
    sessions.push_back(Open(id));
  }
  EXPECT_GT(hash_size(comm_->sessions), first_size);
  EXPECT_EQ(zaric_comm_is_needed(comm_), static_cast<int>(kFirst));

  for (uint32_t id = 1; id <= kFirst; id += 2) {
    zaric_destroy_session(sessions[id], END_BY_APPLICATION);
    ASSERT_EQ(comm_->state & ZARIC_COMM_IDLE, 0) << "session " << id;
  }
  constexpr uint32_t kLast = 4500;
  for (uint32_t id = kFirst + 1; id <= kLast; ++id) {
    sessions.push_back(Open(id));
  }
  for (uint32_t id = 1; id <= kLast; ++id) {
    ZaricSession *expected = id <= kFirst && id % 2 == 1 ? nullptr : sessions[id];
    ASSERT_EQ(zaric::session_of(comm_, id), expected) << "session " << id;
  }
  EXPECT_EQ(hash_count(comm_->sessions), static_cast<int>(kLast - kFirst / 2));
  EXPECT_EQ(zaric_comm_is_needed(comm_), hash_count(comm_->sessions));

  zaric_destroy_comm(comm_);
  ExpectDeletedOnce(1, kLast);
  EXPECT_EQ(world_.out_of_order, 0);
  EXPECT_TRUE(world_.live.empty());
  EXPECT_EQ(world_.reasons[kLast], COMM_IS_DEAD);
}

// A deletor of a teardown changes the table under the walk: the teardown
// still deletes every session exactly once, in table order, and reads no
// freed session (the sanitizer build sees any such read).
TEST_F(CommSessions, TeardownSurvivesHooksThatChangeTheTable) {
  constexpr uint32_t kOpen = 600;
  constexpr uint32_t kAdded = 2000;  // enough to make the table grow mid-walk
  // Identifiers from here on land in the table's first buckets, which a walk
  // under way has passed.
  constexpr uint32_t kAddedFrom = 0x8000;
  struct Case {
    const char *name;
    void (*act)(ZaricSession *);
    bool adds;  // sessions kAddedFrom + 1 ... + kAdded are deleted too
    bool entity_goes;
    int act_after;  // deletors that pass before the one that acts
  };
  static ZaricComm *comm = nullptr;
  static ZaricEntity *entity = nullptr;
  auto add = [](ZaricSession *) {
    for (uint32_t id = kAddedFrom + 1; id <= kAddedFrom + kAdded; ++id) {
      zaric_create_session(id, comm, 0);
    }
  };
  const Case cases[] = {
      {"a deletor destroys other sessions of the comm",
       [](ZaricSession *self) {
         // Before and after the one being deleted, in table order.
         for (uint32_t id = 1; id <= kOpen; id += 3) {
           ZaricSession *other = zaric::session_of(comm, id);
           if (other != nullptr && other != self) {
             zaric_destroy_session(other, END_BY_APPLICATION);
           }
         }
       },
       false, false, 0},
      {"a deletor ends other sessions, which the teardown destroys first",
       [](ZaricSession *) {
         for (uint32_t id = 2; id <= kOpen; id += 2) {
           if (ZaricSession *other = zaric::session_of(comm, id)) {
             zaric_end_session(other);
           }
         }
       },
       false, false, 0},
      {"the first deletor adds sessions on the comm", add, true, false, 0},
      {"a deletor halfway through adds sessions on the comm", add, true, false,
       static_cast<int>(kOpen / 2)},
      {"a deletor destroys the entity", [](ZaricSession *) { zaric_destroy_entity(entity); }, false,
       true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    world_ = World();
    if (comm_ == nullptr) {
      comm_ = zaric_get_comm(entity_, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
      ASSERT_NE(comm_, nullptr);
    }
    comm = comm_;
    entity = entity_;
    for (uint32_t id = 1; id <= kOpen; ++id) {
      ASSERT_NE(Open(id), nullptr);
    }
    world_.on_delete = c.act;
    world_.act_after = c.act_after;
    zaric_destroy_comm(comm_);
    comm_ = nullptr;
    EXPECT_EQ(world_.on_delete, nullptr);
    const size_t total = kOpen + (c.adds ? kAdded : 0);
    ExpectDeletedOnce(1, kOpen);
    if (c.adds) {
      ExpectDeletedOnce(kAddedFrom + 1, kAddedFrom + kAdded);
    }
    EXPECT_EQ(world_.out_of_order, 0);
    EXPECT_EQ(world_.deleted.size(), total);
    EXPECT_TRUE(world_.live.empty());
    for (int i = 0; i < 3; ++i) {
      zaric::T_event_run_once(env_->t_env, 0);
    }
    EXPECT_EQ(world_.deleted.size(), total);
    if (c.entity_goes) {
      entity_ = nullptr;
    }
  }
}

// The comm lingers once no session needs it and stays while one does: a
// session with flag 0x08 needs none, unless its peer ended it (0x04); a
// session whose peer ended it releases nothing when it goes.
TEST_F(CommSessions, CommKeptOrReleasedBySessionsThatNeedIt) {
  struct Case {
    const char *name;
    int ending_flags;  // set on the session that ends
    int other_flags;   // set on the one that stays; -1: there is none
    int needed_after;
    bool released;
    // The stayer's flags are set one at a time, each passed with the
    // session's whole word, as a caller that reads the word back would.
    bool whole_word = false;
  };
  const Case cases[] = {
      {"another plain session keeps the comm", 0, 0, 1, false},
      {"the last session releases it", 0, -1, 0, true},
      {"a session that needs no peer does not keep it", 0, ZARIC_SESS_NO_PEER, 0, true},
      {"one whose peer ended it does", 0, ZARIC_SESS_NO_PEER | ZARIC_SESS_PEER_ENDED, 1, false},
      {"a session ended by its peer releases nothing", ZARIC_SESS_PEER_ENDED, ZARIC_SESS_NO_PEER, 0,
       false},
      {"flags set with the whole word keep the count", 0,
       ZARIC_SESS_NO_PEER | ZARIC_SESS_PEER_ENDED, 1, false, true},
  };
  uint32_t id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entity each time: a session that needs no peer outlives its
    // comm on the entity's void comm, which would be the next row's comm.
    zaric_destroy_entity(entity_);
    entity_ = zaric_init_entity(env_, &kType, 0);
    ASSERT_NE(entity_, nullptr);
    ZaricComm *comm = zaric_get_comm(entity_, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
    ASSERT_NE(comm, nullptr);
    comm_ = comm;
    ZaricSession *ending = Open(++id);
    ZaricSession *other = c.other_flags >= 0 ? Open(++id) : nullptr;
    if (other != nullptr && c.whole_word) {
      for (int bit : {ZARIC_SESS_NO_PEER, ZARIC_SESS_PEER_ENDED}) {
        if ((c.other_flags & bit) != 0) {
          zaric_session_set_flags(other, other->flags | bit);
        }
      }
    } else if (other != nullptr) {
      zaric_session_set_flags(other, c.other_flags);
    }
    zaric_session_set_flags(ending, c.ending_flags);
    zaric_destroy_session(ending, END_BY_APPLICATION);
    EXPECT_EQ(zaric_comm_is_needed(comm), c.needed_after);
    EXPECT_EQ((comm->state & ZARIC_COMM_IDLE) != 0, c.released);
    clock_.Advance(ZARIC_COMM_IDLE_DESTROY_MS - 1);
    zaric::T_event_run_once(env_->t_env, 0);
    ASSERT_TRUE(CommListed(comm));
    clock_.Advance(1);
    zaric::T_event_run_once(env_->t_env, 0);
    EXPECT_EQ(CommListed(comm), !c.released);
  }
}

}  // namespace
