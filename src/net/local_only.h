#pragma once
// Keeps other web sites away from a server meant for this machine's own
// pages. Browsers send a cross-site form POST without asking first, and a
// site can rebind its own name to 127.0.0.1; the Origin and Host headers are
// what tell such requests apart, so both are checked before a body is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/response.h"

namespace bexlo::net {

struct LocalOnlyOptions {
  bool enabled = false;
  // Origins of the pages that may use the server besides the server's own
  // (http:// with 127.0.0.1, localhost or [::1] and the server's port), such
  // as the published address of a server inside a container. Their host and
  // port are accepted as Host values too.
  std::vector<std::string> origins;
  // Further names the server is reached under, bare or with its port: the
  // names containers give the host machine, say.
  std::vector<std::string> host_names;
  // Accept any IP address as Host (a container reaching the host by its
  // address): rebinding needs a name, so a literal address is no risk.
  bool any_address = false;
  // Refuse a foreign Origin on every method, not only on those that change
  // state (all but GET, HEAD and OPTIONS): for servers whose GET routes act.
  bool every_method = false;
  // Refuse a request a browser marks as another site's (Sec-Fetch-Site) on
  // reads too, not only on the methods that change state: for servers whose
  // GET routes act. A server whose pages are framed by the interface on
  // another port (the live service) sets it false: those reads are its own
  // interface's, and they change nothing.
  bool site_check_on_reads = true;
};

class LocalOnly {
 public:
  LocalOnly(LocalOnlyOptions options, std::uint16_t own_port);

  // The refusal for a request that must not be served, checked on its header:
  //   403 {"detail": "Host not allowed"}                a Host other than a loopback
  //                                                     name or one of host_names, bare
  //                                                     or with the server's port, or
  //                                                     the host of an origin
  //   403 {"detail": "Requests from other origins ..."} a present Origin not accepted
  //   403 {"detail": "Requests from other sites ..."}   no Origin, and Sec-Fetch-Site
  //                                                     says another site or origin
  // A request without Host, Origin or Sec-Fetch-Site (a command-line client) passes.
  std::optional<Response> refusal(const http::request_header<>& request) const;

 private:
  LocalOnlyOptions options_;
  bool host_allowed(const std::string& host) const;

  std::vector<std::string> hosts_;    // lower case, "name" and "name:port"
  std::vector<std::string> origins_;  // lower case
};

}  // namespace bexlo::net
