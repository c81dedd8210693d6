#include "live/web.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/text.h"
#include "live/logging.h"
#include "live/transcript_store.h"
#include "net/static_files.h"
#include "unicode/unicode.h"

namespace bexlo::live {
namespace {

namespace beast = net::beast;
namespace websocket = net::beast::websocket;
using net::http::status;

constexpr const char kCookie[] = "surf_session";
constexpr int kSessionSeconds = 604800;
constexpr std::size_t kMaxSearchRecordings = 30;
constexpr std::size_t kMaxMatchesPerRecording = 20;
constexpr std::uint16_t kUnknownBroadcast = 4404;
constexpr std::uint16_t kLoginRequired = 4401;

net::Response redirect(const std::string& location) {
  net::Response response = net::empty_response(status::temporary_redirect);
  response.set(net::http::field::location, location);
  return response;
}

net::Response ok_response() { return net::json_response(status::ok, Json{{"ok", true}}); }

std::string stripped(const std::string& text) { return std::string(text::trim(text)); }

// The session token of the request's cookie header, if any.
std::optional<std::string> session_token(const net::Request& request) {
  auto header = request.header(net::http::field::cookie);
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view pair = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(pair.substr(0, eq)) == kCookie) return std::string(text::trim(pair.substr(eq + 1)));
  }
  return std::nullopt;
}

// A JSON object body, or 400.
Json json_body(const net::Request& request) {
  Json body = Json::parse(request.body(), nullptr, false);
  if (!body.is_object()) throw net::HttpError(status::bad_request, "Geçersiz istek gövdesi (JSON nesnesi bekleniyor)");
  return body;
}

std::optional<std::string> string_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool valid_recording_name(const std::string& name) {
  if (name.size() <= 6 || !name.ends_with(".jsonl")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// Recording files, newest first (their names begin with the start time).
std::vector<std::filesystem::path> recordings(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".jsonl" && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() > b.filename().string(); });
  return files;
}

Json recording_list(const std::filesystem::path& folder) {
  Json out = Json::array();
  for (const auto& file : recordings(folder)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    long long events = 0;
    std::string url, started;
    bool first = true;
    for (std::string line; std::getline(in, line);) {
      if (text::trim(line).empty()) continue;
      ++events;
      if (first) {
        first = false;
        Json meta = Json::parse(line, nullptr, false);
        if (meta.is_object() && meta.value("type", Json()).is_string() && meta["type"] == "meta") {
          if (meta.value("url", Json()).is_string()) url = meta["url"];
          if (meta.value("started", Json()).is_string()) started = meta["started"];
        }
      }
    }
    out.push_back(Json{{"file", file.filename().string()}, {"events", events}, {"url", url}, {"started", started}});
  }
  return out;
}

std::u32string folded(std::string_view utf8) { return unicode::casefold(unicode::decode(utf8)); }

Json search(const std::filesystem::path& folder, const std::string& query) {
  Json out = Json::array();
  const std::u32string wanted = folded(text::trim(query));
  if (wanted.empty()) return out;
  for (const auto& file : recordings(folder)) {
    RenderedTranscript transcript = render_segments(file);
    Json matches = Json::array();
    for (const auto& segment : transcript.segments) {
      if (folded(segment.text).find(wanted) == std::u32string::npos) continue;
      matches.push_back(Json{{"ts", segment.ts}, {"text", segment.text}});
      if (matches.size() >= kMaxMatchesPerRecording) break;
    }
    if (matches.empty()) continue;
    const Json& meta = transcript.meta;
    out.push_back(
        Json{{"file", file.filename().string()},
             {"url", meta.value("url", Json("")).is_string() ? meta.value("url", Json("")) : Json("")},
             {"started", meta.value("started", Json("")).is_string() ? meta.value("started", Json("")) : Json("")},
             {"matches", std::move(matches)}});
    if (out.size() >= kMaxSearchRecordings) break;
  }
  return out;
}

}  // namespace

std::filesystem::path pages_folder(const Settings& settings) {
  std::error_code ec;
  if (std::filesystem::exists(settings.static_dir() / "home.html", ec)) return settings.static_dir();
  // The container's root is a copy of the service's source folder.
  if (std::filesystem::exists(settings.service_root / "static" / "home.html", ec))
    return settings.service_root / "static";
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path() / "live_static";
}

LiveWeb::LiveWeb(WebOptions options, UserStore& users, SessionManager& sessions)
    : options_(std::move(options)), users_(users), sessions_(sessions) {}

ConnectionManagerFactory LiveWeb::viewers() {
  return [](const std::string&) { return std::make_shared<ViewerSet>(); };
}

std::optional<std::string> LiveWeb::current_user(const net::Request& request) const {
  if (options_.single_operator || request.remote_address().is_loopback()) return std::string("admin");
  if (auto token = session_token(request)) {
    if (auto user = sessions_.get_user(*token)) return user;
  }
  return std::nullopt;
}

std::string LiveWeb::admitted(const net::Request& request, Access access) const {
  if (access == Access::open) return {};
  // Routes other than the pages answer 401 to a client without a session.
  auto user = current_user(request);
  if (!user) throw net::HttpError(status::unauthorized, "Oturum açmanız gerekiyor");
  if (access == Access::administrator && !users_.is_admin(*user))
    throw net::HttpError(status::forbidden, "Bu işlem yönetici yetkisi gerektirir");
  return *user;
}

template <class F>
auto LiveWeb::checked(Access access, F handler) const {
  return [this, access, handler = std::move(handler)](net::Request& request) {
    return handler(request, admitted(request, access));
  };
}

void LiveWeb::add_routes(net::Router& router, JobManager& jobs) {
  auto log = logger("web");
  const auto& pages = options_.static_dir;
  auto page = [this, pages](const char* file) {
    return [this, pages, file](net::Request& request) -> net::Response {
      if (!current_user(request)) return redirect("/static/login.html");
      net::ServeOptions serve;
      serve.cache_control = "no-cache";
      return net::serve_file(request, pages, file, serve);
    };
  };
  router.get("/login", [this](net::Request& request) {
    return current_user(request) ? redirect("/") : redirect("/static/login.html");
  });
  router.post("/api/login", checked(Access::open, [this, log](net::Request& request, std::string) {
    Json body = json_body(request);
    auto username = string_member(body, "username");
    auto password = string_member(body, "password");
    if (!username || !password) throw net::HttpError(status::bad_request, "Kullanıcı adı ve şifre gerekli");
    const std::string name = stripped(*username);
    if (!users_.verify(name, *password)) throw net::HttpError(status::unauthorized, "Kullanıcı adı veya şifre hatalı");
    const std::string token = sessions_.create(name);
    log->info("Giriş yapıldı: {}", name);
    net::Response response = ok_response();
    response.set(net::http::field::set_cookie, std::string(kCookie) + "=" + token +
                                                   "; Max-Age=" + std::to_string(kSessionSeconds) +
                                                   "; Path=/; HttpOnly; SameSite=Lax");
    return response;
  }));
  router.get("/logout", checked(Access::open, [this](net::Request& request, std::string) {
    if (auto token = session_token(request)) sessions_.destroy(*token);
    net::Response response = redirect("/login");
    response.set(net::http::field::set_cookie, std::string(kCookie) + "=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
    return response;
  }));
  router.get("/", page("home.html"));
  router.get("/canli", [this, &jobs](net::Request& request) {
    if (!current_user(request)) return redirect("/static/login.html");
    Json list = jobs.list();
    if (list.size() == 1) return redirect("/canli/" + list[0]["id"].get<std::string>());
    return redirect("/");
  });
  router.get("/canli/{bid}", [page, &jobs](net::Request& request) {
    if (!jobs.get(request.param("bid"))) return redirect("/");
    return page("index.html")(request);
  });
  router.get("/arsiv", page("arsiv.html"));
  router.get("/kullanicilar", [this, page](net::Request& request) {
    auto user = current_user(request);
    if (user && !users_.is_admin(*user)) return redirect("/");
    return page("users.html")(request);
  });
  router.get("/api/me", checked(Access::user, [this](net::Request&, std::string user) {
    return net::json_response(status::ok, Json{{"username", user}, {"admin", users_.is_admin(user)}});
  }));
  router.get("/api/broadcasts", checked(Access::user, [&jobs](net::Request&, std::string) {
    return net::json_response(status::ok, jobs.list());
  }));
  router.post("/api/broadcasts", checked(Access::user, [&jobs](net::Request& request, std::string) {
    Json body = json_body(request);
    auto url = string_member(body, "url");
    if (!url) throw net::HttpError(status::bad_request, "URL boş olamaz");
    try {
      auto job = jobs.start(*url);
      return net::json_response(status::ok,
                                Json{{"id", job->id}, {"url", job->url}, {"started", iso_local_time(job->started)}});
    } catch (const JobRefused& e) {
      throw net::HttpError(status::bad_request, e.what());
    }
  }));
  router.del("/api/broadcasts/{bid}",
             net::Handler(checked(Access::user, [&jobs](net::Request& request, std::string) -> Task<net::Response> {
               if (!co_await jobs.stop(request.param("bid"))) {
                 throw net::HttpError(status::not_found, "Yayın bulunamadı");
               }
               co_return ok_response();
             })));
  router.get("/api/users", checked(Access::user, [this](net::Request&, std::string) {
    Json out = Json::array();
    for (const auto& entry : users_.list()) out.push_back(Json{{"username", entry.username}, {"admin", entry.admin}});
    return net::json_response(status::ok, out);
  }));
  router.post("/api/users", checked(Access::administrator, [this, log](net::Request& request, std::string) {
    Json body = json_body(request);
    const std::string name = stripped(string_member(body, "username").value_or(""));
    const std::string password = string_member(body, "password").value_or("");
    auto admin_member = body.find("admin");
    const bool admin = admin_member != body.end() && admin_member->is_boolean() && admin_member->get<bool>();
    if (!users_.add(name, password, admin)) {
      throw net::HttpError(status::bad_request, "Kullanıcı eklenemedi (ad dolu veya alanlar boş)");
    }
    log->info("Kullanıcı eklendi: {} (admin={})", name, admin ? "True" : "False");
    return ok_response();
  }));
  router.del("/api/users/{username}", checked(Access::administrator, [this, log](net::Request& request,
                                                                                  std::string user) {
    const std::string& name = request.param("username");
    if (name == user) throw net::HttpError(status::bad_request, "Kendi hesabınızı silemezsiniz");
    if (!users_.remove(name)) throw net::HttpError(status::bad_request, "Silinemedi (son yönetici olabilir)");
    log->info("Kullanıcı silindi: {}", name);
    return ok_response();
  }));

  const auto folder = options_.transcripts_dir;
  auto recording = [folder](const net::Request& request) {
    const std::string& name = request.param("name");
    std::error_code ec;
    if (!valid_recording_name(name) || !std::filesystem::is_regular_file(folder / name, ec)) {
      throw net::HttpError(status::not_found, "Kayıt bulunamadı");
    }
    return folder / name;
  };
  router.get("/api/transcripts", checked(Access::user, [folder](net::Request&, std::string) {
    return net::json_response(status::ok, recording_list(folder));
  }));
  router.get("/api/transcripts/{name}", checked(Access::user, [recording](net::Request& request, std::string) {
    auto path = recording(request);
    Json events = Json::array();
    for (auto& event : load_events(path)) events.push_back(std::move(event));
    return net::json_response(status::ok, Json{{"file", path.filename().string()}, {"events", std::move(events)}});
  }));
  router.get("/api/transcripts/{name}/download", checked(Access::user, [recording](net::Request& request,
                                                                                    std::string) {
    auto path = recording(request);
    net::Response response = net::text_response(status::ok, render_txt(path));
    auto name = path.filename().string();
    name.replace(name.size() - 6, 6, ".txt");
    response.set(net::http::field::content_disposition, net::content_disposition("attachment", name));
    return response;
  }));
  router.get("/api/search", checked(Access::user, [folder](net::Request& request, std::string) {
    return net::json_response(status::ok, search(folder, request.query("q").value_or("")));
  }));
  router.get("/static/{path...}", checked(Access::open, [pages](net::Request& request, std::string) {
    net::ServeOptions serve;
    serve.cache_control = "no-cache";
    return net::serve_file(request, pages, request.param("path"), serve);
  }));

  // Viewers need a user as the routes do; a socket is closed with a code
  // instead of answered, since browsers retry a refused handshake.
  router.websocket("/ws/{bid}", [this, &jobs, log](net::WebSocket& socket, net::Request& request) -> Task<void> {
    beast::error_code ec;
    auto job = jobs.get(request.param("bid"));
    auto set = job ? std::dynamic_pointer_cast<ViewerSet>(job->manager) : nullptr;
    if (!current_user(request) || !set) {
      // Accepted, then closed: a refused handshake makes browsers retry forever.
      websocket::close_reason reason(current_user(request) ? kUnknownBroadcast : kLoginRequired);
      co_await socket.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto viewer = std::make_shared<Viewer>(socket);
    set->add(viewer);
    log->info("İstemci bağlandı (toplam: {})", set->viewer_count());
    co_await read_until_closed(socket);
    set->remove(viewer);
    log->info("İstemci ayrıldı (toplam: {})", set->viewer_count());
    co_await release(*viewer);
  });
}

}  // namespace bexlo::live
