// The program's terminal: other libraries' output kept off the status line, raw keys while
// playing, and a clean terminal on every way out, signals included.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace raved3::app {

// Routes descriptors 1 and 2 into an unnamed log file while it lives: the libraries under the
// sound device (ALSA, PulseAudio) may write there, which would tear the status line. What
// the program shows goes to out() and err(), duplicates of the original descriptors.
class OutputCapture {
 public:
  OutputCapture();  // throws std::runtime_error when the log cannot be made
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  int out() const { return saved_out_; }
  int err() const { return saved_err_; }
  std::string log() const;  // everything written so far

 private:
  int log_fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Writes all of text to fd (a terminal or a pipe), retrying after interruptions.
void write_text(int fd, std::string_view text);
// The width of the terminal on fd, or 80 when it cannot be told.
int terminal_columns(int fd);

// Key input without echo or line editing while it lives; Ctrl-C and friends still send their
// signals. The terminal's settings come back at destruction, and also at once when a signal
// ends the program or stops it (Ctrl-Z; raw mode returns when it continues).
class RawTerminal {
 public:
  RawTerminal(int in_fd, int out_fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Waits on a thread of its own for what the program must answer at once: keys typed on
// in_fd (-1: none) and the termination signals that catch_termination_signals() catches. It
// hands the typed bytes to `typed`, and says that a signal came through `signalled`, both on
// its thread; nothing wakes it otherwise, so the program polls for neither.
class InputWatcher {
 public:
  // Throws std::system_error when the thread or its pipe cannot be made.
  InputWatcher(int in_fd, std::function<void(std::string)> typed, std::function<void()> signalled);
  // Stops the thread and waits for it.
  ~InputWatcher();
  InputWatcher(const InputWatcher&) = delete;
  InputWatcher& operator=(const InputWatcher&) = delete;

 private:
  void run();

  int in_fd_;
  std::function<void(std::string)> typed_;
  std::function<void()> signalled_;
  int wake_[2] = {-1, -1};  // a signal, or the request to stop, writes a byte into it
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

enum class Key { Space, Left, Right, Quit, VolumeUp, VolumeDown, Next, Previous };

// Splits typed bytes into keys. An escape sequence cut at the end of `bytes` waits in
// `pending` for the rest; bytes that are no key are dropped.
std::vector<Key> parse_keys(std::string& pending, std::string_view bytes);

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the program to end instead of killing it
// (a second one of the same kind kills as usual), and restores the terminal at once.
void catch_termination_signals();
// The signal that asked the program to end; 0 while none did.
int termination_signal();

}  // namespace raved3::app
