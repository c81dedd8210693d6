#include <gtest/gtest.h>

#include "queue/redis.h"

using bexlo::queue::RedisAddress;

TEST(RedisAddress, ReadsEveryForm) {
  struct Case {
    const char* url;
    std::string host;
    int port;
    std::string socket;
    int db;
    std::string password;
  };
  const Case cases[] = {
      {"redis://localhost:6379/0", "localhost", 6379, "", 0, ""},
      {"redis://redis:6379/0", "redis", 6379, "", 0, ""},
      {"redis://127.0.0.1:7000/3", "127.0.0.1", 7000, "", 3, ""},
      {"redis://example", "example", 6379, "", 0, ""},
      {"redis://:s%40cret@host:1/2", "host", 1, "", 2, "s@cret"},
      {"redis://[::1]:6380/1", "::1", 6380, "", 1, ""},
      {"unix:///run/bexlo/redis.sock", "localhost", 6379, "/run/bexlo/redis.sock", 0, ""},
      {"unix:///tmp/r.sock?db=5", "localhost", 6379, "/tmp/r.sock", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = RedisAddress::parse(c.url);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.socket_path, c.socket);
    EXPECT_EQ(address.db, c.db);
    EXPECT_EQ(address.password, c.password);
  }
}

TEST(RedisAddress, RefusesWhatItCannotRead) {
  for (const char* url : {"http://host:1/0", "redis://host:port/0", "redis://host:1/x", "unix://", "host:6379"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(RedisAddress::parse(url), std::invalid_argument);
  }
}

TEST(RedisAddress, DescriptionNeverShowsThePassword) {
  auto address = RedisAddress::parse("redis://user:hunter2@host:1/2");
  EXPECT_EQ(address.describe().find("hunter2"), std::string::npos);
  EXPECT_EQ(address.describe(), "host:1/2");
}
