#include "service/disk/disk_lock.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>


namespace {

struct disk_state {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool long_claimed = false;  // from the long operation's arrival to its end
  bool kept = false;          // by a finishing operation, until the end
  // The admitted short operations not yet holding, in the order they came.
  std::deque<uint64_t> waiting_short;
  uint64_t next_ticket = 0;
};

disk_state state;

const disk_claim short_claim{disk_use::short_operation};
const disk_claim long_claim{disk_use::long_operation};

}  // namespace

void disk_release::operator()(const disk_claim* claim) const noexcept {
  {
    std::lock_guard guard(state.mutex);
    state.held = false;
    if (claim->use == disk_use::long_operation && !state.kept) state.long_claimed = false;
  }
  state.changed.notify_all();
}

disk_hold hold_disk(disk_use use, std::chrono::milliseconds most) {
  const auto give_up = std::chrono::steady_clock::now() + most;
  std::unique_lock guard(state.mutex);
  if (state.long_claimed || state.kept) return nullptr;
  if (use == disk_use::long_operation) {
    state.long_claimed = true;
    // Short operations admitted before the claim still go first.
    bool free = state.changed.wait_until(guard, give_up, [] {
      return state.kept || (!state.held && state.waiting_short.empty());
    });
    if (state.kept) return nullptr;
    if (!free) {
      state.long_claimed = false;
      guard.unlock();
      state.changed.notify_all();
      return nullptr;
    }
    state.held = true;
    return disk_hold(&long_claim);
  }
  const uint64_t ticket = state.next_ticket++;
  state.waiting_short.push_back(ticket);
  bool turn = state.changed.wait_until(guard, give_up, [ticket] {
    return state.kept || (!state.held && state.waiting_short.front() == ticket);
  });
  state.waiting_short.erase(
      std::find(state.waiting_short.begin(), state.waiting_short.end(), ticket));
  if (!turn || state.kept) {
    // The next in line, or a long operation waiting for the line to empty.
    guard.unlock();
    state.changed.notify_all();
    return nullptr;
  }
  state.held = true;
  return disk_hold(&short_claim);
}

bool long_operation_claimed() {
  std::lock_guard guard(state.mutex);
  return state.long_claimed;
}

bool disk_kept_until_end() {
  std::lock_guard guard(state.mutex);
  return state.kept;
}

void keep_disk_until_end(disk_hold hold) {
  {
    std::lock_guard guard(state.mutex);
    state.long_claimed = true;
    state.kept = true;
    (void)hold.release();
  }
  state.changed.notify_all();
}
