/*
 * Maps sample formats to their short names and byte sizes; neither switch has a default label, so
 * compilers that warn about unhandled enumerators can point at a newly added format.
 */
#include "platform/audio/capture_facility.h"

namespace zarn::platform::audio {

std::string_view sample_format_name(SampleFormat format)
{
    switch (format) {
    case SampleFormat::F32:
        return "f32";
    case SampleFormat::I16:
        return "i16";
    case SampleFormat::U16:
        return "u16";
    case SampleFormat::U8:
        return "u8";
    case SampleFormat::Other:
        break;
    }
    return "other";
}

std::size_t sample_format_bytes(SampleFormat format)
{
    switch (format) {
    case SampleFormat::F32:
        return 4;
    case SampleFormat::I16:
    case SampleFormat::U16:
        return 2;
    case SampleFormat::U8:
        return 1;
    case SampleFormat::Other:
        break;
    }
    // Callers must check for this before dividing by it.
    return 0;
}

}
