// The user's files when they are not plain files: FIFOs and devices in their place, and a
// mimeapps.list that is a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "app/settings.h"
#include "base/files.h"
#include "platform/linux/deep_link_xdg.h"
#include "platform/linux/xdg_autostart.h"
#include "shell/deep_link.h"
#include "shell/window_state.h"
#include "temp_folder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::TempFolder;
using test_support::write_all;

// Runs read, which must not wait on the FIFO at fifo. Should it hang, a writer opening the
// FIFO sets it free so that the test fails instead of hanging.
void expect_not_blocked(const fs::path& fifo, const std::function<void()>& read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the reader waited on the FIFO at " << fifo;
    do {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    } while (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
  }
  done.get();
}

class FifoInPlace : public ::testing::Test {
 protected:
  void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  TempFolder folder_;
};

TEST_F(FifoInPlace, EveryReaderOfAUserFileTreatsItAsAbsentOrBad) {
  const fs::path config = folder_.path() / "config";

  const fs::path settings_dir = config / "com.kestrin.desktop";
  const fs::path settings = settings_dir / kSettingsFileName;
  make_fifo(settings);
  expect_not_blocked(settings, [&] {
    EXPECT_EQ(load_settings(settings_dir), default_settings());
    EXPECT_FALSE(read_file(settings, 1 << 20));
  });

  shell::WindowStateStore windows({});
  const fs::path window_file = windows.file_path(settings_dir);
  make_fifo(window_file);
  expect_not_blocked(window_file, [&] { EXPECT_FALSE(windows.load(settings_dir)); });

  const platform::XdgAutostart autostart(
      {"com.kestrin.desktop", "Kestrin", "/usr/bin/kestrin", {"--minimized"}, config});
  make_fifo(autostart.entry_path());
  expect_not_blocked(autostart.entry_path(), [&] { EXPECT_FALSE(autostart.is_enabled()); });
  // Turning it on replaces what is there with the entry.
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled().value_or(false));

  platform::XdgSchemeHandler handler;
  handler.desktop_id = "com.kestrin.desktop-handler.desktop";
  handler.name = "Kestrin";
  handler.executable = "/usr/bin/kestrin";
  handler.applications_folder = folder_.path() / "data/applications";
  handler.mimeapps_list = config / "mimeapps.list";
  make_fifo(handler.mimeapps_list);
  expect_not_blocked(handler.mimeapps_list,
                     [&] { EXPECT_FALSE(handler.register_schemes({"kestrin"})); });
  // The list is someone else's: what is there stays.
  struct stat info {};
  ASSERT_EQ(::lstat(handler.mimeapps_list.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(DeviceInPlace, IsNotReadAsAFile) {
  // Endless, and readable: a reader that did not check would fill max_bytes and fail late.
  auto zero = read_file("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "open: not a regular file");
  EXPECT_FALSE(read_file("/", 1 << 20));
}

class LinkedMimeappsList : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_.desktop_id = "com.kestrin.desktop-handler.desktop";
    handler_.name = "Kestrin";
    handler_.executable = "/usr/bin/kestrin";
    handler_.applications_folder = folder_.path() / "data/applications";
    handler_.mimeapps_list = folder_.path() / "config/mimeapps.list";
    fs::create_directories(handler_.mimeapps_list.parent_path());
  }
  static constexpr std::string_view kBefore = "[Default Applications]\ntext/html=web.desktop;\n";
  static constexpr std::string_view kAfter =
      "[Default Applications]\ntext/html=web.desktop;\n"
      "x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n";
  TempFolder folder_;
  platform::XdgSchemeHandler handler_;
};

TEST_F(LinkedMimeappsList, StaysALinkAndItsTargetGetsTheLine) {
  // A dotfile manager's layout: a relative link to a link to the real file.
  const fs::path real = folder_.path() / "dotfiles/config/mimeapps.list";
  write_all(real, kBefore);
  fs::permissions(real, fs::perms(0640));
  fs::create_symlink("dotfiles/config/mimeapps.list", folder_.path() / "stow-link");
  fs::create_symlink("../stow-link", handler_.mimeapps_list);

  auto registered = handler_.register_schemes({"kestrin"});
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_TRUE(fs::is_symlink(handler_.mimeapps_list));
  EXPECT_EQ(fs::read_symlink(handler_.mimeapps_list), "../stow-link");
  EXPECT_EQ(read_all(real), kAfter);
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
  // The new file was made in the target's folder, and nothing was left beside either.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(handler_.mimeapps_list.parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(LinkedMimeappsList, ALinkToNoFileYetGetsItsTargetCreated) {
  const fs::path real = folder_.path() / "dotfiles/mimeapps.list";
  fs::create_directories(real.parent_path());
  fs::create_symlink(real, handler_.mimeapps_list);
  ASSERT_TRUE(handler_.register_schemes({"kestrin"}));
  EXPECT_TRUE(fs::is_symlink(handler_.mimeapps_list));
  EXPECT_EQ(read_all(real),
            "[Default Applications]\n"
            "x-scheme-handler/kestrin=com.kestrin.desktop-handler.desktop;\n");
}

TEST_F(LinkedMimeappsList, AListLeadingToAFolderOrALoopIsLeftAlone) {
  fs::create_directories(folder_.path() / "folder");
  fs::create_symlink(folder_.path() / "folder", handler_.mimeapps_list);
  EXPECT_FALSE(handler_.register_schemes({"kestrin"}));
  EXPECT_TRUE(fs::is_empty(folder_.path() / "folder"));

  fs::remove(handler_.mimeapps_list);
  fs::create_symlink("mimeapps.list", handler_.mimeapps_list);  // itself
  EXPECT_FALSE(handler_.register_schemes({"kestrin"}));
  EXPECT_TRUE(fs::is_symlink(handler_.mimeapps_list));
}

TEST_F(LinkedMimeappsList, TheProgramsOwnFilesAreStillReplaced) {
  // The program's own entry is replaced as a whole, never written through a link.
  const fs::path elsewhere = folder_.path() / "elsewhere.desktop";
  write_all(elsewhere, "not ours");
  const fs::path entry = handler_.applications_folder / handler_.desktop_id;
  fs::create_directories(entry.parent_path());
  fs::create_symlink(elsewhere, entry);
  ASSERT_TRUE(handler_.register_schemes({"kestrin"}));
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(read_all(elsewhere), "not ours");
}

}  // namespace
}  // namespace kestrin
