/*
 * Reaches the desktop through GLib: addresses go to the default application, while notifications
 * and the file manager are called over the session bus. Both bus services share one blocking
 * helper, and GLib errors are turned into owned strings and freed in one place. Showing a file
 * falls back to opening its folder when the bus call fails. The locale functions stand apart and
 * only read the environment.
 */
#include "platform/webview/desktop.h"

#include <gio/gio.h>

#include <cstdlib>

namespace platform::webview {
namespace {

// Takes ownership of `error`: the message is copied before the free, so callers must not touch the
// pointer afterwards. A null error gives the fallback text.
std::string TakeError(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                   : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Calls one method on the session bus and drops the reply.
std::expected<void, std::string> CallSessionBus(const char* name, const char* object,
                                                const char* interface, const char* method,
                                                GVariant* parameters) {
  // `parameters` arrives as a floating reference. The call below consumes it; when there is no
  // bus, it has to be sunk and released here or it would leak. The reply is waited for at most
  // 5000 ms.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return std::unexpected("no desktop session bus: " + TakeError(error, "unknown error"));
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, name, object, interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected(TakeError(error, "no answer"));
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::expected<void, std::string> LaunchUri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(TakeError(error, "no application opens " + uri));
  }
  return {};
}

std::string FileUri(const std::filesystem::path& path) {
  // GLib returns null for a path that is not absolute, among others; the plain prefix is then used
  // without encoding. g_free accepts null.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string result = uri != nullptr ? uri : "file://" + path.string();
  g_free(uri);
  return result;
}

std::expected<void, std::string> RevealInFileManager(const std::filesystem::path& path) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // The builder copies the string, so the temporary URI may go at the end of the statement.
  // g_variant_new then consumes the builder, which needs no clearing.
  g_variant_builder_add(&uris, "s", FileUri(path).c_str());
  auto shown = CallSessionBus("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                              "org.freedesktop.FileManager1", "ShowItems",
                              g_variant_new("(ass)", &uris, ""));
  if (shown) return shown;
  return LaunchUri(FileUri(path.parent_path()));
}

std::expected<void, std::string> SendNotification(const std::string& title,
                                                  const std::string& body) {
  // The 0 asks for a new notification instead of replacing one, the two nulls stand for an empty
  // action list and empty hints, and -1 leaves the display time to the notification service.
  return CallSessionBus("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        "org.freedesktop.Notifications", "Notify",
                        g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "", title.c_str(),
                                      body.c_str(), nullptr, nullptr, -1));
}

std::optional<std::string> LanguageTag(std::string_view locale) {
  // Cuts at the encoding or the modifier, whichever comes first, before the comparison, so that
  // "C.UTF-8" is recognised as "C".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::optional<std::string> SystemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable decides even if it yields no language: LC_ALL=C with
    // LANG=de_DE.UTF-8 gives none, not "de-DE".
    if (value != nullptr && *value != '\0') return LanguageTag(value);
  }
  return std::nullopt;
}

}  // namespace platform::webview
