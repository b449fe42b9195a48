"""raved3 for Python: the MP3 playback and conversion control, through its C interface.

    import raved3

    loop = raved3.EventLoop()
    player = raved3.RAVED3(loop)
    player.Finished = lambda: loop.quit(0)
    player.ErrorCode = lambda number, description: print("error", number, description)
    player.PlayMP3("song.mp3")
    loop.run()  # until Finished quits it

The methods and events are those of the C++ class raved3::RAVED3, under the same names. A
failed call raises ControlError (number 5001 when the engine cannot be extracted).
Handlers run on the thread that runs the loop, inside the control's calls. Log (one
argument, a line) hears each line the engine writes; GetLastResult() tells how the latest
playback or conversion ended, as a Result(outcome, name, text).

The library, libraved3.so.1, is the one named by the environment variable RAVED3_LIBRARY
(its path), else the one of the installation this module belongs to (<prefix>/lib or
<prefix>/lib/<multiarch>), else the source tree's build/lib, else whichever the dynamic
loader finds by that name (the Debian package libraved3-1 installs it there). Without one,
the first EventLoop or RAVED3 raises LibraryNotFoundError, which says what to install.
"""

from __future__ import annotations

import ctypes
import os
import sysconfig
import weakref
from typing import Any, Callable, NamedTuple, Optional

__all__ = ["ControlError", "EventLoop", "LibraryNotFoundError", "Outcome", "RAVED3", "Result",
           "library_path", "SONAME", "DEBIAN_PACKAGE",
           "FileHeard", "GainValue", "PlaybackState", "ReplayGainMode", "ReplayGainSetting", "Tag",
           "TagPicture"]
__version__ = "1.2.0"

SONAME = "libraved3.so.1"
DEBIAN_PACKAGE = "libraved3-1"  # the package that installs SONAME for the system

_HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates() -> list[str]:
    """The library files looked for before the dynamic loader's search, in order."""
    # <prefix>/lib of <prefix>/lib/python3/dist-packages/raved3 (or python3.N/site-packages).
    libdir = os.path.join(_HERE, "..", "..", "..")
    found = [os.path.join(libdir, SONAME)]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        found.append(os.path.join(libdir, multiarch, SONAME))
    found.append(os.path.join(_HERE, "..", "..", "build", "lib", SONAME))  # the source tree
    return found


_FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_ERROR_CODE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
_LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_FILE_STARTED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
_FILE_FAILED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                                ctypes.c_int32, ctypes.c_char_p)
_TEXT_SIZE = 256
_RESULT_TEXT_SIZE = 1024


class Outcome:
    """How a playback or conversion ended (Result.outcome)."""

    NONE = 0  # no session of this control has ended yet
    FINISHED = 1  # played or converted to the end of the file
    CLOSED = 2  # closed by the host
    ABORTED = 3  # ended because its control was closed
    INPUT_FAILED = 4  # the file could not be opened or read
    NO_AUDIO = 5  # the file holds no MPEG audio frame
    OUTPUT_FAILED = 6  # the sound device or the destination file failed
    ENGINE_FAILED = 7  # the engine could not run the session

    NAMES = ("none", "finished", "closed", "aborted", "input failed", "no audio",
             "output failed", "engine failed")


class Result(NamedTuple):
    """How a session ended: an Outcome number, its name, and what the engine said about it
    (the file and the cause, or the summary of a finished one)."""

    outcome: int
    name: str
    text: str


class PlaybackState:
    """What a control's playback does (RAVED3.GetPlaybackState)."""

    STOPPED = 0  # no session of this control runs
    PLAYING = 1  # playing, or resumed
    PAUSED = 2  # paused, or a file opened held
    CONVERTING = 3  # converting to a file

    NAMES = ("stopped", "playing", "paused", "converting")


class FileHeard(NamedTuple):
    """The file a control's session makes heard (RAVED3.GetFileHeard): its number (0 the
    start's file, else its queue number; -1 without a session), a serial that rises with
    each change of file, and its name as the host gave it."""

    number: int
    serial: int
    filename: str


class ReplayGainMode:
    """ReplayGain modes (RAVED3.SetReplayGain); also which of a file's values a Tag holds."""

    OFF = 0  # every file plays as it is (at first)
    TRACK = 1  # each file at its own loudness: its track gain
    ALBUM = 2  # an album's files at the album's loudness: the album gain

    NAMES = ("off", "track", "album")


class ReplayGainSetting(NamedTuple):
    """A control's ReplayGain setting: a ReplayGainMode number and the pre-amplification of
    files without values, in dB."""

    mode: int
    preamp_db: float


class GainValue(NamedTuple):
    """A ReplayGain value a file carries: the gain in dB, the peak as a share of full scale
    (0.0 when not known), and where it was found ("TXXX", "RVA2" or "LAME")."""

    gain_db: float
    peak: float
    source: str


class TagPicture(NamedTuple):
    """A picture a tag carries: its MIME type, its ID3v2 picture type (3: the front cover)
    and its bytes."""

    mime: str
    type: int
    data: bytes


class Tag(NamedTuple):
    """A file's ID3 tag (ID3v1, ID3v2.2 to 2.4) and ReplayGain values. Texts are str ("" where
    the tag has none; a frame's several texts on lines of their own); picture is the front
    cover, else the first picture, or None; the gains are None where the file has none."""

    title: str = ""
    artist: str = ""
    album: str = ""
    year: str = ""
    track: str = ""
    genre: str = ""
    comment: str = ""
    picture: Optional[TagPicture] = None
    replaygain_track: Optional[GainValue] = None
    replaygain_album: Optional[GainValue] = None


class ControlError(RuntimeError):
    """A failed method call: the error's number and text."""

    def __init__(self, number: int, text: str) -> None:
        super().__init__("%s (error %d)" % (text, number))
        self.number = number
        self.text = text


class LibraryNotFoundError(OSError):
    """libraved3.so.1 could not be loaded; the message says what to install or set."""


def library_path() -> str:
    """The library this module loads: a path, or the SONAME for the dynamic loader."""
    chosen = os.environ.get("RAVED3_LIBRARY")
    if chosen:
        return chosen
    for candidate in _candidates():
        if os.path.exists(candidate):
            return os.path.normpath(candidate)
    return SONAME


# The methods' C functions: name, argument types, and what comes back.
#   None: nothing; int, bool: through an out parameter; str: through a text buffer.
_METHODS = {
    "raved3_open_mp3": ((str,), None),
    "raved3_convert_mp3_to_wav": ((str, str), None),
    "raved3_play_mp3": ((str,), None),
    "raved3_pause_mp3": ((), None),
    "raved3_resume_mp3": ((), None),
    "raved3_close_mp3": ((), None),
    "raved3_get_status_mp3": ((), bool),
    "raved3_is_vbr": ((), bool),
    "raved3_get_seconds": ((), int),
    "raved3_get_bitrate": ((), int),
    "raved3_get_mp3_layer": ((), str),
    "raved3_get_sample_rate": ((), int),
    "raved3_get_length": ((), int),
    "raved3_get_stereo_mode": ((), str),
    "raved3_get_mp3_length_time": ((), int),
    "raved3_get_time_played_string": ((), str),
    "raved3_get_time_mp3_string": ((), str),
    "raved3_get_seconds_position_in_file": ((), int),
    "raved3_seek_mp3": ((int,), None),
    "raved3_seek_mp3_milliseconds": ((int,), None),
    "raved3_get_position_milliseconds": ((), int),
    "raved3_queue_mp3": ((str,), int),
    "raved3_clear_queue_mp3": ((), int),
    "raved3_get_mp3_length_seconds": ((), int),
    "raved3_get_percent_position": ((), int),
    "raved3_set_playback_percent_position": ((int,), int),
    "raved3_set_wave_out_device": ((int,), int),
    "raved3_get_wave_out_devices_name": ((int,), str),
    "raved3_get_number_of_wave_out_devices": ((), int),
    "raved3_control_name": ((), str),
    "raved3_about": ((), None),
    "raved3_goto_davevevuded": ((), None),
    "raved3_set_volume": ((int,), None),
    "raved3_get_volume": ((), int),
    "raved3_set_gapless": ((bool,), None),
    "raved3_get_gapless": ((), bool),
    "raved3_get_playback_state": ((), int),
}

# ReplayGain and the tag as data: name, argument types (after the control or the tag), result.
_c_tag_p = ctypes.POINTER(ctypes.c_void_p)
_TAG_FUNCTIONS = {
    "raved3_set_replaygain": ([ctypes.c_void_p, ctypes.c_int32, ctypes.c_double], ctypes.c_int32),
    "raved3_get_replaygain": ([ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32),
                               ctypes.POINTER(ctypes.c_double)], ctypes.c_int32),
    "raved3_get_mp3_tag": ([ctypes.c_void_p, _c_tag_p], ctypes.c_int32),
    "raved3_read_mp3_tag": ([ctypes.c_void_p, ctypes.c_char_p, _c_tag_p], ctypes.c_int32),
    "raved3_tag_free": ([ctypes.c_void_p], None),
    "raved3_tag_text": ([ctypes.c_void_p, ctypes.c_int32], ctypes.c_char_p),
    "raved3_tag_picture": ([ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                            ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_size_t)],
                           ctypes.c_void_p),
    "raved3_tag_replaygain": ([ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_double),
                               ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_char_p)],
                              ctypes.c_int),
}
_TAG_TEXTS = 7  # RAVED3_TAG_TITLE .. RAVED3_TAG_COMMENT, in the order of Tag's fields

_C_ARGUMENT = {str: ctypes.c_char_p, int: ctypes.c_int32, bool: ctypes.c_int}
_C_OUT = {int: ctypes.c_int32, bool: ctypes.c_int}

_lib: Optional[ctypes.CDLL] = None


def _load() -> ctypes.CDLL:
    path = library_path()
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        if os.environ.get("RAVED3_LIBRARY"):
            advice = "RAVED3_LIBRARY names it; point it at libraved3.so.1 or unset it"
        else:
            advice = ("install the Debian package %s (apt install %s), or set RAVED3_LIBRARY "
                      "to the library's path" % (DEBIAN_PACKAGE, DEBIAN_PACKAGE))
        raise LibraryNotFoundError("raved3 cannot load %s (%s): %s" % (path, error, advice)) \
            from error


def _library() -> ctypes.CDLL:
    global _lib
    if _lib is not None:
        return _lib
    lib = _load()
    c_void_p = ctypes.c_void_p
    for name, arguments, result in [
        ("raved3_loop_new", [], c_void_p),
        ("raved3_loop_free", [c_void_p], None),
        ("raved3_loop_run", [c_void_p], ctypes.c_int),
        ("raved3_loop_quit", [c_void_p, ctypes.c_int], None),
        ("raved3_loop_process_events", [c_void_p], None),
        ("raved3_new", [c_void_p], c_void_p),
        ("raved3_free", [c_void_p], None),
        ("raved3_on_finished", [c_void_p, _FINISHED, c_void_p], None),
        ("raved3_on_error_code", [c_void_p, _ERROR_CODE, c_void_p], None),
        ("raved3_on_log", [c_void_p, _LOG, c_void_p], None),
        ("raved3_on_file_started", [c_void_p, _FILE_STARTED, c_void_p], None),
        ("raved3_on_file_failed", [c_void_p, _FILE_FAILED, c_void_p], None),
        ("raved3_seek_mp3_samples", [c_void_p, ctypes.c_int64], ctypes.c_int32),
        ("raved3_get_queue_result",
         [c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p,
          ctypes.c_size_t], ctypes.c_int32),
        ("raved3_get_file_heard",
         [c_void_p, ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_uint32),
          ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int32),
        ("raved3_get_seek_count", [c_void_p, ctypes.POINTER(ctypes.c_uint32)], ctypes.c_int32),
        ("raved3_error_text", [c_void_p], ctypes.c_char_p),
        ("raved3_get_last_result",
         [c_void_p, ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p, ctypes.c_size_t],
         ctypes.c_int32),
    ]:
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    for c_name, (arguments, result) in _METHODS.items():
        function = getattr(lib, c_name)
        types = [c_void_p] + [_C_ARGUMENT[kind] for kind in arguments]
        if result is str:
            types += [ctypes.c_char_p, ctypes.c_size_t]
        elif result is not None:
            types.append(ctypes.POINTER(_C_OUT[result]))
        function.argtypes = types
        function.restype = ctypes.c_int32
    for name, (arguments, result) in _TAG_FUNCTIONS.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    _lib = lib
    return lib


class EventLoop:
    """The control's single-threaded loop: its 100 ms timer and events run here."""

    def __init__(self) -> None:
        self._lib = _library()
        self._handle = self._lib.raved3_loop_new()
        if not self._handle:
            raise MemoryError("raved3_loop_new")
        # The handles of the controls made on this loop and not yet closed. A control must
        # not outlive its loop; when the interpreter ends, the collector may finalize a loop
        # before the controls made on it, so the loop closes them first.
        self._controls: set[int] = set()

    def run(self) -> int:
        """Runs until quit(); answers quit's code."""
        return self._lib.raved3_loop_run(self._handle)

    def quit(self, code: int = 0) -> None:
        """Ends run(); may be called from any thread."""
        self._lib.raved3_loop_quit(self._handle, code)

    def process_events(self) -> None:
        """Runs what is due once, without waiting: for hosts with a loop of their own."""
        self._lib.raved3_loop_process_events(self._handle)

    def close(self) -> None:
        """Closes the controls still open on this loop, then the loop."""
        if getattr(self, "_handle", None):
            while self._controls:
                self._lib.raved3_free(self._controls.pop())
            self._lib.raved3_loop_free(self._handle)
            self._handle = None

    def __del__(self) -> None:
        self.close()


class RAVED3:
    """One control. Set Finished (no arguments), ErrorCode (number, description), Log (a
    line), FileStarted (number, filename) and FileFailed (number, filename, Result) to hear
    its events. Close it (or let it go) after its loop has stopped running.

    Every method raises ControlError when the control fails the call."""

    Finished: Optional[Callable[[], Any]]
    ErrorCode: Optional[Callable[[int, str], Any]]
    Log: Optional[Callable[[str], Any]]
    FileStarted: Optional[Callable[[int, str], Any]]
    FileFailed: Optional[Callable[[int, str, Result], Any]]

    def __init__(self, loop: EventLoop) -> None:
        self._lib = _library()
        self._loop = loop  # the control must not outlive its loop
        self._handle = self._lib.raved3_new(loop._handle)
        if not self._handle:
            raise MemoryError("raved3_new")
        loop._controls.add(self._handle)
        self.Finished = None
        self.ErrorCode = None
        self.Log = None
        self.FileStarted = None
        self.FileFailed = None
        # Kept here: the C side holds only their addresses. They reach this object through a
        # weak reference, so that a control nobody holds is closed at once.
        me = weakref.ref(self)

        def event(name: str, *arguments: Any) -> None:
            control = me()
            handler = control and getattr(control, name)
            if handler:
                handler(*arguments)

        self._on_finished = _FINISHED(lambda user: event("Finished"))
        self._on_error = _ERROR_CODE(
            lambda user, number, text: event("ErrorCode", number,
                                             text.decode("utf-8", "replace")))
        self._on_log = _LOG(lambda user, line: event("Log", line.decode("utf-8", "replace")))
        self._on_file_started = _FILE_STARTED(
            lambda user, number, name: event("FileStarted", number, _decode(name)))
        self._on_file_failed = _FILE_FAILED(
            lambda user, number, name, outcome, text: event(
                "FileFailed", number, _decode(name), _result(outcome, _decode(text))))
        self._lib.raved3_on_finished(self._handle, self._on_finished, None)
        self._lib.raved3_on_file_started(self._handle, self._on_file_started, None)
        self._lib.raved3_on_file_failed(self._handle, self._on_file_failed, None)
        self._lib.raved3_on_error_code(self._handle, self._on_error, None)
        self._lib.raved3_on_log(self._handle, self._on_log, None)

    def close(self) -> None:
        """Ends this control (and a session it started); its methods then raise
        ControlError."""
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            if handle in self._loop._controls:  # else its loop has closed it already
                self._loop._controls.discard(handle)
                self._lib.raved3_free(handle)

    def __del__(self) -> None:
        self.close()

    def _live(self) -> int:
        """The C control, unless this control or its loop has been closed."""
        if not self._handle or self._handle not in self._loop._controls:
            raise ControlError(-1, "the control is closed")
        return self._handle

    def _check(self, number: int) -> None:
        if number != 0:
            text = self._lib.raved3_error_text(self._handle) or b""
            raise ControlError(number, text.decode("utf-8", "replace"))

    def _call(self, c_name: str, *values: Any) -> Any:
        """Calls the C function of a method with Python values; answers its result."""
        arguments, result = _METHODS[c_name]
        converted = [_encode(kind(value)) for kind, value in zip(arguments, values)]
        function = getattr(self._lib, c_name)
        handle = self._live()
        if result is None:
            self._check(function(handle, *converted))
            return None
        if result is str:
            buffer = ctypes.create_string_buffer(_TEXT_SIZE)
            self._check(function(handle, *converted, buffer, _TEXT_SIZE))
            return buffer.value.decode("utf-8", "replace")
        out = _C_OUT[result]()
        self._check(function(handle, *converted, ctypes.byref(out)))
        return result(out.value)

    # Sessions. A start refused for its file names raises Finished, then ErrorCode.

    def OpenMP3(self, Filename: str) -> None:
        """Opens a file for its facts without playing it; CloseMP3 ends the session."""
        self._call("raved3_open_mp3", Filename)

    def ConvertMP3ToWav(self, Filename: str, DestinationWavFile: str) -> None:
        """Starts converting an MP3 file into a WAV file; Finished follows its end."""
        self._call("raved3_convert_mp3_to_wav", Filename, DestinationWavFile)

    def PlayMP3(self, Filename: str) -> None:
        """Starts playing a file on the chosen sound device; Finished follows its end."""
        self._call("raved3_play_mp3", Filename)

    def PauseMP3(self) -> None:
        """Pauses the playback."""
        self._call("raved3_pause_mp3")

    def ResumeMP3(self) -> None:
        """Resumes a paused playback."""
        self._call("raved3_resume_mp3")

    def CloseMP3(self) -> None:
        """Ends the session: playback, conversion or an opened file."""
        self._call("raved3_close_mp3")

    def GetLastResult(self) -> Result:
        """How this control's latest start ended; Outcome.NONE while its session runs."""
        outcome = ctypes.c_int32()
        text = ctypes.create_string_buffer(_RESULT_TEXT_SIZE)
        self._check(self._lib.raved3_get_last_result(self._live(), ctypes.byref(outcome), text,
                                                     _RESULT_TEXT_SIZE))
        return _result(outcome.value, _decode(text.value))

    # The stream's facts, while a session runs (0 or "" otherwise).

    def GetStatusMP3(self) -> bool:
        """Whether a session runs."""
        return self._call("raved3_get_status_mp3")

    def IsVBR(self) -> bool:
        """Whether the stream has a variable bitrate."""
        return self._call("raved3_is_vbr")

    def GetBitrate(self) -> int:
        """The bitrate, in kbit/s."""
        return self._call("raved3_get_bitrate")

    def GetMP3Layer(self) -> str:
        """The layer: "I", "II" or "III"."""
        return self._call("raved3_get_mp3_layer")

    def GetSampleRate(self) -> int:
        """The sample rate, in Hz."""
        return self._call("raved3_get_sample_rate")

    def GetStereoMode(self) -> str:
        """"single channel", "dual channel", "joint stereo" or "stereo"."""
        return self._call("raved3_get_stereo_mode")

    def GetLength(self) -> int:
        """The size of the file's audio, in bytes (without its tags)."""
        return self._call("raved3_get_length")

    def GetMP3LengthTime(self) -> int:
        """The stream's length, in milliseconds (exact when gapless and recorded)."""
        return self._call("raved3_get_mp3_length_time")

    def GetMP3LengthSeconds(self) -> int:
        """The stream's length, in whole seconds."""
        return self._call("raved3_get_mp3_length_seconds")

    def GetTimeMP3String(self) -> str:
        """The stream's length as "HH:MM:SS"."""
        return self._call("raved3_get_time_mp3_string")

    # Where the session is.

    def GetSeconds(self) -> int:
        """The time played, in whole seconds."""
        return self._call("raved3_get_seconds")

    def GetTimePlayedString(self) -> str:
        """The time played as "HH:MM:SS"."""
        return self._call("raved3_get_time_played_string")

    def GetPercentPosition(self) -> int:
        """The time played as a percentage of the length, 0 to 100."""
        return self._call("raved3_get_percent_position")

    def GetSecondsPositionInFile(self) -> int:
        """The decoder's position in the file, in whole seconds at the stream's bitrate."""
        return self._call("raved3_get_seconds_position_in_file")

    def SeekMP3(self, NewValue: int) -> None:
        """Moves the playback to a byte offset of the file's audio."""
        self._call("raved3_seek_mp3", NewValue)

    def SetPlaybackPercentPosition(self, NewValue: int) -> int:
        """Moves the playback to a percentage of the file; answers the byte offset asked
        for."""
        return self._call("raved3_set_playback_percent_position", NewValue)

    def SeekMP3Milliseconds(self, Milliseconds: int) -> None:
        """Moves the playback to a position in milliseconds of the file heard, exact to the
        sample and heard at once (while paused: on resume); a position past the end ends the
        file as played to its end."""
        self._call("raved3_seek_mp3_milliseconds", Milliseconds)

    def SeekMP3Samples(self, Samples: int) -> None:
        """As SeekMP3Milliseconds, to a sample of the file (per channel, at its rate)."""
        self._check(self._lib.raved3_seek_mp3_samples(self._live(), int(Samples)))

    def GetPositionMilliseconds(self) -> int:
        """The position of what is heard now, in milliseconds of the file heard: monotonic
        while playing, frozen while paused, exact after a seek; 0 without a session."""
        return self._call("raved3_get_position_milliseconds")

    # The queue: files that follow the playback in the same device stream, without a gap.

    def QueueMP3(self, Filename: str) -> int:
        """Queues a file to follow this control's playback; answers the number FileStarted,
        FileFailed and GetQueueResult name it by (-1 when the queue is full)."""
        return self._call("raved3_queue_mp3", Filename)

    def ClearQueueMP3(self) -> int:
        """Takes every waiting file off the queue; answers how many. The file heard plays
        on."""
        return self._call("raved3_clear_queue_mp3")

    def GetQueueResult(self, Number: int) -> Result:
        """How a queued file ended: Outcome.NONE while it waits or plays, else as
        GetLastResult answers for a session."""
        outcome = ctypes.c_int32()
        text = ctypes.create_string_buffer(_RESULT_TEXT_SIZE)
        self._check(self._lib.raved3_get_queue_result(self._live(), int(Number),
                                                      ctypes.byref(outcome), text,
                                                      _RESULT_TEXT_SIZE))
        return _result(outcome.value, _decode(text.value))

    # Observing the playback beside the events, as of the control's latest tick.

    def GetPlaybackState(self) -> int:
        """A PlaybackState: from this control's own requests while its session runs;
        STOPPED as soon as the session has ended, before Finished."""
        return self._call("raved3_get_playback_state")

    def GetFileHeard(self) -> FileHeard:
        """The file of this control's session heard now, as FileStarted names it (before
        the first sound, the file the start named)."""
        number = ctypes.c_int32()
        serial = ctypes.c_uint32()
        name = ctypes.create_string_buffer(4096)
        self._check(self._lib.raved3_get_file_heard(self._live(), ctypes.byref(number),
                                                    ctypes.byref(serial), name, 4096))
        return FileHeard(number.value, serial.value, _decode(name.value))

    def GetSeekCount(self) -> int:
        """How many seeks this control was asked for, of every kind, since it was made."""
        count = ctypes.c_uint32()
        self._check(self._lib.raved3_get_seek_count(self._live(), ctypes.byref(count)))
        return count.value

    # Sound devices.

    def GetNumberofWaveOutDevices(self) -> int:
        """The number of output devices."""
        return self._call("raved3_get_number_of_wave_out_devices")

    def GetWaveOutDevicesName(self, DevNum: int) -> str:
        """The name of output device DevNum (0 to the number of devices - 1)."""
        return self._call("raved3_get_wave_out_devices_name", DevNum)

    def SetWaveOutDevice(self, NewValue: int) -> int:
        """Chooses the output device of later playbacks (-1: the default device)."""
        return self._call("raved3_set_wave_out_device", NewValue)

    # Settings kept by the control for its later sessions.

    def SetVolume(self, percent: int) -> None:
        """The volume of playbacks, 0 to 100 % of the amplitude (clamped), heard at once."""
        self._call("raved3_set_volume", percent)

    def GetVolume(self) -> int:
        """The volume of playbacks, 0 to 100 (100 at first)."""
        return self._call("raved3_get_volume")

    def SetGapless(self, enabled: bool) -> None:
        """Gapless playback and conversion: drops the encoder's delay and padding that LAME
        recorded, so exactly the encoded samples are heard or written (off at first)."""
        self._call("raved3_set_gapless", enabled)

    def GetGapless(self) -> bool:
        """Whether later sessions are gapless."""
        return self._call("raved3_get_gapless")

    # ReplayGain and the tag as data.

    def SetReplayGain(self, mode: int, preamp_db: float = 0.0) -> None:
        """ReplayGain for later playbacks (off at first): mode is a ReplayGainMode number;
        each file plays at the gain its tag (TXXX, RVA2) or its encoder (LAME) measured, the
        album's in album mode, lowered where its peak would clip. preamp_db (-175 to +18,
        clamped) is the gain of files without values. Conversions are never levelled."""
        self._check(self._lib.raved3_set_replaygain(self._live(), int(mode), float(preamp_db)))

    def GetReplayGain(self) -> ReplayGainSetting:
        """The ReplayGain setting in force."""
        mode, preamp_db = ctypes.c_int32(), ctypes.c_double()
        self._check(self._lib.raved3_get_replaygain(self._live(), ctypes.byref(mode),
                                                    ctypes.byref(preamp_db)))
        return ReplayGainSetting(mode.value, preamp_db.value)

    def GetMP3Tag(self) -> Tag:
        """The tag of the file this control's session plays or holds (an empty Tag without
        one); raises ControlError as ReadMP3Tag when the file can no longer be read."""
        handle = ctypes.c_void_p()
        self._check(self._lib.raved3_get_mp3_tag(self._live(), ctypes.byref(handle)))
        return self._take_tag(handle)

    def ReadMP3Tag(self, Filename: str) -> Tag:
        """The tag of a file named without a session; a file without a tag gives an empty Tag.
        A file that cannot be read raises ControlError 5, naming the file and the reason."""
        handle = ctypes.c_void_p()
        self._check(self._lib.raved3_read_mp3_tag(self._live(), _encode(str(Filename)),
                                                  ctypes.byref(handle)))
        return self._take_tag(handle)

    def _take_tag(self, handle: ctypes.c_void_p) -> Tag:
        """The C tag as a Tag; the C tag is freed."""
        lib = self._lib
        try:
            texts = [(lib.raved3_tag_text(handle, field) or b"").decode("utf-8", "replace")
                     for field in range(_TAG_TEXTS)]
            mime, kind, size = ctypes.c_char_p(), ctypes.c_int32(), ctypes.c_size_t()
            data = lib.raved3_tag_picture(handle, ctypes.byref(mime), ctypes.byref(kind),
                                          ctypes.byref(size))
            picture = None
            if data:
                picture = TagPicture((mime.value or b"").decode("utf-8", "replace"), kind.value,
                                     ctypes.string_at(data, size.value))
            gains = []
            for which in (ReplayGainMode.TRACK, ReplayGainMode.ALBUM):
                gain, peak, source = ctypes.c_double(), ctypes.c_double(), ctypes.c_char_p()
                known = lib.raved3_tag_replaygain(handle, which, ctypes.byref(gain),
                                                  ctypes.byref(peak), ctypes.byref(source))
                gains.append(GainValue(gain.value, peak.value,
                                       (source.value or b"").decode("ascii", "replace"))
                             if known else None)
            return Tag(*texts, picture, *gains)
        finally:
            lib.raved3_tag_free(handle)

    # The component itself.

    def ControlName(self) -> str:
        """The component's title and version."""
        return self._call("raved3_control_name")

    def About(self) -> None:
        """Shows the About window (its texts on standard error without a display)."""
        self._call("raved3_about")

    def Goto_DAVEvevuded(self) -> None:
        """Opens the component's home page with the desktop's browser."""
        self._call("raved3_goto_davevevuded")


def _decode(text: Optional[bytes]) -> str:
    return (text or b"").decode("utf-8", "replace")


def _result(outcome: int, text: str) -> Result:
    name = Outcome.NAMES[outcome] if 0 <= outcome < len(Outcome.NAMES) else "unknown"
    return Result(outcome, name, text)


def _encode(value: Any) -> Any:
    return value.encode("utf-8") if isinstance(value, str) else value
