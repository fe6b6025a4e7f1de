#include "edge-stt/sherpa/library_versions.h"

#include "edge-stt/sherpa/sherpa_onnx_library.h"

namespace zarn::stt::sherpa {

namespace {

// The functions return static strings; a NULL would be a broken library, but it must not
// become undefined behaviour in std::string's constructor.
std::string text_or_empty(char const* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

}

SherpaVersions sherpa_onnx_versions()
{
    if (!load_sherpa_onnx())
        return SherpaVersions {};
    Library const& functions = library();
    return SherpaVersions {
        .sherpa_onnx = text_or_empty(functions.SherpaOnnxGetVersionStr()),
        .git_sha1 = text_or_empty(functions.SherpaOnnxGetGitSha1()),
        .git_date = text_or_empty(functions.SherpaOnnxGetGitDate()),
        .onnxruntime = text_or_empty(functions.SherpaOnnxGetOnnxruntimeVersionStr()),
    };
}

}
