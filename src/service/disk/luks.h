// The LUKS1 container operations, the key slot operations and the start-up
// notification. Callers hold the disk (disk/disk_lock.h) around every
// call.
//
// Results are 0 or a negative errno: libcryptsetup's own codes pass through
// unchanged (a passphrase that opens no key slot is its -EPERM), and the
// operations add -ENOENT for a device path that does not exist and -ENXIO
// for a name that is not an active container. Callers test these names,
// never the numbers.
//
// The operations log nothing above DEBUG. What failed comes back as a
// container_failure; the caller that decides the answer logs it, once.
#pragma once

#include <libcryptsetup.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/c_holder.h"

using crypt_holder = c_holder<crypt_device, crypt_free>;

// What a container operation could not do: the ERROR line that names the
// library call and the device, in the words the log has always used.
struct container_failure {
  std::string line;  // empty: nothing failed
};

// Writes the failure line at ERROR; nothing when there is none.
void log_failure(const container_failure& failure);

// A passphrase that opens no key slot.
inline bool wrong_passphrase(int r) { return r == -EPERM; }

// The number the log lines have always shown for a result of
// container_initialise, encryption_unlock or encryption_lock: 1 for a
// missing device and -1 for a name that is not active (from before these
// had names); every other result as it is. Operators and their scripts read
// these lines ("encryption_unlock failed with status 1"), so the numbers
// stay. libcryptsetup does not report these operations' failures with
// either code (-ENOENT is its answer for an inactive key slot, which only
// the key slot calls meet, and those log their results as they are).
inline int status_as_logged(int r) {
  if (r == -ENOENT) return 1;
  if (r == -ENXIO) return -1;
  return r;
}

// Opens a context on the LUKS1 container at `path` into `cd`. On any result
// but 0, `cd` is left empty and `failure` says what failed.
int container_initialise(crypt_holder& cd, const char* path, container_failure& failure);

// container_initialise on config.data_partition_device.
int open_data_container(crypt_holder& cd, container_failure& failure);

// Whether `path` holds a LUKS1 container. A device without one is an
// answer, not a failure: only a missing path is logged.
bool is_encrypted_device(const char* path);

// Activates the container at `path` as `device_name`, trying every slot.
int encryption_unlock(const char* path, const char* device_name, const char* password,
                      container_failure& failure);

// Deactivates the container active as `device_name`. One in use (busy) is
// waited for up to `busy_wait`: udev probes a device-mapper device each
// time a writer closes it, and a conversion whose data is already on the
// disk must not fail for that moment. One still in use after it counts as
// not active: -ENXIO.
inline constexpr std::chrono::milliseconds busy_wait{10000};
int encryption_lock(const char* device_name, container_failure& failure);

// The cost of a new key slot's PBKDF2, which every guess at its passphrase
// pays: the iterations this machine runs in keyslot_iteration_ms, measured
// when the slot is made, but never fewer than keyslot_least_iterations.
// The machine that encrypts may be far slower than an attacker's (a small
// virtual machine measured 89,406); the library's own floor is 1,000.
inline constexpr uint32_t keyslot_iteration_ms = 2000;
inline constexpr uint32_t keyslot_least_iterations = 1000000;
uint32_t keyslot_iterations(uint32_t benchmarked);

// Sets the PBKDF2 of the next key slot that `cd` (formatted or loaded)
// makes: its header's hash, keyslot_iterations of this machine's benchmark.
// 0, or the library's negative errno.
int set_keyslot_pbkdf(crypt_device* cd);

// What vessmark formats every container with. A container with any other
// cipher is not vessmark's: with cipher_null, for one, every passphrase
// opens it, and the operator's would boot someone else's root.
inline constexpr const char* container_cipher = "aes";
inline constexpr const char* container_cipher_mode = "xts-plain64";
inline constexpr int container_key_bytes = 32;
inline constexpr const char* container_hash = "sha1";

// What names a LUKS1 container for as long as it lives: its header before
// the key slots (cipher, hash, payload offset, the volume key's size,
// digest, salt and iterations, the UUID). Adding, changing and removing
// passphrases rewrites only the key slots, so its pin stays; a new
// encryption makes a new one.
struct container_identity {
  std::string cipher, cipher_mode, uuid;
  uint32_t key_bytes = 0;
  // "UUID:DIGEST": the UUID, and the SHA-256 of those header bytes in hex.
  std::string pin;
};

// Reads the LUKS1 header at `path` itself, past any library. 0; -ENOENT or
// the open's errno; -EIO when it is shorter than a header; -EINVAL when
// it holds no LUKS1 header.
int read_container_identity(const char* path, container_identity& identity);

// Whether the header holds the cipher vessmark makes.
bool vessmark_cipher(const container_identity& identity);

// "aes-xts-plain64 with a 32-byte key", for the refusals.
std::string cipher_text(const std::string& cipher, const std::string& mode, uint32_t key_bytes);

// After an unlock: whether the container active as `device_name` is the
// one the header at `path` describes, with vessmark's cipher, and, when
// `pin` is not empty, the one it pins (the header read again, so that a
// device swapped during the unlock is seen). 0, or -EINVAL with `failure`
// saying what differs (-ENXIO: not active).
int check_opened_container(const char* device_name, const char* path, const std::string& pin,
                           container_failure& failure);

// Formats `path` as a new LUKS1 container (aes, xts-plain64, 32-byte volume
// key, sha1) with `password` in a free slot. Leaves it inactive.
int create_encrypted_device(const char* path, const char* password, container_failure& failure);

// A container operation as the action of a workflow step: logs its failure
// line and returns the result as the step's "return code %d" has always
// shown it.
inline int step_result(int r, const container_failure& failure) {
  log_failure(failure);
  return status_as_logged(r);
}

// At start-up, before the server exists: runs config.notify_command (even
// the empty one) when the data partition holds a LUKS1 container.
void notify_if_encrypted();

// The number of key slots of a LUKS1 container (8), or negative.
inline int luks1_keyslot_max() { return crypt_keyslot_max(CRYPT_LUKS1); }

inline bool keyslot_is_active(crypt_keyslot_info state) {
  return state == CRYPT_SLOT_ACTIVE || state == CRYPT_SLOT_ACTIVE_LAST;
}

// Whether no slot of `cd` but `keyslot` is active, into `only_active`.
// Returns 0, or -EINVAL when the slot count is unavailable or a slot's
// state is invalid; `failure` then holds the text that says which.
int keyslot_only_active(crypt_device* cd, int keyslot, bool& only_active,
                        container_failure& failure);

// Whether `password` opens an active slot of `cd` other than `keyslot`, one
// that stays when `keyslot` goes: 0, -EPERM (wrong_passphrase) when it
// opens none of them, or the library's negative errno. Each slot tried
// costs its PBKDF2, about two seconds.
int passphrase_opens_other_slot(crypt_device* cd, int keyslot, const char* password);
// One attempt of destroy_active_keyslots: crypt_keyslot_destroy's result.
struct keyslot_destruction {
  int slot;
  int r;
};

// Destroys every active key slot of `cd`, in slot order, going on after a
// slot that cannot be destroyed; returns every attempt.
std::vector<keyslot_destruction> destroy_active_keyslots(crypt_device* cd);
