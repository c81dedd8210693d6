#include "orchestrator/stored_names.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "orchestrator/cleanup.h"
#include "orchestrator/host_control.h"
#include "testkit/temp_dir.h"

using namespace bexlo::orchestrator;
using std::nullopt;

TEST(StoredNames, ExtensionIsTheLastOneWithCaseKept) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"report.Final.PDF", ".PDF"},
      {"scan.jpeg", ".jpeg"},
      {"noextension", ""},
      {".bashrc", ""},
      {"..hidden.txt", ".txt"},
      {"dir.v2/photo", ""},
      {"a/b/c.png", ".png"},
      {"trailing.", "."},
      {"", ""},
      {nullopt, ""},
  };
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name.value_or("(none)"));
    EXPECT_EQ(client_extension(name), extension);
  }
}

TEST(StoredNames, SafeClientFilenameKeepsOnlyTheTrimmedLastComponent) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"/abs/path/ report.pdf ", "report.pdf"},
      {"   ", "upload.bin"},
      {"folder/", "upload.bin"},
      {"", "upload.bin"},
      {nullopt, "upload.bin"},
      {"..", ".."},
      {std::string(200, 'a'), std::string(150, 'a')},
      {std::string(150, 'a'), std::string(150, 'a')},
  };
  for (const auto& [name, safe] : cases) {
    SCOPED_TRACE(name.value_or("(none)"));
    EXPECT_EQ(safe_client_filename(name), safe);
  }
  EXPECT_EQ(safe_client_filename(nullopt, "fallback.mp4"), "fallback.mp4");
}

TEST(StoredNames, LongNamesAreCutByBytesAndKeepTheirExtension) {
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string name, safe;
  };
  const Case cases[] = {
      {std::string(300, 'a') + ".pdf", std::string(146, 'a') + ".pdf"},
      // Two-byte letters: 150 bytes, and never half a letter.
      {repeat("ş", 200), repeat("ş", 75)},
      {repeat("ş", 150) + ".jpeg", repeat("ş", 72) + ".jpeg"},
      // Three-byte letters: 146 bytes is not a whole number of them.
      {repeat("文", 100) + ".mp4", repeat("文", 48) + ".mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string safe = safe_client_filename(c.name);
    EXPECT_EQ(safe, c.safe);
    EXPECT_LE(safe.size(), kMaxClientNameBytes);
    EXPECT_EQ(unkeepable_name(c.name), "");
  }
  // An extension longer than any format's cannot be kept by any cut.
  EXPECT_EQ(unkeepable_name("a." + repeat("ş", 150)), "The file name's extension is too long (at most 32 bytes).");
  EXPECT_EQ(unkeepable_name(nullopt), "");
}

TEST(StoredNames, SplitPoints) {
  struct Case {
    const char* text;
    std::vector<long long> points;
    std::string error;
  };
  const std::string format = "Invalid split pages format. Please provide comma separated numbers.";
  const std::string too_many = "Maximum 10 parts (9 split points) allowed.";
  const Case cases[] = {
      {"3, ,7", {3, 7}, ""},
      {"10,5,5,25", {10, 5, 5, 25}, ""},
      {"0, 99", {0, 99}, ""},
      {"+4,-2", {4, -2}, ""},
      {"", {}, ""},
      {"5,a", {}, format},
      {"1.5", {}, format},
      {"--3", {}, format},
      {"1,2,3,4,5,6,7,8,9", {1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {"1,1,1,1,1,1,1,1,1,1", {}, too_many},
      {"1,2,3,4,5,6,7,8,9,x", {}, format},
      // White space is ASCII white space only, as for the worker's page lists.
      {"\t2\v,\f3\r\n", {2, 3}, ""},
      {"\x1f"
       "2",
       {},
       format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_split_points(c.text);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.points, c.points);
  }
  EXPECT_EQ(parse_split_points("99999999999999999999999").points.at(0), LLONG_MAX);
}

TEST(Cleanup, RemovesOnlyAgedRegularFiles) {
  namespace fs = std::filesystem;
  bexlo::testkit::TempDir dir;
  const auto inputs = dir / "inputs";
  const auto outputs = dir / "outputs";
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const fs::path& path, std::chrono::hours age) {
    bexlo::testkit::write_file(path, "x");
    fs::last_write_time(path, now - age);
  };
  make(inputs / "25h.pdf", std::chrono::hours(25));
  make(inputs / "23h.pdf", std::chrono::hours(23));
  make(outputs / "13d.pdf", std::chrono::hours(13 * 24));
  make(outputs / "15d.pdf", std::chrono::hours(15 * 24));
  fs::create_directories(outputs / "old-folder");
  fs::last_write_time(outputs / "old-folder", now - std::chrono::hours(30 * 24));
  make(dir / "outside.txt", std::chrono::hours(30 * 24));
  fs::create_symlink(dir / "outside.txt", outputs / "link");

  cleanup_stale_workspace(inputs, outputs, now);
  EXPECT_FALSE(fs::exists(inputs / "25h.pdf"));
  EXPECT_TRUE(fs::exists(inputs / "23h.pdf"));
  EXPECT_TRUE(fs::exists(outputs / "13d.pdf"));
  EXPECT_FALSE(fs::exists(outputs / "15d.pdf"));
  EXPECT_TRUE(fs::is_directory(outputs / "old-folder"));
  EXPECT_TRUE(fs::is_symlink(outputs / "link"));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  cleanup_stale_workspace(dir / "missing", dir / "missing-too", now);  // nothing to list is no error
}

TEST(HostControl, CandidatesComeFromTheFileThenTheEngineNames) {
  bexlo::testkit::TempDir dir;
  const std::vector<std::string> engines = {"host.containers.internal", "host.docker.internal"};
  const auto file = dir / "host_ip.txt";
  EXPECT_EQ(host_control_candidates(file, engines), engines) << "no file";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {" 192.168.127.254\n", {"192.168.127.254", "host.containers.internal", "host.docker.internal"}},
      {"127.0.0.1\n", engines},
      {"   ", engines},
      {"host.docker.internal", {"host.docker.internal", "host.containers.internal"}},
  };
  for (const auto& [content, expected] : cases) {
    bexlo::testkit::write_file(file, content);
    EXPECT_EQ(host_control_candidates(file, engines), expected) << content;
  }
}

TEST(HostControl, AsksEveryCandidateAtOnceAndSucceedsWhenOneAgrees) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> asked;
  bool all_in_flight = true;
  auto get = [&](const std::string& host, int port, const std::string& target, std::chrono::milliseconds) {
    {
      // Each request waits until every candidate has been asked: asked one
      // after the other, the first would wait here in vain.
      std::unique_lock lock(mutex);
      asked.push_back(host + ":" + std::to_string(port) + target);
      arrived.notify_all();
      if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return asked.size() >= 3; })) all_in_flight = false;
    }
    if (host == "down") throw std::runtime_error("connection refused");
    return host == "ok" ? 200 : 500;
  };
  EXPECT_TRUE(request_host_worker_action("start-worker", "worker-ocr", {"down", "error", "ok"}, 8001,
                                         std::chrono::milliseconds(1500), get));
  EXPECT_TRUE(all_in_flight) << "the three requests were not under way at the same time";
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "ok:8001/start-worker?name=worker-ocr"), asked.end());

  auto answer = [](int status) {
    return [status](const std::string& host, int, const std::string&, std::chrono::milliseconds) {
      if (host == "down") throw std::runtime_error("connection refused");
      return status;
    };
  };
  EXPECT_FALSE(request_host_worker_action("stop-worker", "worker-ocr", {"down", "error"}, 8001,
                                          std::chrono::milliseconds(1500), answer(500)));
  EXPECT_TRUE(request_host_worker_action("stop-worker", "worker-ocr", {"down", "fine"}, 8001,
                                         std::chrono::milliseconds(1500), answer(204)));
  EXPECT_FALSE(
      request_host_worker_action("stop-worker", "worker-ocr", {}, 8001, std::chrono::milliseconds(1500), answer(200)));
}
