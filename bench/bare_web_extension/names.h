#pragma once

// The user messages between the page-channel benchmark and its bare web-process extension.
namespace kestrin::bench::bare_extension {

// One channel message: its bytes as "ay", handed to the page's window.deliver as one
// ArrayBuffer. No reply.
inline constexpr char kDeliverMessage[] = "deliver";
// Several messages as "ay" in the shell's batch layout (shell/channel_batch.h), each handed to
// window.deliver in turn; replied to once all were.
inline constexpr char kDeliverBatchMessage[] = "deliver-batch";
// Replied to at once: tells that the extension runs in the page's web process.
inline constexpr char kPingMessage[] = "ping";

}  // namespace kestrin::bench::bare_extension
