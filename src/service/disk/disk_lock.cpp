/*
 * Grants the disk to one holder at a time through shared state under one mutex. A long operation
 * sets its claim before it waits, so later callers are refused while the short ones already
 * counted finish. Destroying a hold clears the state and wakes the waiters.
 */
#include "service/disk/disk_lock.h"

#include <condition_variable>
#include <mutex>


namespace {

struct disk_state {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  bool long_claimed = false;  // from the long operation's arrival to its end
  int waiting_short = 0;      // admitted short operations not yet holding
};

disk_state state;

const disk_claim short_claim{disk_use::short_operation};
const disk_claim long_claim{disk_use::long_operation};

}  // namespace

void disk_release::operator()(const disk_claim* claim) const noexcept {
  {
    std::lock_guard guard(state.mutex);
    state.held = false;
    if (claim->use == disk_use::long_operation) state.long_claimed = false;
  }
  // The waiters test different conditions: waking just one could pick the long operation while
  // short ones are still counted, and nobody would go on.
  state.released.notify_all();
}

disk_hold hold_disk(disk_use use) {
  std::unique_lock guard(state.mutex);
  if (state.long_claimed) return nullptr;
  if (use == disk_use::long_operation) {
    state.long_claimed = true;
    // Short operations admitted before the claim still go first.
    state.released.wait(guard, [] { return !state.held && state.waiting_short == 0; });
    state.held = true;
    return disk_hold(&long_claim);
  }
  ++state.waiting_short;
  state.released.wait(guard, [] { return !state.held; });
  --state.waiting_short;
  state.held = true;
  return disk_hold(&short_claim);
}

bool long_operation_claimed() {
  std::lock_guard guard(state.mutex);
  return state.long_claimed;
}

// Releasing the pointer skips its deleter, so `held` and the claim stay set.
void keep_disk_until_end(disk_hold hold) {
  std::lock_guard guard(state.mutex);
  state.long_claimed = true;
  (void)hold.release();
}
