// The codec-helper mode: a browser-playable WebM copy of a video, at most 1280 px, made with the
// ffmpeg program, with one JSON progress object per line on standard output.
#pragma once

#include <string>

namespace standin {

// Returns the process exit code: 0 when OUT holds the copy.
int make_playback_copy(const std::string& source, const std::string& output);

}  // namespace standin
