// ssh-keys list, add, replace and delete: the initrd's authorized_keys.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/input.h"
#include "common/api_contract.h"
#include "common/json_holder.h"
#include "common/shared_constants.h"  // the forced command every stored key carries
#include "common/ssh_public_key.h"

namespace {

// Both commands that take an id call this first, so a mistyped one ends them before a key is read
// or a request is sent. The range starts at 1, which leaves 0 free to mean "not stored" in
// stored_id_of.
bool take_ssh_key_id(const operand_list& operands, long& id) {
  if (parse_number(operands.at(0), 1, 999999, id)) return true;
  complain("ID must be an SSH key id as `ssh-keys list` shows it (1, 2, ...), not \"%s\".",
           escaped_for_terminal(operands.at(0)).c_str());
  return false;
}


// `ssh-keys list` shows a key's type, fingerprint and comment, and any
// options besides the forced command that every key carries; nothing of a
// stored line reaches the terminal unescaped.
std::string shown_ssh_key(const std::string& line) {
  ssh_public_key key;
  // A line that cannot be split is still listed, whole and escaped, so that its id stays visible
  // and can be given to delete.
  if (!split_key_line(line, key)) return "(not a key line) " + escaped_for_terminal(line);
  std::string shown = escaped_for_terminal(key.type) + "  " + sha256_fingerprint(key.blob);
  if (!key.comment.empty()) shown += "  " + escaped_for_terminal(key.comment);
  // The comparison is with the forced command alone: a line that has it and one more option shows
  // both in the brackets.
  if (!key.options.empty() && key.options != forced_command_prefix) {
    shown += "  [options: " + escaped_for_terminal(key.options) + "]";
  }
  return shown;
}

struct numbered_text {
  long number;
  std::string text;
};

// The members of an object keyed by decimal numbers, in numeric order.
bool numbered_members(json_t* object, std::vector<numbered_text>& members) {
  // A missing member comes in as a null pointer, which json_is_object turns down as well. On
  // false, `members` may already hold some entries.
  if (!json_is_object(object)) return false;
  const char* key;
  json_t* value;
  json_object_foreach(object, key, value) {
    char* end;
    long number = strtol(key, &end, 10);
    if (*end != '\0') return false;
    // A value that is no string gives null; it is kept as an empty text, so that its id still
    // counts as present.
    const char* text = json_string_value(value);
    members.push_back({number, text != nullptr ? text : ""});
  }
  // Sorted by value, since a sort by text would put "10" before "2".
  std::sort(members.begin(), members.end(),
            [](const numbered_text& a, const numbered_text& b) { return a.number < b.number; });
  return true;
}

// Fetches the SSH key listing into `keys`; 0 or the exit code after telling.
int fetch_ssh_keys(const client_options& options, std::vector<numbered_text>& keys,
                   http_reply& reply) {
  reply = request(options, "GET", ssh_keys_endpoint);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  json_holder answer = parse_json(reply.body);
  if (!numbered_members(json_object_get(answer.get(), "ssh-keys"), keys)) {
    return unexpected_answer(reply);
  }
  return exit_success;
}

bool has_ssh_key(const std::vector<numbered_text>& keys, long id) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const numbered_text& key) { return key.number == id; });
}

int check_ssh_key_exists(const client_options& options, long id,
                         std::vector<numbered_text>& keys) {
  http_reply reply;
  // The listing stays in `keys` for the caller: replace looks for duplicates in it and delete
  // counts it, without a second request.
  int code = fetch_ssh_keys(options, keys, reply);
  return refuse_unless(options, code, reply, has_ssh_key(keys, id),
                       "there is no SSH key with id " + std::to_string(id) +
                           "; `ssh-keys list` shows the ids.");
}

// The id under which the store already holds this key (type and data; the
// comment does not count), or 0.
long stored_id_of(const std::vector<numbered_text>& keys, const ssh_public_key& key) {
  for (const numbered_text& stored : keys) {
    ssh_public_key other;
    // Lines that do not parse are passed over. As the listing is sorted, a key stored twice is
    // found under its lower id.
    if (split_key_line(stored.text, other) && other.type == key.type && other.blob == key.blob) {
      return stored.number;
    }
  }
  return 0;
}

// On a plain disk the initrd's keys live in its memory alone; an
// encrypted disk keeps them on its info partition. Said after a change.
int told_where_keys_last(const client_options& options, int code) {
  if (code != exit_success || options.json) return code;
  http_reply reply = request(options, "GET", status_endpoint);
  json_holder answer = parse_json(reply.body);
  // Only an explicit false counts as plain: json_is_false rejects the null of a missing member. A
  // status request that fails costs the note alone; the exit code of the change stands.
  if (reply.answered && reply.status == 200 &&
      json_is_false(json_object_get(answer.get(), "encrypted"))) {
    tell(options,
         "The disk is plain, so this change lasts until the machine restarts (an `init` in "
         "this boot takes the keys along onto the encrypted disk). For every boot, change "
         "/etc/vessmark/authorized_keys on the running system and run update-initramfs -u.");
  }
  return code;
}

int send_ssh_key(const client_options& options, const secret_text& body, const char* method,
                 const std::string& path, const char* done) {
  http_reply reply = request(options, method, path, &body);
  return told_where_keys_last(options, finish_with_text(options, reply, done));
}

}  // namespace

int command_ssh_keys_list(const client_options& options, const operand_list&) {
  std::vector<numbered_text> keys;
  http_reply reply;
  int code = fetch_ssh_keys(options, keys, reply);
  // Called before the exit code is looked at, so the reply of a failed listing passes through it
  // too. With options.json the command ends right after, which keeps the table out of that output.
  print_body_for_scripts(options, reply);
  if (code != exit_success || options.json) return code;
  if (keys.empty()) tell(options, "No SSH keys.");
  for (const numbered_text& key : keys) {
    tell(options, "%3ld  %s", key.number, shown_ssh_key(key.text).c_str());
  }
  return exit_success;
}

int command_ssh_keys_add(const client_options& options, const operand_list&) {
  ssh_public_key key;
  secret_text body;
  // Fills both the parsed key, for the comparison below, and the request body; a failure ends the
  // command before anything is sent.
  int code = read_ssh_key(key, body);
  if (code != exit_success) return code;
  std::vector<numbered_text> keys;
  http_reply reply;
  code = fetch_ssh_keys(options, keys, reply);
  if (code != exit_success) {
    print_body_for_scripts(options, reply);
    return code;
  }
  // A duplicate counts as success, since the wanted key is there: adding a stored key with a new
  // comment names the old id and leaves the old comment in place.
  if (long id = stored_id_of(keys, key); id != 0) {
    print_body_for_scripts(options, reply);
    tell(options, "This SSH key is already stored, as id %ld (%s); nothing was added.", id,
         sha256_fingerprint(key.blob).c_str());
    return exit_success;
  }
  return send_ssh_key(options, body, "POST", ssh_keys_endpoint,
                      "The SSH key is added; logins with it run this client only.");
}

int command_ssh_keys_replace(const client_options& options, const operand_list& operands) {
  long id;
  if (!take_ssh_key_id(operands, id)) return exit_usage;
  ssh_public_key key;
  secret_text body;
  int code = read_ssh_key(key, body);
  if (code != exit_success) return code;
  std::vector<numbered_text> keys;
  code = check_ssh_key_exists(options, id, keys);
  if (code != exit_success) return code;
  // The same key under the id being replaced is let through, so its comment can be changed: with
  // the key stored once, as id 3, replacing 3 goes on to the PUT, while replacing 5 is refused.
  if (long other = stored_id_of(keys, key); other != 0 && other != id) {
    complain("this SSH key is already stored, as id %ld; nothing was replaced.", other);
    return exit_refused;
  }
  const std::string number = std::to_string(id);
  // The temporary string behind c_str() lives until the end of this full expression, so the
  // pointer stays valid throughout the call.
  return send_ssh_key(options, body, "PUT", std::string(ssh_keys_endpoint) + "/" + number,
                      ("SSH key " + number + " is replaced.").c_str());
}

int command_ssh_keys_delete(const client_options& options, const operand_list& operands) {
  long id;
  if (!take_ssh_key_id(operands, id)) return exit_usage;
  std::vector<numbered_text> keys;
  int code = check_ssh_key_exists(options, id, keys);
  if (code != exit_success) return code;
  // The id is known to be in the list by now, so a list of one holds just this key.
  if (keys.size() == 1 && !options.yes) {
    complain("SSH key %ld is the only one: without it nobody can log in to this initrd any "
             "more. Give --yes to delete it all the same.",
             id);
    return exit_refused;
  }
  http_reply reply = request(options, "DELETE", std::string(ssh_keys_endpoint) + "/" + std::to_string(id));
  std::string done = "SSH key " + std::to_string(id) + " is deleted.";
  return told_where_keys_last(options, finish_with_text(options, reply, done.c_str()));
}
