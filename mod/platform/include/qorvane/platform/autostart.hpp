#pragma once
// The start-on-sign-in entry of a desktop program.
//
// On Windows the entry is a value under the user's Run key; this build keeps
// it the way Linux desktops do: a desktop entry file
// `<autostart folder>/<application id>.desktop`, where the autostart folder is
// "autostart" under XDG_CONFIG_HOME (else ~/.config). The entry starts the
// running program's own executable with the given launch arguments.
//
//   enabled   the file, or the file a link there leads to, is a regular file
//             and is not marked Hidden=true in its first 64 KiB
//   enable    writes the file anew (a temporary sibling, then renamed over it)
//   disable   removes the file; an entry that is already gone is no failure
//
// Every failure carries a text of its own, naming the file and the system's reason.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::platform {

// One argument of an Exec line, quoted as desktop entries require: always in
// double quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash; then,
// as the file's string escaping, every backslash doubled again, line breaks,
// tabs and carriage returns written as \n, \t and \r, and `%` written as `%%`.
std::string desktop_exec_argument(std::string_view argument);

// The running program's own path, read from the process image (the link
// `image`); a " (deleted)" suffix (the file was replaced while the program
// runs) is dropped. Empty when it cannot be read.
std::string own_program_path(const std::filesystem::path& image = "/proc/self/exe");

class Autostart {
 public:
  // The entry `application_id` for `program` (with `arguments`), named `name`
  // in the desktop's session settings. `folder` unset: the user's autostart
  // folder, looked up at every operation.
  Autostart(std::string application_id, std::string name, std::string program, std::vector<std::string> arguments,
            std::optional<std::filesystem::path> folder = std::nullopt);

  // Each returns the failure's text, or nothing on success.
  // Something other than a regular file at the entry's path or at the end of a
  // link there (a pipe, a folder, a device, a loop of links) is no failure: the
  // entry is not in force, and `ignored`, when given, receives a text saying
  // what was found there.
  std::optional<std::string> is_enabled(bool& enabled, std::string* ignored = nullptr) const;
  std::optional<std::string> enable() const;
  std::optional<std::string> disable() const;

  // The file's whole content as enable writes it.
  std::string entry_text() const;
  // Where the entry lives; the failure's text when the folder is unknown.
  std::optional<std::string> entry_path(std::filesystem::path& path) const;

 private:
  std::string application_id_;
  std::string name_;
  std::string program_;
  std::vector<std::string> arguments_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace qorvane::platform
