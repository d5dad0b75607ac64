#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace kestrin::shell::gtk {

// Keeps a page from handing the camera and the microphone to a frame of another origin.
//
// The engine's permission request says neither which frame asks nor its origin, so the
// handler can judge only the page. The engine does honour an iframe's allow attribute, and
// without camera and microphone there it leaves them to frames of the embedding document's
// own origin. So, in every frame: a script in a world of its own takes those two directives
// off every iframe of the document before the frame's document is made (page scripts cannot
// see or undo it); one in the page's world does the same inside the shadow trees its scripts
// attach; and a frame whose origin is not the top document's has getUserMedia refused before
// the page's scripts run, for what the first two cannot see (shadow trees the parser makes).
// The web-process extension puts that refusal into every realm of such a frame as the engine
// makes it (a child's first empty document too, which no document-start script reaches); the
// document-start one stays as the layer beneath it.
void add_media_delegation_guard(WebKitUserContentManager* content);

// An expression, true in a frame whose own origin is not the top document's, or is opaque.
const std::string& foreign_frame_test_script();
// Puts refusals that cannot be undone in place of the page's ways to capture devices; a realm
// that has them already is left as it is.
const std::string& media_fence_script();

}  // namespace kestrin::shell::gtk
