#pragma once
// The three standard descriptors of a program started with some of them
// closed. Left closed, the next descriptor the program opens (an event
// loop's, a socket) would take the number, and a later read of standard
// input or write of a result line would reach it.

namespace qorvane::common {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; the
// others stay as they are. Call first thing in main, before anything opens
// a descriptor. Best effort: a descriptor that cannot be opened stays closed.
void reopen_closed_std_descriptors() noexcept;

}  // namespace qorvane::common
