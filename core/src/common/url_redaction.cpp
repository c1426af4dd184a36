#include "kestal/common/url_redaction.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "kestal/common/hex.hpp"

namespace kestal {

namespace {

constexpr std::string_view kMask = "***";

// The bytes [begin, end) of a connection string that hold a password.
// `port`: a password written where the port goes, in a URL that lost its
// "@host"; a parser quotes it alone, as the port it takes it for.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool port = false;
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// %XX escapes undone; a '%' that starts no escape is kept as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int byte = percent_escape_at(s, i);
    if (byte < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// \-escapes of a keyword=value value undone.
std::string backslash_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

bool names_password(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("pass") != std::string::npos;
}

bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// In the authority `a` of a URL without '@' (hosts with optional ports, comma
// separated as libpq allows), where a password would start if the text is
// "user:password" that lost its "@host": the first port that is no decimal
// number. From there to the end of the authority is hidden, as where such a
// password ends cannot be told. A bracketed host's colons are its own; a
// numeric port, even one out of range, is a port and stays shown.
std::optional<std::size_t> port_that_is_no_number(std::string_view a) {
  for (std::size_t i = 0; i < a.size();) {
    const std::size_t comma = std::min(a.find(',', i), a.size());
    const std::string_view host_port = a.substr(i, comma - i);
    std::size_t colon = std::string_view::npos;
    if (host_port.starts_with('[')) {
      if (auto close = host_port.find(']'); close != std::string_view::npos && close + 1 < host_port.size() &&
                                            host_port[close + 1] == ':')
        colon = close + 1;
    } else {
      colon = host_port.find(':');
    }
    if (colon != std::string_view::npos && colon + 1 < host_port.size() && !is_decimal(host_port.substr(colon + 1)))
      return i + colon + 1;
    i = comma + 1;
  }
  return std::nullopt;
}

// The password of the user info and the values of password parameters.
std::vector<Span> uri_secrets(std::string_view url) {
  std::vector<Span> out;
  std::size_t start = 0;
  if (auto scheme = url_scheme(url)) start = scheme->size() + 3;
  std::size_t query_from = start;
  if (auto at = url.rfind('@'); at != std::string_view::npos && at >= start) {
    const std::string_view userinfo = url.substr(start, at - start);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) out.push_back({start + colon + 1, at});
    query_from = at + 1;
  } else {
    // No '@': "user:password" may stand where host and port go. (After
    // unix:// comes a socket's path; an absolute one has no authority, so
    // its colons are its own.)
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    if (auto from = port_that_is_no_number(url.substr(start, end - start))) out.push_back({start + *from, end, true});
  }
  const std::size_t q = url.find('?', query_from);
  if (q == std::string_view::npos) return out;
  const std::size_t end = std::min(url.find('#', q), url.size());
  for (std::size_t i = q + 1; i <= end;) {
    const std::size_t amp = std::min(url.find('&', i), end);
    const std::string_view param = url.substr(i, amp - i);
    if (auto eq = param.find('='); eq != std::string_view::npos && names_password(percent_decoded(param.substr(0, eq))))
      out.push_back({i + eq + 1, amp});
    i = amp + 1;
  }
  return out;
}

// The values of password keywords in "keyword = value ..." text, read as
// libpq reads it: a value is quoted with '...' or runs to the next space, and
// '\' escapes the byte after it in both.
std::vector<Span> keyword_secrets(std::string_view s) {
  std::vector<Span> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    const std::size_t name_begin = i;
    while (i < n && s[i] != '=' && !is_space(s[i])) ++i;
    const std::string_view name = s.substr(name_begin, i - name_begin);
    while (i < n && is_space(s[i])) ++i;
    if (i >= n || s[i] != '=') continue;
    ++i;
    while (i < n && is_space(s[i])) ++i;
    Span value;
    if (i < n && s[i] == '\'') {
      value.begin = ++i;
      while (i < n && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
      value.end = std::min(i, n);
      ++i;
    } else {
      value.begin = i;
      while (i < n && !is_space(s[i])) i += s[i] == '\\' ? 2 : 1;
      value.end = std::min(i, n);
    }
    if (names_password(name) && value.end > value.begin) out.push_back(value);
  }
  return out;
}

// A password of a URI that a parser may cut apart or quote alone: with an
// unescaped '@', '/', '?', '#' or space, or a '%' that starts no escape of a
// byte other than NUL.
bool malformed_in_uri(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '@' || c == '/' || c == '?' || c == '#' || is_space(c)) return true;
    if (c == '%' && percent_escape_at(raw, i) <= 0) return true;
  }
  return false;
}

std::string quoted(std::string_view s) { return '"' + std::string(s) + '"'; }

bool is_keyword_form(std::string_view s) { return postgres_conninfo_form(s) == PostgresConninfo::Keywords; }

std::vector<Span> postgres_secrets(std::string_view conninfo) {
  return is_keyword_form(conninfo) ? keyword_secrets(conninfo) : uri_secrets(conninfo);
}

std::string masked(std::string_view text, const std::vector<Span>& secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const auto& s : secrets) {
    out.append(text.substr(from, s.begin - from));
    out.append(kMask);
    from = s.end;
  }
  out.append(text.substr(from));
  return out;
}

// `text` with every copy of `what` written `with`; an empty `what` changes nothing.
std::string replaced(std::string_view text, std::string_view what, std::string_view with) {
  std::string out(text);
  if (what.empty()) return out;
  for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + with.size()))
    out.replace(at, what.size(), with);
  return out;
}

}  // namespace

PostgresConninfo postgres_conninfo_form(std::string_view conninfo) {
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) return PostgresConninfo::Uri;
  return conninfo.find('=') != std::string_view::npos ? PostgresConninfo::Keywords : PostgresConninfo::DatabaseName;
}

bool is_url_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::string_view> url_scheme(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || !is_url_scheme(text.substr(0, sep))) return std::nullopt;
  return text.substr(0, sep);
}

std::optional<NamedStore> store_named_by_url(std::string_view text) {
  static constexpr NamedStore kPostgres{"PostgreSQL", "postgres"}, kRedis{"Redis", "redis"};
  static constexpr std::array<std::pair<std::string_view, NamedStore>, 5> kSchemes = {{{"postgres", kPostgres},
                                                                                        {"postgresql", kPostgres},
                                                                                        {"redis", kRedis},
                                                                                        {"rediss", kRedis},
                                                                                        {"unix", kRedis}}};
  const auto scheme = url_scheme(text);
  if (!scheme) return std::nullopt;
  for (const auto& [lower, named] : kSchemes) {
    const bool same = std::ranges::equal(
        *scheme, lower, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (same) return named;
  }
  return std::nullopt;
}

std::string mask_secret(std::string_view text, std::string_view secret) { return replaced(text, secret, kMask); }

std::string redact_redis_url(std::string_view url) { return masked(url, uri_secrets(url)); }

std::string redact_postgres_url(std::string_view conninfo) { return masked(conninfo, postgres_secrets(conninfo)); }

std::string scrub_postgres_message(std::string_view message, std::string_view conninfo, bool unread) {
  const auto secrets = postgres_secrets(conninfo);
  if (secrets.empty()) return std::string(message);
  std::string out = replaced(message, conninfo, masked(conninfo, secrets));
  const bool keywords = is_keyword_form(conninfo);
  // Each trace to hide, and what stands in its place.
  std::vector<std::pair<std::string, std::string>> needles;
  for (const auto& s : secrets) {
    const std::string_view raw = conninfo.substr(s.begin, s.end - s.begin);
    if (!unread && !s.port && (keywords || !malformed_in_uri(raw))) continue;
    std::string decoded = keywords ? backslash_decoded(raw) : percent_decoded(raw);
    if (s.port) {
      // libpq quotes a port it cannot read ("invalid integer value \"...\"");
      // quoted, even a short one is hidden without masking the same letters
      // elsewhere in the message.
      needles.emplace_back(quoted(raw), quoted(kMask));
      needles.emplace_back(quoted(decoded), quoted(kMask));
    }
    if (!s.port || raw.size() >= 3) needles.emplace_back(raw, kMask);
    if (!s.port || decoded.size() >= 3) needles.emplace_back(std::move(decoded), kMask);
    for (std::size_t i = 0; i < raw.size();) {
      const std::size_t cut = std::min(raw.find_first_of("@/:?&,", i), raw.size());
      const std::string_view piece = raw.substr(i, cut - i);
      if (piece.size() >= 3) needles.emplace_back(piece, kMask);
      // A port of a list of hosts is quoted alone too.
      if (s.port && !piece.empty()) needles.emplace_back(quoted(piece), quoted(kMask));
      i = cut + 1;
    }
  }
  // Longest first, so that a piece never splits a whole password it is part of.
  std::sort(needles.begin(), needles.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [what, with] : needles) out = replaced(out, what, with);
  return out;
}

}  // namespace kestal
