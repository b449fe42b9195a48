// The engine bridge: the engine library carried inside the control, written into a folder
// under the temporary directory, loaded, and called through its one entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "control.hpp"

namespace raved3::control {

inline constexpr const char* kEngineFolder = "DAVEvevuded";
inline constexpr const char* kEngineFile = "vadir3120.zrq";
inline constexpr const char* kContactAddress = "contact@davevevuded.example";
inline constexpr const char* kHomePage = "https://davevevuded.example/";

// The engine image embedded at build time (resource 1); empty for any other id.
std::span<const std::uint8_t> EngineResource(int id);

// The loader state of the calling thread: every control created on one thread shares it.
bool EngineLoaded();
const std::string& EnginePath();

// Extracts (when missing or different) and loads the engine; does nothing when loaded.
// Throws ControlError 5001 when the engine cannot be extracted. Where the extracted file
// cannot be loaded (a temporary folder mounted noexec), the same bytes are loaded from
// memory, else the engine library installed beside the control. A library that will not
// load, or lacks its entry, is reported through the host's message box, with the cause,
// once: later loads and calls stay silent until RetryEngineLoad.
void LoadEngineDll(HostServices& host);
// Why the engine could not be loaded, once that was reported; empty otherwise.
const std::string& EngineLoadFailure();
// The next LoadEngineDll tries again (a start does).
void RetryEngineLoad();

enum class UnloadReason {
  AfterConversion,  // a session started meanwhile keeps the engine loaded
  OthersRemain,     // the same: other controls of this thread share the engine
  Terminate,        // the session that runs is ended first (EndEngineSession)
  LastControl,      // the thread's last control is gone: a session that still runs is another
                    // thread's, which holds the engine too, or one that keeps it for good
};
// Unloads the engine, but never under a running session.
void FreeEngineDll(UnloadReason reason = UnloadReason::Terminate);

// Ends the session that runs, a conversion too, and gives it a bounded time to end. One that
// will not end keeps the library loaded for good (a reference of its own), so that no unload
// can pull the code from under it.
void EndEngineSession();

// While a control watches its session, the end of any session wakes its timer
// (HostServices::wake) rather than leaving the end to its next tick. After Unwatch returns
// no wake of that timer is under way.
void WatchSessionEnds(HostServices& host, HostServices::TimerId timer);
void UnwatchSessionEnds(HostServices& host, HostServices::TimerId timer);

std::int32_t EngineCallStrings(HostServices& host, const std::string& command,
                               const std::string& text2, const std::string& text3,
                               const std::string& text4);
std::int32_t EngineCallNumbers(HostServices& host, const std::string& command, std::int32_t value2,
                               std::int32_t value3, std::int32_t value4);
// buffer2 and buffer3 come back in their full length with the terminator appended, as the
// engine left them.
std::int32_t EngineCallBuffers(HostServices& host, const std::string& command, std::string& buffer2,
                               std::string& buffer3, std::int32_t value4);
// value2 by value, then a buffer of capacity bytes (its address, then its size) into which
// the engine writes a text; text comes back up to the terminator.
std::int32_t EngineCallForText(HostServices& host, const std::string& command, std::int32_t value2,
                               std::string& text, std::size_t capacity);
// The same buffer as the command's first two arguments.
std::int32_t EngineCallIntoText(HostServices& host, const std::string& command, std::string& text,
                                std::size_t capacity);
// The three arguments as they are: for commands that mix a text with a number, or take a
// number wider than 32 bits.
std::int32_t EngineCall(HostServices& host, const std::string& command, std::intptr_t arg2,
                        std::intptr_t arg3, std::intptr_t arg4);
// text2, then a buffer and its size, for commands that answer the size of their whole
// answer and write it only when it fits ("readtag"): asks for the size, then for the answer,
// again while it grows meanwhile. data holds the answer; the result is its size, or the
// command's answer when it has none (0, -1); 0 when it still grew after a few tries.
std::int32_t EngineCallForData(HostServices& host, const std::string& command,
                               const std::string& text2, std::vector<char>& data);

// "$TMPDIR" (else "/tmp") with exactly one trailing '/'.
std::string GetTempFolder();
// Creates every level of the path (mode 0700); true when a directory is there afterwards.
bool MakeFolderPath(const std::string& folder);
// Sum A in the low 16 bits, sum B in the high 16 bits.
std::int32_t ByteChecksum(std::span<const std::uint8_t> bytes);
std::int32_t ResourceChecksum(int id);
std::int32_t FileChecksum(const std::string& path);  // throws ControlError 5001 on a read error

bool IsEmptyText(const std::string& text);
bool FileReadable(const std::string& path);

}  // namespace raved3::control
