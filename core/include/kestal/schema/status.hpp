// Where a storage stands: whether the core schema is applied, and whether the
// contract floor lets this build use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/db/postgres_connection.hpp"
#include "kestal/db/sqlite_connection.hpp"
#include "kestal/model/error.hpp"

namespace kestal::schema {

// The contract level this build speaks.
inline constexpr std::uint32_t BUILD_CONTRACT_LEVEL = 2;
// The oldest level any build speaks; a lower floor admits nothing extra.
inline constexpr std::uint32_t OLDEST_CONTRACT_LEVEL = 2;
// The settings key of the contract floor.
inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";

// True when the bookkeeping table exists and records every core migration (an
// empty or partial bookkeeping table answers false). Reads only.
Result<bool> is_migrated(db::SqliteConnection& c);
Result<bool> is_migrated(db::PostgresConnection& c);

// Judges the stored floor (nothing: floor 0). A value that is not a whole
// number fails with CoreError::Config; a floor above BUILD_CONTRACT_LEVEL with
// CoreError::ContractTooLow.
Result<void> check_contract_floor(const std::optional<std::string>& stored);

// The floor the stored text names (nothing stored: BUILD_CONTRACT_LEVEL), or
// the Config error of check_contract_floor for a text that is not a level.
Result<std::uint32_t> parse_contract_floor(const std::optional<std::string>& stored);
// The text that stores `level` as the floor. Config for a level below the
// oldest one any build speaks, or above this build's (which would lock this
// build out of its own storage).
Result<std::string> contract_floor_text(std::uint32_t level);
// The stored text between double quotes with \" \\ \t \n \r \0 and \u{h} for
// other characters that are not printable.
std::string debug_quoted(std::string_view text);

}  // namespace kestal::schema
