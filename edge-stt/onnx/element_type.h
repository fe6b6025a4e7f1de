// Our copy of ONNX Runtime's tensor element types (ONNXTensorElementDataType), with the same
// numeric values, so that code outside this folder never includes the runtime's header.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarn::stt::onnx {

enum class ElementType : int32_t {
    Undefined = 0,
    Float = 1,
    Uint8 = 2,
    Int8 = 3,
    Uint16 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    String = 8,
    Bool = 9,
    Float16 = 10,
    Double = 11,
    Uint32 = 12,
    Uint64 = 13,
    Complex64 = 14,
    Complex128 = 15,
    Bfloat16 = 16,
    Float8E4M3Fn = 17,
    Float8E4M3Fnuz = 18,
    Float8E5M2 = 19,
    Float8E5M2Fnuz = 20,
    Uint4 = 21,
    Int4 = 22,
    Float4E2M1 = 23,
    Uint2 = 24,
    Int2 = 25,
    Float8E8M0 = 26,
};

// The ONNX name of the type ("float", "int64", …), or "unknown" for a value this build does
// not know.
std::string_view element_type_name(ElementType type);

}
