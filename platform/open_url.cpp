/*
 * Passes a URL to SDL_OpenURL, loading SDL if needed; false on null, missing SDL or failure.
 */
#include "open_url.hpp"

#include "platform/sdl_library.hpp"

namespace raved3::platform {

bool open_url(const char* url) {
  if (url == nullptr) return false;
  const SdlFunctions* api = sdl_library();
  return api != nullptr && api->SDL_OpenURL(url) == 0;
}

}  // namespace raved3::platform
