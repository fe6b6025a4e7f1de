// Internal to this folder: access to ONNX Runtime's C API table and helpers that turn its
// status objects into error values. Only the .cpp files of edge-stt/onnx/ include this, so
// the runtime's header stays out of everything else.
//
// Nothing links ONNX Runtime: it is the copy that sherpa-onnx brings in when it is loaded on
// first use (edge-stt/sherpa/sherpa_onnx_library.h), and the API base is looked up in that
// loaded copy, so the process never holds two runtimes. The errors are sherpa-onnx's load
// error ("load sherpa-onnx: …") and "load ONNX Runtime: …".
//
// The header we compile against describes C API version 29, but the shipped library is 1.28,
// which offers versions 1 to 28. The table is therefore requested as version 28, and only
// functions that version 28 has may be called through it: each newer version only appends
// entries, so the version-28 prefix of the struct is the library's table.
#pragma once

#include <onnxruntime_c_api.h>

#include <expected>
#include <string>
#include <string_view>

namespace zarn::stt::onnx::detail {

inline constexpr uint32_t requested_api_version = 28;

// The name sherpa-onnx's library asks the dynamic loader for (its DT_NEEDED entry).
inline constexpr char const* onnx_runtime_library_name = "libonnxruntime.so";

// The runtime's API base, looked up once per process; the first call loads sherpa-onnx.
std::expected<OrtApiBase const*, std::string> ort_api_base();

// The version-28 table, looked up once per process (the table is static data of the library).
// Fails when the libraries cannot be loaded or the loaded runtime does not offer version 28.
std::expected<OrtApi const*, std::string> ort_api();

// Returns the status's message and releases it; a NULL status is success.
std::expected<void, std::string> check(OrtApi const& api, OrtStatus* status);

// Like `check`, with the step's name in front of the runtime's message.
std::expected<void, std::string> check(OrtApi const& api, OrtStatus* status, std::string_view step);

// The process-wide default CPU allocator; owned by the runtime, never released.
std::expected<OrtAllocator*, std::string> default_allocator(OrtApi const& api);

// Copies a string that `allocator` allocated and frees it.
std::string take_allocated_string(OrtApi const& api, OrtAllocator* allocator, char* text);

}
