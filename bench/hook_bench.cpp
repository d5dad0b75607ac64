// The hook procedures run for every key and button event of the desktop.
#include <benchmark/benchmark.h>

#include "hook/hook.h"
#include "hook/keys.h"
#include "platform/input_hook.h"

namespace {

using namespace kestrin::hook;

class QuietHost : public HookHost {
 public:
  std::uint64_t main_window() const override { return 0x400007; }
  std::uint64_t foreground_window() override { return 0x600001; }
  void send(const HookMsg& message) override { benchmark::DoNotOptimize(message); }
};

HookGlobals& configured_globals() {
  static HookGlobals globals;
  globals.ptt_vk = 192;
  globals.slot_vk[0] = 77;
  globals.slot_vk[1] = 78;
  globals.slot_mouse[1] = 5;
  return globals;
}

// A key that is none of ours: the common case while typing or playing.
void BM_KeyboardProcOtherKey(benchmark::State& state) {
  HookGlobals& globals = configured_globals();
  QuietHost host;
  for (auto _ : state) {
    keyboard_hook_proc(globals, host, kHcAction, kWmKeyDown, 65);
    keyboard_hook_proc(globals, host, kHcAction, kWmKeyUp, 65);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyboardProcOtherKey);

// The push-to-talk key held: auto-repeat presses absorbed by the edge flag.
void BM_KeyboardProcAutoRepeat(benchmark::State& state) {
  HookGlobals& globals = configured_globals();
  QuietHost host;
  keyboard_hook_proc(globals, host, kHcAction, kWmKeyDown, 192);
  for (auto _ : state) keyboard_hook_proc(globals, host, kHcAction, kWmKeyDown, 192);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyboardProcAutoRepeat);

void BM_MouseProcOtherButton(benchmark::State& state) {
  HookGlobals& globals = configured_globals();
  QuietHost host;
  for (auto _ : state) {
    mouse_hook_proc(globals, host, kHcAction, kWmLButtonDown, 0);
    mouse_hook_proc(globals, host, kHcAction, kWmLButtonUp, 0);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MouseProcOtherButton);

// A platform event through the key table into the procedure, as the hook thread does it.
void BM_DeliverKeyEvent(benchmark::State& state) {
  HookGlobals& globals = configured_globals();
  QuietHost host;
  const VkTable vks;
  const std::uint32_t key = kestrin::platform::native_key_for_code("KeyA");
  using Kind = kestrin::platform::InputEvent::Kind;
  const kestrin::platform::InputEvent down{Kind::kKeyDown, key, {}};
  const kestrin::platform::InputEvent up{Kind::kKeyUp, key, {}};
  for (auto _ : state) {
    deliver_input_event(globals, host, vks, down);
    deliver_input_event(globals, host, vks, up);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DeliverKeyEvent);

}  // namespace
