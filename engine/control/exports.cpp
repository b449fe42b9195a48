// The engine's C entry points: interface1 with its command table, and the operations
// exported under the command names. This file must include no C library header that
// declares pause(): the export of that name is defined here.
#include "control/commands.hpp"
#include "raved3/engine.h"

namespace raved3::engine {
namespace {

using Handler = std::int32_t (*)(intptr_t arg2, intptr_t arg3, intptr_t arg4);

const char* text(intptr_t arg) { return reinterpret_cast<const char*>(arg); }
char* buffer(intptr_t arg) { return reinterpret_cast<char*>(arg); }
std::int32_t integer(intptr_t arg) { return static_cast<std::int32_t>(arg); }

struct Command {
  const char* name;
  Handler run;
};

// Looked up in this order, by exact, case-sensitive comparison.
constexpr Command kCommands[] = {
    {"test1", [](intptr_t a, intptr_t b, intptr_t c) { return cmd_test1(text(a), text(b), text(c)); }},
    {"test2", [](intptr_t a, intptr_t, intptr_t) { return cmd_test2(text(a)); }},
    {"test3", [](intptr_t a, intptr_t, intptr_t) { return cmd_test3(integer(a)); }},
    {"pause", [](intptr_t, intptr_t, intptr_t) { transport_pause(); return 1; }},
    {"bresume", [](intptr_t, intptr_t, intptr_t) { transport_resume(); return 1; }},
    {"stop", [](intptr_t, intptr_t, intptr_t) { return 1; }},
    {"bclose", [](intptr_t, intptr_t, intptr_t) { transport_close(); return 1; }},
    // Not an export: the control's own request when it is destroyed, a conversion included.
    {"babort", [](intptr_t, intptr_t, intptr_t) { transport_abort(); return 1; }},
    {"bstatus", [](intptr_t, intptr_t, intptr_t) { return query_bstatus(); }},
    {"vbr", [](intptr_t, intptr_t, intptr_t) { return query_vbr(); }},
    {"seconds", [](intptr_t, intptr_t, intptr_t) { return query_seconds(); }},
    {"bitrate", [](intptr_t, intptr_t, intptr_t) { return query_bitrate(); }},
    {"layer", [](intptr_t, intptr_t, intptr_t) { return query_layer(); }},
    {"samplerate", [](intptr_t, intptr_t, intptr_t) { return query_samplerate(); }},
    {"totalbytes", [](intptr_t, intptr_t, intptr_t) { return query_totalbytes(); }},
    {"mode", [](intptr_t, intptr_t, intptr_t) { return query_mode(); }},
    {"getlenmp3", [](intptr_t, intptr_t, intptr_t) { return query_getlenmp3(); }},
    {"gettimeplay", [](intptr_t a, intptr_t, intptr_t) { return query_gettimeplay(buffer(a)); }},
    {"getlenstring", [](intptr_t a, intptr_t, intptr_t) { return query_getlenstring(buffer(a)); }},
    {"setcontrolplayer", [](intptr_t a, intptr_t, intptr_t) { return set_control_player(integer(a)); }},
    {"segposicao", [](intptr_t, intptr_t, intptr_t) { return query_segposicao(); }},
    {"posicao", [](intptr_t, intptr_t, intptr_t) { return query_posicao(); }},
    {"seekfile", [](intptr_t a, intptr_t, intptr_t) { return seek_file(integer(a)); }},
    {"getlengs", [](intptr_t, intptr_t, intptr_t) { return query_getlengs(); }},
    {"getsecpor", [](intptr_t, intptr_t, intptr_t) { return query_getsecpor(); }},
    {"setpospor", [](intptr_t a, intptr_t, intptr_t) { return seek_percent(integer(a)); }},
    {"wavestate", [](intptr_t, intptr_t, intptr_t) { return wave_state_listing(); }},
    {"setwaveoutdevice", [](intptr_t a, intptr_t, intptr_t) { return set_waveout_device(integer(a)); }},
    {"getnamedevice1", [](intptr_t a, intptr_t, intptr_t) { return get_name_device1(integer(a)); }},
    {"getnamedevice2", [](intptr_t a, intptr_t, intptr_t) { return get_name_device2(buffer(a)); }},
    {"gotozrq", [](intptr_t, intptr_t, intptr_t) { return goto_home_page(); }},
    {"checkfile", [](intptr_t a, intptr_t, intptr_t) { return check_file(text(a)); }},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 32);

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

RAVED3_EXPORT int32_t interface1(const char* command, intptr_t arg2, intptr_t arg3,
                                 intptr_t arg4) {
  if (command == nullptr) return 0;
  for (const Command& entry : kCommands)
    if (same_name(command, entry.name)) return entry.run(arg2, arg3, arg4);
  return 0;
}

RAVED3_EXPORT int32_t test(const char* a1, const char* a2, const char* a3, const char* a4,
                           int32_t count) {
  return start_session(a1, a2, a3, a4, count);
}
RAVED3_EXPORT void pause(void) { transport_pause(); }
RAVED3_EXPORT void bresume(void) { transport_resume(); }
RAVED3_EXPORT void stop(void) {}
RAVED3_EXPORT void bclose(void) { transport_close(); }
RAVED3_EXPORT int32_t bstatus(void) { return query_bstatus(); }
RAVED3_EXPORT int32_t vbr(void) { return query_vbr(); }
RAVED3_EXPORT int32_t seconds(void) { return query_seconds(); }
RAVED3_EXPORT int32_t bitrate(void) { return query_bitrate(); }
RAVED3_EXPORT int32_t layer(void) { return query_layer(); }
RAVED3_EXPORT int32_t samplerate(void) { return query_samplerate(); }
RAVED3_EXPORT int32_t totalbytes(void) { return query_totalbytes(); }
RAVED3_EXPORT int32_t mode(void) { return query_mode(); }
RAVED3_EXPORT int32_t getlenmp3(void) { return query_getlenmp3(); }
RAVED3_EXPORT int32_t segposicao(void) { return query_segposicao(); }
RAVED3_EXPORT int32_t posicao(void) { return query_posicao(); }
RAVED3_EXPORT int32_t getlengs(void) { return query_getlengs(); }
RAVED3_EXPORT int32_t getsecpor(void) { return query_getsecpor(); }
RAVED3_EXPORT int32_t gettimeplay(char* buffer, int32_t) { return query_gettimeplay(buffer); }
RAVED3_EXPORT int32_t getlenstring(char* buffer, int32_t) { return query_getlenstring(buffer); }
RAVED3_EXPORT int32_t setcontrolplayer(int32_t request) { return set_control_player(request); }
RAVED3_EXPORT int32_t seekfile(int32_t offset) { return seek_file(offset); }
RAVED3_EXPORT int32_t setpospor(int32_t percent) { return seek_percent(percent); }
RAVED3_EXPORT int32_t wavestate(int32_t) { return 0; }
