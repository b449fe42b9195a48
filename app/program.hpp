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

// The engine's lines, gathered from the control's Log event for -v.
struct EngineLines {
  std::string text;
  void add(const std::string& line) { text.append(line).append("\n"); }
};

}  // namespace raved3::app
