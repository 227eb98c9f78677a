/*
 * Turns the command line into a runtime_config. The two take_ functions look at argv[1] and remove
 * what they recognise, so they have to run before parse_arguments sees the same argv.
 * parse_arguments first gathers the raw option values in locals, then checks them, and last
 * derives the partition, device-mapper and temporary paths from the resolved disk and the
 * container name. set_config_from_arguments does this for the global config and ends the process
 * when a value is refused.
 */
#include "service/config.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/c_holder.h"
#include "common/shared_constants.h"
#include "service/console_text.h"

runtime_config config;

namespace {

// The last field is what getopt_long returns, so a long option and its short form meet in one
// switch case. The all-zero entry marks the end of the table.
const struct option long_options[] = {
    {"container", required_argument, nullptr, 'p'},
    {"crypt-name", required_argument, nullptr, 'c'},
    {"free-memory", required_argument, nullptr, 'm'},
    {"host-keys", required_argument, nullptr, 'k'},
    {"notify-command", required_argument, nullptr, 'n'},
    {"root-device", required_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

// Stable names (/dev/disk/by-id/..., by-path/...) are links to the kernel's
// name, from which the partitions' names follow. A path that cannot be
// resolved (not there yet, or empty) stays as given.
std::string kernel_device_path(const std::string& given) {
  // Given a null buffer, realpath allocates the result itself, so the result needs an owner that
  // frees it.
  text_holder resolved(realpath(given.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : given;
}

// A positive decimal count with nothing around it.
bool parse_byte_count(const std::string& text, uint64_t& bytes) {
  // strtoull alone would skip leading blanks and accept a sign, wrapping "-1" to a huge count. The
  // empty text needs its own test because it holds no wrong character either.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // Only errno tells an overflow from a genuine maximum, and strtoull leaves it alone on success,
  // so it has to be cleared first.
  errno = 0;
  unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value == 0) return false;
  bytes = value;
  return true;
}

// Whether `c` is in `set`, written as a shell bracket expression's inside
// ("A-Za-z0-9_", ranges and single characters; a '-' last stands for itself).
bool in_character_set(char c, std::string_view set) {
  for (size_t i = 0; i < set.size(); ++i) {
    // In "A-Za-z0-9_", i = 0 tests A to Z, then the two steps here and the loop's own bring i to
    // 3, the start of a-z. A '-' in last place has nothing after it and falls through to the plain
    // comparison.
    if (i + 2 < set.size() && set[i + 1] == '-') {
      if (c >= set[i] && c <= set[i + 2]) return true;
      i += 2;
    } else if (c == set[i]) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool valid_mapped_name(const std::string& name) {
  // The empty name has to be refused here, since all_of below holds for an empty range.
  if (name.empty() || name.size() > mapped_name_max_length) return false;
  if (name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return in_character_set(c, mapped_name_characters); });
}

bool well_formed_pin(const std::string& pin) {
  constexpr size_t uuid_length = 36, digest_length = 64;
  // The length, 36 + 1 + 64 = 101, is tested first, so the index of the ':' is within the text.
  if (pin.size() != uuid_length + 1 + digest_length || pin[uuid_length] != ':') return false;
  for (size_t i = 0; i < pin.size(); ++i) {
    if (i == uuid_length) continue;
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = pin[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string partition_path(const std::string& disk, int number) {
  bool ends_in_digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return disk + (ends_in_digit ? "p" : "") + std::to_string(number);
}

void print_usage() {
  printf("Usage:\n");
  printf("  vessmark-api --root-device=DEV --crypt-name=LABEL  [--notify-command=COMMAND]\n");
}

bool take_tls_arguments(int& argc, char** argv, tls_files& files) {
  if (argc < 2 || strcmp(argv[1], "-secure") != 0) return false;
  int taken = 1;
  if (argc > 2) files.key = argv[2], ++taken;
  if (argc > 3) files.certificate = argv[3], ++taken;
  // The bound includes argv[argc], so the closing null pointer moves down too. With "prog -secure
  // K C -r X", argc is 6 and taken 3: "-r", "X" and the null land at 1, 2 and 3, and argc becomes
  // 3. Left in place, "-secure" would be read as short options, its "c" setting the crypt name to
  // "ure".
  for (int i = 1; i + taken <= argc; ++i) argv[i] = argv[i + taken];
  argc -= taken;
  return true;
}

bool take_layout_argument(int& argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--layout") != 0) return false;
  for (int i = 1; i < argc; ++i) argv[i] = argv[i + 1];
  --argc;
  return true;
}

int parse_arguments(int argc, char** argv, runtime_config& out) {
  // The optionals tell an option that was not given from one given empty: "--host-keys=" is
  // refused, while no --host-keys means disk. A repeated option keeps its last value.
  std::optional<std::string> crypt_name;
  std::optional<std::string> root_device;
  std::string notify_command;
  std::optional<std::string> host_keys;
  std::optional<std::string> free_memory;
  std::string container_pin;

  optind = 0;  // full re-initialisation, so the parser can run more than once
  int c;
  while ((c = getopt_long(argc, argv, "c:n:r:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'c':
        crypt_name = optarg;
        break;
      case 'n':
        notify_command = optarg;
        break;
      case 'r':
        root_device = optarg;
        break;
      case 'k':  // long form only
        host_keys = optarg;
        break;
      case 'm':  // long form only
        free_memory = optarg;
        break;
      case 'p':  // long form only
        container_pin = optarg;
        break;
      default:  // '?': getopt_long has reported it already
        break;
    }
  }

  // getopt_long has moved the non-options to the end, with optind at the first of them. They are
  // printed but do not stop the start.
  if (optind < argc) {
    printf("non-option ARGV-elements: ");
    while (optind < argc) printf("%s ", console_text(argv[optind++]).c_str());
    printf("\n");
  }

  if (!root_device) {
    printf("Required option --root-device missing.\n");
    print_usage();
    return 1;
  }
  if (!crypt_name) {
    printf("Required option --crypt-name missing.\n");
    print_usage();
    return 1;
  }

  if (host_keys && *host_keys != "disk" && *host_keys != "initrd") {
    printf("--host-keys=%s: the host keys stay on the disk or in the initrd (disk or initrd).\n",
           console_text(*host_keys).c_str());
    return 1;
  }

  // Stays 0 without the option, which stands for the kernel's figure; that is why parse_byte_count
  // refuses an explicit 0.
  uint64_t free_memory_bytes = 0;
  if (free_memory && !parse_byte_count(*free_memory, free_memory_bytes)) {
    printf("--free-memory=%s: give the free memory as a number of bytes greater than 0.\n",
           console_text(*free_memory).c_str());
    return 1;
  }

  out.free_memory = free_memory_bytes;
  if (!valid_mapped_name(*crypt_name)) {
    printf("--crypt-name=%s: a device-mapper name of vessmark's is 1 to %zu of the characters "
           "%s, the first neither . nor -.\n",
           console_text(*crypt_name).c_str(), mapped_name_max_length, mapped_name_characters);
    return 1;
  }
  if (!container_pin.empty() && !well_formed_pin(container_pin)) {
    printf("--container=%s: not a container's pin (UUID:DIGEST, as vessmark-client pin prints "
           "it).\n",
           console_text(container_pin).c_str());
    return 1;
  }

  out.container_pin = container_pin;
  out.host_keys_on_disk = !host_keys || *host_keys == "disk";
  out.given_root_device = *root_device;
  // Resolved before the partition paths are built below, because the "p" rule looks at the last
  // character of the kernel's name, which a link's name need not share.
  out.root_device = kernel_device_path(*root_device);
  out.mapped_device_name = *crypt_name;
  out.notify_command = notify_command;
  out.info_partition_device = partition_path(out.root_device, 1);
  out.data_partition_device = partition_path(out.root_device, 2);
  out.mapped_device_path = "/dev/mapper/" + out.mapped_device_name;
  out.tmp_data_location = "/tmp/" + out.mapped_device_name;
  return 0;
}

void set_config_from_arguments(int argc, char** argv) {
  if (parse_arguments(argc, argv, config) != 0) {
    fflush(stdout);
    exit(1);
  }
}
