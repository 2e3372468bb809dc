// UTF-8 and Unicode property helpers shared by the components. Inputs are
// valid UTF-8 (the public entry points see to it); decoding is still bounds
// safe on anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::tok {

// Decoding, encoding, validation and White_Space live in kivo/base/utf8.hpp.
std::string cp_to_utf8(char32_t cp);

// Letters and numbers, plus '_' (a "word" character next to single-word tokens).
bool is_word_char(char32_t c);
// General category N*.
bool is_numeric(char32_t c);
// ASCII punctuation or a Unicode P* category.
bool is_punctuation(char32_t c);
// Full lower-case mapping of one code point (Unicode 16.0).
void append_lower(std::string& out, char32_t c);


// NFC, NFD, NFKC or NFKD of valid UTF-8 as Unicode 9.0 data defines them:
// code points assigned later are left alone.
enum class NormForm { NFC, NFD, NFKC, NFKD };
std::string normalize_form(std::string_view s, NormForm form);

}  // namespace kivo::tok
