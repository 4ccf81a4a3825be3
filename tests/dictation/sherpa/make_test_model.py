#!/usr/bin/python3
"""Writes a tiny non-streaming CTC speech model in the NeMo layout that the
offline engine loads: model.onnx and tokens.txt.

The graph hears loudness, not words: each frame whose loudest mel band's log
energy is above a threshold comes out as the token "好", each quiet frame as
blank.
A test that dictates a tone into it proves that audio travels through the
real engine into the page; it says nothing about how well Mandarin is
recognised.

    make_test_model.py OUTPUT_FOLDER
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

FEATURE_DIM = 80
# Digital silence gives about -15.9 in every mel band; a tone or a voice at a
# tenth of full scale gives well above zero in the bands it falls into.
THRESHOLD = -8.0
STEEPNESS = 4.0


def graph():
    features = helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, FEATURE_DIM, "T"])
    length = helper.make_tensor_value_info("length", TensorProto.INT64, [1])
    logprobs = helper.make_tensor_value_info("logprobs", TensorProto.FLOAT, [1, "T", 2])
    constants = [
        helper.make_tensor("threshold", TensorProto.FLOAT, [], [THRESHOLD]),
        helper.make_tensor("steepness", TensorProto.FLOAT, [], [STEEPNESS]),
        helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
    ]
    nodes = [
        # (1, 80, T) -> (1, 1, T): how loud each frame is
        helper.make_node("ReduceMax", ["audio_signal"], ["energy"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["energy", "threshold"], ["above"]),
        helper.make_node("Mul", ["above", "steepness"], ["token_score"]),
        helper.make_node("Mul", ["token_score", "zero"], ["blank_score"]),
        # id 0 is the blank, id 1 the token
        helper.make_node("Concat", ["blank_score", "token_score"], ["scores"], axis=1),
        helper.make_node("Transpose", ["scores"], ["scores_t"], perm=[0, 2, 1]),
        helper.make_node("LogSoftmax", ["scores_t"], ["logprobs"], axis=-1),
        # the length input is part of the interface; the graph does not need it
        helper.make_node("Identity", ["length"], ["unused_length"]),
    ]
    unused = helper.make_tensor_value_info("unused_length", TensorProto.INT64, [1])
    return helper.make_graph(nodes, "loudness_ctc", [features, length], [logprobs, unused], initializer=constants)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    model = helper.make_model(graph(), opset_imports=[helper.make_opsetid("", 13)], producer_name="qireloai-tests")
    model.ir_version = 7
    for key, value in {"vocab_size": "2", "subsampling_factor": "1", "normalize_type": "",
                       "model_type": "EncDecCTCModelBPE"}.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("<blk> 0\n好 1\n")


if __name__ == "__main__":
    main()
