// The --redis address, read strictly: a port is 1 to 65535 in digits, and an address that is
// refused is never quoted back (it may carry the password).
#include <gtest/gtest.h>

#include "redis_link.h"

namespace qf::rendezvous::service {
namespace {

// Two table tests drive RedisURL::Parse, one with addresses it must take and one with addresses it
// must refuse. Accepted rows are compared field by field and then through Redacted(), refused rows
// through the error's Text(). Both search for this one password, so a new row only tests for leaks
// if it is built with kPass.
constexpr const char* kPass = "s3cret-Pa55";

// The rows also pin the defaults: no port gives 6379, no path or a bare "/" gives db 0. Userinfo
// without a colon is the password, not the user, and an IPv6 host loses its brackets.
TEST(RedisURLTest, Accepted) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string user, password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", "", 0},
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0},
      {"redis://cache.internal/", "cache.internal", 6379, "", "", 0},
      {"redis://10.0.0.5:1/15", "10.0.0.5", 1, "", "", 15},
      {"redis://10.0.0.5:65535", "10.0.0.5", 65535, "", "", 0},
      {"redis://10.0.0.5:080/2", "10.0.0.5", 80, "", "", 2},
      {std::string("redis://:") + kPass + "@10.0.0.5:6380/3", "10.0.0.5", 6380, "", kPass, 3},
      {std::string("redis://") + kPass + "@10.0.0.5", "10.0.0.5", 6379, "", kPass, 0},
      {std::string("redis://rdv:") + kPass + "@10.0.0.5:7000/1", "10.0.0.5", 7000, "rdv", kPass, 1},
      {"redis://[::1]:6381/4", "::1", 6381, "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = RedisURL::Parse(c.text);
    // Stops the test at the first refused row, since the checks below dereference u.
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->db, c.db);
    EXPECT_EQ(u->Redacted().find(kPass), std::string::npos) << u->Redacted();
  }
}

TEST(RedisURLTest, RefusedWithoutQuotingIt) {
  // Empty user, then the password.
  const std::string auth = std::string(":") + kPass + "@";
  const std::string cases[] = {
      "redis://" + auth + "127.0.0.1:108865/0",  // wrapped to 43329 once
      "redis://" + auth + "127.0.0.1:65536/0",   // wrapped to 0
      "redis://" + auth + "127.0.0.1:71915",     // wrapped to 6379
      "redis://" + auth + "127.0.0.1:0/0",
      "redis://" + auth + "127.0.0.1:000080/0",
      "redis://" + auth + "127.0.0.1:/0",
      "redis://" + auth + "127.0.0.1:-1/0",
      "redis://" + auth + "127.0.0.1:+80/0",
      "redis://" + auth + "127.0.0.1:80x/0",
      "redis://" + auth + "127.0.0.1:6379/db",
      "redis://" + auth + "127.0.0.1:6379/-1",
      "redis://" + auth + "127.0.0.1:6379/+1",
      "redis://" + auth + "127.0.0.1:6379/0?password=x",
      "redis://" + auth + "127.0.0.1:6379/0#x",
      "redis://" + auth + "/0",
      "rediss://" + auth + "127.0.0.1:6379/0",
      "http://" + auth + "127.0.0.1:6379/0",
      "redis://" + auth + "127.0.0.1:6379 /0",   // not a URL at all
      "redis:// " + auth + "127.0.0.1",
      std::string("redis://:") + kPass,
      std::string(kPass),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto u = RedisURL::Parse(text);
    // A wrongly accepted row is reported without its password, and the remaining rows still run.
    if (u) {
      ADD_FAILURE() << "accepted as " << u->host << ":" << u->port << "/" << u->db;
      continue;
    }
    EXPECT_EQ(u.error().Text().find(kPass), std::string::npos) << u.error().Text();
    EXPECT_EQ(u.error().Text().find("127.0.0.1"), std::string::npos) << u.error().Text();
  }
}

}  // namespace
}  // namespace qf::rendezvous::service
