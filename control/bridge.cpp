#include "bridge.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
extern const std::uint8_t raved3_engine_image_begin[];
extern const std::uint8_t raved3_engine_image_end[];
}

namespace raved3::control {

namespace {

using Interface1 = std::int32_t (*)(const char*, std::intptr_t, std::intptr_t, std::intptr_t);

struct BridgeState {
  bool loaded = false;     // the library and its entry were both found
  void* module = nullptr;  // the loader's handle; null when nothing is loaded
  Interface1 proc = nullptr;
  std::string path;  // rebuilt at every load
  // Why the latest load failed, once it was reported; empty when it was not, or since the
  // next start, which tries again.
  std::string failure;
  bool pinned = false;  // a session that would not end runs its code: never unloaded
};

thread_local BridgeState bridge;

// Loads and unloads on different threads run the engine's static constructors and
// destructors at the same addresses, one incarnation after another. The loader orders them
// under a lock of its own; this one makes that order visible to the thread sanitizer.
std::mutex loader_mutex;

void* load_library(const std::string& path) {
  const std::lock_guard lock(loader_mutex);
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void unload_library(void* module) {
  const std::lock_guard lock(loader_mutex);
  dlclose(module);
}

// The timers of the controls that watch a session, woken when any session ends. Never
// destroyed: a session may end while the process exits.
struct Watchers {
  std::mutex mutex;  // held while the hosts are woken
  std::vector<std::pair<HostServices*, HostServices::TimerId>> timers;
};

Watchers& watchers() {
  static Watchers* const all = new Watchers;
  return *all;
}

// The engine's end notification, on the session's thread: every watching control's tick
// runs at once. A control whose own session goes on finds nothing new and waits again.
void wake_watchers(void*) {
  Watchers& all = watchers();
  const std::lock_guard lock(all.mutex);
  for (const auto& [host, timer] : all.timers) host->wake(timer);
}

constexpr const char* kLoadFailed = "error loading the dll";
constexpr const char* kEntryMissing = "error locating the interface1 function ";
constexpr auto kTerminateWait = std::chrono::seconds(3);

[[noreturn]] void unexpected(const std::string& cause) {
  throw ControlError(
      5001, std::string("Unexpected error , please contact the developer ") + kContactAddress,
      cause);
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string without_slash(const std::string& folder) {
  return folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
}

// Whoever can write into the folder or the file could have their code run in the host:
// both must be ours alone and reached without symbolic links.
void check_ours(const struct stat& st, const std::string& name) {
  if (st.st_uid != geteuid()) unexpected(name + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) unexpected(name + " is writable by others");
}

void check_private_folder(const std::string& folder) {
  struct stat st {};
  if (lstat(without_slash(folder).c_str(), &st) != 0) unexpected(system_error(folder));
  if (S_ISLNK(st.st_mode)) unexpected(folder + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) unexpected(folder + " is not a directory");
  check_ours(st, folder);
}

bool read_all(int fd, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint8_t block[65536];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.insert(bytes.end(), block, block + got);
  }
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += std::size_t(put);
  }
  return true;
}

// Reads all of fd (a read error counts whatever the bytes before it) and compares it with
// image a block at a time, so that nothing is copied or allocated.
enum class Comparison { kSame, kDifferent, kReadFailed };
Comparison compare_with(int fd, std::span<const std::uint8_t> image) {
  std::uint8_t block[65536];
  std::size_t offset = 0;
  bool same = true;
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Comparison::kReadFailed;
    if (got == 0) return same && offset == image.size() ? Comparison::kSame : Comparison::kDifferent;
    same = same && offset + std::size_t(got) <= image.size() &&
           std::memcmp(block, image.data() + offset, std::size_t(got)) == 0;
    offset += std::size_t(got);
  }
}

// True when an identical copy of the engine is already at path; refuses a file that is
// not safely ours. Only the bytes decide (a copy with the right checksum may still differ),
// and comparing them is also the fastest test.
bool identical_copy_present(const std::string& path, std::span<const std::uint8_t> image) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the host.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) unexpected(path + " is a symbolic link");
    unexpected(system_error(path));
  }
  struct stat st {};
  Comparison comparison = Comparison::kDifferent;
  std::string failure;
  if (fstat(fd, &st) != 0)
    failure = system_error(path);
  else if (!S_ISREG(st.st_mode))
    failure = path + " is not a regular file";
  else if ((comparison = compare_with(fd, image)) == Comparison::kReadFailed)
    failure = system_error(path);
  close(fd);
  if (!failure.empty()) unexpected(failure);
  check_ours(st, path);
  return comparison == Comparison::kSame;
}

// Writes a new copy under a temporary name and renames it into place, so a concurrent load
// never sees half a library. Failures are silent: the load that follows decides.
void WriteEngineFile(const std::string& folder, const std::string& path,
                     std::span<const std::uint8_t> image) {
  std::string temp = folder + kEngineFile + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd == -1) return;
  const bool written = fchmod(fd, 0700) == 0 && write_all(fd, image);
  if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// The same bytes from memory, for a temporary folder mounted noexec: a file there cannot
// be mapped as code.
void* load_from_memory(std::span<const std::uint8_t> image, std::string& failure) {
  const int fd = memfd_create(kEngineFile, MFD_CLOEXEC);
  if (fd == -1) {
    failure += "; from memory: " + system_error("memfd_create");
    return nullptr;
  }
  void* module = nullptr;
  if (write_all(fd, image)) {
    module = load_library("/proc/self/fd/" + std::to_string(fd));
    if (module == nullptr) failure += std::string("; from memory: ") + dlerror();
  } else {
    failure += "; from memory: " + system_error("write");
  }
  close(fd);  // the mapping keeps what it needs
  return module;
}

// The engine library that an installation puts beside the control's own library.
void* load_beside_control(std::string& failure) {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&LoadEngineDll), &self) == 0 || self.dli_fname == nullptr)
    return nullptr;
  std::string folder = self.dli_fname;
  folder.erase(folder.rfind('/') + 1);
  const std::string path = folder + "libraved3-engine.so.1";
  if (folder.empty() || access(path.c_str(), R_OK) != 0) return nullptr;
  void* module = load_library(path);
  if (module == nullptr) failure += std::string("; ") + dlerror();
  return module;
}

// What the loader said, once per failed load; later calls stay silent until the next start
// tries again, so that a host's timer does not raise a message ten times a second.
void report_load_failure(HostServices& host, const char* message, const std::string& cause) {
  bridge.failure = cause;
  host.message_box(kComponentTitle, std::string(message) + "\n\n" + cause);
}

Interface1 entry(HostServices& host) {
  if (bridge.proc == nullptr && bridge.failure.empty())
    report_load_failure(host, bridge.module == nullptr ? kLoadFailed : kEntryMissing,
                        "the engine is not loaded");
  return bridge.proc;
}

std::intptr_t text(const std::string& s) { return reinterpret_cast<std::intptr_t>(s.c_str()); }

}  // namespace

std::span<const std::uint8_t> EngineResource(int id) {
  if (id != 1) return {};
  return {raved3_engine_image_begin,
          std::size_t(raved3_engine_image_end - raved3_engine_image_begin)};
}

bool EngineLoaded() { return bridge.loaded; }
const std::string& EnginePath() { return bridge.path; }
const std::string& EngineLoadFailure() { return bridge.failure; }
void RetryEngineLoad() { bridge.failure.clear(); }

void LoadEngineDll(HostServices& host) {
  if (bridge.loaded || !bridge.failure.empty()) return;
  const std::string folder = GetTempFolder() + kEngineFolder + "/";
  bridge.path = folder + kEngineFile;
  if (!MakeFolderPath(folder)) unexpected("Unable to create the destination folder " + folder);
  check_private_folder(folder);

  const auto image = EngineResource(1);
  if (!identical_copy_present(bridge.path, image)) WriteEngineFile(folder, bridge.path, image);

  bridge.module = load_library(bridge.path);
  if (bridge.module == nullptr) {
    std::string failure = dlerror();
    bridge.module = load_from_memory(image, failure);
    if (bridge.module == nullptr) bridge.module = load_beside_control(failure);
    if (bridge.module == nullptr) return report_load_failure(host, kLoadFailed, failure);
  }
  bridge.proc = reinterpret_cast<Interface1>(dlsym(bridge.module, "interface1"));
  if (bridge.proc == nullptr) return report_load_failure(host, kEntryMissing, dlerror());
  bridge.loaded = true;
  bridge.proc("setendnotify", reinterpret_cast<std::intptr_t>(&wake_watchers), 0, 0);
}

void WatchSessionEnds(HostServices& host, HostServices::TimerId timer) {
  Watchers& all = watchers();
  const std::lock_guard lock(all.mutex);
  all.timers.emplace_back(&host, timer);
}

void UnwatchSessionEnds(HostServices& host, HostServices::TimerId timer) {
  Watchers& all = watchers();
  const std::lock_guard lock(all.mutex);
  std::erase(all.timers, std::pair(&host, timer));
}

void EndEngineSession() {
  if (!bridge.loaded) return;
  const Interface1 proc = bridge.proc;
  auto status = [&] { return proc("bstatus", 0, 0, 0); };
  if (status() == 0) return;
  proc("babort", 0, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + kTerminateWait;
  while (status() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Keeping the library for good is the lesser harm: freeing it would pull the code from
  // under the session's thread.
  if (status() != 0) bridge.pinned = true;
}

void FreeEngineDll(UnloadReason reason) {
  if (!bridge.loaded) return;
  const bool keep_for_session =
      reason == UnloadReason::AfterConversion || reason == UnloadReason::OthersRemain;
  if (keep_for_session && bridge.proc("bstatus", 0, 0, 0) != 0) return;
  if (reason == UnloadReason::Terminate) EndEngineSession();
  if (!bridge.pinned) unload_library(bridge.module);
  bridge.pinned = false;
  bridge.module = nullptr;
  bridge.proc = nullptr;
  bridge.loaded = false;
}

std::int32_t EngineCallStrings(HostServices& host, const std::string& command,
                               const std::string& text2, const std::string& text3,
                               const std::string& text4) {
  const Interface1 proc = entry(host);
  return proc ? proc(command.c_str(), text(text2), text(text3), text(text4)) : 0;
}

std::int32_t EngineCallNumbers(HostServices& host, const std::string& command, std::int32_t value2,
                               std::int32_t value3, std::int32_t value4) {
  const Interface1 proc = entry(host);
  return proc ? proc(command.c_str(), value2, value3, value4) : 0;
}

std::int32_t EngineCallBuffers(HostServices& host, const std::string& command, std::string& buffer2,
                               std::string& buffer3, std::int32_t value4) {
  const Interface1 proc = entry(host);
  if (proc == nullptr) return 0;
  // Each buffer is handed over with its terminator and comes back in that full length.
  std::vector<char> b2(buffer2.begin(), buffer2.end()), b3(buffer3.begin(), buffer3.end());
  b2.push_back('\0');
  b3.push_back('\0');
  const std::int32_t result = proc(command.c_str(), reinterpret_cast<std::intptr_t>(b2.data()),
                                   reinterpret_cast<std::intptr_t>(b3.data()), value4);
  buffer2.assign(b2.begin(), b2.end());
  buffer3.assign(b3.begin(), b3.end());
  return result;
}

std::int32_t EngineCallForText(HostServices& host, const std::string& command, std::int32_t value2,
                               std::string& text, std::size_t capacity) {
  text.clear();
  const Interface1 proc = entry(host);
  if (proc == nullptr || capacity == 0) return 0;
  std::vector<char> buffer(capacity, '\0');
  const std::int32_t result =
      proc(command.c_str(), value2, reinterpret_cast<std::intptr_t>(buffer.data()),
           std::intptr_t(capacity));
  buffer.back() = '\0';
  text = buffer.data();
  return result;
}

std::int32_t EngineCallIntoText(HostServices& host, const std::string& command, std::string& text,
                                std::size_t capacity) {
  text.clear();
  const Interface1 proc = entry(host);
  if (proc == nullptr || capacity == 0) return 0;
  std::vector<char> buffer(capacity, '\0');
  const std::int32_t result = proc(command.c_str(), reinterpret_cast<std::intptr_t>(buffer.data()),
                                   std::intptr_t(capacity), 0);
  buffer.back() = '\0';
  text = buffer.data();
  return result;
}

std::int32_t EngineCall(HostServices& host, const std::string& command, std::intptr_t arg2,
                        std::intptr_t arg3, std::intptr_t arg4) {
  const Interface1 proc = entry(host);
  return proc ? proc(command.c_str(), arg2, arg3, arg4) : 0;
}

std::int32_t EngineCallForData(HostServices& host, const std::string& command,
                               const std::string& text2, std::vector<char>& data) {
  data.clear();
  const Interface1 proc = entry(host);
  if (proc == nullptr) return 0;
  // A file that grows between the two calls makes the answer larger: ask again, a few times.
  std::int32_t size = proc(command.c_str(), text(text2), 0, 0);
  if (size <= 0) return size;
  for (int attempt = 0; attempt < 4; ++attempt) {
    data.resize(std::size_t(size));
    const std::int32_t written =
        proc(command.c_str(), text(text2), reinterpret_cast<std::intptr_t>(data.data()), size);
    if (written <= size) {
      data.resize(std::size_t(written > 0 ? written : 0));
      return written;
    }
    size = written;
  }
  data.clear();  // an answer that never held still: none
  return 0;
}

std::string GetTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool MakeFolderPath(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);  // levels that exist are passed over
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

constexpr std::int32_t kSumLimit = 65531;       // a is reduced when it passes this
constexpr std::int32_t kSumOfSumsLimit = 32761;  // and b when it passes this

// The checksum's definition, a byte at a time: each sum is reduced only once it has passed
// its limit, so either may end exactly at its limit.
std::int32_t byte_checksum_stepwise(std::span<const std::uint8_t> bytes) {
  std::int32_t a = 0, b = 0;
  for (const std::uint8_t byte : bytes) {
    a += byte;
    b += a;
    if (a > kSumLimit) a %= kSumLimit;
    if (b > kSumOfSumsLimit) b %= kSumOfSumsLimit;
  }
  return b * 65536 + a;
}

}  // namespace

// The same value without a division per byte. a never passes its limit by more than a
// byte, so one subtraction reduces it. b takes a before a's reduction, and its reductions
// keep it congruent to the total of what it took; reduced once per block of bytes, that
// total gives b exactly unless it is a multiple of the limit, where b is 0 or the limit
// itself depending on the last step: that case, one in 32761, takes the stepwise loop.
std::int32_t ByteChecksum(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kBlock = 4096;  // 4096 x 65786 fits 64 bits many times over
  std::uint32_t a = 0;
  std::uint64_t b = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::uint8_t* block = bytes.data() + at;
    const std::size_t size = std::min(kBlock, bytes.size() - at);
    std::uint64_t taken = 0;
    for (std::size_t i = 0; i < size; ++i) {
      a += block[i];
      taken += a;
      if (a > std::uint32_t(kSumLimit)) a -= kSumLimit;
    }
    b = (b + taken) % kSumOfSumsLimit;
  }
  if (b == 0 && !bytes.empty()) return byte_checksum_stepwise(bytes);
  return std::int32_t(b) * 65536 + std::int32_t(a);
}

std::int32_t ResourceChecksum(int id) { return ByteChecksum(EngineResource(id)); }

std::int32_t FileChecksum(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> bytes;
  const bool ok = fd != -1 && read_all(fd, bytes);
  const int error = errno;
  if (fd != -1) close(fd);
  errno = error;
  if (!ok) unexpected(system_error(path));
  return ByteChecksum(bytes);
}

bool IsEmptyText(const std::string& text) { return text.empty(); }

// The file can be opened and its first bytes (up to 255) read; an empty file is readable.
bool FileReadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;
  struct stat st {};
  bool readable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (readable && st.st_size > 0) {
    char head[255];
    const auto want = std::size_t(st.st_size < 255 ? st.st_size : 255);
    readable = read(fd, head, want) == ssize_t(want);
  }
  close(fd);
  return readable;
}

}  // namespace raved3::control
