// Static files over an embedded file set: the handler of a "/prefix/*filepath"
// route. "/" gives an HTML listing of the set; "/<name>" of an entry gives
// its bytes with Content-Length, a Content-Type by extension and byte ranges;
// anything else is 404 with an empty body and no Content-Type.
//
// Threads: the handler may run on any strand; the file set is read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_file.h"
#include "base/error.h"
#include "http/context.h"

namespace brinmoor::http {

// Serves Param("filepath") from `files`, which must live as long as the handler.
Handler StaticFilesHandler(std::span<const EmbeddedFile> files);

// The listing: a <pre> of one link per entry, in ascending order of name.
std::string DirectoryListing(std::span<const EmbeddedFile> files);

// "image/webp" for ".webp", "image/png" for ".png" ...; empty when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// A Range header with more ranges than this is answered with the whole file.
inline constexpr std::size_t kMaxRanges = 16;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges of a "Range: bytes=..." header against a body of `size` bytes.
// Ranges that start beyond the end are dropped; fails with "invalid range"
// on bad syntax and "invalid range: failed to overlap" when none is left.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size);

}  // namespace brinmoor::http
