// The service's JSON output: compact text, members in the order they are
// written, texts escaped so that they are safe inside a page's HTML and
// script ("<", ">", "&", U+2028 and U+2029 as \u escapes) and each byte of
// invalid UTF-8 as "\ufffd". The operators' existing audit files and the
// tools that read them hold exactly these bytes, so the escapes stay so.
// Every JSON byte the service sends or stores is built with these helpers,
// never with Boost's serializer. Writers append to a caller's std::string;
// a writer and its string belong to one thread.
//
//   std::string out;
//   json::ObjectWriter o(out);
//   o.String("content", text);
//   o.Close();                       // out == {"content":"..."}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brinmoor::json {

// Appends `s` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);
// `s` as a JSON string, quotes included.
std::string EncodeString(std::string_view s);
void AppendInt(std::string& out, std::int64_t v);
void AppendBool(std::string& out, bool v);
void AppendNull(std::string& out);

class ArrayWriter;

// Appends one JSON object member by member. The constructor writes "{",
// Close writes "}"; nothing is written after Close. A nested writer (Object,
// Array) shares the string and must be closed before this writer goes on.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Int(std::string_view key, std::int64_t value);
  ObjectWriter& Bool(std::string_view key, bool value);
  ObjectWriter& Null(std::string_view key);
  // A member whose value is `json`, already encoded.
  ObjectWriter& Raw(std::string_view key, std::string_view json);
  // Writes the key and ":"; the caller appends the value to the string next.
  std::string& Key(std::string_view key);
  ObjectWriter Object(std::string_view key);
  ArrayWriter Array(std::string_view key);
  void Close();

 private:
  std::string& out_;
  bool first_ = true;
};

// Appends one JSON array element by element; "[" at construction, "]" at
// Close. Nested writers as for ObjectWriter.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out);
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  ArrayWriter& String(std::string_view value);
  ArrayWriter& Int(std::int64_t value);
  ArrayWriter& Bool(bool value);
  ArrayWriter& Null();
  ArrayWriter& Raw(std::string_view json);
  // Writes the separator; the caller appends the element to the string next.
  std::string& Element();
  ObjectWriter Object();
  ArrayWriter Array();
  void Close();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace brinmoor::json
