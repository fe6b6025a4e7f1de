#!/usr/bin/python3
"""Writes the tiny ONNX models the binding tests load.

Run with Debian's python3-onnx (apt-get install python3-onnx):
    /usr/bin/python3 make_fixtures.py
from this folder. The output is deterministic, so a rerun that changes a file shows up in the
diff.

add_one.onnx
    Inputs:  x float [1, frames]   step int64 []
    Outputs: y = x + 1 (float [1, frames])   next_step = step + 1 (int64 [])
    Metadata: producer "zarn-edge", graph "add_one", domain "zarn.test", version 3, a doc
    string and two custom entries, so that every metadata getter has something to read.

energy_vad.onnx
    A stand-in for a Silero voice activity model with the same inputs and outputs as the v5
    export (input [1, n], state [2, 1, 128], sr int64 -> output [1, 1], stateN). Its speech
    probability is sigmoid(2000 * mean(input^2) - 10): about 1 for a 0.5-amplitude tone,
    about 0 for silence. It lets the detector run end to end without the real model.

energy_segmentation.onnx
    A stand-in for a pyannote segmentation model (input x [1, 1, samples] -> per-frame
    log-probabilities of the 7 powerset classes of 3 local speakers, [1, frames, 7]) with the
    metadata sherpa-onnx reads: a 1 s window at 16 kHz, one frame per 160 samples. A frame is
    local speaker 1 when it is loud and silence otherwise.

modulation_embedding.onnx
    A stand-in for a WeSpeaker embedding model (fbank features [1, frames, 80] -> [1, 80])
    with the metadata sherpa-onnx reads. The embedding is each feature bin's mean square over
    time. An amplitude-modulated tone moves only the bins near its frequency, so two such tones
    of different pitch give clearly different embeddings and cluster apart. (Steady tones do
    not separate: the features reach the model normalised over time.)
"""

import onnx
from onnx import TensorProto, helper


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def add_one():
    one_f = helper.make_tensor("one_f", TensorProto.FLOAT, [], [1.0])
    one_i = helper.make_tensor("one_i", TensorProto.INT64, [], [1])
    graph = helper.make_graph(
        [
            helper.make_node("Add", ["x", "one_f"], ["y"]),
            helper.make_node("Add", ["step", "one_i"], ["next_step"]),
        ],
        "add_one",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "frames"]),
            helper.make_tensor_value_info("step", TensorProto.INT64, []),
        ],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "frames"]),
            helper.make_tensor_value_info("next_step", TensorProto.INT64, []),
        ],
        [one_f, one_i],
    )
    model = helper.make_model(
        graph,
        producer_name="zarn-edge",
        domain="zarn.test",
        model_version=3,
        doc_string="Adds one to every input.",
        opset_imports=[helper.make_opsetid("", 13)],
    )
    helper.set_model_props(model, {"purpose": "bindings test", "sample_rate": "16000"})
    return model


def energy_vad():
    gain = helper.make_tensor("gain", TensorProto.FLOAT, [], [2000.0])
    bias = helper.make_tensor("bias", TensorProto.FLOAT, [], [-10.0])
    graph = helper.make_graph(
        [
            helper.make_node("Mul", ["input", "input"], ["squared"]),
            helper.make_node("ReduceMean", ["squared"], ["power"], axes=[1], keepdims=1),
            helper.make_node("Mul", ["power", "gain"], ["scaled"]),
            helper.make_node("Add", ["scaled", "bias"], ["logit"]),
            helper.make_node("Sigmoid", ["logit"], ["output"]),
            helper.make_node("Identity", ["state"], ["stateN"]),
        ],
        "energy_vad",
        [
            helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "n"]),
            helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
            helper.make_tensor_value_info("sr", TensorProto.INT64, []),
        ],
        [
            helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
            helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128]),
        ],
        [gain, bias],
    )
    return helper.make_model(
        graph, producer_name="zarn-edge", opset_imports=[helper.make_opsetid("", 13)]
    )


def energy_segmentation():
    window = 16000
    frame = 160
    low = helper.make_tensor("low", TensorProto.FLOAT, [], [-50.0])
    graph = helper.make_graph(
        [
            helper.make_node("Reshape", ["x", "frame_shape"], ["frames"]),
            helper.make_node("Mul", ["frames", "frames"], ["squared"]),
            helper.make_node("ReduceMean", ["squared"], ["power"], axes=[2], keepdims=1),
            helper.make_node("Mul", ["power", "gain"], ["scaled"]),
            helper.make_node("Add", ["scaled", "bias"], ["speaker_1"]),
            helper.make_node("Neg", ["speaker_1"], ["silence"]),
            # Every other class gets a constant, shaped like the others.
            helper.make_node("Mul", ["power", "zero"], ["zeros"]),
            helper.make_node("Add", ["zeros", "low"], ["other"]),
            helper.make_node(
                "Concat",
                ["silence", "speaker_1", "other", "other", "other", "other", "other"],
                ["logits"],
                axis=2,
            ),
            helper.make_node("LogSoftmax", ["logits"], ["y"], axis=2),
        ],
        "energy_segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, "samples"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "frames", 7])],
        [
            helper.make_tensor("frame_shape", TensorProto.INT64, [3], [1, -1, frame]),
            helper.make_tensor("gain", TensorProto.FLOAT, [], [200.0]),
            helper.make_tensor("bias", TensorProto.FLOAT, [], [-5.0]),
            helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
            low,
        ],
    )
    model = helper.make_model(
        graph, producer_name="zarn-edge", opset_imports=[helper.make_opsetid("", 13)]
    )
    helper.set_model_props(
        model,
        {
            "sample_rate": "16000",
            "window_size": str(window),
            "receptive_field_size": str(frame),
            "receptive_field_shift": str(frame),
            "num_speakers": "3",
            "powerset_max_classes": "2",
            "num_classes": "7",
        },
    )
    return model


def modulation_embedding():
    graph = helper.make_graph(
        [
            helper.make_node("Mul", ["feats", "feats"], ["squared"]),
            helper.make_node("ReduceMean", ["squared"], ["embs"], axes=[1], keepdims=0),
        ],
        "modulation_embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", 80])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 80])],
    )
    model = helper.make_model(
        graph, producer_name="zarn-edge", opset_imports=[helper.make_opsetid("", 13)]
    )
    helper.set_model_props(
        model,
        {
            "framework": "wespeaker",
            "output_dim": "80",
            "sample_rate": "16000",
            "normalize_samples": "0",
            "language": "none",
            "url": "none",
            "comment": "test stand-in",
        },
    )
    return model


if __name__ == "__main__":
    save(add_one(), "add_one.onnx")
    save(energy_vad(), "energy_vad.onnx")
    save(energy_segmentation(), "energy_segmentation.onnx")
    save(modulation_embedding(), "modulation_embedding.onnx")
