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

libraved3.so is taken from the environment variable RAVED3_LIBRARY (its path), else from
the installation this module belongs to (<prefix>/lib), else from the source tree's
build/lib, else wherever the dynamic loader finds it.
"""

import collections
import ctypes
import os
import weakref

__all__ = ["ControlError", "EventLoop", "Outcome", "RAVED3", "Result", "library_path"]

_HERE = os.path.dirname(os.path.abspath(__file__))
_CANDIDATES = [
    os.path.join(_HERE, "..", "..", "libraved3.so"),  # <prefix>/lib/python3/dist-packages
    os.path.join(_HERE, "..", "build", "lib", "libraved3.so"),  # the source tree
]

_FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_ERROR_CODE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
_LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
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


# outcome: an Outcome number; name: its name; text: what the engine said (file and cause).
Result = collections.namedtuple("Result", "outcome name text")


class ControlError(RuntimeError):
    """A failed method call: the error's number and text."""

    def __init__(self, number, text):
        super().__init__("%s (error %d)" % (text, number))
        self.number = number
        self.text = text


def library_path():
    """The libraved3.so that this module loads."""
    chosen = os.environ.get("RAVED3_LIBRARY")
    if chosen:
        return chosen
    for candidate in _CANDIDATES:
        if os.path.exists(candidate):
            return os.path.normpath(candidate)
    return "libraved3.so"


# The methods: name, C function, argument types, and what comes back.
#   None: nothing; int, bool: through an out parameter; str: through a text buffer.
_METHODS = [
    ("OpenMP3", "raved3_open_mp3", (str,), None),
    ("ConvertMP3ToWav", "raved3_convert_mp3_to_wav", (str, str), None),
    ("PlayMP3", "raved3_play_mp3", (str,), None),
    ("PauseMP3", "raved3_pause_mp3", (), None),
    ("ResumeMP3", "raved3_resume_mp3", (), None),
    ("CloseMP3", "raved3_close_mp3", (), None),
    ("GetStatusMP3", "raved3_get_status_mp3", (), bool),
    ("IsVBR", "raved3_is_vbr", (), bool),
    ("GetSeconds", "raved3_get_seconds", (), int),
    ("GetBitrate", "raved3_get_bitrate", (), int),
    ("GetMP3Layer", "raved3_get_mp3_layer", (), str),
    ("GetSampleRate", "raved3_get_sample_rate", (), int),
    ("GetLength", "raved3_get_length", (), int),
    ("GetStereoMode", "raved3_get_stereo_mode", (), str),
    ("GetMP3LengthTime", "raved3_get_mp3_length_time", (), int),
    ("GetTimePlayedString", "raved3_get_time_played_string", (), str),
    ("GetTimeMP3String", "raved3_get_time_mp3_string", (), str),
    ("GetSecondsPositionInFile", "raved3_get_seconds_position_in_file", (), int),
    ("SeekMP3", "raved3_seek_mp3", (int,), None),
    ("GetMP3LengthSeconds", "raved3_get_mp3_length_seconds", (), int),
    ("GetPercentPosition", "raved3_get_percent_position", (), int),
    ("SetPlaybackPercentPosition", "raved3_set_playback_percent_position", (int,), int),
    ("SetWaveOutDevice", "raved3_set_wave_out_device", (int,), int),
    ("GetWaveOutDevicesName", "raved3_get_wave_out_devices_name", (int,), str),
    ("GetNumberofWaveOutDevices", "raved3_get_number_of_wave_out_devices", (), int),
    ("ControlName", "raved3_control_name", (), str),
    ("About", "raved3_about", (), None),
    ("Goto_DAVEvevuded", "raved3_goto_davevevuded", (), None),
    ("SetVolume", "raved3_set_volume", (int,), None),
    ("GetVolume", "raved3_get_volume", (), int),
    ("SetGapless", "raved3_set_gapless", (bool,), None),
    ("GetGapless", "raved3_get_gapless", (), bool),
]

_C_ARGUMENT = {str: ctypes.c_char_p, int: ctypes.c_int32, bool: ctypes.c_int}
_C_OUT = {int: ctypes.c_int32, bool: ctypes.c_int}

_lib = None


def _library():
    global _lib
    if _lib is not None:
        return _lib
    lib = ctypes.CDLL(library_path())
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
        ("raved3_error_text", [c_void_p], ctypes.c_char_p),
        ("raved3_get_last_result",
         [c_void_p, ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p, ctypes.c_size_t],
         ctypes.c_int32),
    ]:
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    for _, c_name, arguments, result in _METHODS:
        function = getattr(lib, c_name)
        types = [c_void_p] + [_C_ARGUMENT[kind] for kind in arguments]
        if result is str:
            types += [ctypes.c_char_p, ctypes.c_size_t]
        elif result is not None:
            types.append(ctypes.POINTER(_C_OUT[result]))
        function.argtypes = types
        function.restype = ctypes.c_int32
    _lib = lib
    return lib


def _encode(value):
    return value.encode("utf-8") if isinstance(value, str) else value


class EventLoop:
    """The control's single-threaded loop: its 100 ms timer and events run here."""

    def __init__(self):
        self._lib = _library()
        self._handle = self._lib.raved3_loop_new()
        if not self._handle:
            raise MemoryError("raved3_loop_new")
        # The handles of the controls made on this loop and not yet closed. A control must
        # not outlive its loop; when the interpreter ends, the collector may finalize a loop
        # before the controls made on it, so the loop closes them first.
        self._controls = set()

    def run(self):
        """Runs until quit(); answers quit's code."""
        return self._lib.raved3_loop_run(self._handle)

    def quit(self, code=0):
        """Ends run(); may be called from any thread."""
        self._lib.raved3_loop_quit(self._handle, code)

    def process_events(self):
        """Runs what is due once, without waiting: for hosts with a loop of their own."""
        self._lib.raved3_loop_process_events(self._handle)

    def close(self):
        """Closes the controls still open on this loop, then the loop."""
        if getattr(self, "_handle", None):
            while self._controls:
                self._lib.raved3_free(self._controls.pop())
            self._lib.raved3_loop_free(self._handle)
            self._handle = None

    def __del__(self):
        self.close()


class RAVED3:
    """One control. Set Finished (no arguments), ErrorCode (number, description) and Log (a
    line) to hear its events. Close it (or let it go) after its loop has stopped running."""

    def __init__(self, loop):
        self._lib = _library()
        self._loop = loop  # the control must not outlive its loop
        self._handle = self._lib.raved3_new(loop._handle)
        if not self._handle:
            raise MemoryError("raved3_new")
        loop._controls.add(self._handle)
        self.Finished = None
        self.ErrorCode = None
        self.Log = None
        # Kept here: the C side holds only their addresses. They reach this object through a
        # weak reference, so that a control nobody holds is closed at once.
        me = weakref.ref(self)

        def event(name, *arguments):
            control = me()
            handler = control and getattr(control, name)
            if handler:
                handler(*arguments)

        self._on_finished = _FINISHED(lambda user: event("Finished"))
        self._on_error = _ERROR_CODE(
            lambda user, number, text: event("ErrorCode", number,
                                             text.decode("utf-8", "replace")))
        self._on_log = _LOG(lambda user, line: event("Log", line.decode("utf-8", "replace")))
        self._lib.raved3_on_finished(self._handle, self._on_finished, None)
        self._lib.raved3_on_error_code(self._handle, self._on_error, None)
        self._lib.raved3_on_log(self._handle, self._on_log, None)

    def close(self):
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            if handle in self._loop._controls:  # else its loop has closed it already
                self._loop._controls.discard(handle)
                self._lib.raved3_free(handle)

    def _live(self):
        """The C control, unless this control or its loop has been closed."""
        if not self._handle or self._handle not in self._loop._controls:
            raise ControlError(-1, "the control is closed")
        return self._handle

    def __del__(self):
        self.close()

    def GetLastResult(self):
        """RAVED3::GetLastResult: how this control's latest start ended."""
        outcome = ctypes.c_int32()
        text = ctypes.create_string_buffer(_RESULT_TEXT_SIZE)
        self._check(self._lib.raved3_get_last_result(self._live(), ctypes.byref(outcome), text,
                                                     _RESULT_TEXT_SIZE))
        number = outcome.value
        name = Outcome.NAMES[number] if 0 <= number < len(Outcome.NAMES) else "unknown"
        return Result(number, name, text.value.decode("utf-8", "replace"))

    def _check(self, number):
        if number != 0:
            text = self._lib.raved3_error_text(self._handle) or b""
            raise ControlError(number, text.decode("utf-8", "replace"))


def _method(name, c_name, arguments, result):
    def call(self, *values):
        if len(values) != len(arguments):
            raise TypeError("%s takes %d argument(s)" % (name, len(arguments)))
        function = getattr(self._lib, c_name)
        converted = [_encode(kind(value)) for kind, value in zip(arguments, values)]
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

    call.__name__ = name
    call.__doc__ = "RAVED3::%s" % name
    return call


for _name, _c_name, _arguments, _result in _METHODS:
    setattr(RAVED3, _name, _method(_name, _c_name, _arguments, _result))
