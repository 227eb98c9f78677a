/*
 * Opens, unlocks, locks and formats LUKS1 containers through libcryptsetup, and runs a configured
 * command at start-up if the data partition holds one. Each operation works on a context in a
 * local or caller-supplied crypt_holder, which frees it. Unlocking and probing go through
 * container_initialise, which needs an existing LUKS1 header; locking starts from the active
 * mapping's name, and formatting from a bare context, since no header need exist yet.
 */
#include "encryption_functions.h"

#include <yder.h>

#include <cstdlib>
#include <cstring>

#include "auxiliary/disk.h"
#include "auxiliary/disk_lock.h"
#include "runtime-config.h"

namespace {

// A new context from crypt_init or crypt_init_by_name, owned by `cd`.
int new_context(crypt_holder& cd, int (*init)(crypt_device**, const char*), const char* what) {
  crypt_device* opened = nullptr;
  int r = init(&opened, what);
  cd.reset(opened);
  return r;
}

}  // namespace

int container_initialise(crypt_holder& cd, const char* path, bool debug) {
  if (!path_exists(path)) {
    y_log_message(Y_LOG_LEVEL_ERROR, "device does not exist: %s.", path);
    return 1;
  }
  int r = new_context(cd, crypt_init, path);
  if (r < 0) {
    if (debug) y_log_message(Y_LOG_LEVEL_ERROR, "crypt_init() failed for '%s', status: %d.", path, r);
    cd.reset();
    return r;
  }
  r = crypt_load(cd.get(), CRYPT_LUKS1, nullptr);
  if (r < 0) {
    if (debug) {
      // The device name is read from the context, so this has to come before the reset.
      y_log_message(Y_LOG_LEVEL_ERROR, "crypt_load() failed on device %s.",
                    crypt_get_device_name(cd.get()));
    }
    cd.reset();
    return r;
  }
  return 0;
}

int open_data_container(crypt_holder& cd) {
  return container_initialise(cd, config.data_partition_device.c_str(), true);
}

// A missing path, a failed open and a header that does not load as LUKS1 all give false.
bool is_encrypted_device(const char* path) {
  crypt_holder cd;
  return container_initialise(cd, path, false) == 0;
}

int encryption_unlock(const char* path, const char* device_name, const char* password) {
  crypt_holder cd;
  int r = container_initialise(cd, path, true);
  // A missing path gives 1, so a test for negative values alone would go on with an empty context.
  if (r != 0) return r;
  // On success the library returns the number of the slot that opened, so slot 3 gives r == 3;
  // only negative values are failures, and the function ends with a plain 0.
  r = crypt_activate_by_passphrase(cd.get(), device_name, CRYPT_ANY_SLOT, password,
                                   strlen(password), 0);
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Device %s activation failed.", device_name);
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "LUKS device %s/%s is active.", crypt_get_dir(), device_name);
  y_log_message(Y_LOG_LEVEL_DEBUG, "\tcipher used: %s", crypt_get_cipher(cd.get()));
  y_log_message(Y_LOG_LEVEL_DEBUG, "\tcipher mode: %s", crypt_get_cipher_mode(cd.get()));
  y_log_message(Y_LOG_LEVEL_DEBUG, "\tdevice UUID: %s", crypt_get_uuid(cd.get()));
  return 0;
}

int encryption_lock(const char* device_name) {
  crypt_holder cd;
  int r = new_context(cd, crypt_init_by_name, device_name);
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "crypt_init_by_name() failed for %s.", device_name);
    return r;
  }
  // A mapping in use reports CRYPT_BUSY, not CRYPT_ACTIVE, so it is refused here too.
  if (crypt_status(cd.get(), device_name) != CRYPT_ACTIVE) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Cannot deactivate device %s: it is not active.", device_name);
    return -1;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "Device %s is still active.", device_name);
  r = crypt_deactivate(cd.get(), device_name);
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "crypt_deactivate() failed.");
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "Device %s is now deactivated.", device_name);
  return 0;
}

int create_encrypted_device(const char* path, const char* password) {
  crypt_holder cd;
  int r = new_context(cd, crypt_init, path);
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "crypt_init() failed for %s.", path);
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "Context is attached to block device %s.",
                crypt_get_device_name(cd.get()));
  struct crypt_params_luks1 params{};
  params.hash = "sha1";
  params.data_alignment = 0;
  params.data_device = nullptr;
  // With null for UUID and volume key the library generates both. XTS splits the 32 bytes into two
  // 16-byte AES keys.
  r = crypt_format(cd.get(), CRYPT_LUKS1, "aes", "xts-plain64", nullptr, nullptr, 32, &params);
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "crypt_format() failed on device %s",
                  crypt_get_device_name(cd.get()));
    return r;
  }
  // The null volume key means the one crypt_format left in this context, so both calls must share
  // `cd`.
  r = crypt_keyslot_add_by_volume_key(cd.get(), CRYPT_ANY_SLOT, nullptr, 0, password,
                                      strlen(password));
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Adding keyslot failed.");
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "The first keyslot is initialized.");
  return 0;
}

void notify_if_encrypted() {
  const char* data = config.data_partition_device.c_str();
  {
    // The inner block ends the life of `disk` before the command runs.
    disk_hold disk = hold_disk(disk_use::short_operation);
    if (!path_exists(data) || !is_encrypted_device(data)) return;
  }
  int ignored = system(config.notify_command.c_str());
  (void)ignored;
}
