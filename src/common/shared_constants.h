// What vessmark-api, vessmark-client and the initramfs scripts must agree
// on, written once. The scripts cannot include this: each keeps its copy in
// one variable near its top, and shared_constants_test holds every copy to
// the value here (the table there names the script and the variable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The service's address, and the client's default for it.
inline constexpr const char* service_address = "127.0.0.1";
// local-top's service_port: it holds the boot while a request is in flight.
inline constexpr unsigned int service_port = 8000;
inline constexpr const char* api_prefix = "/vessmark/v0";
inline constexpr const char* default_base_url = "http://127.0.0.1:8000/vessmark/v0";

// A larger request body is answered 413 and not acted on; the client
// refuses such input before sending it.
inline constexpr std::size_t max_request_body = 1024;

// Anything written into it ends the service: the client's `boot`, and
// local-top on a plain disk once its wait is over.
inline constexpr const char* stop_fifo_path = "/tmp/vessmark-api-stop";

// The client, where the hook installs it, and what every SSH login runs:
// dropbear's -c in local-top, and the option the hook and the service put in
// front of every stored key (42 characters and one space, which the client
// takes off again).
inline constexpr const char* client_program_path = "/usr/bin/vessmark-client";
inline constexpr const char forced_command[] = "cd / && /usr/bin/vessmark-client";
inline constexpr const char forced_command_prefix[] = "command=\"cd / && /usr/bin/vessmark-client\"";

// What a device-mapper name from vessmark.name (--crypt-name) may hold,
// as a shell bracket expression's inside, and its length: it goes into
// paths and into the commands the conversions run. local-top keeps the
// default name where the command line's is not one.
inline constexpr const char* mapped_name_characters = "A-Za-z0-9_+.-";
inline constexpr std::size_t mapped_name_max_length = 63;

// The initrd's keys, which the hook writes and local-top saves on the info
// partition at the same path below its mount point.
inline constexpr const char* authorized_keys_path = "/root/.ssh/authorized_keys";

// dropbear's host keys in the initrd, put there by the hook. The encryption
// copies them into the second directory, on the info partition, from where
// local-top takes them on every boot of the encrypted machine.
inline constexpr const char* dropbear_directory = "/etc/dropbear";
inline constexpr const char* info_dropbear_directory = "/dropbear";
// The names of the host keys: the hook puts only these into the initrd, and
// the boot takes only these from the info partition.
inline constexpr const char* host_key_pattern = "dropbear_*_host_key";

// GNU cp, which the hook installs by this path so that no busybox applet
// takes its place.
inline constexpr const char* tree_copy_program = "/usr/lib/vessmark/cp";
// GNU tar, for the archives of backup and restore, installed the same way.
inline constexpr const char* archive_program = "/usr/lib/vessmark/tar";
// Where the client leaves the archive of a restore, in the initrd's memory,
// for the service to check and write back.
inline constexpr const char* restore_archive_path = "/tmp/vessmark-restore.tar";
// The answer's header of a backup that gives the used bytes of the tree,
// for the client's progress.
inline constexpr const char* backup_used_bytes_header = "Vessmark-Used-Bytes";

// The working mount points of the workflows; while one is mounted,
// local-top counts a conversion as started.
inline constexpr const char* plain_mount_point = "/tmp/mnt-plain";
inline constexpr const char* info_mount_point = "/tmp/mnt-info";
inline constexpr const char* data_mount_point = "/tmp/mnt-data";

// The info partition, where local-top mounts it on an encrypted machine;
// init-bottom and the decryption unmount it.
inline constexpr const char* persistent_mount_point = "/conf/persistent";

// The mark of an unfinished conversion (service/conversion/mark.h), which local-top
// reads to refuse booting such a disk: the block at this offset starts with
// the magic, or a whole-disk xfs carries one of the labels.
inline constexpr uint64_t conversion_mark_offset = uint64_t{1} << 20;
inline constexpr const char* conversion_mark_magic = "vessmark conversion in progress\n";
inline constexpr const char* encryption_mark_label = "vessmark-enc";
inline constexpr const char* decryption_mark_label = "vessmark-dec";
// The block's second line, after the magic: which conversion, and for an
// encryption whose copy is whole on the disk, that only the overwrite of
// the old plaintext is left. Common words, which the boot script's reader
// writes out: conversion_mark_test runs both readers over the same blocks.
inline constexpr const char* encryption_mark_kind = "encryption\n";
inline constexpr const char* decryption_mark_kind = "decryption\n";
inline constexpr const char* overwrite_mark_kind = "encryption overwrite\n";
inline constexpr const char* info_partition_mark_kind = "encryption info partition\n";

namespace shared_constants_detail {

constexpr bool url_is(std::string_view url, std::string_view address, unsigned int port,
                      std::string_view prefix) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  if (!url.starts_with(address)) return false;
  url.remove_prefix(address.size());
  if (!url.starts_with(':')) return false;
  url.remove_prefix(1);
  unsigned int number = 0;
  while (!url.empty() && url.front() >= '0' && url.front() <= '9') {
    number = number * 10 + static_cast<unsigned int>(url.front() - '0');
    url.remove_prefix(1);
  }
  return number == port && url == prefix;
}

constexpr bool option_is(std::string_view option, std::string_view command) {
  return option.size() == command.size() + 10 && option.starts_with("command=\"") &&
         option.substr(9, command.size()) == command && option.ends_with('"');
}

}  // namespace shared_constants_detail

static_assert(shared_constants_detail::url_is(default_base_url, service_address, service_port,
                                              api_prefix));
static_assert(shared_constants_detail::option_is(forced_command_prefix, forced_command));
static_assert(std::string_view(forced_command).ends_with(client_program_path));
static_assert(sizeof forced_command_prefix - 1 == 42);
