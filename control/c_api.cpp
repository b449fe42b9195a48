// The C interface over class RAVED3 and EventLoop: exceptions become error numbers.
#include "raved3/raved3.h"

#include <cstring>
#include <memory>
#include <string>

#include "raved3/raved3.hpp"

struct raved3_loop {
  raved3::EventLoop loop;
};

struct raved3_control {
  explicit raved3_control(raved3::HostServices& host) : control(host) {}
  ~raved3_control() { *alive = false; }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  raved3::RAVED3 control;
  std::string error;
  raved3_finished_fn finished = nullptr;
  void* finished_user = nullptr;
  raved3_error_code_fn error_code = nullptr;
  void* error_user = nullptr;
  raved3_log_fn log = nullptr;
  void* log_user = nullptr;
};

namespace {

// Runs a method; a failure is kept as the control's error text and answered by number.
// An event callback may free the control inside the method: then nothing of it is touched.
template <class Body>
std::int32_t call(raved3_control* c, Body&& body) {
  if (c == nullptr) return -1;
  const std::shared_ptr<bool> alive = c->alive;
  auto keep = [&](const char* text) {
    if (*alive) c->error = text;
  };
  try {
    body(c->control);
    keep("");
    return 0;
  } catch (const raved3::ControlError& e) {
    keep(e.what());
    return e.number();
  } catch (const std::exception& e) {
    keep(e.what());
    return -1;
  }
}

// Copies text into the caller's buffer, cut to fit and always terminated.
void copy_text(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::int32_t text_result(raved3_control* c, char* buffer, std::size_t size,
                         std::string (*get)(raved3::RAVED3&)) {
  return call(c, [&](raved3::RAVED3& control) { copy_text(get(control), buffer, size); });
}

template <class T, class Get>
std::int32_t value_result(raved3_control* c, T* out, Get&& get) {
  return call(c, [&](raved3::RAVED3& control) {
    const auto value = get(control);
    if (out != nullptr) *out = T(value);
  });
}

std::string safe(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" {

raved3_loop* raved3_loop_new(void) { return new (std::nothrow) raved3_loop; }
void raved3_loop_free(raved3_loop* loop) { delete loop; }
int raved3_loop_run(raved3_loop* loop) { return loop ? loop->loop.run() : -1; }
void raved3_loop_quit(raved3_loop* loop, int code) {
  if (loop) loop->loop.quit(code);
}
void raved3_loop_process_events(raved3_loop* loop) {
  if (loop) loop->loop.process_events();
}

raved3_control* raved3_new(raved3_loop* loop) {
  if (loop == nullptr) return nullptr;
  auto* c = new (std::nothrow) raved3_control(loop->loop);
  if (c == nullptr) return nullptr;
  c->control.Finished = [c] {
    if (c->finished) c->finished(c->finished_user);
  };
  c->control.ErrorCode = [c](std::int32_t& number, std::string& description) {
    if (c->error_code) c->error_code(c->error_user, number, description.c_str());
  };
  c->control.Log = [c](const std::string& line) {
    if (c->log) c->log(c->log_user, line.c_str());
  };
  return c;
}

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

const char* raved3_error_text(const raved3_control* c) { return c ? c->error.c_str() : ""; }

int32_t raved3_open_mp3(raved3_control* c, const char* f) {
  return call(c, [&](raved3::RAVED3& r) { r.OpenMP3(safe(f)); });
}
int32_t raved3_play_mp3(raved3_control* c, const char* f) {
  return call(c, [&](raved3::RAVED3& r) { r.PlayMP3(safe(f)); });
}
int32_t raved3_convert_mp3_to_wav(raved3_control* c, const char* f, const char* d) {
  return call(c, [&](raved3::RAVED3& r) { r.ConvertMP3ToWav(safe(f), safe(d)); });
}
int32_t raved3_pause_mp3(raved3_control* c) {
  return call(c, [](raved3::RAVED3& r) { r.PauseMP3(); });
}
int32_t raved3_resume_mp3(raved3_control* c) {
  return call(c, [](raved3::RAVED3& r) { r.ResumeMP3(); });
}
int32_t raved3_close_mp3(raved3_control* c) {
  return call(c, [](raved3::RAVED3& r) { r.CloseMP3(); });
}
int32_t raved3_seek_mp3(raved3_control* c, int32_t offset) {
  return call(c, [&](raved3::RAVED3& r) { r.SeekMP3(offset); });
}
int32_t raved3_about(raved3_control* c) {
  return call(c, [](raved3::RAVED3& r) { r.About(); });
}
int32_t raved3_goto_davevevuded(raved3_control* c) {
  return call(c, [](raved3::RAVED3& r) { r.Goto_DAVEvevuded(); });
}

int32_t raved3_get_status_mp3(raved3_control* c, int* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetStatusMP3(); });
}
int32_t raved3_is_vbr(raved3_control* c, int* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.IsVBR(); });
}
int32_t raved3_get_seconds(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetSeconds(); });
}
int32_t raved3_get_bitrate(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetBitrate(); });
}
int32_t raved3_get_sample_rate(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetSampleRate(); });
}
int32_t raved3_get_length(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetLength(); });
}
int32_t raved3_get_mp3_length_time(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetMP3LengthTime(); });
}
int32_t raved3_get_seconds_position_in_file(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetSecondsPositionInFile(); });
}
int32_t raved3_get_mp3_length_seconds(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetMP3LengthSeconds(); });
}
int32_t raved3_get_percent_position(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetPercentPosition(); });
}
int32_t raved3_get_number_of_wave_out_devices(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetNumberofWaveOutDevices(); });
}
int32_t raved3_set_playback_percent_position(raved3_control* c, int32_t percent, int32_t* out) {
  return value_result(c, out,
                      [&](raved3::RAVED3& r) { return r.SetPlaybackPercentPosition(percent); });
}
int32_t raved3_set_wave_out_device(raved3_control* c, int32_t device, int32_t* out) {
  return value_result(c, out, [&](raved3::RAVED3& r) { return r.SetWaveOutDevice(device); });
}

int32_t raved3_get_mp3_layer(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](raved3::RAVED3& r) { return r.GetMP3Layer(); });
}
int32_t raved3_get_stereo_mode(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](raved3::RAVED3& r) { return r.GetStereoMode(); });
}
int32_t raved3_get_time_played_string(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](raved3::RAVED3& r) { return r.GetTimePlayedString(); });
}
int32_t raved3_get_time_mp3_string(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](raved3::RAVED3& r) { return r.GetTimeMP3String(); });
}
int32_t raved3_get_wave_out_devices_name(raved3_control* c, int32_t device, char* b, size_t n) {
  return call(c, [&](raved3::RAVED3& r) { copy_text(r.GetWaveOutDevicesName(device), b, n); });
}
int32_t raved3_set_volume(raved3_control* c, int32_t percent) {
  return call(c, [&](raved3::RAVED3& r) { r.SetVolume(percent); });
}
int32_t raved3_get_volume(raved3_control* c, int32_t* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetVolume(); });
}
int32_t raved3_set_gapless(raved3_control* c, int enabled) {
  return call(c, [&](raved3::RAVED3& r) { r.SetGapless(enabled != 0); });
}
int32_t raved3_get_gapless(raved3_control* c, int* out) {
  return value_result(c, out, [](raved3::RAVED3& r) { return r.GetGapless(); });
}
int32_t raved3_get_last_result(raved3_control* c, int32_t* outcome, char* b, size_t n) {
  return call(c, [&](raved3::RAVED3& r) {
    const raved3::SessionResult result = r.GetLastResult();
    if (outcome != nullptr) *outcome = std::int32_t(result.outcome);
    copy_text(result.text, b, n);
  });
}
int32_t raved3_control_name(raved3_control* c, char* b, size_t n) {
  return text_result(c, b, n, [](raved3::RAVED3& r) { return r.ControlName(); });
}

}  // extern "C"
