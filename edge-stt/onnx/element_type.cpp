/*
 * Ties the numbers of ElementType to ONNX Runtime's own enum while compiling, and turns a value
 * into its lower-case ONNX name at run time. Session code casts the runtime's element type
 * straight to ElementType without a lookup table, so the assertions here are what makes that cast
 * right. The name lookup keeps no state and needs neither the loaded library nor a session.
 */
#include "edge-stt/onnx/element_type.h"

#include <onnxruntime_c_api.h>

namespace zarn::stt::onnx {

// Pastes the second argument onto the runtime's enum prefix, so (Float, FLOAT) compares our 1 with
// ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT and a mismatch stops the build. An enumerator added to
// ElementType needs its own line below, since nothing here notices one that is not listed.
#define ZARN_PIN_ELEMENT_TYPE(ours, theirs) \
    static_assert(static_cast<int32_t>(ElementType::ours) == ONNX_TENSOR_ELEMENT_DATA_TYPE_##theirs)
ZARN_PIN_ELEMENT_TYPE(Undefined, UNDEFINED);
ZARN_PIN_ELEMENT_TYPE(Float, FLOAT);
ZARN_PIN_ELEMENT_TYPE(Uint8, UINT8);
ZARN_PIN_ELEMENT_TYPE(Int8, INT8);
ZARN_PIN_ELEMENT_TYPE(Uint16, UINT16);
ZARN_PIN_ELEMENT_TYPE(Int16, INT16);
ZARN_PIN_ELEMENT_TYPE(Int32, INT32);
ZARN_PIN_ELEMENT_TYPE(Int64, INT64);
ZARN_PIN_ELEMENT_TYPE(String, STRING);
ZARN_PIN_ELEMENT_TYPE(Bool, BOOL);
ZARN_PIN_ELEMENT_TYPE(Float16, FLOAT16);
ZARN_PIN_ELEMENT_TYPE(Double, DOUBLE);
ZARN_PIN_ELEMENT_TYPE(Uint32, UINT32);
ZARN_PIN_ELEMENT_TYPE(Uint64, UINT64);
ZARN_PIN_ELEMENT_TYPE(Complex64, COMPLEX64);
ZARN_PIN_ELEMENT_TYPE(Complex128, COMPLEX128);
ZARN_PIN_ELEMENT_TYPE(Bfloat16, BFLOAT16);
ZARN_PIN_ELEMENT_TYPE(Float8E4M3Fn, FLOAT8E4M3FN);
ZARN_PIN_ELEMENT_TYPE(Float8E4M3Fnuz, FLOAT8E4M3FNUZ);
ZARN_PIN_ELEMENT_TYPE(Float8E5M2, FLOAT8E5M2);
ZARN_PIN_ELEMENT_TYPE(Float8E5M2Fnuz, FLOAT8E5M2FNUZ);
ZARN_PIN_ELEMENT_TYPE(Uint4, UINT4);
ZARN_PIN_ELEMENT_TYPE(Int4, INT4);
ZARN_PIN_ELEMENT_TYPE(Float4E2M1, FLOAT4E2M1);
ZARN_PIN_ELEMENT_TYPE(Uint2, UINT2);
ZARN_PIN_ELEMENT_TYPE(Int2, INT2);
ZARN_PIN_ELEMENT_TYPE(Float8E8M0, FLOAT8E8M0);
#undef ZARN_PIN_ELEMENT_TYPE

// The returned views point at string literals, so they stay valid for the whole process and
// callers need not copy them. The switch has no default label, which lets a compiler that warns
// about unhandled enumerators point at a type added without a name.
std::string_view element_type_name(ElementType type)
{
    switch (type) {
    case ElementType::Undefined:
        return "undefined";
    case ElementType::Float:
        return "float";
    case ElementType::Uint8:
        return "uint8";
    case ElementType::Int8:
        return "int8";
    case ElementType::Uint16:
        return "uint16";
    case ElementType::Int16:
        return "int16";
    case ElementType::Int32:
        return "int32";
    case ElementType::Int64:
        return "int64";
    case ElementType::String:
        return "string";
    case ElementType::Bool:
        return "bool";
    case ElementType::Float16:
        return "float16";
    case ElementType::Double:
        return "double";
    case ElementType::Uint32:
        return "uint32";
    case ElementType::Uint64:
        return "uint64";
    case ElementType::Complex64:
        return "complex64";
    case ElementType::Complex128:
        return "complex128";
    case ElementType::Bfloat16:
        return "bfloat16";
    case ElementType::Float8E4M3Fn:
        return "float8e4m3fn";
    case ElementType::Float8E4M3Fnuz:
        return "float8e4m3fnuz";
    case ElementType::Float8E5M2:
        return "float8e5m2";
    case ElementType::Float8E5M2Fnuz:
        return "float8e5m2fnuz";
    case ElementType::Uint4:
        return "uint4";
    case ElementType::Int4:
        return "int4";
    case ElementType::Float4E2M1:
        return "float4e2m1";
    case ElementType::Uint2:
        return "uint2";
    case ElementType::Int2:
        return "int2";
    case ElementType::Float8E8M0:
        return "float8e8m0";
    }
    // Reached for a number outside the list, such as 27 cast from a runtime that knows more types;
    // the fixed int32_t underlying type lets the enum hold such a value.
    return "unknown";
}

}
