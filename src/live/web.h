#pragma once
// The live service's pages and JSON interface: broadcasts, recordings,
// users and the viewers' WebSockets, all on the service's event loop.
//
// Who is asking: while the service can be reached from this machine alone
// (it listens on loopback, or its published port is bound to loopback) every
// request is served as "admin". Once it listens on another address, clients
// that are not on the loopback interface need a session from /api/login.
#include <filesystem>
#include <optional>
#include <string>

#include "live/event_loop.h"
#include "live/jobs.h"
#include "live/settings.h"
#include "live/users.h"
#include "live/viewers.h"
#include "net/router.h"

namespace bexlo::live {

struct WebOptions {
  std::filesystem::path static_dir;       // the pages and their files
  std::filesystem::path transcripts_dir;  // the recordings
  // Every request as "admin" (see above).
  bool single_operator = true;
};

class LiveWeb {
 public:
  LiveWeb(WebOptions options, UserStore& users, SessionManager& sessions);
  // The viewers of a new broadcast.
  ConnectionManagerFactory viewers();
  // Every route but /health; `jobs` must outlive the router.
  void add_routes(net::Router& router, JobManager& jobs);

  // The user a request is served as; none when it must log in first.
  std::optional<std::string> current_user(const net::Request& request) const;

  // Who may call a route, said where the route is registered.
  enum class Access { open, user, administrator };

 private:
  // The user the request is served as when the route admits it ("" for an
  // open route); otherwise throws 401 (no session) or 403 (not an
  // administrator).
  std::string admitted(const net::Request& request, Access access) const;
  // The handler (request, user) behind the one check of its access.
  template <class F>
  auto checked(Access access, F handler) const;

  WebOptions options_;
  UserStore& users_;
  SessionManager& sessions_;
};

// The folder of the pages: <root>/app/static or <root>/static (the
// container's root is a copy of the source folder) when it holds the home
// page, else the copy beside the service's executable.
std::filesystem::path pages_folder(const Settings& settings);

}  // namespace bexlo::live
