// SecretText: a text that holds a secret value (a token, a password). Its bytes are overwritten
// when it goes away or is moved from, so a value read from the credential store does not linger
// in freed memory. wipe_string() does the same for a plain std::string that held a secret (an
// argument the caller is done with).
//
// A plain value: one thread at a time. Never log what it holds.
#pragma once

#include <string>
#include <string_view>

namespace zarn::platform::credentials {

// Overwrites every byte the string owns (its whole capacity), then empties it.
void wipe_string(std::string& text) noexcept;

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view bytes)
        : bytes_(bytes)
    {
    }
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(SecretText const&) = delete;
    SecretText& operator=(SecretText const&) = delete;
    ~SecretText() { wipe_string(bytes_); }

    std::string_view view() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    std::string bytes_;
};

}
