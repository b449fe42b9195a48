// The commands the command-entry fuzzer sends, and how it reads their arguments from its
// input. The seed inputs name commands through this table too, so that a command added to
// it cannot shift what a seed calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace raved3::fuzz {

// kSize: the size of the output area before it, 32; kTarget: a seek target, mostly inside
// a file (else any integer, negative and far past the end too); kSession: a session number
// near the latest; kQueued: a number near the one the latest "queuefile" answered.
enum class Arg { kNone, kText, kInt, kBuffer, kSize, kTarget, kSession, kQueued };
struct Command {
  const char* name;
  std::array<Arg, 3> args;
};
// Every command but "gotozrq", which opens a browser, and "setendnotify", which takes a
// function. New commands go at the end: the inputs found so far keep their meaning.
constexpr Command kCommands[] = {
    {"test1", {Arg::kText, Arg::kText, Arg::kText}},
    {"test2", {Arg::kText}},
    {"test3", {Arg::kInt}},
    {"pause", {}},
    {"bresume", {}},
    {"stop", {}},
    {"bclose", {}},
    {"bstatus", {}},
    {"vbr", {}},
    {"seconds", {}},
    {"bitrate", {}},
    {"layer", {}},
    {"samplerate", {}},
    {"totalbytes", {}},
    {"mode", {}},
    {"getlenmp3", {}},
    {"gettimeplay", {Arg::kBuffer}},
    {"getlenstring", {Arg::kBuffer}},
    {"setcontrolplayer", {Arg::kInt}},
    {"segposicao", {}},
    {"posicao", {}},
    {"seekfile", {Arg::kInt}},
    {"getlengs", {}},
    {"getsecpor", {}},
    {"setpospor", {Arg::kInt}},
    {"wavestate", {}},
    {"setwaveoutdevice", {Arg::kInt}},
    {"getnamedevice1", {Arg::kInt}},
    {"getnamedevice2", {Arg::kBuffer}},
    {"checkfile", {Arg::kText}},
    {"seekms", {Arg::kTarget}},
    {"seeksamples", {Arg::kTarget}},
    {"positionms", {}},
    {"queuefile", {Arg::kText}},
    {"clearqueue", {}},
    {"queuenow", {Arg::kBuffer, Arg::kSize}},
    {"queueresult", {Arg::kQueued, Arg::kBuffer, Arg::kSize}},
    {"setgapless", {Arg::kInt}},
    {"setreplaygain", {Arg::kInt, Arg::kInt, Arg::kInt}},
    {"readtag", {Arg::kText, Arg::kBuffer, Arg::kSize}},
    {"babort", {}},
    {"sessionnumber", {}},
    {"sessionresult", {Arg::kSession, Arg::kBuffer, Arg::kSize}},
    {"readlog", {Arg::kSession, Arg::kBuffer, Arg::kSize}},
    {"setvolume", {Arg::kInt}},
    {"getvolume", {}},
};
constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
// Choices below this name a command of the table (choice % kCommandCount); the 16 above it,
// a command text that follows in the input.
constexpr unsigned kKnownChoices = 240;
static_assert(kCommandCount <= kKnownChoices);

// The choice byte that names a command of the table.
constexpr std::uint8_t choice_of(std::string_view name) {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (name == kCommands[i].name) return std::uint8_t(i);
  std::abort();  // not a command of the table: a seed that would call something else
}

}  // namespace raved3::fuzz
