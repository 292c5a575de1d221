/*
 * Tests how from_value turns a parsed configuration tree into ClientConfig, ClientdConfig and
 * GrpcClientConfig records. They cover defaults, required keys, loose conversion of counts,
 * booleans and text, and ignored unknown keys. They also check error wording, which ends with the
 * key path and, for scalar errors, the origin of the offending node. Trees come from TOML or JSON
 * text through helpers that stamp an origin, or are built by hand from Table and Value.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "qorvane/common/config.hpp"
#include "qorvane/common/config_formats.hpp"

namespace cfg = qorvane::common::config;
using cfg::Table;
using cfg::Value;

namespace {

// A tree from TOML text, every node carrying `origin`.
Value toml(std::string_view text, std::string origin = "clientd.toml") {
  // A parse failure is recorded as a test failure, but an empty table is returned so the caller's
  // checks still run.
  auto v = cfg::parse_toml(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  Value out = v.ok() ? v.value() : Value::table();
  out.set_origin(std::move(origin));
  return out;
}

// Same as toml(), but parses JSON, which can hold the null values TOML lacks.
Value json(std::string_view text, std::string origin = "clientd.json") {
  auto v = cfg::parse_json(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  Value out = v.ok() ? v.value() : Value::table();
  out.set_origin(std::move(origin));
  return out;
}

// The required keys of ClientdConfig and nothing else.
constexpr std::string_view kBase = "server_verification_ca_path = 'ca.pem'\n[gateway]\naddress = 'gw.example.net'\n";

template <class R>
std::string error_of(const Value& v) {
  // Returns "<ok>" on success, so a conversion expected to fail shows up as a mismatch in
  // EXPECT_EQ.
  auto r = cfg::from_value<R>(v);
  if (r.ok()) return "<ok>";
  return r.error().message();
}

TEST(ConfigRecords, DefaultSocketPathIsTheDaemonPipe) {
  // The literal is \\.\pipe\qorvane\clientd: 2 + 1 + 1 + 4 + 1 + 7 + 1 + 7 = 24 characters.
  EXPECT_EQ(qorvane::common::kDefaultSocketPath, "\\\\.\\pipe\\qorvane\\clientd");
  EXPECT_EQ(qorvane::common::kDefaultSocketPath.size(), 24u);
}

TEST(ConfigRecords, EmptyTreeGivesClientDefaultsAndClientdMissesCaPath) {
  auto client = cfg::from_value<cfg::ClientConfig>(Value::table());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->socket_path, qorvane::common::kDefaultSocketPath);
  EXPECT_TRUE(client->killswitch.enabled);
  EXPECT_FALSE(client->killswitch.allow_lan);

  // ClientConfig has a default for every field, and ClientdConfig fails on
  // server_verification_ca_path first.
  EXPECT_EQ(error_of<cfg::ClientdConfig>(Value::table()),
            "missing configuration field \"server_verification_ca_path\"");
}

TEST(ConfigRecords, MissingRequiredKeysInOrder) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  // Missing keys are reported in the order server_verification_ca_path, gateway, gateway.address,
  // and only the first is named.
  const Case cases[] = {
      {"gateway = { address = 'x' }", "missing configuration field \"server_verification_ca_path\""},
      {"server_verification_ca_path = 'ca.pem'", "missing configuration field \"gateway\""},
      {"server_verification_ca_path = 'ca.pem'\n[gateway]\nbootstrap_addresses = []",
       "missing configuration field \"gateway.address\""},
      // A conversion error of a key that is present comes before any missing key.
      {"socket_path = [1]", "invalid type: sequence, expected a string for key `socket_path` in clientd.toml"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<cfg::ClientdConfig>(toml(c.toml)), c.error) << c.toml;
}

TEST(ConfigRecords, FullClientdRecordAndPartialGrpcTable) {
  // A grpc table giving one field keeps the defaults of the rest: request 10, tcp keepalive 30,
  // HTTP/2 keepalive interval 30, keep-alive timeout 10.
  auto r = cfg::from_value<cfg::ClientdConfig>(toml(std::string(kBase) +
                                                    "bootstrap_addresses = ['a.example', 'b.example']\n"
                                                    "[grpc]\nconnect_timeout_secs = 7\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, qorvane::common::kDefaultSocketPath);
  EXPECT_EQ(r->server_verification_ca_path, "ca.pem");
  EXPECT_EQ(r->gateway.address, "gw.example.net");
  EXPECT_EQ(r->gateway.bootstrap_addresses, (std::vector<std::string>{"a.example", "b.example"}));
  cfg::GrpcClientConfig expected;
  expected.connect_timeout_secs = 7;
  EXPECT_EQ(r->grpc, expected);
  EXPECT_EQ(r->grpc.request_timeout_secs, 10u);
  EXPECT_EQ(r->grpc.tcp_keepalive_secs, 30u);
  EXPECT_EQ(r->grpc.http2_keep_alive_interval_secs, 30u);
  EXPECT_EQ(r->grpc.keep_alive_timeout_secs, 10u);
}

TEST(ConfigRecords, AbsentGrpcTableGivesItsDefaultsAndNullMakesOptionalCountsNone) {
  auto plain = cfg::from_value<cfg::ClientdConfig>(toml(kBase));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->grpc, cfg::GrpcClientConfig{});

  auto nulls = cfg::from_value<cfg::GrpcClientConfig>(
      json(R"({"tcp_keepalive_secs": null, "http2_keep_alive_interval_secs": null, "keep_alive_timeout_secs": null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->tcp_keepalive_secs, std::nullopt);
  EXPECT_EQ(nulls->http2_keep_alive_interval_secs, std::nullopt);
  EXPECT_EQ(nulls->keep_alive_timeout_secs, std::nullopt);
  EXPECT_EQ(nulls->connect_timeout_secs, 5u);
}

TEST(ConfigRecords, CountConversions) {
  struct Case {
    Value value;
    std::optional<std::uint64_t> count;  // nullopt: an error
    std::string_view error = {};
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::string suffix = " for key `grpc.connect_timeout_secs` in clientd.toml";
  // Booleans give 1 or 0, and integers outside 0 to 2^64 - 1 fail with their width named. Floats
  // round to nearest with halves going up (2.5 to 3, 0.5 to 1); negatives and NaN give 0, and 1e30
  // or infinity give the maximum. Text allows digits with an optional plus sign or yes, on, no,
  // off in any case, but not minus, spaces, decimals or overflow.
  const Case cases[] = {
      {Value::boolean(true), 1},
      {Value::boolean(false), 0},
      {Value::integer(0), 0},
      {Value::integer(42), 42},
      {Value::unsigned64(max), max},
      {Value::integer(-1), std::nullopt, "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer"},
      {Value::integer128(-5), std::nullopt, "invalid type: 128-bit integer `-5`, expected an unsigned 64 bit or less integer"},
      {Value::unsigned128(cfg::UInt128(max) + 1), std::nullopt,
       "invalid type: 128-bit unsigned integer `18446744073709551616`, expected an unsigned 64 bit or less integer"},
      {Value::integer128(7), 7},
      {Value::floating(2.5), 3},
      {Value::floating(2.4), 2},
      {Value::floating(0.5), 1},
      {Value::floating(-0.4), 0},
      {Value::floating(-3.0), 0},
      {Value::floating(std::numeric_limits<double>::quiet_NaN()), 0},
      {Value::floating(1e30), max},
      {Value::floating(std::numeric_limits<double>::infinity()), max},
      {Value::text("15"), 15},
      {Value::text("+15"), 15},
      {Value::text("18446744073709551615"), max},
      {Value::text("YES"), 1},
      {Value::text("On"), 1},
      {Value::text("off"), 0},
      {Value::text("No"), 0},
      {Value::text("18446744073709551616"), std::nullopt, "invalid type: string \"18446744073709551616\", expected an integer"},
      {Value::text("-1"), std::nullopt, "invalid type: string \"-1\", expected an integer"},
      {Value::text(""), std::nullopt, "invalid type: string \"\", expected an integer"},
      {Value::text("1.5"), std::nullopt, "invalid type: string \"1.5\", expected an integer"},
      {Value::text(" 1"), std::nullopt, "invalid type: string \" 1\", expected an integer"},
      {Value::null(), std::nullopt, "invalid type: unit value, expected an integer"},
      {Value::list(), std::nullopt, "invalid type: sequence, expected an integer"},
      {Value::table(), std::nullopt, "invalid type: map, expected an integer"},
  };
  for (const Case& c : cases) {
    Table grpc;
    grpc.set("connect_timeout_secs", c.value);
    // The tree is rebuilt for each case and the grpc table is inserted by hand; setting the origin
    // again after that stamps the new nodes, so the error suffix names clientd.toml.
    Value tree = toml(kBase);
    tree.as_table().set("grpc", Value::table(std::move(grpc)));
    tree.set_origin("clientd.toml");
    auto d = cfg::from_value<cfg::ClientdConfig>(tree);
    if (c.count) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->grpc.connect_timeout_secs, *c.count);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), std::string(c.error) + suffix);
    }
  }
}

TEST(ConfigRecords, BooleanConversions) {
  struct Case {
    Value value;
    std::optional<bool> result;
    std::string_view error = {};
  };
  // Any nonzero number is true, but text accepts only 1, 0, true, false, yes, no, on and off in
  // any case, so integer 7 is true while text "2" fails.
  const Case cases[] = {
      {Value::boolean(false), false},
      {Value::integer(1), true},
      {Value::integer(0), false},
      {Value::unsigned64(7), true},
      {Value::floating(0.0), false},
      {Value::floating(0.1), true},
      {Value::text("1"), true},
      {Value::text("TRUE"), true},
      {Value::text("yes"), true},
      {Value::text("on"), true},
      {Value::text("0"), false},
      {Value::text("False"), false},
      {Value::text("no"), false},
      {Value::text("off"), false},
      {Value::text("maybe"), std::nullopt,
       "invalid type: string \"maybe\", expected a boolean for key `killswitch.enabled` in client.toml"},
      {Value::text("2"), std::nullopt,
       "invalid type: string \"2\", expected a boolean for key `killswitch.enabled` in client.toml"},
      {Value::null(), std::nullopt, "invalid type: unit value, expected a boolean for key `killswitch.enabled` in client.toml"},
      {Value::list(), std::nullopt, "invalid type: sequence, expected a boolean for key `killswitch.enabled` in client.toml"},
  };
  for (const Case& c : cases) {
    Table ks;
    ks.set("enabled", c.value);
    Table root;
    root.set("killswitch", Value::table(std::move(ks)));
    Value tree = Value::table(std::move(root));
    tree.set_origin("client.toml");
    auto r = cfg::from_value<cfg::ClientConfig>(tree);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->killswitch.enabled, *c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ConfigRecords, TextConversions) {
  struct Case {
    Value value;
    std::string_view text;  // or the error
    bool ok = true;
  };
  // Numbers and booleans become text. Floats are written in plain decimal without an exponent, so
  // 1e21 is written out in full, 1.5e-7 gives 0.00000015 and -0.0 keeps its sign. The 128-bit row
  // is -2^100.
  const Case cases[] = {
      {Value::integer(123), "123"},
      {Value::integer(-45), "-45"},
      {Value::unsigned64(18446744073709551615u), "18446744073709551615"},
      {Value::integer128(cfg::Int128(-1) << 100), "-1267650600228229401496703205376"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::floating(2.5), "2.5"},
      {Value::floating(2.0), "2"},
      {Value::floating(0.1), "0.1"},
      {Value::floating(1e21), "1000000000000000000000"},
      {Value::floating(1.5e-7), "0.00000015"},
      {Value::floating(-0.0), "-0"},
      {Value::text("pipe"), "pipe"},
      {Value::null(), "invalid type: unit value, expected a string for key `socket_path` in client.toml", false},
      {Value::table(), "invalid type: map, expected a string for key `socket_path` in client.toml", false},
  };
  for (const Case& c : cases) {
    Table root;
    root.set("socket_path", c.value);
    Value tree = Value::table(std::move(root));
    tree.set_origin("client.toml");
    auto r = cfg::from_value<cfg::ClientConfig>(tree);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // Each row holds either the expected text or the expected error message, and the ok flag
    // decides which side is compared.
    EXPECT_EQ(c.ok ? r->socket_path : r.error().message(), c.text);
  }
}

TEST(ConfigRecords, ShapeErrorsCarryNoOrigin) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  // A scalar or list where a table is expected names the struct and key but no origin, unlike
  // scalar conversion errors.
  const Case cases[] = {
      {"killswitch = true", "invalid type: boolean `true`, expected struct KillSwitchConfig for key `killswitch`"},
      {"killswitch = 5", "invalid type: integer `5`, expected struct KillSwitchConfig for key `killswitch`"},
      {"killswitch = 'on'", "invalid type: string \"on\", expected struct KillSwitchConfig for key `killswitch`"},
      {"killswitch = 1.5", "invalid type: floating point `1.5`, expected struct KillSwitchConfig for key `killswitch`"},
      {"killswitch = []", "invalid type: sequence, expected struct KillSwitchConfig for key `killswitch`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<cfg::ClientConfig>(toml(c.toml)), c.error);

  const Case daemon_cases[] = {
      {"server_verification_ca_path = 'x'\ngateway = 'gw'",
       "invalid type: string \"gw\", expected struct GatewayConfig for key `gateway`"},
      {"server_verification_ca_path = 'x'\ngateway = { address = 'a', bootstrap_addresses = 'b' }",
       "invalid type: string \"b\", expected a sequence for key `gateway.bootstrap_addresses`"},
      {"server_verification_ca_path = 'x'\ngateway = { address = 'a', bootstrap_addresses = ['b', {}] }",
       "invalid type: map, expected a string for key `gateway.bootstrap_addresses[1]` in clientd.toml"},
      {"server_verification_ca_path = 'x'\ngateway = { address = 'a' }\ngrpc = []",
       "invalid type: sequence, expected struct GrpcClientConfig for key `grpc`"},
      {"server_verification_ca_path = 'x'\ngateway = { address = 'a' }\n[grpc]\nconnect_timeout_secs = -1",
       "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key "
       "`grpc.connect_timeout_secs` in clientd.toml"},
  };
  for (const Case& c : daemon_cases) EXPECT_EQ(error_of<cfg::ClientdConfig>(toml(c.toml)), c.error);

  // A non-table root names the struct with no key part at all.
  EXPECT_EQ(error_of<cfg::ClientConfig>(Value::boolean(true)),
            "invalid type: boolean `true`, expected struct ClientConfig");
}

TEST(ConfigRecords, UnknownKeysAreIgnoredAtEveryLevel) {
  // Keys match case-sensitively, so Socket_Path is ignored and the default socket path stays;
  // ClientdConfig does not read killswitch, so its bad value does not matter.
  auto r = cfg::from_value<cfg::ClientdConfig>(
      toml("Socket_Path = 1\nkillswitch = 'not a table'\nserver_verification_ca_path = 'ca'\n"
           "[gateway]\naddress = 'gw'\nextra = [1, {a = 2}]\n[grpc]\nunknown = 'x'\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, qorvane::common::kDefaultSocketPath);
  EXPECT_EQ(r->gateway.address, "gw");
}

TEST(ConfigRecords, OneFileServesBothRecords) {
  // Each record takes only its own keys from the shared tree, and text values such as 'yes' and
  // 'off' convert to booleans.
  Value tree = toml(std::string("socket_path = 'p'\n") + std::string(kBase) +
                    "[killswitch]\nenabled = false\nallow_lan = 'yes'\n[grpc]\ntcp_nodelay = 'off'\n");
  auto client = cfg::from_value<cfg::ClientConfig>(tree);
  auto daemon = cfg::from_value<cfg::ClientdConfig>(tree);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ(client->socket_path, "p");
  EXPECT_EQ(client->killswitch, (cfg::KillSwitchConfig{false, true}));
  EXPECT_EQ(daemon->socket_path, "p");
  EXPECT_FALSE(daemon->grpc.tcp_nodelay);
}

}  // namespace
