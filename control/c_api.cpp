// The C interface over the control's classes: exceptions become error numbers, and hosts
// of the application's own become HostServices.
#include "raved3/raved3.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "control.hpp"
#include "platform/open_url.hpp"

namespace {

using raved3::control::HostServices;

// Runs data's callback, and releases the data once the last copy of the function is gone:
// a tick that stops its own timer finishes on its own copy.
std::function<void()> owned_callback(raved3_callback_fn fn, void* data, raved3_free_fn free_data) {
  // Holds the application's callback, its data and the function that frees it. Copying is deleted,
  // and the destructor calls free_data even when fn is null, so the data is released exactly once:
  // when the Owned itself is destroyed.
  struct Owned {
    Owned(raved3_callback_fn f, void* d, raved3_free_fn r) : fn(f), data(d), free_data(r) {}
    raved3_callback_fn fn;
    void* data;
    raved3_free_fn free_data;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
      if (free_data != nullptr) free_data(data);
    }
  };
  // Every copy of the returned function shares this one Owned, and the data goes with the last
  // copy. If make_shared throws bad_alloc, no Owned exists and the data is not freed here, so each
  // caller catches bad_alloc and frees the data itself.
  const auto owned = std::make_shared<Owned>(fn, data, free_data);
  // With a null fn the function still keeps and frees the data, but a call does nothing.
  return [owned] {
    if (owned->fn != nullptr) owned->fn(owned->data);
  };
}

// A host over the application's functions. Each timer's tick reaches the control through
// a record of this host, freed once the timer is stopped and its tick has returned.
class CallbackHost : public HostServices {
 public:
  // iface is copied by value, so the caller's struct need not outlive the host. self is handed
  // back as the first argument of every call into the application.
  CallbackHost(const raved3_host_interface& iface, void* self) : iface_(iface), self_(self) {}
  CallbackHost(const CallbackHost&) = delete;
  CallbackHost& operator=(const CallbackHost&) = delete;

  // The application's host is being destroyed, or has stopped its loop: it is not called
  // again, and its timers go with it.
  ~CallbackHost() override = default;

  // The record is owned by timers_ and its address is the data that run_tick gets back, so it must
  // be in the map before the application can tick. An id of 0 or below is a failure: the record is
  // erased, which destroys the tick and frees its data, and 0 is returned.
  TimerId start_timer(int interval_ms, std::function<void()> tick) override {
    auto timer = std::make_unique<Timer>();
    timer->host = this;
    timer->tick = std::move(tick);
    Timer* record = timer.get();
    timers_.emplace(record, std::move(timer));
    record->id = iface_.start_timer(self_, interval_ms, &CallbackHost::run_tick, record);
    if (record->id > 0) return record->id;
    timers_.erase(record);
    return 0;
  }

  // Only the first record with this id that is not yet stopped is acted on, so a second stop or an
  // unknown id calls nothing. A record whose tick is still on the stack is only marked; Running in
  // run_tick erases it when the last such tick returns. The loop returns right after erase, so no
  // invalidated iterator is used.
  void stop_timer(TimerId id) override {
    for (const auto& [record, timer] : timers_) {
      if (timer->id != id || timer->stopped) continue;
      iface_.stop_timer(self_, id);
      timer->stopped = true;
      if (timer->running == 0) timers_.erase(record);  // else once its tick has returned
      return;
    }
  }

  // Always forwarded, because raved3_host_new refuses an interface without process_events.
  void process_events() override { iface_.process_events(self_); }

  // Without the application's message box, the text goes to stderr as "title: text".
  void message_box(const std::string& title, const std::string& text) override {
    if (iface_.message_box != nullptr)
      iface_.message_box(self_, title.c_str(), text.c_str());
    else
      std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  }

  // A nonzero answer from the application counts as opened; without its function the platform's
  // opener is used.
  bool open_url(const std::string& url) override {
    if (iface_.open_url != nullptr) return iface_.open_url(self_, url.c_str()) != 0;
    return raved3::platform::open_url(url.c_str());
  }

  // Without the application's own about box, the control's window is shown through this host.
  void show_about() override {
    if (iface_.show_about != nullptr)
      iface_.show_about(self_);
    else
      raved3::control::ShowAboutWindow(*this);
  }

  // wake is optional: without it a wake does nothing, and a watched session's end is only seen at
  // the timer's next tick.
  void wake(TimerId id) override {
    if (iface_.wake != nullptr) iface_.wake(self_, id);
  }

 private:
  // A record per timer. host lets the static run_tick reach timers_. running counts ticks of this
  // timer now on the stack, nested ones included, and stopped keeps a record alive but silent
  // until running drops to 0.
  struct Timer {
    CallbackHost* host = nullptr;
    TimerId id = 0;
    std::function<void()> tick;
    int running = 0;
    bool stopped = false;
  };

  // The application calls this with the record as data. A tick that arrives after stop_timer
  // returns at once. Running raises the count for the length of the call, and its destructor
  // erases the record when the count falls back to 0 on a stopped timer, whether the tick returns
  // or throws.
  static void run_tick(void* data) {
    auto* timer = static_cast<Timer*>(data);
    if (timer->stopped) return;
    struct Running {
      Timer* timer;
      explicit Running(Timer* t) : timer(t) { ++timer->running; }
      ~Running() {
        if (--timer->running == 0 && timer->stopped) timer->host->timers_.erase(timer);
      }
    } running(timer);
    // The local copy shares the Owned data, so the callback and its data stay alive until this
    // call ends, whatever the tick does to its own record.
    const auto tick = timer->tick;  // the tick may stop its own timer
    tick();
  }

  raved3_host_interface iface_;
  void* self_;
  // Keyed by the record's address, so run_tick and stop_timer can erase a record they hold by
  // pointer.
  std::map<Timer*, std::unique_ptr<Timer>> timers_;
};

}  // namespace

// services points at the loop's EventLoop or at a CallbackHost. owned is set only for hosts made
// by raved3_host_new, and it alone decides whether raved3_host_free deletes the host.
struct raved3_host {
  HostServices* services;
  std::unique_ptr<HostServices> owned;  // a host made from the application's functions
};

// No null check: the caller must pass a valid host.
raved3::control::HostServices& raved3::control::ServicesOf(raved3_host* host) {
  return *host->services;
}

// A loop serves as its own host. loop is declared before host, so &loop is valid when host is
// initialised. owned stays null, so the host is freed with the loop.
struct raved3_loop {
  raved3::control::EventLoop loop;
  raved3_host host{&loop, nullptr};
};

// alive is shared with every call() under way. The destructor clears it so that a call whose event
// callback freed the control writes nothing into the freed object.
struct raved3_control {
  explicit raved3_control(HostServices& host) : control(host) {}
  ~raved3_control() { *alive = false; }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  raved3::control::RAVED3 control;
  // The error fields describe the last call made through call(): a success empties all three.
  std::string error;
  std::string error_description;
  std::string error_cause;
  // Each event callback and its user pointer are set by the matching raved3_on_* function. A null
  // callback drops the event.
  raved3_finished_fn finished = nullptr;
  void* finished_user = nullptr;
  raved3_error_code_fn error_code = nullptr;
  void* error_user = nullptr;
  raved3_log_fn log = nullptr;
  void* log_user = nullptr;
  raved3_file_started_fn file_started = nullptr;
  void* file_started_user = nullptr;
  raved3_file_failed_fn file_failed = nullptr;
  void* file_failed_user = nullptr;
};

namespace {

using raved3::control::RAVED3;

// Runs a method; a failure is kept as the control's error text and answered by number.
// An event callback may free the control inside the method: then nothing of it is touched.
template <class Body>
std::int32_t call(raved3_control* c, Body&& body) {
  // A null control answers -1 and stores nothing.
  if (c == nullptr) return -1;
  // This copy keeps the flag alive even when the control is deleted inside body.
  const std::shared_ptr<bool> alive = c->alive;
  // Writes the error fields only while the control still exists.
  auto keep = [&](const std::string& text, const std::string& description,
                  const std::string& cause) {
    if (!*alive) return;
    c->error = text;
    c->error_description = description;
    c->error_cause = cause;
  };
  // A ControlError answers its own number, with its text, description and cause. Any other
  // std::exception, bad_alloc included, answers -1, with what() as both text and description and
  // an empty cause.
  try {
    body(c->control);
    keep({}, {}, {});
    return 0;
  } catch (const raved3::control::ControlError& e) {
    keep(e.what(), e.description(), e.cause());
    return e.number();
  } catch (const std::exception& e) {
    keep(e.what(), e.what(), {});
    return -1;
  }
}

// Copies text into the caller's buffer, cut to fit and always terminated.
void copy_text(const std::string& text, char* buffer, std::size_t size) {
  // A null buffer or a size of 0 gets nothing written. For example, "Stereo" into 4 bytes copies 3
  // characters and a terminator, giving "Ste", and a size of 1 gives an empty string.
  if (buffer == nullptr || size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// get runs inside call(), so when it throws, the buffer is left as it was and the error number is
// returned.
std::int32_t text_result(raved3_control* c, char* buffer, std::size_t size,
                         std::string (*get)(RAVED3&)) {
  return call(c, [&](RAVED3& control) { copy_text(get(control), buffer, size); });
}

// *out is written only on success. T(value) converts the answer, for example a bool into the
// caller's int.
template <class T, class Get>
std::int32_t value_result(raved3_control* c, T* out, Get&& get) {
  return call(c, [&](RAVED3& control) {
    const auto value = get(control);
    if (out != nullptr) *out = T(value);
  });
}

// A null C string becomes an empty std::string before it reaches the control.
std::string safe(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Opaque wrapper that hands a Tag to C. The caller owns it and frees it with raved3_tag_free.
struct raved3_tag {
  raved3::control::Tag tag;
};

namespace {

// A tag read by get, handed over whole into *out; *out is NULL when the call fails.
template <class Get>
std::int32_t tag_result(raved3_control* c, raved3_tag** out, Get&& get) {
  // *out is cleared first, so a failing call leaves it null. Ownership passes to the caller only
  // after get has returned.
  if (out != nullptr) *out = nullptr;
  return call(c, [&](RAVED3& control) {
    auto tag = std::make_unique<raved3_tag>(raved3_tag{get(control)});
    if (out != nullptr) *out = tag.release();
  });
}

}  // namespace

extern "C" {

// nothrow new: an allocation failure answers null instead of throwing across the C boundary.
raved3_loop* raved3_loop_new(void) { return new (std::nothrow) raved3_loop; }
void raved3_loop_free(raved3_loop* loop) { delete loop; }
int raved3_loop_run(raved3_loop* loop) { return loop ? loop->loop.run() : -1; }
void raved3_loop_quit(raved3_loop* loop, int code) {
  if (loop) loop->loop.quit(code);
}
void raved3_loop_process_events(raved3_loop* loop) {
  if (loop) loop->loop.process_events();
}
// The callback is made before the null check, so even with a null loop the job is destroyed on
// return and its data freed. Only a bad_alloc thrown while building the callback leaves the data
// for this handler to free.
int raved3_loop_post(raved3_loop* loop, raved3_callback_fn work, void* data,
                     raved3_free_fn free_data) {
  try {
    auto job = owned_callback(work, data, free_data);
    if (loop == nullptr) return -1;  // the job's data goes with it
    loop->loop.post(std::move(job));
    return 0;
  } catch (const std::bad_alloc&) {
    if (free_data != nullptr) free_data(data);
    return -1;
  }
}
// The returned host belongs to the loop and is valid while the loop lives.
raved3_host* raved3_loop_host(raved3_loop* loop) { return loop ? &loop->host : nullptr; }

// size must cover the whole struct, so every field read later exists. start_timer, stop_timer and
// process_events are required, and the other functions may be null.
raved3_host* raved3_host_new(const raved3_host_interface* iface, void* self) {
  if (iface == nullptr || iface->size < sizeof(raved3_host_interface) ||
      iface->start_timer == nullptr || iface->stop_timer == nullptr ||
      iface->process_events == nullptr)
    return nullptr;
  auto owned = std::unique_ptr<HostServices>(new (std::nothrow) CallbackHost(*iface, self));
  if (!owned) return nullptr;
  // When this allocation fails, owned still holds the CallbackHost and deletes it on return.
  auto* host = new (std::nothrow) raved3_host{owned.get(), nullptr};
  if (host != nullptr) host->owned = std::move(owned);
  return host;
}
// Deleting the host destroys its CallbackHost and every timer record left in it, which frees each
// tick's data.
void raved3_host_free(raved3_host* host) {
  if (host != nullptr && host->owned) delete host;  // a loop's host goes with its loop
}

// Answers 0 on a null host, on a failed start or on bad_alloc. In each of these cases the data is
// freed: through the destroyed callback, or by the handler.
int raved3_host_start_timer(raved3_host* host, int interval_ms, raved3_callback_fn tick,
                            void* data, raved3_free_fn free_data) {
  try {
    auto callback = owned_callback(tick, data, free_data);
    return host ? host->services->start_timer(interval_ms, std::move(callback)) : 0;
  } catch (const std::bad_alloc&) {
    if (free_data != nullptr) free_data(data);
    return 0;
  }
}
void raved3_host_stop_timer(raved3_host* host, int timer) {
  if (host) host->services->stop_timer(timer);
}
void raved3_host_process_events(raved3_host* host) {
  if (host) host->services->process_events();
}
void raved3_host_message_box(raved3_host* host, const char* title, const char* text) {
  if (host) host->services->message_box(safe(title), safe(text));
}
// A null host or a null url answers 0 without calling the host.
int raved3_host_open_url(raved3_host* host, const char* url) {
  return host && url ? host->services->open_url(url) : 0;
}
void raved3_host_show_about(raved3_host* host) {
  if (host) host->services->show_about();
}
void raved3_host_wake(raved3_host* host, int timer) {
  if (host) host->services->wake(timer);
}
// Always shows the control's own window, where raved3_host_show_about prefers the application's.
void raved3_show_about_window(raved3_host* host) {
  if (host) raved3::control::ShowAboutWindow(*host->services);
}

// A null loop gives a null host, so the answer is null.
raved3_control* raved3_new(raved3_loop* loop) { return raved3_new_with_host(raved3_loop_host(loop)); }

// The event lambdas capture c and read its callback fields at each event, so callbacks set later
// through raved3_on_* take effect. If a std::function assignment throws bad_alloc, the half-built
// control is deleted. If new itself throws, c is still null.
raved3_control* raved3_new_with_host(raved3_host* host) {
  if (host == nullptr) return nullptr;
  raved3_control* c = nullptr;
  try {
    c = new raved3_control(*host->services);
    c->control.Finished = [c] {
      if (c->finished) c->finished(c->finished_user);
    };
    c->control.ErrorCode = [c](std::int32_t& number, std::string& description) {
      if (c->error_code) c->error_code(c->error_user, number, description.c_str());
    };
    c->control.Log = [c](const std::string& line) {
      if (c->log) c->log(c->log_user, line.c_str());
    };
    c->control.FileStarted = [c](std::int32_t number, const std::string& filename) {
      if (c->file_started) c->file_started(c->file_started_user, number, filename.c_str());
    };
    // The outcome crosses as an int32_t and the result text as a C string.
    c->control.FileFailed = [c](std::int32_t number, const std::string& filename,
                                const raved3::control::SessionResult& result) {
      if (c->file_failed)
        c->file_failed(c->file_failed_user, number, filename.c_str(), std::int32_t(result.outcome),
                       result.text.c_str());
    };
  } catch (const std::bad_alloc&) {
    delete c;
    return nullptr;
  }
  return c;
}

// Deleting clears alive, so a call() under way leaves the freed control alone.
void raved3_free(raved3_control* c) { delete c; }

void raved3_on_finished(raved3_control* c, raved3_finished_fn fn, void* user) {
  if (c == nullptr) return;
  c->finished = fn;
  c->finished_user = user;
}

void raved3_on_error_code(raved3_control* c, raved3_error_code_fn fn, void* user) {
  if (c == nullptr) return;
  c->error_code = fn;
  c->error_user = user;
}

void raved3_on_log(raved3_control* c, raved3_log_fn fn, void* user) {
  if (c == nullptr) return;
  c->log = fn;
  c->log_user = user;
}

void raved3_on_file_started(raved3_control* c, raved3_file_started_fn fn, void* user) {
  if (c == nullptr) return;
  c->file_started = fn;
  c->file_started_user = user;
}

void raved3_on_file_failed(raved3_control* c, raved3_file_failed_fn fn, void* user) {
  if (c == nullptr) return;
  c->file_failed = fn;
  c->file_failed_user = user;
}

// The pointer is valid until the next call() on this control, which rewrites the text, or until
// the control is freed. A null control gives "".
const char* raved3_error_text(const raved3_control* c) { return c ? c->error.c_str() : ""; }
const char* raved3_error_description(const raved3_control* c) {
  return c ? c->error_description.c_str() : "";
}
const char* raved3_error_cause(const raved3_control* c) {
  return c ? c->error_cause.c_str() : "";
}
const char* raved3_outcome_name(int32_t outcome) {
  return raved3::control::OutcomeName(raved3::control::Outcome(outcome));
}

// A null path reaches the control as an empty string.
int32_t raved3_open_mp3(raved3_control* c, const char* f) {
  return call(c, [&](RAVED3& r) { r.OpenMP3(safe(f)); });
}
int32_t raved3_play_mp3(raved3_control* c, const char* f) {
  return call(c, [&](RAVED3& r) { r.PlayMP3(safe(f)); });
}
int32_t raved3_convert_mp3_to_wav(raved3_control* c, const char* f, const char* d) {
  return call(c, [&](RAVED3& r) { r.ConvertMP3ToWav(safe(f), safe(d)); });
}
int32_t raved3_pause_mp3(raved3_control* c) {
  return call(c, [](RAVED3& r) { r.PauseMP3(); });
}
int32_t raved3_resume_mp3(raved3_control* c) {
  return call(c, [](RAVED3& r) { r.ResumeMP3(); });
}
int32_t raved3_close_mp3(raved3_control* c) {
  return call(c, [](RAVED3& r) { r.CloseMP3(); });
}
int32_t raved3_seek_mp3(raved3_control* c, int32_t offset) {
  return call(c, [&](RAVED3& r) { r.SeekMP3(offset); });
}
int32_t raved3_seek_mp3_milliseconds(raved3_control* c, int32_t milliseconds) {
  return call(c, [&](RAVED3& r) { r.SeekMP3Milliseconds(milliseconds); });
}
int32_t raved3_seek_mp3_samples(raved3_control* c, int64_t samples) {
  return call(c, [&](RAVED3& r) { r.SeekMP3Samples(samples); });
}
// The queue number is written only when the call succeeds.
int32_t raved3_queue_mp3(raved3_control* c, const char* f, int32_t* number) {
  return value_result(c, number, [&](RAVED3& r) { return r.QueueMP3(safe(f)); });
}
int32_t raved3_clear_queue_mp3(raved3_control* c, int32_t* removed) {
  return value_result(c, removed, [](RAVED3& r) { return r.ClearQueueMP3(); });
}
// The outcome and the text are written only when GetQueueResult succeeds. The text is cut to n
// bytes.
int32_t raved3_get_queue_result(raved3_control* c, int32_t number, int32_t* outcome, char* b,
                                size_t n) {
  return call(c, [&](RAVED3& r) {
    const raved3::control::SessionResult result = r.GetQueueResult(number);
    if (outcome != nullptr) *outcome = std::int32_t(result.outcome);
    copy_text(result.text, b, n);
  });
}
int32_t raved3_about(raved3_control* c) {
  return call(c, [](RAVED3& r) { r.About(); });
}
int32_t raved3_goto_davevevuded(raved3_control* c) {
  return call(c, [](RAVED3& r) { r.Goto_DAVEvevuded(); });
}

int32_t raved3_get_status_mp3(raved3_control* c, int* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetStatusMP3(); });
}
int32_t raved3_is_vbr(raved3_control* c, int* out) {
  return value_result(c, out, [](RAVED3& r) { return r.IsVBR(); });
}
int32_t raved3_get_seconds(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetSeconds(); });
}
int32_t raved3_get_bitrate(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetBitrate(); });
}
int32_t raved3_get_sample_rate(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetSampleRate(); });
}
int32_t raved3_get_length(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetLength(); });
}
int32_t raved3_get_mp3_length_time(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetMP3LengthTime(); });
}
int32_t raved3_get_seconds_position_in_file(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetSecondsPositionInFile(); });
}
int32_t raved3_get_mp3_length_seconds(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetMP3LengthSeconds(); });
}
int32_t raved3_get_percent_position(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetPercentPosition(); });
}
int32_t raved3_get_position_milliseconds(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetPositionMilliseconds(); });
}
int32_t raved3_get_number_of_wave_out_devices(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetNumberofWaveOutDevices(); });
}
int32_t raved3_set_playback_percent_position(raved3_control* c, int32_t percent, int32_t* out) {
  return value_result(c, out, [&](RAVED3& r) { return r.SetPlaybackPercentPosition(percent); });
}
int32_t raved3_set_wave_out_device(raved3_control* c, int32_t device, int32_t* out) {
  return value_result(c, out, [&](RAVED3& r) { return r.SetWaveOutDevice(device); });
}

int32_t raved3_get_mp3_layer(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](RAVED3& r) { return r.GetMP3Layer(); });
}
int32_t raved3_get_stereo_mode(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](RAVED3& r) { return r.GetStereoMode(); });
}
int32_t raved3_get_time_played_string(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](RAVED3& r) { return r.GetTimePlayedString(); });
}
int32_t raved3_get_time_mp3_string(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](RAVED3& r) { return r.GetTimeMP3String(); });
}
int32_t raved3_get_wave_out_devices_name(raved3_control* c, int32_t device, char* b, size_t n) {
  return call(c, [&](RAVED3& r) { copy_text(r.GetWaveOutDevicesName(device), b, n); });
}
int32_t raved3_get_playback_state(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetPlaybackState(); });
}
// Each of number, serial and the buffer may be null, and is then skipped.
int32_t raved3_get_file_heard(raved3_control* c, int32_t* number, uint32_t* serial, char* b,
                              size_t n) {
  return call(c, [&](RAVED3& r) {
    const RAVED3::HeardFile heard = r.GetFileHeard();
    if (number != nullptr) *number = heard.number;
    if (serial != nullptr) *serial = heard.serial;
    copy_text(heard.filename, b, n);
  });
}
int32_t raved3_get_seek_count(raved3_control* c, uint32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetSeekCount(); });
}
int32_t raved3_set_volume(raved3_control* c, int32_t percent) {
  return call(c, [&](RAVED3& r) { r.SetVolume(percent); });
}
int32_t raved3_get_volume(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetVolume(); });
}
int32_t raved3_set_gapless(raved3_control* c, int enabled) {
  return call(c, [&](RAVED3& r) { r.SetGapless(enabled != 0); });
}
int32_t raved3_get_gapless(raved3_control* c, int* out) {
  return value_result(c, out, [](RAVED3& r) { return r.GetGapless(); });
}
int32_t raved3_get_last_result(raved3_control* c, int32_t* outcome, char* b, size_t n) {
  return call(c, [&](RAVED3& r) {
    const raved3::control::SessionResult result = r.GetLastResult();
    if (outcome != nullptr) *outcome = std::int32_t(result.outcome);
    copy_text(result.text, b, n);
  });
}
int32_t raved3_control_name(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](RAVED3& r) { return r.ControlName(); });
}
int32_t raved3_resize(raved3_control* c, int32_t width_twips, int32_t height_twips) {
  return call(c, [&](RAVED3& r) { r.Resize(width_twips, height_twips); });
}
// Both sizes are read inside one call, so a failure in Width or Height leaves the second value
// unwritten.
int32_t raved3_get_size(raved3_control* c, int32_t* width_twips, int32_t* height_twips) {
  return call(c, [&](RAVED3& r) {
    if (width_twips != nullptr) *width_twips = r.Width();
    if (height_twips != nullptr) *height_twips = r.Height();
  });
}

// ReplayGain and the tag as data.

int32_t raved3_set_replaygain(raved3_control* c, int32_t mode, double preamp_db) {
  return call(
      c, [&](RAVED3& r) { r.SetReplayGain(raved3::control::ReplayGainMode(mode), preamp_db); });
}
// The mode crosses as an int32_t. Either out-pointer may be null.
int32_t raved3_get_replaygain(raved3_control* c, int32_t* mode, double* preamp_db) {
  return call(c, [&](RAVED3& r) {
    if (mode != nullptr) *mode = std::int32_t(r.GetReplayGainMode());
    if (preamp_db != nullptr) *preamp_db = r.GetReplayGainPreamp();
  });
}

// On success the caller owns the tag and frees it with raved3_tag_free.
int32_t raved3_get_mp3_tag(raved3_control* c, raved3_tag** tag) {
  return tag_result(c, tag, [](RAVED3& r) { return r.GetMP3Tag(); });
}
int32_t raved3_read_mp3_tag(raved3_control* c, const char* filename, raved3_tag** tag) {
  return tag_result(c, tag, [&](RAVED3& r) { return r.ReadMP3Tag(safe(filename)); });
}
void raved3_tag_free(raved3_tag* tag) { delete tag; }

// A negative field or one at Tag::kTexts or above answers "". The pointer lives as long as the
// tag.
const char* raved3_tag_text(const raved3_tag* tag, int32_t field) {
  if (tag == nullptr || field < 0 || std::size_t(field) >= raved3::control::Tag::kTexts) return "";
  return tag->tag.texts[field].c_str();
}

// A picture counts as present only when its bytes are non-empty. Otherwise the answer is null,
// with "" as the type of data, 0 as the picture type and 0 as the size. The bytes stay owned by
// the tag.
const unsigned char* raved3_tag_picture(const raved3_tag* tag, const char** mime, int32_t* type,
                                        size_t* size) {
  const bool found = tag != nullptr && !tag->tag.picture.empty();
  if (mime != nullptr) *mime = found ? tag->tag.picture_mime.c_str() : "";
  if (type != nullptr) *type = found ? tag->tag.picture_type : 0;
  if (size != nullptr) *size = found ? tag->tag.picture.size() : 0;
  return found ? reinterpret_cast<const unsigned char*>(tag->tag.picture.data()) : nullptr;
}

// which must equal RAVED3_REPLAYGAIN_TRACK or RAVED3_REPLAYGAIN_ALBUM. Any other value, or a gain
// not marked known, answers 0, with gain and peak 0 and source "".
int raved3_tag_replaygain(const raved3_tag* tag, int32_t which, double* gain_db, double* peak,
                          const char** source) {
  const raved3::control::GainValue* value = nullptr;
  if (tag != nullptr && which == RAVED3_REPLAYGAIN_TRACK) value = &tag->tag.track_gain;
  if (tag != nullptr && which == RAVED3_REPLAYGAIN_ALBUM) value = &tag->tag.album_gain;
  const bool known = value != nullptr && value->known;
  if (gain_db != nullptr) *gain_db = known ? value->gain_db : 0;
  if (peak != nullptr) *peak = known ? value->peak : 0;
  if (source != nullptr) *source = known ? value->source.c_str() : "";
  return known ? 1 : 0;
}

}  // extern "C"
