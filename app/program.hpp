// The raved3 host program: what its commands share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "raved3/raved3.hpp"

namespace raved3::app {

inline constexpr const char* kProgramVersion = "1.02";

// The program's host services: raved3's own event loop, except that the opener of web and
// mail addresses can be replaced. RAVED3_URL_OPENER names a program that is run with the
// address as its one argument instead of the desktop's browser or mail program (tests use
// it; so can a user with a browser of their own).
class ProgramHost : public EventLoop {
 public:
  bool open_url(const std::string& url) override;
};

// A command's arguments after option parsing.
struct Arguments {
  std::vector<std::string> operands;
  std::map<std::string, std::string, std::less<>> options;  // long name: value ("" for flags)
  bool has(std::string_view name) const { return options.contains(name); }
};

int play(const Arguments& args);
int convert(const Arguments& args);
int info(const Arguments& args);
int devices(const Arguments& args);
int about(const Arguments& args);

// "raved3 COMMAND: message" on fd (standard error unless said otherwise).
void complain(std::string_view command, std::string_view message, int fd = 2);

// The demo tune that ships with the program: ../share/raved3/demo.mp3 from the executable.
std::string demo_tune_path();

// The lines of the engine's log that report a failure of the output (the sound device or
// the destination file), each indented by two blanks, for the program to repeat when the
// session came to nothing.
std::string output_failures(std::string_view log);

// Whether the engine's log tells that its session ran to the end of the input: it prints
// its summary line ("247 frames decoded (...)") only then, and it reports under "audio:"
// only failures (to open, complete or close the output). A failed write to the output, a
// file or the sound device, ends the decoding without the summary.
bool ran_to_the_end(std::string_view log);

}  // namespace raved3::app
