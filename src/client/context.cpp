#include "client/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "common/api_contract.h"  // the texts the client puts in the operator's words
#include "common/ssh_public_key.h"  // escaped_for_terminal

void complain(const char* format, ...) {
  fputs("vessmark-client: ", stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

void tell(const client_options& options, const char* format, ...) {
  FILE* out = options.json ? stderr : stdout;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fflush(out);
}

void print_body_for_scripts(const client_options& options, const http_reply& reply) {
  if (!options.json || !reply.answered) return;
  fwrite(reply.body.data(), 1, reply.body.size(), stdout);
  if (reply.body.empty() || reply.body.back() != '\n') fputc('\n', stdout);
  fflush(stdout);
}

http_reply request(const client_options& options, const char* method, const std::string& path,
                   const secret_text* body, long timeout_seconds) {
  return http_send(options.url, method, path, body, timeout_seconds);
}

json_holder parse_json(const std::string& text) {
  return json_holder(json_loadb(text.data(), text.size(), 0, nullptr));
}

namespace {

// The service's "error" text, or what else there is to show of the answer.
std::string error_text_of(const http_reply& reply) {
  json_holder answer = parse_json(reply.body);
  const char* text = json_string_value(json_object_get(answer.get(), "error"));
  // What the service found, when it says more than the error itself.
  const char* detail = json_string_value(json_object_get(answer.get(), "detail"));
  if (text != nullptr && detail != nullptr) {
    return escaped_for_terminal(std::string(text) + ": " + detail);
  }
  if (text != nullptr) return escaped_for_terminal(text);
  if (!reply.body.empty() && reply.body.size() < 200) return escaped_for_terminal(reply.body);
  return "HTTP status " + std::to_string(reply.status);
}

int report_unanswered(const client_options& options, const http_reply& reply) {
  const std::string where = escaped_for_terminal(host_and_port(options.url));
  const std::string failure = escaped_for_terminal(reply.failure);
  if (reply.not_listening) {
    complain("vessmark-api is not running on %s (%s). It serves only inside the initrd, "
             "until the boot goes on.",
             where.c_str(), failure.c_str());
  } else if (reply.timed_out) {
    complain("vessmark-api on %s did not answer in time (%s).", where.c_str(), failure.c_str());
  } else {
    complain("no answer from vessmark-api on %s (%s).", where.c_str(), failure.c_str());
  }
  return exit_unreachable;
}

}  // namespace

int unexpected_answer(const http_reply& reply) {
  complain("vessmark-api gave an answer this client does not understand: %s",
           escaped_for_terminal(reply.body.substr(0, 200)).c_str());
  return exit_failure;
}

// Prints the answer for scripts, then either hands the parsed body of a 200
// to `show` (people's mode only) or tells the failure.
int finish(const client_options& options, const http_reply& reply,
           const std::function<int(json_t*)>& show) {
  print_body_for_scripts(options, reply);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  if (options.json) return exit_success;
  json_holder answer = parse_json(reply.body);
  if (!answer) return unexpected_answer(reply);
  return show(answer.get());
}

int finish_with_text(const client_options& options, const http_reply& reply, const char* text) {
  return finish(options, reply, [&](json_t*) {
    tell(options, "%s", text);
    return exit_success;
  });
}

// Slots and ids go into the URL; the service would take any int (and do
// nothing for most), so only the meaningful ones are sent.
bool parse_number(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 6) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  value = strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

// The slots as GET /encryption/keys lists them; false for another answer.
bool slots_of(const http_reply& reply, key_slots& slots) {
  slots.clear();
  if (!reply.answered || reply.status != 200) return false;
  json_holder answer = parse_json(reply.body);
  json_t* object = json_object_get(answer.get(), "encryption-keys");
  if (!json_is_object(object)) return false;
  const char* name;
  json_t* value;
  json_object_foreach(object, name, value) {
    long number;
    if (!parse_number(name, 0, last_key_slot, number)) return false;
    slots[number] = {json_is_true(json_object_get(value, "in-use")),
                     json_is_true(json_object_get(value, "last-used"))};
  }
  return true;
}

// Commands on passphrases first make sure that there are any: on a plain
// disk the service can only say that it cannot open a container.
int require_encrypted(const client_options& options, const char* plain_disk) {
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  return refuse_unless(options, code, reply, state.encrypted, plain_disk);
}

int refuse_unless(const client_options& options, int code, const http_reply& reply, bool fits,
                  const std::string& refusal) {
  if (code == exit_success && fits) return exit_success;
  print_body_for_scripts(options, reply);
  if (code != exit_success) return code;
  complain("%s", refusal.c_str());
  return exit_refused;
}


// The service's own words for what concerns passphrases, in the words that
// the operator reads everywhere else.
std::string in_operator_words(const std::string& text) {
  static const std::pair<const char*, const char*> words[] = {
      {missing_password_message, "no passphrase was sent"},
      {missing_new_password_message, "no new passphrase was sent"},
      {change_failed_message, "the passphrase could not be changed"},
      {delete_failed_message, "the passphrase could not be deleted"},
      {only_key_slot_message, "it is the only passphrase, so it is not deleted"},
      {container_open_failed_message, "the encrypted container cannot be opened"},
      {unlock_failed_message, "the disk could not be unlocked"},
  };
  for (const auto& [service, operator_text] : words) {
    if (text == service) return operator_text;
  }
  return text;
}

int report_failure(const client_options& options, const http_reply& reply) {
  if (!reply.answered) return report_unanswered(options, reply);
  const std::string text = in_operator_words(error_text_of(reply));
  switch (reply.status) {
    case 403:
      complain("wrong passphrase.");
      return exit_wrong_passphrase;
    case 400:
    case 500:
      complain("vessmark-api refused or failed: %s", text.c_str());
      return exit_refused;
    case 413:
      complain("vessmark-api refused the request as too large: it takes request bodies of at "
               "most %zu bytes (%s). Nothing was changed.",
               max_request_body, text.c_str());
      return exit_usage;
    case 404:
      complain("vessmark-api does not know this request (%s); is it an older version?",
               text.c_str());
      return exit_failure;
    default:
      complain("unexpected answer from vessmark-api, HTTP status %ld: %s", reply.status,
               text.c_str());
      return exit_failure;
  }
}

namespace {

// One figure object of "fit"; left unknown when a member is missing.
void read_fit_room(const json_t* object, const char* total_name, fit_room& room) {
  const char* names[] = {"used-bytes", "needed-bytes", "available-bytes", total_name, "add-bytes"};
  uint64_t* values[] = {&room.used, &room.needed, &room.available, &room.total, &room.add};
  for (size_t i = 0; i < 5; ++i) {
    const json_t* value = json_object_get(object, names[i]);
    if (!json_is_integer(value) || json_integer_value(value) < 0) return;
    *values[i] = static_cast<uint64_t>(json_integer_value(value));
  }
  room.known = true;
}

// Whole MiB, as `df -m` and `free -m` show them; rounded up for what is
// needed or to be added, so that the advice is enough.
std::string mib(uint64_t bytes, bool up = false) {
  constexpr uint64_t unit = uint64_t{1} << 20;
  return std::to_string(up ? (bytes + unit - 1) / unit : bytes / unit) + " MiB";
}

// The figures behind a refusal: what is used, needed and there, and what to add.
std::string explained(const std::string& message, const disk_state& state) {
  const fit_room& m = state.memory;
  const fit_room& d = state.disk;
  if (message == "existing files do not fit in memory" && m.known) {
    return message + " (the root filesystem uses " + mib(m.used) + "; its copy in memory takes " +
           mib(m.needed, true) + ", and at most " + mib(m.available) + " may be taken: 0.9 of the " +
           mib(m.total) + " of free memory, the \"free\" column of `free -m`). Add at least " +
           mib(m.add, true) + " of RAM, or free " + mib(m.needed - m.available, true) +
           " of the root filesystem";
  }
  if (message == "root filesystem does not fit into the encrypted data partition" && d.known) {
    return message + " (the root filesystem uses " + mib(d.used) + "; with the reserve xfs " +
           "holds while mounted read-write, which df on the running system counts as used, it " +
           "needs " + mib(d.needed, true) + ", and the encrypted data partition of this " +
           mib(d.total) + " disk holds at most " + mib(d.available) + "). Make the disk at least " +
           mib(d.add, true) + " larger, or free " + mib(d.needed - d.available, true) +
           " of the root filesystem";
  }
  return message;
}

}  // namespace

int fetch_disk_state(const client_options& options, disk_state& state, http_reply& reply) {
  reply = request(options, "GET", status_endpoint);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  json_holder answer = parse_json(reply.body);
  json_t* encrypted = json_object_get(answer.get(), "encrypted");
  json_t* can_encrypt = json_object_get(answer.get(), "can-encrypt");
  json_t* messages = json_object_get(answer.get(), "messages");
  if (!json_is_boolean(encrypted) || !(json_is_boolean(can_encrypt) || json_is_null(can_encrypt))) {
    return unexpected_answer(reply);
  }
  state.encrypted = json_is_true(encrypted);
  state.can_encrypt = json_is_true(can_encrypt);
  size_t index;
  json_t* message;
  json_array_foreach(messages, index, message) {
    if (json_is_string(message)) state.messages.emplace_back(json_string_value(message));
  }
  json_t* fit = json_object_get(answer.get(), "fit");
  read_fit_room(json_object_get(fit, "memory"), "free-memory-bytes", state.memory);
  read_fit_room(json_object_get(fit, "disk"), "disk-bytes", state.disk);
  return exit_success;
}

namespace {

// `text`, then the service's messages after a colon, and a full stop.
std::string with_messages(std::string text, const disk_state& state) {
  for (size_t i = 0; i < state.messages.size(); ++i) {
    text += (i == 0 ? ": " : "; ") + escaped_for_terminal(explained(state.messages[i], state));
  }
  return text + ".";
}

}  // namespace

std::string describe_disk_state(const disk_state& state) {
  // An encrypted disk has messages too when its last conversion was cut.
  if (state.encrypted) return with_messages("The disk is encrypted", state);
  if (state.can_encrypt) {
    // The files' flags are read only as they are copied, before the disk
    // is rewritten.
    return "The disk is not encrypted; it can be encrypted. The memory, the room on the disk and "
           "the layout allow it; a file whose flags cannot be copied shows only in `init`'s "
           "copy into memory, which then leaves the disk as it was.";
  }
  return with_messages("The disk is not encrypted; it cannot be encrypted", state);
}
