#!/usr/bin/python3
"""Prints the bytes of the CUDA probe model as the C++ initializer in cuda_probe.cpp.

Run with Debian's python3-onnx: /usr/bin/python3 make_cuda_probe_model.py

The model is 208 bytes: IR version 8, opset 13, producer "zarn-edge", graph "cuda_probe";
x float [1, 1, 8] -> Conv with w (ones, [1, 1, 3]) -> c -> MatMul with m (ones, [6, 2]) -> y float
[1, 1, 2]. On eight ones it gives y = [18, 18].
"""

import onnx
from onnx import TensorProto, helper


def probe_model():
    w = helper.make_tensor("w", TensorProto.FLOAT, [1, 1, 3], [1.0] * 3)
    m = helper.make_tensor("m", TensorProto.FLOAT, [6, 2], [1.0] * 12)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("MatMul", ["c", "m"], ["y"])],
        "cuda_probe",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 2])],
        [w, m],
    )
    model = helper.make_model(graph, producer_name="zarn-edge", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


if __name__ == "__main__":
    data = probe_model()
    assert len(data) == 208, len(data)
    for start in range(0, len(data), 12):
        print("    " + " ".join(f"0x{b:02x}," for b in data[start:start + 12]))
