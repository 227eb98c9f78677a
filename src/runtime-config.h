// Runtime configuration, taken once from the command line.
#pragma once

#include <string>

struct runtime_config {
  std::string root_device;
  std::string info_partition_device;
  std::string data_partition_device;
  std::string mapped_device_name;
  std::string mapped_device_path;
  std::string tmp_data_location;
  std::string notify_command;
};

// Filled once at start-up, read-only afterwards.
extern runtime_config config;

void print_usage();

struct tls_files {
  const char* key = nullptr;
  const char* certificate = nullptr;
};

// "-secure KEY CERT" as the first three arguments chooses the TLS start.
// They are taken off argv before option parsing, which would otherwise move
// the file names behind the options. Returns whether TLS was chosen.
bool take_tls_arguments(int& argc, char** argv, tls_files& files);

// Parses argv into `out`; returns 0, or 1 after printing why a required
// option is missing. May reorder argv as getopt_long does.
int parse_arguments(int argc, char** argv, runtime_config& out);

// Fills `config`; ends the process with status 1 when an option is missing.
void set_config_from_arguments(int argc, char** argv);
