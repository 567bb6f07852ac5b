/*
 * Supplies the default words shared by several records.
 */
#include "types/settings.hpp"

namespace quellora::types {

std::string default_video_codec() { return "auto"; }
std::string default_hdr_mode() { return "tone_map"; }

}  // namespace quellora::types
