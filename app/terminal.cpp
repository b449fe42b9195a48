/*
 * Keeps the terminal usable around playback. OutputCapture points descriptors 1 and 2 at an
 * unlinked temporary file. RawTerminal switches the input to unbuffered, no-echo mode.
 * InputWatcher runs a thread that polls the keyboard and a wake-up pipe. The signal handlers share
 * the file-level TerminalState, requested_signal and signal_wake_fd with these classes:
 * RawTerminal fills in the state before setting raw, and InputWatcher publishes its pipe so that
 * on_termination can wake it. parse_keys turns the bytes the watcher hands over into Key values.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace raved3::app {

namespace {

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

// What the signal handlers need to put the terminal back: set before they can run.
struct TerminalState {
  // The handlers check this flag before touching the other fields; being volatile sig_atomic_t, it
  // is always read whole.
  volatile std::sig_atomic_t raw = 0;
  int in_fd = -1;
  int out_fd = -1;
  termios original{};
  termios raw_settings{};
};
TerminalState terminal;
// Holds the last termination signal caught; 0 means none has come.
std::atomic<int> requested_signal{0};
// The write end of the running InputWatcher's pipe, or -1: a termination signal wakes it.
std::atomic<int> signal_wake_fd{-1};
// Handlers load and store these atomics, so this guarantees the atomics never take a lock inside a
// handler.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only async-signal-safe calls from here on: these run inside signal handlers.
void leave_raw_mode() {
  // The early return makes this harmless before RawTerminal has filled in the state, and after the
  // terminal has already been restored.
  if (!terminal.raw) return;
  tcsetattr(terminal.in_fd, TCSANOW, &terminal.original);
  // The size leaves out the string's terminating null.
  [[maybe_unused]] auto shown = write(terminal.out_fd, kShowCursor, sizeof kShowCursor - 1);
}

void enter_raw_mode() {
  if (!terminal.raw) return;
  tcsetattr(terminal.in_fd, TCSANOW, &terminal.raw_settings);
  [[maybe_unused]] auto hidden = write(terminal.out_fd, kHideCursor, sizeof kHideCursor - 1);
}

void on_termination(int signal_number) {
  // tcsetattr and write may change errno under the interrupted code, so it is put back on the way
  // out.
  const int saved = errno;
  leave_raw_mode();
  // Clearing the flag stops a later on_stop or RawTerminal destructor from applying the raw
  // settings again.
  terminal.raw = 0;
  requested_signal.store(signal_number);
  if (const int fd = signal_wake_fd.load(); fd >= 0) {
    // The pipe is non-blocking, so when it is full the byte is dropped rather than blocking the
    // handler.
    [[maybe_unused]] auto woken = write(fd, "s", 1);
  }
  errno = saved;
}

void on_stop(int) {
  const int saved = errno;
  leave_raw_mode();
  // The default action and the unblocking are both needed: SIGTSTP is blocked while its own
  // handler runs, and without them raise would not stop the process.
  std::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // the process stops here and goes on after SIGCONT
  // Once the process continues, the handler is put back and raw mode is applied again, unless a
  // termination signal cleared raw meanwhile.
  std::signal(SIGTSTP, on_stop);
  enter_raw_mode();
  errno = saved;
}

void install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// A log nobody else can open: created in the temporary folder and unlinked at once.
int anonymous_file() {
  const char* folder = std::getenv("TMPDIR");
  std::string path =
      std::string(folder != nullptr && *folder ? folder : "/tmp") + "/raved3-log-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0)
    throw std::runtime_error("cannot create a log file in " + path + ": " + std::strerror(errno));
  // The open descriptor outlives the name, so the file disappears once its last descriptor is
  // closed.
  unlink(path.c_str());
  return fd;
}

}  // namespace

OutputCapture::OutputCapture() : log_fd_(anonymous_file()) {
  // Flushing first sends text already buffered by stdio to the real outputs, not into the log.
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = dup(STDOUT_FILENO);
  saved_err_ = dup(STDERR_FILENO);
  dup2(log_fd_, STDOUT_FILENO);
  dup2(log_fd_, STDERR_FILENO);
}

OutputCapture::~OutputCapture() {
  // Flushing here makes buffered text land in the log before the original descriptors come back.
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out_ >= 0) dup2(saved_out_, STDOUT_FILENO);
  if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO);
  for (int fd : {saved_out_, saved_err_, log_fd_})
    if (fd >= 0) close(fd);
}

std::string OutputCapture::log() const {
  std::fflush(stdout);
  std::fflush(stderr);
  struct stat st {};
  // A failed fstat or an empty log gives an empty string.
  if (fstat(log_fd_, &st) != 0 || st.st_size <= 0) return {};
  std::string text(std::size_t(st.st_size), '\0');
  // pread reads from offset 0 without moving the shared file offset that redirected writers append
  // through; a short read is trimmed by the resize.
  const ssize_t got = pread(log_fd_, text.data(), text.size(), 0);
  text.resize(got > 0 ? std::size_t(got) : 0);
  return text;
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    // Any other error, or a write of nothing, gives up and leaves the rest unwritten.
    if (put <= 0) return;
    text.remove_prefix(std::size_t(put));
  }
}

int terminal_columns(int fd) {
  winsize size{};
  // The ioctl fails for pipes and files, and a terminal may report 0 columns; both cases fall back
  // to 80.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

RawTerminal::RawTerminal(int in_fd, int out_fd) {
  termios original{};
  // When the input is not a terminal, the constructor leaves everything unchanged and active_
  // stays false.
  if (!isatty(in_fd) || tcgetattr(in_fd, &original) != 0) return;
  termios raw = original;
  raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
  // With VMIN and VTIME at 0, read returns 0 at once when nothing has been typed.
  raw.c_cc[VMIN] = 0;  // reads answer at once, with whatever was typed
  raw.c_cc[VTIME] = 0;
  // Every field is set before raw becomes 1, so a handler that sees raw set finds complete
  // settings.
  terminal.in_fd = in_fd;
  terminal.out_fd = out_fd;
  terminal.original = original;
  terminal.raw_settings = raw;
  terminal.raw = 1;
  install(SIGTSTP, on_stop, SA_RESTART);
  enter_raw_mode();
  active_ = true;
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  // The stop handler is removed while raw is still 1, so a Ctrl-Z arriving in between cannot turn
  // raw mode back on.
  install(SIGTSTP, SIG_DFL, 0);
  leave_raw_mode();
  terminal.raw = 0;
}

InputWatcher::InputWatcher(int in_fd, std::function<void(std::string)> typed,
                           std::function<void()> signalled)
    : in_fd_(in_fd), typed_(std::move(typed)), signalled_(std::move(signalled)) {
  // O_NONBLOCK means neither the draining loop nor the signal handler's write can block; O_CLOEXEC
  // keeps the pipe out of programs started later.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  // Publishing before the thread starts means every later signal wakes it; an earlier signal is
  // caught by the check at the top of run.
  signal_wake_fd.store(wake_[1]);
  try {
    thread_ = std::thread(&InputWatcher::run, this);
  } catch (...) {
    // The pipe is unpublished before it is closed, so the handler never writes into a closed or
    // reused descriptor.
    signal_wake_fd.store(-1);
    close(wake_[0]);
    close(wake_[1]);
    throw;
  }
}

InputWatcher::~InputWatcher() {
  signal_wake_fd.store(-1);
  // stopping_ is set before the byte is written, so the woken thread sees it and returns instead
  // of reporting a signal.
  stopping_.store(true);
  [[maybe_unused]] auto woken = write(wake_[1], "x", 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

void InputWatcher::run() {
  // A signal that came before the pipe was there is told at once.
  if (termination_signal() != 0) signalled_();
  int in_fd = in_fd_;
  for (;;) {
    pollfd watched[2] = {{wake_[0], POLLIN, 0}, {in_fd, POLLIN, 0}};
    // When in_fd is -1, only the pipe is polled; a timeout of -1 waits without limit.
    const int ready = poll(watched, in_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;  // Ctrl-Z and fg, say
      return;
    }
    if (watched[0].revents != 0) {
      char bytes[16];
      // Draining every byte keeps one wake-up from making poll return again; the non-blocking read
      // ends the loop once the pipe is empty.
      while (read(wake_[0], bytes, sizeof bytes) > 0) {
      }
      if (stopping_.load()) return;
      // The stored signal stays nonzero, so each later wake-up (including one after the early call
      // in run) calls signalled_ again.
      if (termination_signal() != 0) signalled_();
    }
    if (in_fd >= 0 && watched[1].revents != 0) {
      char buffer[64];
      // An escape sequence split across two reads is put back together by parse_keys through
      // pending.
      const ssize_t got = read(in_fd, buffer, sizeof buffer);
      if (got > 0)
        typed_(std::string(buffer, std::size_t(got)));
      else if (!(got < 0 && (errno == EINTR || errno == EAGAIN)))
        in_fd = -1;  // the terminal hung up or closed: no more keys, and no busy loop
    }
  }
}

namespace {

struct KeySequence {
  std::string_view bytes;
  Key key;
};
// Arrows in both of the terminal's cursor modes.
constexpr KeySequence kKeys[] = {
    {" ", Key::Space},      {"q", Key::Quit},      {"Q", Key::Quit},      {"\x1b[C", Key::Right},
    {"\x1bOC", Key::Right}, {"\x1b[D", Key::Left}, {"\x1bOD", Key::Left},
    // '=' and '_' are '+' and '-' without shift on most keyboards.
    {"+", Key::VolumeUp},    {"=", Key::VolumeUp},  {"-", Key::VolumeDown}, {"_", Key::VolumeDown},
    // The next and the previous file.
    {"n", Key::Next},        {"N", Key::Next},      {"p", Key::Previous},  {"P", Key::Previous},
};

}  // namespace

// At each position, a full match consumes its bytes, a rest that begins some entry stops the scan,
// and anything else drops one byte: "x" is dropped, while a lone "\x1b[" waits until "C" arrives
// and becomes Right.
std::vector<Key> parse_keys(std::string& pending, std::string_view bytes) {
  pending.append(bytes);
  std::vector<Key> keys;
  std::string_view rest = pending;
  while (!rest.empty()) {
    bool matched = false, partial = false;
    for (const KeySequence& entry : kKeys) {
      if (rest.starts_with(entry.bytes)) {
        keys.push_back(entry.key);
        rest.remove_prefix(entry.bytes.size());
        matched = true;
        break;
      }
      if (entry.bytes.starts_with(rest)) partial = true;
    }
    if (matched) continue;
    if (partial) break;  // the rest of an escape sequence has not come yet
    rest.remove_prefix(1);
  }
  // rest points into pending, so it is copied before pending is replaced; only an unfinished
  // sequence is kept.
  pending = std::string(rest);
  return keys;
}

void catch_termination_signals() {
  for (int signal_number : kTerminationSignals)
    install(signal_number, on_termination, SA_RESTART | SA_RESETHAND);
}

int termination_signal() { return requested_signal.load(); }

}  // namespace raved3::app
