/*
 * Holds one process-wide record of a disk conversion and turns it into the JSON status answer. A
 * conversion_watch fills the record, the step functions update it in between, and the watch's end
 * resets it unless an outcome has set `keep`. Byte figures come from one of two sources per step:
 * measuring how much the target filesystem has grown, or numbers the step reports itself. The
 * functions outside the anonymous namespace each take the same non-recursive mutex, so none may
 * call another while holding it; the helpers inside rely on the caller's lock. Updates without a
 * present record do nothing, so step code can also run outside a conversion.
 */
#include "service/conversion/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "service/disk/mounts.h"

namespace {

using steady = std::chrono::steady_clock;

// A step as it began: a poll of the status sees only the running one, and
// most steps end within a second.
struct step_begun {
  size_t number = 0;
  std::string text;
  double seconds = 0;  // since the conversion's start
};

// Reset by assigning a default-constructed value, so a new field needs a default that means "no
// conversion". `failed` is set only together with `keep` and `end`.
struct conversion_record {
  bool present = false;
  bool keep = false;  // stays after the handler's end
  conversion_operation operation = conversion_operation::encrypt;
  size_t steps = 0;
  size_t step_number = 0;
  std::string step;
  // True while `copied` is derived from the growth of `target` over `baseline`; reported figures
  // are ignored for that time.
  bool polled = false;
  std::string target;
  uint64_t baseline = 0;
  uint64_t copied = 0;
  uint64_t total = 0;
  uint64_t tree_bytes = 0;  // the used bytes the last polled copy started from
  steady::time_point start;
  steady::time_point end;  // valid once failed
  bool only_copy_in_memory = false;
  std::string memory_copy;
  bool failed = false;
  bool succeeded = false;
  std::string failure;
  std::vector<step_begun> begun;
};

std::mutex record_mutex;
conversion_record record;
// Under record_mutex too: whether a backup runs, and on what layout.
struct {
  bool present = false;
  bool encrypted = false;
} backup;

constexpr uint64_t unmeasured = UINT64_MAX;  // filesystem_usage of a failed statvfs

// The path itself, or its nearest ancestor that exists: a copy's target
// directory may be made only by the copy, on the filesystem that holds
// its parent.
std::string existing_ancestor(std::string path) {
  // With only /mnt present, "/mnt/a/b" is cut to "/mnt/a" and then to "/mnt". A path that runs out
  // of slashes, or whose last one is the leading one, ends at "/".
  while (!path_exists(path.c_str())) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    path.erase(slash);
  }
  return path;
}

// Brings a polled copy's figure up to date; never lowers it.
void poll_copy(conversion_record& r) {
  if (!r.polled) return;
  uint64_t used = filesystem_usage(r.target.c_str());
  // The second test also keeps the unsigned subtraction below from wrapping when the filesystem
  // has shrunk under its baseline.
  if (used == unmeasured || used <= r.baseline) return;
  // Growth is capped at the total, since the target may gain more than the source used: baseline
  // 10, used 14 and total 3 give 3, not 4.
  r.copied = std::max(r.copied, std::min(used - r.baseline, r.total));
}

bool is_restore(conversion_operation operation) {
  return operation == conversion_operation::restore_plain ||
         operation == conversion_operation::restore_encrypted;
}

const char* operation_name(conversion_operation operation) {
  if (is_restore(operation)) return "restore";
  return operation == conversion_operation::decrypt ? "decrypt" : "encrypt";
}

const char* operation_noun(conversion_operation operation) {
  if (is_restore(operation)) return "restore";
  return operation == conversion_operation::decrypt ? "decryption" : "encryption";
}

// finish_encryption is told apart first because the boot goes on after it, where the other
// operations end in a restart.
std::string status_message(const conversion_record& r) {
  const std::string noun = operation_noun(r.operation);
  if (r.operation == conversion_operation::finish_encryption) {
    if (r.succeeded) return "the encryption has finished; the boot goes on now";
    return "the end of an interrupted encryption is running (step " +
           std::to_string(r.step_number) + " of " + std::to_string(r.steps) + ": " + r.step +
           "); the boot goes on when it is done";
  }
  if (r.succeeded) return "the " + noun + " has finished; the machine restarts now";
  if (r.failed) {
    return "the " + noun + " failed after the disk was rewritten (" + r.failure +
           "): the only complete copy of the disk's files is in memory at " + r.memory_copy +
           ". Do not restart or power off the machine: that would lose them.";
  }
  return (is_restore(r.operation) ? "a " : "an ") + noun + " of the disk is running (step " + std::to_string(r.step_number) + " of " +
         std::to_string(r.steps) + ": " + r.step +
         "); do not restart or power off the machine until it is done";
}

}  // namespace

conversion_watch::conversion_watch(conversion_operation operation, size_t steps) {
  std::lock_guard guard(record_mutex);
  // This also discards a record kept from an earlier conversion, so conversion_lost_disk has to be
  // asked before a watch is made.
  record = conversion_record{};
  record.present = true;
  record.operation = operation;
  record.steps = steps;
  record.step = "checking before the conversion";
  record.start = steady::now();
}

conversion_watch::~conversion_watch() {
  std::lock_guard guard(record_mutex);
  // With `keep` unset, a conversion that ended early leaves nothing behind, and the status is no
  // longer answered from here.
  if (!record.keep) record = conversion_record{};
}

void conversion_step(const std::string& text, const copy_watch* copy) {
  // Measured before the lock: statvfs on a busy disk may take a moment.
  uint64_t baseline = 0, total = 0;
  std::string target;
  if (copy != nullptr) {
    // The ancestor is stored as the target too, so later polls measure the same path as the
    // baseline.
    target = existing_ancestor(copy->target);
    baseline = filesystem_usage(target.c_str());
    if (copy->source != nullptr) total = filesystem_usage(copy->source);
  }
  std::lock_guard guard(record_mutex);
  if (!record.present) return;
  // Capped at the announced count: with 5 steps, a sixth call still shows step 5 of 5.
  record.step_number = std::min(record.step_number + 1, record.steps);
  record.step = text;
  record.begun.push_back(
      {record.step_number, text,
       std::chrono::duration<double>(steady::now() - record.start).count()});
  record.copied = 0;
  record.total = 0;
  record.polled = false;
  if (copy == nullptr) return;
  // A copy with a source remembers that source's size; one without keeps the size remembered
  // earlier, which is how the copy back out of memory gets its total.
  if (copy->source != nullptr) {
    record.tree_bytes = total == unmeasured ? 0 : total;
  }
  record.total = record.tree_bytes;
  // Without a usable baseline or total there is nothing to compare against, so the step is left to
  // conversion_report_bytes.
  record.polled = baseline != unmeasured && record.total > 0;
  record.target = target;
  record.baseline = baseline;
}

// Must come before the conversion_step of the copy back, which takes its total from this value
// when it begins.
void conversion_tree_bytes(uint64_t bytes) {
  std::lock_guard guard(record_mutex);
  if (record.present) record.tree_bytes = bytes == unmeasured ? 0 : bytes;
}

void conversion_report_bytes(uint64_t done, uint64_t total) {
  std::lock_guard guard(record_mutex);
  if (!record.present || record.polled) return;
  record.total = total;
  // Raised first, capped second: with 50 stored, a report of 80 out of 60 shows 60, and a later 40
  // out of 60 still shows 60.
  record.copied = std::min(std::max(record.copied, done), total);
}

void conversion_step_succeeded() {
  std::lock_guard guard(record_mutex);
  if (!record.present) return;
  // Polled growth may stop short of the total even when the copy is complete, so the figure is set
  // rather than measured. A step without byte figures stays at 0/0.
  record.copied = record.total;
  record.polled = false;
}

void conversion_only_copy_in_memory(bool only, const char* memory_copy) {
  std::lock_guard guard(record_mutex);
  if (!record.present) return;
  record.only_copy_in_memory = only;
  if (memory_copy != nullptr) record.memory_copy = memory_copy;
}

void conversion_failed(const char* error) {
  std::lock_guard guard(record_mutex);
  if (!record.present) return;
  // One last measurement fixes the figure where the copy stopped; afterwards the target is not
  // measured again.
  poll_copy(record);
  record.polled = false;
  // Failed before the disk was rewritten, or after it was complete again:
  // the disk itself tells what it holds.
  if (!record.only_copy_in_memory) return;
  record.failed = true;
  record.keep = true;
  record.failure = error != nullptr ? error : "";
  record.end = steady::now();
}

void conversion_succeeded() {
  std::lock_guard guard(record_mutex);
  if (!record.present) return;
  record.succeeded = true;
  record.keep = true;
  record.only_copy_in_memory = false;
}

bool conversion_lost_disk() {
  std::lock_guard guard(record_mutex);
  // `failed` alone is enough, because conversion_failed sets it only while the copy in memory is
  // the only complete one.
  return record.present && record.failed;
}

backup_watch::backup_watch(bool encrypted) {
  std::lock_guard guard(record_mutex);
  backup.present = true;
  backup.encrypted = encrypted;
}

// The layout flag may stay stale, as it is read only while `present` is set.
backup_watch::~backup_watch() {
  std::lock_guard guard(record_mutex);
  backup.present = false;
}

json_holder conversion_status_answer() {
  std::lock_guard guard(record_mutex);
  // A conversion's record, running or kept, takes precedence over a backup.
  if (!record.present && backup.present) {
    json_holder answer(json_object());
    json_object_set_new(answer.get(), "encrypted", json_boolean(backup.encrypted));
    // Nothing starts while the backup holds the disk.
    json_object_set_new(answer.get(), "can-encrypt",
                        backup.encrypted ? json_null() : json_false());
    json_holder messages(json_array());
    json_array_append_new(messages.get(), json_string(backup_running_message));
    json_object_set_new(answer.get(), "messages", messages.release());
    return answer;
  }
  if (!record.present) return nullptr;
  // A status request therefore writes to the record as well, which is why it needs the lock and
  // not just a snapshot.
  poll_copy(record);
  conversion_record& r = record;
  // "encrypted" is what the disk is known to be without looking at it: the
  // state the conversion started from, and after a success the one it
  // reached. No encryption can start while a conversion is shown.
  bool encrypted = is_restore(r.operation)
                       ? r.succeeded && r.operation == conversion_operation::restore_encrypted
                       : r.operation == conversion_operation::finish_encryption ||
                             (r.operation == conversion_operation::decrypt) != r.succeeded;
  // A failure freezes the time at `end`; otherwise it runs on, also after a success. Fractions are
  // cut off, so 59.9 seconds show as 59.
  long elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                     (r.failed ? r.end : steady::now()) - r.start)
                     .count();

  json_holder conversion(json_object());
  // Borrowed: `conversion` owns the object until release() hands it to the answer, and the _new
  // setters take over the values passed to them.
  json_t* c = conversion.get();
  json_object_set_new(c, "operation", json_string(operation_name(r.operation)));
  json_object_set_new(c, "step", json_string(r.step.c_str()));
  json_object_set_new(c, "step-number", json_integer(static_cast<json_int_t>(r.step_number)));
  json_object_set_new(c, "steps", json_integer(static_cast<json_int_t>(r.steps)));
  json_object_set_new(c, "copied-bytes", json_integer(static_cast<json_int_t>(r.copied)));
  json_object_set_new(c, "total-bytes", json_integer(static_cast<json_int_t>(r.total)));
  json_object_set_new(c, "elapsed-seconds", json_integer(elapsed));
  json_holder begun(json_array());
  for (const step_begun& step : r.begun) {
    json_t* entry = json_object();
    json_object_set_new(entry, "step-number", json_integer(static_cast<json_int_t>(step.number)));
    json_object_set_new(entry, "step", json_string(step.text.c_str()));
    // Milliseconds are enough, and keep the answer short.
    json_object_set_new(entry, "began-seconds", json_real(static_cast<double>(
                                                    std::llround(step.seconds * 1000)) / 1000));
    json_array_append_new(begun.get(), entry);
  }
  json_object_set_new(c, "steps-begun", begun.release());
  if (r.failed) {
    json_object_set_new(c, "failed", json_string(r.failure.c_str()));
    json_object_set_new(c, "copy-in-memory", json_string(r.memory_copy.c_str()));
  }

  json_holder messages(json_array());
  json_array_append_new(messages.get(), json_string(status_message(r).c_str()));
  json_holder answer(json_object());
  // A decryption shows true until it succeeds, then false; an encryption the reverse. A restore
  // shows true only after restore_encrypted has succeeded, and finish_encryption shows true
  // throughout.
  json_object_set_new(answer.get(), "encrypted", json_boolean(encrypted));
  json_object_set_new(answer.get(), "can-encrypt", encrypted ? json_null() : json_false());
  json_object_set_new(answer.get(), "messages", messages.release());
  json_object_set_new(answer.get(), "conversion", conversion.release());
  return answer;
}
