/* raved3 engine: one command entry and the operations behind its commands.
 *
 * Load the engine with dlopen(RTLD_NOW | RTLD_LOCAL) and look up "interface1": the export
 * "pause" shares its name with the C library's pause(), and a global load would let it
 * stand in for that function in the whole process.
 *
 * interface1(command, arg2, arg3, arg4): command is a NUL-terminated name, matched exactly;
 * the three arguments are input strings, output buffers (at least 32 bytes) or integers, as
 * each command fixes. An unknown command answers 0.
 *
 * The engine writes nothing to the process's standard output or error (unless the
 * environment variable RAVED3_TRACE is set when it loads). Besides the commands exported
 * below, interface1 answers these, which the control uses:
 *   "babort"                          ends every session started so far, a conversion too
 *   "sessionnumber"                   the number of the latest session started
 *   "readlog" session, buffer, size   that session's complete lines not read yet, each
 *                                     ending in '
'; answers their length (0: none)
 *   "setvolume" percent               the sound device's volume (0 to 100), at once and
 *                                     for the devices opened after; answers it
 *   "getvolume"                       the volume in force
 *   "setgapless" 1 or 0               the sessions started after trim the encoder's delay
 *                                     and padding (from a LAME tag), and know their exact
 *                                     length
 *   "sessionresult" session, buffer, size
 *                                     how that session ended (0 while it runs; 1 finished,
 *                                     2 closed, 3 aborted, 4 input failed, 5 no audio,
 *                                     6 output failed, 7 engine failed) and its text
 *   "timeleft"                        milliseconds until the sound device of the session
 *                                     that plays has played all it holds and closed, once
 *                                     the session has handed it its last sound; -1 before,
 *                                     and when none plays (no device open, or paused)
 * Lines of no session (the size line of "checkfile") belong to session 0. */
#ifndef RAVED3_ENGINE_H
#define RAVED3_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*raved3_interface1_fn)(const char* command, intptr_t arg2, intptr_t arg3,
                                        intptr_t arg4);

int32_t interface1(const char* command, intptr_t arg2, intptr_t arg3, intptr_t arg4);

/* The operations behind the commands, for direct callers. */
int32_t test(const char* a1, const char* a2, const char* a3, const char* a4, int32_t count);
void pause(void);
void bresume(void);
void stop(void);
void bclose(void);
int32_t bstatus(void);
int32_t vbr(void);
int32_t seconds(void);
int32_t bitrate(void);
int32_t layer(void);
int32_t samplerate(void);
int32_t totalbytes(void);
int32_t mode(void);
int32_t getlenmp3(void);
int32_t segposicao(void);
int32_t posicao(void);
int32_t getlengs(void);
int32_t getsecpor(void);
int32_t gettimeplay(char* buffer, int32_t ignored);
int32_t getlenstring(char* buffer, int32_t ignored);
int32_t setcontrolplayer(int32_t request);
int32_t seekfile(int32_t offset);
int32_t setpospor(int32_t percent);
int32_t wavestate(int32_t ignored);

#ifdef __cplusplus
}
#endif

#endif
