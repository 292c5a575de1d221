// Splitting gateway endpoint texts into what the connector needs.

#include <gtest/gtest.h>

#include "api/tls_connector.hpp"

namespace qorvane::clientd::api {
namespace {

// Every text in the first list must parse into exactly the scheme, host, port and authority given
// beside it, and every text in the second list must be refused.
TEST(EndpointUri, PartsOfValidAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* authority;
  };
  // Without a port the scheme's default is taken (443 for https, 80 for http) and left out of the
  // authority. An upper-case scheme comes back lower-case. An IPv6 host loses its brackets while
  // the authority keeps them, e.g. "[::1]:9000".
  const Case cases[] = {
      {"https://gw.example.net", "https", "gw.example.net", 443, "gw.example.net"},
      {"https://gw.example.net:8443/", "https", "gw.example.net", 8443, "gw.example.net:8443"},
      {"http://10.0.0.1", "http", "10.0.0.1", 80, "10.0.0.1"},
      {"HTTPS://[::1]:9000", "https", "::1", 9000, "[::1]:9000"},
      {"https://[fe80::1]", "https", "fe80::1", 443, "[fe80::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_endpoint_uri(c.text);
    ASSERT_TRUE(uri.ok()) << uri.error().message();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->authority, c.authority);
  }
  // Refused: no scheme, an empty host, port 0 or 65536, a port with a non-digit, an unbracketed
  // IPv6 address, user info, a query, and a scheme other than http or https.
  for (const char* bad : {"gw.example.net", "https://", "https://:443", "https://h:0", "https://h:65536",
                          "https://h:1x", "https://::1", "https://u@h", "https://h?x=1", "wss://h"}) {
    EXPECT_FALSE(parse_endpoint_uri(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qorvane::clientd::api
