/*
 * Loads SDL2 once, on the first call of sdl_library or sdl_load_error, through a function-local
 * static, and publishes its function table in an atomic so sdl_if_loaded can read it without
 * loading. load_library and library_symbol wrap dlopen and dlsym with error text that
 * load_functions passes on.
 */
#include "sdl_library.hpp"

#include <dlfcn.h>

#include <atomic>

namespace raved3::platform {

namespace {

constexpr const char* kSdlLibrary = "libSDL2-2.0.so.0";

std::atomic<const SdlFunctions*> loaded_functions{nullptr};

const LoadedLibrary<SdlFunctions>& load() {
  static const auto sdl = load_functions<SdlFunctions>(
      kSdlLibrary, [](void* library, SdlFunctions& functions, std::string& error) {
        RAVED3_SDL_FUNCTIONS(RAVED3_BIND_FUNCTION)
        return true;
      });
  // The release store pairs with the acquire load in sdl_if_loaded, so a thread that sees the
  // pointer also sees the bound functions.
  if (sdl.loaded) loaded_functions.store(&sdl.functions, std::memory_order_release);
  return sdl;
}

}  // namespace

void* load_library(const char* name, std::string& error) {
  // Never unloaded: SDL keeps threads and handlers of its own while it is in use, and a
  // host may load the component again later.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* reason = dlerror();
    // dlerror may return null, so its reason is appended only when there is one.
    error = std::string("cannot load ") + name + (reason ? std::string(": ") + reason : "");
  }
  return library;
}

void* library_symbol(void* library, const char* name, std::string& error) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) error = std::string("the loaded library has no ") + name;
  return symbol;
}

const SdlFunctions* sdl_library() {
  const auto& sdl = load();
  return sdl.loaded ? &sdl.functions : nullptr;
}

const std::string& sdl_load_error() { return load().error; }

const SdlFunctions* sdl_if_loaded() { return loaded_functions.load(std::memory_order_acquire); }

}  // namespace raved3::platform
