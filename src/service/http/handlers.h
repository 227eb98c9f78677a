// The endpoint handlers; each answers with a status and returns 0.
#pragma once

#include <ulfius.h>

// The callback signature that ulfius expects, written once so that declarations and definitions
// cannot drift apart. Followed by a semicolon it declares a handler, followed by a body it defines
// one. The body uses the parameter names given here, and casts those it ignores to void.
#define VESSMARK_HANDLER(name) \
  int name(const struct _u_request* request, struct _u_response* response, void* user_data)

VESSMARK_HANDLER(callback_default);
VESSMARK_HANDLER(callback_encryption_get);
VESSMARK_HANDLER(callback_encryption_container_get);
VESSMARK_HANDLER(callback_encryption_init_post);
VESSMARK_HANDLER(callback_encryption_remove_post);
VESSMARK_HANDLER(callback_encryption_unlock_post);
VESSMARK_HANDLER(callback_encryption_selfdestruct_post);
VESSMARK_HANDLER(callback_encryption_backup_post);
VESSMARK_HANDLER(callback_encryption_restore_get);
VESSMARK_HANDLER(callback_encryption_restore_post);
VESSMARK_HANDLER(callback_encryption_keys_get);
VESSMARK_HANDLER(callback_encryption_keys_post);
VESSMARK_HANDLER(callback_encryption_keys_put);
VESSMARK_HANDLER(callback_encryption_keys_delete);
VESSMARK_HANDLER(callback_ssh_keys_get);
VESSMARK_HANDLER(callback_ssh_keys_put);
VESSMARK_HANDLER(callback_ssh_keys_post);
VESSMARK_HANDLER(callback_ssh_keys_delete);
