// The MPRIS player object over Qt D-Bus: a virtual object on a private session-bus
// connection answers the calls and the properties by hand, the shared model behind them.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <new>
#include <string>

#include "hosts/common/mpris_model.hpp"
#include "raved3/qt.hpp"

using raved3::mpris::Model;

namespace {

QStringList string_list(const std::vector<std::string>& texts) {
  QStringList out;
  for (const std::string& text : texts) out << QString::fromStdString(text);
  return out;
}

// Builds the MPRIS Metadata dictionary. With no track id the map stays empty, which is how a
// player reports having no track. Otherwise trackid, title and url are always set, even when
// empty, while length, artists, album and art URL appear only when they have a value.
QVariantMap metadata(const raved3::mpris::Metadata& m) {
  QVariantMap map;
  if (m.trackid.empty()) return map;
  // The track id goes out as a D-Bus object path (type o), not as a string, so the model's trackid
  // text has to be a valid object path.
  map["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(QString::fromStdString(m.trackid)));
  // qlonglong makes the length marshal as a signed 64-bit integer (type x). A length of 0 or less
  // is left out rather than sent.
  if (m.length_us > 0) map["mpris:length"] = qlonglong(m.length_us);
  map["xesam:title"] = QString::fromStdString(m.title);
  if (!m.artists.empty()) map["xesam:artist"] = string_list(m.artists);
  if (!m.album.empty()) map["xesam:album"] = QString::fromStdString(m.album);
  map["xesam:url"] = QString::fromStdString(m.url);
  if (!m.art_url.empty()) map["mpris:artUrl"] = QString::fromStdString(m.art_url);
  return map;
}

// What Introspect answers: the model's two interfaces and the standard ones Qt leaves to a
// virtual object.
QString introspection() {
  // The model's XML holds only the two MPRIS interfaces. Replacing its closing node tag with the
  // standard interfaces plus a new closing tag appends them inside the same node. Without a
  // "</node>" in the text, replace changes nothing.
  QString xml = QString::fromUtf8(raved3::mpris::kIntrospection);
  xml.replace("</node>", R"(  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
</node>
)");
  return xml;
}

// GetAll walks this list and asks property for each name, so the list and property's branches for
// the root interface must name the same properties.
const char* const kRootProperties[] = {"CanQuit",           "CanRaise",     "HasTrackList",
                                       "Identity",          "DesktopEntry", "SupportedUriSchemes",
                                       "SupportedMimeTypes"};
// The player list for GetAll. Position is among them, so GetAll reports the position as the model
// computes it at that moment.
const char* const kPlayerProperties[] = {
    "PlaybackStatus", "Rate",        "Metadata",  "Volume",        "Position",
    "MinimumRate",    "MaximumRate", "CanGoNext", "CanGoPrevious", "CanPlay",
    "CanPause",       "CanSeek",     "CanControl"};

}  // namespace

// Qt hands every message for the registered path to handleMessage instead of dispatching to slots.
// The object owns the model, the name of its private connection and the application's callbacks.
struct raved3_qt_mpris final : QDBusVirtualObject {
  raved3_qt_mpris(raved3_control* control, QString identity, QString desktop_entry)
      : model(control), identity(std::move(identity)), desktop_entry(std::move(desktop_entry)) {}
  ~raved3_qt_mpris() override;

  // Qt wraps these interfaces in its own node for the introspection it builds itself.
  // handleMessage answers an Introspect call directly with the full document from introspection().
  QString introspect(const QString&) const override {
    // Only the interfaces: Qt puts them in the node it answers with.
    QString xml = QString::fromUtf8(raved3::mpris::kIntrospection);
    xml.remove("<node>").remove("</node>");
    return xml;
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  void publish(const std::string& suffix);
  void emit_changes(unsigned changes);
  void emit_properties(const char* interface, std::initializer_list<const char*> names);
  QVariant property(const QString& interface, const QString& name);
  void answer(const QDBusMessage& reply) { bus().send(reply); }
  // Looks the connection up by the name set in publish. Every send goes through this private
  // connection, never the shared session connection.
  QDBusConnection bus() const { return QDBusConnection(connection_name); }

  Model model;
  QString identity;
  QString desktop_entry;
  // Derived from this object's address in publish, so two players in one process get distinct
  // connection names.
  QString connection_name;
  // True once connectToBus has been called, so the destructor knows there is a named connection to
  // unregister and disconnect.
  bool connected = false;
  // Empty until a bus name is owned. emit_properties and emit_changes send nothing while it is
  // empty, and is_published reads it.
  std::string bus_name;
  std::string error;

  // A C callback with its user pointer. A null fn makes the matching Can property false and turns
  // the method call into a bare reply.
  struct Callback {
    raved3_qt_mpris_fn fn = nullptr;
    void* user = nullptr;
  };
  Callback next, previous, raise, quit;
  raved3_qt_mpris_uri_fn open_uri = nullptr;
  void* open_uri_user = nullptr;
};

// Answers capabilities from which callbacks are set, names from the fields, and the rest from the
// model's state. Unknown interfaces and names give an invalid QVariant, which Get turns into an
// UnknownProperty error.
QVariant raved3_qt_mpris::property(const QString& interface, const QString& n) {
  if (interface == raved3::mpris::kRootInterface) {
    if (n == "CanQuit") return quit.fn != nullptr;
    if (n == "CanRaise") return raise.fn != nullptr;
    if (n == "HasTrackList") return false;
    if (n == "Identity") return identity;
    if (n == "DesktopEntry") return desktop_entry;
    if (n == "SupportedUriSchemes") return string_list(raved3::mpris::kUriSchemes);
    if (n == "SupportedMimeTypes") return string_list(raved3::mpris::kMimeTypes);
    return {};
  }
  if (interface != raved3::mpris::kPlayerInterface) return {};
  const raved3::mpris::State& s = model.state();
  if (n == "PlaybackStatus") return QString(raved3::mpris::StatusName(s.status));
  if (n == "Metadata") return metadata(s.metadata);
  // Read from the model at each call rather than from the stored state, so every Get sees the
  // current position.
  if (n == "Position") return qlonglong(model.position_us());
  if (n == "Volume") return s.volume;
  // Rate and both of its bounds are 1.0, so clients offer no change of speed.
  if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate") return 1.0;
  if (n == "CanGoNext") return next.fn != nullptr;
  if (n == "CanGoPrevious") return previous.fn != nullptr;
  if (n == "CanPlay") return s.can_play;
  if (n == "CanPause") return s.can_pause;
  if (n == "CanSeek") return s.can_seek;
  if (n == "CanControl") return true;
  return {};
}

bool raved3_qt_mpris::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  const QString interface = message.interface();
  const QString name = message.member();
  const QList<QVariant> arguments = message.arguments();
  if (interface == "org.freedesktop.DBus.Introspectable" && name == "Introspect") {
    answer(message.createReply(introspection()));
    return true;
  }
  if (interface == "org.freedesktop.DBus.Properties") {
    // value(0) yields an empty QVariant when the caller sent no argument, so a missing interface
    // name reads as an empty string and matches neither interface.
    const QString of = arguments.value(0).toString();
    if (name == "Get") {
      const QVariant value = property(of, arguments.value(1).toString());
      answer(value.isValid()
                 ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                 : message.createErrorReply(QDBusError::UnknownProperty, "no such property"));
    } else if (name == "GetAll") {
      // An interface other than the two answers an empty dictionary, not an error.
      QVariantMap all;
      if (of == raved3::mpris::kRootInterface)
        for (const char* p : kRootProperties) all[p] = property(of, p);
      else if (of == raved3::mpris::kPlayerInterface)
        for (const char* p : kPlayerProperties) all[p] = property(of, p);
      answer(message.createReply(all));
    } else if (name == "Set") {
      // Rate stays 1.0: setting it is allowed, and changes nothing.
      if (of == raved3::mpris::kPlayerInterface && arguments.value(1).toString() == "Volume") {
        // A Volume whose variant does not convert to a double is ignored, and the call still
        // succeeds. Any other property name is accepted and changes nothing.
        bool number = false;
        const double volume = arguments.value(2).value<QDBusVariant>().variant().toDouble(&number);
        if (number) model.set_volume(volume);
      }
      // The caller gets its reply before any signal. poll then reports what changed, for example
      // kVolumeChanged after a new volume, and emit_changes announces it.
      answer(message.createReply());
      emit_changes(model.poll());
    } else {
      return false;
    }
    return true;
  }
  // The application's callbacks come after the answer: they may free this object.
  auto call_back = [&](const Callback& callback) {
    // Replying first means that a callback which frees this object never leaves an unanswered call
    // behind and never touches the freed object afterwards.
    answer(message.createReply());
    if (callback.fn != nullptr) callback.fn(callback.user);
    return true;
  };
  if (interface == raved3::mpris::kRootInterface) {
    if (name == "Raise") return call_back(raise);
    if (name == "Quit") return call_back(quit);
    return false;
  }
  if (interface != raved3::mpris::kPlayerInterface) return false;
  if (name == "Next") return call_back(next);
  if (name == "Previous") return call_back(previous);
  if (name == "OpenUri") {
    const QString uri = arguments.value(0).toString();
    if (open_uri == nullptr || !uri.startsWith("file://")) {
      answer(message.createErrorReply(QDBusError::NotSupported,
                                      "this player opens only file:// addresses"));
      return true;
    }
    answer(message.createReply());
    // The UTF-8 buffer is a temporary that lives until the end of this statement, so the handler
    // may use the pointer only during the call.
    open_uri(open_uri_user, uri.toUtf8().constData());
    return true;
  }
  // Plain transport calls go to the model. Seek and SetPosition read their numbers with
  // toLongLong, so a missing argument counts as 0. SetPosition passes the track id's path text.
  if (name == "Play")
    model.play();
  else if (name == "Pause")
    model.pause();
  else if (name == "PlayPause")
    model.play_pause();
  else if (name == "Stop")
    model.stop();
  else if (name == "Seek")
    model.seek(arguments.value(0).toLongLong());
  else if (name == "SetPosition")
    model.set_position(arguments.value(0).value<QDBusObjectPath>().path().toStdString(),
                       arguments.value(1).toLongLong());
  else
    return false;
  // As with Set, the reply precedes the signals for whatever the call changed.
  answer(message.createReply());
  emit_changes(model.poll());
  return true;
}

// Sends PropertiesChanged with the current value of each named property and an empty invalidated
// list. While no name is owned it does nothing, so the on_ setters may run on an unpublished
// object.
void raved3_qt_mpris::emit_properties(const char* interface,
                                      std::initializer_list<const char*> names) {
  if (bus_name.empty()) return;
  QVariantMap changed;
  for (const char* name : names) changed[name] = property(interface, name);
  QDBusMessage signal = QDBusMessage::createSignal(
      raved3::mpris::kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
  signal << QString(interface) << changed << QStringList();
  bus().send(signal);
}

// Each set bit sends its own signal. For example kStatusChanged|kSeeked sends PlaybackStatus, then
// a Seeked signal carrying the position at that moment. Zero sends nothing.
void raved3_qt_mpris::emit_changes(unsigned changes) {
  using namespace raved3::mpris;
  if (bus_name.empty() || changes == 0) return;
  if (changes & kStatusChanged) emit_properties(kPlayerInterface, {"PlaybackStatus"});
  if (changes & kMetadataChanged) emit_properties(kPlayerInterface, {"Metadata"});
  if (changes & kVolumeChanged) emit_properties(kPlayerInterface, {"Volume"});
  if (changes & kCanChanged)
    emit_properties(kPlayerInterface,
                    {"CanPlay", "CanPause", "CanSeek", "CanGoNext", "CanGoPrevious"});
  if (changes & kSeeked) {
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kPlayerInterface, "Seeked");
    signal << qlonglong(model.position_us());
    bus().send(signal);
  }
}

// A private connection: disconnecting it at the end gives the name back.
void raved3_qt_mpris::publish(const std::string& suffix) {
  const std::string name = raved3::mpris::BusName(suffix);
  // The address in hex, for example "raved3-mpris-55d0c0", keeps the name unique while this object
  // lives.
  connection_name = QString("raved3-mpris-%1").arg(quintptr(this), 0, 16);
  QDBusConnection connection =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
  // Set before the check because connectToBus keeps the named connection even when it fails to
  // connect, and it still has to be disconnected.
  connected = true;
  if (!connection.isConnected()) {
    error = "no session bus: " + connection.lastError().message().toStdString();
    return;
  }
  if (!connection.registerVirtualObject(raved3::mpris::kObjectPath, this)) {
    error = "the object cannot be registered: " + connection.lastError().message().toStdString();
    return;
  }
  // The name, or when another player has it, the name with this process's instance.
  const std::string instance = name + ".instance" + std::to_string(::getpid());
  // DontQueueService makes a taken name answer at once instead of waiting in line, so the loop
  // tries the plain name and then the instance name.
  for (const std::string& candidate : {name, instance}) {
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        connection.interface()->registerService(QString::fromStdString(candidate),
                                                QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
    // A failed request to the bus stops the loop with an error and skips the second name.
    if (!reply.isValid()) {
      error = "the bus name cannot be requested: " + reply.error().message().toStdString();
      return;
    }
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
      bus_name = candidate;
      return;
    }
  }
  error = "the bus names " + name + " and " + instance + " are taken";
}

// Does nothing unless publish ran. The inner block releases its connection handle before
// disconnectFromBus drops the name.
raved3_qt_mpris::~raved3_qt_mpris() {
  if (!connected) return;
  {
    QDBusConnection connection = bus();
    if (connection.isConnected()) connection.unregisterObject(raved3::mpris::kObjectPath);
  }
  QDBusConnection::disconnectFromBus(connection_name);
}

extern "C" {

raved3_qt_mpris* raved3_qt_mpris_new(raved3_qt_host* host, raved3_control* control,
                                     const char* bus_name_suffix, const char* identity,
                                     const char* desktop_entry) {
  // Null text arguments become empty strings, while a null host or control gives no object at all.
  if (host == nullptr || control == nullptr) return nullptr;
  auto mpris = std::unique_ptr<raved3_qt_mpris>(new (std::nothrow) raved3_qt_mpris(
      control, QString::fromUtf8(identity != nullptr ? identity : ""),
      QString::fromUtf8(desktop_entry != nullptr ? desktop_entry : "")));
  if (!mpris) return nullptr;
  mpris->publish(bus_name_suffix != nullptr ? bus_name_suffix : "");
  // When no name was obtained, the object is still returned so the caller can read its error. With
  // connected cleared, the destructor leaves the bus alone.
  if (mpris->bus_name.empty()) {
    // Not published after all: nothing of it stays on the bus.
    QDBusConnection::disconnectFromBus(mpris->connection_name);
    mpris->connected = false;
  }
  raved3_qt_mpris* self = mpris.get();
  // The model is given the host's services and a callback that forwards each change set to
  // emit_changes. It is set up even when unpublished, where emit_changes sends nothing.
  self->model.watch(raved3_qt_host_services(host),
                    [self](unsigned changes) { self->emit_changes(changes); });
  // The caller owns the object from here and frees it with raved3_qt_mpris_free.
  return mpris.release();
}

void raved3_qt_mpris_free(raved3_qt_mpris* mpris) { delete mpris; }

int raved3_qt_mpris_is_published(const raved3_qt_mpris* mpris) {
  return mpris != nullptr && !mpris->bus_name.empty() ? 1 : 0;
}
const char* raved3_qt_mpris_error(const raved3_qt_mpris* mpris) {
  // Empty after a successful publish. The pointer lives as long as the object.
  return mpris != nullptr ? mpris->error.c_str() : "";
}
const char* raved3_qt_mpris_bus_name(const raved3_qt_mpris* mpris) {
  return mpris != nullptr ? mpris->bus_name.c_str() : "";
}

void raved3_qt_mpris_on_next(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  // Setting the callback, or clearing it with a null fn, announces the new CanGoNext at once.
  mpris->next = {fn, user};
  mpris->emit_properties(raved3::mpris::kPlayerInterface, {"CanGoNext"});
}
void raved3_qt_mpris_on_previous(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->previous = {fn, user};
  mpris->emit_properties(raved3::mpris::kPlayerInterface, {"CanGoPrevious"});
}
void raved3_qt_mpris_on_raise(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->raise = {fn, user};
  mpris->emit_properties(raved3::mpris::kRootInterface, {"CanRaise"});
}
void raved3_qt_mpris_on_quit(raved3_qt_mpris* mpris, raved3_qt_mpris_fn fn, void* user) {
  if (mpris == nullptr) return;
  mpris->quit = {fn, user};
  mpris->emit_properties(raved3::mpris::kRootInterface, {"CanQuit"});
}
void raved3_qt_mpris_on_open_uri(raved3_qt_mpris* mpris, raved3_qt_mpris_uri_fn fn, void* user) {
  if (mpris == nullptr) return;
  // No property depends on this handler, so setting it sends no signal. Only OpenUri reads it.
  mpris->open_uri = fn;
  mpris->open_uri_user = user;
}

}  // extern "C"
