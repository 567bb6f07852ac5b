#pragma once
// Random identifiers.
#include <string>

namespace quellora::uuid {

// A fresh random (version 4) UUID in its lower-case hyphenated form of 36 characters.
std::string v4();

}  // namespace quellora::uuid
