/*
 * Filters desktop-wide key and button events down to the configured ones and turns them into
 * script events in the main window's page. On the hook thread, deliver_input_event hands each
 * event to the keyboard or mouse procedure, which compares it with the shared atomics and posts a
 * HookMsg. A dispatcher thread takes the messages off the channel in order and evaluates a script
 * for each. The sender must be in place before the hook thread starts, since messages without one
 * are dropped; the dispatcher can start later, because the queue holds what arrives meanwhile.
 */
#include "hook/hook.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/fatal.h"
#include "base/first_report.h"
#include "base/log.h"
#include "base/thread.h"
#include "hook/keys.h"
#include "shell/app.h"

namespace kestrin::hook {

// The mutex guards the queue and both flags. Once senders_gone is set, receive ends when the queue
// is drained; receiver_gone makes send refuse, so the queue can't grow with nobody reading it.
struct HookChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<HookMsg> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// Copies of a Sender share one tie, so this destructor runs when the last copy goes. The flag is
// set under the mutex because a receiver between its test and its wait would otherwise miss the
// wake-up.
struct HookSenderTie {
  std::shared_ptr<HookChannelState> state;
  ~HookSenderTie() {
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->arrived.notify_one();
  }
};

namespace {

constexpr std::size_t kHookThreadStack = 2 * 1024 * 1024;

// The hook thread's view: the main window from the start-up's source, the window in front from
// the watches, and the hooks' channel.
class DesktopHookHost final : public HookHost {
 public:
  DesktopHookHost(platform::InputHooks& hooks, std::function<std::uint64_t()> main_window,
                  std::function<void(const HookMsg&)> send)
      : hooks_(hooks), main_window_(std::move(main_window)), send_(std::move(send)) {}
  // Without a source function the handle is 0, which main_window_in_front takes as not in front,
  // so presses are still sent.
  std::uint64_t main_window() const override { return main_window_ ? main_window_() : 0; }
  std::uint64_t foreground_window() override { return hooks_.foreground_window(); }
  void send(const HookMsg& message) override { send_(message); }

 private:
  platform::InputHooks& hooks_;
  std::function<std::uint64_t()> main_window_;
  std::function<void(const HookMsg&)> send_;
};

// The test against 0 keeps an unknown main window from matching a foreground handle that is 0 as
// well, which would silence the press.
bool main_window_in_front(HookHost& host) {
  const std::uint64_t main_window = host.main_window();
  return main_window != 0 && main_window == host.foreground_window();
}

bool is_key_down(std::uint32_t message) {
  return message == kWmKeyDown || message == kWmSysKeyDown;
}
bool is_key_up(std::uint32_t message) { return message == kWmKeyUp || message == kWmSysKeyUp; }

// The button code a mouse message carries, and whether it went down; code 0 for none.
std::pair<std::uint32_t, bool> button_of(std::uint32_t message, std::uint32_t mouse_data) {
  switch (message) {
    case kWmMButtonDown:
      return {kMiddleButton, true};
    case kWmMButtonUp:
      return {kMiddleButton, false};
    case kWmXButtonDown:
    case kWmXButtonUp: {
      const std::uint32_t high_word = mouse_data >> 16;
      const bool down = message == kWmXButtonDown;
      if (high_word == kXButton1) return {kFirstSideButton, down};
      if (high_word == kXButton2) return {kSecondSideButton, down};
      return {0, false};
    }
    // Left and right buttons end here with code 0, so mouse_hook_proc drops them.
    default:
      return {0, false};
  }
}

}  // namespace

bool HookChannel::Sender::send(const HookMsg& message) const {
  HookChannelState& state = *tie_->state;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return false;
    state.queue.push_back(message);
  }
  state.arrived.notify_one();
  return true;
}

HookChannel::Receiver::~Receiver() {
  // A moved-from receiver has no state and must not close the channel; start() moves its receiver
  // on to the dispatcher thread.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::optional<HookMsg> HookChannel::Receiver::receive() {
  std::unique_lock lock(state_->mutex);
  // The predicate absorbs spurious wake-ups. Messages still queued when the senders go are handed
  // out first, as the end is reported on an empty queue alone.
  state_->arrived.wait(lock, [&] { return !state_->queue.empty() || state_->senders_gone; });
  if (state_->queue.empty()) return std::nullopt;
  const HookMsg message = state_->queue.front();
  state_->queue.pop_front();
  return message;
}

std::pair<HookChannel::Sender, HookChannel::Receiver> HookChannel::create() {
  auto state = std::make_shared<HookChannelState>();
  Sender sender;
  sender.tie_ = std::make_shared<HookSenderTie>();
  sender.tie_->state = state;
  Receiver receiver;
  receiver.state_ = std::move(state);
  return {std::move(sender), std::move(receiver)};
}

// Sends one message per press and none on release. The exchange swallows auto-repeat: down, down,
// up gives a single message. A slot's key and its mouse button share the flag, so pressing one
// while the other is held sends nothing.
void slot_key_event(HookGlobals& globals, HookHost& host, std::size_t slot, bool down) {
  if (!down) {
    globals.slot_down[slot].store(false);
    return;
  }
  if (globals.slot_down[slot].exchange(true)) return;
  // The flag stays set: a key pressed over the main window stays silent until released.
  if (main_window_in_front(host)) return;
  host.send(HookMsg::key(slot));
}

void keyboard_hook_proc(HookGlobals& globals, HookHost& host, int code, std::uint32_t message,
                        std::uint32_t vk) {
  if (code != kHcAction) return;
  const bool down = is_key_down(message);
  const bool up = is_key_up(message);
  for (std::size_t slot = 0; slot < globals.slot_vk.size(); ++slot) {
    const std::uint32_t slot_vk = globals.slot_vk[slot].load();
    // 0 must not match: VkTable gives 0 for a key without a code, and an unset slot holds 0 too.
    // The loop runs on after a match, so a key set for both slots and push-to-talk acts for each.
    if (slot_vk == 0 || slot_vk != vk) continue;
    if (down) {
      slot_key_event(globals, host, slot, true);
    } else if (up) {
      globals.slot_down[slot].store(false);
    }
  }
  const std::uint32_t ptt_vk = globals.ptt_vk.load();
  if (ptt_vk == 0 || ptt_vk != vk) return;
  if (down) {
    if (globals.ptt_down.exchange(true)) return;  // auto-repeat
    if (main_window_in_front(host)) {
      // Unlike a slot's flag, this one is cleared again, so the release sends nothing and a
      // repeated key-down tests the foreground anew: a key still held after the main window loses
      // the front can then start push-to-talk.
      globals.ptt_down.store(false);
      return;
    }
    host.send(HookMsg::ptt(true));
  } else if (up) {
    // No foreground test on release: a press that was sent gets its release even if the main
    // window has come to the front since.
    if (globals.ptt_down.exchange(false)) host.send(HookMsg::ptt(false));
  }
}

void mouse_hook_proc(HookGlobals& globals, HookHost& host, int code, std::uint32_t message,
                     std::uint32_t mouse_data) {
  if (code != kHcAction) return;
  const auto [button, down] = button_of(message, mouse_data);
  // Unset slots and an unset ptt_mouse hold 0, so without this return a left click would match
  // them.
  if (button == 0) return;
  for (std::size_t slot = 0; slot < globals.slot_mouse.size(); ++slot) {
    if (globals.slot_mouse[slot].load() == button) slot_key_event(globals, host, slot, down);
  }
  // No foreground test for the button: it acts over the main window too.
  if (globals.ptt_mouse.load() != button) return;
  // The key and the button share ptt_down, so the first release ends the press: button down sends
  // true, key down nothing, key up sends false, button up nothing.
  if (down) {
    if (!globals.ptt_down.exchange(true)) host.send(HookMsg::ptt(true));
  } else if (globals.ptt_down.exchange(false)) {
    host.send(HookMsg::ptt(false));
  }
}

VkTable::VkTable() {
  for (std::uint32_t key = 0; key < vks_.size(); ++key) {
    vks_[key] = key_code_to_vk(platform::code_for_native_key(key)).value_or(0);
  }
}

std::uint32_t VkTable::vk(std::uint32_t native_key) const {
  // Numbers of 256 and above miss the table and are translated on each call.
  if (native_key < vks_.size()) return vks_[native_key];
  return key_code_to_vk(platform::code_for_native_key(native_key)).value_or(0);
}

void deliver_input_event(HookGlobals& globals, HookHost& host, const VkTable& vks,
                         const platform::InputEvent& event) {
  using Kind = platform::InputEvent::Kind;
  using platform::MouseButton;
  switch (event.kind) {
    case Kind::kKeyDown:
    case Kind::kKeyUp:
      keyboard_hook_proc(globals, host, kHcAction,
                         event.kind == Kind::kKeyDown ? kWmKeyDown : kWmKeyUp, vks.vk(event.key));
      return;
    case Kind::kButtonDown:
    case Kind::kButtonUp: {
      const bool down = event.kind == Kind::kButtonDown;
      switch (event.button) {
        case MouseButton::kLeft:
          mouse_hook_proc(globals, host, kHcAction, down ? kWmLButtonDown : kWmLButtonUp, 0);
          return;
        case MouseButton::kRight:
          mouse_hook_proc(globals, host, kHcAction, down ? kWmRButtonDown : kWmRButtonUp, 0);
          return;
        case MouseButton::kMiddle:
          mouse_hook_proc(globals, host, kHcAction, down ? kWmMButtonDown : kWmMButtonUp, 0);
          return;
        case MouseButton::kFirstSide:
        case MouseButton::kSecondSide: {
          // The number travels in the high word, where button_of reads it back: 2 << 16 is
          // 0x20000, and shifting right by 16 gives 2 again.
          const std::uint32_t number =
              event.button == MouseButton::kFirstSide ? kXButton1 : kXButton2;
          mouse_hook_proc(globals, host, kHcAction, down ? kWmXButtonDown : kWmXButtonUp,
                          number << 16);
          return;
        }
        case MouseButton::kOther:
          return;  // wheel steps and further buttons carry no code
      }
    }
  }
}

std::string ptt_script(bool down) {
  return std::string("window.dispatchEvent(new CustomEvent('kestrin-ptt',{detail:{down:") +
         (down ? "true" : "false") + "}}))";
}

std::string key_script(std::size_t slot) {
  // Any slot other than kMuteSlot yields "deafen".
  return std::string("window.dispatchEvent(new CustomEvent('kestrin-key',{detail:{what:'") +
         (slot == kMuteSlot ? "mute" : "deafen") + "'}}))";
}

namespace {

void evaluate_in_window(shell::App& app, std::string_view label, std::string script) {
  // The shared pointer keeps the window object alive during the call; without such a window the
  // message is lost.
  const std::shared_ptr<shell::Window> window = app.window(label);
  if (!window) return;
  ignore_failure(window->webview().evaluate_script(std::move(script)));
}

// Body of the "ptt-hook" thread: installs the watches, reports whether both are in place, and
// when at least one is, watches for the life of the process.
void hook_thread_main(FirstReport<bool> installed, HookGlobals& globals,
                      std::function<std::uint64_t()> main_window,
                      std::function<void(const HookMsg&)> send) {
  const std::unique_ptr<platform::InputHooks> hooks = platform::install_input_hooks();
  const bool keyboard = hooks && hooks->keyboard_installed();
  const bool mouse = hooks && hooks->mouse_installed();
  // Must come before run(), because start() waits for this report while run() goes on watching.
  installed.send(keyboard && mouse);
  if (!keyboard && !mouse) return;
  // With one watch only, hook_ok is false and the globals stay zero: it watches for nothing.
  DesktopHookHost host(*hooks, std::move(main_window), std::move(send));
  const VkTable vks;
  hooks->run(
      [&](const platform::InputEvent& event) { deliver_input_event(globals, host, vks, event); });
}

}  // namespace

void emit_ptt(shell::App& app, std::string_view label, bool down) {
  evaluate_in_window(app, label, ptt_script(down));
}

void dispatch_hook_msg(shell::App& app, std::string_view label, const HookMsg& message) {
  switch (message.kind) {
    case HookMsg::Kind::kPtt:
      emit_ptt(app, label, message.down);
      return;
    case HookMsg::Kind::kKey:
      evaluate_in_window(app, label, key_script(message.slot));
      return;
  }
}

void hook_dispatch_thread(shell::App& app, std::string_view label, HookChannel::Receiver receiver) {
  while (const std::optional<HookMsg> message = receiver.receive()) {
    dispatch_hook_msg(app, label, *message);
  }
}

void Hooks::Shared::send(const HookMsg& message) const {
  // Held while the channel takes its own mutex; set_sender never locks the channel under it, so
  // the two locks can't be taken in opposite orders.
  std::lock_guard lock(sender_mutex);
  if (!sender) return;
  ignore_failure(sender->send(message));  // a receiver that is gone drops it
}

bool Hooks::Shared::set_sender(HookChannel::Sender new_sender) {
  std::lock_guard lock(sender_mutex);
  if (sender) return false;
  sender.emplace(std::move(new_sender));
  return true;
}

Hooks::Hooks(MainWindowSource main_window)
    : shared_(std::make_shared<Shared>(std::move(main_window))) {}

void Hooks::emit_ptt(shell::App& app, bool down) const {
  // Qualified, as the member function of the same name hides the free one.
  hook::emit_ptt(app, shared_->main_window.label, down);
}

bool Hooks::start(shell::App& app) {
  auto [sender, receiver] = HookChannel::create();
  // Doubles as the once-only guard. The sender stays in place even when a later step fails, so a
  // second call returns false without starting another thread.
  if (!set_sender(std::move(sender))) return false;  // started before

  auto started = start_with_first_report<bool>(
      {"ptt-hook", kHookThreadStack}, std::nullopt,
      [shared = shared_](FirstReport<bool> installed) {
        hook_thread_main(std::move(installed), shared->globals, shared->main_window.native_handle,
                         [shared](const HookMsg& message) { shared->send(message); });
      });
  if (!started) return false;
  // Kept before the report is read, since with one watch in place the thread reports false and
  // still runs on.
  threads_.keep(std::move(started->thread));
  // None: the thread ended without reporting.
  if (!started->report.value_or(false)) return false;

  // Receiver is move-only; holding it through a shared pointer keeps the lambda below copyable.
  // The thread then moves it out, so the body can run just once.
  auto shared_receiver = std::make_shared<HookChannel::Receiver>(std::move(receiver));
  // app is captured by reference and must outlive the thread. The captured shared state owns the
  // sender, so the channel stays open while the dispatcher runs.
  auto dispatcher =
      Thread::start({"", kHookThreadStack}, [&app, shared = shared_, shared_receiver] {
        hook_dispatch_thread(app, shared->main_window.label, std::move(*shared_receiver));
      });
  if (!dispatcher) fatal("failed to spawn thread");
  threads_.keep(std::move(*dispatcher));
  return true;
}

}  // namespace kestrin::hook
