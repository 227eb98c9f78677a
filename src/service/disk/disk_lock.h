// One operation on the disk at a time. libcryptsetup takes no metadata lock
// on LUKS1 (a key slot write rewrites the whole header from what it read),
// device-mapper's library is not thread-safe, and the mount points are
// fixed paths, while every request runs on a thread of its own. So every
// libcryptsetup call and every request that mounts, measures or changes the
// disk runs while holding the disk, taken once per request.
//
// Short operations (status, key slots, unlock) wait their turn, in the
// order they came, for a bounded time. A long one (self-destruct, init,
// remove, restore, backup) waits only for the short ones already admitted;
// while it is claimed, every other request is refused at once instead of
// queueing behind it for minutes. No wait outlasts its bound, and a
// finishing operation that keeps the disk wakes every waiter, which is then
// refused: the framework's stop waits for every request thread, so a
// request left waiting would hold the end of the service for good.
#pragma once

#include <chrono>
#include <memory>

#include "common/api_contract.h"  // disk_busy_message

enum class disk_use { short_operation, long_operation };

// How long a request waits for the disk by default before it is answered
// disk_busy_message: above a key slot change on a slow machine (its PBKDF2
// takes seconds), far below what a client waits for an answer.
inline constexpr std::chrono::milliseconds disk_wait_limit = std::chrono::seconds(30);

struct disk_claim {
  disk_use use;
};
struct disk_release {
  void operator()(const disk_claim* claim) const noexcept;
};
// Holds the disk until it goes out of scope; empty when refused.
using disk_hold = std::unique_ptr<const disk_claim, disk_release>;

// Takes the disk for `use`, waiting for it at most `most` when waiting is
// allowed; empty when a long operation holds or has claimed it, when the
// disk is kept until the end, or when the wait ran out.
disk_hold hold_disk(disk_use use, std::chrono::milliseconds most = disk_wait_limit);

// Whether a long operation has claimed the disk (it waits for it, holds it,
// or the disk is kept until the end): every hold_disk now returns empty at
// once. Looks only.
bool long_operation_claimed();

// Whether a finishing operation has kept the disk (below): no wait for it
// can end otherwise than refused. Looks only.
bool disk_kept_until_end();

// After a finishing operation has succeeded, nothing may touch the disk
// before the machine restarts or powers off: the disk is never given back,
// every request waiting for it is refused now, and every later one at once.
void keep_disk_until_end(disk_hold hold);
