// Decoding JSON texts into records of text fields, with these rules, which
// the operators' existing agent files and the browser's requests rely on:
//   - a key binds to the field of exactly that name, else to the first field
//     whose name equals it without regard to letter case (ASCII folding plus
//     U+212A KELVIN SIGN ~ "k" and U+017F LONG S ~ "s"); field names are ASCII;
//   - keys that name no field are ignored, whatever their value;
//   - a repeated key: each occurrence is applied in order, so the later wins;
//   - a `null` member leaves its field as it was;
//   - a member of any other type than its field's (string, or boolean for a
//     flag) is an error (after the whole document has been read, so a syntax
//     error is reported first);
//   - bytes of invalid UTF-8 inside strings, and escaped UTF-16 surrogates
//     that are not part of a pair, become U+FFFD;
//   - nesting deeper than 10000 arrays and objects is an error.
// Parsing is event-driven (no document tree), so any size and any depth up to
// the limit are safe. Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace brinmoor::json {

// How much of the input one document fills.
enum class Document {
  kWhole,       // exactly one value, then nothing but white space (files);
                // an empty text or a leading byte-order mark is an error
  kFirstValue,  // the first value only; whatever follows it is not read
                // (request bodies); an empty text is an error
};

// One field of a record: the JSON key it is bound to, and where it lives: a
// text (`target`), or a boolean (`flag`, with `target` null); or a key only
// noted as present (`present`, with both null), whatever its value, for the
// few keys that are read from a tree (ParseTree) when they are there.
struct StringField {
  std::string_view key;
  std::string* target;
  bool* flag = nullptr;
  bool* present = nullptr;
};

// Decodes `text` as one JSON object into `fields`, over their current
// values. `null` as the whole document leaves every field as it was; any
// other non-object value is an error. On error the fields may be partly set.
Error BindStringFields(std::string_view text, Document doc, std::span<const StringField> fields);
Error BindStringFields(std::string_view text, Document doc, std::initializer_list<StringField> fields);

// Decodes `text` as a JSON array of objects. For each element, in order,
// calls `add_element`, which makes a new record and gives its fields (valid
// until the next call); the element is then bound like BindStringFields.
// `null` as the whole document gives no elements; an element that is not an
// object (`null` included) and a document that is not an array are errors.
Error BindArrayOfStringFields(std::string_view text, Document doc,
                              const std::function<std::span<const StringField>()>& add_element);

// Whether an object's `key` names the field `name` by the rules above
// (exactly, or without regard to letter case).
bool KeyNamesField(std::string_view key, std::string_view name);

// `text` as one whole document (Document::kWhole) read into a tree, with
// the rules above for strings and depth; for the few fields that are not
// text. The caller includes <boost/json/value.hpp>.
Result<boost::json::value> ParseTree(std::string_view text);

}  // namespace brinmoor::json
