/*
 * Answers requests for a fixed set of in-memory files, whole or in byte ranges. StaticFilesHandler
 * turns the route's "filepath" parameter into a listing, a 404 or a call to ServeFile. ServeFile
 * takes the type from the file name, has ParseRange check the Range header against the file's
 * size, and then picks one of four answers: the whole file, one part, a multipart body or a 416.
 * ContentRange and the slicing rely on ParseRange giving only non-empty ranges that lie inside the
 * file.
 */
#include "http/static_files.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "base/ascii.h"
#include "base/format.h"
#include "http/url.h"

namespace brinmoor::http {
namespace {

// At most 18 digits are taken, so the value stays below 10^18 and the sums on it cannot overflow
// 64 bits. from_chars takes no sign for an unsigned type, and the end check refuses trailing text
// such as "12x".
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s.size() > 18) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The header's last position is inclusive, hence the -1: start 0 and length 100 of 500 bytes give
// "bytes 0-99/500". A length of 0 must not come in here.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size);
}

std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  // One generator per thread, seeded on first use, so that strands on different threads share no
  // state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 30; ++i) out += kHex[rng() & 15];
  return out;
}

const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void ServeFile(Context& c, const EmbeddedFile& file) {
  const std::uint64_t size = file.data.size();
  std::string_view type = ContentTypeByExtension(file.name);
  if (type.empty()) type = "application/octet-stream";
  c.Header("Accept-Ranges", "bytes");

  // Without a validator, an If-Range can never match: the whole file it is.
  const std::string_view range_header = c.GetHeader("Range");
  if (range_header.empty() || !c.GetHeader("If-Range").empty()) {
    c.DataStatic(200, type, file.data);
    return;
  }
  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    // Told apart by its text, so this string must stay equal to the one ParseRange returns. Only
    // this failure reports the file's size; bad syntax gets a 416 without Content-Range.
    if (ranges.error().message() == "invalid range: failed to overlap") {
      c.Header("Content-Range", Sprintf("bytes */%d", size));
    }
    c.Header("X-Content-Type-Options", "nosniff");
    c.String(416, ranges.error().message() + "\n");
    return;
  }
  std::uint64_t total = 0;
  // Overlapping ranges count twice: "0-99,0-99" of a 100-byte file totals 200, and the whole file
  // is sent instead. An empty list, as from "bytes=", ends the same way.
  for (const auto& r : *ranges) total += r.length;
  // Many small ranges make an answer far larger than the file (each part has
  // its own head): past a few, the whole file is the smaller answer.
  if (ranges->empty() || total > size || ranges->size() > kMaxRanges) {
    c.DataStatic(200, type, file.data);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    c.Header("Content-Range", ContentRange(r, size));
    c.DataStatic(206, type, file.data.substr(r.start, r.length));
    return;
  }
  const std::string boundary = Boundary();
  std::string body;
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& r = (*ranges)[i];
    // The CRLF before a later delimiter ends the previous part's data and is not part of it, so
    // the first delimiter goes without one.
    body.append(i == 0 ? "--" : "\r\n--").append(boundary).append("\r\n");
    body.append("Content-Range: ").append(ContentRange(r, size)).append("\r\n");
    body.append("Content-Type: ").append(type).append("\r\n\r\n");
    body.append(file.data.substr(r.start, r.length));
  }
  body.append("\r\n--").append(boundary).append("--\r\n");
  c.Data(206, "multipart/byteranges; boundary=" + boundary, body);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last extension counts, in any letter case: "a.min.JS" is looked up as ".js".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = LowerAscii(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// Takes the items between commas one by one, skipping empty ones. With a size of 1000,
// "bytes=0-99, -50" gives {0, 100} and {950, 50}. One malformed item fails the header, while one
// that lies outside the body is merely left out.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  const Error invalid("invalid range");
  if (!header.starts_with(kPrefix)) return invalid;
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  // Remembers that an item was dropped, which separates "nothing overlaps" (an error) from a
  // header with no items (an empty list).
  bool no_overlap = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view item = Trim(header.substr(0, comma));
    if (!item.empty()) {
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return invalid;
      const std::string_view first = Trim(item.substr(0, dash));
      const std::string_view last = Trim(item.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = ParseDecimal(last);
        if (!n) return invalid;
        if (*n == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the body means all of it: "-500" of 200 bytes gives {0, 200}. An
          // empty body has no last bytes, so it counts as no overlap.
          const std::uint64_t len = std::min(*n, size);
          if (len == 0) {
            no_overlap = true;
          } else {
            ranges.push_back({size - len, len});
          }
        }
      } else {
        auto start = ParseDecimal(first);
        if (!start) return invalid;
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = ParseDecimal(last);
          if (!end || *end < *start) return invalid;
          // The end is inclusive and is cut to the last byte: "90-200" of 100 bytes gives 99 - 90
          // + 1 = 10. `size - 1` cannot wrap, because start < size was checked above.
          ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return Error("invalid range: failed to overlap");
  return ranges;
}

std::string DirectoryListing(std::span<const EmbeddedFile> files) {
  std::vector<std::string_view> names;
  for (const auto& f : files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (std::string_view name : names) {
    // EscapePath percent-encodes quotes and angle brackets, so the href cannot end its attribute
    // early; the visible name needs HtmlEscape instead.
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    if (const size_t colon = href.find(':'); colon != std::string::npos && colon < href.find('/')) {
      href = "./" + href;
    }
    out.append("<a href=\"").append(href).append("\">").append(HtmlEscape(name)).append("</a>\n");
  }
  out.append("</pre>\n");
  return out;
}

Handler StaticFilesHandler(std::span<const EmbeddedFile> files) {
  // Captures the span, not the entries, which is why the set must outlive the handler.
  return [files](Context& c) -> asio::awaitable<void> {
    const std::string_view rest = c.Param("filepath");
    // The router's catch-all keeps the leading "/", so a request for the bare prefix with its
    // slash arrives as "/".
    if (rest == "/") {
      c.Data(200, "text/html; charset=utf-8", DirectoryListing(files));
      co_return;
    }
    // Only "/<name>" of an entry: no directories, no dot segments, no trailing "/".
    const EmbeddedFile* file = rest.starts_with('/') ? FindFile(files, rest.substr(1)) : nullptr;
    if (file == nullptr || file->name.empty() || file->name.find('/') != std::string_view::npos || file->name == "." ||
        file->name == "..") {
      c.Status(404);
      co_return;
    }
    ServeFile(c, *file);
  };
}

}  // namespace brinmoor::http
