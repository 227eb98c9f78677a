// Runtime configuration, taken once from the command line.
#pragma once

#include <cstdint>
#include <string>

struct runtime_config {
  std::string root_device;  // the kernel's name when --root-device was a link
  std::string given_root_device;  // --root-device as given
  std::string info_partition_device;
  std::string data_partition_device;
  std::string mapped_device_name;
  std::string mapped_device_path;
  std::string tmp_data_location;
  std::string notify_command;
  // --container=UUID:DIGEST (vessmark.container): the one container this
  // root may be (a container_identity's pin), or empty.
  std::string container_pin;
  // --host-keys=disk (the default) or initrd: whether the encryption puts
  // the initrd's dropbear host keys on the info partition.
  bool host_keys_on_disk = true;
  // --free-memory=BYTES: the free memory the fit checks and the copy in
  // memory count on instead of the kernel's figure, 0 for the kernel's.
  // Tests name it, so that what else runs on their host moves nothing.
  uint64_t free_memory = 0;
};

// Filled once at start-up, read-only afterwards.
extern runtime_config config;

void print_usage();

// The path of partition `number` of the disk at `disk`, as the kernel names
// partitions: "p" before the number when the disk's name ends in a digit
// (nvme0n1p1, mmcblk0p1, loop0p1), none otherwise (sda1, vda1).
std::string partition_path(const std::string& disk, int number);

struct tls_files {
  const char* key = nullptr;
  const char* certificate = nullptr;
};

// "-secure KEY CERT" as the first three arguments chooses the TLS start.
// They are taken off argv before option parsing, which would otherwise move
// the file names behind the options. Returns whether TLS was chosen.
bool take_tls_arguments(int& argc, char** argv, tls_files& files);

// "--layout" as the first argument asks only what the root disk holds
// (for the boot scripts); it is taken off argv. Returns whether it was there.
bool take_layout_argument(int& argc, char** argv);

// Whether `name` may name the container: it goes into device-mapper's
// names, paths (/dev/mapper/NAME, /tmp/NAME) and the commands the
// conversions run, so only mapped_name_characters, at most
// mapped_name_max_length of them, the first neither '.' nor '-'.
bool valid_mapped_name(const std::string& name);

// Whether `pin` has the form of a container's pin: a UUID in lower case,
// ':', and 64 lower-case hex digits.
bool well_formed_pin(const std::string& pin);

// Parses argv into `out`; returns 0, or 1 after printing why a required
// option is missing. May reorder argv as getopt_long does.
int parse_arguments(int argc, char** argv, runtime_config& out);

// Fills `config`; ends the process with status 1 when an option is missing.
void set_config_from_arguments(int argc, char** argv);
