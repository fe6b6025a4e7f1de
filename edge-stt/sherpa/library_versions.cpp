#include "edge-stt/sherpa/library_versions.h"

#include "edge-stt/sherpa/sherpa_onnx_abi.h"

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
    return SherpaVersions {
        .sherpa_onnx = text_or_empty(SherpaOnnxGetVersionStr()),
        .git_sha1 = text_or_empty(SherpaOnnxGetGitSha1()),
        .git_date = text_or_empty(SherpaOnnxGetGitDate()),
        .onnxruntime = text_or_empty(SherpaOnnxGetOnnxruntimeVersionStr()),
    };
}

}
