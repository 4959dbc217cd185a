#pragma once

// URLs as text, without Qt: the launchers encode what comes from the user's
// configuration with these before it reaches a URL, and the store and the
// desktop layer both refuse a URL text that fails the check before any
// program is asked to open it.

#include <string>
#include <string_view>

namespace tw::url {

// A-Z a-z 0-9, whatever the locale.
bool isAsciiAlphanumeric(unsigned char c);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percentEncoded(std::string_view text);
// A scheme, ":" and then only the characters a URL may hold, every "%"
// starting an escape. Looser than QUrl about the authority, which an rdp
// URL's "full%20address=s:host:3389" needs.
bool isWellFormedURL(std::string_view text);

} // namespace tw::url
