#pragma once

#include <cstdint>

#include "gpu/kernels/KernelArgs.h"

namespace quillfen::gpu
{

/** The audio network's kernel roles computed plainly on the CPU, one function per role, over
    `columns` columns. They read the same argument blocks as the GPU kernels, so a back end can
    check any one of its kernels against the matching function here.

    Sums are formed in double and rounded to float once per stored value; every tensor between
    roles is float, as on the GPU. Up-sampled inputs (view mode 2) are the float product, which
    is exactly the value an up-sampling layer would have stored.

    Not real-time code: these run in tests and tools only. */

/** One output value after activation `code` in output channel `channel` of `outChannels`. */
double applyActivation (int32_t code, double y, int32_t channel, int32_t outChannels);

/** Input sample (column, virtual channel, time >= 0) read through the views of a convolution. */
float readVirtualChannel (const InputView& a, const InputView& b, int64_t column, int32_t virtualChannel, int64_t time);

/** Input sample (column, input channel, time) of a layer's first convolution: through the views
    for time >= 0, from the column's history before the block otherwise. */
float readLayerInput (const GA0& args, int64_t column, int32_t channel, int64_t time);

/** Causal convolution with history, group 1 (role kk1). With chunkCount > 1 it writes each
    chunk's partial sum (bias in chunk 0 only, no activation) to `partials` instead of `output`. */
void referenceConvolution (const GA0& args, int columns);

/** Adds the chunk partials, applies the activation and writes `output` (role kk2). */
void referenceReducePartials (const GA0& args, int columns);

/** Depthwise causal convolution with history: inChannels = outChannels, weight [C][k] (role kk4). */
void referenceDepthwiseConvolution (const GA0& args, int columns);

/** The layer's input history after this block into `historyScratch` (role kk10). */
void referenceHistoryUpdate (const GA0& args, int columns);

/** Copies each column's new history from `historyScratch` into its next state at
    `historyOffset` (role kk11). */
void referenceHistoryCopy (const GA0& args, float* const* nextState, int columns);

/** Decimation by `factor` of a tensor of `length` samples per channel (role kk3): weighted by
    `weights` ([channel][factor]) when given, else the mean of each window. */
void referenceDecimate (const float* input, int columns, int32_t channels, int32_t length, int32_t factor,
                        const float* weights, float* output);

/** Adds each column's gate score into `score` (role kk5). */
void referenceSkipScore (const GA1& args, int columns);

/** Scales the skip tensor by the sigmoid of score plus score bias into `output` (role kk6). */
void referenceSkipApply (const GA1& args, int columns);

/** Output head of a one-channel model (role kk7): headBias + sum of headWeight[c] x input[c]. */
void referenceOutputHead (const float* input, int columns, int32_t channels, int32_t length,
                          const float* headWeight, const float* headBias, float* output);

} // namespace quillfen::gpu
