// One session of the player: its command line, the play list between the driver's init and
// finish, and how the session ended.
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "player.hpp"

namespace raved3::engine {

namespace {

int play_list(Player& player) {
  auto& list = player.playlist;
  int n = list.length;
  int result = 0;
  std::minstd_rand random(std::uint32_t(std::time(nullptr)));

  if (player.options & OPT_SHUFFLE)
    for (int i = 0; i < n; ++i) std::swap(list.entries[i], list.entries[random() % unsigned(n)]);

  for (;;) {
    if (n == 0) return result;
    if (player.repeat >= 0 && player.repeat-- == 0) return result;  // below 0: no end

    for (; list.current < list.length; ++list.current) {
      char*& entry = list.entries[list.current];
      if (entry == nullptr) continue;
      player.control = CONTROL_DEFAULT;
      if (play_file(player, entry) == -1) {
        --n;
        result = -1;
        entry = nullptr;  // not tried again in later passes
      }
      if (past_stop(player)) {
        n = 0;
        break;
      }
      if (player.control == CONTROL_STOP) {
        n = 0;
        list.current = list.length;
        break;
      }
      if ((player.options & OPT_SHUFFLE) && player.repeat != 0 && list.current + 1 < list.length) {
        const int pick =
            int((random() % unsigned((list.length + 1) / 2) + unsigned(list.current) + 1) %
                unsigned(list.length));
        std::swap(list.entries[list.current + 1], list.entries[pick]);
      }
    }
    list.current = 0;
  }
}

// How often the queue looks for a file, and for an exact seek, while the last sound plays.
constexpr auto kLastSoundPoll = std::chrono::milliseconds(10);

// A queued file (serial above 0) gets a result of its own, kept apart from the session's;
// the session's own files share the session's. True when it played audio.
bool play_entry(Player& player, const char* path, std::uint32_t serial) {
  player.control = CONTROL_DEFAULT;
  if (serial == 0) {
    const bool played = play_file(player, path) == 0;
    return played && player.stats.absolute_framecount != 0;
  }
  Transport& transport = player.env.transport;
  SessionResult session = std::exchange(player.result, {});
  const bool decoded = std::exchange(player.any_decoded, false);
  const bool audio = std::exchange(player.any_audio, false);
  play_file(player, path);
  const bool played = player.any_audio;
  settle_result(player);
  transport.queued_ended(serial, std::int32_t(player.result.outcome), player.result.text);
  const bool output_failed = player.result.outcome == Outcome::kOutputFailed ||
                             player.result.outcome == Outcome::kEngineFailed;
  std::swap(player.result, session);
  if (output_failed) player.fail(session.outcome, session.text);
  player.any_decoded = player.any_decoded || decoded;
  player.any_audio = player.any_audio || audio;
  return played;
}

// Files the host queued, each right after the one before in the same output: nothing comes
// between them, so with gapless decoding the output is their encoded audio end to end. A
// file that fails gets its own result and the queue goes on; a failed output ends it.
// While the last sound plays out, a file queued meanwhile still follows it (with no gap as
// long as the device has sound left), and an exact seek plays the file heard again from its
// target: the decoder had reached its end, the listener had not.
void play_queue(Player& player, std::deque<std::string>& paths, bool played) {
  Transport& transport = player.env.transport;
  OutputDriver& driver = *player.output.driver;
  auto going = [&] {
    return player.control != CONTROL_STOP && !player.aborted && !player.closed &&
           !past_stop(player) && player.result.outcome != Outcome::kOutputFailed &&
           player.result.outcome != Outcome::kEngineFailed;
  };
  while (going()) {
    std::optional<QueuedFile> next = transport.next_queued(false);
    while (!next && transport.hosted() && transport.request() != kRequestClose &&
           !transport.aborted() && !transport.position_requested() &&
           driver.playing_out(kLastSoundPoll))
      next = transport.next_queued(false);
    if (!next && played && player.input.path != nullptr && transport.request() != kRequestClose &&
        !transport.aborted() && transport.position_requested()) {
      played = play_entry(player, player.input.path, player.output.entry);
      continue;
    }
    if (!next) next = transport.next_queued(true);
    if (!next) return;
    paths.push_back(std::move(next->path));  // the player keeps pointing at its name
    player.output.entry = next->serial;
    played = play_entry(player, paths.back().c_str(), next->serial);
  }
}

}  // namespace

// A session that did not fail ended by a close, an abort, for want of audio, or at the end of
// its input.
void settle_result(Player& player) {
  SessionResult& result = player.result;
  if (result.outcome != Outcome::kNone) return;
  const std::string about =
      player.input.path != nullptr ? std::string(player.input.path) + ": " : std::string();
  // A playback the host closed after its last frame was decoded (while the device still
  // played the rest) was closed all the same; a conversion is never closed.
  const bool close_requested =
      (player.options & OPT_TTY_CONTROL) && player.env.transport.request() == kRequestClose;
  if (player.aborted) {
    result = {Outcome::kAborted, about + "aborted by the host"};
  } else if (player.closed || close_requested) {
    result = {Outcome::kClosed, about + "closed by the host"};
  } else if (player.any_decoded && !player.any_audio) {
    result = {Outcome::kNoAudio, about + "no MPEG audio frames found"};
  } else {
    std::string summary = player.any_decoded ? summary_line(player.stats) : std::string();
    if (!summary.empty() && summary.back() == '\n') summary.pop_back();
    result = {Outcome::kFinished, summary};
  }
}

namespace {

// The host's ReplayGain request, unless an option chose the mode: for a playback on the sound
// device, and for a conversion only when the host asked for conversions too.
void take_replaygain_request(Player& player) {
  const PlayerState& state = player.env.state;
  auto& replaygain = player.replaygain;
  const bool device = player.output.driver_kind == DriverKind::kSoundDevice;
  if (replaygain.mode_given || (!device && load(state.replaygain_conversions) == 0)) return;
  const std::int32_t mode = load(state.replaygain);
  replaygain.mode = mode == 1   ? ReplayGainMode::kTrack
                    : mode == 2 ? ReplayGainMode::kAlbum
                                : ReplayGainMode::kOff;
  if (!replaygain.preamp_given)
    replaygain.preamp = decibels_factor(load(state.replaygain_preamp) / 100.0);
}

}  // namespace

bool past_stop(const Player& player) {
  return (player.options & OPT_TIMED) &&
         mad_timer_compare(player.stats.global_timer, player.global_stop) > 0;
}

void Player::fail(Outcome outcome, std::string text) {
  if (result.outcome == Outcome::kNone) result = {outcome, std::move(text)};
}

int play_session(Player& player, int count, char* operands[]) {
  Diagnostics& diagnostics = player.diagnostics;
  player.playlist.entries.assign(operands, operands + count);
  player.playlist.length = count;
  player.playlist.current = 0;

  if (setup_filters(player) == -1) {
    player.fail(Outcome::kEngineFailed,
                diagnostics.report_error("filter", "not enough memory to allocate filters"));
    return -1;
  }

  auto& out = player.output;
  const DriverContext context{player.env.dither, player.env.state, player.env.published_device};
  out.driver = make_driver(*out.driver_kind, context);
  if (DriverStatus status = out.driver->init(out.path); !status.ok()) {
    player.fail(Outcome::kOutputFailed,
                diagnostics.report_driver_error("audio", status, out.path ? out.path : "-"));
    return -1;
  }

  int result = 0;
  if ((player.options & OPT_SKIP) && mad_timer_sign(player.global_start) < 0) {
    player.stats.global_timer = player.global_start;
    result = play_silence(player, player.global_start, "lead-in");
  }
  if (result == 0) result = play_list(player);
  {
    // The session's result names its own file: the queued files' names go with the queue.
    const char* own = player.input.path;
    std::deque<std::string> queued;
    play_queue(player, queued, player.any_audio);
    player.input.path = own;
  }

  if (DriverStatus status = out.driver->finish(); !status.ok()) {
    player.fail(Outcome::kOutputFailed, diagnostics.report_driver_error("audio", status, out.path));
    return -1;
  }
  return result;
}

int player_main(Player& player, int argc, char* argv[]) {
  Diagnostics& diagnostics = player.diagnostics;
  diagnostics.set_program_name(argc > 0 && argv[0] != nullptr ? argv[0] : "raved3");
  // Kept before the options are read: what the debug lines show.
  const char* first_argument = argc > 1 && argv[1] != nullptr ? argv[1] : "(null)";

  player.options |= OPT_TTY_CONTROL;
  if (load(player.env.state.gapless) != 0) player.options |= OPT_GAPLESS;  // the host asked
  std::vector<char*> operands = parse_options(argc, argv, player);

  // Debug lines for whoever reads standard output, unless the audio itself goes there.
  const auto kind = player.output.driver_kind;
  const bool audio_on_stdout =
      kind && *kind != DriverKind::kSoundDevice && *kind != DriverKind::kDiscard &&
      (player.output.path == nullptr || std::strcmp(player.output.path, "-") == 0);
  if (!audio_on_stdout) {
    diagnostics.print(Stream::kOut, "argc %d \n", argc);
    diagnostics.print(Stream::kOut, "argv0 %s \n", diagnostics.program_name());
    diagnostics.print(Stream::kOut, "argv1 %s \n", first_argument);
  }

  if (player.verbosity >= 0) show_version(diagnostics, Stream::kErr);
  if (player.options & OPT_TIMED) mad_timer_add(&player.global_stop, player.global_start);
  if (!player.output.driver_kind) {
    player.output.driver_kind = DriverKind::kSoundDevice;
    player.output.path = nullptr;
  }
  take_replaygain_request(player);

  const int result = play_session(player, int(operands.size()), operands.data());
  free_filters(player);
  player.output.resample_buffer.clear();
  player.output.resample_buffer.shrink_to_fit();
  settle_result(player);
  return result == -1 ? 4 : 0;
}

}  // namespace raved3::engine
