// Opens a web or mail address with the user's browser or mail program.
#pragma once

namespace raved3::platform {

// True when the desktop accepted the request; nothing is waited for.
bool open_url(const char* url);

}  // namespace raved3::platform
