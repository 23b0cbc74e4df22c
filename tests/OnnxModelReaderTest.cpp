#include "gpu/model/OnnxGraph.h"

#include "support/OnnxModelBuilder.h"

#include <gtest/gtest.h>

#include <random>

using namespace quillfen::gpu;
using onnxtest::GraphSpec;
using onnxtest::InputSpec;
using onnxtest::NodeSpec;
using onnxtest::ProtoWriter;
using onnxtest::TensorSpec;

namespace
{

bool parse (OnnxGraph& graph, const std::vector<uint8_t>& bytes)
{
    return graph.parseModel (bytes.data(), bytes.size());
}

// A ModelProto around one graph message.
std::vector<uint8_t> modelWithGraph (const ProtoWriter& graph)
{
    return ProtoWriter().message (7, graph).data();
}

// A graph with one node and one initializer given as a raw TensorProto message.
std::vector<uint8_t> modelWithTensor (const ProtoWriter& tensor)
{
    return modelWithGraph (ProtoWriter()
                               .message (1, NodeSpec { "n", "Relu", { "x" }, { "y" } }.toProto())
                               .message (5, tensor));
}

const OnnxTensor* tensorOf (const OnnxGraph& graph, const std::string& name)
{
    return graph.findInitializer (name);
}

} // namespace

TEST (OnnxModelReader, readsNodesAttributesInitializersAndInputs)
{
    GraphSpec g;
    NodeSpec conv { "/enc_1/Conv", "Conv", { "x", "w", "b" }, { "y" } };
    conv.setInt ("group", 3);
    conv.setInt ("negative", -5);
    conv.setIntList ("strides", { 2 });
    conv.setIntList ("pads", { 0, 300, -1 });
    g.nodes.push_back (conv);
    g.nodes.push_back ({ "", "Tanh", { "y" }, { "z" } });
    g.initializers.push_back ({ "w", { 4, 1, 3 }, { 1.5f, -2.0f, 3.25f }, TensorSpec::Encoding::rawData });
    g.initializers.push_back ({ "b", { 4 }, { 7.0f, 8.0f }, TensorSpec::Encoding::floatData });
    g.initializers.push_back ({ "p", { 2 }, { -1.0f, 0.5f }, TensorSpec::Encoding::packedFloatData });
    g.inputs.push_back ({ "x", { 1, 2, -1 } });
    g.inputs.push_back ({ "C1_k", { 8, 1, 5 } });

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, g.modelBytes()));

    ASSERT_EQ (graph.nodes.size(), 2u);
    const OnnxNode& n = graph.nodes[0];
    EXPECT_EQ (n.name, "/enc_1/Conv");
    EXPECT_EQ (n.opType, "Conv");
    EXPECT_EQ (n.inputs, (std::vector<std::string> { "x", "w", "b" }));
    EXPECT_EQ (n.outputs, (std::vector<std::string> { "y" }));
    EXPECT_EQ (n.intAttributes.at ("group"), 3);
    EXPECT_EQ (n.intAttributes.at ("negative"), -5);
    EXPECT_EQ (n.intListAttributes.at ("strides"), (std::vector<int64_t> { 2 }));
    EXPECT_EQ (n.intListAttributes.at ("pads"), (std::vector<int64_t> { 0, 300, -1 }));
    EXPECT_EQ (graph.nodes[1].name, "");
    EXPECT_EQ (graph.nodes[1].opType, "Tanh");

    ASSERT_EQ (graph.initializers.size(), 3u);
    EXPECT_EQ (tensorOf (graph, "w")->dims, (std::vector<int64_t> { 4, 1, 3 }));
    EXPECT_EQ (tensorOf (graph, "w")->data, (std::vector<float> { 1.5f, -2.0f, 3.25f }));
    EXPECT_EQ (tensorOf (graph, "b")->data, (std::vector<float> { 7.0f, 8.0f }));
    EXPECT_EQ (tensorOf (graph, "p")->data, (std::vector<float> { -1.0f, 0.5f }));

    ASSERT_EQ (graph.inputs.size(), 2u);
    EXPECT_EQ (graph.findInput ("x")->dims, (std::vector<int64_t> { 1, 2, -1 })); // symbolic dimension
    EXPECT_EQ (graph.findInput ("C1_k")->dims, (std::vector<int64_t> { 8, 1, 5 }));
    EXPECT_TRUE (graph.attributeTensor.empty());
}

TEST (OnnxModelReader, lookupsAreExactAndFindInputTakesTheFirst)
{
    GraphSpec g;
    g.nodes.push_back ({ "n", "Relu", { "x" }, { "y" } });
    g.initializers.push_back ({ "Weight", { 1 }, { 1.0f } });
    g.inputs.push_back ({ "x", { 1 } });
    g.inputs.push_back ({ "x", { 2 } });

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, g.modelBytes()));
    EXPECT_NE (graph.findInitializer ("Weight"), nullptr);
    EXPECT_EQ (graph.findInitializer ("weight"), nullptr);
    EXPECT_EQ (graph.findInitializer ("Weigh"), nullptr);
    EXPECT_EQ (graph.findInput ("x")->dims, (std::vector<int64_t> { 1 }));
    EXPECT_EQ (graph.findInput ("X"), nullptr);
}

TEST (OnnxModelReader, tensorEncodings)
{
    struct Case
    {
        const char* what;
        ProtoWriter tensor;
        std::vector<float> expected;
    };
    const auto named = [] { return ProtoWriter().string (8, "t").packedVarints (1, { 2 }); };
    const std::vector<uint8_t> tenBytes = [] {
        auto b = ProtoWriter::floatBytes ({ 1.0f, 2.0f });
        b.push_back (0xAA);
        b.push_back (0xBB);
        return b;
    }();

    const Case cases[] = {
        { "raw FLOAT with 10 bytes holds 2 floats", named().varint (2, 1).bytes (9, tenBytes), { 1.0f, 2.0f } },
        { "raw_data before data_type reads as FLOAT", named().bytes (9, ProtoWriter::floatBytes ({ 3.0f })).varint (2, 7), { 3.0f } },
        { "raw INT64 converts to float", named().varint (2, 7).bytes (9, ProtoWriter::int64Bytes ({ 2, 3, -4 })), { 2.0f, 3.0f, -4.0f } },
        { "raw INT64 drops an incomplete tail", named().varint (2, 7).bytes (9, { 5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3 }), { 5.0f } },
        { "int64_data is not taken", named().varint (2, 7).packedVarints (7, { 2, 3 }), {} },
        { "raw DOUBLE is ignored", named().varint (2, 11).bytes (9, std::vector<uint8_t> (16, 0x3f)), {} },
        { "packed float_data drops a partial float", named().bytes (4, { 0, 0, 0x80, 0x3f, 1, 2, 3 }), { 1.0f } },
        { "float_data values append", named().floatValue (4, 1.0f).packedFloats (4, { 2.0f, 3.0f }).floatValue (4, 4.0f),
          { 1.0f, 2.0f, 3.0f, 4.0f } },
        { "raw FLOAT replaces earlier float_data", named().floatValue (4, 9.0f).bytes (9, ProtoWriter::floatBytes ({ 5.0f })), { 5.0f } },
        { "external data leaves the tensor empty",
          named().varint (2, 1).message (13, ProtoWriter().string (1, "location").string (2, "w.bin")).varint (14, 1), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OnnxGraph graph;
        ASSERT_TRUE (parse (graph, modelWithTensor (c.tensor)));
        const OnnxTensor* t = graph.findInitializer ("t");
        ASSERT_NE (t, nullptr);
        EXPECT_EQ (t->data, c.expected);
        EXPECT_EQ (t->dims, (std::vector<int64_t> { 2 }));
    }
}

TEST (OnnxModelReader, initializerNamesAndRepeatedFields)
{
    const auto tensor = [] (const char* name, float v) { return TensorSpec { name, { 1 }, { v } }.toProto(); };
    ProtoWriter graphMsg;
    graphMsg.message (1, NodeSpec { "first", "Relu", { "x" }, { "y" } }.toProto())
        .message (5, tensor ("a", 1.0f))
        .message (5, tensor ("", 2.0f))  // dropped: no name
        .message (5, tensor ("a", 3.0f)) // replaces the first "a"
        .message (5, ProtoWriter().string (8, "old").string (8, "renamed").floatValue (4, 4.0f));
    // A node whose name and op type arrive twice keeps the last of each.
    graphMsg.message (1, ProtoWriter().string (3, "x1").string (3, "x2").string (4, "Add").string (4, "Mul").string (1, "p").string (1, "q"));
    const ProtoWriter second = ProtoWriter().message (1, NodeSpec { "other", "Relu" }.toProto());

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, ProtoWriter().message (7, graphMsg).message (7, second).data()));

    EXPECT_EQ (graph.initializers.size(), 2u);
    EXPECT_EQ (graph.findInitializer ("a")->data, (std::vector<float> { 3.0f }));
    EXPECT_NE (graph.findInitializer ("renamed"), nullptr);
    EXPECT_EQ (graph.findInitializer ("old"), nullptr);
    ASSERT_EQ (graph.nodes.size(), 3u); // a second graph field appends
    EXPECT_EQ (graph.nodes[1].name, "x2");
    EXPECT_EQ (graph.nodes[1].opType, "Mul");
    EXPECT_EQ (graph.nodes[1].inputs, (std::vector<std::string> { "p", "q" }));
    EXPECT_EQ (graph.nodes[2].name, "other");
}

TEST (OnnxModelReader, attributesOfEveryForm)
{
    ProtoWriter node;
    node.string (4, "Op")
        .message (5, ProtoWriter().string (1, "i").varint (3, 5).varint (3, 6))                // last integer wins
        .message (5, ProtoWriter().string (1, "list").varint (8, 1).packedVarints (8, { 2, 3 }).varint (8, 4))
        .message (5, ProtoWriter().string (1, "list2").packedVarints (8, { 9 }))
        .message (5, ProtoWriter().string (1, "list2").packedVarints (8, { 10, 11 }))           // replaces
        .message (5, ProtoWriter().string (1, "f").floatValue (2, 1.5f))                        // float: not taken
        .message (5, ProtoWriter().string (1, "s").string (4, "text"))                          // string: not taken
        .message (5, ProtoWriter().string (1, "g").message (6, ProtoWriter().message (1, NodeSpec { "inner", "Relu" }.toProto())))
        .message (5, ProtoWriter().string (1, "empty").packedVarints (8, {}))                   // empty list: not stored
        .message (5, ProtoWriter().varint (3, 12));                                             // no name

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, modelWithGraph (ProtoWriter().message (1, node))));
    ASSERT_EQ (graph.nodes.size(), 1u); // the subgraph's node is not read
    const OnnxNode& n = graph.nodes[0];
    EXPECT_EQ (n.intAttributes, (std::map<std::string, int64_t> { { "i", 6 }, { "", 12 } }));
    EXPECT_EQ (n.intListAttributes, (std::map<std::string, std::vector<int64_t>> { { "list", { 1, 2, 3, 4 } }, { "list2", { 10, 11 } } }));
}

TEST (OnnxModelReader, constantNodesBecomeInitializersNamedAfterTheirOutput)
{
    GraphSpec g;
    NodeSpec named { "/r/Constant", "Constant", {}, { "scales" } };
    named.valueTensor = TensorSpec { "ignored_name", { 3 }, { 1.0f, 1.0f, 4.0f } };
    NodeSpec replacing { "/r/Constant_1", "Constant", {}, { "w" } };
    replacing.valueTensor = TensorSpec { "", { 1 }, { 9.0f } };
    NodeSpec scalar { "/r/Constant_2", "Constant", {}, { "scalar" } };
    scalar.valueTensor = TensorSpec { "", {}, { 2.0f } };
    NodeSpec emptyValue { "/r/Constant_3", "Constant", {}, { "nothing" } };
    emptyValue.valueTensor = TensorSpec {};
    NodeSpec noOutput { "/r/Constant_4", "Constant" };
    noOutput.valueTensor = TensorSpec { "", { 1 }, { 1.0f } };
    NodeSpec notConstant { "/r/ConstantOfShape", "ConstantOfShape", { "s" }, { "cos" } };
    notConstant.valueTensor = TensorSpec { "", { 1 }, { 1.0f } };
    g.nodes = { named, notConstant, scalar, emptyValue, noOutput };

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, g.modelBytes()));
    ASSERT_NE (graph.findInitializer ("scales"), nullptr);
    EXPECT_EQ (graph.findInitializer ("scales")->data, (std::vector<float> { 1.0f, 1.0f, 4.0f }));
    EXPECT_EQ (graph.findInitializer ("ignored_name"), nullptr);
    EXPECT_EQ (graph.findInitializer ("scalar")->data, (std::vector<float> { 2.0f }));
    EXPECT_EQ (graph.findInitializer ("nothing"), nullptr);
    EXPECT_EQ (graph.findInitializer ("cos"), nullptr);
    EXPECT_EQ (graph.nodes.size(), 5u); // Constant nodes stay in the node list
    EXPECT_TRUE (graph.attributeTensor.empty());

    // A Constant after an initializer of the same name replaces it.
    ProtoWriter graphMsg;
    graphMsg.message (5, TensorSpec { "w", { 1 }, { 1.0f } }.toProto()).message (1, replacing.toProto());
    ASSERT_TRUE (parse (graph, modelWithGraph (graphMsg)));
    EXPECT_EQ (graph.findInitializer ("w")->data, (std::vector<float> { 9.0f }));
}

TEST (OnnxModelReader, skipsFieldsItDoesNotTake)
{
    // Large fields the reader does not take come before the graph; every message carries
    // unknown fields of every valid wire type and listed fields with the wrong wire type.
    const auto unknowns = [] (ProtoWriter w) {
        return w.varint (99, 123456789).fixed64 (98, 42).fixed32 (97, 7).string (96, "unknown").varint (1000000, 1);
    };
    ProtoWriter metadata;
    for (int i = 0; i < 200; ++i)
        metadata.message (14, ProtoWriter().string (1, "key" + std::to_string (i)).string (2, std::string (500, 'v')));

    ProtoWriter tensor = unknowns (ProtoWriter()).string (8, "t").varint (8, 5).fixed32 (9, 1).bytes (2, { 1 }).floatValue (4, 2.0f);
    ProtoWriter node = unknowns (ProtoWriter()).string (4, "Relu").varint (1, 3).fixed64 (3, 1).string (2, "y");
    ProtoWriter input = unknowns (ProtoWriter()).string (1, "x").varint (2, 3);
    ProtoWriter graphMsg = unknowns (ProtoWriter()).message (1, node).message (5, tensor).message (11, input).varint (1, 1).fixed32 (5, 0);

    ProtoWriter model;
    model.varint (1, 8).string (2, "producer").message (8, ProtoWriter().string (1, "").varint (2, 17)).raw (metadata.data());
    model.varint (7, 3); // the graph field with another wire type is skipped
    model.message (7, graphMsg);
    model = unknowns (model);

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, model.data()));
    ASSERT_EQ (graph.nodes.size(), 1u);
    EXPECT_EQ (graph.nodes[0].opType, "Relu");
    EXPECT_TRUE (graph.nodes[0].inputs.empty());
    EXPECT_EQ (graph.nodes[0].outputs, (std::vector<std::string> { "y" }));
    ASSERT_NE (graph.findInitializer ("t"), nullptr);
    EXPECT_EQ (graph.findInitializer ("t")->data, (std::vector<float> { 2.0f }));
    ASSERT_EQ (graph.inputs.size(), 1u);
    EXPECT_TRUE (graph.inputs[0].dims.empty());
}

TEST (OnnxModelReader, valueInfoShapes)
{
    const auto dim = [] (ProtoWriter d) { return ProtoWriter().message (1, d); };
    struct Case
    {
        const char* what;
        ProtoWriter type;
        std::vector<int64_t> expected;
    };
    const ProtoWriter shape = ProtoWriter().raw (dim (ProtoWriter().varint (1, 4)).data()).raw (dim (ProtoWriter().string (2, "batch")).data()).raw (dim (ProtoWriter()).data());
    const Case cases[] = {
        { "values, symbolic and unknown", ProtoWriter().message (1, ProtoWriter().varint (1, 1).message (2, shape)), { 4, -1, -1 } },
        { "no shape", ProtoWriter().message (1, ProtoWriter().varint (1, 1)), {} },
        { "sequence type instead of tensor", ProtoWriter().message (4, ProtoWriter().message (1, ProtoWriter())), {} },
        { "second shape replaces the first",
          ProtoWriter().message (1, ProtoWriter().message (2, shape).message (2, dim (ProtoWriter().varint (1, 7)))), { 7 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OnnxGraph graph;
        const ProtoWriter info = ProtoWriter().string (1, "in").message (2, c.type);
        ASSERT_TRUE (parse (graph, modelWithGraph (ProtoWriter().message (1, NodeSpec { "n", "Relu" }.toProto()).message (11, info))));
        ASSERT_EQ (graph.inputs.size(), 1u);
        EXPECT_EQ (graph.inputs[0].dims, c.expected);
    }
}

TEST (OnnxModelReader, refusesModelsWithoutNodes)
{
    OnnxGraph graph;
    EXPECT_FALSE (graph.parseModel (nullptr, 0));
    EXPECT_FALSE (graph.parseModel (nullptr, 10));
    const uint8_t one = 0;
    EXPECT_FALSE (graph.parseModel (&one, 0));

    GraphSpec onlyData;
    onlyData.initializers.push_back ({ "w", { 1 }, { 1.0f } });
    onlyData.inputs.push_back ({ "x", { 1 } });
    EXPECT_FALSE (parse (graph, onlyData.modelBytes()));
    EXPECT_NE (graph.findInitializer ("w"), nullptr); // what was read stays

    EXPECT_FALSE (parse (graph, ProtoWriter().varint (1, 8).string (2, "no graph").data()));
}

TEST (OnnxModelReader, parseModelStartsFromAnEmptyGraph)
{
    GraphSpec a;
    a.nodes.push_back ({ "a", "Relu" });
    a.initializers.push_back ({ "wa", { 1 }, { 1.0f } });
    a.inputs.push_back ({ "xa", { 1 } });
    GraphSpec b;
    b.nodes.push_back ({ "b", "Relu" });

    OnnxGraph graph;
    ASSERT_TRUE (parse (graph, a.modelBytes()));
    ASSERT_TRUE (parse (graph, b.modelBytes()));
    ASSERT_EQ (graph.nodes.size(), 1u);
    EXPECT_EQ (graph.nodes[0].name, "b");
    EXPECT_TRUE (graph.initializers.empty());
    EXPECT_TRUE (graph.inputs.empty());
}

TEST (OnnxModelReader, refusesMalformedWire)
{
    const std::vector<uint8_t> node = NodeSpec { "n", "Relu", { "x" }, { "y" } }.toProto().data();
    const auto inNode = [&] (ProtoWriter extra) { return modelWithGraph (ProtoWriter().message (1, ProtoWriter().raw (node).raw (extra.data()))); };
    const auto inGraph = [&] (ProtoWriter extra) { return modelWithGraph (ProtoWriter().bytes (1, node).raw (extra.data())); };
    const auto inTensor = [&] (ProtoWriter extra) { return modelWithTensor (ProtoWriter().string (8, "t").raw (extra.data())); };

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        { "a tenth varint byte that continues", inGraph (ProtoWriter().key (99, 0).raw ({ 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00 })) },
        { "a key varint that never ends", ProtoWriter().raw ({ 0xff, 0xff, 0xff }).data() },
        { "an over-long key", inGraph (ProtoWriter().raw ({ 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01 })) },
        { "wire type 3 (start group)", inGraph (ProtoWriter().key (99, 3)) },
        { "wire type 4 (end group)", inNode (ProtoWriter().key (99, 4)) },
        { "wire type 6", inTensor (ProtoWriter().key (99, 6).raw ({ 0, 0, 0, 0 })) },
        { "wire type 7", ProtoWriter().key (99, 7).message (7, ProtoWriter().bytes (1, node)).data() },
        { "a length past the message end", inNode (ProtoWriter().key (1, 2).rawVarint (50).raw ({ 'a', 'b' })) },
        { "a length past the enclosing message", inGraph (ProtoWriter().key (5, 2).rawVarint (3).raw ({ 0x42, 0x0a })) },
        { "a huge length", inGraph (ProtoWriter().key (96, 2).rawVarint (~uint64_t { 0 })) },
        { "a fixed64 cut short", inGraph (ProtoWriter().key (98, 1).raw ({ 1, 2, 3, 4, 5, 6, 7 })) },
        { "a fixed32 cut short", inTensor (ProtoWriter().key (4, 5).raw ({ 1, 2, 3 })) },
        { "a packed varint running out of its run", inTensor (ProtoWriter().bytes (1, { 0x05, 0x80 })) },
        { "a varint value cut off", inNode (ProtoWriter().key (5, 2).rawVarint (3).raw ({ 0x18, 0x80, 0x80 })) },
        { "an unterminated attribute ints run", inNode (ProtoWriter().message (5, ProtoWriter().string (1, "a").bytes (8, { 0x81 }))) },
        { "a broken dim inside an input shape",
          modelWithGraph (ProtoWriter().bytes (1, node).message (11, ProtoWriter().string (1, "x").message (2, ProtoWriter().message (1, ProtoWriter().message (2, ProtoWriter().message (1, ProtoWriter().key (1, 0).raw ({ 0x80 }))))))) },
        { "a tensor with more than the allowed rank", inTensor (ProtoWriter().packedVarints (1, std::vector<int64_t> (OnnxGraph::kMaxDims + 1, 1))) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OnnxGraph graph;
        EXPECT_FALSE (parse (graph, c.bytes));
    }
}

TEST (OnnxModelReader, skipFieldStopsAtTheEnd)
{
    const uint8_t bytes[] = { 0x96, 0x01, 0x02, 0x03 };
    struct Case
    {
        uint32_t wireType;
        size_t available;
        bool ok;
        size_t consumed;
    };
    const Case cases[] = {
        { 0, 4, true, 2 }, { 0, 1, false, 0 }, { 1, 4, false, 0 }, { 5, 4, true, 4 },
        { 5, 3, false, 0 }, { 2, 4, false, 0 }, { 3, 4, false, 0 }, { 7, 4, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "wire type " << c.wireType << ", " << c.available << " bytes");
        const uint8_t* cursor = bytes;
        EXPECT_EQ (OnnxGraph::skipField (cursor, bytes + c.available, c.wireType), c.ok);
        if (c.ok)
        {
            EXPECT_EQ (size_t (cursor - bytes), c.consumed);
        }
    }
    const uint8_t lengthDelimited[] = { 0x02, 'a', 'b', 'c' };
    const uint8_t* cursor = lengthDelimited;
    EXPECT_TRUE (OnnxGraph::skipField (cursor, lengthDelimited + 4, 2));
    EXPECT_EQ (cursor, lengthDelimited + 3);
}

TEST (OnnxModelReader, capsWhatOneModelMayDeclare)
{
    // Each of these costs a few bytes in the file but a sizeable object in memory.
    ProtoWriter manyNodes;
    for (size_t i = 0; i <= OnnxGraph::kMaxNodes; ++i)
        manyNodes.bytes (1, {});
    OnnxGraph graph;
    EXPECT_FALSE (parse (graph, modelWithGraph (manyNodes)));
    EXPECT_LE (graph.nodes.size(), OnnxGraph::kMaxNodes);

    ProtoWriter manyOutputs;
    for (size_t i = 0; i <= OnnxGraph::kMaxNodeIo; ++i)
        manyOutputs.bytes (2, {});
    EXPECT_FALSE (parse (graph, modelWithGraph (ProtoWriter().message (1, manyOutputs))));

    ProtoWriter manyInputs;
    manyInputs.bytes (1, {});
    for (size_t i = 0; i <= OnnxGraph::kMaxGraphInputs; ++i)
        manyInputs.bytes (11, {});
    EXPECT_FALSE (parse (graph, modelWithGraph (manyInputs)));
}

TEST (OnnxModelReader, everyTruncationInsideAMessageIsRefused)
{
    // The graph message of a whole audio network, cut at every byte and wrapped in a model
    // whose length fits the cut: the reader must accept exactly the cuts that fall between
    // two graph fields (after at least one node) and refuse every cut inside a field, however
    // deeply nested.
    onnxtest::AudioNetOptions o;
    o.D = 1;
    o.pair[4] = true;
    const GraphSpec g = onnxtest::buildAudioNet (o);
    ProtoWriter graphMsg;
    std::vector<bool> boundary (1, true);
    const auto add = [&] (uint64_t field, const ProtoWriter& message) {
        graphMsg.message (field, message);
        boundary.resize (graphMsg.size() + 1, false);
        boundary[graphMsg.size()] = true;
    };
    add (1, g.nodes.front().toProto());
    const size_t firstNodeEnd = graphMsg.size();
    for (size_t i = 1; i < g.nodes.size(); ++i)
        add (1, g.nodes[i].toProto());
    for (const auto& t : g.initializers)
        add (5, t.toProto());
    for (const auto& in : g.inputs)
        add (11, in.toProto());

    const std::vector<uint8_t>& whole = graphMsg.data();
    OnnxGraph graph;
    for (size_t length = 0; length <= whole.size(); ++length)
    {
        const std::vector<uint8_t> model =
            modelWithGraph (ProtoWriter().raw (std::vector<uint8_t> (whole.begin(), whole.begin() + std::ptrdiff_t (length))));
        const bool expected = boundary[length] && length >= firstNodeEnd;
        ASSERT_EQ (graph.parseModel (model.data(), model.size()), expected) << "graph cut after " << length << " bytes";
    }
    EXPECT_EQ (graph.nodes.size(), g.nodes.size());
    EXPECT_EQ (graph.inputs.size(), g.inputs.size());

    // And the model itself cut short: the graph's length prefix then overruns it.
    const std::vector<uint8_t> bytes = g.modelBytes();
    for (size_t length = 0; length < bytes.size(); ++length)
        ASSERT_FALSE (graph.parseModel (bytes.data(), length)) << "model cut after " << length << " bytes";
}

TEST (OnnxModelReader, survivesGarbageAndCorruption)
{
    std::mt19937 rng (12345);
    const std::vector<uint8_t> model = onnxtest::buildAudioNet().modelBytes();
    OnnxGraph graph;

    for (int round = 0; round < 2000; ++round)
    {
        std::vector<uint8_t> bytes;
        if (round % 2 == 0)
        {
            bytes.resize (rng() % 512);
            for (auto& b : bytes)
                b = uint8_t (rng());
        }
        else
        {
            bytes = model;
            const int flips = 1 + int (rng() % 8);
            for (int i = 0; i < flips; ++i)
                bytes[rng() % bytes.size()] ^= uint8_t (1u << (rng() % 8));
        }
        if (graph.parseModel (bytes.data(), bytes.size()))
        {
            EXPECT_FALSE (graph.nodes.empty());
        }
    }
}
