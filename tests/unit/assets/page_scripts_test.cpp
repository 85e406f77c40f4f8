// The chat page's Markdown renderer and sanitizer: the pinned npm files,
// each beside its licence, served with the images.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"

namespace brinmoor::assets {
namespace {

// Keeps the order of the files, so comparing two results checks order as well as content.
std::vector<std::string_view> Names(std::span<const EmbeddedFile> files) {
  std::vector<std::string_view> names;
  for (const EmbeddedFile& f : files) names.push_back(f.name);
  return names;
}

// The list is in byte order: capitals come before small letters, so LICENSE precedes min, and '-'
// comes before '.', so the MPL text precedes the other licence.
TEST(PageScripts, ThePinnedFilesBesideTheirLicences) {
  EXPECT_EQ(Names(PageScriptsFS()),
            (std::vector<std::string_view>{"markdown-it.LICENSE.txt", "markdown-it.min.js", "purify.LICENSE-MPL.txt",
                                           "purify.LICENSE.txt", "purify.min.js"}));
  struct Case {
    std::string_view name, holds;
  };
  // The versions of assets/vendor/package-lock.json, as the files name them.
  const Case cases[] = {
      {"markdown-it.min.js", "e.markdownit=t()"},
      {"markdown-it.LICENSE.txt", "Vitaly Puzrin"},
      {"purify.min.js", "@license DOMPurify 3.5.1"},
      {"purify.LICENSE.txt", "Apache License"},
      {"purify.LICENSE-MPL.txt", "Mozilla Public License Version 2.0"},
  };
  for (const Case& c : cases) {
    // Stays empty when no file has the name; the search below then finds nothing and the case
    // fails.
    std::string_view data;
    for (const EmbeddedFile& f : PageScriptsFS()) {
      if (f.name == c.name) data = f.data;
    }
    EXPECT_NE(data.find(c.holds), std::string_view::npos) << c.name << " lacks " << c.holds;
  }
}

// The expected list is the images and page scripts joined, with duplicates kept, so a file left
// out or served twice shows up. Sorting keeps the expectation right even if a new script's name
// falls between those of the images.
TEST(PageScripts, ServedWithTheImagesSortedByName) {
  std::vector<std::string_view> want = Names(AssetsFS());
  for (std::string_view name : Names(PageScriptsFS())) want.push_back(name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(ServedFS()), want);
  EXPECT_EQ(Find("purify.min.js"), nullptr) << "the images alone are the asset set of Find";
}

}  // namespace
}  // namespace brinmoor::assets
