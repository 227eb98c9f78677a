// keys list, add, change and delete: the passphrases in the LUKS key slots.
#include <algorithm>
#include <cstdio>
#include <string>

#include "client/commands.h"
#include "client/input.h"
#include "common/api_contract.h"

namespace {

// Accepts 0 and last_key_slot themselves. On failure it has already told the operator, so callers
// only return the exit code.
bool take_slot(const operand_list& operands, long& slot) {
  if (parse_number(operands.at(0), 0, last_key_slot, slot)) return true;
  complain("SLOT must be a key slot number from 0 to %ld, not \"%s\".", last_key_slot,
           escaped_for_terminal(operands.at(0)).c_str());
  return false;
}

constexpr const char* no_passphrases_yet =
    "the disk is not encrypted: it has no passphrases yet (`init` encrypts it and sets the "
    "first one).";

// The state check and the slots; 0 or the exit code after telling.
int fetch_key_slots(const client_options& options, key_slots& slots, http_reply& reply) {
  // Comes before the slots are requested, so a plain disk gets the explanation above instead of an
  // error about slots.
  int code = require_encrypted(options, no_passphrases_yet);
  if (code != exit_success) return code;
  reply = request(options, "GET", key_slots_endpoint);
  // On success nothing is printed here: the caller gets the reply and decides when its body is
  // shown. On failure the body is printed here, so callers just return the code.
  if (slots_of(reply, slots)) return exit_success;
  print_body_for_scripts(options, reply);
  // Separates a request that failed from a 200 answer whose body slots_of could not use.
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  return unexpected_answer(reply);
}

// keys add and keys change: the current and a new passphrase in one request.
http_reply send_passphrase_change(const client_options& options, const char* prompt,
                                  const char* method, const std::string& path, int& code) {
  // Declared outside the inner block because the request needs it; the two passphrases go out of
  // scope before the long request starts.
  secret_text body;
  {
    secret_text current, fresh;
    code = read_passphrase_pair(prompt, current, fresh);
    if (code == exit_success) {
      code = body_problem(
          build_body({{"password", current.view()}, {"new-password", fresh.view()}}, body),
          "passphrases");
    }
    // The empty reply means nothing was sent. Callers must look at `code` before the reply; a
    // request that was sent and failed leaves `code` at exit_success and shows only in the reply.
    if (code != exit_success) return {};
  }
  // The service finds the slot the current passphrase opens, paying each
  // slot's PBKDF2 on the way, and then measures this machine to give the
  // new slot its own: the request takes half a minute or more.
  if (stderr_is_terminal()) {
    fputs("Checking the current passphrase and writing the new key slot; this takes up to a "
          "minute...\n",
          stderr);
  }
  return request(options, method, path, &body);
}

// The slot that the command names, and the slots as they are; 0 or the
// exit code after telling.
int take_slot_of(const client_options& options, const operand_list& operands, long& slot,
                 key_slots& slots, http_reply& reply) {
  // A bad slot number ends the command before any request is made.
  if (!take_slot(operands, slot)) return exit_usage;
  return fetch_key_slots(options, slots, reply);
}

}  // namespace

int command_keys_list(const client_options& options, const operand_list&) {
  key_slots slots;
  http_reply reply;
  int code = fetch_key_slots(options, slots, reply);
  if (code != exit_success) return code;
  print_body_for_scripts(options, reply);
  // With --json the service's own body is the whole output.
  if (options.json) return exit_success;
  tell(options, "Passphrase slots:");
  for (const auto& [number, slot] : slots) {
    // Free is tested first, so only_one matters just for a slot in use. With slot 0 as the sole
    // one in use, it gets the warning and slot 1 shows as free.
    tell(options, "  %ld  %s", number,
         !slot.in_use     ? "free"
         : slot.only_one ? "in use (the only one: it cannot be deleted)"
                         : "in use");
  }
  return exit_success;
}

// Keeps the slots as they were before the request, because the number of the new slot is found by
// comparing them with a second listing.
int command_keys_add(const client_options& options, const operand_list&) {
  key_slots before;
  http_reply reply;
  int code = fetch_key_slots(options, before, reply);
  if (code != exit_success) return code;
  // Refused before the passphrases are asked for, so nobody types three of them in vain.
  if (std::all_of(before.begin(), before.end(), [](const auto& s) { return s.second.in_use; })) {
    print_body_for_scripts(options, reply);
    complain("all %zu passphrase slots are in use: delete one first (`keys delete SLOT`).",
             before.size());
    return exit_refused;
  }
  // The path names no slot: the choice of a free one is left to the service.
  reply = send_passphrase_change(options, "Current passphrase (of any slot): ", "POST",
                                 key_slots_endpoint, code);
  if (code != exit_success) return code;
  return finish(options, reply, [&](json_t*) {
    // The slot that was free before and is in use now.
    key_slots after;
    // The passphrase is already stored at this point, so a failed second listing does not fail the
    // command; it only leads to the general message below.
    if (slots_of(request(options, "GET", key_slots_endpoint), after)) {
      for (const auto& [number, slot] : after) {
        // With slot 0 in use before and slots 0 and 1 in use after, slot 0 is passed over and 1 is
        // reported.
        if (slot.in_use && !before[number].in_use) {
          tell(options, "The new passphrase is added in slot %ld.", number);
          return exit_success;
        }
      }
    }
    tell(options, "The new passphrase is added in a free slot; `keys list` shows the slots.");
    return exit_success;
  });
}

// Replaces the passphrase of one named slot. It makes a single attempt, even on a terminal, unlike
// `keys delete`.
int command_keys_change(const client_options& options, const operand_list& operands) {
  long slot;
  key_slots slots;
  http_reply reply;
  int code = take_slot_of(options, operands, slot, slots, reply);
  if (code != exit_success) return code;
  // Checked before asking, as a free slot has no current passphrase that could be typed.
  if (!slots[slot].in_use) {
    print_body_for_scripts(options, reply);
    complain("slot %ld is free: it holds no passphrase to change. `keys add` puts a new "
             "passphrase in a free slot; `keys list` shows the slots.",
             slot);
    return exit_refused;
  }
  const std::string number = std::to_string(slot);
  // The joined prompt is a temporary that lives until the end of this statement, so its c_str()
  // stays valid during the call.
  reply = send_passphrase_change(options, ("Current passphrase of slot " + number + ": ").c_str(),
                                 "PUT", std::string(key_slots_endpoint) + "/" + number, code);
  if (code != exit_success) return code;
  // Handled ahead of finish_with_text to explain the likely mistake: a passphrase that opens
  // another slot is not accepted for this one.
  if (reply.answered && reply.status == 403) {
    print_body_for_scripts(options, reply);
    complain("wrong passphrase: `keys change %ld` needs the passphrase of slot %ld itself, not "
             "that of another slot.",
             slot, slot);
    return exit_wrong_passphrase;
  }
  return finish_with_text(options, reply,
                          ("The passphrase of slot " + number + " is changed.").c_str());
}

// The slot to delete is named in the path, while the passphrase in the body must belong to a
// different slot. Both refusals below come before any passphrase is asked for.
int command_keys_delete(const client_options& options, const operand_list& operands) {
  long slot;
  key_slots slots;
  http_reply reply;
  int code = take_slot_of(options, operands, slot, slots, reply);
  if (code != exit_success) return code;
  const key_slot& target = slots[slot];
  // only_one guards the last way into the disk, and --yes does not lift it.
  if (!target.in_use || target.only_one) {
    print_body_for_scripts(options, reply);
    if (!target.in_use) {
      complain("slot %ld is free: there is no passphrase to delete.", slot);
    } else {
      complain("slot %ld holds the only passphrase: without it the disk could never be "
               "unlocked again. Add another one first (`keys add`).",
               slot);
    }
    return exit_refused;
  }
  // As cryptsetup luksKillSlot asks: the passphrase of a slot that stays,
  // which the service checks before the slot goes.
  const std::string number = std::to_string(slot);
  const std::string prompt = "Passphrase of a slot that stays (not slot " + number + "): ";
  const std::string wrong =
      "wrong passphrase: it must open a slot that stays, not slot " + number + ";";
  // On a terminal, three wrong passphrases run like this: the first 403 tells of 2 more tries, the
  // second of 1 more try, and the third ends the loop with exit_success and the 403 still in
  // `reply`. Piped input gets one attempt.
  code = with_passphrase_tries(stdin_is_terminal() ? passphrase_tries : 1, wrong.c_str(),
                               [&](http_reply& sent) {
                                 secret_text body;
                                 int read = passphrase_body(false, body, prompt.c_str());
                                 // Ends the tries at once: an input or body problem is not a wrong
                                 // passphrase and has already been told.
                                 if (read != exit_success) return read;
                                 if (stderr_is_terminal()) {
                                   fputs("Checking the passphrase against the slots that "
                                         "stay...\n",
                                         stderr);
                                 }
                                 // Only the reply is stored; a request that failed still returns
                                 // exit_success, and finish_with_text gets that reply after the
                                 // loop.
                                 sent = request(options, "DELETE",
                                                std::string(key_slots_endpoint) + "/" + number,
                                                &body);
                                 return exit_success;
                               },
                               reply);
  if (code != exit_success) return code;
  // Reached after the last wrong try, since with_passphrase_tries does not turn a final 403 into
  // an error code. Its text says more than the short one between tries.
  if (reply.answered && reply.status == 403) {
    print_body_for_scripts(options, reply);
    complain("wrong passphrase: `keys delete %ld` needs the passphrase of another slot, one "
             "that stays (`keys list` shows them); nothing was deleted.",
             slot);
    return exit_wrong_passphrase;
  }
  std::string done = "The passphrase of slot " + number + " is deleted.";
  return finish_with_text(options, reply, done.c_str());
}
