// The operator's commands: each one asks what it needs, makes its requests
// to vessmark-api, tells the outcome and returns the program's exit code.
#pragma once

#include <string>
#include <vector>

#include "client/client_http.h"
#include "shared_constants.h"  // the service's stop FIFO

// Exit codes of vessmark-client:
//   0  success
//   1  any other failure: an answer the client does not understand, an
//      endpoint the service does not know, a cancelled confirmation
//   2  usage error, or unusable input (passphrases that differ, an empty
//      new passphrase, input too long, no terminal for a confirmation)
//   3  wrong passphrase (the service answered 403)
//   4  refused by the machine's state, or the operation failed (400 or
//      500, or a state that the client itself sees does not fit)
//   5  vessmark-api is not reachable (nothing listening, no answer in time,
//      connection lost, no service reading the stop FIFO)
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_wrong_passphrase = 3;
inline constexpr int exit_refused = 4;
inline constexpr int exit_unreachable = 5;

struct client_options {
  bool json = false;  // the service's answer body on stdout, exactly as it came
  bool yes = false;   // no confirmation word asked
  bool watch = false; // status: follow a running conversion until it ends
  std::string url = default_base_url;
};

// Words of the texts people read, a line: stdout in the default mode,
// stderr with --json so that stdout holds nothing but the service's answer.
void tell(const client_options& options, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

using operand_list = std::vector<std::string>;
using command_handler = int (*)(const client_options&, const operand_list&);

int command_status(const client_options& options, const operand_list& operands);
int command_unlock(const client_options& options, const operand_list& operands);
int command_init(const client_options& options, const operand_list& operands);
int command_remove(const client_options& options, const operand_list& operands);
int command_selfdestruct(const client_options& options, const operand_list& operands);
int command_keys_list(const client_options& options, const operand_list& operands);
int command_keys_add(const client_options& options, const operand_list& operands);
int command_keys_change(const client_options& options, const operand_list& operands);
int command_keys_delete(const client_options& options, const operand_list& operands);
int command_ssh_keys_list(const client_options& options, const operand_list& operands);
int command_ssh_keys_add(const client_options& options, const operand_list& operands);
int command_ssh_keys_replace(const client_options& options, const operand_list& operands);
int command_ssh_keys_delete(const client_options& options, const operand_list& operands);
int command_boot(const client_options& options, const operand_list& operands);

// Prints "vessmark-client: " and the message on standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What GET /encryption said.
struct disk_state {
  bool encrypted = false;
  bool can_encrypt = false;
  std::vector<std::string> messages;
};

// Asks for the disk's state. Returns 0 with `state` filled, or the exit code
// after the failure has been told; `reply` keeps the answer either way.
int fetch_disk_state(const client_options& options, disk_state& state, http_reply& reply);

// One or two sentences about the state, for people.
std::string describe_disk_state(const disk_state& state);

// A new passphrase: twice on a terminal, else all of standard input.
// 0, or the exit code after telling why not.
int ask_new_passphrase(secret_text& passphrase);

// Unless --yes, the word typed on the terminal; 0, or the exit code.
int ask_confirmation(const client_options& options, const char* word);

// A long POST to `path` after which the service ends and the machine
// restarts: warned about (`doing`), its progress shown, and `outcome` told
// on success. Returns the exit code.
int send_finishing_request(const client_options& options, const char* path,
                           const secret_text& body, const char* doing, const char* outcome);

int command_backup(const client_options& options, const operand_list& operands);
int command_restore(const client_options& options, const operand_list& operands);
int command_restore_plain(const client_options& options, const operand_list& operands);
int command_restore_encrypted(const client_options& options, const operand_list& operands);

// The exit code for an answer that is not a success, after telling why.
int report_failure(const client_options& options, const http_reply& reply);
