// A GTK 4 player over the raved3 control: opens an MP3 file, plays, pauses, resumes, stops
// and seeks it, shows its facts, picks the output device, converts it to WAV and shows the
// control's About box. The window's title tells the state, e.g.
// "raved3 — Playing 00:00:03 / 00:00:06", "raved3 — Finished".
//
//   raved3-gtk-player [FILE.mp3] [--convert-to OUT.wav]
//
// --convert-to starts the conversion that Convert to WAV starts, to OUT.wav. Ctrl+Q quits.
#include <gtk/gtk.h>
#include <raved3/glib.hpp>
#include <raved3/raved3.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

enum class Mode { Idle, Playing, Paused, Converting };

struct Player {
  raved3::GlibHost host;  // the control's timer and events run on GTK's main context
  raved3::RAVED3 control{host};
  std::string file;             // the file opened
  std::string wav;              // the destination of the running conversion
  std::string convert_at_start;  // --convert-to
  Mode mode = Mode::Idle;
  std::string ended = "Ready";  // how the latest session ended, for the title
  bool holding = false;  // the pointer holds the position slider: no updates, no seeks yet

  GtkWindow* window = nullptr;
  GtkWidget *file_label, *facts, *played, *length, *position, *play, *pause, *stop, *convert,
      *progress, *status;
  guint refresh = 0;
};

void set_text(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// "00:01:05" from milliseconds.
std::string clock_time(std::int32_t ms) {
  const int seconds = ms > 0 ? ms / 1000 : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

// Shows what the control says about the session; runs five times a second and after every
// action.
void update(Player& p) {
  raved3::RAVED3& c = p.control;
  std::string title = "raved3";
  if (p.mode != Mode::Idle && c.GetSampleRate() != 0)
    set_text(p.facts, "Layer " + c.GetMP3Layer() + ", " + std::to_string(c.GetBitrate()) +
                          " kbit/s, " + std::to_string(c.GetSampleRate()) + " Hz, " +
                          c.GetStereoMode());
  if (p.mode == Mode::Playing || p.mode == Mode::Paused) {
    // What is heard, to the millisecond; the slider is in percent of the length.
    const std::int32_t heard = c.GetPositionMilliseconds(), length_ms = c.GetMP3LengthTime();
    const std::string played = clock_time(heard), length = clock_time(length_ms);
    set_text(p.played, played);
    set_text(p.length, length);
    if (!p.holding && length_ms > 0)
      gtk_range_set_value(GTK_RANGE(p.position), 100.0 * heard / length_ms);
    title += (p.mode == Mode::Playing ? " \u2014 Playing " : " \u2014 Paused ") + played + " / " +
             length;
  } else if (p.mode == Mode::Converting) {
    const int percent = c.GetPercentPosition();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.progress), percent / 100.0);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(p.progress), (std::to_string(percent) + " %").c_str());
    title += " \u2014 Converting " + std::to_string(percent) + " %";
  } else if (!p.ended.empty()) {
    title += " \u2014 " + p.ended;
  }
  gtk_window_set_title(p.window, title.c_str());

  const bool opened = !p.file.empty(), in_file = p.mode == Mode::Playing || p.mode == Mode::Paused;
  gtk_widget_set_sensitive(p.play, opened && p.mode != Mode::Converting);
  gtk_widget_set_sensitive(p.pause, in_file);
  gtk_button_set_label(GTK_BUTTON(p.pause), p.mode == Mode::Paused ? "_Resume" : "P_ause");
  gtk_widget_set_sensitive(p.stop, p.mode != Mode::Idle);
  gtk_widget_set_sensitive(p.position, in_file);
  gtk_widget_set_sensitive(p.convert, opened && p.mode != Mode::Converting);
}

// The control's events.
void watch_control(Player& p) {
  p.control.Finished = [&p] {
    const raved3::SessionResult result = p.control.GetLastResult();
    const bool converted = p.mode == Mode::Converting;
    p.mode = Mode::Idle;
    if (result.outcome == raved3::Outcome::kFinished) {
      p.ended = "Finished";
      set_text(p.status, converted ? "Converted to " + p.wav : result.text);
      if (converted) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.progress), 1.0);
    } else if (result.outcome == raved3::Outcome::kClosed) {
      p.ended = "Stopped";
    } else {
      p.ended = std::string(raved3::OutcomeName(result.outcome)) + ": " + result.text;
    }
    update(p);
  };
  p.control.ErrorCode = [&p](std::int32_t& number, std::string& description) {
    set_text(p.status, "Error " + std::to_string(number) + ": " + description);
  };
  p.control.Log = [&p](const std::string& line) { set_text(p.status, line); };
}

void open_file(Player& p, GFile* file) {
  char* path = g_file_get_path(file);
  if (path == nullptr) {
    set_text(p.status, "Only local files can be played");
    return;
  }
  p.file = path;
  g_free(path);
  char* name = g_path_get_basename(p.file.c_str());
  set_text(p.file_label, name);
  g_free(name);
  p.ended = "Ready";
  update(p);
}

// The one way a conversion starts: from the Convert to WAV dialog or from --convert-to.
void start_conversion(Player& p, const std::string& wav) {
  p.wav = wav;
  p.mode = Mode::Converting;  // before the call: a refused start raises Finished inside it
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.progress), 0);
  p.control.ConvertMP3ToWav(p.file, wav);
  update(p);
}

void on_play(GtkButton*, Player* p) {
  p->mode = Mode::Playing;
  p->control.PlayMP3(p->file);
  update(*p);
}

void on_pause(GtkButton*, Player* p) {
  if (p->mode == Mode::Playing) {
    p->control.PauseMP3();
    p->mode = Mode::Paused;
  } else if (p->mode == Mode::Paused) {
    p->control.ResumeMP3();
    p->mode = Mode::Playing;
  }
  update(*p);
}

void on_stop(GtkButton*, Player* p) { p->control.CloseMP3(); }  // Finished says Stopped

void on_about(GtkButton*, Player* p) { p->control.About(); }

// The exact seek, heard at once: value is in percent of the length.
void seek_to(Player& p, double value) {
  p.control.SeekMP3Milliseconds(std::int32_t(CLAMP(value, 0, 100) / 100 * p.control.GetMP3LengthTime()));
}

// A click or drag moves the slider only; the seek comes when the pointer lets go. Keys and
// the scroll wheel seek at once.
gboolean on_position_changed(GtkRange*, GtkScrollType, double value, Player* p) {
  if (!p->holding) seek_to(*p, value);
  return FALSE;
}

gboolean on_position_pointer(GtkEventControllerLegacy*, GdkEvent* event, Player* p) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_TOUCH_BEGIN) {
    p->holding = true;
  } else if ((type == GDK_BUTTON_RELEASE || type == GDK_TOUCH_END) && p->holding) {
    p->holding = false;
    seek_to(*p, gtk_range_get_value(GTK_RANGE(p->position)));
  }
  return GDK_EVENT_PROPAGATE;
}

void on_device(GtkDropDown* list, GParamSpec*, Player* p) {
  p->control.SetWaveOutDevice(int(gtk_drop_down_get_selected(list)) - 1);  // -1: the default
}

// The file dialogs: native where the desktop has a portal, GTK's own otherwise.
struct Choice {
  Player* player;
  void (*chosen)(Player&, GFile*);
};

void on_chosen(GtkNativeDialog* dialog, int response, Choice* choice) {
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    choice->chosen(*choice->player, file);
    g_object_unref(file);
  }
  g_object_unref(dialog);
}

void choose_file(Player& p, GtkFileChooserAction action, const char* title, const char* accept,
                 void (*chosen)(Player&, GFile*)) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, p.window, action, accept,
                                                              "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  if (action == GTK_FILE_CHOOSER_ACTION_OPEN) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "MP3 audio");
    gtk_file_filter_add_mime_type(filter, "audio/mpeg");
    gtk_file_filter_add_suffix(filter, "mp3");
    gtk_file_chooser_add_filter(files, filter);
    g_object_unref(filter);
  } else {  // next to the MP3 file, under its name
    GFile* mp3 = g_file_new_for_path(p.file.c_str());
    GFile* folder = g_file_get_parent(mp3);
    gtk_file_chooser_set_current_folder(files, folder, nullptr);
    char* name = g_file_get_basename(mp3);
    const std::string base = name;
    gtk_file_chooser_set_current_name(files, (base.substr(0, base.rfind('.')) + ".wav").c_str());
    g_free(name);
    g_object_unref(folder);
    g_object_unref(mp3);
  }
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_chosen), new Choice{&p, chosen},
                        [](gpointer choice, GClosure*) { delete static_cast<Choice*>(choice); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void on_open(GtkButton*, Player* p) {
  choose_file(*p, GTK_FILE_CHOOSER_ACTION_OPEN, "Open an MP3 file", "_Open", open_file);
}

void on_convert(GtkButton*, Player* p) {
  choose_file(*p, GTK_FILE_CHOOSER_ACTION_SAVE, "Convert to WAV", "_Convert",
              [](Player& p, GFile* wav) {
                char* path = g_file_get_path(wav);
                if (path != nullptr) start_conversion(p, path);
                g_free(path);
              });
}

GtkWidget* button(const char* label, GCallback clicked, Player& p) {
  GtkWidget* b = gtk_button_new_with_mnemonic(label);
  g_signal_connect(b, "clicked", clicked, &p);
  return b;
}

// A row: a label whose mnemonic focuses target, then widget (which holds target).
GtkWidget* labelled(const char* mnemonic, GtkWidget* widget, GtkWidget* target) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* label = gtk_label_new_with_mnemonic(mnemonic);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_box_append(GTK_BOX(row), label);
  gtk_box_append(GTK_BOX(row), widget);
  return row;
}

GtkWidget* device_list(Player& p) {
  std::vector<std::string> names{"Default device"};
  const int count = p.control.GetNumberofWaveOutDevices();
  for (int i = 0; i < count; ++i) names.push_back(p.control.GetWaveOutDevicesName(i));
  std::vector<const char*> strings;
  for (const std::string& name : names) strings.push_back(name.c_str());
  strings.push_back(nullptr);
  GtkWidget* list = gtk_drop_down_new_from_strings(strings.data());
  g_signal_connect(list, "notify::selected", G_CALLBACK(on_device), &p);
  return list;
}

void build_window(GtkApplication* app, Player& p) {
  p.window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_default_size(p.window, 720, -1);

  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header),
                            button("_Open\u2026", G_CALLBACK(on_open), p));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button("A_bout", G_CALLBACK(on_about), p));
  gtk_window_set_titlebar(p.window, header);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (auto margin : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom,
                      gtk_widget_set_margin_start, gtk_widget_set_margin_end})
    margin(box, 18);

  p.file_label = gtk_label_new("No file opened");
  gtk_widget_add_css_class(p.file_label, "title-2");
  gtk_label_set_ellipsize(GTK_LABEL(p.file_label), PANGO_ELLIPSIZE_MIDDLE);
  p.facts = gtk_label_new("");
  gtk_widget_add_css_class(p.facts, "dim-label");
  gtk_box_append(GTK_BOX(box), p.file_label);
  gtk_box_append(GTK_BOX(box), p.facts);

  p.position = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 0.1);
  gtk_scale_set_draw_value(GTK_SCALE(p.position), FALSE);
  gtk_range_set_increments(GTK_RANGE(p.position), 5, 10);
  g_signal_connect(p.position, "change-value", G_CALLBACK(on_position_changed), &p);
  GtkEventController* pointer = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(pointer, GTK_PHASE_CAPTURE);
  g_signal_connect(pointer, "event", G_CALLBACK(on_position_pointer), &p);
  gtk_widget_add_controller(p.position, pointer);
  p.played = gtk_label_new("00:00:00");
  p.length = gtk_label_new("00:00:00");
  GtkWidget* times = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_append(GTK_BOX(times), p.played);
  gtk_box_append(GTK_BOX(times), p.position);
  gtk_box_append(GTK_BOX(times), p.length);
  gtk_box_append(GTK_BOX(box), labelled("Posi_tion", times, p.position));
  gtk_widget_set_hexpand(p.position, TRUE);

  GtkWidget* transport = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(transport, GTK_ALIGN_CENTER);
  p.play = button("_Play", G_CALLBACK(on_play), p);
  p.pause = button("P_ause", G_CALLBACK(on_pause), p);
  p.stop = button("_Stop", G_CALLBACK(on_stop), p);
  for (GtkWidget* b : {p.play, p.pause, p.stop}) gtk_box_append(GTK_BOX(transport), b);
  gtk_widget_add_css_class(p.play, "suggested-action");
  gtk_box_append(GTK_BOX(box), transport);

  GtkWidget* devices = device_list(p);
  gtk_box_append(GTK_BOX(box), labelled("O_utput", devices, devices));
  p.progress = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(p.progress), TRUE);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(p.progress), "No conversion");
  gtk_widget_set_valign(p.progress, GTK_ALIGN_CENTER);
  p.convert = button("_Convert to WAV\u2026", G_CALLBACK(on_convert), p);
  GtkWidget* conversion = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_hexpand(p.progress, TRUE);
  gtk_box_append(GTK_BOX(conversion), p.progress);
  gtk_box_append(GTK_BOX(conversion), p.convert);
  gtk_box_append(GTK_BOX(box), labelled("Conversion", conversion, p.progress));
  p.status = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(p.status), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(p.status), 0);
  gtk_widget_add_css_class(p.status, "dim-label");
  gtk_box_append(GTK_BOX(box), p.status);
  gtk_window_set_child(p.window, box);

  p.refresh = g_timeout_add(200, +[](gpointer p) -> gboolean {
    update(*static_cast<Player*>(p));
    return G_SOURCE_CONTINUE;
  }, &p);
  // The control outlives the window: its events must not reach the widgets once they are gone.
  g_signal_connect(p.window, "destroy", G_CALLBACK(+[](GtkWidget*, Player* p) {
                     g_source_remove(p->refresh);
                     p->control.Finished = nullptr;
                     p->control.ErrorCode = nullptr;
                     p->control.Log = nullptr;
                     p->control.CloseMP3();
                   }),
                   &p);
  update(p);
  gtk_window_present(p.window);
}

void on_activate(GtkApplication* app, Player* p) {
  if (p->window == nullptr) build_window(app, *p);
  if (!p->convert_at_start.empty())
    set_text(p->status, "--convert-to needs an MP3 file named on the command line");
  gtk_window_present(p->window);
}

void on_open_files(GtkApplication* app, GFile** files, int, const char*, Player* p) {
  if (p->window == nullptr) build_window(app, *p);
  open_file(*p, files[0]);
  gtk_window_set_focus(p->window, p->play);
  if (!p->convert_at_start.empty() && !p->file.empty()) start_conversion(*p, p->convert_at_start);
  p->convert_at_start.clear();
  gtk_window_present(p->window);
}

void on_startup(GtkApplication* app) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  const char* const keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", keys);
}

int on_options(GApplication*, GVariantDict* options, Player* p) {
  const char* wav = nullptr;
  if (g_variant_dict_lookup(options, "convert-to", "^&ay", &wav)) p->convert_at_start = wav;
  return -1;  // go on
}

}  // namespace

int main(int argc, char* argv[]) {
  Player player;
  watch_control(player);
  GtkApplication* app = gtk_application_new(
      "example.raved3.GtkPlayer", GApplicationFlags(G_APPLICATION_HANDLES_OPEN |
                                                    G_APPLICATION_NON_UNIQUE));
  g_application_set_option_context_parameter_string(G_APPLICATION(app), "[FILE.mp3]");
  g_application_add_main_option(G_APPLICATION(app), "convert-to", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_FILENAME,
                                "Convert the file to OUT.wav, as Convert to WAV does", "OUT.wav");
  g_signal_connect(app, "handle-local-options", G_CALLBACK(on_options), &player);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &player);
  g_signal_connect(app, "open", G_CALLBACK(on_open_files), &player);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
