#pragma once

// Op types, node-name components and initializer names that the exported audio network
// carries. The model checker recognises the network's structure by them, the back ends look
// the fixed tensors up by them, and the model generator (tools/modelgen/names.py) must produce exactly these.
//
// Node names follow the PyTorch exporter's "/module/sub/Op" form; the checker looks at the
// first non-empty component, i.e. the top-level module name.

namespace quillfen::gpu::modelnames
{

// Op types.
inline constexpr const char* kLayerConvOp = "Conv";
inline constexpr const char* kUpConvOp = "ConvTranspose";
inline constexpr const char* kMeanDecimationOp = "AveragePool"; // kernel_shape = factors[1], factors[3]
inline constexpr const char* kRepeatUpsampleOp = "Resize";      // last scale = factors[4], factors[6]
inline constexpr const char* kTanhOp = "Tanh";                  // activation 0
inline constexpr const char* kSplitActivationOp = "Slice";      // activation 1
inline constexpr const char* kLinearActivationOp = "Identity";  // activation 2

// Top-level module names of the resampling convolutions.
inline constexpr const char* kDecimateF0 = "dec_f0"; // strided depthwise Conv, strides = factors[0]
inline constexpr const char* kDecimateF2 = "dec_f2"; // strided depthwise Conv, strides = factors[2]
inline constexpr const char* kUpsampleF5 = "up_f5";  // ConvTranspose, strides = factors[5]
inline constexpr const char* kUpsampleF7 = "up_f7";  // ConvTranspose, strides = factors[7]

// Layer modules: "enc_1".."enc_5" (C1..C5), "up2".."up5" (U2..U5), "upconv_2".."upconv_5"
// (UC2..UC5) and the optional "bottleneck_oc" (OC).
inline constexpr const char* kEncoderPrefix = "enc_";
inline constexpr const char* kDecoderPrefix = "up";
inline constexpr const char* kMergePrefix = "upconv_";
inline constexpr const char* kBottleneckName = "bottleneck_oc";

// Convolutions that are not layers: the skip gates "sk_0".."sk_3" and the output head.
inline constexpr const char* kSkipGatePrefix = "sk_";
inline constexpr const char* kHeadName = "out_head";

// Fixed model weights (initializers).
inline constexpr const char* kHeadWeight = "out_head.weight"; // [io][D][1]
inline constexpr const char* kHeadBias = "out_head.bias";     // [io]
inline constexpr const char* kDecimateF0Weight = "dec_f0.weight"; // [D][1][f0]
inline constexpr const char* kDecimateF2Weight = "dec_f2.weight"; // [4D][1][f2]
inline constexpr const char* kUpsampleF5Weight = "up_f5.weight";  // [8D][1][f5]
inline constexpr const char* kUpsampleF7Weight = "up_f7.weight";  // [2D][1][f7]

// Skip gate n (0..3, gate 0 at the deepest level) holds "sk_<n>.gate.weight" [H][C][1],
// "sk_<n>.gate.bias" [H], "sk_<n>.skip.weight" [H][C][1], "sk_<n>.skip.bias" [H],
// "sk_<n>.score.weight" [1][H][1] and "sk_<n>.score.bias" [1].
inline constexpr const char* kSkipGateTensorSuffixes[6] = { ".gate.weight", ".gate.bias", ".skip.weight",
                                                            ".skip.bias", ".score.weight", ".score.bias" };

// Graph input suffixes: per-call layer weights and biases, and layer state ("C1_s" ... "UC2_s").
inline constexpr const char* kWeightInputSuffix = "_k";
inline constexpr const char* kBiasInputSuffix = "_b";
inline constexpr const char* kStateInputSuffix = "_s";

} // namespace quillfen::gpu::modelnames
