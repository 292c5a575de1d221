/*
 * Builds the status panel from up to three daemon calls: daemon status, auth status, and account
 * info only when signed in. run_status fails if either of the first two calls fails but treats a
 * failed account lookup as no account, and status_panel then shows just the auth username. The
 * panel has Daemon, Connection and Account sections; small helpers colour plan and subscription
 * words and format the uptime and the connection state.
 */
#include "commands/status.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/text.hpp"

namespace qorvane::cli {

namespace v1 = client::v1;

namespace {

std::string plan_piece(const std::string& plan) {
  std::string lower = lower_for_compare(plan);
  std::string shown = sanitize(plan);
  // The colour is chosen from the lowercased text, but the shown text is the sanitized original;
  // plans not listed stay unpainted.
  if (lower == "pro" || lower == "premium") return paint(Color::Green, shown);
  if (lower == "free") return paint(Color::BrightBlack, shown);
  return shown;
}

std::string subscription_status_piece(const std::string& status) {
  std::string lower = lower_for_compare(status);
  std::string shown = sanitize(status);
  if (lower == "active") return paint(Color::Green, shown);
  if (lower == "trial" || lower == "canceled" || lower == "cancelled") return paint(Color::Yellow, shown);
  // Both "pastdue" and "past_due" are accepted, as are both spellings of cancelled above.
  if (lower == "expired" || lower == "pastdue" || lower == "past_due") return paint(Color::Red, shown);
  return shown;
}

std::string labelled(std::string_view label, std::string_view value) {
  return fmt::format("  {} {}", paint(Color::BrightBlack, label), value);
}

}  // namespace

std::string format_duration(std::int64_t s) {
  // Every part is computed for each input and the branch picks how many are shown. Example: 3725
  // gives h=1, m=2, r=5, printed "1h 2m 5s"; 90061 prints "1d 1h 1m 1s".
  const std::int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, r = s % 60;
  if (s >= 86400) return fmt::format("{}d {}h {}m {}s", d, h, m, r);
  if (s >= 3600) return fmt::format("{}h {}m {}s", h, m, r);
  if (s >= 60) return fmt::format("{}m {}s", m, r);
  return fmt::format("{}s", r);
}

std::pair<std::string, std::string> format_connection_state(std::int32_t state) {
  switch (state) {
    case 3:
      return {paint(Color::Green, "●"), "Connected"};
    case 2:
      return {paint(Color::Yellow, "●"), "Connecting"};
    case 1:
      return {paint(Color::BrightBlack, "○"), "Disconnected"};
    // Any number other than 1, 2 or 3 shows "Unknown" with the hollow marker.
    default:
      return {paint(Color::BrightBlack, "○"), "Unknown"};
  }
}

Panel status_panel(const v1::StatusResponse& status, const v1::GetAuthStatusResponse& auth,
                   const std::optional<v1::GetAccountInfoResponse>& account) {
  Panel panel;
  panel.title("Daemon");
  panel.line(fmt::format("{} {}  {} v{}", paint(status.running ? Color::Green : Color::Red, "●"),
                         status.running ? "Running" : "Stopped", paint(Color::BrightBlack, "│"),
                         paint(Color::Cyan, sanitize(status.version))));
  panel.line(labelled("Uptime:", format_duration(status.uptime_seconds)));

  panel.section("Connection");
  if (!status.connection) {
    panel.line(fmt::format("{} Not connected", paint(Color::BrightBlack, "○")));
  } else {
    const v1::ConnectionStatus& c = *status.connection;
    // The state is cast to its number so format_connection_state can map it.
    auto [marker, label] = format_connection_state(static_cast<std::int32_t>(c.state));
    panel.line(fmt::format("{} {}", marker, label));
    if (!c.server_id.empty()) panel.line(labelled("Server:", paint(Color::Green, sanitize(c.server_id))));
    if (!c.external_ip.empty()) panel.line(labelled("Your IP:", paint(Color::Yellow, sanitize(c.external_ip))));
  }

  panel.section("Account");
  if (account) {
    const v1::GetAccountInfoResponse& a = *account;
    // An account without an email shows the auth username instead.
    const std::string& name = a.email.empty() ? auth.username : a.email;
    panel.line(fmt::format("{} {}", paint(Color::Green, "✓"), paint(Color::Green, sanitize(name))));
    if (!a.display_name.empty()) panel.line(labelled("Name:", sanitize(a.display_name)));
    if (!a.subscription_plan.empty()) {
      panel.line(fmt::format("  {} {} ({})", paint(Color::BrightBlack, "Plan:"), plan_piece(a.subscription_plan),
                             subscription_status_piece(a.subscription_status)));
    } else {
      // An account with no plan shows "No Access" in red, whatever its subscription status.
      panel.line(labelled("Plan:", paint(Color::Red, "No Access")));
    }
    // A zero or negative time shows no date line at all.
    if (a.subscription_renews_at > 0) {
      std::string lower = lower_for_compare(a.subscription_status);
      bool ended = lower == "expired" || lower == "canceled" || lower == "cancelled";
      // An ended subscription always says "Expires on:"; otherwise a recurring one says "Next
      // renewal:" and any other "Expires on:".
      std::string_view label = ended ? "Expires on:" : a.subscription_is_recurring ? "Next renewal:" : "Expires on:";
      panel.line(labelled(label, format_timestamp(a.subscription_renews_at)));
    }
  } else if (auth.is_logged_in) {
    panel.line(fmt::format("{} {}", paint(Color::Green, "✓"), paint(Color::Green, sanitize(auth.username))));
  } else {
    panel.line(fmt::format("{} {}", paint(Color::BrightBlack, "✗"), paint(Color::BrightBlack, "Not logged in")));
  }
  return panel;
}

void print_status(const v1::StatusResponse& status, const v1::GetAuthStatusResponse& auth,
                  const std::optional<v1::GetAccountInfoResponse>& account) {
  show_panel(status_panel(status, auth, account));
}

CommandTask run_status(ClientServiceClient& client) {
  v1::StatusRequest status_request;
  auto status = co_await client.status(status_request);
  if (!status.ok()) {
    print_error("Failed to fetch status");
    co_return reported(std::move(status).error());
  }
  v1::GetAuthStatusRequest auth_request;
  auto auth = co_await client.get_auth_status(auth_request);
  if (!auth.ok()) {
    print_error("Failed to fetch auth status");
    co_return reported(std::move(auth).error());
  }
  std::optional<v1::GetAccountInfoResponse> account;
  if (auth.value().message.is_logged_in) {
    v1::GetAccountInfoRequest account_request;
    auto info = co_await client.get_account_info(account_request);
    // A failed account call is dropped; the panel still prints from the status and auth replies.
    if (info.ok()) account = std::move(info.value().message);
  }
  print_status(status.value().message, auth.value().message, account);
  co_return success();
}

}  // namespace qorvane::cli
