#!/usr/bin/python3
"""Writes tiny stand-ins for the four kinds of speech model, so that the recognizer tests build
and run real sherpa-onnx recognizers without the multi-gigabyte published models.

Run with Debian's python3-onnx (apt-get install python3-onnx):
    /usr/bin/python3 make_fixtures.py
from this folder. The output is deterministic, so a rerun that changes a file shows up in the
diff.

Each folder holds the files of one catalogue kind, under the catalogue's file names, with the
input and output names, shapes and metadata that sherpa-onnx reads for that family. What they
compute is meaningless as speech recognition, but chosen so that a decode gives a known text:

parakeet/      (ParakeetTransducer: NeMo TDT transducer, offline, model_type nemo_transducer)
    The prediction network embeds the last token; the joiner ignores the audio and picks
    "zarn" after the start, then "edge", then blank from then on. Any second of audio gives the
    text "zarn edge".

nemotron/      (NemotronStreaming: NeMo cache-aware streaming transducer, online)
    Same prediction network and joiner idea without durations, with the encoder caches and the
    streaming metadata (window_size, chunk_shift, cache dimensions). Text "zarn edge".

canary/        (Canary: encoder and decoder of a multitask model)
    The decoder keeps every token it was fed in its first state (one row per token), and its
    logits count the language tokens seen so far: after the prompt, the word token of the prompt's
    language wins ("fr" for the prompt language <|fr|>), after that <|endoftext|>. The text
    therefore names the language that sherpa-onnx put into the prompt.

cohere/        (Cohere: encoder and decoder of Cohere Transcribe)
    The decoder gets the whole prompt at once; its logits count the prompt's language tokens the
    same way, so the text is the prompt's language ("de" for <|de|>).
"""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(model, folder, name):
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, name))


def write_tokens(folder, tokens):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens):
            f.write(f"{t} {i}\n")


def make_model(graph, metadata=None):
    model = helper.make_model(graph, producer_name="zarn-edge", opset_imports=OPSET)
    if metadata:
        helper.set_model_props(model, metadata)
    return model


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def i32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.INT32, shape)


def i64(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.INT64, shape)


# ---------------------------------------------------------------- transducers

TRANSDUCER_TOKENS = ["▁zarn", "▁edge", "<blk>"]
BLANK = 2
PRED_HIDDEN = 4


def prediction_network(name):
    """targets [B, 1] int32 -> decoder output [B, 4, 1]: the one-hot-like embedding of the token."""
    embedding = np.zeros((len(TRANSDUCER_TOKENS), PRED_HIDDEN), dtype=np.float32)
    embedding[BLANK, 0] = 1.0
    embedding[0, 1] = 1.0
    embedding[1, 2] = 1.0
    nodes = [
        helper.make_node("Gather", ["embedding", "targets"], ["embedded"]),  # [B, 1, 4]
        helper.make_node("Transpose", ["embedded"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    graph = helper.make_graph(
        nodes,
        name,
        [
            i32("targets", ["batch", 1]),
            i32("target_length", ["batch"]),
            f32("states.1", [1, "batch", PRED_HIDDEN]),
            f32("onnx::Slice_3", [1, "batch", PRED_HIDDEN]),
        ],
        [
            f32("outputs", ["batch", PRED_HIDDEN, 1]),
            i32("prednet_lengths", ["batch"]),
            f32("states", [1, "batch", PRED_HIDDEN]),
            f32("162", [1, "batch", PRED_HIDDEN]),
        ],
        [const("embedding", embedding)],
    )
    return make_model(graph)


def joiner(name, num_durations):
    """Picks the next token from the prediction network's output alone: start -> zarn -> edge -> blank."""
    width = len(TRANSDUCER_TOKENS) + num_durations
    weights = np.zeros((PRED_HIDDEN, width), dtype=np.float32)
    weights[0, 0] = 5.0      # after the start (blank embedding): zarn
    weights[1, 1] = 5.0      # after zarn: edge
    weights[2, BLANK] = 5.0  # after edge: blank
    if num_durations:
        weights[:, len(TRANSDUCER_TOKENS) + 1] = 1.0  # always move one frame on
    nodes = [
        helper.make_node("Reshape", ["decoder_outputs", "flat_shape"], ["flat"]),
        helper.make_node("MatMul", ["flat", "weights"], ["scores"]),
        helper.make_node("Reshape", ["scores", "out_shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes,
        name,
        [f32("encoder_outputs", ["batch", PRED_HIDDEN, 1]), f32("decoder_outputs", ["batch", PRED_HIDDEN, 1])],
        [f32("outputs", ["batch", 1, 1, width])],
        [
            const("weights", weights),
            const("flat_shape", np.array([-1, PRED_HIDDEN], dtype=np.int64)),
            const("out_shape", np.array([-1, 1, 1, width], dtype=np.int64)),
        ],
    )
    return make_model(graph)


def parakeet(folder):
    feat_dim = 80
    nodes = [
        helper.make_node("Slice", ["audio_signal", "zero", "four", "one"], ["outputs"]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "parakeet_encoder",
        [f32("audio_signal", ["batch", feat_dim, "frames"]), i64("length", ["batch"])],
        [f32("outputs", ["batch", PRED_HIDDEN, "frames"]), i64("encoded_lengths", ["batch"])],
        [
            const("zero", np.array([0], dtype=np.int64)),
            const("four", np.array([PRED_HIDDEN], dtype=np.int64)),
            const("one", np.array([1], dtype=np.int64)),
        ],
    )
    encoder = make_model(
        graph,
        {
            "model_type": "EncDecRNNTBPEModel",
            "vocab_size": str(len(TRANSDUCER_TOKENS) - 1),
            "subsampling_factor": "8",
            "normalize_type": "per_feature",
            "pred_rnn_layers": "1",
            "pred_hidden": str(PRED_HIDDEN),
            "feat_dim": str(feat_dim),
            "is_giga_am": "0",
            "url": "https://example.invalid/parakeet-tdt-stand-in",
        },
    )
    save(encoder, folder, "encoder.int8.onnx")
    save(prediction_network("parakeet_decoder"), folder, "decoder.int8.onnx")
    save(joiner("parakeet_joiner", num_durations=5), folder, "joiner.int8.onnx")
    write_tokens(folder, TRANSDUCER_TOKENS)


def nemotron(folder):
    feat_dim = 128
    channel = [1, 2, 4]
    time = [1, 4, 2]
    nodes = [
        helper.make_node("Slice", ["audio_signal", "zero", "four", "one"], ["outputs"]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
        helper.make_node("Identity", ["cache_last_channel"], ["cache_last_channel_next"]),
        helper.make_node("Identity", ["cache_last_time"], ["cache_last_time_next"]),
        helper.make_node("Identity", ["cache_last_channel_len"], ["cache_last_channel_next_len"]),
    ]
    graph = helper.make_graph(
        nodes,
        "nemotron_encoder",
        [
            f32("audio_signal", ["batch", feat_dim, "frames"]),
            i64("length", ["batch"]),
            f32("cache_last_channel", ["batch"] + channel),
            f32("cache_last_time", ["batch"] + time),
            i64("cache_last_channel_len", ["batch"]),
        ],
        [
            f32("outputs", ["batch", PRED_HIDDEN, "frames"]),
            i64("encoded_lengths", ["batch"]),
            f32("cache_last_channel_next", ["batch"] + channel),
            f32("cache_last_time_next", ["batch"] + time),
            i64("cache_last_channel_next_len", ["batch"]),
        ],
        [
            const("zero", np.array([0], dtype=np.int64)),
            const("four", np.array([PRED_HIDDEN], dtype=np.int64)),
            const("one", np.array([1], dtype=np.int64)),
        ],
    )
    metadata = {
        "model_type": "EncDecRNNTBPEModel",
        "vocab_size": str(len(TRANSDUCER_TOKENS) - 1),
        "window_size": "16",
        "chunk_shift": "8",
        "subsampling_factor": "1",
        "normalize_type": "NA",
        "pred_rnn_layers": "1",
        "pred_hidden": str(PRED_HIDDEN),
        "feat_dim": str(feat_dim),
    }
    for i, d in enumerate(channel, start=1):
        metadata[f"cache_last_channel_dim{i}"] = str(d)
    for i, d in enumerate(time, start=1):
        metadata[f"cache_last_time_dim{i}"] = str(d)
    save(make_model(graph, metadata), folder, "encoder.int8.onnx")
    save(prediction_network("nemotron_decoder"), folder, "decoder.int8.onnx")
    save(joiner("nemotron_joiner", num_durations=0), folder, "joiner.int8.onnx")
    write_tokens(folder, TRANSDUCER_TOKENS)


# ---------------------------------------------------------------- attention models

PROMPT_TOKENS = [
    "<|endoftext|>",
    "<|startofcontext|>",
    "<|startoftranscript|>",
    "<|emo:undefined|>",
    "<|pnc|>",
    "<|nopnc|>",
    "<|itn|>",
    "<|noitn|>",
    "<|notimestamp|>",
    "<|nodiarize|>",
]


def language_vocabulary(languages):
    tokens = PROMPT_TOKENS + [f"<|{l}|>" for l in languages] + [f"▁{l}" for l in languages]
    return tokens


def language_scores(tokens, languages):
    """[V, V]: a language token votes for its word; any word seen votes strongly for the end."""
    index = {t: i for i, t in enumerate(tokens)}
    v = len(tokens)
    weights = np.zeros((v, v), dtype=np.float32)
    for l in languages:
        weights[index[f"<|{l}|>"], index[f"▁{l}"]] = 1.0
        weights[index[f"▁{l}"], index["<|endoftext|>"]] = 10.0
    # The end wins over nothing at all, so that a prompt without a known language ends at once.
    for t in PROMPT_TOKENS:
        weights[index[t], index["<|endoftext|>"]] = 0.05
    return weights


CANARY_LANGUAGES = ["en", "es", "de", "fr"]
CANARY_STATE_WIDTH = 1024  # sherpa-onnx starts each decoder state as [1, 0, 1024]


def canary(folder):
    feat_dim = 128
    tokens = language_vocabulary(CANARY_LANGUAGES)
    v = len(tokens)
    encoder_graph = helper.make_graph(
        [
            helper.make_node("Identity", ["audio_signal"], ["encoder_states"]),
            helper.make_node("Identity", ["length"], ["encoded_lengths"]),
            helper.make_node("Identity", ["length"], ["encoder_mask"]),
        ],
        "canary_encoder",
        [f32("audio_signal", [1, "frames", feat_dim]), i64("length", [1])],
        [f32("encoder_states", [1, "frames", feat_dim]), i64("encoded_lengths", [1]), i64("encoder_mask", [1])],
    )
    encoder = make_model(
        encoder_graph,
        {
            "model_type": "EncDecMultiTaskModel",
            "vocab_size": str(v),
            "normalize_type": "per_feature",
            "subsampling_factor": "8",
            "feat_dim": str(feat_dim),
        },
    )

    states = [f"decoder_mems_{i}" for i in range(6)]
    nodes = [
        helper.make_node("Slice", ["decoder_input_ids", "zero", "one", "one"], ["token32"]),
        helper.make_node("Cast", ["token32"], ["token"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["token", "depth", "one_hot_values"], ["one_hot"]),  # [1, 1, V]
        helper.make_node("Pad", ["one_hot", "pads"], ["row"]),  # [1, 1, 1024]
        helper.make_node("Concat", [states[0], "row"], ["next_mems_0"], axis=1),
        helper.make_node("ReduceSum", ["next_mems_0", "one"], ["history_wide"], keepdims=1),
        helper.make_node("Slice", ["history_wide", "zero", "depth", "two"], ["history"]),
        helper.make_node("MatMul", ["history", "scores"], ["logits"]),
    ]
    for i in range(1, 6):
        nodes.append(helper.make_node("Identity", [states[i]], [f"next_mems_{i}"]))
    decoder_graph = helper.make_graph(
        nodes,
        "canary_decoder",
        [i32("decoder_input_ids", [1, 2])]
        + [f32(s, [1, f"n{i}", CANARY_STATE_WIDTH]) for i, s in enumerate(states)]
        + [f32("encoder_states", [1, "frames", feat_dim]), i64("encoder_mask", [1])],
        [f32("logits", [1, 1, v])]
        + [f32(f"next_mems_{i}", [1, f"m{i}", CANARY_STATE_WIDTH]) for i in range(6)],
        [
            const("zero", np.array([0], dtype=np.int64)),
            const("one", np.array([1], dtype=np.int64)),
            const("two", np.array([2], dtype=np.int64)),
            const("depth", np.array([v], dtype=np.int64)),
            const("one_hot_values", np.array([0.0, 1.0], dtype=np.float32)),
            const("pads", np.array([0, 0, 0, 0, 0, CANARY_STATE_WIDTH - v], dtype=np.int64)),
            const("scores", language_scores(tokens, CANARY_LANGUAGES)),
        ],
    )
    save(encoder, folder, "encoder.int8.onnx")
    save(make_model(decoder_graph), folder, "decoder.int8.onnx")
    write_tokens(folder, tokens)


COHERE_LANGUAGES = ["ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh"]
COHERE_HIDDEN = 4
COHERE_MAX_SEQ = 8


def cohere(folder):
    feat_dim = 128
    tokens = language_vocabulary(COHERE_LANGUAGES)
    v = len(tokens)
    cross = [1, 1, "frames", COHERE_HIDDEN]  # layers, batch, frames, hidden
    encoder_graph = helper.make_graph(
        [
            helper.make_node("Transpose", ["mel"], ["frames_first"], perm=[0, 2, 1]),
            helper.make_node("Slice", ["frames_first", "zero", "hidden", "two"], ["narrow"]),
            helper.make_node("Unsqueeze", ["narrow", "zero"], ["n_layer_cross_k"]),
            helper.make_node("Identity", ["n_layer_cross_k"], ["n_layer_cross_v"]),
        ],
        "cohere_encoder",
        [f32("mel", [1, feat_dim, "frames"])],
        [f32("n_layer_cross_k", cross), f32("n_layer_cross_v", cross)],
        [
            const("zero", np.array([0], dtype=np.int64)),
            const("two", np.array([2], dtype=np.int64)),
            const("hidden", np.array([COHERE_HIDDEN], dtype=np.int64)),
        ],
    )
    encoder = make_model(encoder_graph, {"model_type": "cohere-transcribe-03-2026"})

    self_cache = [1, 1, 1, COHERE_MAX_SEQ, COHERE_HIDDEN]  # layers, batch, heads, max length, head size
    decoder_graph = helper.make_graph(
        [
            helper.make_node("OneHot", ["tokens", "depth", "one_hot_values"], ["one_hot"]),  # [1, n, V]
            helper.make_node("ReduceSum", ["one_hot", "one"], ["history"], keepdims=1),  # [1, 1, V]
            helper.make_node("MatMul", ["history", "scores"], ["last"]),
            helper.make_node("Mul", ["one_hot", "nothing"], ["zeros"]),
            helper.make_node("Add", ["zeros", "last"], ["logits"]),  # every position gets the same row
            helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
            helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
        ],
        "cohere_decoder",
        [
            i64("tokens", [1, "n"]),
            f32("in_n_layer_self_k_cache", self_cache),
            f32("in_n_layer_self_v_cache", self_cache),
            f32("n_layer_cross_k", cross),
            f32("n_layer_cross_v", cross),
            i64("offset", []),
        ],
        [
            f32("logits", [1, "n", v]),
            f32("out_n_layer_self_k_cache", self_cache),
            f32("out_n_layer_self_v_cache", self_cache),
        ],
        [
            const("one", np.array([1], dtype=np.int64)),
            const("depth", np.array([v], dtype=np.int64)),
            const("one_hot_values", np.array([0.0, 1.0], dtype=np.float32)),
            const("nothing", np.array(0.0, dtype=np.float32)),
            const("scores", language_scores(tokens, COHERE_LANGUAGES)),
        ],
    )
    save(encoder, folder, "encoder.int8.onnx")
    save(make_model(decoder_graph), folder, "decoder.int8.onnx")
    write_tokens(folder, tokens)


if __name__ == "__main__":
    parakeet("parakeet")
    nemotron("nemotron")
    canary("canary")
    cohere("cohere")
