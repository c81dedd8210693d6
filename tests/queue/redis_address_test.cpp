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

TEST(RedisAddress, ReadsTheSentinelForm) {
  using Sentinels = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* url;
    Sentinels sentinels;
    std::string master;
    int db;
    std::string password;
    std::string sentinel_password;
  };
  const Case cases[] = {
      {"sentinel://s1/bexlo", {{"s1", 26379}}, "bexlo", 0, "", ""},
      {"sentinel://s1:5000,s2,[::1]:5001/bexlo/2", {{"s1", 5000}, {"s2", 26379}, {"::1", 5001}}, "bexlo", 2, "", ""},
      {"sentinel://:p%40ss@s1:1/office?sentinel_password=x%26y", {{"s1", 1}}, "office", 0, "p@ss", "x&y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = RedisAddress::parse(c.url);
    EXPECT_TRUE(address.via_sentinel());
    EXPECT_EQ(address.sentinels, c.sentinels);
    EXPECT_EQ(address.master_name, c.master);
    EXPECT_EQ(address.db, c.db);
    EXPECT_EQ(address.password, c.password);
    EXPECT_EQ(address.sentinel_password, c.sentinel_password);
    EXPECT_EQ(address.describe().find("p@ss"), std::string::npos);
  }
  EXPECT_FALSE(RedisAddress::parse("redis://h:1/0").via_sentinel());
}

TEST(RedisAddress, RefusesWhatItCannotRead) {
  for (const char* url : {"http://host:1/0", "redis://host:port/0", "redis://host:1/x", "unix://", "host:6379",
                          "sentinel://s1", "sentinel://s1/", "sentinel:///bexlo", "sentinel://s1:x/bexlo"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(RedisAddress::parse(url), std::invalid_argument);
  }
}

TEST(RedisAddress, DescriptionNeverShowsThePassword) {
  auto address = RedisAddress::parse("redis://user:hunter2@host:1/2");
  EXPECT_EQ(address.describe().find("hunter2"), std::string::npos);
  EXPECT_EQ(address.describe(), "host:1/2");
}
