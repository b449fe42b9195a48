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
 *                                     ending in '\n'; answers their length (0: none)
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
 *   "setendnotify" function, user     calls function(user), a void (*)(void*), on a
 *                                     session's own thread each time a session has ended
 *                                     (its result and the status published); 0 removes it,
 *                                     and once that returns the old function is not called
 *   "setreplaygain" mode, preamp, conversions
 *                                     the sessions started after level each file by its
 *                                     ReplayGain: mode 0 off, 1 track, 2 album (a file with
 *                                     only the other gain gets that one; any other mode is
 *                                     off); preamp, in hundredths of a dB (-17500 to 1800),
 *                                     is the gain of files without values; conversions 1
 *                                     levels conversions too, 0 only sessions that play on
 *                                     the sound device. Answers the mode in force. The gain
 *                                     and peak come from the ID3v2 TXXX frames REPLAYGAIN_*,
 *                                     else RVA2, else LAME's record; the peak keeps the
 *                                     gain from clipping. An option of the session's own
 *                                     (--replaygain, --replaygain-preamp) wins
 *   "readtag" file, buffer, size      the tag data of file (a path; 0 or "": the file the
 *                                     running session opened last, a held one included,
 *                                     -1 until it has opened one; a host that knows the
 *                                     name passes it), from ID3v1 and ID3v2.2 to 2.4, and
 *                                     the file's ReplayGain values; answers the length of
 *                                     the whole answer and writes it only when it fits in
 *                                     size bytes (call again with a buffer that large:
 *                                     binary data is kept whole); 0: nothing found; -1: no
 *                                     such file, or not a regular file that can be read.
 *                                     The answer is a run of entries, each a name (ASCII),
 *                                     a NUL, its length (4 bytes, a uint32_t in the
 *                                     machine's byte order, to be copied out: no alignment)
 *                                     and that many bytes. Entries a file lacks are left
 *                                     out; names a caller does not know are to be skipped:
 *                                       title, artist, album, year, track, genre, comment
 *                                         UTF-8 texts (a frame's several texts on lines of
 *                                         their own; the genre by name)
 *                                       picture-mime, picture-type, picture
 *                                         the front cover, else the first picture: its MIME
 *                                         type, its picture type in decimal, its bytes
 *                                       replaygain-track-gain, replaygain-track-peak,
 *                                       replaygain-track-source, and the same for album
 *                                         the gain in hundredths of a dB and the peak in
 *                                         millionths of full scale, in decimal; the source
 *                                         "TXXX", "RVA2" or "LAME"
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
