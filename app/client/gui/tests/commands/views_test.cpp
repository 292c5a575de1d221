// The view records the page receives: null rules, numbers, key order, and
// text that is not UTF-8.

#include <gtest/gtest.h>

#include <limits>

#include "qorvane/gui/views.hpp"

namespace qorvane::gui {
namespace {

namespace v1 = client::v1;

// The overview is compared as text, so key order in every nested object is part of the contract.
TEST(Views, SignedOutOverviewKeysInOrder) {
  v1::StatusResponse status{true, "0.2.0", 42, std::nullopt};
  v1::GetAuthStatusResponse auth{};
  // The two trailing booleans become killSwitch enabled and allowLan, as the expected text shows.
  EXPECT_EQ(to_json_text(assemble_overview(status, auth, std::nullopt, true, false)),
            R"({"daemon":{"running":true,"version":"0.2.0","uptimeSeconds":42},)"
            R"("connection":{"state":"disconnected","serverId":null,"assignedIp":null,"externalIp":null},)"
            R"("auth":{"isLoggedIn":false,"username":null,"accessExpiresAt":null,"refreshExpiresAt":null},)"
            R"("account":null,"killSwitch":{"enabled":true,"allowLan":false}})");
}

TEST(Views, SignedInOverviewWithAccount) {
  // Only empty strings become null. The empty serverId does, while the single-space assignedIp
  // stays as is. The daemon's empty version and negative uptime also pass through unchanged.
  v1::StatusResponse status{false, "", -5,
                            v1::ConnectionStatus{v1::ConnectionState::Connected, "", " ", "203.0.113.7"}};
  // Expiry times pass through when positive, including the int64 maximum. The -1 refresh time
  // becomes null.
  v1::GetAuthStatusResponse auth{true, "demo", std::numeric_limits<std::int64_t>::max(), -1};
  // The empty display name becomes null, while the other account fields pass through.
  v1::GetAccountInfoResponse account{"a@example.net", "", "Pro", "active", 1, true};
  EXPECT_EQ(to_json_text(assemble_overview(status, auth, account, false, true)),
            R"({"daemon":{"running":false,"version":"","uptimeSeconds":-5},)"
            R"("connection":{"state":"connected","serverId":null,"assignedIp":" ","externalIp":"203.0.113.7"},)"
            R"("auth":{"isLoggedIn":true,"username":"demo","accessExpiresAt":9223372036854775807,"refreshExpiresAt":null},)"
            R"("account":{"email":"a@example.net","displayName":null,"subscriptionPlan":"Pro",)"
            R"("subscriptionStatus":"active","subscriptionRenewsAt":1,"subscriptionIsRecurring":true},)"
            R"("killSwitch":{"enabled":false,"allowLan":true}})");

  // An account reply of empty fields is an account of nulls, not a null account.
  auto empty = assemble_overview({}, {}, v1::GetAccountInfoResponse{}, false, false);
  // The account object is present, with every field at its default.
  ASSERT_TRUE(empty.account);
  EXPECT_EQ(*empty.account, AccountView{});
  // Signed out, yet the daemon sent a name and a time: both shown.
  auto odd = assemble_overview({}, v1::GetAuthStatusResponse{false, "x", 5, 0}, std::nullopt, false, false);
  // Only the time of 0 turns to null. The name "x" and the time 5 are shown although isLoggedIn is
  // false.
  EXPECT_EQ(odd.auth, (AuthView{false, "x", 5, std::nullopt}));
}

// Only 2 and 3 map to connecting and connected. Zero, 1 and the out-of-range values 7 and -1 all
// read as disconnected.
TEST(Views, ConnectionStates) {
  const struct {
    std::int32_t number;
    ConnectionStateView state;
  } cases[] = {
      {0, ConnectionStateView::disconnected}, {1, ConnectionStateView::disconnected},
      {2, ConnectionStateView::connecting},   {3, ConnectionStateView::connected},
      {7, ConnectionStateView::disconnected}, {-1, ConnectionStateView::disconnected},
  };
  for (const auto& c : cases) {
    v1::StatusResponse status;
    // The number is cast straight into the enum, which is how the out-of-range values reach the
    // mapping.
    status.connection = v1::ConnectionStatus{static_cast<v1::ConnectionState>(c.number), "s", "", ""};
    EXPECT_EQ(assemble_overview(status, {}, std::nullopt, false, false).connection.state, c.state) << c.number;
  }
}

// Traced through the cases: 0, -1 and the int64 minimum write null, while 1 and the maximum write
// as numbers.
TEST(Views, TimesAreNullUnlessPositive) {
  const struct {
    std::int64_t seconds;
    std::string json;
  } cases[] = {
      {0, "null"},
      {-1, "null"},
      {std::numeric_limits<std::int64_t>::min(), "null"},
      {1, "1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& c : cases) {
    // The refresh time of 7 is unaffected, which isolates the access time's rule.
    EXPECT_EQ(to_json_text(to_login_result_view(v1::LoginResponse{c.seconds, 7})),
              R"({"accessExpiresAt":)" + c.json + R"(,"refreshExpiresAt":7})");
  }
}

TEST(Views, ServersKeepOrderAndCapacityIsUnsigned) {
  // Servers keep their input order. The duplicate id "b" and differently cased status text are not
  // merged or normalised. Capacity 4294967295 is written as an unsigned number.
  std::vector<v1::Server> servers{
      {"b", "eu-west", "ONLINE", 4294967295u, ""},
      {"", "", "", 0, "https://api.example"},
      {"b", "eu-west", "online", 1, " "},
  };
  // The empty publicApiAddress becomes null, but " " is kept.
  EXPECT_EQ(to_json_text(to_server_views(servers)),
            R"([{"id":"b","region":"eu-west","status":"ONLINE","capacity":4294967295,"publicApiAddress":null},)"
            R"({"id":"","region":"","status":"","capacity":0,"publicApiAddress":"https://api.example"},)"
            R"({"id":"b","region":"eu-west","status":"online","capacity":1,"publicApiAddress":" "}])");
  // An empty list writes as [], not null.
  EXPECT_EQ(to_json_text(to_server_views({})), "[]");
}

TEST(Views, ConnectResultAndKillSwitch) {
  EXPECT_EQ(to_json_text(to_connect_result_view(v1::ConnectVpnResponse{"nl-1", "10.8.0.2", ""})),
            R"({"serverId":"nl-1","assignedIp":"10.8.0.2","externalIp":null})");
  // A default connect reply writes all three fields as null.
  EXPECT_EQ(to_json_text(to_connect_result_view({})), R"({"serverId":null,"assignedIp":null,"externalIp":null})");
  EXPECT_EQ(to_json_text(KillSwitchView{true, false}), R"({"enabled":true,"allowLan":false})");
}

TEST(Views, TextThatIsNotUtf8IsReplaced) {
  // The decoder refuses such replies; a view built another way still writes.
  EXPECT_EQ(to_json_text(to_connect_result_view(v1::ConnectVpnResponse{"a\xff" "b", "\"\\", ""})),
            "{\"serverId\":\"a\xEF\xBF\xBD" "b\",\"assignedIp\":\"\\\"\\\\\",\"externalIp\":null}");
}

}  // namespace
}  // namespace qorvane::gui
