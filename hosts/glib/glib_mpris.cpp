// The MPRIS player object over GDBus: a private session-bus connection whose calls and
// signals run on the host's context, the shared model behind its properties and methods.
#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "hosts/common/mpris_model.hpp"
#include "raved3/glib.h"

using raved3::mpris::Model;

// The object behind the C handle: publish leaves either a bus name or an error, the model's polls
// reach emit through watch, and the D-Bus vtable reaches the model and the application's callbacks
// through this pointer.
struct raved3_glib_mpris {
  raved3_glib_mpris(raved3_control* control, std::string identity, std::string desktop_entry)
      : model(control), identity(std::move(identity)), desktop_entry(std::move(desktop_entry)) {}
  ~raved3_glib_mpris();

  Model model;
  std::string identity;
  std::string desktop_entry;
  // Null when publishing failed or no bus name was taken; emit and emit_properties then do
  // nothing, so the model can keep polling without anything going out.
  GDBusConnection* connection = nullptr;
  // One registration per interface, in the order of node_info()'s interfaces; 0 means not
  // registered, and the destructor and raved3_glib_mpris_new skip those.
  guint registrations[2] = {0, 0};
  // Empty unless RequestName made this connection the owner; raved3_glib_mpris_is_published
  // answers from it.
  std::string bus_name;
  // Set by publish on each failure, with the GError's message appended when there is one.
  std::string error;

  // A null fn makes the matching Can* property false, so registering or clearing a callback
  // changes what the object advertises.
  struct Callback {
    raved3_glib_mpris_fn fn = nullptr;
    void* user = nullptr;
  };
  Callback next, previous, raise, quit;
  raved3_glib_mpris_uri_fn open_uri = nullptr;
  void* open_uri_user = nullptr;

  void publish(GMainContext* context, const std::string& suffix);
  void emit(unsigned changes);
  void emit_properties(const char* interface, std::initializer_list<const char*> names);
  GVariant* property(const char* interface, const char* name);
};

namespace {

// Parsed from kIntrospection on the first call and kept for the life of the process; C++ makes the
// static's initialization happen once even with concurrent callers. publish takes interfaces[0]
// and [1] from it.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* const info =
      g_dbus_node_info_new_for_xml(raved3::mpris::kIntrospection, nullptr);
  return info;
}

// Builds a floating "as" value; an empty vector gives an empty array rather than no value.
GVariant* string_list(const std::vector<std::string>& texts) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& text : texts) g_variant_builder_add(&builder, "s", text.c_str());
  return g_variant_builder_end(&builder);
}

// No trackid gives an empty map, which is how "no track" is published. With a track, trackid,
// title and url always appear; length only when positive, artist, album and artUrl only when
// non-empty. Example: a file with title and artist but no album, length 0 or cover gives trackid,
// title, artist and url.
GVariant* metadata(const raved3::mpris::Metadata& m) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (!m.trackid.empty()) {
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                          g_variant_new_object_path(m.trackid.c_str()));
    if (m.length_us > 0)
      g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(m.length_us));
    g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(m.title.c_str()));
    if (!m.artists.empty())
      g_variant_builder_add(&builder, "{sv}", "xesam:artist", string_list(m.artists));
    if (!m.album.empty())
      g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(m.album.c_str()));
    g_variant_builder_add(&builder, "{sv}", "xesam:url", g_variant_new_string(m.url.c_str()));
    if (!m.art_url.empty())
      g_variant_builder_add(&builder, "{sv}", "mpris:artUrl",
                            g_variant_new_string(m.art_url.c_str()));
  }
  return g_variant_builder_end(&builder);
}

// The answer goes out before anything that can run the application's code, and Player methods are
// followed by an immediate poll so their effect is signalled now rather than at the next timer
// tick.
void method_call(GDBusConnection*, const char*, const char*, const char* interface,
                 const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  auto* self = static_cast<raved3_glib_mpris*>(data);
  const std::string name = method;
  // The application's callbacks come after the answer: they may free this object.
  auto call_back = [&](const raved3_glib_mpris::Callback& callback) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (callback.fn != nullptr) callback.fn(callback.user);
  };
  if (g_str_equal(interface, raved3::mpris::kRootInterface)) {
    // Any root-interface method other than Raise runs quit's callback.
    call_back(name == "Raise" ? self->raise : self->quit);
    return;
  }
  Model& model = self->model;
  if (name == "Next") return call_back(self->next);
  if (name == "Previous") return call_back(self->previous);
  if (name == "OpenUri") {
    const char* uri = nullptr;
    g_variant_get(parameters, "(&s)", &uri);
    if (self->open_uri == nullptr || !g_str_has_prefix(uri, "file://")) {
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "org.freedesktop.DBus.Error.NotSupported",
                                                 "this player opens only file:// addresses");
      return;
    }
    // Copied first: uri points into parameters, which belong to the invocation, and returning a
    // value gives the invocation up.
    const std::string text = uri;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->open_uri(self->open_uri_user, text.c_str());
    return;
  }
  // A method name matched by none of these still gets an empty reply, and the poll below then
  // finds nothing changed.
  if (name == "Play")
    model.play();
  else if (name == "Pause")
    model.pause();
  else if (name == "PlayPause")
    model.play_pause();
  else if (name == "Stop")
    model.stop();
  else if (name == "Seek") {
    gint64 offset = 0;
    g_variant_get(parameters, "(x)", &offset);
    model.seek(offset);
  } else if (name == "SetPosition") {
    const char* track = nullptr;
    gint64 position = 0;
    // The "&o" borrows the path from parameters, which is fine because set_position runs before
    // the reply is sent.
    g_variant_get(parameters, "(&ox)", &track, &position);
    model.set_position(track, position);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The poll compares against the last poll, so a Play that starts playback yields kStatusChanged
  // here, and the timer's next poll then reports nothing for it.
  self->emit(model.poll());
}

GVariant* get_property(GDBusConnection*, const char*, const char*, const char* interface,
                       const char* name, GError**, gpointer data) {
  return static_cast<raved3_glib_mpris*>(data)->property(interface, name);
}

// Only a double Volume is acted on; any other write, or a Volume of the wrong type, is accepted
// with TRUE and ignored.
gboolean set_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GVariant* value, GError**, gpointer data) {
  auto* self = static_cast<raved3_glib_mpris*>(data);
  // Rate stays 1.0: setting it is allowed, and changes nothing.
  if (g_str_equal(name, "Volume") && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
    self->model.set_volume(g_variant_get_double(value));
    self->emit(self->model.poll());
  }
  return TRUE;
}

constexpr GDBusInterfaceVTable kVTable = {method_call, get_property, set_property, {}};

}  // namespace

// Returns a floating value, or nullptr for a name not listed here. CanGoNext, CanGoPrevious,
// CanRaise and CanQuit come from the registered callbacks, the other Can* from the model's last
// poll.
GVariant* raved3_glib_mpris::property(const char* interface, const char* name) {
  const std::string n = name;
  if (g_str_equal(interface, raved3::mpris::kRootInterface)) {
    if (n == "CanQuit") return g_variant_new_boolean(quit.fn != nullptr);
    if (n == "CanRaise") return g_variant_new_boolean(raise.fn != nullptr);
    if (n == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (n == "Identity") return g_variant_new_string(identity.c_str());
    if (n == "DesktopEntry") return g_variant_new_string(desktop_entry.c_str());
    if (n == "SupportedUriSchemes") return string_list(raved3::mpris::kUriSchemes);
    if (n == "SupportedMimeTypes") return string_list(raved3::mpris::kMimeTypes);
    return nullptr;
  }
  const raved3::mpris::State& s = model.state();
  if (n == "PlaybackStatus") return g_variant_new_string(raved3::mpris::StatusName(s.status));
  if (n == "Metadata") return metadata(s.metadata);
  // Read live from the model on each Get instead of from the state, since the position moves
  // between polls.
  if (n == "Position") return g_variant_new_int64(model.position_us());
  if (n == "Volume") return g_variant_new_double(s.volume);
  if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate") return g_variant_new_double(1.0);
  if (n == "CanGoNext") return g_variant_new_boolean(next.fn != nullptr);
  if (n == "CanGoPrevious") return g_variant_new_boolean(previous.fn != nullptr);
  if (n == "CanPlay") return g_variant_new_boolean(s.can_play);
  if (n == "CanPause") return g_variant_new_boolean(s.can_pause);
  if (n == "CanSeek") return g_variant_new_boolean(s.can_seek);
  if (n == "CanControl") return g_variant_new_boolean(TRUE);
  return nullptr;
}

// Sends current values, with an empty invalidated list. Example: {"CanGoNext"} on the Player
// interface goes out as ("org.mpris.MediaPlayer2.Player", {"CanGoNext": <true>}, []) when a next
// callback is set.
void raved3_glib_mpris::emit_properties(const char* interface,
                                        std::initializer_list<const char*> names) {
  if (connection == nullptr) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  for (const char* name : names)
    g_variant_builder_add(&changed, "{sv}", name, property(interface, name));
  g_dbus_connection_emit_signal(connection, nullptr, raved3::mpris::kObjectPath,
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", interface, &changed, nullptr), nullptr);
}

// Each bit sends its own signal; kCanChanged sends all five Can* properties, including the two
// that depend on callbacks. Seeked carries the position read at emit time, not at the seek.
void raved3_glib_mpris::emit(unsigned changes) {
  using namespace raved3::mpris;
  if (connection == nullptr || changes == 0) return;
  if (changes & kStatusChanged) emit_properties(kPlayerInterface, {"PlaybackStatus"});
  if (changes & kMetadataChanged) emit_properties(kPlayerInterface, {"Metadata"});
  if (changes & kVolumeChanged) emit_properties(kPlayerInterface, {"Volume"});
  if (changes & kCanChanged)
    emit_properties(kPlayerInterface,
                    {"CanPlay", "CanPause", "CanSeek", "CanGoNext", "CanGoPrevious"});
  if (changes & kSeeked)
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                  g_variant_new("(x)", gint64(model.position_us())), nullptr);
}

// Synchronous, so that the object can say at once whether it is published. A private
// connection: closing it at the end gives the name back, and a bus that goes away does not
// end the application (as the shared connection would).
void raved3_glib_mpris::publish(GMainContext* context, const std::string& suffix) {
  GError* failure = nullptr;
  // Composes the message, e.g. "no session bus: " followed by GLib's text, and clears the GError
  // so a later step starts with none.
  auto fail = [&](const char* what) {
    error = std::string(what) + (failure != nullptr ? std::string(": ") + failure->message : "");
    g_clear_error(&failure);
  };
  const std::string name = raved3::mpris::BusName(suffix);
  // BusName escapes the suffix, but a suffix can still produce a name D-Bus refuses, e.g. one
  // longer than the bus allows; no connection is made then.
  if (!g_dbus_is_name(name.c_str())) {
    error = "\"" + name + "\" is not a bus name";
    return;
  }
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (address == nullptr) return fail("no session bus");
  // The connection's signals and the object's calls come on the context current when they
  // are made.
  g_main_context_push_thread_default(context);
  // MESSAGE_BUS_CONNECTION makes the new connection say Hello and get a unique name, which
  // RequestName below needs; AUTHENTICATION_CLIENT does the client side of the handshake.
  connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  g_free(address);
  if (connection == nullptr) {
    g_main_context_pop_thread_default(context);
    return fail("the session bus cannot be reached");
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // A failure here leaves the connection open with some registrations; raved3_glib_mpris_new
  // undoes them because bus_name stays empty.
  for (int i = 0; i < 2; ++i) {
    registrations[i] = g_dbus_connection_register_object(connection, raved3::mpris::kObjectPath,
                                                         node_info()->interfaces[i], &kVTable, this,
                                                         nullptr, &failure);
    if (registrations[i] == 0) {
      g_main_context_pop_thread_default(context);
      return fail("the object cannot be registered");
    }
  }
  g_main_context_pop_thread_default(context);
  // The name, or when another player has it, the name with this process's instance.
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1, kAlreadyOwner = 4;
  // Example: suffix "demo" in process 1234 tries org.mpris.MediaPlayer2.demo, then
  // org.mpris.MediaPlayer2.demo.instance1234.
  for (const std::string& candidate : {name, name + ".instance" + std::to_string(::getpid())}) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", candidate.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
    // A failed call ends the attempt; the second candidate is not tried.
    if (reply == nullptr) return fail("the bus name cannot be requested");
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      bus_name = candidate;
      return;
    }
  }
  error = "the bus names " + name + " and " + name + ".instance" + std::to_string(::getpid()) +
          " are taken";
}

// Nothing was registered or connected when connection is null, since every failing path in
// raved3_glib_mpris_new clears it.
raved3_glib_mpris::~raved3_glib_mpris() {
  if (connection == nullptr) return;
  for (const guint registration : registrations)
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
  // The answers given so far (Quit's, when Quit ends the application) go out first.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

extern "C" {

// Returns null only for a missing host or control, or when allocation fails; an object that could
// not be published is still returned, so the caller can read its error and it keeps polling
// silently.
raved3_glib_mpris* raved3_glib_mpris_new(raved3_glib_host* host, raved3_control* control,
                                         const char* bus_name_suffix, const char* identity,
                                         const char* desktop_entry) {
  if (host == nullptr || control == nullptr) return nullptr;
  auto mpris = std::unique_ptr<raved3_glib_mpris>(new (std::nothrow) raved3_glib_mpris(
      control, identity != nullptr ? identity : "", desktop_entry != nullptr ? desktop_entry : ""));
  if (!mpris) return nullptr;
  mpris->publish(raved3_glib_host_context(host), bus_name_suffix != nullptr ? bus_name_suffix : "");
  // Covers every failure after the connection was made; connection is then null, which emit,
  // emit_properties and the destructor rely on.
  if (mpris->bus_name.empty() && mpris->connection != nullptr) {
    // Not published after all: nothing of it stays on the bus.
    for (guint& registration : mpris->registrations)
      if (registration != 0) g_dbus_connection_unregister_object(mpris->connection, registration);
    mpris->registrations[0] = mpris->registrations[1] = 0;
    g_dbus_connection_close_sync(mpris->connection, nullptr, nullptr);
    g_clear_object(&mpris->connection);
  }
  raved3_glib_mpris* self = mpris.get();
  // self is captured raw; the callback is stored in the model, which is a member of self.
  self->model.watch(raved3_glib_host_services(host),
                    [self](unsigned changes) { self->emit(changes); });
  // Ownership passes to the caller only once everything has succeeded; an earlier return would let
  // the unique_ptr free the object.
  return mpris.release();
}

void raved3_glib_mpris_free(raved3_glib_mpris* mpris) { delete mpris; }

int raved3_glib_mpris_is_published(const raved3_glib_mpris* mpris) {
  return mpris != nullptr && !mpris->bus_name.empty() ? 1 : 0;
}
const char* raved3_glib_mpris_error(const raved3_glib_mpris* mpris) {
  return mpris != nullptr ? mpris->error.c_str() : "";
}
const char* raved3_glib_mpris_bus_name(const raved3_glib_mpris* mpris) {
  return mpris != nullptr ? mpris->bus_name.c_str() : "";
}

// Setting or clearing the callback flips CanGoNext, so the change is signalled at once; the three
// setters below do the same for their properties.
void raved3_glib_mpris_on_next(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->next = {fn, user};
  mpris->emit_properties(raved3::mpris::kPlayerInterface, {"CanGoNext"});
}
void raved3_glib_mpris_on_previous(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->previous = {fn, user};
  mpris->emit_properties(raved3::mpris::kPlayerInterface, {"CanGoPrevious"});
}
void raved3_glib_mpris_on_raise(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->raise = {fn, user};
  mpris->emit_properties(raved3::mpris::kRootInterface, {"CanRaise"});
}
void raved3_glib_mpris_on_quit(raved3_glib_mpris* mpris, raved3_glib_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->quit = {fn, user};
  mpris->emit_properties(raved3::mpris::kRootInterface, {"CanQuit"});
}
// No signal here: no property reflects whether an OpenUri handler is set, and OpenUri itself
// refuses calls while fn is null.
void raved3_glib_mpris_on_open_uri(raved3_glib_mpris* mpris, raved3_glib_mpris_uri_fn fn,
                                   void* user) {
  if (mpris == nullptr) return;
  mpris->open_uri = fn;
  mpris->open_uri_user = user;
}

}  // extern "C"
