// What the service writes of a text from a request, a disk or the kernel
// command line, in the log and in the details of its answers.
#pragma once

#include <string>
#include <string_view>

// `text` for the console: every byte that is not printable ASCII, and the
// backslash, written as \xNN, so that nothing from a request or a disk
// drives the terminal.
std::string console_text(std::string_view text);
