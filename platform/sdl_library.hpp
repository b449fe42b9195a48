// SDL2, loaded when first needed rather than linked. Debian's SDL2 brings some sixty
// libraries with it (X11, Wayland, PulseAudio, ...): linked, every program that embeds the
// component would load them at start even to convert a file. Loaded, they come only with
// the first sound device or window, and a machine without SDL2 still converts.
#pragma once

#include <SDL.h>

#include <string>

// The SDL functions this component calls; each is reached through SdlFunctions.
#define RAVED3_SDL_FUNCTIONS(X)                                                              \
  X(SDL_InitSubSystem) X(SDL_QuitSubSystem) X(SDL_GetError) X(SDL_SetError) X(SDL_free)        \
  X(SDL_TLSCleanup) X(SDL_Delay) X(SDL_GetHint) X(SDL_SetHint) X(SDL_ResetHint)                \
  X(SDL_OpenURL) X(SDL_GetNumAudioDevices) X(SDL_GetAudioDeviceName)                         \
  X(SDL_GetDefaultAudioInfo) X(SDL_OpenAudioDevice) X(SDL_CloseAudioDevice)                  \
  X(SDL_PauseAudioDevice) X(SDL_LockAudioDevice) X(SDL_UnlockAudioDevice)                    \
  X(SDL_GetAudioDeviceStatus) X(SDL_GetCurrentAudioDriver) X(SDL_ShowSimpleMessageBox) X(SDL_GetCurrentVideoDriver)       \
  X(SDL_CreateWindow) X(SDL_DestroyWindow) X(SDL_ShowWindow) X(SDL_RaiseWindow)              \
  X(SDL_GetWindowID) X(SDL_GetWindowSurface) X(SDL_UpdateWindowSurface) X(SDL_SetWindowIcon) \
  X(SDL_CreateRGBSurfaceWithFormat) X(SDL_FreeSurface) X(SDL_UpperBlit) X(SDL_FillRect)      \
  X(SDL_SetClipRect) X(SDL_MapRGB) X(SDL_MapRGBA) X(SDL_PollEvent)                           \
  X(SDL_CreateSystemCursor) X(SDL_SetCursor) X(SDL_FreeCursor)

namespace raved3::platform {

// A pointer member for each name of a function list: struct F { LIST(RAVED3_FUNCTION_POINTER) };
#define RAVED3_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
// In a bind function of load_functions: binds the member, or answers false at a missing name.
#define RAVED3_BIND_FUNCTION(name)                                                          \
  if ((functions.name = reinterpret_cast<decltype(functions.name)>(                        \
           ::raved3::platform::library_symbol(library, #name, error))) == nullptr)         \
    return false;

struct SdlFunctions {
  RAVED3_SDL_FUNCTIONS(RAVED3_FUNCTION_POINTER)
};

// Loads SDL2 on the first call and keeps it for the life of the process. Null when it
// cannot be loaded; sdl_load_error() then says why.
const SdlFunctions* sdl_library();
const std::string& sdl_load_error();

// SDL2's functions if an earlier call loaded it, else null; never loads it.
const SdlFunctions* sdl_if_loaded();

// A library loaded with dlopen and never unloaded, and its functions bound by name.
// Returns null and sets error when the library or one of the names is missing.
void* load_library(const char* name, std::string& error);
void* library_symbol(void* library, const char* name, std::string& error);

// A library's functions, bound by name: loaded is false, with the reason in error, when the
// library or one of the names is missing.
template <class Functions>
struct LoadedLibrary {
  Functions functions;
  std::string error;
  bool loaded = false;
};

// Loads file and lets bind fill in its functions (with RAVED3_BIND_FUNCTION for each name).
template <class Functions>
LoadedLibrary<Functions> load_functions(const char* file,
                                        bool (*bind)(void* library, Functions& functions,
                                                     std::string& error)) {
  LoadedLibrary<Functions> result;
  if (void* library = load_library(file, result.error))
    result.loaded = bind(library, result.functions, result.error);
  return result;
}

}  // namespace raved3::platform
