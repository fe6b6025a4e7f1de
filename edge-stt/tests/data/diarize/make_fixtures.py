#!/usr/bin/python3
"""Writes the stand-in files of the streaming diarizer and the golden log-mel numbers its tests
check against.

Run with Debian's python3-onnx and python3-numpy:
    /usr/bin/python3 make_fixtures.py
from this folder. The output is deterministic, so a rerun that changes a file shows up in the
diff.

nemotron/            a complete "nemotron-diarization" folder
    preprocessor_core.onnx  "preemphasized" [1, L] -> "log_mel" [1, F, 128]: frames of 512 samples
                            every 160 samples (F = (L - 512) / 160 + 1), each projected on 128
                            Hann-windowed cosines (bin c has c + 1 periods per frame), squared,
                            then log(1 + x). A toy spectrum, but every input sample counts.
                            It also insists on the exact input length 160 * (F - 1) + 512:
                            any other length fails the run.
    model.int8.onnx         the streaming model's inputs and outputs (chunk_mel, chunk_mel_length,
                            context_embeds, context_length -> logits, embeds) with a trivial body.
    constants.npz           written by numpy.savez: eight speaker slots, hidden size 4.
nemotron_four_speakers/constants.npz   the same constants with num_speakers 4.
constants_compressed.npz              the same constants written by numpy.savez_compressed.

log_mel_*.onnx       variants of the preprocessor graph for the error paths:
    log_mel_short.onnx          returns one frame fewer than asked
    log_mel_extra.onnx          returns one all-zero frame more than asked
    log_mel_renamed_output.onnx its output is called "features"
    log_mel_renamed_input.onnx  its input is called "samples", so a run with "preemphasized" fails
    log_mel_double.onnx         its "log_mel" output is float64

log_mel_reference.bin   golden rows, computed here in float64 with numpy from the definition
    (pre-emphasis 0.97, 256 zeros before the recording, zeros after it, last row zeroed), not from
    the graph. Little-endian; three cases one after the other, each:
        u32 sample count n, u32 row count r,
        r times: u32 row index, 128 float32 values
    Case 1: n = 1000 samples of seeded noise, which follow the case as n float32 values; all rows.
    Case 2: n = 959999 samples of `formula_signal`; rows around the end of the one block.
    Case 3: n = 960320 samples of `formula_signal`; rows on both sides of the block boundary (frame
            6000 starts the second block) and the last row.
    formula_signal(i) = float32(0.3 sin(0.0173 i) + 0.2 sin(0.000731 i + 0.5) + 0.1 sin(1.3 i)),
    computed in float64; the C++ test computes the same samples.
"""

import io
import os
import struct
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
HOP = 160
HALF = 256
FRAME = 2 * HALF
BINS = 128
PREEMPHASIS = 0.97


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---------------------------------------------------------------- the log-mel stand-in

def log_mel_graph(input_name="preemphasized", output_name="log_mel", frames="exact", output_type=None):
    two_pi = 2.0 * np.pi / FRAME
    nodes = [
        helper.make_node("Range", ["j_start", "j_limit", "one_f"], ["j"]),  # [512]
        helper.make_node("Range", ["one_f", "c_limit", "one_f"], ["c"]),  # [128]: 1 .. 128
        helper.make_node("Unsqueeze", ["c", "axis1"], ["c_col"]),  # [128, 1]
        helper.make_node("Unsqueeze", ["j", "axis0"], ["j_row"]),  # [1, 512]
        helper.make_node("Mul", ["c_col", "j_row"], ["cj"]),
        helper.make_node("Mul", ["cj", "two_pi"], ["angle"]),
        helper.make_node("Cos", ["angle"], ["cosines"]),  # [128, 512]
        helper.make_node("Mul", ["j", "two_pi"], ["j_angle"]),
        helper.make_node("Cos", ["j_angle"], ["j_cos"]),
        helper.make_node("Mul", ["j_cos", "half_f"], ["half_cos"]),
        helper.make_node("Sub", ["half_f", "half_cos"], ["hann"]),  # [512]
        helper.make_node("Mul", ["cosines", "hann"], ["basis"]),
        helper.make_node("Reshape", ["basis", "kernel_shape"], ["kernel"]),  # [128, 1, 512]
        helper.make_node("Reshape", [input_name, "signal_shape"], ["signal"]),  # [1, 1, L]
        helper.make_node("Conv", ["signal", "kernel"], ["projection"], strides=[HOP]),  # [1, 128, F]
        # The input must be exactly 160 * (F - 1) + 512 samples long: beyond the first 352, the
        # rest must fall into whole hops, or this Reshape fails the run.
        helper.make_node("Slice", [input_name, "guard_start", "guard_end", "one_i"], ["guarded"]),
        helper.make_node("Reshape", ["guarded", "hop_rows"], ["hops"]),
        helper.make_node("ReduceSum", ["hops"], ["hop_sum"], keepdims=0),
        helper.make_node("Mul", ["hop_sum", "zero_f"], ["nothing"]),
        helper.make_node("Mul", ["projection", "projection"], ["squared"]),
        helper.make_node("Add", ["squared", "nothing"], ["power"]),
        helper.make_node("Add", ["power", "one_f"], ["power_1"]),
        helper.make_node("Log", ["power_1"], ["log_power"]),
        helper.make_node("Transpose", ["log_power"], ["rows"], perm=[0, 2, 1]),  # [1, F, 128]
    ]
    last = "rows"
    if frames == "short":
        nodes.append(helper.make_node("Slice", ["rows", "zero_i", "minus_one_i", "one_i"], ["fewer"]))
        last = "fewer"
    elif frames == "extra":
        nodes.append(helper.make_node("Slice", ["rows", "zero_i", "one_i", "one_i"], ["first_row"]))
        nodes.append(helper.make_node("Mul", ["first_row", "zero_f"], ["zero_row"]))
        nodes.append(helper.make_node("Concat", ["rows", "zero_row"], ["more"], axis=1))
        last = "more"
    out_elem = TensorProto.FLOAT
    if output_type == "double":
        nodes.append(helper.make_node("Cast", [last], ["as_double"], to=TensorProto.DOUBLE))
        last = "as_double"
        out_elem = TensorProto.DOUBLE
    nodes.append(helper.make_node("Identity", [last], [output_name]))
    constants = [
        const("j_start", np.array(0.0, dtype=np.float32)),
        const("j_limit", np.array(float(FRAME), dtype=np.float32)),
        const("c_limit", np.array(float(BINS + 1), dtype=np.float32)),
        const("one_f", np.array(1.0, dtype=np.float32)),
        const("half_f", np.array(0.5, dtype=np.float32)),
        const("zero_f", np.array(0.0, dtype=np.float32)),
        const("two_pi", np.array(two_pi, dtype=np.float32)),
        const("axis0", np.array([0], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        const("zero_i", np.array([0], dtype=np.int64)),
        const("one_i", np.array([1], dtype=np.int64)),
        const("minus_one_i", np.array([-1], dtype=np.int64)),
        const("kernel_shape", np.array([BINS, 1, FRAME], dtype=np.int64)),
        const("signal_shape", np.array([1, 1, -1], dtype=np.int64)),
        const("guard_start", np.array([FRAME - HOP], dtype=np.int64)),
        const("guard_end", np.array([np.iinfo(np.int64).max], dtype=np.int64)),
        const("hop_rows", np.array([-1, HOP], dtype=np.int64)),
    ]
    used = {name for node in nodes for name in node.input}
    graph = helper.make_graph(
        nodes,
        "log_mel_stand_in",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, "samples"])],
        [helper.make_tensor_value_info(output_name, out_elem, [1, "frames", BINS])],
        [c for c in constants if c.name in used],
    )
    return helper.make_model(graph, producer_name="zarn-edge", opset_imports=OPSET)


def reference_log_mel(x):
    """The definition, in float64: what the program's framing plus the stand-in graph must give."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    rows = n // HOP + 1
    y = x.copy()
    y[1:] = x[1:] - PREEMPHASIS * x[:-1]
    padded = np.zeros(HOP * (rows - 1) + FRAME)
    padded[HALF:HALF + n] = y
    j = np.arange(FRAME)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * j / FRAME)
    basis = np.cos(2 * np.pi * np.outer(np.arange(1, BINS + 1), j) / FRAME) * hann
    out = np.empty((rows, BINS))
    for k in range(rows):
        frame = padded[HOP * k:HOP * k + FRAME]
        out[k] = np.log1p((basis @ frame) ** 2)
    out[-1] = 0.0
    return out


def reference_rows(x, indices):
    """Like reference_log_mel, but only the given rows (for recordings of a minute)."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    rows = n // HOP + 1
    j = np.arange(FRAME)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * j / FRAME)
    basis = np.cos(2 * np.pi * np.outer(np.arange(1, BINS + 1), j) / FRAME) * hann
    out = {}
    for k in indices:
        if k == rows - 1:
            out[k] = np.zeros(BINS)
            continue
        frame = np.zeros(FRAME)
        for t in range(FRAME):
            i = HOP * k - HALF + t
            if 0 <= i < n:
                frame[t] = x[i] - PREEMPHASIS * x[i - 1] if i > 0 else x[0]
        out[k] = np.log1p((basis @ frame) ** 2)
    return out


def formula_signal(n):
    i = np.arange(n, dtype=np.float64)
    return (0.3 * np.sin(0.0173 * i) + 0.2 * np.sin(0.000731 * i + 0.5) + 0.1 * np.sin(1.3 * i)).astype(np.float32)


def write_reference(path):
    out = io.BytesIO()

    noise = np.random.default_rng(20261216).uniform(-0.5, 0.5, 1000).astype(np.float32)
    full = reference_log_mel(noise)
    out.write(struct.pack("<II", len(noise), len(full)))
    for k, row in enumerate(full):
        out.write(struct.pack("<I", k))
        out.write(row.astype("<f4").tobytes())
    out.write(noise.astype("<f4").tobytes())

    for n, indices in ((959999, [0, 1, 5997, 5998, 5999]), (960320, [0, 5998, 5999, 6000, 6001, 6002])):
        rows = reference_rows(formula_signal(n), indices)
        out.write(struct.pack("<II", n, len(indices)))
        for k in indices:
            out.write(struct.pack("<I", k))
            out.write(rows[k].astype("<f4").tobytes())

    with open(path, "wb") as f:
        f.write(out.getvalue())


# ---------------------------------------------------------------- the streaming model stand-in

def streaming_model(hidden, speakers):
    rng = np.random.default_rng(8)
    nodes = [
        helper.make_node("MatMul", ["chunk_mel", "to_speakers"], ["logits"]),
        helper.make_node("MatMul", ["chunk_mel", "to_embeds"], ["chunk_embeds"]),
        helper.make_node("Concat", ["context_embeds", "chunk_embeds"], ["embeds"], axis=1),
    ]
    graph = helper.make_graph(
        nodes,
        "streaming_diarizer_stand_in",
        [
            helper.make_tensor_value_info("chunk_mel", TensorProto.FLOAT, [1, "mel_frames", BINS]),
            helper.make_tensor_value_info("chunk_mel_length", TensorProto.INT64, []),
            helper.make_tensor_value_info("context_embeds", TensorProto.FLOAT, [1, "context", hidden]),
            helper.make_tensor_value_info("context_length", TensorProto.INT64, []),
        ],
        [
            helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "mel_frames", speakers]),
            helper.make_tensor_value_info("embeds", TensorProto.FLOAT, [1, "rows", hidden]),
        ],
        [
            const("to_speakers", rng.normal(0, 0.1, (BINS, speakers)).astype(np.float32)),
            const("to_embeds", rng.normal(0, 0.1, (BINS, hidden)).astype(np.float32)),
        ],
    )
    return helper.make_model(graph, producer_name="zarn-edge", opset_imports=OPSET)


# ---------------------------------------------------------------- constants.npz

def constants(num_speakers=8):
    return {
        "hidden_size": np.int64(4),
        "num_speakers": np.int64(num_speakers),
        "subsampling_factor": np.int64(8),
        "chunk_length": np.int64(6),
        "chunk_right_context": np.int64(1),
        "fifo_length": np.int64(4),
        "speaker_cache_update_period": np.int64(2),
        "speaker_cache_length": np.int64(16),
        "speaker_cache_silence_frames_per_speaker": np.int64(1),
        "prediction_score_threshold": np.float64(0.25),
        "latest_frames_score_boost": np.float64(0.05),
        "strong_boost_rate": np.float64(0.75),
        "weak_boost_rate": np.float64(1.5),
        "min_positive_scores_rate": np.float64(0.5),
        "silence_embeds": np.array([0.5, -0.25, 0.125, 1.0], dtype=np.float32),
    }


def savez(path, compressed=False, **arrays):
    """What numpy.savez (or savez_compressed) writes, with a fixed entry time so that reruns give
    the same bytes: one "{key}.npy" entry per array, written by numpy's own array writer into a
    ZIP64-flagged entry, as numpy does."""
    mode = zipfile.ZIP_DEFLATED if compressed else zipfile.ZIP_STORED
    with zipfile.ZipFile(path, "w", mode, allowZip64=True) as archive:
        for key, value in arrays.items():
            info = zipfile.ZipInfo(key + ".npy", date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = mode
            with archive.open(info, "w", force_zip64=True) as entry:
                np.lib.format.write_array(entry, np.asanyarray(value), allow_pickle=False)


if __name__ == "__main__":
    os.makedirs("nemotron", exist_ok=True)
    os.makedirs("nemotron_four_speakers", exist_ok=True)
    save(log_mel_graph(), "nemotron/preprocessor_core.onnx")
    save(streaming_model(hidden=4, speakers=8), "nemotron/model.int8.onnx")
    savez("nemotron/constants.npz", **constants())
    savez("nemotron_four_speakers/constants.npz", **constants(num_speakers=4))
    savez("constants_compressed.npz", compressed=True, **constants())

    save(log_mel_graph(frames="short"), "log_mel_short.onnx")
    save(log_mel_graph(frames="extra"), "log_mel_extra.onnx")
    save(log_mel_graph(output_name="features"), "log_mel_renamed_output.onnx")
    save(log_mel_graph(input_name="samples"), "log_mel_renamed_input.onnx")
    save(log_mel_graph(output_type="double"), "log_mel_double.onnx")
    write_reference("log_mel_reference.bin")
