// What a running conversion (encryption or decryption in place) is doing,
// for the status answer. It is kept apart from the disk lock: a status
// request during a conversion is answered from here at once, without
// waiting for the disk or touching it.
//
// The conversion's own thread writes the record (the handler through
// conversion_watch, run_workflow per step, a step through
// conversion_report_bytes); request threads read it. One mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_holder.h"

// finish_encryption: the overwrite that an interrupted encryption left,
// run by the unlock before the boot goes on ("operation" "encrypt"; the
// disk is encrypted throughout).
// restore_plain, restore_encrypted: an archive written back onto the disk,
// which ends plain or encrypted ("operation" "restore").
enum class conversion_operation { encrypt, decrypt, finish_encryption, restore_plain, restore_encrypted };

// Marks a conversion as running from its construction to the end of the
// handler, with `steps` steps in all (numbered from 1; 0 is the checks
// before the first). At the end the record is cleared, unless the
// conversion succeeded (the machine restarts) or failed while the
// in-memory copy was the only complete one: those stay visible until the
// service ends.
struct conversion_watch {
  conversion_watch(conversion_operation operation, size_t steps);
  ~conversion_watch();
  conversion_watch(const conversion_watch&) = delete;
  conversion_watch& operator=(const conversion_watch&) = delete;
};

// A backup reads the disk from its construction to its end. It changes
// nothing that the status reports, so while no conversion is shown the
// status is told from here, at once, without waiting for the disk that the
// backup holds for as long as its reader takes. `encrypted`: the layout the
// backup found.
struct backup_watch {
  explicit backup_watch(bool encrypted);
  ~backup_watch();
  backup_watch(const backup_watch&) = delete;
  backup_watch& operator=(const backup_watch&) = delete;
};

// The status message while a backup runs.
inline constexpr const char* backup_running_message =
    "a backup of the disk is running; nothing can change the disk until it ends";

// A copy whose progress is polled: the bytes the filesystem holding
// `target` has gained since the step began, against the used bytes of the
// filesystem at `source`. Independent of the copying tool. `source`
// nullptr is the copy back out of memory: it is measured by the tree that
// the copy into memory started from, and once it has succeeded the disk
// holds a complete copy again.
struct copy_watch {
  const char* source = nullptr;
  const char* target = nullptr;
};

// The next step begins: its number is one more than the last one's, its
// byte figures are 0/0, or polled from `copy`. No conversion: nothing.
void conversion_step(const std::string& text, const copy_watch* copy = nullptr);

// The running step's own byte progress, for a step that is no polled copy
// (e.g. one that writes a known number of bytes). Shown as given, except
// that it never goes backwards within a step and never passes `total`.
void conversion_report_bytes(uint64_t done, uint64_t total);

// The used bytes of the tree in memory, for a copy into it that is not
// polled (a restore's archive unpacked): what the copy back is measured by.
void conversion_tree_bytes(uint64_t bytes);

// The running step succeeded; a copy shows all its bytes copied.
void conversion_step_succeeded();

// From here on (true) the disk no longer holds a complete copy of the
// files and the in-memory copy at `memory_copy` is the only one, until
// it is written back (false).
void conversion_only_copy_in_memory(bool only, const char* memory_copy = nullptr);

// The running step failed with the answer's `error` text.
void conversion_failed(const char* error);

// The conversion succeeded; the record stays until the machine restarts.
void conversion_succeeded();

// Whether a conversion failed while the in-memory copy was the only
// complete one. No other conversion may start then: it would copy into that
// copy, or clear what the status tells of it.
bool conversion_lost_disk();

// The error text of a conversion refused for that.
inline constexpr const char* conversion_lost_disk_message =
    "an earlier conversion failed and left the only complete copy of the files in memory; "
    "nothing was started";

// The whole status answer while a conversion runs or stays visible
// ("encrypted", "can-encrypt", "messages", "conversion"), or while a backup
// runs (without "conversion"); empty when there is neither.
json_holder conversion_status_answer();
