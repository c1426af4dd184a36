#include "kestal/db/postgres_pool.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>

namespace kestal::db {

Result<void> validate_schema_name(std::string_view schema) {
  if (schema.empty()) return std::unexpected(CoreError::config("Schema name cannot be empty"));
  for (unsigned char c : schema) {
    const bool ok = c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok)
      return std::unexpected(CoreError::config(fmt::format(
          "Invalid schema name '{}': only alphanumeric characters and underscores are allowed", schema)));
  }
  // The server cuts a longer identifier with only a notice, so two long
  // names that share their first 63 bytes would open the same schema.
  if (schema.size() > kMaxSchemaNameBytes)
    return std::unexpected(CoreError::config(
        fmt::format("Schema name '{}' is {} bytes long: PostgreSQL names hold at most {} bytes", schema,
                    schema.size(), kMaxSchemaNameBytes)));
  return {};
}

std::string search_path_statement(std::string_view schema) {
  return "SET search_path TO " + quote_ident(schema);
}

void init_tls_once() {
  // OpenSSL's set-up may run more than once, from several threads at once;
  // the flag only spares the later calls. No lock of ours: one a parent
  // thread held at a fork would hang the child's first pool.
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  done.store(true, std::memory_order_release);
}

PoolOptions postgres_pool_options(std::uint32_t pool_size) {
  PoolOptions o;
  o.max_size = pool_size;
  o.min_idle = 1;
  o.connection_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(300);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}

Result<std::shared_ptr<PostgresPool>> open_postgres_pool(const std::string& url, const std::string& schema,
                                                         const PoolOptions& options) {
  const std::string set_path = search_path_statement(schema);
  const auto connect_timeout = options.connection_timeout;
  const auto command_timeout = options.command_timeout;
  return PostgresPool::build(options, [=](PostgresPool::Clock::time_point deadline)
                                          -> DbResult<std::unique_ptr<PostgresConnection>> {
    // One attempt never outlasts the checkout it serves.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PostgresPool::Clock::now());
    const auto timeout = std::clamp(left, std::chrono::milliseconds(1), connect_timeout);
    auto c = PostgresConnection::connect(url, timeout, command_timeout);
    if (!c) return c;
    KESTAL_TRY((*c)->exec_script(set_path));
    return c;
  });
}

}  // namespace kestal::db
