// Links of the "kestrin" scheme: their addresses in the web application, the start URL, the
// links handed over while running, and the desktop's scheme handler files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/deep_links.h"
#include "app/web_app.h"
#include "base/files.h"
#include "fake_shell.h"
#include "platform/desktop_entry.h"
#include "platform/linux/deep_link_xdg.h"
#include "shell/deep_link.h"

namespace kestrin {
namespace {

using FakeShell = testing::FakeAppWithMainWindow;
using testing::window_steps;

TEST(MapDeepLink, MapsEachFormOfLink) {
  const std::string join = WEB_APP_ROOT + "#join/AbC123";
  struct Case {
    const char* link;
    // None means that the link isn't of this scheme. A link of the scheme without a usable code
    // gives the root address instead.
    std::optional<std::string> address;
  };
  // The scheme matches in any case, but join and invite only in lower case: in JOIN/join/AbC123
  // the first part is just another host. Empty parts between slashes are skipped. Directly after
  // join the rest must be one code of ASCII letters and digits, so AbC/123 gives the root, while
  // behind another host a further part such as extra is ignored. Query and fragment don't count.
  const Case cases[] = {
      {"kestrin://join/AbC123", join},
      {"kestrin://invite/AbC123", join},
      {"kestrin://join/AbC123/", join},
      {"kestrin://join//AbC123//", join},
      {"kestrin://join/AbC/123", WEB_APP_ROOT},
      {"kestrin:join/AbC123", join},
      {"kestrin:invite/AbC123", join},
      {"kestrin://other/join/AbC123/extra", join},
      {"kestrin://other/invite/AbC123", join},
      {"kestrin:///join/AbC123", join},
      {"kestrin://JOIN/AbC123", WEB_APP_ROOT},
      {"kestrin://JOIN/join/AbC123", join},
      {"kestrin://join/Ab-C", WEB_APP_ROOT},
      {"kestrin://join/Ab%41", WEB_APP_ROOT},
      {"kestrin://join/Ab_C", WEB_APP_ROOT},
      {"kestrin://join/Äb", WEB_APP_ROOT},
      {"kestrin://join/", WEB_APP_ROOT},
      {"kestrin://join", WEB_APP_ROOT},
      {"kestrin://join?code=AbC123", WEB_APP_ROOT},
      {"kestrin://join/AbC123?x=1#y", join},
      {"kestrin:", WEB_APP_ROOT},
      {"KESTRIN://join/AbC123", join},
      {"KeStRiN:join/xyz", WEB_APP_ROOT + "#join/xyz"},
      {"https://join/AbC123", std::nullopt},
      {"kestrinx://join/AbC123", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(map_deep_link(c.link), c.address) << c.link;
}

TEST(ChooseStartUrl, TakesTheFirstHeldLinkElseTheRoot) {
  using Links = Result<std::vector<std::string>>;
  // Of two held links the first decides, and the second is dropped.
  EXPECT_EQ(
      start_url_for(Links(std::vector<std::string>{"kestrin://join/A1", "kestrin://join/B2"})),
      WEB_APP_ROOT + "#join/A1");
  EXPECT_EQ(start_url_for(Links(std::vector<std::string>{})), WEB_APP_ROOT);
  EXPECT_EQ(start_url_for(Links(make_error("no links"))), WEB_APP_ROOT);
  // A link of another scheme never becomes the start address itself; it falls back to the root as
  // an error or an empty list does.
  EXPECT_EQ(start_url_for(Links(std::vector<std::string>{"https://elsewhere.example/"})),
            WEB_APP_ROOT);
}

TEST(OnDeepLink, NavigatesToTheFirstLinkAndShowsOnlyForAReadablePayload) {
  const std::string join = "navigate " + WEB_APP_ROOT + "#join/AbC123";
  struct Case {
    const char* payload;
    std::vector<std::string> log;
  };
  // The payload must be a JSON array in which all entries are readable links. One bad entry voids
  // the whole list, although only the first would have been used. A link with a bad code is still
  // readable, so it opens the root and shows the window; a link of another scheme does nothing.
  const Case cases[] = {
      {R"(["kestrin://join/AbC123"])", {join, "show", "focus"}},
      {R"(["kestrin://join/AbC123", "kestrin://join/Other9"])", {join, "show", "focus"}},
      {R"(["kestrin://join/bad-code"])", {"navigate " + WEB_APP_ROOT, "show", "focus"}},
      {R"(["kestrin://join/AbC123", "not a url"])", {}},
      {R"(["kestrin://join/AbC123", 7])", {}},
      {R"(["https://app.example/"])", {}},
      {R"([])", {}},
      {R"("kestrin://join/AbC123")", {}},
      {R"(["kestrin://join/AbC123")", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // A new shell for each case, so that its log holds only the steps of that payload.
    FakeShell host;
    on_deep_link(host, c.payload);
    EXPECT_EQ(window_steps(host.log), c.log) << c.payload;
  }
}

TEST(OnDeepLink, ShowsNothingWithoutAMainWindow) {
  FakeShell host;
  host.main_exists = false;
  on_deep_link(host, R"(["kestrin://join/AbC123"])");
  EXPECT_TRUE(host.log.empty());
}

TEST(DeepLinks, TakesOnlyASingleLinkArgumentOfItsSchemes) {
  shell::DeepLinks links({"kestrin"}, nullptr);
  // The first argument is the program's own name, so the link is the second of exactly two.
  EXPECT_EQ(links.link_in({"kestrin", "kestrin://join/AbC123"}), "kestrin://join/AbC123");
  // The scheme comes back in lower case.
  EXPECT_EQ(links.link_in({"kestrin", "KESTRIN://join/x"}), "kestrin://join/x");
  EXPECT_EQ(links.link_in({"kestrin"}), std::nullopt);
  EXPECT_EQ(links.link_in({"kestrin", "--minimized"}), std::nullopt);
  EXPECT_EQ(links.link_in({"kestrin", "https://join/AbC123"}), std::nullopt);
  // Two links are refused altogether instead of taking the first, and below a flag beside the link
  // has the same effect.
  EXPECT_EQ(links.link_in({"kestrin", "kestrin://join/a", "kestrin://join/b"}), std::nullopt);
  EXPECT_EQ(links.link_in({"kestrin", "--minimized", "kestrin://join/a"}), std::nullopt);
}

TEST(OnSecondInstance, PassesTheLinkOnAndAlwaysShowsTheWindow) {
  shell::DeepLinks links({"kestrin"}, nullptr);
  FakeShell host;
  // The handler refers to host, so no link may be passed on after host is gone.
  links.on_open_url([&host](std::string_view payload) { on_deep_link(host, payload); });

  on_second_instance(&links, &host, {"/usr/bin/kestrin", "kestrin://join/AbC123"});
  // The window is shown and focused twice: once by on_deep_link for the link, and once by
  // on_second_instance, which does so with or without a link.
  EXPECT_EQ(window_steps(host.log),
            (std::vector<std::string>{"navigate " + WEB_APP_ROOT + "#join/AbC123", "show", "focus",
                                      "show", "focus"}));
  // The link is also kept as the current one, not just handed to the handler.
  EXPECT_EQ(*links.current(), std::vector<std::string>{"kestrin://join/AbC123"});

  // Without a link, or with --minimized, the page stays as it was and the window shows.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/usr/bin/kestrin"},
                                               {"/usr/bin/kestrin", "--minimized"},
                                               {"/usr/bin/kestrin", "https://x.example/"}}) {
    host.log.clear();
    on_second_instance(&links, &host, args);
    EXPECT_EQ(window_steps(host.log), (std::vector<std::string>{"show", "focus"}));
  }
  host.log.clear();
  // Without a DeepLinks object the link is lost, but the window must still come up.
  on_second_instance(nullptr, &host, {"/usr/bin/kestrin", "kestrin://join/AbC123"});
  EXPECT_EQ(window_steps(host.log), (std::vector<std::string>{"show", "focus"}));
}

TEST(DefaultHandler, SetsTheDefaultAndKeepsEverythingElse) {
  const std::string key = "x-scheme-handler/kestrin";
  const std::string id = "com.kestrin.desktop-handler.desktop";
  struct Case {
    const char* before;
    const char* after;
  };
  // A missing group is added at the end after a blank line. In an existing group the new line goes
  // behind the last entry, before the blank line that ends it. If the key is there already, its
  // first line is replaced in place and a later duplicate removed, so x=y stays second.
  const Case cases[] = {
      {"",
       "[Default Applications]\nx-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n"},
      {"[Added Associations]\ntext/html=firefox.desktop;\n",
       "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n"},
      {"[Default Applications]\ntext/html=firefox.desktop;\n\n# note\n[Added Associations]\na=b;\n",
       "[Default Applications]\ntext/html=firefox.desktop;\n"
       "x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n\n# note\n"
       "[Added Associations]\na=b;\n"},
      {"[Default Applications]\nx-scheme-handler/kestrin = other.desktop;\nx=y;\n"
       "x-scheme-handler/kestrin=third.desktop\n",
       "[Default Applications]\nx-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n"
       "x=y;\n"},
      // The same key in another group is not the default.
      {"[Added Associations]\nx-scheme-handler/kestrin=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/kestrin=other.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::with_default_handler(c.before, key, id), c.after) << c.before;
    // Applying it to its own result must change nothing, since the program registers its scheme
    // again at each start.
    EXPECT_EQ(platform::with_default_handler(c.after, key, id), c.after) << "again: " << c.before;
  }
}

// Keeps both files the handler writes under one temporary folder, away from the user's own desktop
// settings.
class SchemeHandlerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kestrin-deep-link-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    handler_.desktop_id = "com.kestrin.desktop-handler.desktop";
    handler_.name = "Kestrin";
    handler_.icon = "com.kestrin.desktop";
    // The space in the path makes the quotes around the Exec value necessary.
    handler_.executable = "/opt/Kestrin App/kestrin";
    // SetUp only names the folders and creates none, so a test can tell from root_ whether
    // anything was written.
    handler_.applications_folder = root_ / "data/applications";
    handler_.mimeapps_list = root_ / "config/mimeapps.list";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  platform::XdgSchemeHandler handler_;
};

TEST_F(SchemeHandlerFiles, WritesTheEntryAndTheDefault) {
  std::filesystem::create_directories(handler_.mimeapps_list.parent_path());
  // Starts from a list with someone else's default in it, which must survive the registration.
  ASSERT_TRUE(
      replace_file(handler_.mimeapps_list, "[Default Applications]\ntext/html=web.desktop;\n"));
  ASSERT_TRUE(handler_.register_schemes({"kestrin"}));
  ASSERT_TRUE(handler_.register_schemes({"kestrin"}));  // every start: nothing changes

  auto entry = read_file(handler_.applications_folder / handler_.desktop_id, 1 << 16);
  ASSERT_TRUE(entry);
  // %u is where the launcher puts the one link it opens, which fits link_in() taking a single link
  // argument.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Kestrin\n"
            "Exec=\"/opt/Kestrin App/kestrin\" %u\nIcon=com.kestrin.desktop\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/kestrin;\n");
  auto list = read_file(handler_.mimeapps_list, 1 << 16);
  ASSERT_TRUE(list);
  // Read after two registrations, so a line added twice would show here.
  EXPECT_EQ(*list,
            "[Default Applications]\ntext/html=web.desktop;\n"
            "x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n");
}

TEST_F(SchemeHandlerFiles, RefusesTextThatWouldChangeTheEntry) {
  // Written out as it is, the line break would end the MimeType line and start an Exec line of its
  // own.
  EXPECT_FALSE(handler_.register_schemes({"kestrin;\nExec=evil"}));
  // Schemes have to be given in lower case; a capital letter is refused, not converted.
  EXPECT_FALSE(handler_.register_schemes({"Kestrin"}));
  handler_.executable = "relative/kestrin";
  EXPECT_FALSE(handler_.register_schemes({"kestrin"}));
  // The values are checked before anything is written: not even the folders have been made.
  EXPECT_FALSE(std::filesystem::exists(root_));
  // A name with a line break stays one value.
  handler_.executable = "/opt/kestrin";
  // The line break is written as a backslash and an n, so the rest of the name can't start a new
  // line in the entry.
  handler_.name = "Kes\ntrin";
  auto text = platform::scheme_handler_entry_text(handler_, {"kestrin"});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Name=Kes\\ntrin\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
