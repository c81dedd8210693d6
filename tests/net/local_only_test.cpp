#include "net/local_only.h"

#include <gtest/gtest.h>

namespace bexlo::net {
namespace {

http::request_header<> request(http::verb method, std::optional<std::string> host, std::optional<std::string> origin) {
  http::request_header<> header;
  header.method(method);
  header.target("/tasks/ocr");
  if (host) header.set(http::field::host, *host);
  if (origin) header.set(http::field::origin, *origin);
  return header;
}

TEST(LocalOnly, HostAndOriginRules) {
  struct Case {
    std::string name;
    LocalOnlyOptions options;
    http::verb method;
    std::optional<std::string> host, origin;
    bool served;
  };
  const LocalOnlyOptions site{true, {"http://127.0.0.1:8188", "http://localhost:8188"}, {}, false, false};
  const LocalOnlyOptions control{true, {"http://127.0.0.1:8188"}, {"host.containers.internal"}, true, true};
  const auto post = http::verb::post;
  const auto get = http::verb::get;
  const Case cases[] = {
      {"off", {}, post, "evil.example", "http://evil.example", true},
      {"command line", site, post, std::nullopt, std::nullopt, true},
      {"own port", site, post, "127.0.0.1:9000", "http://127.0.0.1:9000", true},
      {"own port, localhost", site, post, "LocalHost:9000", "http://localhost:9000", true},
      {"own port, v6", site, post, "[::1]:9000", "http://[::1]:9000", true},
      {"bare loopback name", site, post, "localhost", std::nullopt, true},
      {"published address", site, post, "127.0.0.1:8188", "http://127.0.0.1:8188", true},
      {"other port", site, post, "127.0.0.1:9001", std::nullopt, false},
      {"rebound name", site, get, "evil.example:9000", std::nullopt, false},
      {"name ending in a loopback name", site, get, "evil.localhost:9000", std::nullopt, false},
      {"other site posting", site, post, "127.0.0.1:9000", "http://evil.example", false},
      {"null origin", site, post, "127.0.0.1:9000", "null", false},
      {"other scheme", site, post, "127.0.0.1:9000", "https://127.0.0.1:9000", false},
      {"other site reading", site, get, "127.0.0.1:9000", "http://evil.example", true},
      {"other site preflight", site, http::verb::options, "127.0.0.1:9000", "http://evil.example", true},
      {"address literal refused", site, get, "192.168.127.254:9000", std::nullopt, false},
      {"container name", control, get, "host.containers.internal:9000", std::nullopt, true},
      {"container address", control, get, "192.168.127.254:9000", std::nullopt, true},
      {"container v6 address", control, get, "[fd00::1]:9000", std::nullopt, true},
      {"rebound name at the control server", control, get, "evil.example:9000", std::nullopt, false},
      {"other site's GET at the control server", control, get, "127.0.0.1:9000", "http://evil.example", false},
      {"interface at the control server", control, get, "127.0.0.1:9000", "http://127.0.0.1:8188", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = LocalOnly(c.options, 9000).refusal(request(c.method, c.host, c.origin));
    EXPECT_EQ(!refusal.has_value(), c.served);
    if (refusal) {
      EXPECT_EQ(refusal->result(), http::status::forbidden);
    }
  }
}

// A picture or a followed link sends no Origin; the browser's own mark of
// the site a request came from is what refuses it.
TEST(LocalOnly, BrowserSiteMarkRefusesRequestsWithoutOrigin) {
  struct Case {
    std::string name;
    bool control_server;
    http::verb method;
    std::optional<std::string> origin, site;
    bool served;
  };
  const LocalOnlyOptions site{true, {"http://127.0.0.1:8188"}, {}, false, false};
  const LocalOnlyOptions control{true, {"http://127.0.0.1:8188"}, {}, false, true};
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  const Case cases[] = {
      {"picture from another site", true, get, std::nullopt, "cross-site", false},
      {"picture from another port of this machine", true, get, std::nullopt, "same-site", false},
      {"mark in another case", true, get, std::nullopt, " Cross-Site ", false},
      {"address typed by the user", true, get, std::nullopt, "none", true},
      {"same origin", true, get, std::nullopt, "same-origin", true},
      {"interface's fetch carries its origin", true, get, "http://127.0.0.1:8188", "same-site", true},
      {"command line", true, get, std::nullopt, std::nullopt, true},
      {"form from another site without origin", false, post, std::nullopt, "cross-site", false},
      {"the interface's own links stay readable", false, get, std::nullopt, "cross-site", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = request(c.method, "127.0.0.1:9000", c.origin);
    if (c.site) header.set("Sec-Fetch-Site", *c.site);
    const auto refusal = LocalOnly(c.control_server ? control : site, 9000).refusal(header);
    EXPECT_EQ(!refusal.has_value(), c.served);
    if (refusal) {
      EXPECT_EQ(refusal->result(), http::status::forbidden);
    }
  }

  // A server whose pages the interface frames from its own port (the live
  // service): those reads pass, its state-changing routes still check the site.
  LocalOnlyOptions live = control;
  live.site_check_on_reads = false;
  auto framed = request(get, "127.0.0.1:9000", std::nullopt);
  framed.set("Sec-Fetch-Site", "same-site");
  EXPECT_FALSE(LocalOnly(live, 9000).refusal(framed).has_value());
  auto posted = request(post, "127.0.0.1:9000", std::nullopt);
  posted.set("Sec-Fetch-Site", "cross-site");
  EXPECT_TRUE(LocalOnly(live, 9000).refusal(posted).has_value());
  EXPECT_TRUE(LocalOnly(control, 9000).refusal(framed).has_value());
}

}  // namespace
}  // namespace bexlo::net
