/*
 * Sends calls to the desktop commands as a page would and checks the answers, the saved settings
 * and the effects on fakes. The fixture wraps a call in an Invoke whose responder writes into a
 * shared Answer, rebuilds the command table from the bodies the test has set, and passes the call
 * to invoke_handler. A test therefore sets its bodies and environment before it calls. Settings,
 * counters and logs carry over between the calls of one test. Blocking work is queued rather than
 * run, so the test decides when it happens. The table, the dispatcher and the real capture_start
 * are tested outside the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "capture/commands.h"
#include "capture/session.h"
#include "fake_shell.h"
#include "hook/ptt.h"
#include "toast/commands.h"
#include "updater/upd.h"

namespace kestrin {
namespace {

// Stands in for the desktop's autostart entry. A test sets the two fail flags between calls to
// choose which half of the interface breaks.
class FakeAutostart : public platform::Autostart {
 public:
  Result<bool> is_enabled() const override {
    // The error is returned before enabled is read, so a test can set enabled to true and still
    // expect desktop_info to report false.
    if (query_fails) return make_error("no autostart folder");
    return enabled;
  }
  Result<void> enable() const override { return change(true); }
  Result<void> disable() const override { return change(false); }

  // Mutable because enable() and disable() are const overrides, yet both must be able to change
  // the state through change().
  mutable bool enabled = false;
  mutable int changes = 0;
  bool query_fails = false;
  bool change_fails = false;

 private:
  Result<void> change(bool on) const {
    // Counted before the failure check, so changes is the number of attempts, refused ones
    // included. On failure enabled keeps its old value.
    ++changes;
    if (change_fails) return make_error("Could not write the autostart entry.");
    enabled = on;
    return {};
  }
};

class FakeNotifications : public shell::Notifications {
 public:
  Result<void> show(const shell::Notification& notification) override {
    // Noted before the failure check, so a refused notification is still listed in shown.
    shown.push_back(notification.title + "|" + notification.body);
    if (fails) return make_error("no notification service");
    return {};
  }
  Result<bool> do_not_disturb() override { return false; }
  std::vector<std::string> shown;
  bool fails = false;
};

// ok stays empty until the responder runs, which separates an unanswered call from a rejected one.
// A second answer would overwrite ok and payload, so only count gives it away.
struct Answer {
  std::optional<bool> ok;
  std::string payload;
  int count = 0;
};

// A call named name with args, as the shell makes it, whose answers are noted in answer.
shell::Invoke noted_call(const std::string& name, const std::string& args,
                         std::shared_ptr<Answer> answer) {
  // The lambda holds its own share of the Answer. An answer that comes late, from a queued task or
  // a dropped call, still has a live object to write to after the fixture has moved on to the next
  // call.
  auto responder = std::make_shared<shell::Responder>([answer](bool ok, std::string payload) {
    answer->ok = ok;
    answer->payload = std::move(payload);
    ++answer->count;
  });
  auto invoke = shell::make_invoke(name, args, "main", std::move(responder), nullptr);
  // args must be text that make_invoke accepts, because the move below takes the value out of the
  // result in either case.
  EXPECT_TRUE(invoke) << invoke.error();
  return std::move(*invoke);
}

// The table as the program fills it, without bodies for the popups and keys.
shell::CommandTable program_table(const CommandEnv& env, capture::CaptureState& capture) {
  shell::CommandTable table;
  add_desktop_commands(table, env);
  capture::add_capture_commands(table, capture);
  // The empty routes here and the null body for the keys still add the commands under their names,
  // which is what the tests that compare names and threads need.
  toast::add_popup_commands(table, {});
  hook::add_key_commands(table, nullptr);
  return table;
}

TEST(CommandTable, EachCommandRunsOnItsThreadAndANameIsTakenOnce) {
  const CommandEnv env;
  capture::CaptureState capture_state;
  const shell::CommandTable table = program_table(env, capture_state);
  for (const auto& name : table.names()) {
    // These four belong on the blocking thread. capture_key is left out on purpose: it is expected
    // on the main thread like the remaining commands.
    const bool blocking = name == "capture_sources" || name == "capture_thumbs" ||
                          name == "capture_start" || name == "capture_stop";
    EXPECT_EQ(table.find(name)->thread,
              blocking ? shell::CommandThread::kBlockingTask : shell::CommandThread::kMain)
        << name;
  }
  shell::CommandTable again = program_table(env, capture_state);
  // The refused entry differs from the stored one in both thread and handler, so the two checks
  // below would show a partial overwrite as well as a full one.
  EXPECT_FALSE(again.add({"notify", shell::CommandThread::kBlockingTask, nullptr}));
  EXPECT_EQ(again.find("notify")->thread, shell::CommandThread::kMain);
  EXPECT_NE(again.find("notify")->handler, nullptr);
  EXPECT_EQ(again.find("notif"), nullptr);
}

// Owns all that the environment points to, with a settings folder of its own, so a test can look
// at the state and the file after a call.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // settings file. The folder is removed before it is made in case an earlier run ended without
    // TearDown.
    folder_ = std::filesystem::temp_directory_path() /
              ("kestrin-commands-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // env_ gets plain addresses of fixture members. They are declared before env_ and so are
    // destroyed after it.
    env_.state = &state_;
    env_.upd = &upd_;
    env_.version = "0.4.1";
    env_.app_data_dir = folder_;
    env_.autostart = &autostart_;
    env_.notifications = &notifications_;
    env_.set_main_fullscreen = [this](bool on) { fullscreen_.push_back(on); };
    env_.trim_webview_memory = [this] { ++trims_; };
    // Only stores the task; returning true tells the caller that it was accepted. A test runs it
    // by calling the entry in tasks_.
    env_.spawn_blocking = [this](std::function<void()> task) {
      tasks_.push_back(std::move(task));
      return true;
    };
  }

  // The program's table over env_ and the bodies the test gives: the capture commands as
  // capture adds them (names and threads), with the test's bodies.
  shell::CommandTable table() {
    shell::CommandTable table;
    add_desktop_commands(table, env_);
    // The bodies are copied out of routes_ here, so a body changed after the table is built takes
    // effect with the next call().
    toast::add_popup_commands(table, {routes_.toast_push, routes_.toast_list, routes_.toast_click,
                                      routes_.toast_close, routes_.toast_hover});
    hook::add_key_commands(table, routes_.set_keys);
    // Names are added even when their body is null. That is how a test gets a command that exists
    // but has nothing behind it.
    for (const auto& [name, body] : routes_.capture) {
      table.add({name,
                 name == "capture_key" ? shell::CommandThread::kMain
                                       : shell::CommandThread::kBlockingTask,
                 body});
    }
    return table;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Dispatches name with args; false when the dispatcher left the call.
  bool call(const std::string& name, const std::string& args = "{}") {
    // A new Answer for each call starts count at 0 and keeps a late answer to the previous call
    // out of this one.
    answer_ = std::make_shared<Answer>();
    // Kept, so that a call left unanswered stays so (a dropped call rejects itself).
    last_call_ = noted_call(name, args, answer_);
    // Taken from routes_ again on each call, before the table is filled from env_, so a test can
    // swap the body between two calls.
    env_.apply_ptt = routes_.apply_ptt;
    table_ = table();
    // Points at the member, not at a local table, so that the table is still there after call()
    // returns, when a queued task may run.
    env_.commands = &table_;
    return invoke_handler(env_, *last_call_);
  }
  // Returns the payload as JSON text: a string result keeps its quotes, so shown comes back as
  // "shown" with them, and an empty result as null. The count check fails for a missing answer as
  // well as for a double one.
  std::string resolved() {
    EXPECT_EQ(answer_->count, 1);
    EXPECT_EQ(answer_->ok, true) << answer_->payload;
    return answer_->payload;
  }
  // Unlike a resolved payload, the error comes back as bare text without JSON quotes, so tests
  // compare it directly.
  std::string rejected() {
    EXPECT_EQ(answer_->count, 1);
    EXPECT_EQ(answer_->ok, false) << answer_->payload;
    return answer_->payload;
  }
  // Returns a copy, so a test can keep it and compare it with the settings after later calls.
  Settings settings() { return *state_.settings.lock(); }
  // Reads the bytes unchanged, for comparing two states of the file. A missing file reads as an
  // empty string.
  static std::string test_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Tells whether a call saved anything only if the test removed the file beforehand, since an
  // earlier save leaves it in place.
  bool settings_file_written() {
    return std::filesystem::exists(folder_ / std::string(kSettingsFileName));
  }

  std::filesystem::path folder_;
  // The second value tells whether the hooks work: with false desktop_info reports the method
  // "hotkey", with true "hook".
  State state_{Settings{}, false};
  Upd upd_;
  FakeAutostart autostart_;
  FakeNotifications notifications_;
  // The bodies the other subsystems give the commands.
  struct {
    std::function<Result<void>()> apply_ptt;
    hook::SetKeysBody set_keys;
    std::function<Result<std::string>(const toast::Item& item)> toast_push;
    std::function<Result<std::string>()> toast_list;
    std::function<Result<void>(const std::string& tag)> toast_click;
    std::function<Result<void>(const std::string& tag)> toast_close;
    std::function<Result<void>(bool on)> toast_hover;
    // The five names are present from the start with null bodies, so the table lists them and a
    // call to one is rejected as not available until a test sets its body.
    std::map<std::string, std::function<void(shell::Invoke)>> capture{
        {"capture_key", nullptr},  {"capture_sources", nullptr}, {"capture_start", nullptr},
        {"capture_stop", nullptr}, {"capture_thumbs", nullptr},
    };
  } routes_;
  shell::CommandTable table_;
  CommandEnv env_;
  std::vector<bool> fullscreen_;
  int trims_ = 0;
  // Holds the blocking tasks in the order they were handed over; nothing runs them but the test.
  std::vector<std::function<void()>> tasks_;
  std::shared_ptr<Answer> answer_;
  std::optional<shell::Invoke> last_call_;
};

TEST_F(CommandsTest, OnlyTheEighteenNamesExactlyAreHandled) {
  capture::CaptureState capture_state;
  const std::vector<std::string> names = program_table(env_, capture_state).names();
  // A command added to the program or removed from it must change this number.
  ASSERT_EQ(names.size(), 18u);
  // Ties the fixture's hand-built table to the program's. If the names differed, the tests below
  // would exercise another set of commands than the one the program offers.
  EXPECT_EQ(table().names(), names);
  for (const auto& name : names) {
    // Many of these calls lack required arguments and are rejected. What matters is that they are
    // handled and answered exactly once, also for blocking commands without a body, since no
    // queued task is run here.
    EXPECT_TRUE(call(std::string(name))) << name;
    EXPECT_EQ(answer_->count, 1) << name << " must be answered once";
  }
  // Other case, a trailing space, prefixes, a shortened, an empty and a lengthened name: a lookup
  // that trims, folds case or matches part of a name would accept one of them.
  for (const char* name : {"Desktop_info", "DESKTOP_INFO", "desktop_info ", "plugin:desktop_info",
                           "app|desktop_info", "desktop", "", "desktop_infos"}) {
    EXPECT_FALSE(call(name)) << name;
    EXPECT_EQ(answer_->count, 0) << name << " must be left untouched";
  }
}

TEST_F(CommandsTest, DesktopInfoKeysInOrderAndMethodFollowsTheHooks) {
  ASSERT_TRUE(state_.settings.lock()->pttEnabled == false);
  state_.settings.lock()->pttEnabled = true;
  ASSERT_TRUE(call("desktop_info"));
  // pttEnabled does not make the method "hook" while the hooks failed.
  EXPECT_EQ(resolved(),
            R"({"version":"0.4.1","platform":"linux","closeToTray":true,"autostart":false,)"
            R"("pttEnabled":true,"pttKey":"Backquote","pttMethod":"hotkey"})");
  autostart_.enabled = true;
  autostart_.query_fails = true;  // an error counts as off
  ASSERT_TRUE(call("desktop_info"));
  EXPECT_NE(resolved().find(R"("autostart":false)"), std::string::npos);

  // A local State replaces the fixture's for the last call. env_ must not serve another call after
  // this body ends; TearDown only removes the folder.
  State hooked(Settings{}, true);
  env_.state = &hooked;
  ASSERT_TRUE(call("desktop_info"));
  EXPECT_NE(resolved().find(R"("pttMethod":"hook")"), std::string::npos);
}

TEST_F(CommandsTest, DesktopSetChangesOnlyWhatIsGiven) {
  struct Case {
    const char* args;
    bool rejected;
    std::optional<bool> close_to_tray;  // the saved value, none: nothing written
    // Counts attempts, so a null autostart must leave it at 0 rather than switch autostart off.
    int autostart_changes;
  };
  // In an object a field may be missing or null, which means unchanged, and unknown keys are
  // ignored. An array goes by position and needs both places: [false,null] sets closeToTray alone,
  // while [false] is rejected. A repeated key is rejected instead of letting the last one win.
  // Autostart on its own does not write the settings file.
  const Case cases[] = {
      {R"({"args":{}})", false, std::nullopt, 0},
      {R"({"args":{"closeToTray":null,"other":1}})", false, std::nullopt, 0},
      {R"({"args":[false,null]})", false, false, 0},
      {R"({"args":{"autostart":true}})", false, std::nullopt, 1},
      {R"({"args":{"closeToTray":false,"closeToTray":true}})", true, std::nullopt, 0},
      {R"({"args":[false]})", true, std::nullopt, 0},
      {R"({"args":"yes"})", true, std::nullopt, 0},
      {R"({})", true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Puts the file, the setting and the counter back, so that a case can't pass on what the one
    // before it left behind.
    std::filesystem::remove(folder_ / std::string(kSettingsFileName));
    state_.settings.lock()->closeToTray = true;
    autostart_.changes = 0;
    ASSERT_TRUE(call("desktop_set", c.args));
    if (c.rejected) {
      EXPECT_NE(rejected().find("`args` for command `desktop_set`"), std::string::npos);
    } else {
      EXPECT_NE(resolved().find("\"platform\":\"linux\""), std::string::npos);
    }
    EXPECT_EQ(settings_file_written(), c.close_to_tray.has_value());
    // Without a saved value the setting must still be the true set above; for [false,null] it must
    // be false.
    EXPECT_EQ(settings().closeToTray, c.close_to_tray.value_or(true));
    EXPECT_EQ(autostart_.changes, c.autostart_changes);
  }
}

// closeToTray is saved before autostart is tried, and the failure doesn't take it back: the call
// is rejected, yet the setting and the file have changed.
TEST_F(CommandsTest, DesktopSetWhoseAutostartFailsKeepsTheSavedCloseToTray) {
  autostart_.change_fails = true;
  ASSERT_TRUE(call("desktop_set", R"({"args":{"closeToTray":false,"autostart":true}})"));
  EXPECT_EQ(rejected(), "Could not write the autostart entry.");
  EXPECT_FALSE(settings().closeToTray);
  EXPECT_TRUE(settings_file_written());
}

TEST_F(CommandsTest, SetPttStoresAndAppliesTheKey) {
  int applied = 0;
  routes_.apply_ptt = [&]() -> Result<void> {
    ++applied;
    return {};
  };
  ASSERT_TRUE(call("set_ptt", R"({"enabled":true,"code":"KeyV"})"));
  EXPECT_NE(resolved().find(R"("pttEnabled":true,"pttKey":"KeyV")"), std::string::npos);
  // An empty code keeps the key, still stores enabled and writes the file.
  std::filesystem::remove(folder_ / std::string(kSettingsFileName));
  ASSERT_TRUE(call("set_ptt", R"({"enabled":false,"code":""})"));
  EXPECT_NE(resolved().find(R"("pttEnabled":false,"pttKey":"KeyV")"), std::string::npos);
  EXPECT_TRUE(settings_file_written());
  // The call with the empty code applied the settings too, since enabled had changed.
  EXPECT_EQ(applied, 2);

  routes_.apply_ptt = [] { return Result<void>(make_error("ptt: the key is taken")); };
  ASSERT_TRUE(call("set_ptt", R"({"enabled":true,"code":"KeyB"})"));
  EXPECT_EQ(rejected(), "ptt: the key is taken");
  EXPECT_EQ(settings().pttKey, "KeyB");  // saved before the failure

  // The missing argument is found before anything is stored, so the key stays KeyB and does not
  // become KeyC.
  ASSERT_TRUE(call("set_ptt", R"({"code":"KeyC"})"));
  EXPECT_EQ(rejected(),
            "invalid args `enabled` for command `set_ptt`: missing required key `enabled`");
  EXPECT_EQ(settings().pttKey, "KeyB");
}

// Key codes from the page are KeyboardEvent.code names: short and printable ASCII.
TEST_F(CommandsTest, KeyCodesFromThePageAreShortPrintableAscii) {
  routes_.apply_ptt = [] { return Result<void>(); };
  int set_keys_calls = 0;
  // Counts the calls that got past the argument checks; the refused codes below must not raise it.
  routes_.set_keys = [&](const std::string&, const std::string&) -> Result<bool> {
    ++set_keys_calls;
    return true;
  };
  ASSERT_TRUE(call("set_ptt", R"({"enabled":true,"code":"KeyV"})"));
  resolved();
  const Settings saved = settings();
  const std::string saved_file = test_read(folder_ / std::string(kSettingsFileName));

  // Writes the text as a JSON string, so that quotes, line breaks and zero bytes reach the check
  // of the code instead of breaking the JSON around it.
  auto quoted = [](const std::string& text) {
    std::string out;
    json::append_string(out, text);
    return out;
  };
  // 64 characters is the longest code accepted; the refused list has the same text with one more,
  // 65.
  const std::string longest(64, 'K');
  // The last one holds the space and the tilde, the two ends of printable ASCII, and the quote and
  // backslash that JSON has to escape.
  const std::string accepted[] = {longest, "Mouse4", "~ !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}"};
  for (const std::string& code : accepted) {
    ASSERT_TRUE(
        call("set_keys", "{\"mute\":" + quoted(code) + ",\"deafen\":" + quoted(code) + "}"));
    EXPECT_EQ(resolved(), "true") << code;
  }
  ASSERT_TRUE(call("set_ptt", "{\"enabled\":true,\"code\":" + quoted(longest) + "}"));
  resolved();
  EXPECT_EQ(settings().pttKey, longest);
  // Puts KeyV back, so that the state matches the copy in saved before the refused codes are
  // tried.
  ASSERT_TRUE(call("set_ptt", R"({"enabled":true,"code":"KeyV"})"));
  resolved();
  const int set_keys_before = set_keys_calls;

  // Far too long, one too long, a letter outside ASCII, a line break, the DEL character just above
  // the tilde, and a zero byte. The last needs its length of 5 given, or the string would end at
  // the zero and be the valid "Key".
  const std::string refused[] = {
      std::string(1'100'000, 'K'), longest + "K", "Key\xC3\xA9", "Key\nA", "Key\x7F",
      std::string("Key\0A", 5)};
  for (const std::string& code : refused) {
    SCOPED_TRACE(code.substr(0, 8));
    // enabled is false here but true in the saved settings, so storing it before the code is
    // checked would show in the comparison at the end.
    ASSERT_TRUE(call("set_ptt", "{\"enabled\":false,\"code\":" + quoted(code) + "}"));
    EXPECT_TRUE(rejected().starts_with("invalid args `code` for command `set_ptt`: "));
    // An empty deafen is valid, so only mute can be at fault; in the next call it is the other way
    // round.
    ASSERT_TRUE(call("set_keys", "{\"mute\":" + quoted(code) + ",\"deafen\":\"\"}"));
    EXPECT_TRUE(rejected().starts_with("invalid args `mute` for command `set_keys`: "));
    ASSERT_TRUE(call("set_keys", "{\"mute\":\"KeyM\",\"deafen\":" + quoted(code) + "}"));
    EXPECT_TRUE(rejected().starts_with("invalid args `deafen` for command `set_keys`: "));
  }
  EXPECT_EQ(set_keys_calls, set_keys_before);
  // Nothing changed, live or on disk, and a restart reads the same settings.
  EXPECT_EQ(settings(), saved);
  // Compares bytes, so even a rewrite with another layout would be noticed.
  EXPECT_EQ(test_read(folder_ / std::string(kSettingsFileName)), saved_file);
  EXPECT_EQ(load_settings(folder_), saved);
}

TEST_F(CommandsTest, SetInCallTrimsOnceWhenACallEnds) {
  // The number is the total of trims after the step. Only the change from on to off counts: the
  // first off comes without a call, the second on changes nothing, the fourth step trims, and a
  // repeated off doesn't trim again.
  const std::pair<const char*, int> steps[] = {
      {R"({"on":false})", 0}, {R"({"on":true})", 0},  {R"({"on":true})", 0},
      {R"({"on":false})", 1}, {R"({"on":false})", 1},
  };
  for (const auto& [args, trims] : steps) {
    ASSERT_TRUE(call("set_in_call", args));
    EXPECT_EQ(resolved(), "null");
    EXPECT_EQ(trims_, trims) << args;
  }
  EXPECT_FALSE(upd_.in_call.load());
  // The number 1 is not taken for true; the argument has to be a JSON boolean.
  ASSERT_TRUE(call("set_in_call", R"({"on":1})"));
  EXPECT_NE(rejected().find("`on` for command `set_in_call`"), std::string::npos);
}

TEST_F(CommandsTest, FullscreenNotifyAndTrim) {
  env_.set_main_fullscreen = nullptr;  // no main window yet
  ASSERT_TRUE(call("set_fullscreen", R"({"on":true})"));
  EXPECT_EQ(resolved(), "null");
  env_.set_main_fullscreen = [this](bool on) { fullscreen_.push_back(on); };
  ASSERT_TRUE(call("set_fullscreen", R"({"on":false})"));
  EXPECT_EQ(fullscreen_, std::vector<bool>{false});

  ASSERT_TRUE(call("notify", R"({"title":"Kestrin","body":"hello"})"));
  EXPECT_EQ(resolved(), "null");
  notifications_.fails = true;
  ASSERT_TRUE(call("notify", R"({"title":"Kestrin","body":"again"})"));
  EXPECT_EQ(rejected(), "no notification service");
  ASSERT_TRUE(call("notify", R"({"title":"Kestrin"})"));
  EXPECT_NE(rejected().find("`body` for command `notify`"), std::string::npos);
  // The refused "again" is listed because the fake notes it before failing. The call without a
  // body never got as far as the notification service.
  EXPECT_EQ(notifications_.shown, (std::vector<std::string>{"Kestrin|hello", "Kestrin|again"}));

  ASSERT_TRUE(call("trim_memory"));
  EXPECT_EQ(resolved(), "null");
  EXPECT_EQ(trims_, 1);
}

TEST_F(CommandsTest, RoutedCommandsReadTheirArgumentsAndSayWhenAbsent) {
  ASSERT_TRUE(call("toast_push", R"({"item":{"tag":"a","title":"","body":"","avatar":"",)"
                                 R"("color":"","ttl":2}})"));
  EXPECT_EQ(rejected(), "`toast_push` is not available in this build of Kestrin");
  // The missing body is reported even though args and onData are missing too. The answer comes at
  // once, without a task being queued.
  ASSERT_TRUE(call("capture_start", R"({})"));
  EXPECT_EQ(rejected(), "`capture_start` is not available in this build of Kestrin");
  EXPECT_TRUE(tasks_.empty());

  std::string pushed;
  routes_.toast_push = [&](const toast::Item& item) -> Result<std::string> {
    pushed = item.tag;
    return std::string("shown");
  };
  ASSERT_TRUE(call("toast_push", R"({"item":{"tag":"a","title":"","body":"","avatar":"",)"
                                 R"("color":"","ttl":2}})"));
  EXPECT_EQ(resolved(), "\"shown\"");
  EXPECT_EQ(pushed, "a");
  // Only tag is given, and the whole item is refused, not filled up with defaults.
  ASSERT_TRUE(call("toast_push", R"({"item":{"tag":"a"}})"));
  EXPECT_NE(rejected().find("`item` for command `toast_push`"), std::string::npos);

  // Answers true only if the mute code arrives first, so swapped arguments would turn the result
  // into false.
  routes_.set_keys = [](const std::string& mute, const std::string&) -> Result<bool> {
    return mute == "KeyM";
  };
  ASSERT_TRUE(call("set_keys", R"({"mute":"KeyM","deafen":""})"));
  EXPECT_EQ(resolved(), "true");

  // Task commands run on the runtime and answer from there.
  routes_.capture["capture_sources"] = [](shell::Invoke task_call) { task_call.resolve("[]"); };
  ASSERT_TRUE(call("capture_sources"));
  // Dispatching a blocking command only queues it; the answer exists once the task has been run
  // below.
  EXPECT_EQ(answer_->count, 0);
  ASSERT_EQ(tasks_.size(), 1u);
  tasks_.front()();
  EXPECT_EQ(resolved(), "[]");
  // A runtime that refuses the task: still answered once.
  env_.spawn_blocking = [](std::function<void()>) { return false; };
  ASSERT_TRUE(call("capture_sources"));
  EXPECT_NE(rejected().find("shutting down"), std::string::npos);
}

TEST_F(CommandsTest, CommandsOverARecordNotRegisteredSaySoAndChangeNothing) {
  env_.state = nullptr;
  env_.upd = nullptr;
  // The arguments are valid throughout, so the unregistered record is the one reason left for a
  // rejection.
  const std::pair<const char*, const char*> calls[] = {
      {"desktop_info", "{}"},
      {"desktop_set", R"({"args":{"closeToTray":false}})"},
      {"set_ptt", R"({"enabled":true,"code":"KeyV"})"},
      {"set_in_call", R"({"on":true})"},
  };
  for (const auto& [name, args] : calls) {
    ASSERT_TRUE(call(name, args));
    EXPECT_EQ(rejected(), "`" + std::string(name) + "` is not available in this build of Kestrin");
  }
  EXPECT_FALSE(settings_file_written());
  EXPECT_EQ(autostart_.changes, 0);
}

// A call through the program's dispatcher, as the shell makes it; the answer as it stood
// when the dispatcher returned.
struct DispatchedCall {
  bool handled = false;
  Answer answer;
};
DispatchedCall dispatch(const CommandDispatcher& dispatcher, shell::App& app,
                        const std::string& name, const std::string& args = "{}") {
  auto answer = std::make_shared<Answer>();
  shell::Invoke invoke = noted_call(name, args, answer);
  invoke.app = &app;
  const bool handled = dispatcher.dispatch(invoke);
  // The Answer is copied while invoke is still alive. Destroying an unanswered call rejects it,
  // which would turn a count of 0 into 1.
  return {handled, *answer};
}

// The dispatcher the start-up hands the shell: it leaves calls to the shell until the
// commands are installed, then serves every call from the one environment built then.
TEST(CommandDispatcher, LeavesCallsUntilInstalledThenNeverRebuildsItsEnvironment) {
  testing::FakeAppWithMainWindow app;
  // Both records must be managed before install_commands, because the environment is built then
  // and not looked up again.
  app.managed().manage(std::make_unique<State>(Settings{}, false));
  app.managed().manage(std::make_unique<Upd>());
  CommandDispatcher dispatcher;
  const DispatchedCall early = dispatch(dispatcher, app, "desktop_info");
  EXPECT_FALSE(early.handled);
  EXPECT_EQ(early.answer.count, 0) << "the shell answers it as not found";

  install_commands(app, dispatcher);
  // The baseline for the check after the loop. That it is above 0 shows that the counter does
  // notice the environment being built.
  const int reads_at_install = app.context_reads;
  EXPECT_GT(reads_at_install, 0);
  for (int round = 0; round < 3; ++round) {
    const std::pair<const char*, const char*> calls[] = {
        {"desktop_info", "{}"},
        {"set_in_call", R"({"on":true})"},
        {"set_fullscreen", R"({"on":true})"},
        {"capture_key", "{}"},
    };
    for (const auto& [name, args] : calls) {
      const DispatchedCall answered = dispatch(dispatcher, app, name, args);
      EXPECT_TRUE(answered.handled) << name;
      EXPECT_EQ(answered.answer.count, 1) << name;
      EXPECT_EQ(answered.answer.ok, true) << name << ": " << answered.answer.payload;
    }
  }
  EXPECT_EQ(app.context_reads, reads_at_install) << "a call built the environment again";
  EXPECT_TRUE(app.managed().state<Upd>().in_call.load());
  // One entry for each round: set_fullscreen is called three times and must reach the window each
  // time.
  EXPECT_EQ(app.take_log(), testing::Log(3, "fullscreen on"));
  // Installing the commands does not make the dispatcher claim unknown names; those still go back
  // to the shell.
  EXPECT_FALSE(dispatch(dispatcher, app, "desktop_infos").handled);
}

// The real capture_start names a bad page channel once, as every invalid argument is named.
TEST(CaptureCommandsTest, CaptureStartNamesABadPageChannelOnce) {
  shell::CommandTable table;
  capture::CaptureState capture_state;
  capture::add_capture_commands(table, capture_state);
  const shell::Command* start = table.find("capture_start");
  ASSERT_TRUE(start && start->handler);
  struct {
    // Starts as true, so that a call that is never answered fails the check below.
    bool ok = true;
    std::string payload;
  } answer;
  auto responder = std::make_shared<shell::Responder>([&answer](bool ok, std::string payload) {
    answer.ok = ok;
    answer.payload = std::move(payload);
  });
  // args is complete and valid, which leaves onData, a map where a channel is expected, as the
  // only thing to refuse.
  auto call = shell::make_invoke(
      "capture_start",
      R"({"args":{"id":"42","tierH":720,"fps":30,"bitrate":2500000,"audio":false},)"
      R"("onData":{"x":1}})",
      "main", std::move(responder), nullptr);
  ASSERT_TRUE(call) << call.error();
  // Runs the handler directly on the test's thread, without the queue, so the answer is there when
  // it returns.
  start->handler(std::move(*call));
  EXPECT_FALSE(answer.ok);
  // Compares the whole text: a search for a part of it would miss the prefix being put on twice.
  EXPECT_EQ(answer.payload,
            "invalid args `onData` for command `capture_start`: invalid type: map, expected a "
            "page channel");
}

}  // namespace
}  // namespace kestrin
