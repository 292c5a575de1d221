/*
 * Connects and disconnects the VPN through the daemon and renders the outcome. run_connect sends
 * the optional server id, empty when none was given, and shows a details panel on success. On
 * failure it asks needs_login_hint whether to add a sign-in hint line before returning the status
 * as a ReportedError; run_disconnect only marks its spinner.
 */
#include "commands/connection.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/spinner.hpp"
#include "cli/text.hpp"

namespace qorvane::cli {

namespace v1 = client::v1;

Panel connection_details_panel(const v1::ConnectVpnResponse& response) {
  Panel panel;
  panel.title("Connection Details");
  // An empty server_id in the reply is shown as "auto-selected"; text from the daemon passes
  // through sanitize before it is painted.
  std::string server = response.server_id.empty() ? paint(Color::BrightBlack, "auto-selected")
                                                  : paint(Color::Green, sanitize(response.server_id));
  panel.line(fmt::format("{} {}", paint(Color::BrightBlack, "Server:"), server));
  if (!response.external_ip.empty()) {
    panel.line(fmt::format("{} {}", paint(Color::BrightBlack, "Your IP:"),
                           paint(Color::Yellow, sanitize(response.external_ip))));
  }
  return panel;
}

void print_connection_details(const v1::ConnectVpnResponse& response) {
  show_panel(connection_details_panel(response));
}

boost::asio::awaitable<bool> needs_login_hint(ClientServiceClient& client, const rpc::Status& status) {
  // Checks run from cheapest to dearest: the status code, then the lowercased message text, and
  // only then a get_auth_status call.
  if (status.code() == rpc::Code::Unauthenticated) co_return true;
  const std::string lower = lower_for_compare(status.message());
  if (lower.find("not logged in") != std::string::npos) co_return true;
  if (lower.find("login again") != std::string::npos) co_return true;
  v1::GetAuthStatusRequest request;
  auto auth = co_await client.get_auth_status(request);
  // If the auth query itself fails, no hint is given; run_connect still returns the original
  // failure.
  if (!auth.ok()) co_return false;
  co_return !auth.value().message.is_logged_in;
}

CommandTask run_connect(ClientServiceClient& client, std::optional<std::string> server_id) {
  std::string message =
      server_id ? fmt::format("Connecting to {}...", *server_id) : std::string("Connecting to best available server...");
  SpinnerHandle spinner = create_spinner(message);
  v1::ConnectVpnRequest request;
  request.server_id = server_id.value_or("");
  auto reply = co_await client.connect_vpn(request);
  if (reply.ok()) {
    spinner_success(spinner, "Connected!");
    spinner.reset();
    print_connection_details(reply.value().message);
    co_return success();
  }
  spinner_error(spinner, "Connection failed");
  // The spinner is released before the hint check, which may await another call and then prints
  // its own error line.
  spinner.reset();
  rpc::Status status = std::move(reply).error();
  bool hint = co_await needs_login_hint(client, status);
  if (hint) print_error("Not logged in. Run `qorvane-client account login` first.");
  co_return reported(std::move(status));
}

CommandTask run_disconnect(ClientServiceClient& client) {
  SpinnerHandle spinner = create_spinner("Disconnecting...");
  v1::DisconnectVpnRequest request;
  auto reply = co_await client.disconnect_vpn(request);
  if (!reply.ok()) {
    spinner_error(spinner, "Disconnect failed");
    co_return reported(std::move(reply).error());
  }
  spinner_success(spinner, "Disconnected");
  co_return success();
}

}  // namespace qorvane::cli
