/**
 * @file engine.h
 * @brief raved3 engine: one command entry and the operations behind its commands.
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
 * @code{.unparsed}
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
 *   "seekms" milliseconds             an exact seek of the session (or, with none running,
 *   "seeksamples" samples             of the next one) to that position of its file, in
 *                                     samples of the encoded audio when gapless: what the
 *                                     device holds fades out over 10 ms and is dropped at
 *                                     once, and the decoder starts the measured warm-up
 *                                     before the frame that holds the target; the new sound
 *                                     fades in over 10 ms and is exact from there on. While
 *                                     paused or held it is heard on the release; a target
 *                                     past the end ends the file as finished. Answers 1, 0
 *                                     for a negative target
 *   "positionms"                      the position of what is heard now in the file heard,
 *                                     in milliseconds: the frames handed to the device less
 *                                     what it still holds (the sound server's own report on
 *                                     a PulseAudio stream); the target of an exact seek until
 *                                     it is heard; frozen while paused; 0 without a session
 *   "queuefile" path                  queues a file to follow the session's own (or the
 *                                     queued one before it) in the same device stream, with
 *                                     no gap: with gapless on, the device plays their encoded
 *                                     audio end to end. A file of another sample rate or
 *                                     channel count reopens the device, with a gap. A file
 *                                     queued while no session runs follows the next one's.
 *                                     Answers the file's number (1 and up, never used twice
 *                                     while the engine is loaded), 0 when refused (no name,
 *                                     256 files waiting)
 *   "clearqueue"                      takes every waiting file off the queue; answers how
 *                                     many
 *   "queuenow" buffer, size           the number of the file heard now (0: the session's
 *                                     own), its name into buffer: "positionms" is how long
 *                                     it has been heard, so a host polling every 100 ms
 *                                     knows when it started
 *   "queueresult" number, buffer, size
 *                                     how a queued file ended, as "sessionresult" tells it
 *                                     for a session (0 while it waits or plays); one that
 *                                     cannot be played fails alone and the queue goes on;
 *                                     one cleared, or left when its session ended, is
 *                                     closed. The session ends after its last file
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
 @endcode
 * Lines of no session (the size line of "checkfile") belong to session 0. */
#ifndef RAVED3_ENGINE_H
#define RAVED3_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The type of interface1, for dlsym. */
typedef int32_t (*raved3_interface1_fn)(const char* command, intptr_t arg2, intptr_t arg3,
                                        intptr_t arg4);

/** The engine's one command entry: runs command with its three arguments (texts, buffers or
 *  integers, as the command fixes) and answers its result; 0 for an unknown command. The
 *  commands that start a session: "setcontrolplayer" 0 (play) or 1 (held), "test1" input,
 *  text2, text3; "test2" text4; "test3" count (2 to play, 3 to convert with "-owav:PATH" as
 *  text2), which starts the session on a thread of its own. */
int32_t interface1(const char* command, intptr_t arg2, intptr_t arg3, intptr_t arg4);

/** @name The operations behind the commands, for direct callers */
/** @{ */
/** Starts a session of the player core with the argument vector a1..a4 (count of them, the
 *  program name first); answers 123. */
int32_t test(const char* a1, const char* a2, const char* a3, const char* a4, int32_t count);
/** Pauses the session's sound device at once, and holds the session ("pause"). */
void pause(void);
/** Resumes a paused or held session ("bresume"). */
void bresume(void);
/** Does nothing; kept for callers of the command ("stop"). */
void stop(void);
/** Ends the playback that runs, at its next frame; a conversion runs on ("bclose"). */
void bclose(void);
/** 1 while a session is active, else 0 ("bstatus"). */
int32_t bstatus(void);
/** 1 when the stream's Xing header gives its length (a variable bit rate), else 0 ("vbr"). */
int32_t vbr(void);
/** The seconds played ("seconds"). */
int32_t seconds(void);
/** The bit rate in kbit/s ("bitrate"). */
int32_t bitrate(void);
/** 0 for Layer I, 1 for II, 2 for III ("layer"). */
int32_t layer(void);
/** The sample rate in Hz ("samplerate"). */
int32_t samplerate(void);
/** The size of the audio in bytes, without the tag ("totalbytes"). */
int32_t totalbytes(void);
/** 0 single channel, 1 dual channel, 2 joint stereo, 3 stereo ("mode"). */
int32_t mode(void);
/** The length in milliseconds ("getlenmp3"). */
int32_t getlenmp3(void);
/** The input's position in seconds ("segposicao"). */
int32_t segposicao(void);
/** The input's byte offset after its latest read ("posicao"). */
int32_t posicao(void);
/** The length in whole seconds ("getlengs"). */
int32_t getlengs(void);
/** How far the playback is, in percent ("getsecpor"). */
int32_t getsecpor(void);
/** Writes the time played, "hh:mm:ss", into buffer (at least 32 bytes) ("gettimeplay"). */
int32_t gettimeplay(char* buffer, int32_t ignored);
/** Writes the length, "hh:mm:ss", into buffer (at least 32 bytes) ("getlenstring"). */
int32_t getlenstring(char* buffer, int32_t ignored);
/** Sets the transport request: 0 play, 1 hold, 2 close ("setcontrolplayer"); answers it. */
int32_t setcontrolplayer(int32_t request);
/** Moves the input to a byte offset at the decoder's next read ("seekfile"). */
int32_t seekfile(int32_t offset);
/** Moves the input to a percentage of the file's bytes ("setpospor"). */
int32_t setpospor(int32_t percent);
/** Writes the shared state's fields to the engine's trace ("wavestate"). */
int32_t wavestate(int32_t ignored);
/** @} */

#ifdef __cplusplus
}
#endif

#endif
