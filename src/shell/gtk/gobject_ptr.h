/*
 * Deleters that let unique_ptr release GObject references and GLib errors on every return path.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace kestrin::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// An owned reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Needs no null check under unique_ptr, which skips its deleter for null.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace kestrin::shell::gtk
