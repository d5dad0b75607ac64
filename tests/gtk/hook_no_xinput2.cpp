// Preloaded into a program to take XInput2 away from it: every version query fails, as on a
// server without the extension.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

extern "C" Status XIQueryVersion(Display* /*display*/, int* /*major*/, int* /*minor*/) {
  return BadRequest;
}
