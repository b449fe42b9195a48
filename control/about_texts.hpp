// The About box's texts and links, in one place for each face of it: the control's own
// window and the about dialogs that the GTK and Qt host libraries show instead. Header only,
// with no other include of the control, so that a host library can take it from the tree.
#pragma once

#include <string_view>

namespace raved3::control {

struct AboutTexts {
  static constexpr std::string_view kCaption = "ZIR AD3 Udidor ERI 1.2.0";  // the window's
  static constexpr std::string_view kProduct = "ZIR AD3 Udidor ERI";
  static constexpr std::string_view kVersion = "1.2.0";
  static constexpr std::string_view kMaker = "DAV Evevuded";
  static constexpr std::string_view kHomePage = "https://davevevuded.example/";
  static constexpr std::string_view kContactAddress = "contact@davevevuded.example";
  static constexpr std::string_view kMailto = "mailto:contact@davevevuded.example";
  // As the box has always shown it, spaces before the commas and the line end included.
  static constexpr std::string_view kDescription =
      "ActiveX OCX to play MP3 files , this control is using a high-quality MPEG audio decoder , "
      "and it is capable of playing layer I , II and III , has support also to MPEG 2.0 and "
      "MPEG 2.5 , the decoder engine is optimized for speed when running on new processors \r\n";
  static constexpr std::string_view kCopyright = "(c) 2001-2025 DAV Evevuded";
};

static_assert(AboutTexts::kMailto.substr(7) == AboutTexts::kContactAddress);
static_assert(AboutTexts::kCaption.substr(0, AboutTexts::kProduct.size()) == AboutTexts::kProduct);
static_assert(AboutTexts::kCaption.substr(AboutTexts::kProduct.size() + 1) == AboutTexts::kVersion);
static_assert(AboutTexts::kDescription.size() == 261);

}  // namespace raved3::control
