/*
 * Gathers sign-in credentials from the terminal and drives the login and logout calls to the
 * daemon. run_login takes the username from the command line or prompt_username, asks for a
 * password through prompt_password only when the name contains '@', sends both in a LoginRequest
 * under a spinner, and shows the session expiry panel on success. Password text goes through
 * password_from_line and is overwritten with wipe once no longer needed. A failed call is marked
 * on the spinner and returned as a ReportedError, so the entry prints no second line.
 */
#include "commands/account.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "cli/output.hpp"
#include "cli/spinner.hpp"
#include "cli/text.hpp"
#include "qorvane/platform/console_input.hpp"
#include "qorvane/platform/named_pipe.hpp"

namespace qorvane::cli {

namespace v1 = client::v1;

namespace {
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string prompt_text(std::string_view label) { return fmt::format("  {}: ", paint(Color::BrightBlack, label)); }

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
  // Stores through a volatile pointer count as observable, so the zeroing is not dropped as dead
  // writes before clear.
  volatile char* p = secret.data();
  for (std::size_t k = 0; k < secret.size(); ++k) p[k] = 0;
  secret.clear();
}
}  // namespace

common::Result<std::string> prompt_username() {
  // A prompt nobody can see asks nothing: its failure ends the sign-in.
  if (std::error_code ec = write_stdout(prompt_text("Email/ID"))) {
    return common::Error(platform::os_error_display(ec));
  }
  std::string line;
  char c = 0;
  for (;;) {
    // One byte per read, so nothing typed after the line feed is consumed and held here.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal that interrupts the read retries it rather than failing the prompt.
      if (errno == EINTR) continue;
      return common::Error(platform::os_error_display(std::error_code(errno, std::system_category())));
    }
    // End of input ends the line even without a line feed; the text read so far, possibly empty,
    // is still validated, trimmed and returned.
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!is_valid_utf8(line)) return common::Error(std::string(kNotUtf8));
  return std::string(trim_white_space(line));
}

common::Result<std::string> password_from_line(std::string line) {
  if (!is_valid_utf8(line)) {
    wipe(line);
    return common::Error(std::string(kNotUtf8));
  }
  // A line without its line feed means input ended before Enter: "secret" fails here, while
  // "secret\r\n" goes on to yield "secret".
  if (line.empty() || line.back() != '\n') {
    wipe(line);
    return common::Error("unexpected end of file");
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Example: "abc\x15def" yields "def"; with several, only the text after the last one survives,
  // and a trailing one yields an empty password.
  std::size_t kill = line.rfind('\x15');
  if (kill != std::string::npos) {
    std::string rest = line.substr(kill + 1);
    wipe(line);
    return rest;
  }
  return line;
}

common::Result<std::string> prompt_password() {
  if (std::error_code ec = platform::write_console(prompt_text("Password"))) {
    return common::Error(platform::os_error_display(ec));
  }
  std::string line;
  std::error_code ec = platform::read_console_line_hidden(line);
  // The line feed is written whether or not the hidden read failed, so the cursor leaves the
  // prompt line that the unechoed Enter did not end.
  write_stdout("\n");
  if (ec) {
    wipe(line);
    return common::Error(platform::os_error_display(ec));
  }
  return password_from_line(std::move(line));
}

void print_logging_in_as(const std::string& username) {
  write_stdout(fmt::format("  {} {}\n", paint(Color::BrightBlack, "Logging in as:"), paint(Color::Cyan, username)));
}

Panel session_info_panel(const v1::LoginResponse& response) {
  Panel panel;
  panel.title("Session Info");
  panel.line(fmt::format("{} {}", paint(Color::BrightBlack, "Access expires:"),
                         format_timestamp(response.access_expires_at)));
  panel.line(fmt::format("{} {}", paint(Color::BrightBlack, "Refresh expires:"),
                         format_timestamp(response.refresh_expires_at)));
  return panel;
}

void print_session_info(const v1::LoginResponse& response) { show_panel(session_info_panel(response)); }

CommandTask run_login(ClientServiceClient& client, std::optional<std::string> username) {
  std::string name;
  if (username) {
    name = *username;
  } else {
    auto typed = prompt_username();
    if (!typed.ok()) co_return CommandError(std::move(typed).error());
    name = std::move(typed).value();
  }
  print_logging_in_as(name);
  std::string password;
  // Only a name with '@' is asked for a password; a name without one is sent with an empty
  // password.
  if (name.find('@') != std::string::npos) {
    auto typed = prompt_password();
    if (!typed.ok()) co_return CommandError(std::move(typed).error());
    password = std::move(typed).value();
  }
  SpinnerHandle spinner = create_spinner("Authenticating...");
  v1::LoginRequest request;
  request.username = std::move(name);
  request.password = std::move(password);
  wipe(password);
  auto reply = co_await client.login(request);
  // The request's copy is overwritten once the call has returned, whether it succeeded or not.
  wipe(request.password);
  if (!reply.ok()) {
    spinner_error(spinner, "Login failed");
    co_return reported(std::move(reply).error());
  }
  spinner_success(spinner, "Login successful!");
  // The spinner handle is released after its success mark and before the session panel is printed.
  spinner.reset();
  print_session_info(reply.value().message);
  co_return success();
}

CommandTask run_logout(ClientServiceClient& client) {
  SpinnerHandle spinner = create_spinner("Logging out...");
  v1::LogoutRequest request;
  auto reply = co_await client.logout(request);
  if (!reply.ok()) {
    spinner_error(spinner, "Logout failed");
    co_return reported(std::move(reply).error());
  }
  spinner_success(spinner, "Logged out successfully");
  co_return success();
}

}  // namespace qorvane::cli
