// Writes valid audio networks of several shapes as the fuzzer's starting corpus, so that it
// begins deep inside the checker instead of having to discover the ONNX layout by chance.

#include "support/OnnxModelBuilder.h"

#include <cstdio>
#include <fstream>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    auto write = [&] (const std::string& name, const onnxtest::AudioNetOptions& o) {
        const auto bytes = onnxtest::buildAudioNet (o).modelBytes();
        std::ofstream file (folder + "/" + name + ".onnx", std::ios::binary);
        file.write (reinterpret_cast<const char*> (bytes.data()), std::streamsize (bytes.size()));
        return bool (file);
    };

    bool ok = true;
    onnxtest::AudioNetOptions o;
    o.D = 1;
    ok = ok && write ("static", o);
    o.hypernet = true;
    ok = ok && write ("hypernet", o);
    o.pair[1] = o.pair[6] = o.pair[13] = true;
    o.withOc = false;
    ok = ok && write ("hypernet-pairs-no-oc", o);
    o = {};
    o.D = 1;
    o.io = 2;
    o.factors = { 8, 2, 4, 2 };
    o.scalesAsConstant = false;
    o.stateInputs = false;
    o.pair[3] = true;
    ok = ok && write ("static-io2-pairs", o);
    return ok ? 0 : 1;
}
