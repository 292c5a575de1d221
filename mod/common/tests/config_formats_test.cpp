/*
 * Checks the configuration readers behind parse_config_text, which turn TOML, JSON, YAML, INI, RON
 * and JSON5 text into one Value tree whose top level must be a table. Small helpers build expected
 * trees and unwrap results: parse_ok reports a failure and yields a default Value, and parse_error
 * yields the message or "<ok>". Each case can therefore compare a whole tree or an exact message.
 * Beyond the readers, it checks the limits on nesting depth and YAML alias expansion. It also
 * covers how each format maps numbers and special values onto Value kinds, and the helpers
 * type_by_content, float_text, merge_from and sanitize_utf8.
 */
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorvane/common/config_formats.hpp"

namespace cfg = qorvane::common::config;
using cfg::FileFormat;
using cfg::Kind;
using cfg::Table;
using cfg::Value;

namespace {

// Builds a table Value by calling Table::set for each pair in the order given, so expected trees
// can be written inline.
Value table_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  Table t;
  for (const auto& [k, v] : entries) t.set(k, v);
  return Value::table(std::move(t));
}

Value list_of(std::initializer_list<Value> items) { return Value::list(Value::List(items)); }

// Records a failure with the input text and the reader's message, then returns a default Value.
// The following comparison then fails instead of the case stopping.
Value parse_ok(FileFormat format, std::string_view text) {
  auto r = cfg::parse_config_text(format, text);
  EXPECT_TRUE(r.ok()) << text << "\n-> " << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : Value();
}

// Returns "<ok>" for text that parses, so a case expecting an error fails with a readable
// mismatch.
std::string parse_error(FileFormat format, std::string_view text) {
  auto r = cfg::parse_config_text(format, text);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(ConfigFormats, ExtensionsAreMatchedExactly) {
  EXPECT_EQ(cfg::format_for_extension("toml"), FileFormat::Toml);
  EXPECT_EQ(cfg::format_for_extension("json"), FileFormat::Json);
  EXPECT_EQ(cfg::format_for_extension("yaml"), FileFormat::Yaml);
  EXPECT_EQ(cfg::format_for_extension("yml"), FileFormat::Yaml);
  EXPECT_EQ(cfg::format_for_extension("ini"), FileFormat::Ini);
  EXPECT_EQ(cfg::format_for_extension("ron"), FileFormat::Ron);
  EXPECT_EQ(cfg::format_for_extension("json5"), FileFormat::Json5);
  // Matching is exact and case-sensitive: uppercase or mixed-case spellings, unknown extensions
  // and the empty string give nullopt.
  for (std::string_view other : {"TOML", "Json", "conf", "", "txt"}) {
    EXPECT_EQ(cfg::format_for_extension(other), std::nullopt) << other;
  }
}

// The same configuration written in every format reads as the same tree.
TEST(ConfigFormats, EveryFormatReadsTheSameConfiguration) {
  // The expected tree holds text, integer, boolean and float scalars, a nested table and a list,
  // each stated natively by every format except INI.
  const Value expected = table_of({
      {"socket_path", Value::text("/run/q.sock")},
      {"gateway", table_of({{"address", Value::text("gw.example.net:443")},
                            {"bootstrap_addresses", list_of({Value::text("a.example"), Value::text("b.example")})}})},
      {"grpc", table_of({{"connect_timeout_secs", Value::integer(7)},
                         {"tcp_nodelay", Value::boolean(false)},
                         {"ratio", Value::floating(0.5)}})},
  });
  struct Case {
    FileFormat format;
    std::string_view text;
  };
  // Each text uses its format's own syntax. YAML has plain and quoted scalars. RON has a comment,
  // a struct name that is dropped, a raw string and trailing commas. JSON5 has comments, unquoted
  // keys, single quotes, a leading "+" and a bare ".5".
  const Case cases[] = {
      {FileFormat::Toml, R"(socket_path = "/run/q.sock"
[gateway]
address = "gw.example.net:443"
bootstrap_addresses = ["a.example", "b.example"]
[grpc]
connect_timeout_secs = 7
tcp_nodelay = false
ratio = 0.5
)"},
      {FileFormat::Json, R"({"socket_path": "/run/q.sock",
 "gateway": {"address": "gw.example.net:443", "bootstrap_addresses": ["a.example", "b.example"]},
 "grpc": {"connect_timeout_secs": 7, "tcp_nodelay": false, "ratio": 0.5}})"},
      {FileFormat::Yaml, R"(socket_path: /run/q.sock
gateway:
  address: "gw.example.net:443"
  bootstrap_addresses:
    - a.example
    - 'b.example'
grpc:
  connect_timeout_secs: 7
  tcp_nodelay: false
  ratio: 0.5
)"},
      {FileFormat::Ron, R"(// daemon settings
(
  socket_path: "/run/q.sock",
  gateway: GatewayConfig(
    address: "gw.example.net:443",
    bootstrap_addresses: ["a.example", r#"b.example"#,],
  ),
  grpc: { "connect_timeout_secs": 7, "tcp_nodelay": false, "ratio": 0.5 },
)
)"},
      {FileFormat::Json5, R"({
  // daemon settings
  socket_path: '/run/q.sock',
  gateway: {address: "gw.example.net:443", bootstrap_addresses: ['a.example', "b.example",],},
  /* channel */ grpc: {connect_timeout_secs: +7, tcp_nodelay: false, ratio: .5},
})"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.format, c.text), expected) << c.text;

  // INI has no lists; the rest maps onto sections.
  Value ini = parse_ok(FileFormat::Ini,
                       "socket_path = /run/q.sock\n; comment\n[gateway]\naddress = \"gw.example.net:443\"\n"
                       "# comment\n[grpc]\nconnect_timeout_secs = 7\ntcp_nodelay: FALSE\nratio = 0.5\n");
  // The INI tree starts from the shared one. gateway loses its list, and grpc's values become
  // text, with "FALSE" kept in its written case. Both ";" and "#" start comments, and ":"
  // separates a key like "=".
  Value expected_ini = expected;
  expected_ini.as_table().find("gateway")->as_table() = table_of({{"address", Value::text("gw.example.net:443")}}).as_table();
  expected_ini.as_table().find("grpc")->as_table() =
      table_of({{"connect_timeout_secs", Value::text("7")}, {"tcp_nodelay", Value::text("FALSE")}, {"ratio", Value::text("0.5")}})
          .as_table();
  EXPECT_EQ(ini, expected_ini);
}

TEST(ConfigFormats, EmptyDocumentsAreEmptyTables) {
  for (FileFormat f : {FileFormat::Toml, FileFormat::Yaml, FileFormat::Ini, FileFormat::Ron, FileFormat::Json5}) {
    // JSON is left out of the empty-text loop; for it, "{}" and "null" both give an empty table.
    EXPECT_EQ(parse_ok(f, ""), Value::table());
  }
  EXPECT_EQ(parse_ok(FileFormat::Json, "{}"), Value::table());
  EXPECT_EQ(parse_ok(FileFormat::Json, "null"), Value::table());
  EXPECT_EQ(parse_ok(FileFormat::Yaml, "# nothing\n"), Value::table());
  // A RON attribute line before the value is accepted, and "()" is an empty struct.
  EXPECT_EQ(parse_ok(FileFormat::Ron, "#![enable(implicit_some)]\n()"), Value::table());
}

TEST(ConfigFormats, TopLevelMustBeATable) {
  // The message names the kind found with its article, such as "a list" or "an integer".
  EXPECT_EQ(parse_error(FileFormat::Json, "[1, 2]"), "expected a table at the top level, found a list");
  EXPECT_EQ(parse_error(FileFormat::Yaml, "just text"), "expected a table at the top level, found a string");
  EXPECT_EQ(parse_error(FileFormat::Json5, "5"), "expected a table at the top level, found an integer");
}

TEST(ConfigFormats, RonValueKinds) {
  // The leading attribute enables implicit_some, and the outer Config struct name is dropped like
  // any other.
  const Value v = parse_ok(FileFormat::Ron, R"(#![enable(implicit_some)]
Config(
  unit: (),
  none: None,
  some: Some("x"),
  nested_some: Some(Some(3)),
  variant: Enabled,
  newtype: Wrapper(5),
  tuple: (1, "two", 3.0),
  yes: true, no: false,
  hex: 0xff, oct: 0o17, bin: 0b101, under: 1_000_000, neg: -12, plus: +3,
  big: 18446744073709551615, bigger: 18446744073709551616, very_negative: -9223372036854775809,
  float: 1.5e3, inf: inf, neg_inf: -inf, nan: NaN,
  char: 'c', esc: "tab\tquote\"back\\slash\u{1F600}\x41",
  raw: r##"a "# b"##,
  map: { 1: "one", true: "yes", "k": [] },
  r#type: "raw ident", /* block /* nested */ comment */
  empty_struct: Named(),
)
)");
  // Unit and None both map to null, while Some is unwrapped however deeply it is nested.
  EXPECT_TRUE(v.at({"unit"})->is_null());
  EXPECT_TRUE(v.at({"none"})->is_null());
  EXPECT_EQ(*v.at({"some"}), Value::text("x"));
  EXPECT_EQ(*v.at({"nested_some"}), Value::integer(3));
  // A bare enum variant becomes its name as text. A newtype struct yields its inner value, and a
  // tuple yields a list.
  EXPECT_EQ(*v.at({"variant"}), Value::text("Enabled"));
  EXPECT_EQ(*v.at({"newtype"}), Value::integer(5));
  EXPECT_EQ(*v.at({"tuple"}), list_of({Value::integer(1), Value::text("two"), Value::floating(3.0)}));
  EXPECT_EQ(*v.at({"yes"}), Value::boolean(true));
  EXPECT_EQ(*v.at({"no"}), Value::boolean(false));
  EXPECT_EQ(*v.at({"hex"}), Value::integer(255));
  EXPECT_EQ(*v.at({"oct"}), Value::integer(15));
  EXPECT_EQ(*v.at({"bin"}), Value::integer(5));
  EXPECT_EQ(*v.at({"under"}), Value::integer(1000000));
  EXPECT_EQ(*v.at({"neg"}), Value::integer(-12));
  EXPECT_EQ(*v.at({"plus"}), Value::integer(3));
  // Integers take the narrowest kind that holds them. 18446744073709551615 is the unsigned64
  // maximum; one more becomes UInt128, and one below the int64 minimum becomes Int128.
  EXPECT_EQ(*v.at({"big"}), Value::unsigned64(18446744073709551615u));
  EXPECT_EQ(v.at({"bigger"})->kind(), Kind::UInt128);
  // cfg::to_string renders the 128-bit values in decimal for the comparison.
  EXPECT_EQ(cfg::to_string(v.at({"bigger"})->as_uint128()), "18446744073709551616");
  EXPECT_EQ(v.at({"very_negative"})->kind(), Kind::Int128);
  EXPECT_EQ(cfg::to_string(v.at({"very_negative"})->as_int128()), "-9223372036854775809");
  EXPECT_EQ(*v.at({"float"}), Value::floating(1500.0));
  EXPECT_EQ(*v.at({"inf"}), Value::floating(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(*v.at({"neg_inf"}), Value::floating(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isnan(v.at({"nan"})->as_float()));
  EXPECT_EQ(*v.at({"char"}), Value::text("c"));
  EXPECT_EQ(*v.at({"esc"}), Value::text("tab\tquote\"back\\slash\xF0\x9F\x98\x80" "A"));
  // r##"..."## ends only at a quote followed by two "#", so the "# inside stays literal.
  EXPECT_EQ(*v.at({"raw"}), Value::text("a \"# b"));
  // Map keys of any scalar kind, such as 1 or true, become text keys in the table.
  EXPECT_EQ(*v.at({"map"}), table_of({{"1", Value::text("one")}, {"true", Value::text("yes")}, {"k", Value::list()}}));
  // The raw identifier r#type is stored under the key "type". The block comment before
  // empty_struct nests one level deep and is skipped whole.
  EXPECT_EQ(*v.at({"type"}), Value::text("raw ident"));
  EXPECT_EQ(*v.at({"empty_struct"}), Value::table());
}

TEST(ConfigFormats, Json5ValueKinds) {
  const Value v = parse_ok(FileFormat::Json5, R"({
  unquoted: 1, $dollar_1: 2, 'single': 'it\'s', "double": "a\"b",
  hex: 0xFF, neg_hex: -0x10, lead: .25, trail: 5., plus: +1, exp: 2e3,
  inf: Infinity, neg_inf: -Infinity, nan: NaN, big: 18446744073709551615, huge: 18446744073709551616,
  escapes: "\x41\u00e9\uD83D\uDE00\v\0\q",
  cont: "one \
two",
  nothing: null, t: true, f: false,
  list: [1, [2, {}],],
})");
  EXPECT_EQ(*v.at({"unquoted"}), Value::integer(1));
  // Unquoted keys may contain "$" and digits.
  EXPECT_EQ(*v.at({"$dollar_1"}), Value::integer(2));
  EXPECT_EQ(*v.at({"single"}), Value::text("it's"));
  EXPECT_EQ(*v.at({"double"}), Value::text("a\"b"));
  EXPECT_EQ(*v.at({"hex"}), Value::integer(255));
  EXPECT_EQ(*v.at({"neg_hex"}), Value::integer(-16));
  EXPECT_EQ(*v.at({"lead"}), Value::floating(0.25));
  EXPECT_EQ(*v.at({"trail"}), Value::floating(5.0));
  // A leading "+" keeps an integer an integer, while an exponent makes a float even without a
  // decimal point.
  EXPECT_EQ(*v.at({"plus"}), Value::integer(1));
  EXPECT_EQ(*v.at({"exp"}), Value::floating(2000.0));
  EXPECT_EQ(*v.at({"inf"}), Value::floating(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(*v.at({"neg_inf"}), Value::floating(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isnan(v.at({"nan"})->as_float()));
  EXPECT_EQ(*v.at({"big"}), Value::unsigned64(18446744073709551615u));
  // Unlike RON, a JSON5 integer past the unsigned64 maximum falls back to a float instead of a
  // 128-bit kind.
  EXPECT_EQ(*v.at({"huge"}), Value::floating(18446744073709551616.0));
  // The surrogate pair joins into one four-byte UTF-8 sequence, and \0 yields a NUL byte, so the
  // expected text is built with explicit lengths. An unknown escape such as \q keeps just its
  // letter, whereas RON rejects it.
  EXPECT_EQ(*v.at({"escapes"}), Value::text(std::string("A\xC3\xA9\xF0\x9F\x98\x80\v", 8) + std::string(1, '\0') + "q"));
  // A backslash before a line break continues the string, dropping both characters.
  EXPECT_EQ(*v.at({"cont"}), Value::text("one two"));
  EXPECT_TRUE(v.at({"nothing"})->is_null());
  EXPECT_EQ(*v.at({"t"}), Value::boolean(true));
  EXPECT_EQ(*v.at({"f"}), Value::boolean(false));
  EXPECT_EQ(*v.at({"list"}), list_of({Value::integer(1), list_of({Value::integer(2), Value::table()})}));
}

TEST(ConfigFormats, ReadersReportLineAndColumn) {
  struct Case {
    FileFormat format;
    std::string_view text;
    std::string_view error;
  };
  // Positions are 1-based and count characters, not bytes. In the "é!" case the two-byte "é" fills
  // only column 5, so "!" is at column 6. An unterminated string or comment is reported at its
  // opening.
  const Case cases[] = {
      {FileFormat::Ron, "(\n  a: 1,\n  b 2,\n)", "expected `:` after the field name, found `2` at line 3, column 5"},
      {FileFormat::Ron, "(a: \"open", "unterminated string at line 1, column 5"},
      {FileFormat::Ron, "(a: [1, 2)", "expected `,` or `]`, found `)` at line 1, column 10"},
      {FileFormat::Ron, "(a: 1) x", "unexpected `x` after the value at line 1, column 8"},
      {FileFormat::Ron, "(a: \"\\q\")", "unknown escape sequence at line 1, column 6"},
      {FileFormat::Ron, "(a: 340282366920938463463374607431768211456)", "integer out of range at line 1, column 5"},
      {FileFormat::Ron, "(/* never closed", "unterminated block comment at line 1, column 2"},
      {FileFormat::Ron, "(a: é!)", "expected `,` or `)`, found `!` at line 1, column 6"},
      {FileFormat::Json5, "{\n  a: 1\n  b: 2\n}", "expected `,` or `}`, found `b` at line 3, column 3"},
      {FileFormat::Json5, "{a: 01}", "a number must not start with `0` at line 1, column 5"},
      {FileFormat::Json5, "{a: 'x\n'}", "unescaped line break in a string at line 1, column 7"},
      {FileFormat::Json5, "{a: nul}", "expected a value, found `n` at line 1, column 5"},
      {FileFormat::Json5, "{1: 2}", "expected a key, found `1` at line 1, column 2"},
      {FileFormat::Json5, "{a: 0x}", "expected hex digits after `0x` at line 1, column 5"},
      {FileFormat::Ini, "[gateway]\naddress\n", "expected `key = value` at line 2, column 1"},
      {FileFormat::Ini, "  [open\n", "expected `]` to close the section name at line 1, column 3"},
      {FileFormat::Ini, "= 5\n", "missing key before `=` at line 1, column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.format, c.text), c.error) << c.text;

  // The library readers keep their own wording but name the place too.
  EXPECT_NE(parse_error(FileFormat::Toml, "a = \n").find("at line 1, column"), std::string::npos);
  EXPECT_NE(parse_error(FileFormat::Json, "{\"a\": }").find("line 1, column 7"), std::string::npos);
  // rfind with position 0 returns 0 only when the JSON message starts with "parse error".
  EXPECT_EQ(parse_error(FileFormat::Json, "{\"a\": }").rfind("parse error", 0), 0u);
  EXPECT_NE(parse_error(FileFormat::Yaml, "a: [1, 2\n").find("at line"), std::string::npos);
}

TEST(ConfigFormats, DeepNestingIsRefused) {
  // dotted(n) joins n "a" parts with dots, so a TOML dotted key of n parts nests n tables;
  // dotted(3) is "a.a.a".
  auto dotted = [](std::size_t n) {
    std::string key = "a";
    for (std::size_t i = 1; i < n; ++i) key += ".a";
    return key;
  };
  struct Case {
    FileFormat format;
    std::string text;
  };
  // 500 brackets in RON, JSON5 or JSON, and 200 dotted parts or 200 nested arrays in TOML, are all
  // refused. The TOML dotted cases run up to a million parts, in plain keys as well as [table] and
  // [[array]] headers.
  const Case cases[] = {
      {FileFormat::Ron, "(a: " + std::string(500, '[') + std::string(500, ']') + ")"},
      {FileFormat::Json5, "{a: " + std::string(500, '[') + std::string(500, ']') + "}"},
      {FileFormat::Json, "{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}"},
      {FileFormat::Toml, dotted(200) + " = 1\n"},
      {FileFormat::Toml, dotted(15000) + " = 1\n"},
      {FileFormat::Toml, dotted(1000000) + " = 1\n"},
      {FileFormat::Toml, "[" + dotted(15000) + "]\nx = 1\n"},
      {FileFormat::Toml, "[[" + dotted(15000) + "]]\nx = 1\n"},
      {FileFormat::Toml, "x = " + std::string(200, '[') + std::string(200, ']') + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(parse_error(c.format, c.text).find("nesting too deep"), std::string::npos) << c.text.substr(0, 40);
  }
  // Nesting up to the limit is read, and dots outside keys count for nothing.
  std::string floats = "x = [";
  for (int i = 0; i < 300; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  // 100 dotted parts stay under the limit. 300 floats each containing a dot, and 300-part dotted
  // text inside strings, multi-line strings or a comment, add no depth. A quoted and a
  // literal-quoted part mix with a bare one.
  const std::string fine[] = {
      dotted(100) + " = 1\n",
      floats,
      "s = \"" + dotted(300) + "\"\nt = '" + dotted(300) + "'\n",
      "m = \"\"\"\n" + dotted(300) + "\n\"\"\"\n",
      "# " + dotted(300) + "\nx = 1\n",
      "\"quoted\".a.'b' = 1\n",
  };
  for (const std::string& text : fine) {
    // Called unqualified: argument-dependent lookup finds parse_config_text through FileFormat's
    // namespace.
    auto r = parse_config_text(FileFormat::Toml, text);
    EXPECT_TRUE(r.ok()) << text.substr(0, 40) << ": " << (r.ok() ? "" : r.error().message());
  }
}

TEST(ConfigFormats, YamlScalarsFollowTheCoreSchema) {
  // Only the core schema's spellings are typed: null forms, booleans in three casings, 0x and 0o
  // integers and .inf floats. "yes", digits followed by letters, and quoted or !!str scalars stay
  // text.
  const Value v = parse_ok(FileFormat::Yaml, R"(
n1: ~
n2: null
n3:
b1: True
b2: FALSE
i1: 0x1F
i2: 0o17
i3: -42
f1: 1.5
f2: .inf
f3: -.Inf
s1: "true"
s2: '42'
s3: !!str 7
s4: yes
s5: 0123abc
list: [1, two]
)");
  // An empty value after the key is null as well.
  for (const char* k : {"n1", "n2", "n3"}) EXPECT_TRUE(v.at({k})->is_null()) << k;
  EXPECT_EQ(*v.at({"b1"}), Value::boolean(true));
  EXPECT_EQ(*v.at({"b2"}), Value::boolean(false));
  EXPECT_EQ(*v.at({"i1"}), Value::integer(31));
  EXPECT_EQ(*v.at({"i2"}), Value::integer(15));
  EXPECT_EQ(*v.at({"i3"}), Value::integer(-42));
  EXPECT_EQ(*v.at({"f1"}), Value::floating(1.5));
  EXPECT_EQ(*v.at({"f2"}), Value::floating(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(*v.at({"f3"}), Value::floating(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(*v.at({"s1"}), Value::text("true"));
  EXPECT_EQ(*v.at({"s2"}), Value::text("42"));
  EXPECT_EQ(*v.at({"s3"}), Value::text("7"));
  EXPECT_EQ(*v.at({"s4"}), Value::text("yes"));
  EXPECT_EQ(*v.at({"s5"}), Value::text("0123abc"));
  EXPECT_EQ(*v.at({"list"}), list_of({Value::integer(1), Value::text("two")}));
}

TEST(ConfigFormats, YamlFloatFormsAndLongScalars) {
  struct Case {
    std::string scalar;
    Value expected;
  };
  // A scalar becomes a float only if all of it fits the float form, so "1e", "." and "1.5.5" stay
  // text. The half-million-digit cases show long scalars are read whole: trailing letters keep
  // them text, and a long fraction rounds to the nearest double.
  const Case cases[] = {
      {".5", Value::floating(0.5)},
      {"+1.", Value::floating(1.0)},
      {"1e3", Value::floating(1000.0)},
      {"-2.5E-1", Value::floating(-0.25)},
      {"1e", Value::text("1e")},
      {".", Value::text(".")},
      {"1.5.5", Value::text("1.5.5")},
      {std::string(500'000, '1') + "x", Value::text(std::string(500'000, '1') + "x")},
      {"0." + std::string(500'000, '5'), Value::floating(0.5555555555555556)},
  };
  for (const Case& c : cases) {
    const Value v = parse_ok(FileFormat::Yaml, "v: " + c.scalar + "\n");
    EXPECT_EQ(*v.at({"v"}), c.expected) << c.scalar.substr(0, 20);
  }
}

TEST(ConfigFormats, YamlAliasBombIsRefused) {
  // Each of the eight anchored lists holds ten aliases of the previous one, so fully expanding h
  // would give 10^8 leaves. The reader must stop with "document too large".
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'h'; ++c) {
    doc += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
    prev = c;
  }
  EXPECT_NE(parse_error(FileFormat::Yaml, doc).find("document too large"), std::string::npos);
}

TEST(ConfigFormats, TomlDatesAndJsonNumbers) {
  // TOML date-times and dates have no Value kind of their own and are kept as their written text.
  Value t = parse_ok(FileFormat::Toml, "when = 1979-05-27T07:32:00Z\nday = 1979-05-27\n");
  EXPECT_EQ(*t.at({"when"}), Value::text("1979-05-27T07:32:00Z"));
  EXPECT_EQ(*t.at({"day"}), Value::text("1979-05-27"));

  Value j = parse_ok(FileFormat::Json, R"({"a": 5, "b": -5, "c": 18446744073709551615, "e": 1.0})");
  EXPECT_EQ(*j.at({"a"}), Value::integer(5));
  EXPECT_EQ(*j.at({"b"}), Value::integer(-5));
  EXPECT_EQ(*j.at({"c"}), Value::unsigned64(18446744073709551615u));
  // 1.0 stays a float even though its value is integral.
  EXPECT_EQ(j.at({"e"})->kind(), Kind::Float);
  // The JSON library refuses numbers beyond the float range; that is a load error, not an exception.
  EXPECT_EQ(parse_error(FileFormat::Json, R"({"d": 1e400})"), "number overflow parsing '1e400'");
}

TEST(ConfigFormats, IniValuesAreTextAsWritten) {
  // Values are trimmed, surrounding quotes are removed, and an empty value is empty text. A
  // section repeated later adds its keys to the earlier one.
  Value v = parse_ok(FileFormat::Ini, "a = 0123\nb = TRUE\nc = 1.5\nd = text with spaces \ne =\nf = '42'\n[s]\nx=1\n[s]\ny=2\n");
  EXPECT_EQ(*v.at({"a"}), Value::text("0123"));
  EXPECT_EQ(*v.at({"b"}), Value::text("TRUE"));
  EXPECT_EQ(*v.at({"c"}), Value::text("1.5"));
  EXPECT_EQ(*v.at({"d"}), Value::text("text with spaces"));
  EXPECT_EQ(*v.at({"e"}), Value::text(""));
  EXPECT_EQ(*v.at({"f"}), Value::text("42"));
  EXPECT_EQ(*v.at({"s"}), table_of({{"x", Value::text("1")}, {"y", Value::text("2")}}));
}

TEST(ConfigValue, TypeByContent) {
  struct Case {
    std::string_view text;
    Value value;
  };
  // Booleans match in any case. Integers accept a sign and leading zeros, and 9223372036854775807
  // stays an integer while one more becomes a float. 1e999 overflows to infinity, 1e-999
  // underflows to 0, and a leading space, hex prefix or unknown word keeps the text.
  const Case cases[] = {
      {"true", Value::boolean(true)},
      {"TRUE", Value::boolean(true)},
      {"False", Value::boolean(false)},
      {"0123", Value::integer(123)},
      {"-7", Value::integer(-7)},
      {"+7", Value::integer(7)},
      {"9223372036854775807", Value::integer(9223372036854775807)},
      {"9223372036854775808", Value::floating(9223372036854775808.0)},
      {"1.5", Value::floating(1.5)},
      {"1e3", Value::floating(1000.0)},
      {".5", Value::floating(0.5)},
      {"5.", Value::floating(5.0)},
      {"1e999", Value::floating(std::numeric_limits<double>::infinity())},
      {"1e-999", Value::floating(0.0)},
      {"-inf", Value::floating(-std::numeric_limits<double>::infinity())},
      {"", Value::text("")},
      {"yes", Value::text("yes")},
      {"1.2.3", Value::text("1.2.3")},
      {"0x10", Value::text("0x10")},
      {" 1", Value::text(" 1")},
      {"e5", Value::text("e5")},
  };
  for (const Case& c : cases) EXPECT_EQ(cfg::type_by_content(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(cfg::type_by_content("NaN").as_float()));
}

TEST(ConfigValue, FloatTextIsShortestAndNeverExponent) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Output uses the shortest digits that round-trip, written positionally: 1e-7 becomes seven
  // decimal places and 1e16 a 17-digit integer, with no exponent.
  const Case cases[] = {{2.5, "2.5"},   {3.0, "3"},          {0.1, "0.1"}, {1e-7, "0.0000001"},
                        {1e16, "10000000000000000"}, {-1.25, "-1.25"}, {1.0 / 3, "0.3333333333333333"},
                        {std::numeric_limits<double>::infinity(), "inf"}};
  for (const Case& c : cases) EXPECT_EQ(cfg::float_text(c.v), c.text);
  // The largest double has 309 integer digits, so its positional form is 309 characters long.
  EXPECT_EQ(cfg::float_text(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(ConfigValue, MergeIsDeepForTablesAndReplacesEverythingElse) {
  Value base = parse_ok(FileFormat::Toml, "a = 1\n[g]\nx = 1\ny = [1, 2]\n[h]\nz = 1\n");
  Value later = parse_ok(FileFormat::Toml, "b = 2\nh = 'flat'\n[g]\ny = [3]\n");
  // Tables merge key by key, so g keeps x and takes the new y. Anything else is replaced whole:
  // y's list is not appended, and h changes from a table to text.
  base.merge_from(later);
  EXPECT_EQ(base, parse_ok(FileFormat::Toml, "a = 1\nh = 'flat'\nb = 2\n[g]\nx = 1\ny = [3]\n"));
}

TEST(ConfigValue, SanitizeUtf8) {
  // A leading three-byte marker is stripped. Each invalid byte is replaced by the three-byte
  // sequence shown in the second case.
  EXPECT_EQ(cfg::sanitize_utf8("\xEF\xBB\xBF" "a = 1"), "a = 1");
  EXPECT_EQ(cfg::sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(cfg::sanitize_utf8("\xC3\xA9"), "\xC3\xA9");
  // A truncated sequence is one replacement; the byte that broke it is read anew.
  EXPECT_EQ(cfg::sanitize_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
  // Surrogates and overlong forms are not valid.
  EXPECT_EQ(cfg::sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Each byte of an invalid form is replaced on its own: three replacements for the three-byte
  // surrogate and two for this overlong pair.
  EXPECT_EQ(cfg::sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(cfg::sanitize_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
