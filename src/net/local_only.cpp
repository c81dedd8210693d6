#include "net/local_only.h"

#include <algorithm>

#include "net/header_value.h"

namespace bexlo::net {

namespace {

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool changes_state(http::verb method) {
  return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

}  // namespace

LocalOnly::LocalOnly(LocalOnlyOptions options, std::uint16_t own_port) : options_(std::move(options)) {
  const std::string port = std::to_string(own_port);
  std::vector<std::string> names(std::begin(kLoopbackNames), std::end(kLoopbackNames));
  for (const std::string& name : options_.host_names) names.push_back(to_lower_ascii(name));
  for (const std::string& name : names) {
    // Without a port too: only a page already on this machine can make a
    // browser send a bare loopback name.
    hosts_.push_back(name);
    hosts_.push_back(name + ":" + port);
    origins_.push_back("http://" + name + ":" + port);
  }
  for (const std::string& origin : options_.origins) {
    const std::string lower = to_lower_ascii(origin);
    origins_.push_back(lower);
    const auto scheme_end = lower.find("://");
    if (scheme_end != std::string::npos) hosts_.push_back(lower.substr(scheme_end + 3));
  }
}

bool LocalOnly::host_allowed(const std::string& host) const {
  if (contains(hosts_, host)) return true;
  if (!options_.any_address) return false;
  // "address", "address:port", "[v6]" or "[v6]:port"
  std::string name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
  } else if (name.find(':') != std::string::npos) {
    name = name.substr(0, name.find(':'));
  }
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

std::optional<Response> LocalOnly::refusal(const http::request_header<>& request) const {
  if (!options_.enabled) return std::nullopt;
  auto host = request.find(http::field::host);
  if (host != request.end() && !host_allowed(to_lower_ascii(trim_ascii(to_std(host->value()))))) {
    return detail_response(http::status::forbidden, "Host not allowed");
  }
  if (!options_.every_method && !changes_state(request.method())) return std::nullopt;
  auto origin = request.find(http::field::origin);
  if (origin != request.end()) {
    if (!contains(origins_, to_lower_ascii(trim_ascii(to_std(origin->value())))))
      return detail_response(http::status::forbidden, "Requests from other origins are not accepted");
    return std::nullopt;
  }
  // A browser sends no Origin with a picture, a script or a link followed,
  // but it marks every request with the site it came from, in a header no
  // page can set. Without an accepted Origin, only the address typed by the
  // user ("none") or this very origin may act; command-line clients send
  // neither header and pass.
  if (!options_.site_check_on_reads && !changes_state(request.method())) return std::nullopt;
  auto site = request.find("Sec-Fetch-Site");
  if (site != request.end()) {
    const std::string value = to_lower_ascii(trim_ascii(to_std(site->value())));
    if (value != "same-origin" && value != "none")
      return detail_response(http::status::forbidden, "Requests from other sites are not accepted");
  }
  return std::nullopt;
}

}  // namespace bexlo::net
