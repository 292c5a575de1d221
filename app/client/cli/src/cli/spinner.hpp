#pragma once
// The spinner shown on standard error while one daemon call is awaited. It
// ticks on a thread of its own every 80 ms and draws only when standard error
// is a colour-capable terminal; finishing it clears its line, then prints the
// marker line that takes its place on standard output.

#include <memory>
#include <string>
#include <string_view>

namespace qorvane::cli {

class Spinner;

struct SpinnerDeleter {
  void operator()(Spinner* spinner) const noexcept;
};
using SpinnerHandle = std::unique_ptr<Spinner, SpinnerDeleter>;

// Starts a spinner with a copy of `message`; it is already ticking.
SpinnerHandle create_spinner(std::string_view message);
// Finish and clear the spinner, then print_success / print_error.
void spinner_success(SpinnerHandle& spinner, std::string_view message);
void spinner_error(SpinnerHandle& spinner, std::string_view message);

// The colour-terminal test of a stream: a terminal, NO_COLOR unset, TERM not "dumb".
bool is_colour_terminal(int fd) noexcept;

}  // namespace qorvane::cli
