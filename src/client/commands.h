// The operator's commands: each one asks what it needs, makes its requests
// to vessmark-api, tells the outcome and returns the program's exit code.
// They live by group: conversion_commands.cpp (init, remove, selfdestruct),
// disk_commands.cpp (status, unlock, pin, boot), key_commands.cpp (keys),
// ssh_key_commands.cpp (ssh-keys), archive_commands.cpp (backup, restore).
#pragma once

#include <string>
#include <vector>

#include "client/context.h"

using operand_list = std::vector<std::string>;
using command_handler = int (*)(const client_options&, const operand_list&);

int command_status(const client_options& options, const operand_list& operands);
int command_unlock(const client_options& options, const operand_list& operands);
int command_pin(const client_options& options, const operand_list& operands);
int command_init(const client_options& options, const operand_list& operands);
int command_remove(const client_options& options, const operand_list& operands);
int command_selfdestruct(const client_options& options, const operand_list& operands);
int command_keys_list(const client_options& options, const operand_list& operands);
int command_keys_add(const client_options& options, const operand_list& operands);
int command_keys_change(const client_options& options, const operand_list& operands);
int command_keys_delete(const client_options& options, const operand_list& operands);
int command_ssh_keys_list(const client_options& options, const operand_list& operands);
int command_ssh_keys_add(const client_options& options, const operand_list& operands);
int command_ssh_keys_replace(const client_options& options, const operand_list& operands);
int command_ssh_keys_delete(const client_options& options, const operand_list& operands);
int command_boot(const client_options& options, const operand_list& operands);
int command_backup(const client_options& options, const operand_list& operands);
int command_restore(const client_options& options, const operand_list& operands);
int command_restore_plain(const client_options& options, const operand_list& operands);
int command_restore_encrypted(const client_options& options, const operand_list& operands);

// A long POST to `path` after which the service ends and the machine
// restarts: warned about (`doing`), its progress shown, and `outcome` told
// on success. Returns the exit code.
int send_finishing_request(const client_options& options, const char* path,
                           const secret_text& body, const char* doing, const char* outcome);
