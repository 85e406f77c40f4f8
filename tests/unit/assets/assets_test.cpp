// The embedded asset set: names and order, and the container facts that
// browsers rely on, read from the bytes the program actually carries.
#include "assets/assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brinmoor::assets {
namespace {

// Each byte goes through uint8_t before it is widened: where char is signed, 0x80 would otherwise
// spread its sign over the upper bits. None of these readers checks bounds, so callers test the
// length first.
uint32_t Le16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; }
uint32_t Le24(std::string_view b, size_t at) { return Le16(b, at) | uint32_t(uint8_t(b[at + 2])) << 16; }
uint32_t Le32(std::string_view b, size_t at) { return Le24(b, at) | uint32_t(uint8_t(b[at + 3])) << 24; }
// PNG stores numbers with the high byte first, unlike RIFF: the bytes 00 00 00 80 read as 128
// here.
uint32_t Be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// The payload is a view into the file's bytes and is valid only as long as they are; the fourcc is
// a copy.
struct Chunk {
  std::string fourcc;
  std::string_view payload;
};

// The chunks of a RIFF/WEBP file, or nullopt when the container is malformed
// (wrong magic, a RIFF size that is not the file's, a chunk running past the end).
std::optional<std::vector<Chunk>> WebpChunks(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  // The RIFF size leaves out the first 8 bytes, the magic and the size itself, so a file of 100
  // bytes must state 92.
  if (Le32(b, 4) != b.size() - 8) return std::nullopt;
  std::vector<Chunk> chunks;
  size_t at = 12;
  while (at < b.size()) {
    if (b.size() - at < 8) return std::nullopt;
    uint32_t len = Le32(b, at + 4);
    // The length is compared with what is left after the 8-byte chunk header. The check above
    // ensures that this subtraction cannot go below zero.
    if (len > b.size() - at - 8) return std::nullopt;
    chunks.push_back({std::string(b.substr(at, 4)), b.substr(at + 8, len)});
    // A payload of odd length is followed by a pad byte that its length does not count: length 5
    // moves on by 14.
    at += 8 + len + (len & 1);
  }
  // Only a missing pad byte after an odd last chunk gets here with a mismatch, as it leaves the
  // position one past the end.
  if (at != b.size()) return std::nullopt;
  return chunks;
}

struct Size {
  uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }
};

// Pixel size from a lossy key frame: 3-byte tag (bit 0 clear = key frame),
// start code, then 14-bit width and height.
std::optional<Size> Vp8FrameSize(std::string_view frame) {
  if (frame.size() < 10 || (uint8_t(frame[0]) & 1) != 0) return std::nullopt;
  if (frame.substr(3, 3) != "\x9d\x01\x2a") return std::nullopt;
  // The top two bits of each 16-bit field are a scaling hint, not size: 0x4080 masked gives 0x80,
  // which is 128.
  return Size{Le16(frame, 6) & 0x3fff, Le16(frame, 8) & 0x3fff};
}

enum class Kind { kWebpLossyAlpha, kWebpLossy, kPngRgba8 };

struct Expected {
  std::string_view name;
  Kind kind;
  Size size;
  // GoogleTest calls this to show the parameter, so a failing case is reported by file name.
  friend void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }
};

// Keep the entries sorted by name, because the first test compares them with AssetsFS() in order.
// Each entry is also one run of the format test.
constexpr Expected kExpected[] = {
    {"avatar-agent-default.webp", Kind::kWebpLossyAlpha, {128, 128}},
    {"avatar-system.webp", Kind::kWebpLossy, {160, 160}},
    {"avatar-user.webp", Kind::kWebpLossy, {160, 160}},
    {"logo.png", Kind::kPngRgba8, {128, 128}},
};

TEST(Assets, HoldsTheFourImagesSortedByName) {
  std::vector<std::string_view> names;
  for (const EmbeddedFile& f : AssetsFS()) names.push_back(f.name);
  std::vector<std::string_view> want;
  for (const Expected& e : kExpected) want.push_back(e.name);
  EXPECT_EQ(names, want);
}

TEST(Assets, FindReturnsTheEntryByExactName) {
  for (const Expected& e : kExpected) {
    const EmbeddedFile* f = Find(e.name);
    ASSERT_NE(f, nullptr) << e.name;
    EXPECT_EQ(f->name, e.name);
  }
  // Near misses: nothing, a prefix, another letter case and trailing characters must all find no
  // entry.
  for (std::string_view name : {"", "logo", "LOGO.PNG", "logo.png/", "avatar-user.webp "}) {
    EXPECT_EQ(Find(name), nullptr) << '"' << name << '"';
  }
}

class AssetFormat : public testing::TestWithParam<Expected> {};

TEST_P(AssetFormat, HeaderMatchesFormatAndSize) {
  const Expected& e = GetParam();
  const EmbeddedFile* f = Find(e.name);
  ASSERT_NE(f, nullptr);
  std::string_view b = f->data;

  if (e.kind == Kind::kPngRgba8) {
    // The signature takes 8 bytes and the IHDR chunk 25 (length, type, 13 of data, CRC), which
    // makes 33; the closing IEND chunk takes 12. Every fixed offset read below lies within that.
    ASSERT_GE(b.size(), 33u + 12u);
    ASSERT_EQ(b.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    ASSERT_EQ(Be32(b, 8), 13u);
    ASSERT_EQ(b.substr(12, 4), "IHDR");
    EXPECT_EQ((Size{Be32(b, 16), Be32(b, 20)}), e.size);
    EXPECT_EQ(int(uint8_t(b[24])), 8) << "bit depth";
    EXPECT_EQ(int(uint8_t(b[25])), 6) << "colour type (RGBA)";
    EXPECT_EQ(int(uint8_t(b[26])), 0) << "compression";
    EXPECT_EQ(int(uint8_t(b[27])), 0) << "filter";
    EXPECT_EQ(int(uint8_t(b[28])), 0) << "interlace";
    // The length must be given, since the text starts with NUL bytes and would otherwise make an
    // empty view.
    EXPECT_EQ(b.substr(b.size() - 12), std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    return;
  }

  std::optional<std::vector<Chunk>> chunks = WebpChunks(b);
  ASSERT_TRUE(chunks.has_value()) << "malformed RIFF/WEBP container";
  ASSERT_FALSE(chunks->empty());

  if (e.kind == Kind::kWebpLossy) {
    ASSERT_EQ(chunks->size(), 1u);
    ASSERT_EQ((*chunks)[0].fourcc, "VP8 ");
    // An unreadable frame gives nullopt, which equals no Size, so it fails here too.
    EXPECT_EQ(Vp8FrameSize((*chunks)[0].payload), e.size);
    return;
  }

  // Extended layout: VP8X (alpha flag set, canvas size), then ALPH, then the lossy frame.
  ASSERT_EQ(chunks->size(), 3u);
  const Chunk& vp8x = (*chunks)[0];
  ASSERT_EQ(vp8x.fourcc, "VP8X");
  ASSERT_EQ(vp8x.payload.size(), 10u);
  EXPECT_NE(uint8_t(vp8x.payload[0]) & 0x10, 0) << "alpha flag";
  EXPECT_EQ(uint8_t(vp8x.payload[0]) & 0x02, 0) << "animation flag";
  // After the flags byte and three reserved bytes come two 24-bit fields, each holding the size
  // less one: a stored 127 means 128.
  EXPECT_EQ((Size{Le24(vp8x.payload, 4) + 1, Le24(vp8x.payload, 7) + 1}), e.size);
  EXPECT_EQ((*chunks)[1].fourcc, "ALPH");
  EXPECT_FALSE((*chunks)[1].payload.empty());
  ASSERT_EQ((*chunks)[2].fourcc, "VP8 ");
  EXPECT_EQ(Vp8FrameSize((*chunks)[2].payload), e.size);
}

INSTANTIATE_TEST_SUITE_P(Images, AssetFormat, testing::ValuesIn(kExpected),
                         [](const testing::TestParamInfo<Expected>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "logo.png" becomes "logo_png". Names that differ only in punctuation
                           // would collide.
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(uint8_t(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace brinmoor::assets
