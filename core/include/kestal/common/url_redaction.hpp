// Connection URLs as a message may show them: never with a password. Each
// helper writes "***" where a password stands and keeps the rest of the text
// as given, so the message still says which server, user and database it is
// about:
//
//   redact_redis_url("redis://u:S3CRET@127.0.0.1:6379/x")  -> "redis://u:***@127.0.0.1:6379/x"
//   redact_postgres_url("host=db password='a b' port=1")    -> "host=db password=*** port=1"
//
// A password is what follows the first ':' of the user info, up to the last
// '@' (a malformed URL may carry unescaped '@', '/' or '?' in its password,
// and more is hidden rather than less), and the value of any query parameter
// or keyword whose name holds "pass" (password, sslpassword). Text without a
// "scheme://" is read as if it followed one, so a URL whose scheme was left
// out hides its password too. A URL without '@' whose port is no number
// ("redis://u:S3CRET", "postgresql://:S3CRET/db") most likely lost its
// "@host": that port is hidden too, to the end of the host list, while a
// numeric one ("redis://h:99999") is shown:
//
//   redact_redis_url("redis://u:S3CRET/0")  -> "redis://u:***/0"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestal {

// A URL scheme (RFC 3986): a letter, then letters, digits, '+', '-' or '.'.
// The text before "://" that is no scheme ("user:password@host://...", a URL
// whose scheme was left out) is never quoted as one.
bool is_url_scheme(std::string_view s);

// The scheme of a text that begins "scheme://", as written; none for any
// other text.
std::optional<std::string_view> url_scheme(std::string_view text);

// The store whose URL `text` is by its scheme, in any case: PostgreSQL for
// postgres:// and postgresql://, Redis for redis://, rediss:// and unix://
// (rediss:// though no reader here takes it); none for any other text, a
// file's path or a "file:" URI among them. For telling a URL given where a
// path goes, before the path is used:
//
//   store_named_by_url("REDIS://:pw@host/3")  -> {"Redis", "redis"}
//   store_named_by_url("./redis:x.db")        -> none
struct NamedStore {
  std::string_view store;    // as a message names it: "PostgreSQL", "Redis"
  std::string_view backend;  // the backend name that opens it: "postgres", "redis"
};
std::optional<NamedStore> store_named_by_url(std::string_view text);

// What libpq takes a PostgreSQL connection string for: a postgres:// or
// postgresql:// URI, keyword=value text (any other text holding '='), or,
// for anything else, the name of a database.
enum class PostgresConninfo : unsigned char { Uri, Keywords, DatabaseName };
PostgresConninfo postgres_conninfo_form(std::string_view conninfo);

// redis://[user[:password]@]host[:port][/db], unix://path[?query].
std::string redact_redis_url(std::string_view url);

// A PostgreSQL connection string: a postgres:// or postgresql:// URI, or the
// keyword=value form ("host=... password=...", values quoted with '...' and
// \-escapes as libpq reads them).
std::string redact_postgres_url(std::string_view conninfo);

// `message` (a text of libpq or of the server about `conninfo`) as it may be
// shown. Every copy of the whole connection string is replaced by its
// redacted form. Where the password may also stand alone in the text (libpq
// could not read the string, `unread`, or the password is malformed, so that
// libpq may have cut it apart: an unescaped '@', '/', '?', '#' or space, or a
// bad %-escape), every trace of it is written "***": as written, as it reads
// once its escapes are undone, and each piece of it between '@', '/', ':',
// '?' and '&' (pieces of three bytes or more; shorter ones say too little to
// be worth hiding). Otherwise the password's text is left where it stands:
// there it is a user, host or database name that happens to share it
// ("kestal:kestal@kestal-db/kestal"), which the message must still show.
// A port that may be a password (see above) is hidden wherever it stands,
// and where the message quotes it ("invalid integer value \"...\""), however
// short it is.
std::string scrub_postgres_message(std::string_view message, std::string_view conninfo, bool unread);

// `text` with every copy of `secret` written "***"; an empty secret changes
// nothing. For a server's answer to the password it was sent (AUTH).
std::string mask_secret(std::string_view text, std::string_view secret);

}  // namespace kestal
