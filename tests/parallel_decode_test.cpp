// Conversions on several threads: every input gives the bytes and the messages of the
// decode loop alone (--jobs 1), whatever the number of workers, the options and the damage
// in the stream; a close or an abort stops the workers at once.
#include <chrono>
#include <thread>

#include "player/player.hpp"
#include "support/fixtures.hpp"

namespace raved3::test {
namespace {

using namespace std::chrono_literals;

// One conversion's output file, streams and ending.
struct Conversion {
  RunResult run;
  std::vector<std::uint8_t> file;
  engine::Outcome outcome = engine::Outcome::kNone;
  std::uint64_t shared_frames = 0;
};

Conversion convert(const std::string& input, const std::string& output, int jobs,
                   const std::vector<std::string>& options) {
  std::remove(output.c_str());
  // The job count last: the debug lines show the first argument.
  std::vector<std::string> args{"raved3"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(input);
  args.push_back("--jobs=" + std::to_string(jobs));
  TestPlayer player;
  Conversion c;
  c.run = player.run(args);
  c.file = read_file(output);
  c.outcome = player.result().outcome;
  c.shared_frames = player.player().shared_frames();
  return c;
}

// Option families, each with the output it writes (relative to the scratch folder) and
// whether the workers can take it (-s skips frames undecoded, a fade-in depends on where a
// frame lies: those stay with the decode loop).
struct Family {
  std::vector<std::string> options;
  const char* output;
  bool shared;
};

const std::vector<Family>& families() {
  static const std::vector<Family> kFamilies{
      {{"-v", "-o", "wav:@"}, "out.wav", true},
      {{"-o", "wav:@", "-m", "-a", "-6"}, "out.wav", true},
      {{"-o", "raw:@", "--downsample", "-b", "24", "-d"}, "out.raw", true},
      {{"-o", "aiff:@", "-i", "-1", "-q"}, "out.aif", true},
      {{"-o", "au:@", "-S", "--gapless"}, "out.au", true},
      {{"-o", "cdda:@", "-t", "0:00.8", "-r2"}, "out.cdr", true},
      {{"-o", "wav:@", "--tty-control", "-v"}, "out.wav", true},
      {{"-o", "wav:@", "-s", "0:00.3"}, "out.wav", false},
      {{"-o", "wav:@", "--fade-in=0:00.4"}, "out.wav", false},
  };
  return kFamilies;
}

std::vector<std::string> with_output(std::vector<std::string> options, const std::string& path) {
  for (std::string& option : options) {
    const auto at = option.find('@');
    if (at != std::string::npos) option.replace(at, 1, path);
  }
  return options;
}

// Inputs beyond the fixtures: longer streams, so that pieces of every size are cut, and a
// stream that turns to a free bit rate, where the decode loop takes over from the workers in
// the middle of the file and must rebuild its decoder's state.
std::string longer_input(const std::string& name) {
  static TempDir dir;
  const std::string path = dir.file(name + ".mp3");
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return path;
  }
  if (name == "joint_x12") return repeated_file(fixture("layer3_joint"), 12, path);
  if (name == "vbr_x6") return repeated_file(fixture("xing_vbr"), 6, path);
  if (name == "garbage_x6") return repeated_file(fixture("garbage_between"), 6, path);
  if (name == "crc_x4") return repeated_file(fixture("bad_crc_pair"), 4, path);
  if (name == "low_bitrate") {
    // 24-byte frames: the reservoir reaches back dozens of them, far beyond the usual warm-up.
    encode_lame(mix(tone(44100, 2, 6.0, 440, 660), noise(44100, 2, 6.0)), path,
                "-b 8 --resample 24");
    return path;
  }
  // Streams the decode fuzzer found, six times over: runs of frames that fail to decode,
  // so that the warm-up of a worker that starts among them cannot reach the state of the
  // frames after them; and a Layer I frame whose data runs past its end, after which the
  // decode loop searches for the next header afresh and finds other frames than the scanner.
  if (name == "damaged_x6" || name == "runs_past_end_x6") {
    const std::vector<std::uint8_t> found =
        read_file(std::string(RAVED3_SOURCE_DIR) + "/fuzz/regressions/decode_fuzzer/" +
                  (name == "damaged_x6" ? "dither-near-the-32-bit-limits-2"
                                        : "jobs-3-loses-sync-elsewhere"));
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 6; ++i) bytes.insert(bytes.end(), found.begin() + 2, found.end());
    write_file(path, bytes);
    return path;
  }
  // "then_free_format"
  const std::string free = dir.file("free.mp3");
  encode_lame(tone(44100, 2, 1.0, 440, 660), free, "--freeformat -b 320");
  std::vector<std::uint8_t> bytes = read_file(repeated_file(fixture("layer3_stereo"), 3, path));
  const std::vector<std::uint8_t> tail = read_file(free);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  write_file(path, bytes);
  return path;
}

struct Input {
  std::string name;
  bool fixture;
  friend void PrintTo(const Input& i, std::ostream* os) { *os << i.name; }
};

std::vector<Input> inputs() {
  std::vector<Input> all;
  for (const std::string& name : fixture_names()) all.push_back({name, true});
  for (const char* name :
       {"joint_x12", "vbr_x6", "garbage_x6", "crc_x4", "damaged_x6", "runs_past_end_x6",
        "low_bitrate",
        "then_free_format"})
    all.push_back({name, false});
  return all;
}

class EveryInput : public testing::TestWithParam<std::tuple<Input, int>> {};

TEST_P(EveryInput, GivesTheBytesAndMessagesOfOneThread) {
  const auto& [input, jobs] = GetParam();
  const std::string path = input.fixture ? fixture(input.name) : longer_input(input.name);
  TempDir dir;
  for (const Family& family : families()) {
    const std::string output = dir.file(family.output);
    const std::vector<std::string> options = with_output(family.options, output);
    std::string trace;
    for (const std::string& option : options) trace += option + " ";
    SCOPED_TRACE(trace);

    const Conversion alone = convert(path, output, 1, options);
    const Conversion shared = convert(path, output, jobs, options);
    EXPECT_EQ(shared.run.status, alone.run.status);
    EXPECT_EQ(shared.run.out, alone.run.out);
    EXPECT_EQ(shared.run.err, alone.run.err);
    EXPECT_EQ(shared.outcome, alone.outcome);
    EXPECT_TRUE(shared.file == alone.file)
        << "sizes " << shared.file.size() << " and " << alone.file.size();
    EXPECT_EQ(alone.shared_frames, 0u);
    if (!family.shared) {
      EXPECT_EQ(shared.shared_frames, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, EveryInput, testing::Combine(testing::ValuesIn(inputs()),
                                                            testing::Values(2, 3, 8)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_jobs" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The workers really take part wherever they can: in all but the decode loop's first frames.
class SharedInput : public testing::TestWithParam<Input> {};

TEST_P(SharedInput, WorkersDecodeTheFramesAfterTheFirst) {
  const Input& input = GetParam();
  const std::string path = input.fixture ? fixture(input.name) : longer_input(input.name);
  TempDir dir;
  const std::string output = dir.file("out.wav");
  const Conversion c = convert(path, output, 3, {"-o", "wav:" + output});
  const long frames = frames_decoded(c.run.err);
  if (input.name == "then_free_format") {
    // Up to the free bit rate.
    EXPECT_GT(c.shared_frames, 0u);
    EXPECT_LT(long(c.shared_frames), frames);
  } else if (input.name == "damaged_x6") {
    // New workers after each damaged run: most frames still come from them.
    EXPECT_GT(long(c.shared_frames), frames / 2) << frames;
  } else {
    EXPECT_GT(long(c.shared_frames), frames - long(engine::kWarmupFrames) - 3) << frames;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, SharedInput,
                         testing::Values(Input{"layer1_stereo", true}, Input{"layer2_stereo", true},
                                         Input{"layer3_joint", true}, Input{"joint_x12", false},
                                         Input{"vbr_x6", false}, Input{"garbage_x6", false},
                                         Input{"crc_x4", false}, Input{"damaged_x6", false},
                                         Input{"low_bitrate", false},
                                         Input{"then_free_format", false}),
                         [](const auto& info) { return info.param.name; });

// A transport whose abort a test sets, as the engine's is set by "babort".
class AbortableTransport : public engine::StateTransport {
 public:
  using StateTransport::StateTransport;
  bool aborted() const override { return abort_.load(); }
  std::atomic<bool> abort_{false};
};

// A conversion that runs a few seconds alone; the test ends it from another thread once
// frames come out, and it must end within a fraction of that.
TEST(SharedConversion, ACloseOrAnAbortStopsTheWorkersAtOnce) {
  const std::string input = longer_input("joint_x12");
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    TempDir dir;
    const std::string output = dir.file("out.wav");
    CaptureSink sink;
    engine::PlayerState state;
    AbortableTransport transport(state);
    engine::DitherStates dither{};
    std::atomic<platform::WaveHandle> device{0};
    engine::Player player({sink, transport, state, dither, device});
    std::vector<std::string> args{"raved3", "--jobs=3", "-Q", "--tty-control", "-o",
                                  "wav:" + output, "-r40", input};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::atomic<bool> ended{false};
    std::thread session([&] {
      engine::player_main(player, int(args.size()), argv.data());
      ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return engine::load(state.play_framecount) > 200; }));
    const auto asked = std::chrono::steady_clock::now();
    if (abort)
      transport.abort_ = true;
    else
      state.controlplayer = engine::kRequestClose;
    const bool prompt = wait_until([&] { return ended.load(); }, 2s);
    const double took = seconds_since(asked);
    session.join();
    ASSERT_TRUE(prompt);
    EXPECT_LT(took, 0.5);
    EXPECT_GT(player.shared_frames, 0u);
    EXPECT_EQ(player.result.outcome, abort ? engine::Outcome::kAborted : engine::Outcome::kClosed)
        << player.result.text << sink.err();
    // The file written so far is whole: its header tells its length.
    const Wav wav = read_wav(output);
    EXPECT_EQ(wav.data_size, wav.data.size());
    EXPECT_GT(wav.data.size(), 0u);
  }
}

}  // namespace
}  // namespace raved3::test
