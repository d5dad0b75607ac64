// The update dialog on GTK, and the updater end to end: a build that checks a local HTTPS
// feed, verifies and installs its update over itself, and restarts as the new build.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../updater_test_support.h"
#include "fixture.h"
#include "shell/dialog.h"

namespace kestrin::shell {
namespace {

using namespace kestrin::testing;

GtkDialog* find_dialog(const char* title) {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data)) continue;
    const gchar* shown = gtk_window_get_title(GTK_WINDOW(item->data));
    if (shown && std::string(shown) == title && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_DIALOG(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

class UpdateDialog : public testing::ShellTest {
 protected:
  struct Answered {
    DialogAnswer answer;
    std::thread::id thread;
  };
  std::optional<Answered> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  DialogCallback record() {
    return [this](DialogAnswer answer) {
      std::lock_guard lock(mutex_);
      answered_ = Answered{std::move(answer), std::this_thread::get_id()};
    };
  }
  const MessageDialog kDialog{"Kestrin update", "A new version of Kestrin is ready (v0.5.0).",
                              "Restart now", "Later"};
  std::mutex mutex_;
  std::optional<Answered> answered_;
};

TEST_F(UpdateDialog, RestartNowAnswersOnTheDialogThread) {
  auto dialogs = make_gtk_dialogs(*app_);
  ASSERT_TRUE(dialogs);
  // Shown from a worker, as the reminder task does.
  std::optional<Result<void>> shown;
  std::thread worker([&] { shown = dialogs->show_message(kDialog, record()); });
  GtkDialog* dialog = nullptr;
  ASSERT_TRUE(run_until([&] { return (dialog = find_dialog("Kestrin update")) != nullptr; }));
  worker.join();
  ASSERT_TRUE(shown && shown->ok());

  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "A new version of Kestrin is ready (v0.5.0).");
  g_free(text);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(ok && cancel);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Restart now");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Later");

  gtk_button_clicked(GTK_BUTTON(ok));
  ASSERT_TRUE(run_until([&] { return answered().has_value(); }));
  EXPECT_EQ(answered()->answer, (DialogAnswer{DialogAnswer::Kind::kCustom, "Restart now"}));
  EXPECT_NE(answered()->thread, std::this_thread::get_id());
  EXPECT_EQ(find_dialog("Kestrin update"), nullptr);
}

TEST_F(UpdateDialog, ClosingTheDialogIsCancel) {
  auto dialogs = make_gtk_dialogs(*app_);
  ASSERT_TRUE(dialogs->show_message(kDialog, record()).ok());
  GtkDialog* dialog = find_dialog("Kestrin update");
  ASSERT_NE(dialog, nullptr);
  gtk_window_close(GTK_WINDOW(dialog));
  ASSERT_TRUE(run_until([&] { return answered().has_value(); }));
  EXPECT_EQ(answered()->answer.kind, DialogAnswer::Kind::kCancel);
  run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(find_dialog("Kestrin update"), nullptr);
}

// Runs program with args and extra environment entries to its end; its exit code.
int run_with_environment(std::vector<std::string> args, std::vector<std::string> environment) {
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  for (auto& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(UpdaterEndToEnd, InstalledUpdateRunsAfterTheRestart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/test starts one)";
  const fs::path folder = make_temp_folder("kestrin-update-e2e");
  const TestPki pki = TestPki::make(folder);
  fs::create_directories(folder / "site");
  HttpsServer server(folder / "site", pki.server_cert, pki.server_key);
  if (!pki.ok() || !server.ok()) GTEST_SKIP() << "needs openssl and python3";

  // The installed build: a copy of the probe. The new build: a script that notes its arguments.
  const fs::path installed = folder / "app" / "kestrin";
  fs::create_directories(installed.parent_path());
  fs::copy_file(KESTRIN_UPDATER_PROBE, installed);
  const std::string new_build = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$KESTRIN_UPDATE_MARKER\"\n";
  const MinisignKey key;
  write_text(folder / "site" / "kestrin", new_build);
  write_text(folder / "site" / "latest.json",
             feed_json("9.9.9", server.url("/kestrin"), key.sign_base64(new_build)));

  const fs::path marker = folder / "marker";
  const std::vector<std::string> args = {
      installed.string(), "--feed",   server.url("/latest.json"), "--ca",
      pki.ca.string(),    "--pubkey", key.pubkey_base64(),        "second argument"};
  const int exit_code =
      run_with_environment(args, {"XDG_CONFIG_HOME=" + (folder / "config").string(),
                                  "KESTRIN_UPDATE_MARKER=" + marker.string()});

  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(read_text(installed), new_build);
  std::string expected;
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(read_text(marker), expected) << "the new build did not run with the same arguments";
  const std::string log = read_text(folder / "config" / "com.kestrin.desktop.test" / "updater.log");
  EXPECT_NE(log.find(" found v9.9.9 (running v0.4.1), downloading\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" v9.9.9 downloaded and signature verified (" +
                     std::to_string(new_build.size()) + " bytes)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" installing v9.9.9\n"), std::string::npos) << log;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace kestrin::shell
