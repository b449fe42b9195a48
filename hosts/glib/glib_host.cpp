// The host services over GLib: timers as GLib timeout sources, events as iterations of the
// context, messages and the About box as GTK dialogs, addresses through GIO.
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

#include "control/about_texts.hpp"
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

// Modal the way GTK 3's gtk_dialog_run was: the context runs (the control's timers with it)
// until the dialog is answered or closed; then it is gone.
void run_modal(GtkWindow* dialog, GMainContext* context) {
  g_object_ref(dialog);
  Answer answer;
  if (GTK_IS_DIALOG(dialog))
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer data) {
                       static_cast<Answer*>(data)->answered = true;
                     }),
                     &answer);
  g_signal_connect(dialog, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<Answer*>(data)->answered = true;
                     return FALSE;
                   }),
                   &answer);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Answer*>(data)->answered = true;
                     static_cast<Answer*>(data)->destroyed = true;
                   }),
                   &answer);
  gtk_window_present(dialog);
  while (!answer.answered) g_main_context_iteration(context, TRUE);
  g_signal_handlers_disconnect_by_data(dialog, &answer);
  if (!answer.destroyed) gtk_window_destroy(dialog);
  g_object_unref(dialog);
}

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
  // The window the dialogs are modal to; none: the application's active window.
  void set_dialog_parent(GtkWindow* window);

 private:
  GtkWindow* parent() const;

  GMainContext* context_;
  GtkWindow* dialog_parent_ = nullptr;  // weak: null once the window is gone
  std::mutex mutex_;                    // guards the timers against wake, from any thread
  std::map<TimerId, GSource*> timers_;  // each holds a reference
  TimerId next_id_ = 1;
};

Host::~Host() {
  set_dialog_parent(nullptr);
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
  GtkWidget* dialog = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  run_modal(GTK_WINDOW(dialog), context_);
}

bool Host::open_url(const std::string& url) {
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  g_clear_error(&error);
  return launched;
}

// GTK's own about dialog with the texts, links and version of the control's About window
// (control/about_texts.hpp); that window where GTK cannot show one.
void Host::show_about() {
  if (!gtk_usable(context_)) {
    ShowAboutWindow(*this);
    return;
  }
  using Texts = control::AboutTexts;
  const std::string product(Texts::kProduct), version(Texts::kVersion), maker(Texts::kMaker),
      home(Texts::kHomePage), copyright(Texts::kCopyright), caption(Texts::kCaption);
  // The description without the line end it carries for the text box.
  std::string description(Texts::kDescription);
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r'))
    description.pop_back();
  // GTK shows "Name <address>" as a link that opens a message to the address.
  const std::string author = maker + " <" + std::string(Texts::kContactAddress) + ">";
  const char* authors[] = {author.c_str(), nullptr};
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, product.c_str());
  gtk_about_dialog_set_version(about, version.c_str());
  gtk_about_dialog_set_comments(about, description.c_str());
  gtk_about_dialog_set_website(about, home.c_str());
  gtk_about_dialog_set_website_label(about, home.c_str());
  gtk_about_dialog_set_copyright(about, copyright.c_str());
  gtk_about_dialog_set_authors(about, authors);
  gtk_about_dialog_set_logo_icon_name(about, "audio-x-generic");
  // The caption the control's own window has, which is what finds it on a desktop too.
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent());
  gtk_window_set_hide_on_close(GTK_WINDOW(dialog), FALSE);
  // The links open through open_url, as the control's window opens them.
  g_signal_connect(dialog, "activate-link",
                   G_CALLBACK(+[](GtkAboutDialog*, const char* uri, Host* host) -> gboolean {
                     host->open_url(uri);
                     return TRUE;
                   }),
                   this);
  run_modal(GTK_WINDOW(dialog), context_);
}

void Host::set_dialog_parent(GtkWindow* window) {
  if (dialog_parent_ != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(dialog_parent_),
                                 reinterpret_cast<gpointer*>(&dialog_parent_));
  dialog_parent_ = window;
  if (window != nullptr)
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&dialog_parent_));
}

GtkWindow* Host::parent() const {
  return dialog_parent_ != nullptr ? dialog_parent_ : active_window();
}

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
void raved3_glib_host_set_dialog_parent(raved3_glib_host* host, struct _GtkWindow* window) {
  if (host != nullptr) host->host.set_dialog_parent(window);
}

}  // extern "C"
