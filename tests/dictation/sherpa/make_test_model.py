#!/usr/bin/python3
"""Writes a tiny speech model of one of the kinds the app loads, in the
published file layout, with the inputs, outputs and metadata the speech
library's loader for that kind reads.

The graphs hear loudness, not words. The CTC models (NeMo CTC, SenseVoice)
write the token "好" for each frame whose loudest mel band's log energy is
above a threshold (the decoder folds a run of them into one) and blank for
each quiet frame. The non-streaming Paraformer counts the stretches of loud
frames and answers as many "好". The streaming models write "好" once where a
stretch of loud audio begins: they compare each frame with the one before
it. A test that dictates a tone into one proves that audio travels through
the real engine into the page; it says nothing about how well Mandarin is
recognised.

    make_test_model.py OUTPUT_FOLDER [KIND] [--fault FAULT]

KIND is one of
    nemo-ctc                  model.onnx (the default)
    sense-voice               model.onnx, SenseVoice (non-streaming)
    paraformer                model.onnx, Paraformer (non-streaming)
    streaming-paraformer      encoder.onnx, decoder.onnx
    zipformer, zipformer2     streaming transducers: encoder-, decoder- and
                              joiner-epoch-99-avg-1.onnx, the encoder in
                              that layout (model_type)
and each kind but nemo-ctc with "-int8" appended: the working files are the
*.int8.onnx ones (their weights stored as int8); beside each lies a float
file of the same name without ".int8" whose graph no runtime can load, so a
run that works has used the int8 files.
Every model comes with its tokens.txt.

FAULT makes the model malformed on purpose, in every file it applies to:
    missing:KEY      the metadata key KEY left out
    empty:KEY        its value ""
    negative:KEY     its value "-1"
    output-shape     the output the library reads tokens from (NeMo CTC's
                     logprobs, SenseVoice's and Paraformer's logits, the
                     streaming Paraformer decoder's sample_ids, the joiner's
                     logit) comes out with no rows on its batch axis
A KEY the kind's files do not have is refused (exit status 1), so that no
test gets a working model by a typo.

What the speech library (1.13.2, loaded with the app's configuration, one
second of a 440 Hz tone at 0.3 decoded as the app's runs do) makes of them,
as tried. "Exits" is the library ending the whole process with _Exit(-1),
status 255, no atexit handlers run; "throws" is an Ort::Exception out of the
decoding call, which aborts a process (SIGABRT) unless the caller catches
it; "refused" means the app's folder classifier does not take the model.
    every kind, output-shape: loads; SIGSEGV when it decodes.
    nemo-ctc
        vocab_size, subsampling_factor: missing refused; empty or negative
            exits at load.
        normalize_type: negative loads, then exits when it decodes; missing
            or empty works, as does any fault of model_type.
    sense-voice
        vocab_size, lfr_window_size, lfr_window_shift, normalize_samples,
        with_itn, without_itn, lang_zh: missing refused; empty or negative
            exits at load.
        lang_auto, lang_en, lang_ja, lang_ko, lang_yue: missing, empty or
            negative exits at load.
        neg_mean, inv_stddev: missing refused; empty exits at load; negative
            (a list of one number) works.
        blank_id: missing or empty works (0); negative exits at load.
    paraformer
        vocab_size, lfr_window_size, lfr_window_shift: missing refused;
            empty or negative exits at load.
        neg_mean, inv_stddev: missing refused; empty exits at load; negative
            works.
    streaming-paraformer
        vocab_size, lfr_window_size, lfr_window_shift, encoder_output_size,
        decoder_num_blocks, decoder_kernel_size: missing, empty or negative
            exits at load.
        neg_mean: missing or empty exits at load; negative loads, then
            throws when it decodes. inv_stddev the same, but negative works.
        model_type, version: no effect.
    zipformer, zipformer2
        T, decode_chunk_len, vocab_size, context_size: missing, empty or
            negative exits at load.
        encoder_dims, num_encoder_layers, cnn_module_kernels,
        left_context_len, attention_dims (zipformer), num_heads,
        query_head_dims, value_head_dims (zipformer2): missing or empty
            exits at load; negative loads, then throws when it decodes.
        model_type: missing, empty or negative: SIGSEGV at load.
        joiner_dim, version, model_author: no effect.
The int8 files behave as the float ones.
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
TOKENS = ["<blk>", "好"]

F = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, elem, dims, values):
    return helper.make_tensor(name, elem, dims, values)


def save(graph, folder, name, metadata, opset=13):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="qireloai-tests")
    model.ir_version = 7
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name))


def weight(name, rows, cols, values, int8):
    """A float weight, or (int8) the same weight stored as int8 with a scale,
    as a dynamically quantised model keeps its weights. Returns the nodes,
    the initializers and the name of the float value."""
    if not int8:
        return [], [const(name, F, [rows, cols], values)], name
    scale = 1.0 / 64
    quantised = [round(v / scale) for v in values]
    assert all(-128 <= q <= 127 for q in quantised)
    initializers = [const(name + "_quantized", TensorProto.INT8, [rows, cols], quantised),
                    const(name + "_scale", F, [], [scale])]
    nodes = [helper.make_node("DequantizeLinear", [name + "_quantized", name + "_scale"], [name])]
    return nodes, initializers, name


def unloadable(graph):
    """The same graph with an operator no runtime knows: a file that is an
    ONNX model as far as its metadata shows, but that cannot be loaded."""
    broken = onnx.GraphProto()
    broken.CopyFrom(graph)
    broken.node[0].op_type = "NoSuchOp"
    broken.node[0].domain = "qireloai.test"
    return broken


def with_empty_batch(graph, name):
    """The graph with its output `name` cut to no rows along the batch axis;
    what the graph computed from it stays as it was."""
    whole = name + "_whole"
    changed = onnx.GraphProto()
    changed.CopyFrom(graph)
    for node in changed.node:
        node.output[:] = [whole if value == name else value for value in node.output]
        node.input[:] = [whole if value == name else value for value in node.input]
    changed.initializer.extend([const("no_rows_start", I64, [1], [0]), const("no_rows_end", I64, [1], [0]),
                                const("no_rows_axis", I64, [1], [0])])
    changed.node.append(helper.make_node("Slice", [whole, "no_rows_start", "no_rows_end", "no_rows_axis"], [name]))
    for declared in changed.output:
        if declared.name == name:
            dims = declared.type.tensor_type.shape.dim
            dims[0].Clear()
            dims[0].dim_value = 0
            return changed
    raise ValueError(name + " is not an output of " + graph.name)


class Fault:
    """What is wrong with a model on purpose: a metadata key left out
    ("missing"), empty ("empty") or "-1" ("negative"), or the output the
    library reads tokens from shaped wrong ("output-shape")."""

    METADATA = {"missing": None, "empty": "", "negative": "-1"}

    def __init__(self, text):
        self.what, _, self.key = text.partition(":")
        if not (self.what == "output-shape" and not self.key or self.what in self.METADATA and self.key):
            raise ValueError(text)
        self.done = False

    def metadata(self, metadata):
        if self.what not in self.METADATA or self.key not in metadata:
            return metadata
        self.done = True
        changed = {key: value for key, value in metadata.items() if key != self.key}
        if self.METADATA[self.what] is not None:
            changed[self.key] = self.METADATA[self.what]
        return changed

    def graph(self, graph, main):
        if self.what != "output-shape" or main is None:
            return graph
        self.done = True
        return with_empty_batch(graph, main)


class ModelWriter:
    """Writes the .onnx files of one model into its folder: stem.onnx, or
    (int8) stem.int8.onnx beside an unloadable stem.onnx; with the fault, if
    one is given, where it applies."""

    def __init__(self, folder, int8, fault=None):
        self.folder = folder
        self.int8 = int8
        self.fault = fault
        self.written = []

    def write(self, stem, graph, metadata, main=None):
        """`main` names the output the library reads tokens from."""
        if self.fault:
            metadata = self.fault.metadata(metadata)
            graph = self.fault.graph(graph, main)
        if not self.int8:
            self.written.append(stem + ".onnx")
            save(graph, self.folder, stem + ".onnx", metadata)
            return
        self.written += [stem + ".int8.onnx", stem + ".onnx"]
        save(graph, self.folder, stem + ".int8.onnx", metadata)
        model = helper.make_model(unloadable(graph), producer_name="qireloai-tests",
                                  opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("qireloai.test", 1)])
        model.ir_version = 7
        for key, value in metadata.items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, str(value)
        onnx.save(model, os.path.join(self.folder, stem + ".onnx"))


# ---- non-streaming NeMo CTC --------------------------------------------------

def nemo_ctc(out):
    assert not out.int8
    features = tensor("audio_signal", F, [1, FEATURE_DIM, "T"])
    length = tensor("length", I64, [1])
    logprobs = tensor("logprobs", F, [1, "T", 2])
    constants = [
        const("threshold", F, [], [THRESHOLD]),
        const("steepness", F, [], [STEEPNESS]),
        const("zero", F, [], [0.0]),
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
    unused = tensor("unused_length", I64, [1])
    graph = helper.make_graph(nodes, "loudness_ctc", [features, length], [logprobs, unused], initializer=constants)
    out.write("model", graph, {"vocab_size": 2, "subsampling_factor": 1, "normalize_type": "",
                               "model_type": "EncDecCTCModelBPE"}, main="logprobs")


# ---- streaming Paraformer ----------------------------------------------------
#
# The library cuts the features into chunks of 61 frames, stacks 7 frames
# at a time, 6 apart (LFR), normalises them with neg_mean and inv_stddev
# (the latter scaled by sqrt(encoder_output_size)), adds a positional
# encoding within [-1, 1], and puts 8 stacked frames of the chunk before in
# front (zeros for the first chunk). The encoder answers enc, enc_len and
# alphas; the library integrates alphas and fires an acoustic embedding
# each time the sum reaches 1. The decoder answers logits and sample_ids
# for the embeddings, and passes decoder_num_blocks caches of shape
# (1, encoder_output_size, decoder_kernel_size - 1) from one chunk to the
# next.

LFR_WINDOW = 7
LFR_SHIFT = 6
PARAFORMER_DIM = 4           # encoder_output_size
PARAFORMER_BLOCKS = 2        # decoder_num_blocks
PARAFORMER_KERNEL = 3        # decoder_kernel_size
# The library feeds the models that stack frames (both Paraformers and
# SenseVoice) samples scaled to the 16-bit range: digital silence stays at
# about -15.9, a tone at a tenth of full scale gives more than 25. After the
# mean of 10 is taken off, silence is below -24 even with the positional
# encoding, the zeros that stand for "before the first chunk" are 0, and loud
# audio is above 10.
LFR_MEAN = 10.0
LFR_THRESHOLD = 5.0


def paraformer_encoder():
    stacked = FEATURE_DIM * LFR_WINDOW
    speech = tensor("speech", F, [1, "T", stacked])
    speech_lengths = tensor("speech_lengths", I32, [1])
    outputs = [tensor("enc", F, [1, "T", PARAFORMER_DIM]), tensor("enc_len", I32, [1]), tensor("alphas", F, [1, "T"])]
    constants = [
        const("threshold", F, [], [LFR_THRESHOLD]),
        const("one", F, [], [1.0]),
        const("loud_before_start", F, [1, 1], [1.0]),
        const("slice_start", I64, [1], [0]),
        const("slice_end", I64, [1], [-1]),
        const("slice_axis", I64, [1], [1]),
        const("channels", F, [PARAFORMER_DIM], [1.0] + [0.0] * (PARAFORMER_DIM - 1)),
    ]
    nodes = [
        # (1, T, 560) -> (1, T): 1 for a loud stacked frame, 0 for a quiet one
        helper.make_node("ReduceMax", ["speech"], ["energy"], axes=[2], keepdims=0),
        helper.make_node("Greater", ["energy", "threshold"], ["is_loud"]),
        helper.make_node("Cast", ["is_loud"], ["loud"], to=F),
        # the frame before each; the first is taken as loud, so that it never
        # counts as a start (the library ignores it anyway)
        helper.make_node("Slice", ["loud", "slice_start", "slice_end", "slice_axis"], ["loud_but_last"]),
        helper.make_node("Concat", ["loud_before_start", "loud_but_last"], ["before"], axis=1),
        helper.make_node("Sub", ["one", "before"], ["quiet_before"]),
        # a weight of exactly 1 where loudness starts: one token fires there
        helper.make_node("Mul", ["loud", "quiet_before"], ["alphas"]),
        helper.make_node("Unsqueeze", ["loud", "slice_axis_2"], ["loud_column"]),
        helper.make_node("Mul", ["loud_column", "channels"], ["enc"]),
        helper.make_node("Identity", ["speech_lengths"], ["enc_len"]),
    ]
    constants.append(const("slice_axis_2", I64, [1], [2]))
    return helper.make_graph(nodes, "loudness_paraformer_encoder", [speech, speech_lengths], outputs,
                             initializer=constants)


def paraformer_decoder(int8):
    dim, caches = PARAFORMER_DIM, PARAFORMER_BLOCKS
    inputs = [tensor("enc", F, [1, "T", dim]), tensor("enc_len", I32, [1]),
              tensor("acoustic_embeds", F, [1, "K", dim]), tensor("acoustic_embeds_len", I32, [1])]
    inputs += [tensor(f"in_cache_{i}", F, [1, dim, PARAFORMER_KERNEL - 1]) for i in range(caches)]
    outputs = [tensor("logits", F, [1, "K", 2]), tensor("sample_ids", I64, [1, "K"])]
    outputs += [tensor(f"out_cache_{i}", F, [1, dim, PARAFORMER_KERNEL - 1]) for i in range(caches)]
    # an embedding fired on loud audio carries 1 in its first channel: the
    # token's score is that channel, the blank's one half
    nodes, initializers, to_scores = weight("to_scores", dim, 2, [0.0, 1.0] + [0.0] * (2 * dim - 2), int8)
    initializers.append(const("blank_bias", F, [2], [0.5, 0.0]))
    nodes += [
        helper.make_node("MatMul", ["acoustic_embeds", to_scores], ["scores"]),
        helper.make_node("Add", ["scores", "blank_bias"], ["logits"]),
        helper.make_node("ArgMax", ["logits"], ["sample_ids"], axis=2, keepdims=0),
    ]
    nodes += [helper.make_node("Identity", [f"in_cache_{i}"], [f"out_cache_{i}"]) for i in range(caches)]
    return helper.make_graph(nodes, "loudness_paraformer_decoder", inputs, outputs, initializer=initializers)


def streaming_paraformer(out):
    stacked = FEATURE_DIM * LFR_WINDOW
    out.write("encoder", paraformer_encoder(), {
        "model_type": "paraformer",
        "version": "1",
        "vocab_size": 2,
        "lfr_window_size": LFR_WINDOW,
        "lfr_window_shift": LFR_SHIFT,
        "encoder_output_size": PARAFORMER_DIM,
        "decoder_num_blocks": PARAFORMER_BLOCKS,
        "decoder_kernel_size": PARAFORMER_KERNEL,
        "neg_mean": ",".join([str(-LFR_MEAN)] * stacked),
        # scaled by sqrt(encoder_output_size) = 2 in the library: 1 in all
        "inv_stddev": ",".join(["0.5"] * stacked),
    })
    out.write("decoder", paraformer_decoder(out.int8), {"model_type": "paraformer", "version": "1"},
              main="sample_ids")


# ---- non-streaming SenseVoice ------------------------------------------------
#
# The library stacks 7 frames at a time, 6 apart (LFR), and normalises them
# with neg_mean and inv_stddev; the model gets them as x, with x_length, and
# the ids of the language and of the text normalisation it is asked for, as
# the metadata names them (lang_zh, with_itn, ...). Its logits have 4 rows
# more than x has frames: the library decodes them by CTC (blank_id, 0 when
# the metadata has none) and takes the first 4 tokens for the language, the
# emotion, the kind of audio and the normalisation, the rest for the text.
#
# This model writes its language and normalisation inputs as tokens of those
# ids, then a fixed emotion and kind of audio, then "好" for each loud stacked
# frame and blank for each quiet one. If the library asked for no language
# (id 0, the blank), the text would lose its first token.

SENSE_VOICE_TOKENS = ["<blk>", "好", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>",
                      "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>"]


def sense_voice_id(token):
    return SENSE_VOICE_TOKENS.index(token)


def one_hot(token, vocabulary):
    return [1.0 if t == token else 0.0 for t in vocabulary]


def sense_voice(out):
    vocabulary = SENSE_VOICE_TOKENS
    size = len(vocabulary)
    stacked = FEATURE_DIM * LFR_WINDOW
    inputs = [tensor("x", F, ["N", "T", stacked]), tensor("x_length", I32, ["N"]),
              tensor("language", I32, ["N"]), tensor("text_norm", I32, ["N"])]
    logits = tensor("logits", F, ["N", "T4", size])
    # row 0 of to_tokens for a quiet frame (blank), row 1 for a loud one (好)
    nodes, initializers, to_tokens = weight("to_tokens", 2, size,
                                            one_hot("<blk>", vocabulary) + one_hot("好", vocabulary), out.int8)
    initializers += [
        const("threshold", F, [], [LFR_THRESHOLD]),
        const("one", F, [], [1.0]),
        const("zero", F, [], [0.0]),
        const("ids", I32, [size], list(range(size))),
        const("axes_1_2", I64, [2], [1, 2]),
        const("emotion", F, [1, 1, size], one_hot("<|NEUTRAL|>", vocabulary)),
        const("event", F, [1, 1, size], one_hot("<|Speech|>", vocabulary)),
    ]
    nodes += [
        # (N, T, 560) -> (N, T, 1): 1 for a loud stacked frame, 0 for a quiet one
        helper.make_node("ReduceMax", ["x"], ["energy"], axes=[2], keepdims=1),
        helper.make_node("Greater", ["energy", "threshold"], ["is_loud"]),
        helper.make_node("Cast", ["is_loud"], ["loud"], to=F),
        helper.make_node("Sub", ["one", "loud"], ["quiet"]),
        helper.make_node("Concat", ["quiet", "loud"], ["choice"], axis=2),
        helper.make_node("MatMul", ["choice", to_tokens], ["frames"]),
        # (N,) -> (N, 1, vocabulary): the tokens whose ids the inputs are
        helper.make_node("Unsqueeze", ["language", "axes_1_2"], ["language_column"]),
        helper.make_node("Equal", ["language_column", "ids"], ["is_language"]),
        helper.make_node("Cast", ["is_language"], ["language_row"], to=F),
        helper.make_node("Unsqueeze", ["text_norm", "axes_1_2"], ["text_norm_column"]),
        helper.make_node("Equal", ["text_norm_column", "ids"], ["is_text_norm"]),
        helper.make_node("Cast", ["is_text_norm"], ["text_norm_row"], to=F),
        helper.make_node("Mul", ["language_row", "zero"], ["no_row"]),
        helper.make_node("Add", ["no_row", "emotion"], ["emotion_row"]),
        helper.make_node("Add", ["no_row", "event"], ["event_row"]),
        helper.make_node("Concat", ["language_row", "emotion_row", "event_row", "text_norm_row", "frames"],
                         ["logits"], axis=1),
    ]
    # x_length is part of the interface; the graph does not need it
    graph = helper.make_graph(nodes, "loudness_sense_voice", inputs, [logits], initializer=initializers)
    languages = {"auto": "<blk>", "zh": "<|zh|>", "en": "<|en|>", "yue": "<|yue|>", "ja": "<|ja|>", "ko": "<|ko|>"}
    metadata = {"vocab_size": size, "blank_id": 0, "lfr_window_size": LFR_WINDOW, "lfr_window_shift": LFR_SHIFT,
                "normalize_samples": 0,
                "with_itn": sense_voice_id("<|withitn|>"), "without_itn": sense_voice_id("<|woitn|>"),
                "neg_mean": ",".join([str(-LFR_MEAN)] * stacked), "inv_stddev": ",".join(["1"] * stacked)}
    metadata.update({"lang_" + name: sense_voice_id(token) for name, token in languages.items()})
    out.write("model", graph, metadata, main="logits")


# ---- non-streaming Paraformer ------------------------------------------------
#
# Stacked and normalised as for SenseVoice, the frames go in as speech, with
# speech_lengths. The model answers logits, one row per token it heard, and
# token_num; the library takes the best token of each row up to the first
# "</s>", and writes every one of them (a blank too).
#
# This model counts the stretches of loud stacked frames (a loud frame after
# a quiet one, or first) and answers as many rows of "好", then "</s>".

PARAFORMER_TOKENS = ["<blank>", "<s>", "</s>", "好"]


def paraformer(out):
    vocabulary = PARAFORMER_TOKENS
    size = len(vocabulary)
    stacked = FEATURE_DIM * LFR_WINDOW
    inputs = [tensor("speech", F, ["N", "T", stacked]), tensor("speech_lengths", I32, ["N"])]
    outputs = [tensor("logits", F, ["N", "T", size]), tensor("token_num", I32, ["N"])]
    # row 0 of to_tokens for a row past the tokens heard (</s>), row 1 for one of them (好)
    nodes, initializers, to_tokens = weight("to_tokens", 2, size,
                                            one_hot("</s>", vocabulary) + one_hot("好", vocabulary), out.int8)
    initializers += [
        const("threshold", F, [], [LFR_THRESHOLD]),
        const("one", F, [], [1.0]),
        const("zero", F, [], [0.0]),
        const("start", I64, [1], [0]),
        const("first_end", I64, [1], [1]),
        const("all_but_last", I64, [1], [-1]),
        const("axis_1", I64, [1], [1]),
        const("axis_2", I64, [1], [2]),
        const("cumsum_axis", I64, [], [1]),
    ]
    nodes += [
        # (N, T, 560) -> (N, T): 1 for a loud stacked frame, 0 for a quiet one
        helper.make_node("ReduceMax", ["speech"], ["energy"], axes=[2], keepdims=0),
        helper.make_node("Greater", ["energy", "threshold"], ["is_loud"]),
        helper.make_node("Cast", ["is_loud"], ["loud"], to=F),
        # the frame before each, quiet before the first
        helper.make_node("Slice", ["loud", "start", "first_end", "axis_1"], ["first"]),
        helper.make_node("Mul", ["first", "zero"], ["quiet_before_first"]),
        helper.make_node("Slice", ["loud", "start", "all_but_last", "axis_1"], ["loud_but_last"]),
        helper.make_node("Concat", ["quiet_before_first", "loud_but_last"], ["before"], axis=1),
        helper.make_node("Sub", ["one", "before"], ["quiet_before"]),
        helper.make_node("Mul", ["loud", "quiet_before"], ["starts"]),
        # (N, 1): how many stretches; (N, T): 0, 1, 2, ... along each row
        helper.make_node("ReduceSum", ["starts", "axis_1"], ["count"], keepdims=1),
        helper.make_node("Add", ["quiet_before_first", "one"], ["one_each"]),
        helper.make_node("Shape", ["loud"], ["shape_of_loud"]),
        helper.make_node("Expand", ["one_each", "shape_of_loud"], ["ones"]),
        helper.make_node("CumSum", ["ones", "cumsum_axis"], ["counted"]),
        helper.make_node("Sub", ["counted", "one"], ["position"]),
        # row k is a token while k < count, "</s>" after
        helper.make_node("Less", ["position", "count"], ["is_token"]),
        helper.make_node("Cast", ["is_token"], ["token"], to=F),
        helper.make_node("Sub", ["one", "token"], ["past_tokens"]),
        helper.make_node("Unsqueeze", ["past_tokens", "axis_2"], ["past_tokens_column"]),
        helper.make_node("Unsqueeze", ["token", "axis_2"], ["token_column"]),
        helper.make_node("Concat", ["past_tokens_column", "token_column"], ["choice"], axis=2),
        helper.make_node("MatMul", ["choice", to_tokens], ["logits"]),
        helper.make_node("ReduceSum", ["starts", "axis_1"], ["stretches"], keepdims=0),
        helper.make_node("Cast", ["stretches"], ["token_num"], to=I32),
    ]
    # speech_lengths is part of the interface; the graph does not need it
    graph = helper.make_graph(nodes, "loudness_paraformer", inputs, outputs, initializer=initializers)
    out.write("model", graph, {
        "vocab_size": size,
        "lfr_window_size": LFR_WINDOW,
        "lfr_window_shift": LFR_SHIFT,
        "neg_mean": ",".join([str(-LFR_MEAN)] * stacked),
        "inv_stddev": ",".join(["1"] * stacked),
    }, main="logits")


# ---- streaming Zipformer transducers -------------------------------------
#
# The library runs the encoder on chunks of T feature frames, decode_chunk_len
# apart, and gives it its states from the chunk before (zeros at first) in
# the order and shapes the encoder's layout has; the encoder answers
# encoder_out and the new states in the same order. The greedy search runs
# the decoder on the last context_size tokens and the joiner on each frame
# of encoder_out with the decoder's output.
#
# These encoders take 4 frames into one output frame (as the real ones
# subsample by 4) and need no state: each chunk begins with the last 4
# frames of the chunk before (T = decode_chunk_len + 4), so each output frame
# knows whether the 4 frames before it were loud. The states go through
# unchanged.

CHUNK = 32                  # decode_chunk_len
SUBSAMPLING = 4
T_FRAMES = CHUNK + SUBSAMPLING
JOINER_DIM = 4
ENCODER_DIM = 8
LEFT_CONTEXT = 4
KERNEL = 3


def zipformer_states():
    """The states of an icefall "zipformer" encoder with one stack of one
    layer: cached_len, cached_avg, cached_key, cached_val, cached_val2,
    cached_conv1, cached_conv2."""
    return [
        ("cached_len_0", I64, [1, "N"]),
        ("cached_avg_0", F, [1, "N", ENCODER_DIM]),
        ("cached_key_0", F, [1, LEFT_CONTEXT, "N", ENCODER_DIM]),
        ("cached_val_0", F, [1, LEFT_CONTEXT, "N", ENCODER_DIM // 2]),
        ("cached_val2_0", F, [1, LEFT_CONTEXT, "N", ENCODER_DIM // 2]),
        ("cached_conv1_0", F, [1, "N", ENCODER_DIM, KERNEL - 1]),
        ("cached_conv2_0", F, [1, "N", ENCODER_DIM, KERNEL - 1]),
    ]


ZIPFORMER2_HEADS = 2
ZIPFORMER2_HEAD_DIM = 4


def zipformer2_states():
    """The states of an icefall "zipformer2" encoder with one stack of one
    layer: per layer cached_key, cached_nonlin_attn, cached_val1,
    cached_val2, cached_conv1, cached_conv2; then embed_states and
    processed_lens."""
    key_dim = ZIPFORMER2_HEAD_DIM * ZIPFORMER2_HEADS
    embed_dim = (((FEATURE_DIM - 1) // 2) - 1) // 2
    return [
        ("cached_key_0", F, [LEFT_CONTEXT, "N", key_dim]),
        ("cached_nonlin_attn_0", F, [1, "N", LEFT_CONTEXT, 3 * ENCODER_DIM // 4]),
        ("cached_val1_0", F, [LEFT_CONTEXT, "N", key_dim]),
        ("cached_val2_0", F, [LEFT_CONTEXT, "N", key_dim]),
        ("cached_conv1_0", F, ["N", ENCODER_DIM, KERNEL // 2]),
        ("cached_conv2_0", F, ["N", ENCODER_DIM, KERNEL // 2]),
        ("embed_states", F, ["N", 128, 3, embed_dim]),
        ("processed_lens", I64, ["N"]),
    ]


def transducer_encoder(states, name):
    x = tensor("x", F, ["N", T_FRAMES, FEATURE_DIM])
    inputs = [x] + [tensor(n, t, s) for n, t, s in states]
    out_frames = CHUNK // SUBSAMPLING
    outputs = [tensor("encoder_out", F, ["N", out_frames, JOINER_DIM])]
    outputs += [tensor("new_" + n, t, s) for n, t, s in states]
    constants = [
        const("threshold", F, [], [THRESHOLD]),
        const("one", F, [], [1.0]),
        const("groups", I64, [3], [0, T_FRAMES // SUBSAMPLING, SUBSAMPLING]),
        const("zero_index", I64, [1], [0]),
        const("one_index", I64, [1], [1]),
        const("last_index", I64, [1], [T_FRAMES // SUBSAMPLING]),
        const("all_but_last", I64, [1], [T_FRAMES // SUBSAMPLING - 1]),
        const("axis_1", I64, [1], [1]),
        const("axis_2", I64, [1], [2]),
        const("channels", F, [JOINER_DIM], [1.0] + [0.0] * (JOINER_DIM - 1)),
    ]
    nodes = [
        # (N, T, 80) -> (N, T): 1 for a loud frame, 0 for a quiet one
        helper.make_node("ReduceMax", ["x"], ["energy"], axes=[2], keepdims=0),
        helper.make_node("Greater", ["energy", "threshold"], ["is_loud"]),
        helper.make_node("Cast", ["is_loud"], ["loud_frames"], to=F),
        # (N, T/4): a group of 4 frames is loud if one of them is
        helper.make_node("Reshape", ["loud_frames", "groups"], ["grouped"]),
        helper.make_node("ReduceMax", ["grouped"], ["loud"], axes=[2], keepdims=0),
        # each group after the first, and the one before it
        helper.make_node("Slice", ["loud", "one_index", "last_index", "axis_1"], ["current"]),
        helper.make_node("Slice", ["loud", "zero_index", "all_but_last", "axis_1"], ["before"]),
        helper.make_node("Sub", ["one", "before"], ["quiet_before"]),
        helper.make_node("Mul", ["current", "quiet_before"], ["starts"]),
        # (N, T/4 - 1, joiner_dim): "loudness starts here" in the first channel
        helper.make_node("Unsqueeze", ["starts", "axis_2"], ["starts_column"]),
        helper.make_node("Mul", ["starts_column", "channels"], ["encoder_out"]),
    ]
    nodes += [helper.make_node("Identity", [n], ["new_" + n]) for n, _, _ in states]
    return helper.make_graph(nodes, name, inputs, outputs, initializer=constants)


def transducer_decoder(int8):
    y = tensor("y", I64, ["N", 2])
    out = tensor("decoder_out", F, ["N", JOINER_DIM])
    # the tokens so far do not matter to a loudness model
    nodes, initializers, embedding = weight("embedding", 2, JOINER_DIM, [0.0] * (2 * JOINER_DIM), int8)
    nodes += [
        helper.make_node("Cast", ["y"], ["y_float"], to=F),
        helper.make_node("MatMul", ["y_float", embedding], ["decoder_out"]),
    ]
    return helper.make_graph(nodes, "loudness_transducer_decoder", [y], [out], initializer=initializers)


def transducer_joiner(int8):
    inputs = [tensor("encoder_out", F, ["N", JOINER_DIM]), tensor("decoder_out", F, ["N", JOINER_DIM])]
    logit = tensor("logit", F, ["N", 2])
    # the token's score is the "starts here" channel, the blank's one half
    nodes, initializers, to_scores = weight("to_scores", JOINER_DIM, 2,
                                            [0.0, 1.0] + [0.0] * (2 * JOINER_DIM - 2), int8)
    initializers.append(const("blank_bias", F, [2], [0.5, 0.0]))
    nodes += [
        helper.make_node("Add", ["encoder_out", "decoder_out"], ["joined"]),
        helper.make_node("MatMul", ["joined", to_scores], ["scores"]),
        helper.make_node("Add", ["scores", "blank_bias"], ["logit"]),
    ]
    return helper.make_graph(nodes, "loudness_transducer_joiner", inputs, [logit], initializer=initializers)


def zipformer(out, layout):
    common = {"model_type": layout, "version": "1", "model_author": "qireloai-tests",
              "T": T_FRAMES, "decode_chunk_len": CHUNK,
              "encoder_dims": ENCODER_DIM, "num_encoder_layers": 1, "cnn_module_kernels": KERNEL,
              "left_context_len": LEFT_CONTEXT}
    if layout == "zipformer":
        states = zipformer_states()
        common["attention_dims"] = ENCODER_DIM
    else:
        states = zipformer2_states()
        common.update({"query_head_dims": ZIPFORMER2_HEAD_DIM, "value_head_dims": ZIPFORMER2_HEAD_DIM,
                       "num_heads": ZIPFORMER2_HEADS})
    out.write("encoder-epoch-99-avg-1", transducer_encoder(states, "loudness_" + layout + "_encoder"), common)
    out.write("decoder-epoch-99-avg-1", transducer_decoder(out.int8), {"vocab_size": 2, "context_size": 2})
    out.write("joiner-epoch-99-avg-1", transducer_joiner(out.int8), {"joiner_dim": JOINER_DIM}, main="logit")


# Each kind's maker and its tokens, the line number of each its id.
KINDS = {
    "nemo-ctc": (nemo_ctc, TOKENS),
    "sense-voice": (sense_voice, SENSE_VOICE_TOKENS),
    "paraformer": (paraformer, PARAFORMER_TOKENS),
    "streaming-paraformer": (streaming_paraformer, TOKENS),
    "zipformer": (lambda out: zipformer(out, "zipformer"), TOKENS),
    "zipformer2": (lambda out: zipformer(out, "zipformer2"), TOKENS),
}


def main():
    args = sys.argv[1:]
    fault = None
    if "--fault" in args:
        at = args.index("--fault")
        try:
            fault = Fault(args[at + 1])
        except (IndexError, ValueError):
            sys.exit(__doc__)
        del args[at:at + 2]
    if len(args) not in (1, 2):
        sys.exit(__doc__)
    out = args[0]
    kind = args[1] if len(args) == 2 else "nemo-ctc"
    int8 = kind.endswith("-int8") and kind != "nemo-ctc-int8"
    found = KINDS.get(kind[:-len("-int8")] if int8 else kind)
    if found is None:
        sys.exit(__doc__)
    make, tokens = found
    os.makedirs(out, exist_ok=True)
    writer = ModelWriter(out, int8, fault)
    make(writer)
    if fault and not fault.done:
        # a fault that changed nothing would leave a working model
        for name in writer.written:
            os.remove(os.path.join(out, name))
        sys.exit(f"{kind} has no metadata key {fault.key!r}")
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("".join(f"{token} {number}\n" for number, token in enumerate(tokens)))


if __name__ == "__main__":
    main()
