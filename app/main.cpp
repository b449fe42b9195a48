// raved3: the host program.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "player/player.hpp"

namespace {

int usage(FILE* out) {
  std::fputs(
      "Usage: raved3 COMMAND [ARGUMENTS]\n"
      "\n"
      "Commands:\n"
      "  decode [OPTIONS] FILE...   decode and play or convert MPEG audio files\n"
      "                             (raved3 decode --help lists the options)\n"
      "\n"
      "Example: raved3 decode -o wav:out.wav song.mp3\n",
      out);
  return out == stdout ? 0 : 2;
}

int decode(int argc, char* argv[]) {
  // The player sees its own command line: the program name, then exactly what followed.
  std::string name = "raved3 decode";
  std::vector<char*> args{name.data()};
  args.insert(args.end(), argv, argv + argc);
  args.push_back(nullptr);
  return raved3::engine::player_main(int(args.size() - 1), args.data());
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return usage(stderr);
  const std::string command = argv[1];
  if (command == "decode") return decode(argc - 2, argv + 2);
  if (command == "--help" || command == "-h" || command == "help") return usage(stdout);
  std::fprintf(stderr, "raved3: unknown command '%s'; this build has: decode\n", command.c_str());
  return 2;
}
