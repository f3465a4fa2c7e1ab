// The stored text: the form in which an enciphered setting leaves the running process
// (the hidden property copies, the password in the persisted settings block).
#pragma once

#include "../host/UTF16String.h"

namespace Marigold {

// The stored text of a clear text; null reads as the empty text. *enciphered, when given,
// tells whether the text was enciphered: when the crypto provider failed for a text that is
// not empty, the result is the stored empty text, which must not stand for that text.
UTF16String ToStoredText(const VUnit* clear, bool* enciphered = nullptr);

// The clear text of a stored text (not null). *deciphered, when given, tells whether the
// stored text deciphered; when it did not (it is no cipher text, or the crypto provider
// failed), the result is the empty text.
UTF16String FromStoredText(const VUnit* stored, bool* deciphered = nullptr);

}  // namespace Marigold
