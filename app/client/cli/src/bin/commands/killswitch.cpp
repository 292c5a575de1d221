/*
 * Sets and reads the kill switch with one daemon call each and prints one line built from the
 * reply. Both handlers share kill_switch_text, so a change and a status query print the same
 * wording, and a failure prints its own line before returning a ReportedError.
 */
#include "commands/killswitch.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"

namespace qorvane::cli {

namespace v1 = client::v1;

std::string kill_switch_text(bool enabled, bool allow_lan) {
  if (!enabled) return "Kill switch disabled";
  // fmt prints a bool as true or false, giving for example "Kill switch enabled
  // (allow_lan=false)".
  return fmt::format("Kill switch enabled (allow_lan={})", allow_lan);
}

CommandTask update_kill_switch(ClientServiceClient& client, bool enabled, bool allow_lan) {
  v1::SetKillSwitchRequest request;
  request.enabled = enabled;
  request.allow_lan = allow_lan;
  auto reply = co_await client.set_kill_switch(request);
  if (!reply.ok()) {
    print_error("Failed to update kill switch");
    co_return reported(std::move(reply).error());
  }
  // The line reports what the daemon now holds, not what was asked for.
  print_success(kill_switch_text(reply.value().message.enabled, reply.value().message.allow_lan));
  co_return success();
}

CommandTask run_kill_switch_status(ClientServiceClient& client) {
  v1::GetKillSwitchStatusRequest request;
  auto reply = co_await client.get_kill_switch_status(request);
  if (!reply.ok()) {
    print_error("Failed to fetch kill switch status");
    co_return reported(std::move(reply).error());
  }
  // Same wording as after a change, but as an info line rather than a success line.
  print_info(kill_switch_text(reply.value().message.enabled, reply.value().message.allow_lan));
  co_return success();
}

}  // namespace qorvane::cli
