#pragma once

// What the program and its web-process extension say to each other. When a web process starts,
// the program hands it a dictionary (GVariant a{sv}) of script texts and folders under these
// keys. The program owns the texts; the extension only decides where each one runs.
#include <string_view>

namespace kestrin::shell::gtk::web_extension {

// s: runs in the page's world of every frame (shell/page_scripts.h: domain_lock).
inline constexpr const char* kDomainLockKey = "domain-lock";
// s: the name of a private script world, where page scripts cannot redefine what is read.
inline constexpr const char* kPrivateWorldKey = "private-world";
// s: an expression, evaluated in that world, that is true in a frame whose origin is not the
// top document's (shell/gtk/media_delegation.h).
inline constexpr const char* kForeignFrameTestKey = "foreign-frame-test";
// s: runs in the page's world of each such frame.
inline constexpr const char* kMediaFenceKey = "media-fence";
// s, optional: the folder for the web process's GL shader cache (MESA_SHADER_CACHE_DIR), in the
// web processes' own cache folder; the one the process inherited is the program's own.
inline constexpr const char* kShaderCacheKey = "shader-cache";

// Page channels. In the private world's global object of every frame the extension sets this
// number, the frame's id in its web process; the page IPC's relay there hands it to the program
// with its document's token.
inline constexpr const char* kFrameIdProperty = "__kestrinFrame";
// The program sends each batch of a frame's channel messages to the page as a user message
// named "kestrin-channel <frame id> <document token>", whose parameters are the batch alone
// (ay, shell/channel_batch.h): a tuple around it would be copied whole once more on its way. The
// reply is a boolean: whether the messages reached that document. Batches of a frame arrive in
// the order they were sent.
inline constexpr std::string_view kChannelMessagePrefix = "kestrin-channel ";
// In the private world: the relay, whose "token" names its document.
inline constexpr const char* kRelayProperty = "__kestrinRelay";
// In the page's world: the page API's function taking [channel id, ArrayBuffer, ...].
inline constexpr const char* kChannelInboxProperty = "__kestrinChannelInbox";

// Calls. In the page's world of every realm the extension defines this function, (call id,
// command, argument text), which the page API takes before the page's scripts run. The extension
// sends each call to the program as a user message of this name, parameters (tssayay): the
// frame's id, the document's token, the origin the relay reads for it, the command and the
// argument text (as bytes: a NUL inside must not end them early). The reply, of the same name,
// is the answer as bytes ("1" and JSON, or "0" and the rejection), handed to the page API's
// answer function of the same realm, (call id, answer text).
inline constexpr const char* kInvokeProperty = "__kestrinInvoke";
inline constexpr const char* kInvokeMessageName = "kestrin-invoke";
inline constexpr const char* kInvokeMessageType = "(tssayay)";
inline constexpr const char* kAnswerProperty = "__kestrinAnswer";

}  // namespace kestrin::shell::gtk::web_extension
