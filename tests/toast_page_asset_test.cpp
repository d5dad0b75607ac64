/*
 * Checks that the embedded /toast.html is byte for byte the page in the ui folder, served as
 * text/html; an unreadable source file fails the test first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "context/embedded_assets.h"

namespace kestrin::context {
namespace {

TEST(PopupsPageAsset, EmbeddedAsTheTextOfUi) {
  std::ifstream file(KESTRIN_TEST_SOURCE_DIR "/../ui/toast.html", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  ASSERT_FALSE(text.str().empty());
  auto page = embedded_assets().load("/toast.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_EQ(page->bytes, text.str());
}

}  // namespace
}  // namespace kestrin::context
