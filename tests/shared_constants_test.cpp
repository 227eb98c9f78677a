// The initramfs scripts keep their own copies of values the programs take
// from shared_constants.h: each copy is one assignment near the script's
// top, with the program's value, and no other line of the script writes the
// value out again.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/shared_constants.h"

namespace {

const std::string hook = "initramfs/hooks/vessmark";
const std::string local_top = "initramfs/scripts/local-top/vessmark";
const std::string init_bottom = "initramfs/scripts/init-bottom/vessmark";

// The mark block's magic ends in a newline, which a shell word leaves out.
std::string without_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct script_copy {
  std::string script;
  std::string variable;
  std::string value;
};

const std::vector<script_copy> copies = {
    {hook, "forced_command", forced_command_prefix},
    {hook, "client_path", client_program_path},
    {hook, "keys", authorized_keys_path},
    {hook, "gnu_cp_path", tree_copy_program},
    {hook, "gnu_tar_path", archive_program},
    {hook, "initrd_host_keys", dropbear_directory},
    {hook, "host_key_pattern", host_key_pattern},
    {local_top, "stop_fifo", stop_fifo_path},
    {local_top, "persistent", persistent_mount_point},
    {local_top, "keys", authorized_keys_path},
    {local_top, "host_keys", dropbear_directory},
    {local_top, "saved_host_keys", info_dropbear_directory},
    {local_top, "forced_command", forced_command},
    {local_top, "service_port", std::to_string(service_port)},
    {local_top, "plain_mount", plain_mount_point},
    {local_top, "info_mount", info_mount_point},
    {local_top, "data_mount", data_mount_point},
    {local_top, "conversion_mark_offset", std::to_string(conversion_mark_offset)},
    {local_top, "conversion_mark_magic", without_newline(conversion_mark_magic)},
    {local_top, "encryption_mark_label", encryption_mark_label},
    {local_top, "decryption_mark_label", decryption_mark_label},
    {local_top, "mapped_name_characters", mapped_name_characters},
    {local_top, "mapped_name_max_length", std::to_string(mapped_name_max_length)},
    {init_bottom, "persistent", persistent_mount_point},
    {init_bottom, "plain_mount", plain_mount_point},
    {init_bottom, "info_mount", info_mount_point},
    {init_bottom, "data_mount", data_mount_point},
    {init_bottom, "client_path", client_program_path},
};

// The value as the scripts write it: bare when the shell takes it as it is,
// in single quotes otherwise.
std::string shell_word(const std::string& value) {
  bool bare = !value.empty() &&
              value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789/._-") == std::string::npos;
  return bare ? value : "'" + value + "'";
}

std::vector<std::string> lines_of(const std::string& script) {
  std::ifstream file(std::string(VESSMARK_SOURCE_DIR) + "/" + script);
  EXPECT_TRUE(file) << "cannot read " << script;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Whether `line` holds `value` where a word or a path starts ("/dropbear"
// in "$dir"/dropbear, not in /usr/sbin/dropbear).
bool writes_out(const std::string& line, const std::string& value) {
  for (size_t at = line.find(value); at != std::string::npos; at = line.find(value, at + 1)) {
    if (at == 0) return true;
    char before = line[at - 1];
    if (!isalnum(static_cast<unsigned char>(before)) && before != '_' && before != '.' &&
        before != '-') {
      return true;
    }
  }
  return false;
}

bool is_comment(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  return start != std::string::npos && line[start] == '#';
}

TEST(SharedConstants, EveryScriptCopyIsOneAssignmentOfTheProgramsValue) {
  ASSERT_TRUE(std::string_view(conversion_mark_magic).ends_with('\n'));
  for (const script_copy& copy : copies) {
    SCOPED_TRACE(copy.script + ": " + copy.variable);
    ASSERT_EQ(copy.value.find('\''), std::string::npos);
    const std::string assignment = copy.variable + "=" + shell_word(copy.value);
    const std::vector<std::string> lines = lines_of(copy.script);
    // The other copies' assignments may hold the value too (the forced
    // command names the client's path).
    std::set<std::string> assignments;
    for (const script_copy& other : copies) {
      if (other.script == copy.script) {
        assignments.insert(other.variable + "=" + shell_word(other.value));
      }
    }
    int found = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line == assignment) {
        ++found;
      } else if (line.starts_with(copy.variable + "=")) {
        ADD_FAILURE() << "line " << i + 1 << ": " << line << "\n  the programs' value: "
                      << assignment << " (src/common/shared_constants.h)";
        ++found;
      } else if (!is_comment(line) && !assignments.contains(line) &&
                 writes_out(line, copy.value)) {
        ADD_FAILURE() << "line " << i + 1 << " writes out " << copy.value << " again: " << line
                      << "\n  use $" << copy.variable;
      }
    }
    EXPECT_EQ(found, 1) << "want exactly one line " << assignment;
  }
}

}  // namespace
