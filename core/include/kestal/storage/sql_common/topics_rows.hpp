// Reading the rows of the topic statements back into records.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestal/db/rows.hpp"
#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/rules/topic.hpp"
#include "kestal/statements/topics.hpp"
#include "kestal/statements/topics_messages.hpp"

namespace kestal::storage::sql_common {

// A stored mode reads as Log exactly when its text is "log".
TopicMode topic_mode_of(std::string_view stored);

Result<statements::TopicRow> read_topic_row(const db::Row& r);
// The 13 subscription columns in table order; the mode text is kept as stored.
Result<SubEntry> read_subscription(const db::Row& r);
// The 7 message columns in select-list order.
Result<statements::TopicMessageRow> read_topic_message(const db::Row& r);

// True when a write changed at least one row.
Result<bool> any_changed(Result<std::size_t> n);

}  // namespace kestal::storage::sql_common
