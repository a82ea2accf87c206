#pragma once

#include <string>

// Texts from callers, devices and the file system end up in JSON documents, whose serialiser
// refuses invalid UTF-8.
namespace utf8_text {

// Each byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD; valid text is
// returned unchanged.
std::string validUtf8(const std::string& text);

}  // namespace utf8_text
