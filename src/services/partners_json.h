#pragma once
// The text form of the address book: the reader refuses the whole file on a
// key given twice, a value of the wrong type, null anywhere but `secret`, an
// entry without `id` or text after the book; unknown keys are skipped. The
// writer lays the book out in a fixed pretty form. No file access and no
// runtime in here: the fuzzer builds this module on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/strict_json.h"
#include "services/partners.h"

namespace ze {

Result<Book> parse_book(std::string_view text);
// Two blanks per level, ": " between key and value, every field written in
// declaration order, no line break at the end.
std::string book_json(const Book& book);

// Typed reads of one record member, shared with the sync records. A null is
// the wrong type for all of them except the optional text.
Status read_json_field(const JsonValue& value, std::string& out);
Status read_json_field(const JsonValue& value, std::optional<std::string>& out);
Status read_json_field(const JsonValue& value, std::uint64_t& out);
Status read_json_field(const JsonValue& value, std::uint32_t& out);
Status read_json_field(const JsonValue& value, bool& out);

}  // namespace ze
