/*
 * Works on LUKS1 containers through libcryptsetup: creating, opening, checking and closing them,
 * and testing or destroying their key slots. Work on an existing container starts with
 * container_initialise, which leaves a loaded context in a crypt_holder; the key slot functions
 * take such a context from their caller. The identity and its pin are read straight from the
 * header bytes, without the library, so they can be compared with what the library has opened.
 * Failures come back as negative codes, with a sentence in container_failure where the function
 * takes one, and it is left to the caller to log or show it. Only notify_if_encrypted takes the
 * disk itself; the other functions rely on a caller that holds it.
 */
#include "service/disk/luks.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/backup_archive.h"  // archive_digest_hex
#include "service/config.h"
#include "service/disk/disk_lock.h"
#include "service/disk/mounts.h"

namespace {

// A new context from crypt_init or crypt_init_by_name, owned by `cd`.
int new_context(crypt_holder& cd, int (*init)(crypt_device**, const char*), const char* what) {
  // `cd` is reset whatever the result, so a failed call leaves it empty and not with the context
  // it had before.
  crypt_device* opened = nullptr;
  int r = init(&opened, what);
  cd.reset(opened);
  return r;
}

// The attribute has the compiler check the arguments against the format. If vasprintf fails, the
// line stays as it was and `formed` is not touched, as its value is then undefined.
__attribute__((format(printf, 2, 3))) void set_failure(container_failure& failure,
                                                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* formed = nullptr;
  if (vasprintf(&formed, format, args) >= 0) {
    text_holder line(formed);
    failure.line = line.get();
  }
  va_end(args);
}

// The LUKS1 header on disk (cryptsetup's LUKS1 on-disk format): its fields
// before the key slots, and the magic and version it starts with.
constexpr size_t luks1_fields_bytes = 208;
constexpr char luks1_magic_version[8] = {'L', 'U', 'K', 'S', '\xba', '\xbe', '\0', '\1'};
// The offsets are in bytes from the start of the header. The uuid field ends at 168 + 40 = 208,
// which is exactly where the part that is read ends.
constexpr size_t cipher_name_at = 8, cipher_mode_at = 40, key_bytes_at = 108, uuid_at = 168;
constexpr size_t name_field_bytes = 32, uuid_field_bytes = 40;

// A field filled to its last byte has no terminating NUL, so the length is bounded by the field's
// size.
std::string header_text(const unsigned char* header, size_t at, size_t length) {
  const char* field = reinterpret_cast<const char*>(header + at);
  return std::string(field, strnlen(field, length));
}

}  // namespace

int read_container_identity(const char* path, container_identity& identity) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -errno;
  unsigned char header[luks1_fields_bytes];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t r = pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    // A device or file of fewer than 208 bytes ends here and is told apart from a full header of
    // another format, which gives -EINVAL below.
    if (r == 0) return -EIO;
    got += static_cast<size_t>(r);
  }
  if (memcmp(header, luks1_magic_version, sizeof luks1_magic_version) != 0) return -EINVAL;
  identity.cipher = header_text(header, cipher_name_at, name_field_bytes);
  identity.cipher_mode = header_text(header, cipher_mode_at, name_field_bytes);
  identity.uuid = header_text(header, uuid_at, uuid_field_bytes);
  // Stored big-endian: the bytes 00 00 00 20 mean a 32-byte key.
  identity.key_bytes = uint32_t{header[key_bytes_at]} << 24 | uint32_t{header[key_bytes_at + 1]} << 16 |
                       uint32_t{header[key_bytes_at + 2]} << 8 | header[key_bytes_at + 3];
  struct sha256_ctx digest;
  sha256_init(&digest);
  sha256_update(&digest, sizeof header, header);
  // The digest covers the 208 bytes before the key slots. Adding or changing a passphrase
  // therefore keeps the pin, while a new format, with its new uuid and salt, changes it.
  identity.pin = identity.uuid + ":" + archive_digest_hex(digest);
  return 0;
}

bool vessmark_cipher(const container_identity& identity) {
  return identity.cipher == container_cipher && identity.cipher_mode == container_cipher_mode &&
         identity.key_bytes == container_key_bytes;
}

std::string cipher_text(const std::string& cipher, const std::string& mode, uint32_t key_bytes) {
  return cipher + "-" + mode + " with a " + std::to_string(key_bytes) + "-byte key";
}

// Compares three things after an unlock: the cipher of the active mapping, the header that stands
// at `path` now, and the pin if there is one. Reading the header again shows whether the device
// still holds the container that was opened.
int check_opened_container(const char* device_name, const char* path, const std::string& pin,
                           container_failure& failure) {
  crypt_holder cd;
  if (new_context(cd, crypt_init_by_name, device_name) < 0 ||
      crypt_status(cd.get(), device_name) != CRYPT_ACTIVE) {
    set_failure(failure, "the opened container %s is not active", device_name);
    return -ENXIO;
  }
  const char* cipher = crypt_get_cipher(cd.get());
  const char* mode = crypt_get_cipher_mode(cd.get());
  const char* uuid = crypt_get_uuid(cd.get());
  int key_bytes = crypt_get_volume_key_size(cd.get());
  // The library may return null for the cipher or the mode, and strcmp must not be given that.
  if (cipher == nullptr || mode == nullptr || strcmp(cipher, container_cipher) != 0 ||
      strcmp(mode, container_cipher_mode) != 0 || key_bytes != container_key_bytes) {
    set_failure(failure, "the opened container uses %s, not the cipher vessmark makes (%s)",
                cipher_text(cipher ? cipher : "?", mode ? mode : "?",
                            static_cast<uint32_t>(std::max(key_bytes, 0))).c_str(),
                cipher_text(container_cipher, container_cipher_mode, container_key_bytes).c_str());
    return -EINVAL;
  }
  container_identity now;
  int r = read_container_identity(path, now);
  if (r != 0) {
    set_failure(failure, "the header of %s cannot be read again after the unlock: %s", path,
                strerror(-r));
    return -EINVAL;
  }
  // `uuid` points into the context, so `cd` has to live until this comparison is done.
  if (uuid == nullptr || now.uuid != uuid) {
    set_failure(failure, "the opened container is not the one whose header %s holds now", path);
    return -EINVAL;
  }
  // An equal uuid does not settle it, since the pin also covers the header's other fields; without
  // a configured pin the uuid is all that is compared.
  if (!pin.empty() && now.pin != pin) {
    set_failure(failure, "the container on %s is no longer the one vessmark.container pins", path);
    return -EINVAL;
  }
  return 0;
}

void log_failure(const container_failure& failure) {
  // The line is passed as an argument and not as the format, so a percent sign in it is printed as
  // it is.
  if (!failure.line.empty()) y_log_message(Y_LOG_LEVEL_ERROR, "%s", failure.line.c_str());
}

// On success `cd` holds a context with the header loaded; on failure it is empty.
int container_initialise(crypt_holder& cd, const char* path, container_failure& failure) {
  // Checked first so that a missing device gives -ENOENT, which is_encrypted_device tells apart
  // from a device without a container.
  if (!path_exists(path)) {
    set_failure(failure, "device does not exist: %s.", path);
    return -ENOENT;
  }
  int r = new_context(cd, crypt_init, path);
  if (r < 0) {
    set_failure(failure, "crypt_init() failed for '%s', status: %d.", path, r);
    cd.reset();
    return r;
  }
  // The type is named, so a LUKS2 container fails to load here as well.
  r = crypt_load(cd.get(), CRYPT_LUKS1, nullptr);
  if (r < 0) {
    // The message has to be formed before the reset, because the device name belongs to the
    // context.
    set_failure(failure, "crypt_load() failed on device %s.", crypt_get_device_name(cd.get()));
    cd.reset();
    return r;
  }
  return 0;
}

int open_data_container(crypt_holder& cd, container_failure& failure) {
  return container_initialise(cd, config.data_partition_device.c_str(), failure);
}

bool is_encrypted_device(const char* path) {
  crypt_holder cd;
  container_failure failure;
  int r = container_initialise(cd, path, failure);
  // A device without a LUKS1 header is an ordinary answer to this question and is not logged; a
  // missing device is.
  if (r == -ENOENT) log_failure(failure);
  return r == 0;
}

int encryption_unlock(const char* path, const char* device_name, const char* password,
                      container_failure& failure) {
  crypt_holder cd;
  int r = container_initialise(cd, path, failure);
  if (r != 0) return r;
  // Tries the active slots until one opens. Success is the number of that slot, zero or more,
  // which is why only a negative value is a failure and the function itself returns 0.
  r = crypt_activate_by_passphrase(cd.get(), device_name, CRYPT_ANY_SLOT, password,
                                   strlen(password), 0);
  if (r < 0) {
    set_failure(failure, "Device %s activation failed.", device_name);
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "LUKS device %s/%s is active.", crypt_get_dir(), device_name);
  y_log_message(Y_LOG_LEVEL_DEBUG, "\tcipher used: %s", crypt_get_cipher(cd.get()));
  y_log_message(Y_LOG_LEVEL_DEBUG, "\tcipher mode: %s", crypt_get_cipher_mode(cd.get()));
  y_log_message(Y_LOG_LEVEL_DEBUG, "\tdevice UUID: %s", crypt_get_uuid(cd.get()));
  return 0;
}

int encryption_lock(const char* device_name, container_failure& failure) {
  crypt_holder cd;
  int r = new_context(cd, crypt_init_by_name, device_name);
  if (r < 0) {
    set_failure(failure, "crypt_init_by_name() failed for %s.", device_name);
    return r;
  }
  // One deadline covers both the waiting and the repeated removals, so a device that keeps being
  // opened again cannot hold the caller for longer than busy_wait.
  const auto give_up = std::chrono::steady_clock::now() + busy_wait;
  crypt_status_info status = crypt_status(cd.get(), device_name);
  if (status == CRYPT_BUSY) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "Device %s is in use; waiting for it to be released.",
                  device_name);
  }
  for (;;) {
    while (status == CRYPT_BUSY && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = crypt_status(cd.get(), device_name);
    }
    if (status != CRYPT_ACTIVE) {
      set_failure(failure, "Cannot deactivate device %s: it is not active.", device_name);
      return -ENXIO;
    }
    y_log_message(Y_LOG_LEVEL_DEBUG, "Device %s is still active.", device_name);
    r = crypt_deactivate(cd.get(), device_name);
    // Opened again between the look and the removal.
    if (r != -EBUSY || std::chrono::steady_clock::now() >= give_up) break;
    // Set by hand so that the inner loop sleeps 50 ms and looks at the device again before the
    // next attempt.
    status = CRYPT_BUSY;
  }
  if (r < 0) {
    set_failure(failure, "crypt_deactivate() failed.");
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "Device %s is now deactivated.", device_name);
  return 0;
}

// On a slow machine the benchmark may suggest very few iterations; the floor then applies, while
// any higher figure is kept as measured.
uint32_t keyslot_iterations(uint32_t benchmarked) {
  return std::max(benchmarked, keyslot_least_iterations);
}

// Needs a context that has been formatted or loaded, since the hash and the volume key size come
// from it. The setting stays in that context and applies to key slots added through it afterwards.
int set_keyslot_pbkdf(crypt_device* cd) {
  const crypt_pbkdf_type* current = crypt_get_pbkdf_type(cd);
  if (current == nullptr || current->hash == nullptr) return -EINVAL;
  crypt_pbkdf_type pbkdf{};
  pbkdf.type = CRYPT_KDF_PBKDF2;
  pbkdf.hash = current->hash;  // a LUKS1 key slot takes its header's
  pbkdf.time_ms = keyslot_iteration_ms;
  // The benchmark's own passphrase and salt: only its speed counts.
  static constexpr char passphrase[] = "benchmark", salt[] = "0123456789abcdef0123456789abcdef";
  // Fills in pbkdf.iterations with the count that takes about keyslot_iteration_ms on this
  // machine. The lengths leave out the terminating NUL.
  int r = crypt_benchmark_pbkdf(cd, &pbkdf, passphrase, sizeof passphrase - 1, salt,
                                sizeof salt - 1, crypt_get_volume_key_size(cd), nullptr, nullptr);
  if (r < 0) return r;
  pbkdf.iterations = keyslot_iterations(pbkdf.iterations);
  // Without this flag the library would measure again when a slot is added, and the floor applied
  // above would be lost.
  pbkdf.flags = CRYPT_PBKDF_NO_BENCHMARK;
  return crypt_set_pbkdf_type(cd, &pbkdf);
}

int create_encrypted_device(const char* path, const char* password, container_failure& failure) {
  crypt_holder cd;
  int r = new_context(cd, crypt_init, path);
  if (r < 0) {
    set_failure(failure, "crypt_init() failed for %s.", path);
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "Context is attached to block device %s.",
                crypt_get_device_name(cd.get()));
  struct crypt_params_luks1 params{};
  params.hash = container_hash;
  params.data_alignment = 0;
  params.data_device = nullptr;
  // The null uuid and volume key make the library generate both. From here on the header on the
  // device is the new one, so a failure in a later step leaves a container that no passphrase
  // opens.
  r = crypt_format(cd.get(), CRYPT_LUKS1, container_cipher, container_cipher_mode, nullptr, nullptr,
                   container_key_bytes, &params);
  if (r < 0) {
    set_failure(failure, "crypt_format() failed on device %s", crypt_get_device_name(cd.get()));
    return r;
  }
  // Has to stand between the format, which gives the context its hash, and the adding of the slot,
  // which uses the iterations.
  r = set_keyslot_pbkdf(cd.get());
  if (r < 0) {
    set_failure(failure, "Setting the key slot's PBKDF2 failed.");
    return r;
  }
  // A null volume key means the one that crypt_format left in this context, so the slot must be
  // added through the same `cd`.
  r = crypt_keyslot_add_by_volume_key(cd.get(), CRYPT_ANY_SLOT, nullptr, 0, password,
                                      strlen(password));
  if (r < 0) {
    set_failure(failure, "Adding keyslot failed.");
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "The first keyslot is initialized.");
  return 0;
}

// Only the other slots are judged: the answer is also true when `keyslot` itself is inactive. With
// slots 0 and 3 active, asking for 3 gives false at slot 0. On an error `only_active` is not set,
// so the return value has to be checked first.
int keyslot_only_active(crypt_device* cd, int keyslot, bool& only_active,
                        container_failure& failure) {
  int keyslot_max = luks1_keyslot_max();
  if (keyslot_max < 0) {
    set_failure(failure, "crypt_keyslot_max failed");
    return -EINVAL;
  }
  for (int i = 0; i < keyslot_max; ++i) {
    crypt_keyslot_info state = crypt_keyslot_status(cd, i);
    if (state == CRYPT_SLOT_INVALID) {
      set_failure(failure, "crypt_keyslot_info: invalid keyslot %d", i);
      return -EINVAL;
    }
    if (i == keyslot) continue;
    if (keyslot_is_active(state)) {
      only_active = false;
      return 0;
    }
  }
  only_active = true;
  return 0;
}

// Returns 0 when another active slot takes the passphrase, -EPERM when none does, and the
// library's own error otherwise. Each active slot tried costs a full PBKDF2 run, so this can take
// seconds.
int passphrase_opens_other_slot(crypt_device* cd, int keyslot, const char* password) {
  int keyslot_max = luks1_keyslot_max();
  for (int i = 0; i < keyslot_max; ++i) {
    if (i == keyslot || !keyslot_is_active(crypt_keyslot_status(cd, i))) continue;
    // No name: the library checks the passphrase and activates nothing.
    int r = crypt_activate_by_passphrase(cd, nullptr, i, password, strlen(password), 0);
    if (r >= 0) return 0;
    // Only a wrong passphrase moves on to the next slot; any other error stops the search, as it
    // says nothing about whether the passphrase fits.
    if (!wrong_passphrase(r)) return r;
  }
  return -EPERM;
}

std::vector<keyslot_destruction> destroy_active_keyslots(crypt_device* cd) {
  std::vector<keyslot_destruction> attempts;
  int keyslot_max = luks1_keyslot_max();
  for (int i = 0; i < keyslot_max; ++i) {
    if (!keyslot_is_active(crypt_keyslot_status(cd, i))) continue;
    // A failure does not end the loop, so as many slots as possible are destroyed. The caller has
    // to look at the result of each attempt; an empty list means that no slot was active.
    attempts.push_back({i, crypt_keyslot_destroy(cd, i)});
  }
  return attempts;
}

void notify_if_encrypted() {
  const char* data = config.data_partition_device.c_str();
  {
    disk_hold disk = hold_disk(disk_use::short_operation);
    if (!path_exists(data) || !is_encrypted_device(data)) return;
  }
  // system() waits for the command to end, however long that takes. It stands after the inner
  // block so that the disk is given back first and other requests do not wait for the command.
  int ignored = system(config.notify_command.c_str());
  (void)ignored;
}
