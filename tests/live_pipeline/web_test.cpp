// The live service's web layer on a real server and loop: pages and JSON
// routes, sessions, the Host rule, viewers' WebSockets and the recordings,
// with broadcasts of a stand-in decoder and a scripted recogniser.
#include "live/web.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "live/service.h"
#include "live/transcript_store.h"
#include "net/client.h"
#include "net/cors.h"
#include "net/server.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

namespace websocket = net::beast::websocket;
using net::http::verb;

using bexlo::testkit::read_file;
using bexlo::testkit::write_file;

// A non-loopback address of this machine, if it has one.
std::string outside_address() {
  ifaddrs* list = nullptr;
  // A failed query gives the same empty result as a machine without such an address; the tests
  // that need one are then skipped.
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // The address is stored in network byte order while address_v4 takes a host-order number;
    // without ntohl the loopback check and the text would both be wrong on a little-endian
    // machine.
    auto address = net::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) found = address.to_string();
  }
  ::freeifaddrs(list);
  return found;
}

// The order of the members matters: LiveWeb refers to the user store and the sessions, the routes
// refer to LiveWeb and the jobs, and all run on the loop. Destruction goes the other way, so the
// server goes before what its routes use.
struct WebFixture {
  testkit::TempDir dir;
  EventLoop loop{4};
  Settings settings;
  std::unique_ptr<UserStore> users;
  SessionManager sessions;
  std::unique_ptr<LiveWeb> web;
  std::unique_ptr<JobManager> jobs;
  std::unique_ptr<net::Server> server;
  std::thread runner;
  // The address that call() connects to. Tests change it to come in as another machine would,
  // without a second fixture.
  std::string host = "127.0.0.1";

  explicit WebFixture(bool single_operator = true, std::string address = "127.0.0.1") {
    settings = default_settings(dir.path());
    settings.step_sec = 0;
    settings.stream_read_timeout_sec = 2;
    const auto pcm = dir.path() / "audio.pcm";
    // Nine seconds of audio, enough for the preview window and one full window.
    write_file(pcm, std::string(9 * 32000, '\x01'));
    const auto decoder = dir.path() / "decoder";
    // The decoder writes all its audio at once and then stays open like a stream that has gone
    // quiet. With exec, sleep takes over the shell's process, so ending that process leaves no
    // child behind.
    write_file(decoder, "#!/bin/sh\ncat '" + pcm.string() + "'\nexec sleep 60\n");
    ::chmod(decoder.c_str(), 0755);
    settings.ffmpeg_program = decoder.string();
    const auto resolver = dir.path() / "resolver";
    // Answers every stream address with the same local media address, so starting a broadcast
    // needs no network.
    write_file(resolver, "#!/bin/sh\necho '{\"url\": \"http://127.0.0.1:9/live.m3u8\"}'\n");
    ::chmod(resolver.c_str(), 0755);
    settings.resolver_program = resolver.string();
    std::filesystem::create_directories(settings.transcripts_dir());

    users = std::make_unique<UserStore>(settings.users_file());
    WebOptions options;
    options.static_dir = BEXLO_LIVE_PAGES;
    options.transcripts_dir = settings.transcripts_dir();
    options.single_operator = single_operator;
    web = std::make_unique<LiveWeb>(options, *users, sessions);
    // This recogniser hears nothing, so the text that viewers see in these tests comes from the
    // tests' own calls to broadcast.
    jobs = std::make_unique<JobManager>(
        loop, settings, [](std::string) -> Task<TranscriptionResult> { co_return TranscriptionResult{}; }, nullptr,
        settings.transcripts_dir(), web->viewers());
    net::Router router;
    // The routes have to be in place before the router is moved into the server below.
    web->add_routes(router, *jobs);
    settings.web_host = address;
    // Port 0 lets the system choose a free one; clients ask server->port() for the real number,
    // and parallel test runs do not collide.
    settings.web_port = 0;
    net::ServerOptions server_options = web_server_options(settings);
    server = std::make_unique<net::Server>(loop.loop(), std::move(router), server_options);
    runner = std::thread([this] {
      // Keeps run() from returning in moments when the loop has nothing to do, which would leave
      // later requests unanswered.
      auto guard = net::asio::make_work_guard(loop.loop());
      loop.loop().run();
    });
  }
  // Broadcasts and server are stopped on the loop while it still runs, because stop_all is a
  // coroutine that needs it. Only then is the loop stopped and the thread joined; destroying a
  // thread that is still joinable would end the program.
  ~WebFixture() {
    on_loop([this]() -> Task<void> {
      co_await jobs->stop_all();
      server->stop();
    });
    loop.loop().stop();
    runner.join();
  }

  // Runs a coroutine on the loop and waits for it.
  void on_loop(std::function<Task<void>()> work) {
    // The promise carries the result from the loop's thread to the test's: get() blocks until the
    // coroutine ends and throws again what it threw. The blocking lets callers capture locals by
    // reference. Calling this from the loop's own thread would wait forever, since that thread is
    // the one to run the work.
    std::promise<void> done;
    net::asio::co_spawn(loop.executor(), work(), [&](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }

  // Sends one blocking request from the test's thread. No cookies are kept between calls, so a
  // test that wants a session passes the Cookie header each time.
  net::ClientResponse call(verb method, const std::string& target, const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest request;
    request.method = method;
    request.host = host;
    request.port = server->port();
    request.target = target;
    request.body = body;
    // Only a request with a body is marked as JSON; the malformed bodies in the login test
    // therefore also arrive under that type.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    request.headers = std::move(headers);
    return net::http_request(request);
  }

  std::string start_broadcast(const std::string& url) {
    auto response = call(verb::post, "/api/broadcasts", Json{{"url", url}}.dump());
    EXPECT_EQ(response.status, 200u) << response.body;
    return response.json()["id"];
  }
};

// A viewer's socket from the test thread.
struct Viewer {
  // Never run: the socket uses only blocking calls, which need the context to exist but no thread
  // on it.
  net::asio::io_context io;
  websocket::stream<net::tcp::socket> socket{io};
  Viewer(std::uint16_t port, const std::string& id) {
    // Connects and shakes hands in the constructor; both calls throw on failure, so a Viewer that
    // exists has a completed handshake. It always uses loopback, whatever the fixture's host is.
    socket.next_layer().connect({net::asio::ip::make_address("127.0.0.1"), port});
    socket.handshake("127.0.0.1:" + std::to_string(port), "/ws/" + id);
  }
  // The next message, or the close code when the server closed instead.
  std::string next() {
    net::beast::flat_buffer buffer;
    net::beast::error_code ec;
    socket.read(buffer, ec);
    // Turns a close and other errors into text, so a test can compare any outcome as a string.
    // Event messages are JSON objects and start with a brace, which neither of these does.
    if (ec == websocket::error::closed) return "closed " + std::to_string(socket.reason().code);
    if (ec) return "error " + ec.message();
    return net::beast::buffers_to_string(buffer.data());
  }
};

TEST(LiveUsers, FirstStartMakesOneAdministratorAndKeepsNoPlainPassword) {
  testkit::TempDir dir;
  const auto file = dir.path() / "users.json";
  std::string password;
  {
    UserStore store(file);
    password = store.generated_password();
    EXPECT_EQ(password.size(), 12u);
    EXPECT_TRUE(store.verify("admin", password));
    EXPECT_FALSE(store.verify("admin", password + "x"));
    EXPECT_FALSE(store.verify("nobody", password));
    EXPECT_TRUE(store.is_admin("admin"));
  }
  // The file is read after the store is gone, so what is checked is what a restart would find.
  const std::string text = read_file(file);
  EXPECT_EQ(text.find(password), std::string::npos);
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["users"]["admin"]["salt"].get<std::string>().size(), 32u);
  // The hash can be computed again from the password and the stored salt, which is all that verify
  // needs; the password itself is not in the file.
  EXPECT_EQ(doc["users"]["admin"]["hash"], hash_password(password, doc["users"]["admin"]["salt"]));

  UserStore again(file);  // read back: no new administrator, same password
  EXPECT_EQ(again.generated_password(), "");
  EXPECT_TRUE(again.verify("admin", password));
  // An empty name, an empty password and a name already in use are each refused. The refused third
  // add also asks for administrator rights, so it must not change the existing account.
  EXPECT_FALSE(again.add("", "x", false));
  EXPECT_FALSE(again.add("ayşe", "", false));
  EXPECT_TRUE(again.add("ayşe", "gizli", false));
  EXPECT_FALSE(again.add("ayşe", "başka", true));
  // The last administrator stays; another one makes it removable.
  EXPECT_FALSE(again.remove("admin"));
  EXPECT_TRUE(again.add("mehmet", "şifre", true));
  EXPECT_TRUE(again.remove("admin"));
  // Now mehmet is the only administrator. The account ayşe still exists but does not count, since
  // it has no such rights.
  EXPECT_FALSE(again.remove("mehmet"));
  EXPECT_FALSE(again.remove("admin"));
  UserStore third(file);
  // Read from the file by a new store, so this shows that the adds and removals were saved and not
  // just held in memory.
  ASSERT_EQ(third.list().size(), 2u);
  EXPECT_EQ(third.list()[0].username, "ayşe");
  EXPECT_TRUE(third.verify("ayşe", "gizli"));
  EXPECT_NE(read_file(file).find("ayşe"), std::string::npos);  // non-ASCII as it is
}

// What a host keeps of the service's standard output (the native runtime
// appends it to a log file): the first start's password never reaches it.
// It is written once to the terminal, here a file standing in for it; with
// no terminal at all it is shown nowhere, and the output says how to see it.
TEST(LiveUsers, TheFirstPasswordGoesToTheTerminalNeverIntoCapturedOutput) {
  testkit::TempDir dir;
  const auto captured = dir.path() / "captured.log";
  const auto start_with_output_captured = [&](const std::filesystem::path& users, const std::filesystem::path& tty) {
    // Text already waiting in the stream has to leave before the descriptor is switched, or it
    // would end up in the captured file.
    std::cout.flush();
    // Keeps a second descriptor for the real output, so that it can be put back afterwards.
    const int saved = ::dup(STDOUT_FILENO);
    // Truncates on every start, so after the second start the file holds only that start's output
    // and the checks on it cannot match older text.
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    std::string password;
    {
      UserStore store(users, tty);
      password = store.generated_password();
    }
    // Must come before the descriptor is restored; output still in the buffer would otherwise go
    // to the real output and be missing from the captured file.
    std::cout.flush();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return password;
  };

  const auto terminal = dir.path() / "terminal";
  write_file(terminal, "");
  const std::string password = start_with_output_captured(dir.path() / "users.json", terminal);
  ASSERT_EQ(password.size(), 12u);
  EXPECT_EQ(read_file(captured).find(password), std::string::npos) << read_file(captured);
  EXPECT_NE(read_file(captured).find("terminalde gösterildi"), std::string::npos) << read_file(captured);
  EXPECT_NE(read_file(terminal).find("Geçici şifre: " + password), std::string::npos) << read_file(terminal);

  // The account and its 12-character password are made as usual even though no terminal can show
  // it.
  const std::string unseen = start_with_output_captured(dir.path() / "users2.json", dir.path() / "no-terminal");
  ASSERT_EQ(unseen.size(), 12u);
  EXPECT_EQ(read_file(captured).find(unseen), std::string::npos) << read_file(captured);
  EXPECT_NE(read_file(captured).find("users.json dosyasını silip"), std::string::npos) << read_file(captured);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-terminal"));
}

TEST(LiveUsers, UnreadableStoreIsMovedAsideAndReplaced) {
  // Three kinds of damage: text that is not JSON, JSON with a list where an object is needed, and
  // an account entry without a usable salt and hash.
  for (const std::string broken : {"{not json", R"({"users": []})", R"({"users": {"a": {"salt": "zz"}}})"}) {
    // A fresh folder for each case, so the count of files moved aside starts at zero.
    testkit::TempDir dir;
    const auto file = dir.path() / "users.json";
    write_file(file, broken);
    UserStore store(file);
    EXPECT_TRUE(store.verify("admin", store.generated_password())) << broken;
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("users.json.broken-")) {
        ++aside;
        // The damaged file is kept byte for byte under its new name, so accounts in it can still
        // be recovered by hand.
        EXPECT_EQ(read_file(entry.path()), broken);
      }
    }
    EXPECT_EQ(aside, 1) << broken;
  }
}

TEST(LiveWeb, PagesAndAccountRoutesInSingleOperatorMode) {
  WebFixture f;
  // In single-operator mode a loopback client already counts as the administrator, so the login
  // page only leads back to the start page.
  EXPECT_EQ(f.call(verb::get, "/login").header("Location"), "/");
  auto me = f.call(verb::get, "/api/me");
  EXPECT_EQ(me.json(), (Json{{"username", "admin"}, {"admin", true}}));
  for (const auto& [path, title] :
       std::vector<std::pair<std::string, std::string>>{{"/", "Canlı Deşifre — Anasayfa"},
                                                        {"/arsiv", "Deşifre Arşivi"},
                                                        {"/kullanicilar", "Kullanıcı Yönetimi"},
                                                        {"/static/login.html", "Giriş — Canlı Deşifre"}}) {
    auto page = f.call(verb::get, path);
    EXPECT_EQ(page.status, 200u) << path;
    EXPECT_NE(page.body.find("<title>" + title + "</title>"), std::string::npos) << path;
  }
  // With no broadcast running, and for an id that does not exist, the live page leads home instead
  // of to an error.
  EXPECT_EQ(f.call(verb::get, "/canli").header("Location"), "/");
  EXPECT_EQ(f.call(verb::get, "/canli/nothere-1").header("Location"), "/");

  auto self = f.call(verb::delete_, "/api/users/admin");
  EXPECT_EQ(self.status, 400u);
  EXPECT_EQ(self.json()["detail"], "Kendi hesabınızı silemezsiniz");
  // The name is sent with spaces around it and stored trimmed, which is why the plain "ali" below
  // is already taken. No admin field is sent, and the account list then shows false.
  EXPECT_EQ(f.call(verb::post, "/api/users", R"({"username": " ali ", "password": "p1"})").status, 200u);
  auto taken = f.call(verb::post, "/api/users", R"({"username": "ali", "password": "p2"})");
  EXPECT_EQ(taken.json()["detail"], "Kullanıcı eklenemedi (ad dolu veya alanlar boş)");
  EXPECT_EQ(f.call(verb::get, "/api/users").json(),
            (Json::parse(R"([{"username": "admin", "admin": true}, {"username": "ali", "admin": false}])")));

  // Logins: a good one sets the session cookie; the others are refused clearly.
  auto good = f.call(verb::post, "/api/login", R"({"username": " ali", "password": "p1"})");
  EXPECT_EQ(good.status, 200u);
  const std::string cookie = good.header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("surf_session=")) << cookie;
  // 604,800 seconds are seven days: 7 * 86,400.
  for (const char* part : {"HttpOnly", "SameSite=Lax", "Max-Age=604800"}) {
    EXPECT_NE(cookie.find(part), std::string::npos) << part;
  }
  // A wrong password and an unknown name get the same status and text, so the answer does not
  // reveal which names exist. Missing or wrongly typed fields and bodies that are no JSON object
  // are 400, not 401, because no credentials were checked.
  for (const auto& [body, status, detail] : std::vector<std::tuple<std::string, unsigned, std::string>>{
           {R"({"username": "ali", "password": "wrong"})", 401, "Kullanıcı adı veya şifre hatalı"},
           {R"({"username": "nobody", "password": "p1"})", 401, "Kullanıcı adı veya şifre hatalı"},
           {R"({"username": "ali"})", 400, "Kullanıcı adı ve şifre gerekli"},
           {R"({"username": 5, "password": "p1"})", 400, "Kullanıcı adı ve şifre gerekli"},
           {"[1, 2]", 400, "Geçersiz istek gövdesi (JSON nesnesi bekleniyor)"},
           {"username=ali&password=p1", 400, "Geçersiz istek gövdesi (JSON nesnesi bekleniyor)"}}) {
    auto refused = f.call(verb::post, "/api/login", body);
    EXPECT_EQ(refused.status, status) << body;
    EXPECT_EQ(refused.json()["detail"], detail) << body;
  }
  // Only the part before the first semicolon, name and value, goes back to the server; the rest
  // are attributes meant for the browser.
  auto logout = f.call(verb::get, "/logout", "", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(logout.status, 307u);
  EXPECT_EQ(logout.header("Location"), "/login");
  // A lifetime of zero makes the browser drop the cookie at once.
  EXPECT_NE(logout.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST(LiveWeb, HostHeaderOfAnotherNameIsRefused) {
  WebFixture f;
  const std::string port = std::to_string(f.server->port());
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port}) {
    EXPECT_EQ(f.call(verb::get, "/api/me", "", {{"Host", host}}).status, 200u) << host;
  }
  // The last name begins with "localhost" but is a different host, so the check has to compare the
  // whole name and not its start.
  for (const std::string& host :
       std::vector<std::string>{"attacker.example:" + port, "attacker.example", "localhost.attacker.example:" + port}) {
    EXPECT_EQ(f.call(verb::get, "/api/me", "", {{"Host", host}}).status, 403u) << host;
  }
  // Other sites' pages may not act, the desktop interface's may.
  EXPECT_EQ(f.call(verb::get, "/api/broadcasts", "", {{"Origin", "http://attacker.example"}}).status, 403u);
  // The origin is on loopback but on a different port from this server, so the browser treats it
  // as foreign and needs its exact value back in the answer's header.
  auto allowed = f.call(verb::get, "/api/broadcasts", "", {{"Origin", "http://127.0.0.1:8188"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8188");
}

TEST(LiveWeb, ClientsBeyondLoopbackNeedASession) {
  const std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  // Listening on all interfaces makes the server reachable both through loopback and through the
  // machine's outside address, and single-operator mode is off.
  WebFixture f(false, "0.0.0.0");
  // Loopback clients are still this machine's operator.
  EXPECT_EQ(f.call(verb::get, "/api/me").json()["username"], "admin");
  // From here on the connections go to the outside address. The system then uses a non-loopback
  // address as the source too, so the server sees a client from beyond loopback.
  f.host = outside;
  EXPECT_EQ(f.call(verb::get, "/api/me").status, 401u);
  EXPECT_EQ(f.call(verb::get, "/api/transcripts").status, 401u);
  EXPECT_EQ(f.call(verb::get, "/").header("Location"), "/static/login.html");
  // The login page must open without a session, or the redirect above would lead nowhere.
  EXPECT_EQ(f.call(verb::get, "/static/login.html").status, 200u);
  // Adding a user takes an administrator, so this call goes in through loopback, where the client
  // counts as the operator.
  f.host = "127.0.0.1";
  ASSERT_EQ(f.call(verb::post, "/api/users", R"({"username": "ali", "password": "p1"})").status, 200u);
  f.host = outside;
  auto login = f.call(verb::post, "/api/login", R"({"username": "ali", "password": "p1"})");
  ASSERT_EQ(login.status, 200u);
  std::string cookie = login.header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto me = f.call(verb::get, "/api/me", "", {{"Cookie", cookie}});
  EXPECT_EQ(me.json(), (Json{{"username", "ali"}, {"admin", false}}));
  // Not an administrator: no user management.
  EXPECT_EQ(f.call(verb::post, "/api/users", R"({"username": "x", "password": "y"})", {{"Cookie", cookie}}).status,
            403u);
  // A tampered cookie is no session.
  std::string tampered = cookie;
  // Picks a replacement that always differs: 'a' becomes 'b' and anything else becomes 'a'. The
  // length stays the same, so only the content can make the cookie fail.
  tampered.back() = tampered.back() == 'a' ? 'b' : 'a';
  // Besides the altered cookie, an empty value and one shaped like a path are tried; all three
  // have to end in 401 and not in a server error.
  for (const std::string& bad : {tampered, std::string("surf_session="), std::string("surf_session=../../x")}) {
    EXPECT_EQ(f.call(verb::get, "/api/me", "", {{"Cookie", bad}}).status, 401u) << bad;
  }
  EXPECT_EQ(f.call(verb::get, "/logout", "", {{"Cookie", cookie}}).status, 307u);
  // The same cookie sent again after logout is refused, so the session ends on the server and not
  // only in the browser.
  EXPECT_EQ(f.call(verb::get, "/api/me", "", {{"Cookie", cookie}}).status, 401u);
}

TEST(LiveWeb, EveryRouteIsCheckedForTheAccessItDeclares) {
  const std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  WebFixture f(false, "0.0.0.0");
  ASSERT_EQ(f.call(verb::post, "/api/users", R"({"username": "ali", "password": "p1"})").status, 200u);
  f.host = outside;
  auto login = f.call(verb::post, "/api/login", R"({"username": "ali", "password": "p1"})");
  ASSERT_EQ(login.status, 200u);
  const std::string cookie = login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));
  struct Route {
    verb method;
    std::string target;
    std::string body;
    unsigned without_session;  // the status without a session
    bool administrator;        // refused (403) to a user who is not one
  };
  // Well formed but not present in the folder. With a session the recording routes can only fail
  // to find it, which still shows that the access check let the request through.
  const std::string recording = "2026-01-01_00-00-00_x.jsonl";
  // One row per route, with the smallest request that reaches its access check. The bodies are
  // chosen to change nothing: the blank stream address is refused and the login lacks a password.
  // A route added to the service needs a row here to be covered.
  for (const Route& route : std::vector<Route>{
           {verb::get, "/api/me", "", 401, false},
           {verb::get, "/api/broadcasts", "", 401, false},
           {verb::post, "/api/broadcasts", R"({"url": ""})", 401, false},
           {verb::delete_, "/api/broadcasts/none", "", 401, false},
           {verb::get, "/api/users", "", 401, false},
           {verb::post, "/api/users", R"({"username": "x", "password": "y"})", 401, true},
           {verb::delete_, "/api/users/admin", "", 401, true},
           {verb::get, "/api/transcripts", "", 401, false},
           {verb::get, "/api/transcripts/" + recording, "", 401, false},
           {verb::get, "/api/transcripts/" + recording + "/download", "", 401, false},
           {verb::get, "/api/search?q=x", "", 401, false},
           {verb::post, "/api/login", R"({"username": "ali"})", 400, false},
           {verb::get, "/static/login.html", "", 200, false},
       }) {
    SCOPED_TRACE(route.target);
    // For the two open routes this is their own answer: 400 for the incomplete login and 200 for
    // the page.
    EXPECT_EQ(f.call(route.method, route.target, route.body).status, route.without_session);
    const unsigned with_session = f.call(route.method, route.target, route.body, {{"Cookie", cookie}}).status;
    if (route.administrator) {
      EXPECT_EQ(with_session, 403u);
    } else {
      // With a session any status is fine except the two refusals, because the requests themselves
      // may fail for reasons such as a missing recording.
      EXPECT_NE(with_session, 401u);
      EXPECT_NE(with_session, 403u);
    }
  }
}

TEST(LiveWeb, ViewersGetEventsAndBadSocketsAreClosedCleanly) {
  WebFixture f;
  const std::string id = f.start_broadcast("https://www.youtube.com/watch?v=abcDEF123");
  // The id is made from the video id in the address and a running number.
  EXPECT_EQ(id, "abcDEF123-1");
  EXPECT_EQ(f.call(verb::get, "/canli").header("Location"), "/canli/" + id);
  EXPECT_EQ(f.call(verb::get, "/canli/" + id).status, 200u);

  Viewer unknown(f.server->port(), "nothere-1");
  // The handshake succeeds and the refusal comes as a close code, so a page can read the reason.
  // Codes from 4000 to 4999 are left to applications.
  EXPECT_EQ(unknown.next(), "closed 4404");

  Viewer viewer(f.server->port(), id);
  std::shared_ptr<ConnectionManager> manager;
  // The job table is read on the loop's thread, where the service works on it. The shared pointer
  // keeps the manager alive for the calls further down.
  f.on_loop([&]() -> Task<void> {
    manager = f.jobs->get(id)->manager;
    co_return;
  });
  // The viewer is counted once its handler runs.
  const auto counted_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The handshake can return to the client before the server has registered the viewer, and an
  // event sent in that gap would not reach it. The deadline turns a registration that never comes
  // into a failed check instead of a hang.
  while (manager->viewer_count() == 0 && std::chrono::steady_clock::now() < counted_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(manager->viewer_count(), 1u);
  f.on_loop([&]() -> Task<void> {
    co_await manager->broadcast("partial", "Merha", std::nullopt);
    co_await manager->broadcast("final", "Merhaba <b>dünya</b>", 1);
    co_await manager->broadcast("correction", "Merhaba dünya.", 1);
  });
  // A partial has no seg_id key at all, while a final and its correction share the same one; that
  // is how a page knows which line to replace.
  EXPECT_EQ(Json::parse(viewer.next()), (Json{{"type", "partial"}, {"text", "Merha"}}));
  // Markup in the text arrives unchanged, so putting it on a page as plain text is the page's
  // task.
  EXPECT_EQ(Json::parse(viewer.next()), (Json{{"type", "final"}, {"text", "Merhaba <b>dünya</b>"}, {"seg_id", 1}}));
  EXPECT_EQ(Json::parse(viewer.next()), (Json{{"type", "correction"}, {"text", "Merhaba dünya."}, {"seg_id", 1}}));

  // A 10 MB message: the socket is closed as too big.
  Viewer big(f.server->port(), id);
  net::beast::error_code write_error;
  // The error is collected but not checked, since the server may close the connection before the
  // whole message is written.
  big.socket.write(net::asio::buffer(std::string(10 * 1024 * 1024, 'x')), write_error);
  // The server stops reading at its limit; the close frame may be lost to
  // the reset that unread bytes cause, but the socket ends either way.
  const std::string ended = big.next();
  EXPECT_TRUE(ended == "closed 1009" || ended.starts_with("error")) << ended;
  // A frame with a reserved opcode: closed as a protocol error.
  Viewer malformed(f.server->port(), id);
  // Built by hand: 0x83 is a final frame with the reserved opcode 3, 0x80 means masked with length
  // zero, and the last four bytes are the mask a client has to send. The reserved opcode is thus
  // the only thing wrong with it.
  const unsigned char frame[] = {0x83, 0x80, 1, 2, 3, 4};
  // Writes to the TCP socket beneath the WebSocket layer, which offers no way to send such a
  // frame.
  net::asio::write(malformed.socket.next_layer(), net::asio::buffer(frame));
  EXPECT_EQ(malformed.next(), "closed 1002");

  // The server goes on, and the first viewer still gets events.
  EXPECT_EQ(f.call(verb::get, "/api/broadcasts").status, 200u);
  f.on_loop([&]() -> Task<void> { co_await manager->broadcast("final", "ikinci", 2); });
  // The first viewer reads on where it stopped, so the two bad sockets neither closed its
  // connection nor left stray messages in it.
  EXPECT_EQ(Json::parse(viewer.next())["text"], "ikinci");

  auto stop = f.call(verb::delete_, "/api/broadcasts/" + id);
  EXPECT_EQ(stop.json(), (Json{{"ok", true}}));
  auto again = f.call(verb::delete_, "/api/broadcasts/" + id);
  // The first delete removed the broadcast, so the second finds nothing; stopping twice is
  // reported and does no further harm.
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.json()["detail"], "Yayın bulunamadı");
  // An address of blanks only counts as empty and is refused before any broadcast starts.
  auto refused = f.call(verb::post, "/api/broadcasts", R"({"url": "  "})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json()["detail"], "URL boş olamaz");
}

TEST(LiveWeb, AViewerThatStopsReadingHoldsUpNobodyAndIsDropped) {
  WebFixture f;
  const std::string id = f.start_broadcast("https://www.youtube.com/watch?v=slowVIEW123");
  std::shared_ptr<ConnectionManager> manager;
  f.on_loop([&]() -> Task<void> {
    manager = f.jobs->get(id)->manager;
    co_return;
  });
  // Counts on the loop's thread, where the manager also sends, so the number is read between other
  // work on that loop.
  auto viewers = [&] {
    std::size_t count = 0;
    f.on_loop([&]() -> Task<void> {
      count = manager->viewer_count();
      co_return;
    });
    return count;
  };
  Viewer stalled(f.server->port(), id);  // never reads
  Viewer reader(f.server->port(), id);
  const auto counted_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both viewers must be registered before sending begins; a reader that joined late would miss
  // the first numbers and fail the order check.
  while (viewers() < 2 && std::chrono::steady_clock::now() < counted_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(viewers(), 2u);

  // 48 MB in rounds that the reader takes in full before the next: far more
  // than the stalled viewer's socket buffers and its allowed backlog hold.
  const std::string text(16 * 1024, 'a');
  constexpr int kRounds = 30;
  constexpr int kPerRound = 100;
  long long expected = 0;
  for (int round = 0; round < kRounds; ++round) {
    const long long first = static_cast<long long>(round) * kPerRound;
    f.on_loop([&]() -> Task<void> {
      // Numbers run on across the rounds: round 2 sends 200 to 299.
      for (long long n = first; n < first + kPerRound; ++n) co_await manager->broadcast("final", text, n);
    });
    // Taking in the full round before the next one limits the reader's backlog to 100 messages,
    // about 1.6 MB, so it is not dropped for being slow. The strict sequence also proves that the
    // stalled viewer cost it no message.
    for (int k = 0; k < kPerRound; ++k) {
      const Json message = Json::parse(reader.next());
      ASSERT_EQ(message["seg_id"], expected) << "round " << round;
      ++expected;
    }
  }
  // One viewer left: the stalled one was dropped during the sending, without having closed its
  // side.
  EXPECT_EQ(viewers(), 1u);
  // The stalled viewer finds its connection ended once it reads on.
  std::string last;
  // Messages that had already reached the stalled viewer's socket come out first, so several reads
  // may succeed before the end shows. The bound keeps the loop finite.
  for (int i = 0; i < 2000; ++i) {
    last = stalled.next();
    if (!last.starts_with("{")) break;
  }
  EXPECT_FALSE(last.starts_with("{"));
}

TEST(LiveWeb, RecordingsListSearchAndDownload) {
  WebFixture f;
  const auto folder = f.settings.transcripts_dir();
  // Forty recordings that all hold the word, and one other.
  for (int i = 0; i < 40; ++i) {
    char name[64];
    // The minute in the name runs from 00 to 39, so the names sort by time and each recording can
    // be told from the others.
    std::snprintf(name, sizeof name, "2026-08-06_17-%02d-00_rec.jsonl", i);
    // Each file has a meta line, an empty line and one final. The empty line must be skipped, as
    // the count of 2 events further down shows.
    write_file(
        folder / name,
        Json{{"type", "meta"}, {"url", "https://a/" + std::to_string(i)}, {"started", "2026-08-06T17:00:00"}}.dump() +
            "\n\n" +
            Json{{"type", "final"}, {"text", "İstanbul'da HAVA güzel"}, {"seg_id", 1}, {"ts", "2026-08-06T17:00:05"}}
                .dump() +
            "\n");
  }
  TranscriptStore store(folder, "https://www.youtube.com/watch?v=xyz", std::chrono::system_clock::now());
  store.record("final", "Bir <script>alert(1)</script> iki", 1);
  store.record("final", "üç", 2);
  // Written as a further line under the same number 2. The stored events therefore still hold both
  // versions, whereas the text download and the search work with the corrected one.
  store.record("correction", "Üç.", 2);
  const std::string name = store.path().filename().string();

  const Json list = f.call(verb::get, "/api/transcripts").json();
  ASSERT_EQ(list.size(), 41u);
  EXPECT_EQ(list[0]["file"], name);  // newest first
  // One meta line, two finals and one correction: every stored line counts.
  EXPECT_EQ(list[0]["events"], 4);
  EXPECT_EQ(list[0]["url"], "https://www.youtube.com/watch?v=xyz");
  EXPECT_EQ(list[40]["file"], "2026-08-06_17-00-00_rec.jsonl");
  EXPECT_EQ(list[40]["events"], 2);

  const Json one = f.call(verb::get, "/api/transcripts/" + name).json();
  EXPECT_EQ(one["file"], name);
  ASSERT_EQ(one["events"].size(), 4u);
  // Stored and returned exactly as it was spoken, markup included; nothing is escaped on the way.
  EXPECT_EQ(one["events"][1]["text"], "Bir <script>alert(1)</script> iki");

  auto text = f.call(verb::get, "/api/transcripts/" + name + "/download");
  EXPECT_EQ(text.status, 200u);
  EXPECT_TRUE(text.header("Content-Type").starts_with("text/plain"));
  // The last 6 characters are ".jsonl"; they are replaced by ".txt" for the name offered to the
  // browser.
  EXPECT_EQ(text.header("Content-Disposition"), "attachment; filename=\"" + name.substr(0, name.size() - 6) + ".txt\"");
  EXPECT_EQ(text.body, render_txt(store.path()));
  EXPECT_NE(text.body.find("Üç."), std::string::npos);

  // Each name breaks a different rule: wrong ending, a way out of the folder, a subfolder, a file
  // that does not exist, and a blank in the name. The encoded slashes test the name after
  // decoding.
  for (const std::string bad : {"x.txt", "..%2Fusers.json", "a%2Fb.jsonl", "missing.jsonl", "a%20b.jsonl"}) {
    for (const std::string suffix : {"", "/download"}) {
      auto missing = f.call(verb::get, "/api/transcripts/" + bad + suffix);
      EXPECT_EQ(missing.status, 404u) << bad << suffix;
      // For the two names with an encoded slash only the 404 is checked, not the text of the
      // answer.
      if (missing.status == 404u && bad != "..%2Fusers.json" && bad != "a%2Fb.jsonl") {
        EXPECT_EQ(missing.json()["detail"], "Kayıt bulunamadı") << bad;
      }
    }
  }

  // A query of one blank gives an empty list rather than every recording.
  EXPECT_EQ(f.call(verb::get, "/api/search?q=%20").json(), Json::array());
  // Case folded on both sides; at most 30 recordings.
  const Json found = f.call(verb::get, "/api/search?q=hava").json();
  // Forty recordings hold the word and the list stops at 30. It runs from the newest, so minute 39
  // is first and minutes 09 to 00 are left out.
  ASSERT_EQ(found.size(), 30u);
  EXPECT_EQ(found[0]["file"], "2026-08-06_17-39-00_rec.jsonl");
  EXPECT_EQ(found[0]["matches"], (Json::parse(R"([{"ts": "2026-08-06T17:00:05", "text": "İstanbul'da HAVA güzel"}])")));
  // The full stop matters: only the corrected "Üç." contains "üç." once case is folded, the first
  // version "üç" does not. The hit thus shows that search sees corrections and folds non-ASCII
  // letters too.
  const Json corrected = f.call(verb::get, "/api/search?q=%C3%BC%C3%A7.").json();  // "üç."
  ASSERT_EQ(corrected.size(), 1u);
  EXPECT_EQ(corrected[0]["matches"][0]["text"], "Üç.");
}

}  // namespace
}  // namespace bexlo::live
