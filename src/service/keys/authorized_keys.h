// The initrd's authorized_keys file as a store of keys numbered by line.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "common/json_holder.h"
#include "common/shared_constants.h"  // the store's path, and the forced command of every key

// Results of the store operations. Named cases rather than an errno: the
// answer says which file failed (the store or its temporary file), which
// an errno alone does not tell.
enum class store_result {
  ok,
  unreadable,      // the store cannot be opened for reading
  tmp_unopenable,  // the temporary file cannot be opened
  write_failed,    // writing or replacing failed; store unchanged
  full,            // the result would pass the limits below; store unchanged
};

// The store lives in the initrd's memory, is copied to the info partition
// and is read line by line by dropbear at every login. A handful of keys
// is usual; 100 of the largest line the body limit lets through (an RSA key
// of 4096 bits with a long comment, about 1,070 bytes with the forced
// command) still fit in the bytes. A write that would pass either limit,
// and grow the store, is refused; deleting is always possible.
inline constexpr std::size_t max_stored_keys = 100;
inline constexpr std::size_t max_store_bytes = 128 * 1024;

// The limits as the answer's detail says them.
std::string store_limits_text();

// Serialises every read-modify-write of the store.
std::unique_lock<std::mutex> lock_authorized_keys();

// Puts the forced-command prefix in front of `ssh_key` unless it begins
// with it already.
void add_ssh_command(std::string& ssh_key_with_command, const char* ssh_key);

// Rewrites the store with line `id` (counted from 1) replaced by `ssh_key`,
// newlines left out; an empty `ssh_key` deletes the key and keeps its line.
store_result replace_ssh_key(int id, const char* ssh_key, const char* store = authorized_keys_path);

// Appends `key_line` as a line of its own, newlines left out.
store_result append_ssh_key(const char* key_line, const char* store = authorized_keys_path);

// The lines of the store as {"<line number>": "<line>"}, or empty when the
// store cannot be opened.
json_holder readAuthorizedKeysToJson(const char* store = authorized_keys_path);
