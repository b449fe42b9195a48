// The engine's commands as the command entry and the exports reach them.
#pragma once

#include <cstdint>

namespace raved3::engine {

// Session start.
std::int32_t cmd_test1(const char* a1, const char* a2, const char* a3);
std::int32_t cmd_test2(const char* a4);
std::int32_t start_session(const char* a1, const char* a2, const char* a3, const char* a4,
                           std::int32_t count);  // `test`: answers 123
std::int32_t cmd_test3(std::int32_t count);

// Transport.
void transport_pause();
void transport_resume();
void transport_close();
void transport_abort();
std::int32_t set_control_player(std::int32_t request);

// Devices, files, the home page, the diagnostic listing.
std::int32_t set_waveout_device(std::int32_t device);
std::int32_t get_name_device1(std::int32_t device);
std::int32_t get_name_device2(char* buffer);
std::int32_t check_file(const char* path);
std::int32_t goto_home_page();
std::int32_t wave_state_listing();

// Queries and seeks.
std::int32_t query_bstatus();
std::int32_t query_vbr();
std::int32_t query_seconds();
std::int32_t query_bitrate();
std::int32_t query_layer();
std::int32_t query_samplerate();
std::int32_t query_totalbytes();
std::int32_t query_mode();
std::int32_t query_getlenmp3();
std::int32_t query_segposicao();
std::int32_t query_posicao();
std::int32_t query_getlengs();
std::int32_t query_getsecpor();
std::int32_t query_gettimeplay(char* buffer);
std::int32_t query_getlenstring(char* buffer);
std::int32_t seek_file(std::int32_t offset);
std::int32_t seek_percent(std::int32_t percent);

// The engine's trace sink: silent unless RAVED3_TRACE is set, then standard error.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace raved3::engine
