// One operation on the disk at a time: short operations queue, a long one
// makes every other request give up at once.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/disk/disk_lock.h"

namespace {

// What the threads did, in order.
struct events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(const std::string& event) {
    std::lock_guard guard(mutex);
    seen.push_back(event);
  }
};

void pause_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST(DiskLock, ShortOperationsWaitTheirTurn) {
  events log;
  disk_hold first = hold_disk(disk_use::short_operation);
  ASSERT_TRUE(first);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&log] {
      disk_hold hold = hold_disk(disk_use::short_operation);
      log.add(hold ? "holds" : "refused");
      pause_a_little();
      log.add("releases");
    });
  }
  pause_a_little();
  log.add("first releases");
  first.reset();
  for (std::thread& t : waiting) t.join();
  // Each waiter held the disk alone, after the first.
  EXPECT_EQ(log.seen, (std::vector<std::string>{"first releases", "holds", "releases", "holds",
                                                 "releases", "holds", "releases"}));
}

TEST(DiskLock, ALongOperationMakesOthersGiveUpAtOnce) {
  EXPECT_FALSE(long_operation_claimed());
  disk_hold long_one = hold_disk(disk_use::long_operation);
  ASSERT_TRUE(long_one);
  EXPECT_TRUE(long_operation_claimed());
  EXPECT_FALSE(hold_disk(disk_use::short_operation));
  EXPECT_FALSE(hold_disk(disk_use::long_operation));
  long_one.reset();
  EXPECT_FALSE(long_operation_claimed());
  EXPECT_TRUE(hold_disk(disk_use::short_operation));
  EXPECT_TRUE(hold_disk(disk_use::long_operation));
}

TEST(DiskLock, ALongOperationWaitsForTheShortOnesAdmittedBeforeIt) {
  events log;
  disk_hold short_one = hold_disk(disk_use::short_operation);
  ASSERT_TRUE(short_one);
  std::thread long_one([&log] {
    disk_hold hold = hold_disk(disk_use::long_operation);
    log.add(hold ? "long holds" : "long refused");
  });
  // A short operation that came before the claim would wait its turn
  // instead, behind the held disk, for good.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!long_operation_claimed() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!long_operation_claimed()) {
    ADD_FAILURE() << "the long operation did not claim the disk while a short one held it";
    short_one.reset();
    long_one.join();
    return;
  }
  std::thread late_short([&log] {
    disk_hold hold = hold_disk(disk_use::short_operation);
    log.add(hold ? "late short holds" : "late short refused");
  });
  late_short.join();
  // Time for a long operation that did not wait to show it.
  pause_a_little();
  log.add("short releases");
  short_one.reset();
  long_one.join();
  EXPECT_EQ(log.seen,
            (std::vector<std::string>{"late short refused", "short releases", "long holds"}));
  EXPECT_TRUE(hold_disk(disk_use::short_operation));
}

// Last: the disk is never given back after this.
TEST(DiskLock, AfterAFinishingOperationTheDiskIsNeverGivenBack) {
  disk_hold finishing = hold_disk(disk_use::long_operation);
  ASSERT_TRUE(finishing);
  keep_disk_until_end(std::move(finishing));
  EXPECT_FALSE(hold_disk(disk_use::short_operation));
  EXPECT_FALSE(hold_disk(disk_use::long_operation));
}

}  // namespace
