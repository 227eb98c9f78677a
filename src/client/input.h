// What the operator types or pipes in: passphrases, SSH keys and the
// confirmation words, each checked before anything is sent.
#pragma once

#include <functional>

#include "client/context.h"
#include "client/terminal.h"
#include "common/ssh_public_key.h"

// On a terminal a passphrase may be typed this many times: a wrong one, an
// empty one, or two new ones that differ.
inline constexpr int passphrase_tries = 3;

// The current and a new passphrase. Without a terminal, standard input holds
// two lines: the current passphrase, then the new one. 0, or the exit code
// after telling.
int read_passphrase_pair(const char* current_prompt, secret_text& current, secret_text& fresh);

// 0 for a body that was built, or exit_usage after telling what was wrong
// with `what`.
int body_problem(body_result result, const char* what);

// One SSH public key line: prompted for on a terminal, else all of standard
// input. Surrounding blanks are dropped; what is left must be a key that the
// initrd's SSH server would take, or nothing is sent. `body` is the request's.
int read_ssh_key(ssh_public_key& key, secret_text& body);

// Unless --yes, the operator types `word` on the terminal to go on.
int confirm(const client_options& options, const char* word);

// Checked before any request, so that a script that forgot --yes changes
// nothing and learns why.
int need_confirmation_channel(const client_options& options, const char* command,
                              const char* word);

// A new passphrase: twice on a terminal, else all of standard input.
// 0, or the exit code after telling why not.
int ask_new_passphrase(secret_text& passphrase);

// {"password": ...} from the current passphrase (asked with `prompt` on a
// terminal), or from a new one.
int passphrase_body(bool new_passphrase, secret_text& body, const char* prompt = "Passphrase: ");

// {"password": ...} from all of standard input, which is no terminal; none
// there, or an empty one, is told at once with `hint` (how to give it).
int piped_passphrase_body(secret_text& body, const char* hint);
// Runs `attempt` (which reads a passphrase and sends it, filling `reply`,
// or returns an exit code) up to `tries` times while the service answers
// 403, telling `wrong` and the tries left before each new one. Returns the
// exit code of an attempt that failed, or exit_success with the last reply.
int with_passphrase_tries(int tries, const char* wrong,
                          const std::function<int(http_reply& reply)>& attempt, http_reply& reply);
