#include "util/uuid.hpp"

#include <uuid/uuid.h>

namespace quellora::uuid {

std::string v4() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string(text, 36);
}

}  // namespace quellora::uuid
