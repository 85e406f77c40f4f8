/*
 * Tests the static file support at two levels. The first tests call the listing, range and content
 * type functions directly on literal input; the fixture tests send raw requests to a running
 * server that mounts the same small table under /assets and compare status, headers and body. Both
 * levels share kFiles, so a changed name or byte there moves expected lengths, ranges and listing
 * together.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace {

using namespace test_support;
using brinmoor::EmbeddedFile;
using http::ByteRange;

// A small set, deliberately not in name order.
const EmbeddedFile kFiles[] = {
    {"pic.webp", "RIFF0123456789WEBP"},
    {"logo.png", "\x89PNG-abcdefghij"},
    {"a&b <x>.png", "odd name"},
};

// The table holds pic, logo, a&b and the page must give a&b, logo, pic, so the sorting is
// DirectoryListing's own work. A name is escaped in two ways: percent-encoding in the href, where
// & stays, and HTML entities in the link text, where & becomes &amp;.
TEST(DirectoryListing, ListsEntriesInNameOrderEscaped) {
  EXPECT_EQ(http::DirectoryListing(kFiles),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a&b%20%3Cx%3E.png\">a&amp;b &lt;x&gt;.png</a>\n"
            "<a href=\"logo.png\">logo.png</a>\n"
            "<a href=\"pic.webp\">pic.webp</a>\n"
            "</pre>\n");
  // A relative link that begins "c:" would be read as a URL scheme, so the href needs "./" in
  // front while the visible text stays plain.
  const EmbeddedFile colon[] = {{"c:d.png", ""}};
  EXPECT_NE(http::DirectoryListing(colon).find("<a href=\"./c:d.png\">c:d.png</a>"), std::string::npos);
}

TEST(ParseRange, ReadsByteRanges) {
  using Ranges = std::vector<ByteRange>;
  // A wanted pair is start and length, not start and end. With a size of 20, "bytes=-3" starts at
  // 20 - 3 = 17 and is 3 long, and "bytes=10-99" is cut to the 10 bytes left. "failed to overlap"
  // marks well-formed ranges that all miss the content; "bytes=" is no error but an empty list.
  struct Case {
    const char* header;
    Ranges want;
    const char* error;  // nullptr: no error
  } cases[] = {
      {"bytes=0-4", {{0, 5}}, nullptr},
      {"bytes=5-", {{5, 15}}, nullptr},
      {"bytes=-3", {{17, 3}}, nullptr},
      {"bytes=-50", {{0, 20}}, nullptr},
      {"bytes=10-99", {{10, 10}}, nullptr},
      {"bytes= 0-0 , 2-3", {{0, 1}, {2, 2}}, nullptr},
      {"bytes=0-1,30-40", {{0, 2}}, nullptr},  // a range past the end is dropped
      {"bytes=", {}, nullptr},
      {"bytes=20-", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=5-4", {}, "invalid range"},
      {"bytes=x-4", {}, "invalid range"},
      {"bytes=4", {}, "invalid range"},
      {"bytes=--4", {}, "invalid range"},
      {"items=0-4", {}, "invalid range"},
      {"bytes=99999999999999999999-", {}, "invalid range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = http::ParseRange(c.header, 20);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ContentTypeByExtension, KnowsTheImageTypes) {
  // The extension is matched without regard to case, and a name without one gives an empty type
  // rather than a default.
  EXPECT_EQ(http::ContentTypeByExtension("a.webp"), "image/webp");
  EXPECT_EQ(http::ContentTypeByExtension("a.PNG"), "image/png");
  EXPECT_EQ(http::ContentTypeByExtension("a"), "");
}

// googletest builds a new fixture for each TEST_F, so the tests here share no server.
class StaticFiles : public ::testing::Test {
 protected:
  TestServer server{[](http::Engine& e) {
    e.StaticFS("/assets", kFiles);
    // Echoes the path segment, so the body shows which route answered. The co_return makes the
    // lambda a coroutine, as its awaitable return type requires.
    e.GET("/:agentID", "agent", [](http::Context& c) -> boost::asio::awaitable<void> {
      c.String(200, "agent " + std::string(c.Param("agentID")));
      co_return;
    });
  }};
};

TEST_F(StaticFiles, ServesFilesAndTheListing) {
  HttpResponse r = Exchange(server.port(), GetRequest("/assets/pic.webp"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/webp");
  // RIFF, ten digits and WEBP: 4 + 10 + 4 = 18 bytes.
  EXPECT_EQ(r.Header("content-length"), "18");
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.body, "RIFF0123456789WEBP");
  EXPECT_FALSE(r.Has("last-modified"));
  EXPECT_FALSE(r.Has("etag"));

  // No validator: a conditional request gets the whole file.
  r = Exchange(server.port(), GetRequest("/assets/logo.png", "If-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/png");
  EXPECT_EQ(r.body, "\x89PNG-abcdefghij");

  r = Exchange(server.port(), "HEAD /assets/logo.png HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  // HEAD reports the length a GET would send: 1 + 3 + 1 + 10 = 15 bytes.
  EXPECT_EQ(r.Header("content-length"), "15");
  EXPECT_EQ(r.Header("content-type"), "image/png");

  r = Exchange(server.port(), GetRequest("/assets/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, http::DirectoryListing(kFiles));

  // "/assets" alone belongs to the parameter route.
  EXPECT_EQ(Exchange(server.port(), GetRequest("/assets")).body, "agent assets");
}

TEST_F(StaticFiles, ServesByteRanges) {
  // Both ends of a range are inclusive, so 4-7 is four bytes, the ones just after RIFF.
  HttpResponse r = Exchange(server.port(), GetRequest("/assets/pic.webp", "Range: bytes=4-7\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 4-7/18");
  EXPECT_EQ(r.Header("content-length"), "4");
  EXPECT_EQ(r.body, "0123");

  // The suffix range -4 starts at 18 - 4 = 14, which gives WEBP as the second part.
  r = Exchange(server.port(), GetRequest("/assets/pic.webp", "Range: bytes=0-3,-4\r\n"));
  EXPECT_EQ(r.status, 206);
  const std::string type = r.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server picks the boundary, so it is read from the header before the expected body can be
  // built around it.
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 0-3/18\r\nContent-Type: image/webp\r\n\r\nRIFF\r\n--" + b +
                        "\r\nContent-Range: bytes 14-17/18\r\nContent-Type: image/webp\r\n\r\nWEBP\r\n--" + b +
                        "--\r\n");

  // The last valid offset is 17. A range from 18 on has nothing to give, and the 416 answer names
  // the full size instead.
  r = Exchange(server.port(), GetRequest("/assets/pic.webp", "Range: bytes=18-\r\n"));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("content-range"), "bytes */18");

  // The files carry no validator, so If-Range cannot match and the Range header is ignored.
  r = Exchange(server.port(), GetRequest("/assets/pic.webp", "Range: bytes=2-3\r\nIf-Range: \"x\"\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 18u);
}

TEST_F(StaticFiles, ManyRangesGetTheWholeFile) {
  // Each part of a multipart answer has its own head: many one-byte ranges
  // would make an answer many times the file's size.
  auto ranges = [](std::size_t n) {
    // Builds one-byte ranges: n = 3 gives "0-0,1-1,2-2".
    std::string header = "Range: bytes=";
    for (std::size_t i = 0; i < n; ++i) header += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    return header + "\r\n";
  };
  HttpResponse r = Exchange(server.port(), GetRequest("/assets/pic.webp", ranges(http::kMaxRanges)));
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.Header("content-type").starts_with("multipart/byteranges"));

  // One past the limit fixes the exact switch to a plain 200; 6000 ranges make a header of about
  // 58 kB, which must still be answered.
  for (std::size_t n : {http::kMaxRanges + 1, std::size_t{6000}}) {
    r = Exchange(server.port(), GetRequest("/assets/pic.webp", ranges(n)));
    EXPECT_EQ(r.status, 200) << n;
    EXPECT_EQ(r.Header("content-type"), "image/webp") << n;
    EXPECT_EQ(r.body, "RIFF0123456789WEBP") << n;
  }
}

TEST_F(StaticFiles, AnythingElseIs404WithoutBodyOrType) {
  // Names are matched exactly. If the server tidied these paths, "/assets//logo.png" would find
  // the file and "/assets/../logo.png" would reach the parameter route, both with 200.
  for (const char* target : {"/assets/nope.png", "/assets/logo.png/", "/assets/../logo.png", "/assets/%2E%2E/logo.png",
                             "/assets//logo.png", "/assets/./logo.png", "/assets/Logo.png", "/assets/x/logo.png"}) {
    SCOPED_TRACE(target);
    HttpResponse r = Exchange(server.port(), GetRequest(target));
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.Has("content-type"));
    EXPECT_EQ(r.Header("content-length"), "0");
    EXPECT_EQ(r.body, "");
  }
  HttpResponse r = Exchange(server.port(), "HEAD /assets/nope HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(r.status, 404);
}

}  // namespace
