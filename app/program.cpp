#include "program.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "terminal.hpp"

extern char** environ;

namespace raved3::app {

namespace {

// Starts the opener without waiting for it, as SDL_OpenURL does: a browser may run for
// hours. A shell starts it in the background and ends at once, so no child is left behind.
bool start_detached(const char* program, const std::string& argument) {
  std::string shell = "sh", dash_c = "-c", script = "\"$0\" \"$1\" &";
  std::string name = program, copy = argument;
  char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), copy.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ProgramHost::open_url(const std::string& url) {
  const char* opener = std::getenv("RAVED3_URL_OPENER");
  if (opener != nullptr && *opener != '\0') return start_detached(opener, url);
  return EventLoop::open_url(url);
}

void complain(std::string_view command, std::string_view message, int fd) {
  std::string text = "raved3";
  if (!command.empty()) text.append(" ").append(command);
  text.append(": ").append(message);
  if (!text.ends_with('\n')) text += '\n';
  write_text(fd, text);
}

std::string demo_tune_path() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "share/raved3/demo.mp3";
  return (program.parent_path().parent_path() / "share" / "raved3" / "demo.mp3").string();
}

}  // namespace raved3::app
