// One operation on the disk at a time: short operations queue for a
// bounded time, a long one makes every other request give up at once, and
// the end of a finishing operation leaves no request waiting.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/c_holder.h"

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

using steady = std::chrono::steady_clock;

// Waits until a long operation has claimed the disk; false after 30 s.
bool wait_for_claim() {
  const auto give_up = steady::now() + std::chrono::seconds(30);
  while (!long_operation_claimed()) {
    if (steady::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each of these runs in a child process of its own, with the disk as new
// (a finishing operation keeps it for good, and a thread left waiting
// cannot be ended otherwise). What the scenario
// returns is its outcome; a scenario that does not end within the limit
// left a thread waiting, and the child is killed.
struct scenario_end {
  bool ended = false;
  std::string outcome;
};

scenario_end run_alone(const std::function<std::string()>& scenario,
                       std::chrono::milliseconds limit) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  unique_fd reading(ends[0]);
  unique_fd writing(ends[1]);
  pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    reading.reset();
    const std::string outcome = scenario();
    ssize_t ignored = write(writing.get(), outcome.data(), outcome.size());
    (void)ignored;
    _exit(0);
  }
  writing.reset();
  scenario_end end;
  const auto give_up = steady::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady::now());
    struct pollfd p = {reading.get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t got = read(reading.get(), buffer, sizeof buffer);
    if (got <= 0) {
      end.ended = true;
      break;
    }
    end.outcome.append(buffer, static_cast<size_t>(got));
  }
  if (!end.ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  end.ended = end.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return end;
}

// Each bound is kept: a request never waits longer for the disk.
TEST(DiskLock, AShortOperationGivesUpAfterItsBoundAndTheLineMovesOn) {
  scenario_end end = run_alone(
      [] {
        events log;
        disk_hold first = hold_disk(disk_use::short_operation);
        std::thread impatient([&log] {
          const auto started = steady::now();
          disk_hold hold = hold_disk(disk_use::short_operation, std::chrono::milliseconds(300));
          const auto waited = steady::now() - started;
          log.add(hold ? "impatient holds" : "impatient refused");
          log.add(waited >= std::chrono::milliseconds(300) && waited < std::chrono::seconds(5)
                      ? "within its bound"
                      : "not within its bound");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::thread patient([&log] {
          disk_hold hold = hold_disk(disk_use::short_operation, std::chrono::seconds(30));
          log.add(hold ? "patient holds" : "patient refused");
        });
        impatient.join();
        log.add("first releases");
        first.reset();
        patient.join();
        std::string outcome;
        for (const std::string& event : log.seen) outcome += event + "; ";
        return outcome;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(end.ended) << "a wait outlasted its bound";
  EXPECT_EQ(end.outcome,
            "impatient refused; within its bound; first releases; patient holds; ");
}

TEST(DiskLock, ALongOperationGivesUpItsClaimAfterItsBound) {
  scenario_end end = run_alone(
      [] {
        disk_hold short_one = hold_disk(disk_use::short_operation);
        disk_hold long_one = hold_disk(disk_use::long_operation, std::chrono::milliseconds(300));
        std::string outcome = long_one ? "long holds" : "long refused";
        // Given up whole: nothing is refused for a claim that no one holds.
        outcome += long_operation_claimed() ? ", still claimed" : ", no claim";
        short_one.reset();
        outcome += hold_disk(disk_use::short_operation, std::chrono::milliseconds(0))
                       ? ", short holds"
                       : ", short refused";
        return outcome;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(end.ended) << "a wait outlasted its bound";
  EXPECT_EQ(end.outcome, "long refused, no claim, short holds");
}

// A request that waits for the disk while a finishing operation holds it
// (a status or an init behind a successful unlock) is refused at its end,
// long before its own bound: the framework's stop waits for that request.
TEST(DiskLock, TheEndOfAFinishingOperationRefusesEveryWaiter) {
  struct row {
    const char* name;
    disk_use finishing;
    disk_use waiter;
  };
  const row rows[] = {
      {"a short one behind a short finishing one", disk_use::short_operation,
       disk_use::short_operation},
      {"a long one behind a short finishing one", disk_use::short_operation,
       disk_use::long_operation},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scenario_end end = run_alone(
        [&r] {
          disk_hold finishing = hold_disk(r.finishing);
          if (!finishing) return std::string("finishing refused");
          std::string outcome;
          std::thread waiter([&r, &outcome] {
            const auto started = steady::now();
            disk_hold hold = hold_disk(r.waiter, std::chrono::seconds(60));
            const bool quick = steady::now() - started < std::chrono::seconds(10);
            outcome = std::string(hold ? "holds" : "refused") + (quick ? "" : " late");
          });
          if (r.waiter == disk_use::long_operation) {
            if (!wait_for_claim()) return std::string("no claim");
          } else {
            pause_a_little();
          }
          keep_disk_until_end(std::move(finishing));
          waiter.join();
          outcome += hold_disk(disk_use::short_operation, std::chrono::seconds(60))
                         ? ", later one holds"
                         : ", later one refused";
          return outcome;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(end.ended) << "a waiter was left hanging after the disk was kept";
    EXPECT_EQ(end.outcome, "refused, later one refused");
  }
}

// A long finishing operation (self-destruct) that claimed the disk while a
// short one held it and another waited: both short ones go first, then it.
TEST(DiskLock, ALongFinishingOperationWaitsForTheLineThenKeepsTheDisk) {
  scenario_end end = run_alone(
      [] {
        events log;
        disk_hold first = hold_disk(disk_use::short_operation);
        std::thread second([&log] {
          disk_hold hold = hold_disk(disk_use::short_operation);
          log.add(hold ? "second holds" : "second refused");
        });
        pause_a_little();
        std::thread finishing([&log] {
          disk_hold hold = hold_disk(disk_use::long_operation);
          log.add(hold ? "finishing holds" : "finishing refused");
          if (hold) keep_disk_until_end(std::move(hold));
        });
        if (!wait_for_claim()) return std::string("no claim");
        log.add("first releases");
        first.reset();
        second.join();
        finishing.join();
        log.add(hold_disk(disk_use::short_operation) ? "later holds" : "later refused");
        std::string outcome;
        for (const std::string& event : log.seen) outcome += event + "; ";
        return outcome;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(end.ended) << "a waiter was left hanging";
  EXPECT_EQ(end.outcome, "first releases; second holds; finishing holds; later refused; ");
}

// Last: the disk is never given back after this.
TEST(DiskLock, AfterAFinishingOperationTheDiskIsNeverGivenBack) {
  disk_hold finishing = hold_disk(disk_use::long_operation);
  ASSERT_TRUE(finishing);
  EXPECT_FALSE(disk_kept_until_end());
  keep_disk_until_end(std::move(finishing));
  EXPECT_TRUE(disk_kept_until_end());
  EXPECT_FALSE(hold_disk(disk_use::short_operation));
  EXPECT_FALSE(hold_disk(disk_use::long_operation));
}

}  // namespace
