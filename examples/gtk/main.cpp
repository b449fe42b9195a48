// A small GTK 4 music player over the raved3 control: a play queue (files from the command
// line, the Open dialog or dropped on the window) played gapless through the control's own
// queue, the title, artist and cover of the file heard, a position slider, a volume slider,
// the output device, Convert to WAV, and the About box. The window's title tells the state,
// e.g. "raved3 — Playing 00:00:03 / 00:00:06 — Song title", "raved3 — Finished".
//
//   raved3-gtk-player [FILE.mp3...] [--convert-to OUT.wav]
//
// The command line's files wait for Play; files opened or dropped later join the end of the
// queue and the first of them plays at once. --convert-to converts the first file, as
// Convert to WAV does. The keys work wherever the focus is: Space play/pause, Left/Right
// 5 s back/on, + and - the volume, N and P the next and previous file, Ctrl+O open, Ctrl+Q
// quit.
//
// The player's state is the Player record, changed only by the functions under "What the
// player does" (play_pause, stop, next, previous, open_uri ...): buttons, keys, drops and
// the control's events all go through them, and so do the desktop's media keys, its sound
// menu and playerctl, which reach the player through MPRIS (raved3::GlibMpris).
#include <gtk/gtk.h>
#include <raved3/glib.hpp>
#include <raved3/raved3.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

enum class Mode { Idle, Playing, Paused, Converting };

constexpr std::int32_t kSeekStepMs = 5000;
constexpr double kVolumeStep = 5;

struct Track {
  std::string path;
  std::string title;    // the tag's, else the file's name
  std::string artist;   // the tag's; may be empty
  std::string problem;  // why it cannot be played; empty while it can
};

struct Player {
  raved3::GlibHost host;  // the control's timer and events run on GTK's main context
  raved3::RAVED3 control{host};
  std::unique_ptr<raved3::GlibMpris> mpris;  // made with the window, gone before the control

  std::vector<Track> queue;
  int current = -1;                    // the track heard, or the one Play starts
  int started = -1;                    // the track the running session started with
  bool started_heard = false;          // FileStarted told that track is heard
  std::map<std::int32_t, int> queued;  // the control's numbers of the tracks queued after it
  Mode mode = Mode::Idle;
  std::string ended = "Ready";   // how the latest session ended, for the title
  bool starting = false;         // inside PlayMP3: a refused start is handled by its caller
  bool holding = false;          // the pointer holds the position slider: no seeks yet
  std::string wav;               // the destination of the running conversion
  std::string convert_at_start;  // --convert-to

  GtkWindow* window = nullptr;
  GtkWidget *info, *info_text, *cover, *heading, *artist, *facts, *played, *length, *position,
      *volume, *list, *play, *pause, *progress, *status;
  guint refresh = 0;
};

void set_text(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// "00:01:05" from milliseconds.
std::string clock_time(std::int32_t ms) {
  const int seconds = ms > 0 ? ms / 1000 : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

std::string base_name(const std::string& path) {
  char* name = g_path_get_basename(path.c_str());
  std::string result = name;
  g_free(name);
  return result;
}

bool in_file(const Player& p) { return p.mode == Mode::Playing || p.mode == Mode::Paused; }

bool playable(const Player& p, int i) {
  return i >= 0 && i < int(p.queue.size()) && p.queue[i].problem.empty();
}

// The first playable track from `from` on, going by `step` (+1 or -1); -1 when none.
int playable_from(const Player& p, int from, int step) {
  for (int i = from; i >= 0 && i < int(p.queue.size()); i += step)
    if (playable(p, i)) return i;
  return -1;
}

void enable(Player& p, const char* action, bool enabled) {
  GAction* found = g_action_map_lookup_action(G_ACTION_MAP(p.window), action);
  g_simple_action_set_enabled(G_SIMPLE_ACTION(found), enabled);
}

// ---------------------------------------------------------------------------------------
// What the window shows

// Where the user looks: an info bar over the window (and standard error, for a terminal).
void report(Player& p, const std::string& message) {
  set_text(p.info_text, message);
  gtk_info_bar_set_revealed(GTK_INFO_BAR(p.info), TRUE);
  std::fprintf(stderr, "raved3-gtk-player: %s\n", message.c_str());
}

void report_track(Player& p, const Track& track) {
  report(p, base_name(track.path) + " cannot be played: " + track.problem);
}

// The queue as a list: a row a track, the current one selected, those that cannot be
// played dimmed.
void show_queue(Player& p) {
  while (GtkWidget* row = gtk_widget_get_first_child(p.list))
    gtk_list_box_remove(GTK_LIST_BOX(p.list), row);
  for (const Track& track : p.queue) {
    std::string text = track.artist.empty() ? track.title : track.title + " \u2014 " + track.artist;
    if (!track.problem.empty()) text += " (cannot be played)";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    if (!track.problem.empty()) gtk_widget_add_css_class(label, "dim-label");
    gtk_list_box_append(GTK_LIST_BOX(p.list), label);
  }
  if (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(p.list), p.current))
    gtk_list_box_select_row(GTK_LIST_BOX(p.list), row);
}

// The heading: the current track's title and artist, and its cover where the tag has one.
void show_heading(Player& p) {
  gtk_widget_set_visible(p.cover, FALSE);
  set_text(p.artist, "");
  if (p.current < 0 || p.current >= int(p.queue.size())) {
    set_text(p.heading, "No file opened");
    return;
  }
  const Track& track = p.queue[p.current];
  set_text(p.heading, track.title);
  set_text(p.artist, track.artist);
  if (!track.problem.empty()) return;
  try {
    const raved3::Tag tag = p.control.ReadMP3Tag(track.path);
    if (!tag.picture) return;
    GBytes* bytes = g_bytes_new(tag.picture->data.data(), tag.picture->data.size());
    if (GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr)) {  // null: no image
      gtk_picture_set_paintable(GTK_PICTURE(p.cover), GDK_PAINTABLE(texture));
      gtk_widget_set_visible(p.cover, TRUE);
      g_object_unref(texture);
    }
    g_bytes_unref(bytes);
  } catch (const raved3::ControlError&) {
    // Gone since it was queued: its start will say so.
  }
}

// Shows what the control says about the session; runs five times a second and after every
// action. The buttons follow their actions' enabled state.
void update(Player& p) {
  raved3::RAVED3& c = p.control;
  // MPRIS pauses and resumes the control itself: the control's state is the truth.
  if (in_file(p)) {
    const raved3::PlaybackState state = c.GetPlaybackState();
    if (state == raved3::PlaybackState::kPaused) p.mode = Mode::Paused;
    if (state == raved3::PlaybackState::kPlaying) p.mode = Mode::Playing;
  }
  std::string title = "raved3";
  // No facts without a stream: a file that holds no audio has a rate of 0.
  if (in_file(p) && c.GetSampleRate() != 0)
    set_text(p.facts, "Layer " + c.GetMP3Layer() + ", " + std::to_string(c.GetBitrate()) +
                          " kbit/s, " + std::to_string(c.GetSampleRate()) + " Hz, " +
                          c.GetStereoMode());
  else
    set_text(p.facts, "");
  if (in_file(p)) {
    // What is heard, to the millisecond; the slider is in milliseconds of the file. Until
    // the new file is heard, the position may still be the last file's: it reads 0.
    const std::int32_t heard = p.started_heard ? c.GetPositionMilliseconds() : 0,
                       length_ms = c.GetMP3LengthTime();
    const std::string played = clock_time(heard), length = clock_time(length_ms);
    set_text(p.played, played);
    set_text(p.length, length);
    if (!p.holding && length_ms > 0) {
      gtk_range_set_range(GTK_RANGE(p.position), 0, length_ms);
      gtk_range_set_value(GTK_RANGE(p.position), heard);
    }
    title += (p.mode == Mode::Playing ? " \u2014 Playing " : " \u2014 Paused ") + played + " / " +
             length;
    if (p.current >= 0) title += " \u2014 " + p.queue[p.current].title;
  } else {
    // Nothing heard: no time or position left over from the last file.
    set_text(p.played, clock_time(0));
    set_text(p.length, clock_time(0));
    gtk_range_set_value(GTK_RANGE(p.position), 0);
    if (p.mode == Mode::Converting) {
      const int percent = c.GetPercentPosition();
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.progress), percent / 100.0);
      gtk_progress_bar_set_text(GTK_PROGRESS_BAR(p.progress),
                                (std::to_string(percent) + " %").c_str());
      title += " \u2014 Converting " + std::to_string(percent) + " %";
    } else if (playable(p, p.current) || p.ended != "Ready") {
      title += " \u2014 " + p.ended;
    }
  }
  gtk_window_set_title(p.window, title.c_str());

  const bool can_start = p.mode == Mode::Idle && playable(p, p.current);
  enable(p, "play", can_start || p.mode == Mode::Paused);
  enable(p, "pause", in_file(p));
  gtk_button_set_label(GTK_BUTTON(p.pause), p.mode == Mode::Paused ? "_Resume" : "P_ause");
  enable(p, "stop", p.mode != Mode::Idle);
  enable(p, "next", p.mode != Mode::Converting && playable_from(p, p.current + 1, +1) >= 0);
  enable(p, "previous", p.mode != Mode::Converting && playable_from(p, p.current - 1, -1) >= 0);
  enable(p, "convert", p.mode != Mode::Converting && playable(p, p.current));
  gtk_widget_set_sensitive(p.position, in_file(p));
}

// ---------------------------------------------------------------------------------------
// What the player does

// Plays the queue from track `from` on (the first that can be played). A file refused at
// its start is reported and the next one is tried. The tracks after it are queued in the
// control once it is heard (FileStarted), so that each follows the other with no gap, and so
// that a first file that fails ends the session, which tells why.
void play_from(Player& p, int from) {
  if (p.mode == Mode::Converting) return;  // a start would end the conversion unseen
  for (int i = playable_from(p, from, +1); i >= 0; i = playable_from(p, i + 1, +1)) {
    p.current = p.started = i;
    p.started_heard = false;
    p.mode = Mode::Playing;
    p.queued.clear();
    p.starting = true;
    p.control.PlayMP3(p.queue[i].path);
    p.starting = false;
    const raved3::SessionResult refused = p.control.GetLastResult();
    if (refused.outcome == raved3::Outcome::kNone) break;
    p.mode = Mode::Idle;
    p.ended = std::string(raved3::OutcomeName(refused.outcome)) + ": " + refused.text;
    p.queue[i].problem = refused.text;
    report_track(p, p.queue[i]);
  }
  show_queue(p);
  show_heading(p);
  update(p);
}

void play(Player& p) {
  if (p.mode == Mode::Paused) {
    p.control.ResumeMP3();
    p.mode = Mode::Playing;
    update(p);
  } else if (p.mode == Mode::Idle) {
    play_from(p, std::max(p.current, 0));
  }
}

// The Pause button: pauses, or goes on with what is paused.
void pause(Player& p) {
  if (p.mode == Mode::Playing) {
    p.control.PauseMP3();
    p.mode = Mode::Paused;
    update(p);
  } else if (p.mode == Mode::Paused) {
    play(p);
  }
}

// Space: pauses what plays, goes on with what is paused, starts the current track; never
// starts a file again from its beginning.
void play_pause(Player& p) {
  if (p.mode == Mode::Playing)
    pause(p);
  else
    play(p);
}

void stop(Player& p) { p.control.CloseMP3(); }  // Finished says Stopped

// Next and previous play the track they reach while something plays or is paused, and only
// choose it otherwise.
void go_to(Player& p, int index) {
  if (index < 0 || p.mode == Mode::Converting) return;
  if (in_file(p)) {
    play_from(p, index);
  } else {
    p.current = index;
    show_queue(p);
    show_heading(p);
    update(p);
  }
}

void next(Player& p) { go_to(p, playable_from(p, p.current + 1, +1)); }
void previous(Player& p) { go_to(p, playable_from(p, p.current - 1, -1)); }

// The exact seek, heard at once.
void seek_to(Player& p, std::int32_t ms) {
  if (!in_file(p)) return;
  p.control.SeekMP3Milliseconds(std::clamp<std::int32_t>(ms, 0, p.control.GetMP3LengthTime()));
  update(p);
}

void seek_by(Player& p, std::int32_t ms) {
  if (in_file(p)) seek_to(p, p.control.GetPositionMilliseconds() + ms);
}

// The slider's value-changed handler passes it on to the control.
void set_volume(Player& p, double percent) {
  gtk_range_set_value(GTK_RANGE(p.volume), std::clamp(percent, 0.0, 100.0));
}

// Adds files at the end of the queue; a file that cannot be read is reported at once and
// stays in the list, dimmed. play_now: the first new track plays at once.
void add_files(Player& p, const std::vector<std::string>& paths, bool play_now) {
  const int first = int(p.queue.size());
  for (const std::string& path : paths) {
    Track track{path, base_name(path), "", ""};
    try {
      const raved3::Tag tag = p.control.ReadMP3Tag(path);
      if (!tag.title.empty()) track.title = tag.title;
      track.artist = tag.artist;
    } catch (const raved3::ControlError& e) {
      track.problem = e.cause().empty() ? e.description() : e.cause();
      report_track(p, track);
    }
    p.queue.push_back(track);
  }
  const int added = playable_from(p, first, +1);
  if (play_now && added >= 0 && p.mode != Mode::Converting) {
    play_from(p, added);
    return;
  }
  if (!playable(p, p.current) && added >= 0) p.current = added;
  show_queue(p);
  show_heading(p);
  update(p);
}

// A file named by its address (local files only), as a remote's "open" hands it over.
void open_uri(Player& p, const std::string& uri) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  char* path = g_file_get_path(file);
  if (path != nullptr)
    add_files(p, {path}, true);
  else
    report(p, uri + " cannot be played: only local files can be played");
  g_free(path);
  g_object_unref(file);
}

// The one way a conversion starts: from the Convert to WAV dialog or from --convert-to.
void start_conversion(Player& p, const std::string& wav) {
  if (!playable(p, p.current)) return;
  p.wav = wav;
  p.started = p.current;
  p.mode = Mode::Converting;  // before the call: a refused start raises Finished inside it
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.progress), 0);
  p.control.ConvertMP3ToWav(p.queue[p.current].path, wav);
  update(p);
}

// The control's events.
void watch_control(Player& p) {
  p.control.FileStarted = [&p](std::int32_t number, const std::string&) {
    if (p.mode == Mode::Converting) return;
    if (number == 0) {
      p.current = p.started;
      p.started_heard = true;
      for (int next = playable_from(p, p.started + 1, +1); next >= 0;
           next = playable_from(p, next + 1, +1))
        if (const std::int32_t queued = p.control.QueueMP3(p.queue[next].path); queued > 0)
          p.queued[queued] = next;
    } else if (const auto queued = p.queued.find(number); queued != p.queued.end()) {
      p.current = queued->second;
    }
    show_queue(p);
    show_heading(p);
    update(p);
  };
  p.control.FileFailed = [&p](std::int32_t number, const std::string&,
                              const raved3::SessionResult& result) {
    const auto queued = p.queued.find(number);
    if (queued == p.queued.end()) return;
    Track& track = p.queue[queued->second];
    track.problem = result.text;
    report_track(p, track);
    show_queue(p);
  };
  p.control.Finished = [&p] {
    if (p.starting) return;  // play_from has the refused start in hand
    const raved3::SessionResult result = p.control.GetLastResult();
    const bool converted = p.mode == Mode::Converting;
    p.mode = Mode::Idle;
    if (converted) {
      const bool done = result.outcome == raved3::Outcome::kFinished;
      // A finished conversion's bar is full and says so; a failed one is empty.
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p.progress), done ? 1.0 : 0.0);
      gtk_progress_bar_set_text(GTK_PROGRESS_BAR(p.progress), done ? "100 %" : "Conversion failed");
      if (done)
        set_text(p.status, "Converted to " + p.wav);
      else
        report(p, "The conversion to " + p.wav + " failed: " + result.text);
    }
    const bool more = !converted && !p.started_heard && playable_from(p, p.started + 1, +1) >= 0;
    if (result.outcome == raved3::Outcome::kFinished) {
      p.ended = "Finished";
      // Over before it was heard (shorter than a tick): nothing was queued behind it.
      if (more) return play_from(p, p.started + 1);
    } else if (result.outcome == raved3::Outcome::kClosed) {
      p.ended = "Stopped";
    } else {
      p.ended = std::string(raved3::OutcomeName(result.outcome)) + ": " + result.text;
      // The session's first file failed (a queued one is told by FileFailed): reported, and
      // the queue goes on after it.
      if (!converted && !p.started_heard && playable(p, p.started)) {
        p.queue[p.started].problem = result.text;
        report_track(p, p.queue[p.started]);
        if (more) return play_from(p, p.started + 1);
        show_queue(p);
      }
    }
    update(p);
  };
  p.control.ErrorCode = [&p](std::int32_t& number, std::string& description) {
    set_text(p.status, "Error " + std::to_string(number) + ": " + description);
  };
  p.control.Log = [&p](const std::string& line) { set_text(p.status, line); };
}

// ---------------------------------------------------------------------------------------
// Dialogs, drops and the slider

// The file dialogs: native where the desktop has a portal, GTK's own otherwise.
void on_open_chosen(GtkNativeDialog* dialog, int response, Player* p) {
  if (response == GTK_RESPONSE_ACCEPT) {
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      GFile* file = G_FILE(g_list_model_get_item(files, i));
      if (char* path = g_file_get_path(file)) {
        paths.push_back(path);
        g_free(path);
      }
      g_object_unref(file);
    }
    g_object_unref(files);
    add_files(*p, paths, true);
  }
  g_object_unref(dialog);
}

void open_dialog(Player& p) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Open MP3 files", p.window, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "MP3 audio");
  gtk_file_filter_add_mime_type(filter, "audio/mpeg");
  gtk_file_filter_add_suffix(filter, "mp3");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  g_object_unref(filter);
  g_signal_connect(chooser, "response", G_CALLBACK(on_open_chosen), &p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void on_convert_chosen(GtkNativeDialog* dialog, int response, Player* p) {
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* wav = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = g_file_get_path(wav);
    if (path != nullptr) start_conversion(*p, path);
    g_free(path);
    g_object_unref(wav);
  }
  g_object_unref(dialog);
}

// Offers the MP3 file's folder and its name with .wav.
void convert_dialog(Player& p) {
  if (!playable(p, p.current)) return;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Convert to WAV", p.window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Convert", "_Cancel");
  GFile* mp3 = g_file_new_for_path(p.queue[p.current].path.c_str());
  GFile* folder = g_file_get_parent(mp3);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
  const std::string base = base_name(p.queue[p.current].path);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                    (base.substr(0, base.rfind('.')) + ".wav").c_str());
  g_object_unref(folder);
  g_object_unref(mp3);
  g_signal_connect(chooser, "response", G_CALLBACK(on_convert_chosen), &p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Files dropped on the window are opened as the Open dialog opens them.
gboolean on_drop(GtkDropTarget*, const GValue* value, double, double, Player* p) {
  std::vector<std::string> paths;
  for (GSList* f = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
       f != nullptr; f = f->next)
    if (char* path = g_file_get_path(G_FILE(f->data))) {
      paths.push_back(path);
      g_free(path);
    }
  add_files(*p, paths, true);
  return TRUE;
}

// A click or drag moves the slider only (a click jumps there); the seek comes when the
// pointer lets go. Keys and the scroll wheel seek at once.
gboolean on_position_changed(GtkRange*, GtkScrollType, double value, Player* p) {
  if (!p->holding) seek_to(*p, std::int32_t(value));
  return FALSE;
}

gboolean on_position_pointer(GtkEventControllerLegacy*, GdkEvent* event, Player* p) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_TOUCH_BEGIN) {
    p->holding = true;
  } else if ((type == GDK_BUTTON_RELEASE || type == GDK_TOUCH_END) && p->holding) {
    p->holding = false;
    seek_to(*p, std::int32_t(gtk_range_get_value(GTK_RANGE(p->position))));
  }
  return GDK_EVENT_PROPAGATE;
}

// ---------------------------------------------------------------------------------------
// Actions and keys

// The window's actions: what the buttons, the keys and the menu-less header bar do.
struct ActionEntry {
  const char* name;
  void (*run)(Player&);
};

const ActionEntry kActions[] = {
    {"play", play},
    {"pause", pause},
    {"play-pause", play_pause},
    {"stop", stop},
    {"next", next},
    {"previous", previous},
    {"seek-back", [](Player& p) { seek_by(p, -kSeekStepMs); }},
    {"seek-forward", [](Player& p) { seek_by(p, kSeekStepMs); }},
    {"volume-up",
     [](Player& p) { set_volume(p, gtk_range_get_value(GTK_RANGE(p.volume)) + kVolumeStep); }},
    {"volume-down",
     [](Player& p) { set_volume(p, gtk_range_get_value(GTK_RANGE(p.volume)) - kVolumeStep); }},
    {"open", open_dialog},
    {"convert", convert_dialog},
    {"about", [](Player& p) { p.control.About(); }},
};

// The keys, wherever the focus is: they are taken before the focused widget sees them, so
// Space on a focused button pauses rather than pressing it, and Left on a slider seeks.
const struct {
  const char* keys;
  const char* action;
} kKeys[] = {
    {"space", "win.play-pause"},  {"Left", "win.seek-back"},          {"Right", "win.seek-forward"},
    {"plus", "win.volume-up"},    {"KP_Add", "win.volume-up"},        {"equal", "win.volume-up"},
    {"minus", "win.volume-down"}, {"KP_Subtract", "win.volume-down"}, {"n", "win.next"},
    {"p", "win.previous"},        {"<Control>o", "win.open"},         {"<Control>q", "app.quit"},
};

void add_actions(Player& p) {
  struct Bound {
    Player* player;
    void (*run)(Player&);
  };
  for (const ActionEntry& entry : kActions) {
    GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
    g_signal_connect_data(
        action, "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant*, Bound* bound) { bound->run(*bound->player); }),
        new Bound{&p, entry.run},
        [](gpointer bound, GClosure*) { delete static_cast<Bound*>(bound); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(p.window), G_ACTION(action));
    g_object_unref(action);
  }
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  for (const auto& key : kKeys)
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(gtk_shortcut_trigger_parse_string(key.keys),
                                                        gtk_named_action_new(key.action)));
  gtk_widget_add_controller(GTK_WIDGET(p.window), keys);
}

// ---------------------------------------------------------------------------------------
// The window

GtkWidget* button(const char* label, const char* action) {
  GtkWidget* b = gtk_button_new_with_mnemonic(label);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(b), action);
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
  g_signal_connect(list, "notify::selected",
                   G_CALLBACK(+[](GtkDropDown* list, GParamSpec*, Player* p) {
                     p->control.SetWaveOutDevice(int(gtk_drop_down_get_selected(list)) - 1);
                   }),
                   &p);
  return list;
}

GtkWidget* heading_box(Player& p) {
  p.cover = gtk_picture_new();
  gtk_widget_set_size_request(p.cover, 96, 96);
  gtk_picture_set_can_shrink(GTK_PICTURE(p.cover), TRUE);
  p.heading = gtk_label_new("No file opened");
  gtk_widget_add_css_class(p.heading, "title-2");
  p.artist = gtk_label_new("");
  gtk_widget_add_css_class(p.artist, "title-4");
  p.facts = gtk_label_new("");
  gtk_widget_add_css_class(p.facts, "dim-label");
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
  gtk_widget_set_hexpand(texts, TRUE);
  for (GtkWidget* label : {p.heading, p.artist, p.facts}) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(texts), label);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_append(GTK_BOX(box), p.cover);
  gtk_box_append(GTK_BOX(box), texts);
  return box;
}

GtkWidget* position_row(Player& p) {
  p.position = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 1);
  gtk_scale_set_draw_value(GTK_SCALE(p.position), FALSE);
  gtk_range_set_increments(GTK_RANGE(p.position), kSeekStepMs, 6 * kSeekStepMs);
  gtk_widget_set_hexpand(p.position, TRUE);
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
  return labelled("Posi_tion", times, p.position);
}

GtkWidget* transport_row(Player& p) {
  GtkWidget* transport = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  p.play = button("_Play", "win.play");
  p.pause = button("P_ause", "win.pause");
  for (GtkWidget* b : {button("Pre_vious", "win.previous"), p.play, p.pause,
                       button("_Stop", "win.stop"), button("_Next", "win.next")})
    gtk_box_append(GTK_BOX(transport), b);
  gtk_widget_add_css_class(p.play, "suggested-action");

  p.volume = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  gtk_scale_set_draw_value(GTK_SCALE(p.volume), TRUE);
  gtk_scale_set_value_pos(GTK_SCALE(p.volume), GTK_POS_LEFT);
  gtk_range_set_value(GTK_RANGE(p.volume), p.control.GetVolume());
  gtk_widget_set_size_request(p.volume, 160, -1);
  g_signal_connect(p.volume, "value-changed", G_CALLBACK(+[](GtkRange* range, Player* p) {
                     p->control.SetVolume(std::int32_t(gtk_range_get_value(range)));
                   }),
                   &p);
  GtkWidget* volume = labelled("_Volume", p.volume, p.volume);
  gtk_widget_set_hexpand(volume, FALSE);
  GtkWidget* row = gtk_center_box_new();
  gtk_center_box_set_start_widget(GTK_CENTER_BOX(row), transport);
  gtk_center_box_set_end_widget(GTK_CENTER_BOX(row), volume);
  return row;
}

GtkWidget* queue_view(Player& p) {
  p.list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(p.list), GTK_SELECTION_SINGLE);
  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(p.list), FALSE);
  gtk_widget_add_css_class(p.list, "boxed-list");
  g_signal_connect(p.list, "row-activated",
                   G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, Player* p) {
                     play_from(*p, gtk_list_box_row_get_index(row));
                   }),
                   &p);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), p.list);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 120);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scrolled, TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* label = gtk_label_new_with_mnemonic("_Queue (drop files here)");
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), p.list);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_append(GTK_BOX(box), label);
  gtk_box_append(GTK_BOX(box), scrolled);
  return box;
}

GtkWidget* conversion_row(Player& p) {
  p.progress = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(p.progress), TRUE);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(p.progress), "No conversion");
  gtk_widget_set_valign(p.progress, GTK_ALIGN_CENTER);
  gtk_widget_set_hexpand(p.progress, TRUE);
  GtkWidget* conversion = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_append(GTK_BOX(conversion), p.progress);
  gtk_box_append(GTK_BOX(conversion), button("_Convert to WAV\u2026", "win.convert"));
  return labelled("Conversion", conversion, p.progress);
}

void build_window(GtkApplication* app, Player& p) {
  p.window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_default_size(p.window, 720, 560);
  p.host.set_dialog_parent(p.window);  // the About box and messages are modal to it
  add_actions(p);

  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), button("_Open\u2026", "win.open"));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button("A_bout", "win.about"));
  gtk_window_set_titlebar(p.window, header);

  p.info = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(p.info), GTK_MESSAGE_ERROR);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(p.info), TRUE);
  gtk_info_bar_set_revealed(GTK_INFO_BAR(p.info), FALSE);
  p.info_text = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(p.info_text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(p.info_text), 0);
  gtk_info_bar_add_child(GTK_INFO_BAR(p.info), p.info_text);
  g_signal_connect(p.info, "response",
                   G_CALLBACK(+[](GtkInfoBar* bar, int) { gtk_info_bar_set_revealed(bar, FALSE); }),
                   nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (auto margin : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom,
                      gtk_widget_set_margin_start, gtk_widget_set_margin_end})
    margin(box, 18);
  gtk_box_append(GTK_BOX(box), heading_box(p));
  gtk_box_append(GTK_BOX(box), position_row(p));
  gtk_box_append(GTK_BOX(box), transport_row(p));
  gtk_box_append(GTK_BOX(box), queue_view(p));
  GtkWidget* devices = device_list(p);
  gtk_box_append(GTK_BOX(box), labelled("O_utput", devices, devices));
  gtk_box_append(GTK_BOX(box), conversion_row(p));
  p.status = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(p.status), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(p.status), 0);
  gtk_widget_add_css_class(p.status, "dim-label");
  gtk_box_append(GTK_BOX(box), p.status);
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(page), p.info);
  gtk_box_append(GTK_BOX(page), box);
  gtk_window_set_child(p.window, page);

  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  g_signal_connect(drop, "drop", G_CALLBACK(on_drop), &p);
  gtk_widget_add_controller(GTK_WIDGET(p.window), GTK_EVENT_CONTROLLER(drop));

  p.refresh = g_timeout_add(
      200,
      +[](gpointer p) -> gboolean {
        update(*static_cast<Player*>(p));
        return G_SOURCE_CONTINUE;
      },
      &p);
  // The control outlives the window: its events must not reach the widgets once they are gone.
  g_signal_connect(p.window, "destroy", G_CALLBACK(+[](GtkWidget*, Player* p) {
                     g_source_remove(p->refresh);
                     p->mpris.reset();
                     p->control.Finished = nullptr;
                     p->control.ErrorCode = nullptr;
                     p->control.Log = nullptr;
                     p->control.FileStarted = nullptr;
                     p->control.FileFailed = nullptr;
                     p->control.CloseMP3();
                   }),
                   &p);
  // Media keys, the desktop's sound menu and playerctl: Play, Pause, Stop, Seek and Volume
  // act on the control; the queue's moves and opening are the player's.
  p.mpris = std::make_unique<raved3::GlibMpris>(p.host, p.control, "raved3_gtk_player",
                                                "raved3 GTK player", "raved3-gtk-player");
  p.mpris->on_next([&p] { next(p); });
  p.mpris->on_previous([&p] { previous(p); });
  p.mpris->on_open_uri([&p](const std::string& uri) { open_uri(p, uri); });
  p.mpris->on_raise([&p] { gtk_window_present(p.window); });
  p.mpris->on_quit([app] { g_application_quit(G_APPLICATION(app)); });
  if (!p.mpris->published())
    g_printerr("raved3-gtk-player: no media keys (%s)\n", p.mpris->error().c_str());

  update(p);
  gtk_window_set_focus(p.window, p.play);
  gtk_window_present(p.window);
}

void on_activate(GtkApplication* app, Player* p) {
  if (p->window == nullptr) build_window(app, *p);
  if (!p->convert_at_start.empty())
    report(*p, "--convert-to needs an MP3 file named on the command line");
  gtk_window_present(p->window);
}

// The command line's files: queued, waiting for Play.
void on_open_files(GtkApplication* app, GFile** files, int count, const char*, Player* p) {
  if (p->window == nullptr) build_window(app, *p);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char* path = g_file_get_path(files[i]);
    if (path != nullptr) paths.push_back(path);
    g_free(path);
  }
  add_files(*p, paths, false);
  if (!p->convert_at_start.empty()) start_conversion(*p, p->convert_at_start);
  p->convert_at_start.clear();
  gtk_window_present(p->window);
}

void on_startup(GtkApplication* app) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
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
  GtkApplication* app =
      gtk_application_new("example.raved3.GtkPlayer",
                          GApplicationFlags(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
  g_application_set_option_context_parameter_string(G_APPLICATION(app), "[FILE.mp3...]");
  g_application_add_main_option(
      G_APPLICATION(app), "convert-to", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME,
      "Convert the first file to OUT.wav, as Convert to WAV does", "OUT.wav");
  g_signal_connect(app, "handle-local-options", G_CALLBACK(on_options), &player);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &player);
  g_signal_connect(app, "open", G_CALLBACK(on_open_files), &player);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
