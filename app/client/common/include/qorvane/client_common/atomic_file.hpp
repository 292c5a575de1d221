#pragma once
// File operations of the data stores: whole-file UTF-8 reads, crash-safe
// replacement, removal, and the per-path sequence that keeps the writes and
// removals of one file in the order they were asked for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"
#include "qorvane/platform/file_access.hpp"

namespace qorvane::client_common {

// The error a read gives for bytes that are not UTF-8.
std::error_code invalid_utf8_error();

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The whole file as UTF-8 text. None when the file does not exist (nor a
// folder on its path); any other failure, bytes that are not UTF-8 included,
// is the system error.
common::Result<std::optional<std::string>, std::error_code> read_utf8_file(const std::filesystem::path& path);

// Which step of a replacement failed.
enum class WriteStep : std::uint8_t {
  CreateFolder,  // the parent folder could not be created
  Write,         // the temporary sibling could not be written and flushed
  Replace,       // the temporary sibling could not be moved onto the file
};

struct WriteFailure {
  WriteStep step;
  std::error_code code;
};

// Replaces `path` with `bytes` so that a crash at any moment leaves either
// the old file or the new one, never a damaged or empty one:
//  1. create the parent folders;
//  2. remove a stale temporary sibling (path + ".tmp"), create it afresh
//     (refusing to follow a link), with the access list in force before any
//     byte is written;
//  3. write everything and flush it to stable storage;
//  4. rename it onto `path`, then flush the folder so the rename is durable.
// After a failure the temporary sibling is removed again (best effort).
std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    platform::FileAccess access);

// Deletes `path` and flushes its folder; a file that does not exist counts
// as deleted.
std::error_code remove_file(const std::filesystem::path& path);

// A first-come-first-served line for the operations on one file of this
// process. Every store operation that changes a file takes its place in the
// line when it is called (not when it is awaited) and runs only once every
// earlier one has ended, so a removal is never overtaken by a save that was
// asked for before it.
class PathSequence : public std::enable_shared_from_this<PathSequence> {
 public:
  // The line of `path` (one per file of this process, whatever store uses it).
  static std::shared_ptr<PathSequence> for_path(const std::filesystem::path& path);

  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // Blocks the calling thread until every earlier turn has ended.
    void wait();
    // The same without blocking a thread: resumes on the awaiting coroutine's executor.
    boost::asio::awaitable<void> async_wait();
    // Ends this turn (also done by the destructor); the next one may run.
    void release() noexcept;

   private:
    friend class PathSequence;
    Turn(std::shared_ptr<PathSequence> seq, std::uint64_t ticket) : seq_(std::move(seq)), ticket_(ticket) {}
    std::shared_ptr<PathSequence> seq_;
    std::uint64_t ticket_ = 0;
  };

  // Takes the next place in line; never blocks.
  Turn take();

  PathSequence();
  ~PathSequence();
  PathSequence(const PathSequence&) = delete;
  PathSequence& operator=(const PathSequence&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qorvane::client_common
