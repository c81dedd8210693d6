#include "core/hub.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

using testkit::HttpFileServer;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// SHA-256 of "abc".
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct Hub {
  HttpFileServer server;
  testkit::TempDir home;
  ScopedEnv hf_home{"HF_HOME", home.path().string()};
  ScopedEnv endpoint{"HF_ENDPOINT", server.base_url() + "/"};
};

TEST(Hub, FetchesOnceIntoTheSnapshotFolder) {
  Hub hub;
  hub.server.set("/org/model/resolve/main/sub/config.json", HttpFileServer::Route::file("{}"));
  const auto path = hub::cached_file("org/model", "sub/config.json");
  EXPECT_EQ(path, hub.home.path() / "hub" / "models--org--model" / "snapshots" / "main" / "sub" / "config.json");
  EXPECT_EQ(testkit::read_file(path), "{}");
  EXPECT_EQ(hub::cached_file("org/model", "sub/config.json"), path);
  EXPECT_EQ(hub.server.gets("/org/model/resolve/main/sub/config.json"), 1);
}

TEST(Hub, LargeFileIsCheckedAgainstTheRedirectsSizeAndHash) {
  struct Case {
    const char* name;
    std::string size;
    std::string etag;
    bool accepted;
  };
  const Case cases[] = {
      {"right", "3", std::string("\"") + kAbcSha + "\"", true},
      {"weak tag", "3", std::string("W/\"") + kAbcSha + "\"", true},
      {"no facts", "", "", true},
      {"wrong size", "4", "", false},
      {"wrong hash", "3", "\"" + std::string(64, 'e') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    auto redirect = HttpFileServer::Route::redirect("/blobs/abc");
    if (!c.size.empty()) redirect.headers["X-Linked-Size"] = c.size;
    if (!c.etag.empty()) redirect.headers["X-Linked-Etag"] = c.etag;
    hub.server.set("/org/m/resolve/v1/w.gguf", redirect);
    hub.server.set("/blobs/abc", HttpFileServer::Route::file("abc"));
    const auto where = hub::cache_path("org/m", "w.gguf", "v1");
    if (c.accepted) {
      EXPECT_EQ(testkit::read_file(hub::cached_file("org/m", "w.gguf", "v1")), "abc");
    } else {
      try {
        hub::cached_file("org/m", "w.gguf", "v1");
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("w.gguf"), std::string::npos) << message;
        EXPECT_NE(message.find("org/m"), std::string::npos) << message;
      }
      EXPECT_FALSE(std::filesystem::exists(where));
    }
  }
}

TEST(Hub, BrokenTransferLeavesNothingUnderTheNameAndResumes) {
  Hub hub;
  const std::string body(40000, 'w');
  const std::string route = "/org/m/resolve/main/w.bin";
  hub.server.set(route, HttpFileServer::Route::file(body).cut(10000));
  EXPECT_THROW(hub::cached_file("org/m", "w.bin"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(hub::cache_path("org/m", "w.bin")));

  hub.server.set(route, HttpFileServer::Route::file(body));
  EXPECT_EQ(testkit::read_file(hub::cached_file("org/m", "w.bin")), body);
  EXPECT_TRUE(hub.server.ranges(route).back().starts_with("bytes="));
  EXPECT_NE(hub.server.ranges(route).back(), "bytes=0-");
}

TEST(Hub, OfflineServesTheCacheAndRefusesToFetch) {
  Hub hub;
  hub.server.set("/org/m/resolve/main/a.txt", HttpFileServer::Route::file("a"));
  hub.server.set("/org/m/resolve/main/b.txt", HttpFileServer::Route::file("b"));
  const auto a = hub::cached_file("org/m", "a.txt");
  ScopedEnv offline("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(hub::cached_file("org/m", "a.txt"), a);
  try {
    hub::cached_file("org/m", "b.txt");
    ADD_FAILURE() << "fetched while offline";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("b.txt"), std::string::npos) << message;
    EXPECT_NE(message.find("org/m"), std::string::npos) << message;
    EXPECT_NE(message.find("HF_HUB_OFFLINE"), std::string::npos) << message;
  }
  EXPECT_EQ(hub.server.gets("/org/m/resolve/main/b.txt"), 0);
}

TEST(Hub, NamesThatCouldLeaveTheCacheAreRefused) {
  Hub hub;
  struct Case {
    std::string repo, file, revision;
  };
  const Case cases[] = {
      {"../x", "f", "main"},
      {"org/..", "f", "main"},
      {"/org/m", "f", "main"},
      {"org/m/extra", "f", "main"},
      {"org\\m", "f", "main"},
      {"", "f", "main"},
      {"org/m", "../../etc/passwd", "main"},
      {"org/m", "/etc/passwd", "main"},
      {"org/m", "a\\..\\b", "main"},
      {"org/m", "a//b", "main"},
      {"org/m", "", "main"},
      {"org/m", "a/./b", "main"},
      {"org/m", "f", "../main"},
      {"org/m", "f", "a/b"},
      {"org/m", "f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " | " + c.file + " | " + c.revision);
    EXPECT_THROW(hub::cached_file(c.repo, c.file, c.revision), std::invalid_argument);
    EXPECT_THROW(hub::cache_path(c.repo, c.file, c.revision), std::invalid_argument);
  }
  EXPECT_FALSE(std::filesystem::exists(hub.home.path() / "hub"));
}

TEST(Hub, AddressEncodesTheFileName) {
  Hub hub;
  EXPECT_EQ(hub::file_url("model", "my file+1.bin"), hub.server.base_url() + "/model/resolve/main/my%20file%2B1.bin");
}

HttpFileServer::Route refused(int status, const std::string& code, const std::string& words) {
  HttpFileServer::Route r = HttpFileServer::Route::file("refused");
  r.status = status;
  if (!code.empty()) r.headers["X-Error-Code"] = code;
  if (!words.empty()) r.headers["X-Error-Message"] = words;
  return r;
}

TEST(Hub, RefusalsSayWhatTheyMeanWithTheHubsOwnWords) {
  struct Case {
    int status;
    std::string code, words;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {404, "EntryNotFound", "Entry not found", {"no such repository", "HTTP 404", "EntryNotFound: Entry not found"}},
      {404, "", "", {"no such repository", "HTTP 404"}},
      {401, "", "Invalid credentials in Authorization header", {"HF_TOKEN", "HTTP 401", "Invalid credentials"}},
      {403, "GatedRepo", "", {"gated", "HTTP 403", "GatedRepo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Hub hub;
    hub.server.set("/org/m/resolve/main/w.gguf", refused(c.status, c.code, c.words));
    try {
      hub::cached_file("org/m", "w.gguf");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      for (const auto& part : c.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
      EXPECT_NE(message.find("w.gguf"), std::string::npos) << message;
      EXPECT_NE(message.find("org/m"), std::string::npos) << message;
    }
    EXPECT_FALSE(std::filesystem::exists(hub::cache_path("org/m", "w.gguf")));
  }
}

TEST(Hub, RedirectLoopIsNamedAsOne) {
  Hub hub;
  hub.server.set("/org/m/resolve/main/w.gguf", HttpFileServer::Route::redirect("/loop/a"));
  hub.server.set("/loop/a", HttpFileServer::Route::redirect("/loop/b"));
  hub.server.set("/loop/b", HttpFileServer::Route::redirect("/loop/a"));
  try {
    hub::cached_file("org/m", "w.gguf");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("redirect loop"), std::string::npos) << message;
    EXPECT_NE(message.find("w.gguf"), std::string::npos) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(hub::cache_path("org/m", "w.gguf")));
}

TEST(Hub, FileThatFailsTheCallersContentCheckNeverGetsItsName) {
  Hub hub;
  hub.server.set("/org/m/resolve/main/w.gguf", HttpFileServer::Route::file("<html>sign in</html>"));
  download::Options options;
  options.check_content = [](const std::filesystem::path& part) {
    if (testkit::read_file(part).rfind("GGUF", 0) != 0) throw std::runtime_error(part.string() + " is not GGUF");
  };
  try {
    hub::cached_file("org/m", "w.gguf", "main", options);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is not GGUF"), std::string::npos) << e.what();
  }
  const auto where = hub::cache_path("org/m", "w.gguf");
  EXPECT_FALSE(std::filesystem::exists(where));
  EXPECT_FALSE(std::filesystem::exists(where.string() + ".part"));

  hub.server.set("/org/m/resolve/main/w.gguf", HttpFileServer::Route::file("GGUF and the rest"));
  EXPECT_EQ(testkit::read_file(hub::cached_file("org/m", "w.gguf", "main", options)), "GGUF and the rest");
}

TEST(Hub, DownloadTimeoutSettingGivesUpAStalledTransfer) {
  Hub hub;
  ScopedEnv timeout("HF_HUB_DOWNLOAD_TIMEOUT", "1");
  hub.server.set("/org/m/resolve/main/w.bin", HttpFileServer::Route::file(std::string(10000, 'w')).stalled(0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(hub::cached_file("org/m", "w.bin"), std::runtime_error);
  // The downloader's own default would wait a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(std::filesystem::exists(hub::cache_path("org/m", "w.bin")));
}

TEST(Hub, HubCacheSettingMovesTheHubFolder) {
  Hub hub;
  testkit::TempDir elsewhere;
  ScopedEnv cache("HF_HUB_CACHE", elsewhere.path().string());
  EXPECT_EQ(hub::cache_path("org/m", "a.txt"), elsewhere.path() / "models--org--m" / "snapshots" / "main" / "a.txt");
}

// A loopback server that keeps every request's head: the token's path is
// what is under test, which the file server does not record.
class RecordingServer {
 public:
  RecordingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      // The hub's address redirects to another host name (the same server
      // as "localhost"), as the hub sends large files to its storage.
      std::string answer;
      if (head.find(" /org/m/resolve/main/f.bin ") != std::string::npos) {
        answer = "HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(port_) +
                 "/blob\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n";
        if (!head.starts_with("HEAD")) answer += "abc";
      }
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

TEST(Hub, TokenGoesToTheHubsOwnHostOnly) {
  RecordingServer server;
  testkit::TempDir home;
  ScopedEnv hf_home{"HF_HOME", home.path().string()};
  ScopedEnv endpoint{"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(server.port())};
  ScopedEnv token{"HF_TOKEN", "hf_secret"};
  EXPECT_EQ(testkit::read_file(hub::cached_file("org/m", "f.bin")), "abc");
  int to_hub = 0, elsewhere = 0;
  for (const auto& head : server.heads()) {
    const bool carries = head.find("Authorization: Bearer hf_secret") != std::string::npos;
    if (head.find(" /org/m/resolve/main/f.bin ") != std::string::npos) {
      EXPECT_TRUE(carries) << head;
      ++to_hub;
    } else {
      EXPECT_FALSE(carries) << head;
      ++elsewhere;
    }
  }
  EXPECT_GE(to_hub, 2);  // the question and the download
  EXPECT_EQ(elsewhere, 1);
}

}  // namespace
}  // namespace bexlo
