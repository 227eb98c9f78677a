// What the SSH key handlers share: the key line from the body, and the
// answer to a store operation's result.
#pragma once

#include <string>

#include "service/http/responses.h"
#include "service/keys/authorized_keys.h"

// The body's "ssh-key", checked as the client checks it, as the line to
// store: the forced command, then TYPE BASE64 [COMMENT]. Answers 400 and
// returns false when the member is missing, holds a control character, is
// empty, or is no key that the initrd's dropbear would use (with the reason
// in "detail").
bool read_key_line(const struct _u_request* request, struct _u_response* response,
                   std::string& key_line);

int answer_store_result(struct _u_response* response, store_result result);
