/*
 * Fetches the server list, optionally filtered by region, and prints it as a panel with one line
 * per server: a status marker, the id, the region and the capacity percentage. run_servers sends
 * the region, empty when none was given, then print_servers builds the panel through servers_panel
 * and the two format helpers.
 */
#include "commands/servers.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/spinner.hpp"
#include "cli/text.hpp"

namespace qorvane::cli {

namespace v1 = client::v1;

std::string format_server_status(const std::string& status) {
  // Matching is case-insensitive, so "Online" and "ONLINE" are both green; any other value gets a
  // hollow grey marker.
  const std::string lower = lower_for_compare(status);
  if (lower == "online") return paint(Color::Green, "●");
  if (lower == "offline") return paint(Color::Red, "●");
  if (lower == "maintenance") return paint(Color::Yellow, "●");
  return paint(Color::BrightBlack, "○");
}

std::string format_capacity(std::uint32_t capacity) {
  // Below 50 is green, below 80 yellow, the rest red: 49 is green, 50 yellow, 79 yellow, 80 red.
  Color color = capacity < 50 ? Color::Green : capacity < 80 ? Color::Yellow : Color::Red;
  return paint(color, fmt::format("{}%", capacity));
}

Panel servers_panel(const std::vector<v1::Server>& servers, const std::optional<std::string>& region) {
  Panel panel;
  panel.title(region ? fmt::format("Servers ({})", *region) : std::string("Servers"));
  const std::string separator = paint(Color::BrightBlack, "│");
  for (const v1::Server& s : servers) {
    // The id and region come from the daemon and pass through sanitize before they are painted.
    panel.line(fmt::format("{} {}  {} {}  {} {}", format_server_status(s.status), paint(Color::Cyan, sanitize(s.id)),
                           separator, paint(Color::BrightBlack, sanitize(s.region)), separator,
                           format_capacity(s.capacity)));
  }
  return panel;
}

void print_servers(const std::vector<v1::Server>& servers, const std::optional<std::string>& region) {
  // An empty list prints a bare line feed instead of an empty panel, after the spinner has already
  // said "Found 0 servers".
  if (servers.empty()) {
    write_stdout("\n");
    return;
  }
  show_panel(servers_panel(servers, region));
}

CommandTask run_servers(ClientServiceClient& client, std::optional<std::string> region) {
  SpinnerHandle spinner = create_spinner("Fetching server list...");
  v1::ListServersRequest request;
  request.region = region.value_or("");
  auto reply = co_await client.list_servers(request);
  if (!reply.ok()) {
    spinner_error(spinner, "Failed to fetch servers");
    co_return reported(std::move(reply).error());
  }
  const std::vector<v1::Server>& servers = reply.value().message.servers;
  spinner_success(spinner, fmt::format("Found {} servers", servers.size()));
  spinner.reset();
  print_servers(servers, region);
  co_return success();
}

}  // namespace qorvane::cli
