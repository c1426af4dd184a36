// Connection strings as messages show them: never with a password.
#include "kestal/common/url_redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestal {
namespace {

struct Redacted {
  const char* given;
  const char* shown;
};

TEST(UrlRedaction, RedisUrlsHideThePasswordAndKeepTheRest) {
  const std::vector<Redacted> cases = {
      {"redis://u:S3CRET@127.0.0.1:6379/x", "redis://u:***@127.0.0.1:6379/x"},
      {"redis://:S3CRET@host", "redis://:***@host"},
      {"redis://u:@host", "redis://u:***@host"},
      {"redis://u:S3%ZZCRET@host/1", "redis://u:***@host/1"},
      // Unescaped '@', '/' and '?' in a password: everything up to the last '@' goes.
      {"redis://u:p@ss@host:1", "redis://u:***@host:1"},
      {"redis://u:S3/CR?ET@host/2", "redis://u:***@host/2"},
      {"unix:///run/r.sock?db=1&password=S3CRET", "unix:///run/r.sock?db=1&password=***"},
      {"unix:///run/r.sock?PASSWORD=S3CRET&db=1", "unix:///run/r.sock?PASSWORD=***&db=1"},
      // No scheme, or text before "://" that is none: read as user info all the same.
      {"u:S3CRET@host://x", "u:***@host://x"},
      {"u:S3CRET@host:6379", "u:***@host:6379"},
      // No '@': a port that is no number is taken for a password that lost
      // its "@host", with or without what follows the port.
      {"redis://:S3CRET", "redis://:***"},
      {"redis://u:S3CRET", "redis://u:***"},
      {"redis://u:S3CRET/0", "redis://u:***/0"},
      {"redis://u:S3CRET?db=1", "redis://u:***?db=1"},
      {"redis://u:S3CRET#x", "redis://u:***#x"},
      {"rediss://u:S3CRET/0", "rediss://u:***/0"},
      {"redis://[::1]:S3CRET/1", "redis://[::1]:***/1"},
      {"redis://u:S3:CRET", "redis://u:***"},
      {"u:S3CRET", "u:***"},
      {"unix://u:S3CRET?db=1", "unix://u:***?db=1"},
      // Nothing to hide.
      {"redis://h:99999", "redis://h:99999"},  // a port, if out of range
      {"redis://h:", "redis://h:"},
      {"redis://[::1]", "redis://[::1]"},
      {"unix:///run/r:1.sock?db=1", "unix:///run/r:1.sock?db=1"},  // an absolute path's colons are its own
      {"redis://alice@host", "redis://alice@host"},
      {"redis://host:6379/1", "redis://host:6379/1"},
      {"redis://[::1]:6390/3", "redis://[::1]:6390/3"},
      {"unix:///run/r.sock?db=4", "unix:///run/r.sock?db=4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(redact_redis_url(c.given), c.shown);
  }
}

TEST(UrlRedaction, PostgresConnectionStringsHideThePasswordInEveryForm) {
  const std::vector<Redacted> cases = {
      {"postgresql://u:S3CRET@127.0.0.1:5432/db", "postgresql://u:***@127.0.0.1:5432/db"},
      {"postgres://:S3CRET@h/db", "postgres://:***@h/db"},
      {"postgresql://h/db?user=u&password=S3CRET&sslmode=disable",
       "postgresql://h/db?user=u&password=***&sslmode=disable"},
      {"postgresql://h/db?sslpassword=S3CRET", "postgresql://h/db?sslpassword=***"},
      {"postgresql://h/db?pass%77ord=S3CRET", "postgresql://h/db?pass%77ord=***"},
      {"postgresql://u:S3CRET@h/db?password=S3CRET", "postgresql://u:***@h/db?password=***"},
      {"host=h password=S3CRET port=1", "host=h password=*** port=1"},
      {"host=h password = 'S3 C\\'RET' dbname=x", "host=h password = '***' dbname=x"},
      {"password=S3\\ CRET", "password=***"},
      {"host=h password='S3CRET", "host=h password='***"},  // unterminated quote
      // No '@': a port that is no number, to the end of the host list.
      {"postgresql://:S3CRET", "postgresql://:***"},
      {"postgres://u:S3CRET/db?sslmode=disable", "postgres://u:***/db?sslmode=disable"},
      {"postgresql://u:S3,CRET/db", "postgresql://u:***/db"},
      {"postgresql://h1:5432,h2:S3CRET/db", "postgresql://h1:5432,h2:***/db"},
      {"postgresql://[::1]:S3CRET", "postgresql://[::1]:***"},
      // Nothing to hide.
      {"postgresql://h1:5432,h2:5433/db", "postgresql://h1:5432,h2:5433/db"},
      {"postgresql://h:99999/db", "postgresql://h:99999/db"},
      {"host=h port=abc", "host=h port=abc"},  // a keyword names what it holds
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"host=h dbname=x user=u", "host=h dbname=x user=u"},
      {"kestal_test", "kestal_test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(redact_postgres_url(c.given), c.shown);
  }
}

TEST(UrlRedaction, PostgresMessagesLoseEveryTraceOfThePassword) {
  struct Case {
    const char* conninfo;
    bool unread;  // libpq could not read the connection string
    const char* message;
    const char* shown;
  };
  const std::vector<Case> cases = {
      // libpq quotes the piece it cannot decode ...
      {"postgresql://u:S3%ZZCRET@h/db", true, "invalid percent-encoded token: \"S3%ZZCRET\"",
       "invalid percent-encoded token: \"***\""},
      {"postgresql://u:S3%00CRET@h/db", true, "forbidden value %00 in percent-encoded value: \"S3%00CRET\"",
       "forbidden value %00 in percent-encoded value: \"***\""},
      // ... or the whole string.
      {"postgresql://u:S3CRET@[::1:5432/db", true,
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:S3CRET@[::1:5432/db\"",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:***@[::1:5432/db\""},
      {"u:S3CRET@h/db", false, "FATAL:  database \"u:S3CRET@h/db\" does not exist",
       "FATAL:  database \"u:***@h/db\" does not exist"},
      // The password as it reads once decoded, in a string libpq could not read.
      {"postgresql://u:S3%41CRET@h/db?x=%ZZ", true, "a message quoting \"S3ACRET\"", "a message quoting \"***\""},
      {"host=h password='a\\'bcd' x", true, "quoting a'bcd here", "quoting *** here"},
      // Pieces a parser cut out of a malformed password, even once the
      // string was read.
      {"postgresql://u:S3CR/ETXY@127.0.0.1/db", false, "invalid integer value \"S3CR\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://u:S3CR@ETXY@h/db", false, "could not translate host name \"ETXY@h\" to address",
       "could not translate host name \"***@h\" to address"},
      // A well-formed password in a string that was read stays where it is a
      // user, host or database name too.
      {"postgresql://kestal:kestal@kestal-db/kestal", false,
       "could not translate host name \"kestal-db\" to address",
       "could not translate host name \"kestal-db\" to address"},
      {"postgresql://kestal:kestal@h/kestal_nodb", false, "FATAL:  database \"kestal_nodb\" does not exist",
       "FATAL:  database \"kestal_nodb\" does not exist"},
      // A port that may be a password that lost its "@host": libpq quotes
      // it alone, as read, even once the string was read. Quoted, a short
      // one goes without the same letters elsewhere in the message.
      {"postgresql://:S3CRET", false, "invalid integer value \"S3CRET\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://u:S3%41CRET/db?sslmode=disable", false,
       "invalid integer value \"S3ACRET\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://u:or/db", false, "invalid integer value \"or\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://u:S3,CRET/db", false, "invalid integer value \"S3\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://u:S3CRET/db", false, "a message quoting S3CRET and postgresql://u:S3CRET/db",
       "a message quoting *** and postgresql://u:***/db"},
      // A numeric port is a port, out of range or not.
      {"postgresql://h:99999/db", false, "invalid port number: \"99999\"", "invalid port number: \"99999\""},
      // Without a password the message stays as it is.
      {"postgresql://u@127.0.0.1:1/db", true, "connection to server at \"127.0.0.1\", port 1 failed",
       "connection to server at \"127.0.0.1\", port 1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(scrub_postgres_message(c.message, c.conninfo, c.unread), c.shown);
  }
}

TEST(UrlRedaction, ASecretIsMaskedWhereverItStands) {
  struct Case {
    const char* text;
    const char* secret;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"ERR AUTH S3CRET called, S3CRET again", "S3CRET", "ERR AUTH *** called, *** again"},
      {"S3CRETS3CRET", "S3CRET", "******"},
      {"no secret here", "S3CRET", "no secret here"},
      {"an empty secret changes nothing", "", "an empty secret changes nothing"},
      {"a ***", "***", "a ***"},  // a secret that reads as the mask ends too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_secret(c.text, c.secret), c.shown);
  }
}

TEST(UrlRedaction, SchemesAreTheRfcForm) {
  struct Case {
    const char* text;
    bool scheme;
  };
  const std::vector<Case> cases = {
      {"redis", true}, {"postgresql", true}, {"svn+ssh", true}, {"a1.-", true},
      {"", false},     {"1redis", false},    {"u:pw@host", false}, {"re dis", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_url_scheme(c.text), c.scheme);
  }
}

TEST(UrlRedaction, StoreUrlsAreToldFromPathsByTheirSchemeInAnyCase) {
  struct Case {
    const char* text;
    const char* scheme;   // as url_scheme reads it; nullptr: none
    const char* backend;  // the store named; nullptr: none
  };
  const std::vector<Case> cases = {
      {"redis://:S3CRET@127.0.0.1:6379/3", "redis", "redis"},
      {"REDIS://h/0", "REDIS", "redis"},
      {"Rediss://u:S3CRET@h/0", "Rediss", "redis"},
      {"unix:///run/redis.sock?db=2", "unix", "redis"},
      {"postgres://app@db/app", "postgres", "postgres"},
      {"PostgreSQL://app:S3CRET@db/app", "PostgreSQL", "postgres"},
      // A scheme that names no store, or none at all: a path, as SQLite reads it.
      {"sqlite:///jobs.db", "sqlite", nullptr},
      {"redi://h", "redi", nullptr},
      {"redisx://h", "redisx", nullptr},
      {"file:jobs.db?mode=rwc", nullptr, nullptr},
      {"./redis:x.db", nullptr, nullptr},
      {"redis:/h/0", nullptr, nullptr},
      {"a:b/jobs.db", nullptr, nullptr},
      {"jobs/redis://h", nullptr, nullptr},
      {"u:S3CRET@redis://h", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scheme = url_scheme(c.text);
    ASSERT_EQ(scheme.has_value(), c.scheme != nullptr);
    if (scheme) {
      EXPECT_EQ(*scheme, c.scheme);
    }
    const auto named = store_named_by_url(c.text);
    ASSERT_EQ(named.has_value(), c.backend != nullptr);
    if (named) {
      EXPECT_EQ(named->backend, c.backend);
      EXPECT_EQ(named->store, std::string_view(c.backend) == "redis" ? "Redis" : "PostgreSQL");
    }
  }
}

}  // namespace
}  // namespace kestal
