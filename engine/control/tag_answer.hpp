// The answer of "readtag": a file's tag data as entries a host reads in order, each its
// name (ASCII), a NUL, its length (4 bytes, a uint32_t in the machine's byte order) and that
// many bytes. Only the entries a file has are there, in this order:
//   title, artist, album, year, track, genre, comment   UTF-8 texts
//   picture-mime, picture-type, picture                 the cover: "image/jpeg", the picture
//                                                       type in decimal (3: front cover), its
//                                                       bytes
//   replaygain-track-gain, replaygain-track-peak, replaygain-track-source,
//   replaygain-album-gain, replaygain-album-peak, replaygain-album-source
//                                                       gains in hundredths of a dB and peaks
//                                                       in millionths of full scale, in
//                                                       decimal; the source "TXXX", "RVA2" or
//                                                       "LAME"
#pragma once

#include <vector>

#include "player/tag_data.hpp"

namespace raved3::engine {

std::vector<char> tag_answer(const TagData& data);

}  // namespace raved3::engine
