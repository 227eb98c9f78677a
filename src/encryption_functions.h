// The LUKS1 container operations and the start-up notification. Callers
// hold the disk (auxiliary/disk_lock.h) around every call.
//
// Results: 0 success; 1 the device path does not exist; -1 a passphrase
// that opens no key slot (and, from encryption_lock, a name that is not an
// active container); any other negative value is libcryptsetup's own code.
#pragma once

#include <libcryptsetup.h>

#include "c_holder.h"

using crypt_holder = c_holder<crypt_device, crypt_free>;

// Opens a context on the LUKS1 container at `path` into `cd`. On any result
// but 0, `cd` is left empty. `debug` switches on the library failure lines;
// a missing path is always logged.
int container_initialise(crypt_holder& cd, const char* path, bool debug);

// container_initialise on config.data_partition_device, with its lines on.
int open_data_container(crypt_holder& cd);

// Whether `path` holds a LUKS1 container; only a missing path is logged.
bool is_encrypted_device(const char* path);

// Activates the container at `path` as `device_name`, trying every slot.
int encryption_unlock(const char* path, const char* device_name, const char* password);

// Deactivates the container active as `device_name`; one still in use
// (busy) is refused with -1.
int encryption_lock(const char* device_name);

// Formats `path` as a new LUKS1 container (aes, xts-plain64, 32-byte volume
// key, sha1) with `password` in a free slot. Leaves it inactive.
int create_encrypted_device(const char* path, const char* password);

// At start-up, before the server exists: runs config.notify_command (even
// the empty one) when the data partition holds a LUKS1 container.
void notify_if_encrypted();

// The number of key slots of a LUKS1 container (8), or negative.
inline int luks1_keyslot_max() { return crypt_keyslot_max(CRYPT_LUKS1); }

inline bool keyslot_is_active(crypt_keyslot_info state) {
  return state == CRYPT_SLOT_ACTIVE || state == CRYPT_SLOT_ACTIVE_LAST;
}
