// One prefix for every error this layer reports. Engine code copies the
// text into its own messages and classifies messages by their first word
// and by a few words inside them, so texts made here start with the prefix
// and avoid words that would make a damaged file look like a resource or
// feature refusal.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorlix::parquet {

inline constexpr std::string_view kErrorPrefix = "Parquet error: ";

inline std::unexpected<std::string> parquet_error(std::string_view message) {
  std::string text(kErrorPrefix);
  text += message;
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace quorlix::parquet
