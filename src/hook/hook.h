#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/first_report.h"
#include "base/thread.h"
#include "platform/input_hook.h"

namespace kestrin::shell {
class App;
}

// The push-to-talk hook: a thread that watches the keyboard and the mouse of the whole desktop
// and a dispatcher thread that turns the watched presses into page events of the main window.
namespace kestrin::hook {

// The message numbers the hook procedures read, as the Windows edition has them.
inline constexpr int kHcAction = 0;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMButtonDown = 0x0207;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmMButtonDblClk = 0x0209;
inline constexpr std::uint32_t kWmXButtonDown = 0x020B;
inline constexpr std::uint32_t kWmXButtonUp = 0x020C;
// High word of a side button's mouse data.
inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;

inline constexpr std::size_t kMuteSlot = 0;
inline constexpr std::size_t kDeafenSlot = 1;

// What the hook procedures watch. Written by apply_ptt and set_keys, read by the hook thread;
// each value stands alone, so plain atomics without a lock. 0 means no key or button.
struct HookGlobals {
  std::atomic<std::uint32_t> ptt_vk{0};
  std::atomic<std::uint32_t> ptt_mouse{0};
  std::atomic<bool> ptt_down{false};  // one flag for the key and the button
  std::array<std::atomic<std::uint32_t>, 2> slot_vk{};
  std::array<std::atomic<std::uint32_t>, 2> slot_mouse{};
  std::array<std::atomic<bool>, 2> slot_down{};
};

struct HookMsg {
  enum class Kind : std::uint8_t { kPtt, kKey };
  Kind kind = Kind::kPtt;
  bool down = false;     // kPtt
  std::size_t slot = 0;  // kKey: kMuteSlot or kDeafenSlot

  static HookMsg ptt(bool down) { return {Kind::kPtt, down, 0}; }
  static HookMsg key(std::size_t slot) { return {Kind::kKey, false, slot}; }
  bool operator==(const HookMsg&) const = default;
};

struct HookChannelState;
struct HookSenderTie;

// An unbounded first-in first-out channel with one receiver: sending never waits for room.
class HookChannel {
 public:
  class Sender {
   public:
    // False when the receiver is gone.
    bool send(const HookMsg& message) const;

   private:
    friend class HookChannel;
    std::shared_ptr<HookSenderTie> tie_;  // the last copy to go closes the channel
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // Waits for the next message; none once every sender is gone and nothing is left.
    std::optional<HookMsg> receive();

   private:
    friend class HookChannel;
    Receiver() = default;
    std::shared_ptr<HookChannelState> state_;
  };

  static std::pair<Sender, Receiver> create();
};

// What the hook procedures see of the desktop, and where their messages go.
class HookHost {
 public:
  virtual ~HookHost() = default;
  // The main window's native handle; 0 while it is unknown.
  virtual std::uint64_t main_window() const = 0;
  // The window in front.
  virtual std::uint64_t foreground_window() = 0;
  virtual void send(const HookMsg& message) = 0;
};

// The keyboard procedure: one key event as a message (kWmKeyDown, ...) with its virtual-key
// code. Watching only: the event goes on to its program whatever happens here.
void keyboard_hook_proc(HookGlobals& globals, HookHost& host, int code, std::uint32_t message,
                        std::uint32_t vk);
// The mouse procedure: one button message with its mouse data (a side button's number in the
// high word).
void mouse_hook_proc(HookGlobals& globals, HookHost& host, int code, std::uint32_t message,
                     std::uint32_t mouse_data);
void slot_key_event(HookGlobals& globals, HookHost& host, std::size_t slot, bool down);

// Turns the virtual-key codes of the platform's native key numbers into the table the hook
// thread looks them up in, once.
class VkTable {
 public:
  VkTable();
  std::uint32_t vk(std::uint32_t native_key) const;

 private:
  std::array<std::uint32_t, 256> vks_{};
};

// One watched event, as the hook procedures get it.
void deliver_input_event(HookGlobals& globals, HookHost& host, const VkTable& vks,
                         const platform::InputEvent& event);

// The scripts that dispatch "kestrin-ptt" and "kestrin-key" in the main page.
std::string ptt_script(bool down);
std::string key_script(std::size_t slot);

// What the hooks need of the main window, handed over by the start-up.
struct MainWindowSource {
  std::string label;  // the window whose page gets the events
  // Its native handle for the foreground test; 0 while it is unknown. Called on the hook
  // thread at each watched press.
  std::function<std::uint64_t()> native_handle;
};

// Dispatches "kestrin-ptt" in the window's page; nothing when there is no such window.
void emit_ptt(shell::App& app, std::string_view label, bool down);
void dispatch_hook_msg(shell::App& app, std::string_view label, const HookMsg& message);
// Body of the dispatcher thread: every message in order, until the channel closes.
void hook_dispatch_thread(shell::App& app, std::string_view label, HookChannel::Receiver receiver);

// The process's push-to-talk hooks: what they watch, the channel to the dispatcher, and the
// "ptt-hook" thread and the dispatcher, which run until the process ends. One, kept by the
// start-up for the life of the program.
class Hooks {
 public:
  explicit Hooks(MainWindowSource main_window);
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Written by apply_ptt and set_keys, read by the hook thread.
  HookGlobals& globals() { return shared_->globals; }
  const MainWindowSource& main_window() const { return shared_->main_window; }

  // Posts a message to the dispatcher; dropped before the sender is in place.
  void send(const HookMsg& message) const { shared_->send(message); }
  // Puts the sending end in place for the life of the hooks; false (and the sender is
  // dropped) when one is there already.
  bool set_sender(HookChannel::Sender sender) { return shared_->set_sender(std::move(sender)); }

  // A step of start-up, on the main thread: starts the "ptt-hook" thread, waits for its first
  // report and, when both watches are in place, starts the dispatcher. The result is hook_ok.
  // Neither thread is ever stopped; a dispatcher that cannot be started is fatal. Once only.
  bool start(shell::App& app);

  // Dispatches "kestrin-ptt" in the main window's page.
  void emit_ptt(shell::App& app, bool down) const;

 private:
  // What the threads read. They share it, so that it stays while they run on after the owner.
  struct Shared {
    explicit Shared(MainWindowSource source) : main_window(std::move(source)) {}
    void send(const HookMsg& message) const;
    bool set_sender(HookChannel::Sender sender);

    const MainWindowSource main_window;
    HookGlobals globals;
    mutable std::mutex sender_mutex;
    std::optional<HookChannel::Sender> sender;  // set once, never emptied
  };

  std::shared_ptr<Shared> shared_;
  ThreadsToProcessEnd threads_;
};

}  // namespace kestrin::hook
