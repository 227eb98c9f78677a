// The client's lowest floor, which every command and the progress build
// on: the options and exit codes, the lines people read, one request to
// the service and the telling of its failures, and the disk's state.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/http.h"
#include "common/json_holder.h"
#include "common/shared_constants.h"  // default_base_url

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
//   130  interrupted with Ctrl-C (what was sent goes on in the service)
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
  bool replace = false; // restore: an archive that waits in memory gives way
  std::string url = default_base_url;
};

// Words of the texts people read, a line: stdout in the default mode,
// stderr with --json so that stdout holds nothing but the service's answer.
void tell(const client_options& options, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Prints "vessmark-client: " and the message on standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What GET /encryption said.
// The figures of one fit test of an encryption, as the service measured
// them (bytes): the root's used bytes, what the test needs, what there is
// for it, the whole it comes from (free RAM, the disk) and what to add.
struct fit_room {
  bool known = false;
  uint64_t used = 0, needed = 0, available = 0, total = 0, add = 0;
};

struct disk_state {
  bool encrypted = false;
  bool can_encrypt = false;
  std::vector<std::string> messages;
  fit_room memory;  // the copy in memory
  fit_room disk;    // the encrypted data partition
};

// Asks for the disk's state. Returns 0 with `state` filled, or the exit code
// after the failure has been told; `reply` keeps the answer either way.
int fetch_disk_state(const client_options& options, disk_state& state, http_reply& reply);

// One or two sentences about the state, for people.
std::string describe_disk_state(const disk_state& state);

// The exit code for an answer that is not a success, after telling why.
int report_failure(const client_options& options, const http_reply& reply);

// One request to the service at --url.
http_reply request(const client_options& options, const char* method, const std::string& path,
                   const secret_text* body = nullptr,
                   long timeout_seconds = normal_timeout_seconds);

// An answer's body as JSON; empty when it is none.
json_holder parse_json(const std::string& text);

// With --json, the answer's body on stdout as it came, ended by a newline.
void print_body_for_scripts(const client_options& options, const http_reply& reply);

// Tells that the answer is not one this client understands; exit_failure.
int unexpected_answer(const http_reply& reply);

// Prints the answer for scripts, then either hands the parsed body of a 200
// to `show` (people's mode only) or tells the failure.
int finish(const client_options& options, const http_reply& reply,
           const std::function<int(json_t*)>& show);

// finish, telling `text` on success.
int finish_with_text(const client_options& options, const http_reply& reply, const char* text);

// Slots and ids go into the URL; the service would take any int (and do
// nothing for most), so only the meaningful ones are sent: true with
// `value` set for a decimal number from `low` to `high`.
bool parse_number(const std::string& text, long low, long high, long& value);

inline constexpr long last_key_slot = 7;  // LUKS1 has eight key slots

struct key_slot {
  bool in_use = false;
  bool only_one = false;  // the last passphrase: never deleted
};
using key_slots = std::map<long, key_slot>;

// The slots as GET /encryption/keys lists them; false for another answer.
bool slots_of(const http_reply& reply, key_slots& slots);

// Commands on passphrases first make sure that there are any: on a plain
// disk the service can only say that it cannot open a container. Returns
// 0, or the exit code after telling `plain_disk`.
int require_encrypted(const client_options& options, const char* plain_disk);

// After a fetch that returned `code` with `reply`: exit_success when it
// succeeded and what it found `fits`. Otherwise the answer for scripts,
// then the fetch's exit code, or exit_refused after telling `refusal`.
int refuse_unless(const client_options& options, int code, const http_reply& reply, bool fits,
                  const std::string& refusal);
