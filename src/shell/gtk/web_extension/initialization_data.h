#pragma once

// What the program hands the web-process extension when a web process starts: a dictionary
// (GVariant a{sv}) of script texts and folders under these keys. The program owns the texts; the
// extension only decides where each one runs.
namespace kestrin::shell::gtk::web_extension {

// s: runs in the page's world of every frame (shell/ipc.h: domain_lock_script).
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

}  // namespace kestrin::shell::gtk::web_extension
