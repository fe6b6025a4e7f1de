#include "platform/credentials/secret_text.h"

#include <string.h>

namespace zarn::platform::credentials {

void wipe_string(std::string& text) noexcept
{
    // Growing to the capacity never reallocates, and makes every owned byte part of the string,
    // so the whole buffer (the short-string buffer included) can be overwritten.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept
    : bytes_(std::move(other.bytes_))
{
    // A short value was copied out of the other object's inline buffer, which still holds it.
    wipe_string(other.bytes_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other) {
        wipe_string(bytes_);
        bytes_ = std::move(other.bytes_);
        wipe_string(other.bytes_);
    }
    return *this;
}

}
