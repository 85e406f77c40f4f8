// The languages the pages can be written in, as agents and the operator name
// them. Constants only; safe from any thread.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace brinmoor {

inline constexpr std::string_view kPageLanguages[] = {"zh", "en"};
inline constexpr std::string_view kDefaultPageLanguage = "zh";

constexpr bool IsPageLanguage(std::string_view language) {
  return std::find(std::begin(kPageLanguages), std::end(kPageLanguages), language) != std::end(kPageLanguages);
}

}  // namespace brinmoor
