// The engine bridge on its own: the checksum, the temporary folder, folder creation, the
// file checks, extraction of the engine with its refusals of unsafe places, loading and
// unloading, and the three call shapes. The control's objects are linked in directly, so
// the bridge state is this process's own.
//
// Started with --load-from-noexec DIR, this program instead mounts a noexec tmpfs on DIR in a
// mount namespace of its own, extracts the engine there (where it cannot be mapped
// executable) and writes what went wrong on its standard output: the child of the bad image
// test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bridge_over_public_host.hpp"
#include "raved3/raved3.hpp"
#include "support/event_loop_runs.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace test = raved3::test;
using test::ScopedEnv;
using namespace raved3::control;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kUnexpected =
    "Unexpected error , please contact the developer contact@davevevuded.example";
constexpr const char* kLoadFailed = "ZIR AD3 Udidor ERI 1.2.0: error loading the dll";
constexpr uid_t kNobody = 65534;

// ---------------------------------------------------------------------------------------
// Environment, files, the process's mappings

using test::file_id;
using test::FileId;
using test::ManualHost;
using test::mapped;
using test::PrivateTmp;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

Bytes image() {
  const auto bytes = EngineResource(1);
  return Bytes(bytes.begin(), bytes.end());
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

void write_mode(const std::string& path, const Bytes& bytes, mode_t mode) {
  test::write_file(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// ---------------------------------------------------------------------------------------
// Loading

// The error LoadEngineDll raised, or nothing.
std::optional<raved3::control::ControlError> load_error(raved3::HostServices& host) {
  try {
    LoadEngineDll(host);
  } catch (const raved3::control::ControlError& e) {
    return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Checksum

TEST(ByteChecksum, SumsOfAbc) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(ByteChecksum(abc), 38404390);  // B = 586, A = 294
  EXPECT_EQ(ByteChecksum({}), 0);
}

// B takes A before A's reduction; each sum is reduced only once it is past its limit.
TEST(ByteChecksum, SumsAreReducedOnlyPastTheirLimits) {
  auto run = [](std::vector<std::pair<std::uint8_t, std::size_t>> pieces) {
    Bytes bytes;
    for (const auto& [value, count] : pieces) bytes.insert(bytes.end(), count, value);
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::int32_t sum;
  };
  const Case cases[] = {
      // 256 x 255 = 65280 and B = 255 x (1 + ... + 256) = 1664 (mod 32761).
      {"A reaching 65531 stays", run({{255, 256}, {251, 1}}), 1673 * 65536 + 65531},
      {"A reaching 65532 becomes 1", run({{255, 256}, {252, 1}}), 1674 * 65536 + 1},
      // 181 and then 180 zeros: B = 181 x 181 = 32761.
      {"B reaching 32761 stays", run({{181, 1}, {0, 180}}), 32761 * 65536 + 181},
      {"B past 32761 is reduced", run({{181, 1}, {0, 181}}), 181 * 65536 + 181},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteChecksum(c.bytes), c.sum) << c.what;
}

// The checksum a byte at a time, as it is defined: the reference for the fast one.
struct StepwiseSums {
  std::int32_t a = 0, b = 0;
  void add(std::uint8_t byte) {
    a += byte;
    b += a;
    if (a > 65531) a %= 65531;
    if (b > 32761) b %= 32761;
  }
  std::int32_t value() const { return b * 65536 + a; }
};

// Whatever the bytes and however they fall across the blocks the sums are taken in,
// including inputs whose B ends exactly at its limit or at 0, where the fast way cannot tell
// the two apart by itself.
TEST(ByteChecksum, IsTheStepwiseSumsWhateverTheInput) {
  std::mt19937 random(20261213);
  auto filled = [&](std::size_t size, std::function<std::uint8_t()> pick) {
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes) byte = pick();
    return bytes;
  };
  auto any = [&] { return std::uint8_t(random()); };
  // A prefix, then zeros until B is at `end` (zeros add the same A each time, so B goes
  // round every value).
  auto ending_at = [](Bytes bytes, std::int32_t end) {
    StepwiseSums sums;
    for (const std::uint8_t byte : bytes) sums.add(byte);
    while (sums.b != end || bytes.size() < 4100) {
      bytes.push_back(0);
      sums.add(0);
    }
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"one byte", {200}},
      {"a block less one", filled(4095, any)},
      {"a block", filled(4096, any)},
      {"a block and one", filled(4097, any)},
      {"many blocks", filled(50'000, any)},
      {"255s: A passes its limit every 257 bytes", filled(70'000, [] { return 255; })},
      {"mostly zeros", filled(30'000, [&] { return random() % 97 == 0 ? any() : 0; })},
      {"leading zeros", ending_at(Bytes(5000, 0), 0)},
      {"B ends at its limit", ending_at(Bytes(4100, 1), 32761)},
      {"B ends at 0 after a reduction", ending_at(Bytes(150, 255), 0)},
  };
  for (const Case& c : cases) {
    StepwiseSums sums;
    for (const std::uint8_t byte : c.bytes) sums.add(byte);
    EXPECT_EQ(ByteChecksum(c.bytes), sums.value()) << c.what << ", " << c.bytes.size() << " bytes";
  }
}

TEST(ByteChecksum, OfTheResourceAndOfAFile) {
  const Bytes engine = image();
  ASSERT_GT(engine.size(), 4u);
  EXPECT_EQ(Bytes(engine.begin(), engine.begin() + 4), (Bytes{0x7f, 'E', 'L', 'F'}));
  EXPECT_EQ(ResourceChecksum(1), ByteChecksum(engine));
  EXPECT_EQ(ResourceChecksum(2), 0) << "no such resource";
  EXPECT_TRUE(EngineResource(2).empty());

  test::TempDir dir;
  const std::string copy = dir.file("copy");
  test::write_file(copy, engine);
  EXPECT_EQ(FileChecksum(copy), ResourceChecksum(1));
  try {
    FileChecksum(dir.file("missing"));
    ADD_FAILURE() << "a missing file has a checksum";
  } catch (const raved3::control::ControlError& e) {
    EXPECT_EQ(e.number(), 5001);
    EXPECT_EQ(e.description(), kUnexpected);
  }
}

// ---------------------------------------------------------------------------------------
// Small file routines

TEST(GetTempFolder, EndsInExactlyOneSlash) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/some/where", "/some/where/"},
      {"/some/where/", "/some/where/"},
      {std::nullopt, "/tmp/"},
      {"", "/tmp/"},
  };
  for (const auto& [tmpdir, folder] : cases) {
    const ScopedEnv tmp("TMPDIR", tmpdir);
    EXPECT_EQ(GetTempFolder(), folder) << "TMPDIR=" << tmpdir.value_or("(unset)");
  }
}

TEST(MakeFolderPath, CreatesEveryLevelForItsOwnerOnly) {
  test::TempDir dir;
  for (const std::string tail : {"/a/b/c", "/d/e/"}) {
    SCOPED_TRACE(tail);
    EXPECT_TRUE(MakeFolderPath(dir.path() + tail));
    std::string level = dir.path();
    for (const auto& part : fs::path(tail).relative_path()) {
      if (part.empty()) continue;
      level += "/" + part.string();
      EXPECT_TRUE(S_ISDIR(mode_of(level))) << level;
      EXPECT_EQ(mode_of(level) & 07777, 0700u) << level;
    }
    EXPECT_TRUE(MakeFolderPath(dir.path() + tail)) << "an existing folder";
  }
  const std::string plain = dir.file("plain");
  test::write_file(plain, {1});
  EXPECT_FALSE(MakeFolderPath(plain));
  EXPECT_FALSE(MakeFolderPath(plain + "/below"));
}

TEST(IsEmptyText, OnlyTheEmptyText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {" ", false}, {"   ", false}, {"a", false}, {std::string(1, '\0'), false}};
  for (const auto& [text, empty] : cases) EXPECT_EQ(IsEmptyText(text), empty) << '"' << text << '"';
}

TEST(FileReadable, RegularFilesThatOpenAndRead) {
  test::TempDir dir;
  test::write_file(dir.file("empty"), {});
  test::write_file(dir.file("short"), Bytes(10, 'x'));
  test::write_file(dir.file("long"), Bytes(4000, 'x'));
  const std::pair<std::string, bool> cases[] = {
      {dir.file("missing"), false}, {dir.path(), false},      {dir.file("empty"), true},
      {dir.file("short"), true},    {dir.file("long"), true}, {"", false},
  };
  for (const auto& [path, readable] : cases) EXPECT_EQ(FileReadable(path), readable) << path;
}

TEST(FileReadable, FifoIsRefusedWithoutWaitingForAWriter) {
  test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto [prompt, readable] = test::answer_within(
      2s, [&] { return FileReadable(fifo); }, [&] { close(open(fifo.c_str(), O_WRONLY)); });
  EXPECT_TRUE(prompt) << "FileReadable waited on a FIFO";
  EXPECT_FALSE(readable);
}

TEST(FileReadable, FileWithoutReadPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::TempDir dir;
  write_mode(dir.file("locked"), Bytes(10, 'x'), 0);
  EXPECT_FALSE(FileReadable(dir.file("locked")));
}

// ---------------------------------------------------------------------------------------
// Extraction and loading

class Extraction : public ::testing::Test {
 protected:
  ~Extraction() override { FreeEngineDll(); }
  PrivateTmp tmp_;
  ManualHost host_;
  const Bytes image_ = image();
};

TEST_F(Extraction, FirstCallWritesAPrivateFolderAndAnExactCopyAndLoadsIt) {
  ASSERT_FALSE(fs::exists(tmp_.engine_folder()));
  LoadEngineDll(host_);
  EXPECT_TRUE(EngineLoaded());
  // $TMPDIR came without a trailing slash.
  EXPECT_EQ(EnginePath(), tmp_.path() + "/DAVEvevuded/vadir3120.zrq");
  EXPECT_TRUE(S_ISDIR(mode_of(tmp_.engine_folder())));
  EXPECT_EQ(mode_of(tmp_.engine_folder()) & 07777, 0700u);
  EXPECT_TRUE(test::read_file(tmp_.engine_file()) == image_) << "not the embedded engine";
  EXPECT_THAT(entries(tmp_.engine_folder()), ElementsAre("vadir3120.zrq"));
  EXPECT_TRUE(mapped(tmp_.engine_file()));
  EXPECT_THAT(host_.messages, IsEmpty());

  LoadEngineDll(host_);  // loaded: nothing to do
  EXPECT_TRUE(EngineLoaded());

  FreeEngineDll();
  EXPECT_FALSE(EngineLoaded());
  EXPECT_FALSE(mapped(tmp_.engine_file()));
  EXPECT_TRUE(fs::exists(tmp_.engine_file())) << "the engine file stays";
  FreeEngineDll();  // not loaded: nothing to do
}

TEST_F(Extraction, IdenticalCopyIsLoadedAsItIs) {
  LoadEngineDll(host_);
  FreeEngineDll();
  const FileId first = file_id(tmp_.engine_file());
  std::this_thread::sleep_for(20ms);  // so that a rewrite would show in the time
  LoadEngineDll(host_);
  EXPECT_TRUE(EngineLoaded());
  EXPECT_EQ(file_id(tmp_.engine_file()), first);
}

// Two changes that move sum B one way and back leave the checksum as it was.
Bytes same_checksum_other_bytes(const Bytes& original) {
  const std::int32_t want = ByteChecksum(original);
  for (std::size_t i = 1000; i + 3000 < original.size(); i += 997) {
    Bytes bytes = original;
    const std::size_t j = i + 2000;
    if (bytes[i] == 255 || bytes[i + 1] == 0 || bytes[j] == 0 || bytes[j + 1] == 255) continue;
    ++bytes[i], --bytes[i + 1], --bytes[j], ++bytes[j + 1];
    if (ByteChecksum(bytes) == want) return bytes;
  }
  return {};
}

TEST_F(Extraction, StaleCopyIsReplaced) {
  const Bytes collision = same_checksum_other_bytes(image_);
  ASSERT_FALSE(collision.empty());
  ASSERT_EQ(ByteChecksum(collision), ByteChecksum(image_));
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> damage;
  };
  const Case cases[] = {
      {"one changed byte",
       [](Bytes b) {
         b[b.size() / 2] ^= 0x40;
         return b;
       }},
      {"other bytes with the same checksum", [&](Bytes) { return collision; }},
      {"cut short",
       [](Bytes b) {
         b.resize(b.size() / 2);
         return b;
       }},
      {"empty", [](Bytes) { return Bytes{}; }},
      {"one byte longer",
       [](Bytes b) {
         b.push_back(0);
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadEngineDll(host_);
    FreeEngineDll();
    write_mode(tmp_.engine_file(), c.damage(image_), 0700);
    const FileId stale = file_id(tmp_.engine_file());
    LoadEngineDll(host_);
    EXPECT_TRUE(EngineLoaded());
    EXPECT_TRUE(mapped(tmp_.engine_file()));
    EXPECT_TRUE(test::read_file(tmp_.engine_file()) == image_) << "not replaced";
    EXPECT_NE(file_id(tmp_.engine_file()), stale);
    EXPECT_THAT(entries(tmp_.engine_folder()), ElementsAre("vadir3120.zrq"));
    FreeEngineDll();
  }
  EXPECT_THAT(host_.messages, IsEmpty());
}

// Whoever could write the folder or the file could have their code run in this process.
TEST(ExtractionRefusal, UnsafeFolderOrFileRaises5001AndLoadsNothing) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    bool needs_root;
    // Prepares the place under the temporary folder; answers the path the cause names.
    std::function<std::string(const PrivateTmp&)> arrange;
  };
  auto folder = [](const PrivateTmp& t, mode_t mode) {
    EXPECT_EQ(mkdir(t.engine_folder().c_str(), 0700), 0);
    EXPECT_EQ(chmod(t.engine_folder().c_str(), mode), 0);
  };
  const Case cases[] = {
      {"folder owned by another user", true,
       [&](const PrivateTmp& t) {
         folder(t, 0700);
         EXPECT_EQ(chown(t.engine_folder().c_str(), kNobody, kNobody), 0);
         return t.engine_folder();
       }},
      {"folder writable by others", false,
       [&](const PrivateTmp& t) {
         folder(t, 0777);
         return t.engine_folder();
       }},
      {"folder writable by its group", false,
       [&](const PrivateTmp& t) {
         folder(t, 0770);
         return t.engine_folder();
       }},
      {"symbolic link in place of the folder", false,
       [&](const PrivateTmp& t) {
         EXPECT_EQ(mkdir(t.file("elsewhere").c_str(), 0700), 0);
         EXPECT_EQ(symlink(t.file("elsewhere").c_str(), t.engine_folder().c_str()), 0);
         return t.engine_folder();
       }},
      {"symbolic link in place of the file", false,
       [&](const PrivateTmp& t) {
         folder(t, 0700);
         write_mode(t.file("copy.zrq"), image(), 0700);  // even an exact copy
         EXPECT_EQ(symlink(t.file("copy.zrq").c_str(), t.engine_file().c_str()), 0);
         return t.engine_file();
       }},
      {"file writable by others", false,
       [&](const PrivateTmp& t) {
         folder(t, 0700);
         write_mode(t.engine_file(), image(), 0766);
         return t.engine_file();
       }},
      {"directory in place of the file", false,
       [&](const PrivateTmp& t) {
         folder(t, 0700);
         EXPECT_EQ(mkdir(t.engine_file().c_str(), 0700), 0);
         return t.engine_file();
       }},
      {"file owned by another user", true,
       [&](const PrivateTmp& t) {
         folder(t, 0700);
         write_mode(t.engine_file(), image(), 0700);
         EXPECT_EQ(chown(t.engine_file().c_str(), kNobody, kNobody), 0);
         return t.engine_file();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;  // only root can give a file away
    PrivateTmp tmp;
    const std::string named = c.arrange(tmp);
    ManualHost host;
    const auto error = load_error(host);
    ASSERT_TRUE(error.has_value()) << "loaded anyway";
    EXPECT_EQ(error->number(), 5001);
    EXPECT_EQ(error->description(), kUnexpected);
    EXPECT_NE(error->cause().find(named), std::string::npos) << error->cause();
    EXPECT_FALSE(EngineLoaded());
    EXPECT_FALSE(mapped(tmp.path()));
    EXPECT_THAT(host.messages, IsEmpty());
    if (fs::exists(tmp.file("elsewhere"))) {
      EXPECT_THAT(entries(tmp.file("elsewhere")), IsEmpty()) << "written through the link";
    }
  }
  if (!root) GTEST_SKIP() << "the cases of another owner need root";
}

TEST(ExtractionRefusal, FifoInPlaceOfTheFileIsRefusedWithoutWaitingForAWriter) {
  PrivateTmp tmp;
  ASSERT_EQ(mkdir(tmp.engine_folder().c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(tmp.engine_file().c_str(), 0600), 0);
  ManualHost host;
  const auto [prompt, refused] = test::answer_within(
      2s, [&] { return load_error(host); },
      [&] { close(open(tmp.engine_file().c_str(), O_WRONLY)); });
  EXPECT_TRUE(prompt) << "the load waited on a FIFO";
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->number(), 5001);
  EXPECT_EQ(refused->cause(), tmp.engine_file() + " is not a regular file");
}

TEST(ExtractionRefusal, FolderThatCannotBeCreatedRaises5001) {
  test::TempDir dir;
  const std::string plain = dir.file("plain");
  test::write_file(plain, {1});
  const ScopedEnv tmp("TMPDIR", plain);
  ManualHost host;
  const auto error = load_error(host);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), 5001);
  EXPECT_EQ(error->description(), kUnexpected);
  EXPECT_EQ(error->cause(), "Unable to create the destination folder " + plain + "/DAVEvevuded/");
  EXPECT_FALSE(EngineLoaded());
}

// A new copy is written under another name and renamed: a reader of the engine file sees
// the old copy or the new one, never a part.
TEST_F(Extraction, NewCopyAppearsWholeUnderItsName) {
  LoadEngineDll(host_);
  FreeEngineDll();
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, missing{0}, partial{0};
  std::thread reader([&] {
    while (!stop.load()) {
      struct stat st {};
      ++looks;
      if (stat(tmp_.engine_file().c_str(), &st) != 0)
        ++missing;
      else if (std::size_t(st.st_size) != image_.size())
        ++partial;
    }
  });
  for (int round = 0; round < 20; ++round) {
    const int fd = open(tmp_.engine_file().c_str(), O_WRONLY);
    ASSERT_NE(fd, -1);
    const std::uint8_t changed = std::uint8_t(image_[1000 + round] ^ 0xff);
    ASSERT_EQ(pwrite(fd, &changed, 1, 1000 + round), 1);
    close(fd);
    LoadEngineDll(host_);
    ASSERT_TRUE(EngineLoaded());
    FreeEngineDll();
  }
  stop = true;
  reader.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_THAT(entries(tmp_.engine_folder()), ElementsAre("vadir3120.zrq"));
  EXPECT_TRUE(test::read_file(tmp_.engine_file()) == image_);
}

TEST_F(Extraction, BridgeStateBelongsToEachThread) {
  LoadEngineDll(host_);
  const FileId extracted = file_id(tmp_.engine_file());
  bool loaded_before = true, loaded_after = false;
  std::string path;
  std::thread([&] {
    loaded_before = EngineLoaded();
    ManualHost host;
    LoadEngineDll(host);
    loaded_after = EngineLoaded();
    path = EnginePath();
    FreeEngineDll();
  }).join();
  EXPECT_FALSE(loaded_before);
  EXPECT_TRUE(loaded_after);
  EXPECT_EQ(path, EnginePath());
  // The other thread gave back its own reference only.
  EXPECT_TRUE(EngineLoaded());
  EXPECT_TRUE(mapped(tmp_.engine_file()));
  EXPECT_EQ(file_id(tmp_.engine_file()), extracted);
}

// ---------------------------------------------------------------------------------------
// The call shapes

TEST_F(Extraction, CallsWithNothingLoadedShowTheMessageOnceAndAnswerZero) {
  ASSERT_FALSE(EngineLoaded());
  std::string buffer2(255, ' '), buffer3 = "argumento--1", text = "left over";
  const std::pair<const char*, std::function<std::int32_t()>> calls[] = {
      {"EngineCallStrings",
       [&] { return EngineCallStrings(host_, "bstatus", "test", "argumento--1", "argumento--2"); }},
      {"EngineCallNumbers", [&] { return EngineCallNumbers(host_, "setwaveoutdevice", 1, 0, 0); }},
      {"EngineCallBuffers",
       [&] { return EngineCallBuffers(host_, "gettimeplay", buffer2, buffer3, 0); }},
      {"EngineCallForText", [&] { return EngineCallForText(host_, "readlog", 0, text, 64); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), 0) << name;
    ASSERT_EQ(host_.messages.size(), 1u) << name;
    EXPECT_THAT(host_.messages[0], StartsWith(kLoadFailed)) << name;
  }
  RetryEngineLoad();  // as the next start does
  EXPECT_EQ(buffer2, std::string(255, ' ')) << "a buffer changed without a call";
  EXPECT_EQ(buffer3, "argumento--1");
  EXPECT_EQ(text, "");
  EXPECT_FALSE(fs::exists(tmp_.engine_folder())) << "a call does not load";
}

TEST_F(Extraction, BuffersComeBackInFullLengthWithTheTerminator) {
  LoadEngineDll(host_);
  struct Case {
    const char* command;
    std::string written;  // what the engine put at the start of buffer 2
  };
  const Case cases[] = {
      {"gettimeplay", std::string("00:00:00") + '\0'},
      {"no such command", ""},  // the engine writes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string buffer2(255, ' '), buffer3 = "argumento--1";
    EngineCallBuffers(host_, c.command, buffer2, buffer3, 0);
    ASSERT_EQ(buffer2.size(), 256u);
    EXPECT_EQ(buffer2.back(), '\0');
    std::string expected = c.written + std::string(255 - c.written.size(), ' ') + '\0';
    EXPECT_EQ(buffer2, expected);
    EXPECT_EQ(buffer3, std::string("argumento--1") + '\0');
  }
}

TEST_F(Extraction, NumbersAndTextsReachTheEngine) {
  const ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  LoadEngineDll(host_);
  EXPECT_EQ(EngineCallStrings(host_, "bstatus", "test", "argumento--1", "argumento--2"), 0);
  EXPECT_EQ(EngineCallNumbers(host_, "getnamedevice1", 0, 0, 0), 1);
  std::string name(255, '\0'), filler = " ";
  EXPECT_EQ(EngineCallBuffers(host_, "getnamedevice2", name, filler, 0), 1);
  EXPECT_EQ(name.substr(0, name.find('\0')), "System audio output device");
  EXPECT_EQ(EngineCallStrings(host_, "no such command", "", "", ""), 0);
  EXPECT_THAT(host_.messages, IsEmpty());
}

// The engine's text comes back up to its terminator, never more than the capacity asked
// for; the file check's line in the engine's log (session 0) is such a text.
TEST_F(Extraction, TextCallsFillNoMoreThanTheCapacity) {
  LoadEngineDll(host_);
  const std::string file = tmp_.file("five");
  test::write_file(file, Bytes(5, 'x'));
  const std::string line = "Tamanho do arquivo " + file + "  5 ";
  const std::pair<std::size_t, std::string> cases[] = {
      {4096, line + "\n"},
      {11, line.substr(0, 9) + "\n"},  // a line longer than the buffer is cut to fit
  };
  for (const auto& [capacity, read] : cases) {
    SCOPED_TRACE(capacity);
    EXPECT_EQ(EngineCallStrings(host_, "checkfile", file, "", ""), 0);
    std::string text = "left over";
    EXPECT_EQ(EngineCallForText(host_, "readlog", 0, text, capacity), std::int32_t(read.size()));
    EXPECT_EQ(text, read);
    EXPECT_EQ(EngineCallForText(host_, "readlog", 0, text, capacity), 0) << "read twice";
    EXPECT_EQ(text, "");
  }
  std::string text = "left over";
  EXPECT_EQ(EngineCallForText(host_, "sessionresult", 1, text, 0), 0) << "no room, no call";
  EXPECT_EQ(text, "");
  EXPECT_THAT(host_.messages, IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Unloading under a session (suite BridgeSession: runs a session)

TEST(BridgeSession, UnloadNeverPullsTheEngineFromUnderASession) {
  const std::string mp3 = test::fixture("layer3_stereo");
  PrivateTmp tmp;
  const ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  ManualHost host;
  LoadEngineDll(host);
  // A held session: it runs until it is closed.
  EngineCallNumbers(host, "setcontrolplayer", 1, 0, 0);
  EngineCallStrings(host, "test1", mp3, "argumento--1", "argumento--2");
  EngineCallNumbers(host, "test3", 2, 0, 0);
  auto status = [&] { return EngineCallStrings(host, "bstatus", "test", "", ""); };
  ASSERT_EQ(status(), 1);
  // Decoding has begun and the device is open.
  const auto deadline = Clock::now() + 10s;
  while (EngineCallStrings(host, "samplerate", "test", "", "") == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(EngineCallStrings(host, "samplerate", "test", "", ""), 44100);

  FreeEngineDll(UnloadReason::AfterConversion);
  EXPECT_TRUE(EngineLoaded()) << "unloaded after a conversion under a running session";
  EXPECT_EQ(status(), 1);

  const auto began = Clock::now();
  FreeEngineDll(UnloadReason::Terminate);
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_FALSE(EngineLoaded());
  EXPECT_FALSE(mapped(tmp.engine_file())) << "the library stayed in the process";
  EXPECT_THAT(host.messages, IsEmpty());
}

// ---------------------------------------------------------------------------------------
// An engine image that cannot be loaded

// Child side: answers 77 when this system gives no mount namespace to this process. In
// mode "blocked" memfd_create is refused too (a seccomp filter), so that nothing loads.
int load_from_noexec(const std::string& dir, const std::string& mode) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    // An ordinary user may still have a user namespace of its own, as its root.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    return 77;
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (mode == "blocked" && !test::refuse_memfd_create()) return 77;

  ManualHost host;
  test::ChildReport report;
  return report.run([&] {
    LoadEngineDll(host);
    report.check(test::read_file(EnginePath()) == image(), "the engine was not extracted");
    if (mode == "memory") {
      // The file cannot be mapped; the same bytes load from memory, and the engine works.
      report.check(EngineLoaded(), "the engine did not load from memory");
      report.check(host.messages.empty(), "a message was shown");
      report.check(EngineCallStrings(host, "bstatus", "test", "", "") == 0, "bstatus");
      raved3::RAVED3 control(host);
      control.OpenMP3(test::fixture("layer3_mono"));
      report.check(test::wait_until([&] { return control.GetSampleRate() != 0; }, 30s),
                   "the held session reports no sample rate");
      report.check(control.GetMP3Layer() == "III", "the layer is not III");
      control.CloseMP3();
      report.check(test::wait_until([&] { return !control.GetStatusMP3(); }, 30s),
                   "the session did not end");
      return;
    }

    // Nothing loads: one message, which names the causes.
    report.check(!EngineLoaded(), "the engine counts as loaded");
    report.check(host.messages.size() == 1, "not one message");
    if (host.messages.empty()) return;
    report.check(host.messages[0].starts_with(kLoadFailed), "no \"error loading the dll\"");
    report.check(host.messages[0].find(EnginePath()) != std::string::npos,
                 "the message does not name the file: " + host.messages[0]);
    report.check(host.messages[0].find("memfd_create") != std::string::npos,
                 "the message does not say why memory failed: " + host.messages[0]);

    // Calls and loads after it answer 0 in silence: a host's timer does not raise a message
    // ten times a second.
    report.check(EngineCallStrings(host, "bstatus", "test", "", "") == 0, "a call answered");
    LoadEngineDll(host);
    report.check(host.messages.size() == 1, "the message came again");

    // A start tries again, and tells once; the session's end says why it never ran.
    host.messages.clear();
    raved3::RAVED3 control(host);
    int finished = 0;
    control.Finished = [&] { ++finished; };
    control.PlayMP3("/proc/self/exe");  // any readable file passes the check
    report.check(host.messages.size() == 1, "the start did not tell once");
    report.check(finished == 0 && host.timer_running(), "the start did not watch");
    report.check(control.GetSampleRate() == 0 && control.GetMP3Layer().empty(), "a query answered");
    report.check(control.GetTimePlayedString().size() == 8, "the time is not 8 characters");
    host.tick();
    report.check(finished == 1 && !host.timer_running(), "the tick did not report the end");
    report.check(host.messages.size() == 1, "the queries and the tick told again");
    const raved3::SessionResult result = control.GetLastResult();
    report.check(result.outcome == raved3::Outcome::kEngineFailed, "the outcome is not engine failed");
    report.check(result.text.find("memfd_create") != std::string::npos,
                 "the result does not name the cause: " + result.text);
  });
}

TEST(EngineImage, ThatCannotBeMappedLoadsFromMemory) {
  test::TempDir dir;
  const std::string mount_point = dir.file("noexec");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  const test::RunResult child = test::spawn_self({"--load-from-noexec", mount_point, "memory"});
  if (child.status == 77) GTEST_SKIP() << "no mount namespace for a noexec folder";
  EXPECT_EQ(child.status, 0) << test::describe(child);
}

TEST(EngineImage, ThatCannotBeLoadedAnyWayIsReportedOncePerStartWithItsCause) {
  test::TempDir dir;
  const std::string mount_point = dir.file("noexec");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  const test::RunResult child = test::spawn_self({"--load-from-noexec", mount_point, "blocked"});
  if (child.status == 77) GTEST_SKIP() << "no mount namespace or seccomp for the test";
  EXPECT_EQ(child.status, 0) << test::describe(child);
}

}  // namespace

int main(int argc, char** argv) {
  return raved3::test::tests_or_child(
      argc, argv, "--load-from-noexec", 2,
      [](const auto& args) { return load_from_noexec(args[0], args[1]); });
}
