// Version strings of the speech libraries as the loaded shared libraries report them, for the
// log line written when the speech models are first loaded.
//
// The strings are read from the libraries themselves, not from build settings, so the line
// shows what the process really runs. The first call loads sherpa-onnx (sherpa_onnx_library.h);
// when it cannot be loaded every field is empty, and the speech objects' create functions
// report why. Safe to call from any thread at any time.
#pragma once

#include <string>

namespace zarn::stt::sherpa {

struct SherpaVersions {
    std::string sherpa_onnx; // e.g. "1.13.8"
    std::string git_sha1;    // the commit the library was built from
    std::string git_date;    // the date of that commit
    std::string onnxruntime; // the ONNX Runtime version sherpa-onnx was built against
};

SherpaVersions sherpa_onnx_versions();

}
