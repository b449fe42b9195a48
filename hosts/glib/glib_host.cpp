// The host services over GLib: timers as GLib timeout sources, events as iterations of the
// context, messages as GTK dialogs, addresses through GIO.
#include "raved3/glib.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "raved3/raved3.hpp"

namespace raved3::glib {

namespace {

using Tick = std::shared_ptr<std::function<void()>>;

// An exception must not unwind through GLib's dispatch (C frames): it is reported instead.
gboolean run_tick(gpointer data) {
  const Tick tick = *static_cast<Tick*>(data);  // the tick may stop its own timer
  try {
    (*tick)();
  } catch (const std::exception& e) {
    g_warning("raved3: a timer tick failed: %s", e.what());
  } catch (...) {
    g_warning("raved3: a timer tick failed");
  }
  return G_SOURCE_CONTINUE;
}

// Enough for every priority that is ready to get its turn once.
constexpr int kMaxIterations = 64;

// GTK dispatches its events on the global default context only, so a dialog can be answered
// only while that is the context being iterated.
bool gtk_usable(GMainContext* context) {
  if (context != g_main_context_default()) return false;
  if (gtk_is_initialized()) return true;
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    return false;
  return gtk_init_check();
}

GtkWindow* active_window() {
  GApplication* app = g_application_get_default();
  return app != nullptr && GTK_IS_APPLICATION(app)
             ? gtk_application_get_active_window(GTK_APPLICATION(app))
             : nullptr;
}

struct Answer {
  bool answered = false;
  bool destroyed = false;
};

}  // namespace

// The services the library's C functions hand out (raved3_glib_host_services).
class Host final : public HostServices {
 public:
  explicit Host(GMainContext* context)
      : context_(context != nullptr ? g_main_context_ref(context)
                                    : g_main_context_ref_thread_default()) {}
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  TimerId start_timer(int interval_ms, std::function<void()> tick) override;
  void stop_timer(TimerId id) override;
  void process_events() override;
  void message_box(const std::string& title, const std::string& text) override;
  bool open_url(const std::string& url) override;
  void show_about() override;
  void wake(TimerId id) override;

  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  std::mutex mutex_;  // guards the timers against wake, from any thread
  std::map<TimerId, GSource*> timers_;  // each holds a reference
  TimerId next_id_ = 1;
};

Host::~Host() {
  for (const auto& [id, source] : timers_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_unref(context_);
}

HostServices::TimerId Host::start_timer(int interval_ms, std::function<void()> tick) {
  GSource* source = g_timeout_source_new(guint(interval_ms > 0 ? interval_ms : 1));
  g_source_set_name(source, "raved3 timer");
  g_source_set_callback(source, run_tick, new Tick(std::make_shared<std::function<void()>>(
                                              std::move(tick))),
                        [](gpointer data) { delete static_cast<Tick*>(data); });
  g_source_attach(source, context_);
  const std::lock_guard lock(mutex_);
  const TimerId id = next_id_++;
  timers_.emplace(id, source);
  return id;
}

void Host::stop_timer(TimerId id) {
  GSource* source = nullptr;
  {
    const std::lock_guard lock(mutex_);
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    source = found->second;
    timers_.erase(found);
  }
  g_source_destroy(source);  // a tick running now finishes on its own copy
  g_source_unref(source);
}

// The timeout source is due at once; its dispatch sets the next time from there. GLib does
// not dispatch a source inside its own dispatch, so a tick that runs is not entered again
// (a wake during it is then answered by the next period).
void Host::wake(TimerId id) {
  const std::lock_guard lock(mutex_);
  const auto found = timers_.find(id);
  if (found != timers_.end()) g_source_set_ready_time(found->second, 0);
}

void Host::process_events() {
  for (int i = 0; i < kMaxIterations; ++i)
    if (!g_main_context_iteration(context_, FALSE)) break;
}

void Host::message_box(const std::string& title, const std::string& text) {
  if (!gtk_usable(context_)) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_object_ref(dialog);
  Answer answer;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer data) {
                     static_cast<Answer*>(data)->answered = true;
                   }),
                   &answer);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Answer*>(data)->answered = true;
                     static_cast<Answer*>(data)->destroyed = true;
                   }),
                   &answer);
  gtk_window_present(GTK_WINDOW(dialog));
  // Modal the way GTK 3's gtk_dialog_run was: the context runs (the control's timers with it)
  // until the dialog is answered.
  while (!answer.answered) g_main_context_iteration(context_, TRUE);
  g_signal_handlers_disconnect_by_data(dialog, &answer);
  if (!answer.destroyed) gtk_window_destroy(GTK_WINDOW(dialog));
  g_object_unref(dialog);
}

bool Host::open_url(const std::string& url) {
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  g_clear_error(&error);
  return launched;
}

void Host::show_about() { ShowAboutWindow(*this); }

}  // namespace raved3::glib

struct raved3_glib_host {
  explicit raved3_glib_host(GMainContext* context) : host(context) {}
  raved3::glib::Host host;
};

extern "C" {

raved3_glib_host* raved3_glib_host_new(GMainContext* context) {
  try {
    return new raved3_glib_host(context);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void raved3_glib_host_free(raved3_glib_host* host) { delete host; }
raved3_host* raved3_glib_host_services(raved3_glib_host* host) {
  return host != nullptr ? host->host.c_host() : nullptr;
}
GMainContext* raved3_glib_host_context(raved3_glib_host* host) {
  return host != nullptr ? host->host.context() : nullptr;
}

}  // extern "C"
