// What the service and the client agree on over HTTP: the endpoints, and
// the service's texts that the client tells apart. Both include this
// header, so that a change on one side is a change on the other.
#pragma once

#include <cstddef>

#include "common/shared_constants.h"  // max_request_body

// The endpoints, under api_prefix ("/vessmark/v0"); ":slot" and ":id" are
// the URL parameters.
inline constexpr const char* status_endpoint = "/encryption";
// The encrypted disk's pin for vessmark.container.
inline constexpr const char* container_endpoint = "/encryption/container";
inline constexpr const char* init_endpoint = "/encryption/init";
inline constexpr const char* remove_endpoint = "/encryption/remove";
inline constexpr const char* unlock_endpoint = "/encryption/unlock";
inline constexpr const char* selfdestruct_endpoint = "/encryption/selfdestruct";
// The backup streams its archive as the answer; the restore reads the one
// that the client left at restore_archive_path.
inline constexpr const char* backup_endpoint = "/encryption/backup";
inline constexpr const char* restore_endpoint = "/encryption/restore";
inline constexpr const char* key_slots_endpoint = "/encryption/keys";
inline constexpr const char* key_slot_endpoint = "/encryption/keys/:slot";
inline constexpr const char* ssh_keys_endpoint = "/ssh/keys";
inline constexpr const char* ssh_key_endpoint = "/ssh/keys/:id";

// The answer to a body over max_request_body bytes (413).
inline constexpr const char* body_too_large_message = "request body too large";
// The answer while another operation holds the disk (500).
inline constexpr const char* disk_busy_message = "another operation is in progress";

// The service's answers about passphrases, which the client puts in the
// operator's words.
inline constexpr const char* missing_password_message = "missing password";
inline constexpr const char* missing_new_password_message = "missing new password";
inline constexpr const char* change_failed_message = "error changing password";
inline constexpr const char* delete_failed_message = "error deleting encryption password";
inline constexpr const char* only_key_slot_message = "not deleting only active keyslot";
inline constexpr const char* container_open_failed_message =
    "initialising encrypted container failed";
inline constexpr const char* unlock_failed_message = "error during unlocking";
