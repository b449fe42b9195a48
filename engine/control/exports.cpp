// The engine's C entry points: interface1 with its command table, and the operations
// exported under the command names.
#include <algorithm>

#include "control/engine.hpp"
#include "control/trace.hpp"

namespace raved3::engine {
namespace {

// The one engine of this library.
Engine the_engine;

using Handler = std::int32_t (*)(intptr_t arg2, intptr_t arg3, intptr_t arg4);

const char* text(intptr_t arg) { return reinterpret_cast<const char*>(arg); }
char* buffer(intptr_t arg) { return reinterpret_cast<char*>(arg); }
std::int32_t integer(intptr_t arg) { return static_cast<std::int32_t>(arg); }
std::uint64_t session(intptr_t arg) { return static_cast<std::uint64_t>(std::uint32_t(arg)); }
std::size_t size(intptr_t arg) { return arg > 0 ? std::size_t(arg) : 0; }

// The outcome's number, and its text into the caller's buffer, cut to fit.
std::int32_t session_result(std::uint64_t number, char* out, std::size_t capacity) {
  const SessionResult result = the_engine.log().result(number);
  if (out != nullptr && capacity > 0) {
    const std::size_t n = std::min(result.text.size(), capacity - 1);
    result.text.copy(out, n);
    out[n] = '\0';
  }
  return std::int32_t(result.outcome);
}

struct Command {
  const char* name;
  Handler run;
};

// Looked up in this order, by exact, case-sensitive comparison. One line per command.
// clang-format off
constexpr Command kCommands[] = {
    {"test1", [](intptr_t a, intptr_t b, intptr_t c) { the_engine.stage_arguments(text(a), text(b), text(c)); return 1; }},
    {"test2", [](intptr_t a, intptr_t, intptr_t) { the_engine.stage_fourth_argument(text(a)); return 1; }},
    {"test3", [](intptr_t a, intptr_t, intptr_t) { the_engine.start_staged_session(integer(a)); return 1; }},
    {"pause", [](intptr_t, intptr_t, intptr_t) { the_engine.pause(); return 1; }},
    {"bresume", [](intptr_t, intptr_t, intptr_t) { the_engine.resume(); return 1; }},
    {"stop", [](intptr_t, intptr_t, intptr_t) { return 1; }},
    {"bclose", [](intptr_t, intptr_t, intptr_t) { the_engine.close(); return 1; }},
    {"bstatus", [](intptr_t, intptr_t, intptr_t) { return session_status(the_engine.state); }},
    {"vbr", [](intptr_t, intptr_t, intptr_t) { return has_xing_length(the_engine.state); }},
    {"seconds", [](intptr_t, intptr_t, intptr_t) { return elapsed_seconds(the_engine.state, the_engine.rebase); }},
    {"bitrate", [](intptr_t, intptr_t, intptr_t) { return stream_bitrate(the_engine.state); }},
    {"layer", [](intptr_t, intptr_t, intptr_t) { return stream_layer(the_engine.state); }},
    {"samplerate", [](intptr_t, intptr_t, intptr_t) { return stream_samplerate(the_engine.state); }},
    {"totalbytes", [](intptr_t, intptr_t, intptr_t) { return audio_bytes(the_engine.state); }},
    {"mode", [](intptr_t, intptr_t, intptr_t) { return stream_mode(the_engine.state); }},
    {"getlenmp3", [](intptr_t, intptr_t, intptr_t) { return length_milliseconds(the_engine.state); }},
    {"gettimeplay", [](intptr_t a, intptr_t, intptr_t) { return write_elapsed(the_engine.state, the_engine.rebase, buffer(a)); }},
    {"getlenstring", [](intptr_t a, intptr_t, intptr_t) { return write_length(the_engine.state, buffer(a)); }},
    {"setcontrolplayer", [](intptr_t a, intptr_t, intptr_t) { return the_engine.set_transport_request(integer(a)); }},
    {"segposicao", [](intptr_t, intptr_t, intptr_t) { return position_seconds(the_engine.state); }},
    {"posicao", [](intptr_t, intptr_t, intptr_t) { return file_position(the_engine.state); }},
    {"seekfile", [](intptr_t a, intptr_t, intptr_t) { the_engine.seek_to_offset(integer(a)); return 0; }},
    {"getlengs", [](intptr_t, intptr_t, intptr_t) { return length_seconds(the_engine.state); }},
    {"getsecpor", [](intptr_t, intptr_t, intptr_t) { return elapsed_percent(the_engine.state, the_engine.rebase); }},
    {"setpospor", [](intptr_t a, intptr_t, intptr_t) { return the_engine.seek_to_percent(integer(a)); }},
    {"wavestate", [](intptr_t, intptr_t, intptr_t) { the_engine.list_state(); return 1; }},
    {"setwaveoutdevice", [](intptr_t a, intptr_t, intptr_t) { the_engine.select_device(integer(a)); return 0; }},
    {"getnamedevice1", [](intptr_t a, intptr_t, intptr_t) { the_engine.choose_device_to_name(integer(a)); return 1; }},
    {"getnamedevice2", [](intptr_t a, intptr_t, intptr_t) { the_engine.name_chosen_device(buffer(a)); return 1; }},
    {"gotozrq", [](intptr_t, intptr_t, intptr_t) { the_engine.open_home_page(); return 1; }},
    {"checkfile", [](intptr_t a, intptr_t, intptr_t) { return the_engine.check_file(text(a)); }},
    // Commands for the control besides the ones above; none has an export of its own.
    // The control's request when it is destroyed: ends its session, a conversion included.
    {"babort", [](intptr_t, intptr_t, intptr_t) { the_engine.abort(); return 1; }},
    // setvolume percent: the sound device's volume, now and for the devices opened after.
    {"setvolume", [](intptr_t a, intptr_t, intptr_t) { return the_engine.set_volume(integer(a)); }},
    {"getvolume", [](intptr_t, intptr_t, intptr_t) { return load(the_engine.state.volume); }},
    // setgapless 1 or 0: the sessions started after trim the encoder's delay and padding.
    {"setgapless", [](intptr_t a, intptr_t, intptr_t) { store(the_engine.state.gapless, integer(a) != 0); return integer(a) != 0 ? 1 : 0; }},
    // The number of the latest session started (its low 32 bits).
    {"sessionnumber", [](intptr_t, intptr_t, intptr_t) { return std::int32_t(the_engine.latest_session()); }},
    // setendnotify function, user: called as function(user) on a session's thread each time
    // a session has ended (after its result and the status); 0 removes it.
    {"setendnotify", [](intptr_t a, intptr_t b, intptr_t) { the_engine.set_end_notify(reinterpret_cast<Engine::EndNotify>(a), reinterpret_cast<void*>(b)); return 1; }},
    // readlog session, buffer, size: the lines that session wrote and nobody read yet.
    {"readlog", [](intptr_t a, intptr_t b, intptr_t c) { return std::int32_t(the_engine.log().read_lines(session(a), buffer(b), size(c))); }},
    // sessionresult session, buffer, size: how that session ended, and what it said about it.
    {"sessionresult", [](intptr_t a, intptr_t b, intptr_t c) { return session_result(session(a), buffer(b), size(c)); }},
    // seekms / seeksamples target: an exact seek, heard at once.
    {"seekms", [](intptr_t a, intptr_t, intptr_t) { return the_engine.seek_to_position(integer(a), false); }},
    {"seeksamples", [](intptr_t a, intptr_t, intptr_t) { return the_engine.seek_to_position(integer(a), true); }},
    // The position of what is heard now, in milliseconds.
    {"positionms", [](intptr_t, intptr_t, intptr_t) { return the_engine.position_ms(); }},
    // queuefile path [session]: the file follows the session's without a gap; answers its
    // number. Given a session, only that one's queue takes it, while it is open (else -1).
    {"queuefile", [](intptr_t a, intptr_t b, intptr_t) { return the_engine.queue_file(text(a), std::uint64_t(b > 0 ? b : 0)); }},
    {"clearqueue", [](intptr_t, intptr_t, intptr_t) { return the_engine.clear_queue(); }},
    // queuenow buffer, size: the number of the file heard now (0: the session's own), its name.
    {"queuenow", [](intptr_t a, intptr_t b, intptr_t) { return the_engine.heard_entry(buffer(a), size(b)); }},
    // queueresult number, buffer, size: how that queued file ended, and what was said about it.
    {"queueresult", [](intptr_t a, intptr_t b, intptr_t c) { return the_engine.queued_result(std::uint32_t(a), buffer(b), size(c)); }},
    // setreplaygain mode, preamp, conversions: ReplayGain for the sessions started after.
    {"setreplaygain", [](intptr_t a, intptr_t b, intptr_t c) { return the_engine.set_replaygain(integer(a), integer(b), integer(c) != 0); }},
    // readtag file, buffer, size: the tag data of a file, or of the running session's file.
    {"readtag", [](intptr_t a, intptr_t b, intptr_t c) { return the_engine.read_tag(text(a), buffer(b), size(c)); }},
};
// clang-format on
static_assert(sizeof kCommands / sizeof kCommands[0] == 48);

bool same_name(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// The four load and unload lines the engine has always written.
__attribute__((constructor)) void on_load() { trace("DLL_PROCESS_ATTACH \n"); }
__attribute__((destructor)) void on_unload() { trace("DLL_PROCESS_DETACH \n"); }

}  // namespace
}  // namespace raved3::engine

using namespace raved3::engine;

#define RAVED3_EXPORT extern "C" __attribute__((visibility("default")))

RAVED3_EXPORT int32_t interface1(const char* command, intptr_t arg2, intptr_t arg3, intptr_t arg4) {
  if (command == nullptr) return 0;
  for (const Command& entry : kCommands)
    if (same_name(command, entry.name)) return entry.run(arg2, arg3, arg4);
  return 0;
}

RAVED3_EXPORT int32_t test(const char* a1, const char* a2, const char* a3, const char* a4,
                           int32_t count) {
  the_engine.start_session(a1, a2, a3, a4, count);
  return 123;
}
// The C library declares a pause() of its own (and <atomic> brings it in): this one is
// defined under another name and given the symbol "pause" by its label.
RAVED3_EXPORT void pause_export(void) __asm__("pause");
RAVED3_EXPORT void pause_export(void) { the_engine.pause(); }
RAVED3_EXPORT void bresume(void) { the_engine.resume(); }
RAVED3_EXPORT void stop(void) {}
RAVED3_EXPORT void bclose(void) { the_engine.close(); }
RAVED3_EXPORT int32_t bstatus(void) { return session_status(the_engine.state); }
RAVED3_EXPORT int32_t vbr(void) { return has_xing_length(the_engine.state); }
RAVED3_EXPORT int32_t seconds(void) { return elapsed_seconds(the_engine.state, the_engine.rebase); }
RAVED3_EXPORT int32_t bitrate(void) { return stream_bitrate(the_engine.state); }
RAVED3_EXPORT int32_t layer(void) { return stream_layer(the_engine.state); }
RAVED3_EXPORT int32_t samplerate(void) { return stream_samplerate(the_engine.state); }
RAVED3_EXPORT int32_t totalbytes(void) { return audio_bytes(the_engine.state); }
RAVED3_EXPORT int32_t mode(void) { return stream_mode(the_engine.state); }
RAVED3_EXPORT int32_t getlenmp3(void) { return length_milliseconds(the_engine.state); }
RAVED3_EXPORT int32_t segposicao(void) { return position_seconds(the_engine.state); }
RAVED3_EXPORT int32_t posicao(void) { return file_position(the_engine.state); }
RAVED3_EXPORT int32_t getlengs(void) { return length_seconds(the_engine.state); }
RAVED3_EXPORT int32_t getsecpor(void) {
  return elapsed_percent(the_engine.state, the_engine.rebase);
}
RAVED3_EXPORT int32_t gettimeplay(char* buffer, int32_t) {
  return write_elapsed(the_engine.state, the_engine.rebase, buffer);
}
RAVED3_EXPORT int32_t getlenstring(char* buffer, int32_t) {
  return write_length(the_engine.state, buffer);
}
RAVED3_EXPORT int32_t setcontrolplayer(int32_t request) {
  return the_engine.set_transport_request(request);
}
RAVED3_EXPORT int32_t seekfile(int32_t offset) {
  the_engine.seek_to_offset(offset);
  return 0;
}
RAVED3_EXPORT int32_t setpospor(int32_t percent) { return the_engine.seek_to_percent(percent); }
RAVED3_EXPORT int32_t wavestate(int32_t) { return 0; }
