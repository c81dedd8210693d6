#include "host/native/private_redis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "native_testing.h"
#include "queue/redis.h"
#include "testkit/temp_dir.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;

std::string ask(const std::string& url, const std::vector<std::string>& command) {
  queue::RedisConnection connection(queue::RedisAddress::parse(url), queue::RetryPolicy::bounded(2s));
  queue::Reply reply = connection.command(command);
  if (reply.type == queue::Reply::Type::Array) return reply.elements.at(1).text;  // CONFIG GET: name, value
  return reply.text;
}

TEST(PrivateRedis, ListensOnlyOnItsSocket) {
  testkit::TempDir dir("bx");
  PrivateRedis redis(dir / "run", dir / "logs" / "redis.log");
  redis.start();
  const std::string socket = (dir / "run" / "redis.sock").string();
  EXPECT_EQ(redis.url(), "unix://" + socket + "?db=0");
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(ask(redis.url(), {"PING"}), "PONG");
  EXPECT_EQ(ask(redis.url(), {"CONFIG", "GET", "port"}), "0");
  EXPECT_EQ(ask(redis.url(), {"CONFIG", "GET", "save"}), "");
  EXPECT_EQ(ask(redis.url(), {"CONFIG", "GET", "appendonly"}), "no");

  const int pid = redis.pid();
  redis.stop();
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(PrivateRedis, RemovesAStaleSocketFileFirst) {
  testkit::TempDir dir("bx");
  testkit::write_file(dir / "run" / "redis.sock", "left from a crash");
  PrivateRedis redis(dir / "run", dir / "logs" / "redis.log");
  redis.start();
  EXPECT_EQ(ask(redis.url(), {"PING"}), "PONG");
}

TEST(PrivateRedis, TakesALoopbackPortWhenTheSocketPathIsTooLong) {
  testkit::TempDir dir("bx");
  const auto deep = dir / std::string(kMaxUnixSocketPath, 'd');
  PrivateRedis redis(deep / "run", dir / "redis.log");
  redis.start();
  EXPECT_EQ(redis.url().rfind("redis://127.0.0.1:", 0), 0u) << redis.url();
  EXPECT_EQ(ask(redis.url(), {"PING"}), "PONG");
  EXPECT_EQ(ask(redis.url(), {"CONFIG", "GET", "bind"}), "127.0.0.1");
  EXPECT_EQ(ask(redis.url(), {"CONFIG", "GET", "unixsocket"}), "");
}

TEST(PrivateRedis, WithAStateFolderKeepsItsDataThroughACrashAndANewRun) {
  for (const bool long_path : {false, true}) {
    SCOPED_TRACE(long_path ? "loopback port" : "socket");
    testkit::TempDir dir("bx");
    const auto run = long_path ? dir / std::string(kMaxUnixSocketPath, 'd') / "run" : dir / "run";
    std::string url;
    {
      PrivateRedis redis(run, dir / "logs" / "redis.log", dir / "redis");
      redis.start();
      url = redis.url();
      EXPECT_EQ(ask(url, {"CONFIG", "GET", "appendonly"}), "yes");
      EXPECT_EQ(ask(url, {"CONFIG", "GET", "appendfsync"}), "always");
      EXPECT_EQ(ask(url, {"CONFIG", "GET", "dir"}), (dir / "redis").string());
      ask(url, {"LPUSH", "bexlo:queue:merge_pdf_q", "queued"});
      ask(url, {"SET", "bexlo:task:t1", "done"});

      // A crash: the same address again, the data still there.
      ASSERT_EQ(::kill(redis.pid(), SIGKILL), 0);
      ASSERT_TRUE(testing::eventually([&] { return !redis.running(); }, 10s));
      EXPECT_EQ(redis.end_report(), "signal 9");
      redis.restart();
      EXPECT_EQ(redis.url(), url);
      EXPECT_EQ(ask(url, {"LINDEX", "bexlo:queue:merge_pdf_q", "0"}), "queued");
      ask(url, {"SET", "bexlo:task:t2", "done too"});
      redis.stop();
    }
    // A new run of the runtime over the same folders.
    PrivateRedis again(run, dir / "logs" / "redis.log", dir / "redis");
    again.start();
    EXPECT_EQ(ask(again.url(), {"GET", "bexlo:task:t1"}), "done");
    EXPECT_EQ(ask(again.url(), {"GET", "bexlo:task:t2"}), "done too");
    EXPECT_EQ(ask(again.url(), {"LINDEX", "bexlo:queue:merge_pdf_q", "0"}), "queued");
  }
}

TEST(PrivateRedis, SaysWhyItCouldNotStart) {
  testkit::TempDir dir("bx");
  testing::ScopedEnv path("PATH", (dir / "empty").string());
  PrivateRedis redis(dir / "run", dir / "redis.log");
  try {
    redis.start();
    FAIL() << "started without redis-server on PATH";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start redis-server"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace bexlo::native
