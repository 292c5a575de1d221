/*
 * Checks the RPC wire helpers case by case: percent encoding of status messages in both
 * directions, unpadded base64, five-byte frame prefixes, the lower-case ordered metadata multimap
 * with its name and value checks, and the display text and code table of statuses. The FrameReader
 * tests cut one body of three frames at every byte offset and pass it in two feed calls, so the
 * result must not depend on where a read ends. Their callbacks record each prefix and each message
 * and answer Read, Skip or Stop.
 */
#include "qorvane/rpc/wire.hpp"

#include <gtest/gtest.h>

#include "qorvane/rpc/metadata.hpp"
#include "qorvane/rpc/status.hpp"

namespace qorvane::rpc {
namespace {

// Each case is checked in both directions, so every wire string must be the exact encoding of its
// text. Bytes outside printable ASCII and the percent sign itself become %XX with upper-case hex,
// while space, colon, '!' and '~' stay as they are.
TEST(Wire, PercentEncodingOfStatusMessages) {
  struct Case {
    std::string text;
    std::string wire;
  };
  // The NUL case is built with an explicit length of 5 so the embedded zero byte stays in the text
  // and must come out as %00.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text: ok!", "plain text: ok!"},
      {"100%", "100%25"},
      {"line\nbreak\ttab", "line%0Abreak%09tab"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\x7f~", "%7F~"},
  };
  for (const auto& c : cases) {
    // The wire form is streamed as the failure note so that a failing case can be told apart from
    // the others.
    EXPECT_EQ(percent_encode_message(c.text), c.wire) << c.wire;
    EXPECT_EQ(percent_decode_message(c.wire), c.text) << c.wire;
  }
  // Malformed escapes stand for themselves; lower-case hex is accepted.
  EXPECT_EQ(percent_decode_message("%"), "%");
  // A trailing percent sign with no two characters after it is copied through unchanged.
  EXPECT_EQ(percent_decode_message("50%"), "50%");
  // %zz is not hex and %4 is cut short, so both stay literal; decoding does not fail on them.
  EXPECT_EQ(percent_decode_message("%zz%4"), "%zz%4");
  // Gives the same two bytes as the upper-case %C3%A9 in the table above.
  EXPECT_EQ(percent_decode_message("%c3%a9"), "\xc3\xa9");
}

// The inputs of length 0 to 6 cover every remainder of the length modulo 3, and the last input
// holds NUL and 0xFF. Encoding never pads, so no output contains '='. Decoding takes the unpadded
// form and also a padded one.
TEST(Wire, Base64) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(enc), s);
  }
  EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
  // '!' is not in the base64 alphabet, so decoding gives no value.
  EXPECT_FALSE(base64_decode("Zm9v!").has_value());
  // One character carries only six bits, less than a byte, so it is refused.
  EXPECT_FALSE(base64_decode("Z").has_value());
}

TEST(Wire, Frames) {
  // An empty payload gives only the prefix: a zero flag byte and a zero four-byte length.
  EXPECT_EQ(make_frame({}), (Bytes{0, 0, 0, 0, 0}));
  // The length is 0x01020304 & 0xff = 4, so the payload is four bytes of value 7.
  Bytes payload(0x01020304 & 0xff, 7);
  Bytes f = make_frame(payload);
  EXPECT_EQ(f.size(), payload.size() + 5);
  // Byte 4 is the last byte of the length, here 4, so the length is stored big-endian after the
  // flag byte.
  EXPECT_EQ(f[4], 4);
}

// Names are folded to lower case on append, entries keep insertion order, and one name can hold
// several values. set replaces every value of a name while keeping the place of its first entry,
// and erase returns how many entries it removed.
TEST(Metadata, OrderedMultimapOfLowerCaseNames) {
  Metadata md;
  md.append("X-One", "1");
  md.append("x-two", "2");
  md.append("x-one", "3");
  EXPECT_EQ(md.size(), 3u);
  EXPECT_EQ(md.entries()[0].first, "x-one");
  // get returns the first value of the name, found without regard to case.
  EXPECT_EQ(md.get("X-ONE"), "1");
  EXPECT_EQ(md.get_all("x-one"), (std::vector<std::string_view>{"1", "3"}));
  md.set("x-one", "9");
  EXPECT_EQ(md.get_all("x-one"), (std::vector<std::string_view>{"9"}));
  EXPECT_EQ(md.entries()[0].first, "x-one");
  EXPECT_EQ(md.erase("x-two"), 1u);
  EXPECT_FALSE(md.contains("x-two"));
  // Binary values go through append_bin and get_bin and keep their NUL byte.
  md.append_bin("trace-bin", std::string("\x00\x01", 2));
  EXPECT_EQ(md.get_bin("trace-bin"), std::string("\x00\x01", 2));
}

// The reserved names are te, content-type and the grpc-message and grpc-status headers; the
// status-details-bin trailer and authorization are not reserved.
TEST(Metadata, ReservedAndValidNames) {
  for (auto n : {"te", "content-type", "grpc-message", "grpc-message-type", "grpc-status"})
    EXPECT_TRUE(is_reserved_header(n));
  EXPECT_FALSE(is_reserved_header("grpc-status-details-bin"));
  EXPECT_FALSE(is_reserved_header("authorization"));
  // A valid name here uses lower-case letters, digits, '-', '_' and '.'. Upper case, a leading ':'
  // and the empty name are refused.
  EXPECT_TRUE(is_valid_metadata_name("x-a_b.c9"));
  EXPECT_FALSE(is_valid_metadata_name("X-Upper"));
  EXPECT_FALSE(is_valid_metadata_name(":path"));
  EXPECT_FALSE(is_valid_metadata_name(""));
  // A tab is allowed in a value; a newline and DEL are not.
  EXPECT_TRUE(is_valid_metadata_value("Bearer abc\tdef"));
  EXPECT_FALSE(is_valid_metadata_value("a\nb"));
  EXPECT_FALSE(is_valid_metadata_value("\x7f"));
}

// The code is shown by its description in single quotes. The message follows in double quotes only
// when it is not empty, with quote, backslash, tab, CR and LF escaped by backslash.
TEST(Status, DisplayText) {
  EXPECT_EQ(Status(Code::FailedPrecondition, "Already connected or connecting").display_text(),
            "code: 'The system is not in a state required for the operation's execution', message: \"Already connected "
            "or connecting\"");
  EXPECT_EQ(Status(Code::Internal, "").display_text(), "code: 'Internal error'");
  EXPECT_EQ(Status(Code::Unknown, "q\"b\\\t\r\n").display_text(),
            "code: 'Unknown error', message: \"q\\\"b\\\\\\t\\r\\n\"");
  EXPECT_EQ(quoted_text(std::string("\x01\0\x7f", 3)), "\"\\u{1}\\0\\u{7f}\"");
  // The apostrophe and valid multi-byte UTF-8 pass unchanged.
  EXPECT_EQ(quoted_text("it's caf\xc3\xa9"), "\"it's caf\xc3\xa9\"");
  // C2 85 is the UTF-8 form of the control character U+0085, so it is escaped as one code point,
  // not as two bytes.
  EXPECT_EQ(quoted_text("\xc2\x85"), "\"\\u{85}\"");
}

TEST(Status, Codes) {
  // 16 maps to Unauthenticated, while 17 and -1 fall back to Unknown instead of failing.
  EXPECT_EQ(code_from_int(16), Code::Unauthenticated);
  EXPECT_EQ(code_from_int(17), Code::Unknown);
  EXPECT_EQ(code_from_int(-1), Code::Unknown);
  EXPECT_EQ(code_name(Code::OutOfRange), "OUT_OF_RANGE");
  EXPECT_EQ(code_description(Code::Unauthenticated), "The request does not have valid authentication credentials");
}

// Frames split at every possible point come out the same; the prefix is
// seen before any of its payload, and Skip and Stop do what they say.
TEST(FrameReader, FramesSplitAnywhere) {
  // The body holds frames with 3, 0 and 1 payload bytes, 5+3 + 5+0 + 5+1 = 19 bytes. The split
  // runs from 0 to 19, so every prefix and payload is cut at each place, including an empty first
  // or second feed.
  Bytes body = make_frame(Bytes{1, 2, 3});
  const Bytes second = make_frame({});
  const Bytes third = make_frame(Bytes{9});
  body.insert(body.end(), second.begin(), second.end());
  body.insert(body.end(), third.begin(), third.end());
  for (std::size_t split = 0; split <= body.size(); ++split) {
    FrameReader reader;
    std::vector<std::uint32_t> prefixes;
    std::vector<Bytes> messages;
    auto on_prefix = [&](std::uint8_t flag, std::uint32_t len) {
      EXPECT_EQ(flag, 0);
      prefixes.push_back(len);
      // The second prefix, that of the empty frame, is answered with Skip, so it yields no
      // message; the other two are read.
      return prefixes.size() == 2 ? FrameReader::Action::Skip : FrameReader::Action::Read;
    };
    auto on_message = [&](std::span<const std::uint8_t> m) {
      messages.emplace_back(m.begin(), m.end());
      // Returning true lets the reader go on after each message.
      return true;
    };
    const std::span<const std::uint8_t> all(body);
    ASSERT_TRUE(reader.feed(all.first(split), on_prefix, on_message));
    ASSERT_TRUE(reader.feed(all.subspan(split), on_prefix, on_message));
    // After the whole body has been fed, no frame is left half read.
    EXPECT_FALSE(reader.mid_frame());
    EXPECT_EQ(prefixes, (std::vector<std::uint32_t>{3, 0, 1})) << split;
    EXPECT_EQ(messages, (std::vector<Bytes>{{1, 2, 3}, {9}})) << split;
  }
}

// A Stop from the prefix callback makes feed return false before any payload is delivered. A feed
// that ends inside a frame returns true and leaves mid_frame set.
TEST(FrameReader, StopOnThePrefixAndCutOffFrames) {
  FrameReader reader;
  int messages = 0;
  const Bytes refused{0, 0x40, 0, 0, 0};  // declares 1 GiB
  // The declared length is over the callback's limit of 100, so it answers Stop.
  EXPECT_FALSE(reader.feed(
      refused,
      [](std::uint8_t, std::uint32_t len) { return len > 100 ? FrameReader::Action::Stop : FrameReader::Action::Read; },
      [&](std::span<const std::uint8_t>) { return ++messages, true; }));
  EXPECT_EQ(messages, 0);

  FrameReader cut;
  // The prefix announces 4 bytes, but only one byte of payload follows.
  const Bytes part{0, 0, 0, 0, 4, 1};
  EXPECT_TRUE(cut.feed(part, [](std::uint8_t, std::uint32_t) { return FrameReader::Action::Read; },
                       [&](std::span<const std::uint8_t>) { return ++messages, true; }));
  EXPECT_TRUE(cut.mid_frame());
  EXPECT_EQ(messages, 0);
}

}  // namespace
}  // namespace qorvane::rpc
