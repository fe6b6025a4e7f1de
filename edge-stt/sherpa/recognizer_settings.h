// Settings shared by the offline and the streaming recognizer wrappers.
//
// Plain values: the strings live here, and the wrappers point the library's C config at them
// only for the duration of the Create call. Zero and empty values ask sherpa-onnx for its own
// default, noted beside each field.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::stt::sherpa {

struct FeatureSettings {
    int32_t sample_rate_hz = 16000; // the rate the model's features use; 0: 16000
    int32_t feature_dim = 80;       // feature bins; 0: 80
};

// Encoder, decoder and joiner files of a transducer model.
struct TransducerModel {
    std::string encoder_path;
    std::string decoder_path;
    std::string joiner_path;
};

}
