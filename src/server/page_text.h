// The fixed texts of the pages, one table per page language: the words a
// template asks for with {{t.name}}. Constant tables; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace brinmoor::server {

// One language's texts, in the order of PageTextNames().
using PageTexts = std::span<const std::string_view>;

// The names a template may use after "t.", in table order.
std::span<const std::string_view> PageTextNames();

// The index of `name` in the tables, or nullopt for an unknown name.
std::optional<std::size_t> PageTextIndex(std::string_view name);

// The table of `language` (one of kPageLanguages); Chinese for any other.
PageTexts PageTextsFor(std::string_view language);

}  // namespace brinmoor::server
