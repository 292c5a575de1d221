#pragma once
// The console devices a front end reads a secret from: the prompt goes to the
// console output device and the line is read from the console input device
// with echo switched off, whatever standard input and output are connected to.
//
// On Windows these are "CONOUT$" and "CONIN$" with the input mode set to
// processed plus line input. Here both are the process's controlling
// terminal (/dev/tty) with ECHO cleared and canonical input and signal keys
// left on. The terminal's mode is put back on every way out of the read:
// the end of the line or of the input, a failed read, and the signals that
// end or stop the process (Ctrl+C, Ctrl+\, SIGTERM, SIGHUP; Ctrl+Z stops
// with echo on and switches it off again when the process continues).

#include <string>
#include <string_view>
#include <system_error>

namespace qorvane::platform {

// Writes `text` to the console output device. Fails when the process has no
// console or the write fails.
std::error_code write_console(std::string_view text);

// Reads the bytes of one line from the console input device with echo off:
// up to and including the first line feed, or everything up to the end of
// the input. `line` holds what was read, also on failure.
std::error_code read_console_line_hidden(std::string& line);

}  // namespace qorvane::platform
