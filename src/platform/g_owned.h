#pragma once

#include <glib-object.h>

#include <memory>

namespace platform {

// How one kind of GLib or GStreamer object is let go: a specialisation per kind, GLib's here and GStreamer's in
// g_owned_gst.h.
template <class T>
struct GRelease;

// The one owning pointer for GLib and GStreamer objects: dropping it releases the object with its kind's function.
// Taking a reference the caller does not own yet (a floating one) is the caller's step, as GLib wants it explicit.
template <class T>
using GOwned = std::unique_ptr<T, GRelease<T>>;

template <class T>
GOwned<T> g_owned(T* p) {
  return GOwned<T>(p);
}

#define TOLLVANE_G_RELEASE(T, release)               \
  template <>                                        \
  struct GRelease<T> {                               \
    void operator()(T* p) const { release(p); }      \
  }

TOLLVANE_G_RELEASE(GObject, g_object_unref);
TOLLVANE_G_RELEASE(GCancellable, g_object_unref);
TOLLVANE_G_RELEASE(GError, g_error_free);
TOLLVANE_G_RELEASE(GHashTable, g_hash_table_unref);
TOLLVANE_G_RELEASE(gchar, g_free);

}  // namespace platform
