// raved3::GlibHost: timers as GLib timeout sources, events as iterations of the context,
// messages as GTK dialogs, addresses through GIO.
#include "raved3/glib.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace raved3 {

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

struct GlibHost::State {
  GMainContext* context;
  std::mutex mutex;  // guards the timers against wake, from any thread
  std::map<TimerId, GSource*> timers;  // each holds a reference
  TimerId next_id = 1;
};

GlibHost::GlibHost() : GlibHost(nullptr) {}

GlibHost::GlibHost(GMainContext* context) : state_(std::make_unique<State>()) {
  state_->context = context != nullptr ? g_main_context_ref(context)
                                       : g_main_context_ref_thread_default();
}

GlibHost::~GlibHost() {
  for (const auto& [id, source] : state_->timers) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_unref(state_->context);
}

GMainContext* GlibHost::context() const { return state_->context; }

HostServices::TimerId GlibHost::start_timer(int interval_ms, std::function<void()> tick) {
  GSource* source = g_timeout_source_new(guint(interval_ms > 0 ? interval_ms : 1));
  g_source_set_name(source, "raved3 timer");
  g_source_set_callback(source, run_tick, new Tick(std::make_shared<std::function<void()>>(
                                              std::move(tick))),
                        [](gpointer data) { delete static_cast<Tick*>(data); });
  g_source_attach(source, state_->context);
  const std::lock_guard lock(state_->mutex);
  const TimerId id = state_->next_id++;
  state_->timers.emplace(id, source);
  return id;
}

void GlibHost::stop_timer(TimerId id) {
  GSource* source = nullptr;
  {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->timers.find(id);
    if (found == state_->timers.end()) return;
    source = found->second;
    state_->timers.erase(found);
  }
  g_source_destroy(source);  // a tick running now finishes on its own copy
  g_source_unref(source);
}

// The timeout source is due at once; its dispatch sets the next time from there. GLib does
// not dispatch a source inside its own dispatch, so a tick that runs is not entered again
// (a wake during it is then answered by the next period).
void GlibHost::wake(TimerId id) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->timers.find(id);
  if (found != state_->timers.end()) g_source_set_ready_time(found->second, 0);
}

void GlibHost::process_events() {
  for (int i = 0; i < kMaxIterations; ++i)
    if (!g_main_context_iteration(state_->context, FALSE)) break;
}

void GlibHost::message_box(const std::string& title, const std::string& text) {
  if (!gtk_usable(state_->context)) {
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
  while (!answer.answered) g_main_context_iteration(state_->context, TRUE);
  g_signal_handlers_disconnect_by_data(dialog, &answer);
  if (!answer.destroyed) gtk_window_destroy(GTK_WINDOW(dialog));
  g_object_unref(dialog);
}

bool GlibHost::open_url(const std::string& url) {
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  g_clear_error(&error);
  return launched;
}

void GlibHost::show_about() { ShowAboutWindow(*this); }

}  // namespace raved3
