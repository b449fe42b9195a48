#include "open_url.hpp"

#include <SDL.h>

namespace raved3::platform {

bool open_url(const char* url) { return url != nullptr && SDL_OpenURL(url) == 0; }

}  // namespace raved3::platform
