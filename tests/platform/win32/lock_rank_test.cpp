// The lock-order check: ranked critical sections and mutexes taken against the order end the
// process in checked builds, with both locks named; orders that cannot deadlock do not.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "win32/lock_rank.h"
#include "win32/sync.h"

namespace {

#if QUOVIN_LOCK_RANKS_CHECKED

// The reports expected below show the ranks: tree 20, values 50, the caches 60, outputs 70 and
// port 80. A lock may be taken when its rank is above those the thread already holds.
struct Locks {
  CRITICAL_SECTION tree{LockRank::kTree, "tree"};
  CRITICAL_SECTION values{LockRank::kTagValues, "values"};
  CRITICAL_SECTION cacheA{LockRank::kDeviceCache, "cacheA"};
  // Shares its rank with cacheA so that a case can take two different locks of equal rank.
  CRITICAL_SECTION cacheB{LockRank::kDeviceCache, "cacheB"};
  CRITICAL_SECTION port{LockRank::kPort, "port"};
  CRITICAL_SECTION plain;  // no rank: never checked
  RankedMutex startStop{LockRank::kScanStartStop, "startStop"};
  RankedMutex outputs{LockRank::kFieldbusOutput, "outputs"};
};

// One sequence of takings, run on a fresh Locks. The death text is a regular expression, hence the
// escaped brackets, and null selects the branch that runs in this process.
struct OrderCase {
  const char *name;
  std::function<void(Locks &)> take;
  const char *death;  // the report expected on stderr, or null when the order is allowed
};

TEST(LockRankDeathTest, LocksTakenAgainstTheOrderEndTheProcessNamingBoth) {
  // In this style the child process runs the test binary again up to the death statement instead
  // of going on from a bare fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OrderCase cases[] = {
      {"values then tree",
       [](Locks &l) {
         CLockGuard a(l.values);
         CLockGuard b(l.tree);
       },
       "lock order: taking tree \\(rank 20\\) while holding values \\(rank 50\\)"},
      {"port then device cache",
       [](Locks &l) {
         CLockGuard a(l.port);
         CLockGuard b(l.cacheA);
       },
       "taking cacheA \\(rank 60\\) while holding port \\(rank 80\\)"},
      {"two different locks of one rank",
       [](Locks &l) {
         // Equal ranks give no order between two locks, so two threads could take them in opposite
         // ways and block each other.
         CLockGuard a(l.cacheA);
         CLockGuard b(l.cacheB);
       },
       "taking cacheB \\(rank 60\\) while holding cacheA \\(rank 60\\)"},
      {"a ranked mutex under a higher critical section",
       [](Locks &l) {
         // Critical sections and ranked mutexes must share one record of holds. This case and the
         // next cross the two kinds in both directions.
         CLockGuard a(l.port);
         std::lock_guard<RankedMutex> b(l.outputs);
       },
       "taking outputs \\(rank 70\\) while holding port"},
      {"a critical section under a ranked mutex it must precede",
       [](Locks &l) {
         std::lock_guard<RankedMutex> a(l.outputs);
         CLockGuard b(l.values);
       },
       "taking values \\(rank 50\\) while holding outputs \\(rank 70\\)"},
      {"the highest hold counts, not the newest",
       [](Locks &l) {
         // Compared with the newest hold, the unranked one, values would pass. The report must
         // name port, whose 80 is above 50.
         CLockGuard a(l.port);
         CLockGuard b(l.plain);
         CLockGuard c(l.values);
       },
       "taking values \\(rank 50\\) while holding port"},
      {"a lock got by try stays recorded",
       [](Locks &l) {
         ASSERT_TRUE(l.port.TryEnter());
         CLockGuard b(l.values);
       },
       "taking values \\(rank 50\\) while holding port"},
      {"in order, through every kind",
       [](Locks &l) {
         std::lock_guard<RankedMutex> a(l.startStop);
         CLockGuard b(l.tree);
         CLockGuard c(l.values);
         CLockGuard d(l.cacheA);
         std::lock_guard<RankedMutex> e(l.outputs);
         CLockGuard f(l.port);
       },
       nullptr},
      {"re-entering a lower lock already held",
       [](Locks &l) {
         // The second taking of tree asks for 20 under 50, but this thread already owns it and so
         // cannot block on it.
         CLockGuard a(l.tree);
         CLockGuard b(l.values);
         CLockGuard c(l.tree);
       },
       nullptr},
      {"try-lock against the order does not block and is allowed",
       [](Locks &l) {
         CLockGuard a(l.values);
         ASSERT_TRUE(l.tree.TryEnter());
         l.tree.Leave();
       },
       nullptr},
      {"released out of order, then the lower lock again",
       [](Locks &l) {
         // Plain Enter and Leave calls are used because guards in one scope can release only in
         // reverse order.
         l.tree.Enter();
         l.values.Enter();
         l.tree.Leave();  // values is still held
         l.values.Leave();
         CLockGuard a(l.cacheA);
         // The guard still owes one Leave at the end of the scope, so the lock must be entered
         // again before then.
         l.cacheA.Leave();
         l.cacheA.Enter();
         CLockGuard b(l.port);
       },
       nullptr},
      {"unranked locks in any order",
       [](Locks &l) {
         CLockGuard a(l.port);
         CLockGuard b(l.plain);
       },
       nullptr},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.death) {
      EXPECT_DEATH(
          {
            Locks l;
            c.take(l);
          },
          c.death);
    } else {
      // Built here rather than before the branch, so a death case makes its locks and holds in the
      // child only.
      Locks l;
      c.take(l);
      // Nothing stays recorded after an allowed sequence: the thread may start over.
      EXPECT_FALSE(l.tree.HeldByThisThread());
      EXPECT_FALSE(l.port.HeldByThisThread());
      // A hold left behind on values, say, would end the process here, since 20 is below 50.
      CLockGuard again(l.tree);
      EXPECT_TRUE(l.tree.HeldByThisThread());
    }
  }
}

TEST(LockRankDeathTest, EachThreadKeepsItsOwnHolds) {
  Locks l;
  CLockGuard high(l.port);
  // Starts as true so that the final check proves the thread stored its answer. The join comes
  // before the read, so a plain bool is enough.
  bool otherHeld = true;
  // Another thread takes a lower lock while this one holds a higher: no order is broken.
  std::thread t([&] {
    CLockGuard low(l.values);
    otherHeld = l.port.HeldByThisThread();
  });
  t.join();
  EXPECT_FALSE(otherHeld);
  EXPECT_TRUE(l.port.HeldByThisThread());
}

// The expected report has l.values, the argument as written in the macro, where the order reports
// use the name given to the constructor.
TEST(LockRankDeathTest, AssertNotHeldEndsTheProcessOnlyWhenTheLockIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Locks l;
  QUOVIN_ASSERT_NOT_HELD(l.values);  // not held: nothing happens
  EXPECT_DEATH(
      {
        CLockGuard g(l.values);
        QUOVIN_ASSERT_NOT_HELD(l.values);
      },
      "lock order: l.values is held here and must not be");
}

#else

// Takes the place of the tests above when the check is compiled out, so the run shows a skip
// instead of no sign of them.
TEST(LockRankDeathTest, CheckedOnlyInDebugAndSanitizerBuilds) {
  GTEST_SKIP() << "release build: the lock-order check is compiled out";
}

#endif

}  // namespace
