// The control's About box: the maker's name, home page and contact address, what the
// control does, and an Exit button.
#pragma once

#include <span>
#include <string_view>

#include "control.hpp"

namespace raved3::control {

enum class AboutKind { Title, Link, Label, TextBox, Button };

// One control of the box. Positions and sizes in twips (15 to a pixel), as the box was laid
// out; `url` is what a click on a link opens.
struct AboutItem {
  AboutKind kind;
  int left, top, width, height;
  std::string_view text;
  std::string_view url;
};

inline constexpr int kTwipsPerPixel = 15;
inline constexpr int kAboutWidthTwips = 4905;  // the client area
inline constexpr int kAboutHeightTwips = 3420;

// The box's controls, in the order they are drawn (and printed without a display).
std::span<const AboutItem> about_items();

// Shows the box until Exit (or the window's close button) closes it. The caller's timers
// keep running meanwhile through host.process_events(); the addresses open through
// host.open_url. Without a display the texts go to standard output instead, with a word
// that no display is available. A box already open on this thread is raised instead.
void ShowAboutBox(HostServices& host);

}  // namespace raved3::control
