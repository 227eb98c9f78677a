/*
 * Runs the client as a dialogue on the terminal. Each round asks the service for the disk's state,
 * builds the list of choices that fit it, reads a number and calls a handler with the same
 * signature as the command line uses. Nothing about the disk is kept between rounds, so a change
 * made by one choice shows in the next list. The dialogue ends when the operator quits, input
 * fails, the service cannot be reached, or a command that ends the session succeeds.
 */
#include "client/menu.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/terminal.h"
#include "common/ssh_public_key.h"  // escaped_for_terminal
#include "common/shared_constants.h"  // restore_archive_path

namespace {

// One line of the menu. Its number is not stored: it is the item's place in the list built for
// that round.
struct menu_item {
  const char* label;
  command_handler handler;
  const char* operand_prompt;  // null: the command takes no operand
  bool ends_session;           // the service stops once it succeeds
};

const menu_item unlock_item = {"unlock the disk and go on booting", command_unlock, nullptr, true};
const menu_item encrypt_item = {"encrypt the disk (the machine restarts)", command_init, nullptr,
                                true};
const menu_item boot_item = {"go on booting now, without encryption", command_boot, nullptr, true};
const menu_item key_items[] = {
    {"list passphrases", command_keys_list, nullptr, false},
    {"add a passphrase", command_keys_add, nullptr, false},
    {"change a passphrase", command_keys_change, "Slot number: ", false},
    {"delete a passphrase", command_keys_delete, "Slot number: ", false},
};
const menu_item ssh_key_items[] = {
    {"list SSH keys", command_ssh_keys_list, nullptr, false},
    {"add an SSH key", command_ssh_keys_add, nullptr, false},
    {"replace an SSH key", command_ssh_keys_replace, "SSH key id: ", false},
    {"delete an SSH key", command_ssh_keys_delete, "SSH key id: ", false},
};
const menu_item remove_item = {"remove the encryption (the machine restarts)", command_remove,
                               nullptr, true};
const menu_item selfdestruct_item = {"self-destruct: destroy every passphrase, power off",
                                     command_selfdestruct, nullptr, true};
const menu_item restore_item = {
    "write the archive sent with `restore < ARCHIVE` onto the disk (the machine restarts)",
    command_restore, nullptr, true};
// The null handler marks the item that runs nothing: run_menu just begins the next round, which
// fetches the state anew.
const menu_item refresh_item = {"ask for the state again", nullptr, nullptr, false};

// What fits the state: unlocking and key slots on an encrypted disk,
// encrypting on a plain one that can take it; SSH keys always.
std::vector<menu_item> items_for(bool state_known, const disk_state& state) {
  // The order of insertion sets the numbers shown, so they shift with the state. On an encrypted
  // disk, unlocking is 1, the passphrases 2 to 5, the SSH keys 6 to 9, removal 10 and
  // self-destruct 11. `state` is read only when `state_known` is true.
  std::vector<menu_item> items;
  if (!state_known) {
    items.push_back(refresh_item);
  } else if (state.encrypted) {
    items.push_back(unlock_item);
    items.insert(items.end(), std::begin(key_items), std::end(key_items));
  } else {
    if (state.can_encrypt) items.push_back(encrypt_item);
    items.push_back(boot_item);
  }
  items.insert(items.end(), std::begin(ssh_key_items), std::end(ssh_key_items));
  if (state_known && state.encrypted) {
    items.push_back(remove_item);
    items.push_back(selfdestruct_item);
  }
  if (!state_known) items.push_back(boot_item);
  // Only once an archive waits in memory: it comes on standard input, which
  // the menu's terminal is not.
  struct stat st;
  // lstat does not follow a symbolic link, so only a regular file at the path itself counts. When
  // the call fails, `st` is not read.
  if (lstat(restore_archive_path, &st) == 0 && S_ISREG(st.st_mode)) items.push_back(restore_item);
  return items;
}

}  // namespace

int run_menu(const client_options& given) {
  client_options options = given;
  options.json = false;  // people read the menu
  for (;;) {
    disk_state state;
    http_reply reply;
    int code = fetch_disk_state(options, state, reply);
    // Other failures do not end the menu; they lead to the shorter list for an unknown state.
    if (code == exit_unreachable) return code;
    const bool state_known = code == exit_success;
    printf("\nvessmark: %s\n\n", state_known ? describe_disk_state(state).c_str()
                                             : "the disk's state is not known now.");
    const std::vector<menu_item> items = items_for(state_known, state);
    for (size_t i = 0; i < items.size(); ++i) printf("  %2zu) %s\n", i + 1, items[i].label);
    printf("   q) quit\n");
    fflush(stdout);

    std::string choice;
    if (read_visible_line("Choose: ", choice) != input_result::ok || choice == "q") return 0;
    char* end = nullptr;
    unsigned long number = strtoul(choice.c_str(), &end, 10);
    // strtoul alone is too lenient. An empty line is tested for itself, "3x" leaves `end` on the
    // x, 0 is below the range, and "-1" wraps to a huge number above it.
    if (choice.empty() || *end != '\0' || number < 1 || number > items.size()) {
      printf("There is no choice \"%s\".\n", escaped_for_terminal(choice).c_str());
      continue;
    }
    const menu_item& item = items[number - 1];
    if (item.handler == nullptr) continue;
    operand_list operands;
    if (item.operand_prompt != nullptr) {
      std::string operand;
      if (read_visible_line(item.operand_prompt, operand) != input_result::ok) return 0;
      // The operand goes on as typed; checking it is left to the handler, as take_slot does for
      // slot numbers.
      operands.push_back(operand);
    }
    code = item.handler(options, operands);
    // After a failure, such as a wrong passphrase, the menu comes back even for these items, and
    // the code is dropped.
    if (item.ends_session && code == exit_success) return code;
  }
}
