#include "core/hub.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace bexlo
