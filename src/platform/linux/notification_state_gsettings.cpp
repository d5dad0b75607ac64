// The desktop's do-not-disturb setting, read through GSettings.
#include <gio/gio.h>

#include "platform/notification_state.h"

namespace kestrin::platform {

Result<bool> desktop_do_not_disturb() {
  constexpr const char* kSchema = "org.gnome.desktop.notifications";
  constexpr const char* kKey = "show-banners";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new aborts the process on a schema or key that is not installed: look first.
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return make_error("do not disturb: the desktop has no notification settings");
  const bool has_key = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!has_key) return make_error("do not disturb: the desktop has no notification banner setting");
  GSettings* settings = g_settings_new(kSchema);
  const bool banners = g_settings_get_boolean(settings, kKey) != FALSE;
  g_object_unref(settings);
  return !banners;
}

}  // namespace kestrin::platform
