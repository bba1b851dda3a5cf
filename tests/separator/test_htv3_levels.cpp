// Hybrid v3 DConv blocks and every encoder and decoder level against the PyTorch reference
// (htv3_reference.py) on the generated model file. Frequency-branch inputs of levels 0 to 3
// have a few frames (every frame is computed the same way); the deep levels run at their real
// sizes, which the LSTM state and the attention's decay kernel are built for.
#include "separator/htv3_buffers.hpp"
#include "separator/htv3_dconv.hpp"
#include "separator/htv3_encoders.hpp"
#include "test_htv3_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace
{

using Eigen::Index;
using htv3_test::measure;
using htv3_test::random_fill;
using htv3_test::store;
using sepnet::tensor3d;
using sepnet_v3::htv3_segment_buffers;

// One record is built on the first call and handed out by reference afterwards, so the DConv and
// encoder tests work on the same buffers. The pointer is const but the record is not: whatever one
// call leaves in it is there for the next.
htv3_segment_buffers& shared_buffers()
{
    static const auto buffers = std::make_unique<htv3_segment_buffers>(2, 343980, 4);
    return *buffers;
}

// Joins the numbers with single spaces for job parameters and labels: { 1, 3, 25 } becomes "1 3
// 25", with no space at either end, and an empty list gives an empty string.
std::string text(std::initializer_list<long> values)
{
    std::ostringstream s;
    const char* separator = "";
    for (long v : values)
    {
        s << separator << v;
        separator = " ";
    }
    return s.str();
}

TEST(Htv3Dconv, PlainAndDeepBlocksMatchReference)
{
    const auto& m = htv3_test::model();
    htv3_segment_buffers& b = shared_buffers();
    // The name also becomes the batch's directory under the fixture directory, so each batch needs
    // its own.
    htv3_test::reference_batch batch("dconv");
    struct plain_case
    {
        int branch, level;
        Index rows, steps;
        int crop;
    };
    // Crops: the full length, two short of it (the residual is the first layer's first steps),
    // and two beyond it (the residual counts as zero there).
    const plain_case plain[] = {
        { 0, 0, 3, 20, 20 }, { 1, 1, 1, 30, 28 }, { 0, 2, 2, 12, 14 },
        { 1, 3, 1, 25, 25 }, { 1, 0, 1, 17, 19 },
    };
    // Every input takes the next seed, so inputs differ from each other yet repeat exactly from
    // run to run. Inserting a case shifts the data of the cases after it.
    unsigned seed = 61;
    for (const auto& c : plain)
    {
        // Channels double per level: 48, 96, 192, 384. The case { 0, 2, 2, 12, 14 } therefore
        // makes a 2 x 192 x 12 input and asks for 14 steps back.
        tensor3d x = random_fill(tensor3d(c.rows, Index(48) << c.level, c.steps), seed++);
        const int id = batch.job("dconv", text({ c.branch, c.level, c.crop }));
        // The input has to be stored before the block runs, because the block works in place and x
        // holds the result afterwards.
        batch.input(id, "x", store(x));
        sepnet_v3::apply_dconv_v3(m, x, c.branch, c.level, c.crop);
        EXPECT_EQ(x.dimension(2), c.crop);
        batch.expect(id, "dconv branch " + text({ c.branch, c.level, c.crop }), store(x),
                     { measure::peak, 1e-5 });
    }
    for (int e = 0; e < 2; ++e)
    {
        // The two deep blocks have 768 and 1536 channels, and their step counts come from the same
        // table the network uses.
        tensor3d x = random_fill(tensor3d(1, 768 << e, sepnet_v3::deep_steps[e]), seed++);
        const int id = batch.job("deep_dconv", text({ e, sepnet_v3::deep_steps[e] }));
        batch.input(id, "x", store(x));
        sepnet_v3::apply_dconv_v3_encoder_4_5(m, x, e, sepnet_v3::deep_steps[e], b);
        batch.expect(id, "deep dconv e" + std::to_string(e), store(x), { measure::peak, 1e-5 });
        // The tolerance of 0 demands exact zeros. The record is used again by later calls, so a
        // remaining state value would leak into their results.
        for (int j = 0; j < 2; ++j)
            EXPECT_TRUE(b.lstm_layer_output[e][j][1].isZero(0.0f)) << "LSTM state left behind";
    }
    batch.run_and_compare();
}

TEST(Htv3Levels, EncodersMatchReference)
{
    const auto& m = htv3_test::model();
    htv3_segment_buffers& b = shared_buffers();
    htv3_test::reference_batch batch("encoders");
    constexpr Index frames = 5;
    unsigned seed = 81;
    const Index freq_in[4][2] = { { 4, 2048 }, { 48, 512 }, { 96, 128 }, { 192, 32 } };
    // Channels and samples per level. Each length is the previous one divided by 4 and rounded up:
    // 343980 / 4 = 85995, then 21498.75 gives 21499 and 5374.75 gives 5375. One more step gives
    // the 1344 samples fed to time encoder 4 below.
    const Index time_in[4][2] = { { 2, 343980 }, { 48, 85995 }, { 96, 21499 }, { 192, 5375 } };
    for (int i = 0; i < 4; ++i)
    {
        const tensor3d xf = random_fill(tensor3d(freq_in[i][0], freq_in[i][1], frames), seed++);
        int id = batch.job("freq_encoder", std::to_string(i));
        batch.input(id, "x", store(xf));
        // Shared by both branches: the time encoder receives it still shaped as the frequency
        // result, so it must set the size itself, and the frequency result must be stored first.
        tensor3d out;
        sepnet_v3::apply_freq_encoder_v3(m, i, xf, out);
        batch.expect(id, "freq encoder " + std::to_string(i), store(out), { measure::peak, 1e-5 });

        const tensor3d xt = random_fill(tensor3d(1, time_in[i][0], time_in[i][1]), seed++);
        id = batch.job("time_encoder", std::to_string(i));
        batch.input(id, "x", store(xt));
        sepnet_v3::apply_time_encoder_v3(m, i, xt, out);
        batch.expect(id, "time encoder " + std::to_string(i), store(out), { measure::peak, 1e-5 });
    }
    {
        const tensor3d x = random_fill(tensor3d(1, 384, 1344), seed++);
        const int id = batch.job("time_encoder_4");
        batch.input(id, "x", store(x));
        tensor3d out;
        sepnet_v3::apply_time_encoder_4(m, x, out);
        // The extra parentheses keep the commas of the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Index, 3>(1, 768, 336)));
        batch.expect(id, "time encoder 4", store(out), { measure::peak, 1e-5 });
    }
    {
        // The two branches meet here: 8 frequency rows collapse into one, leaving 336 steps that
        // line up with the 336 steps of the time branch in xt.
        const tensor3d x = random_fill(tensor3d(384, 8, 336), seed++);
        const tensor3d xt = random_fill(tensor3d(1, 768, 336), seed++);
        const int id = batch.job("freq_encoder_4");
        batch.input(id, "x", store(x));
        batch.input(id, "xt", store(xt));
        tensor3d out;
        sepnet_v3::apply_freq_encoder_4(m, x, xt, out, b);
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Index, 3>(768, 1, 336)));
        batch.expect(id, "freq encoder 4", store(out), { measure::peak, 1e-5 });
    }
    {
        // The input keeps the frequency layout (channels, 1, steps), while the result is a
        // sequence (1, channels, steps) with twice the channels and half the steps.
        const tensor3d x = random_fill(tensor3d(768, 1, 336), seed++);
        const int id = batch.job("shared_encoder_5");
        batch.input(id, "x", store(x));
        tensor3d out;
        sepnet_v3::apply_shared_encoder_5(m, x, out, b);
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Index, 3>(1, 1536, 168)));
        batch.expect(id, "shared encoder 5", store(out), { measure::peak, 1e-5 });
    }
    batch.run_and_compare();
}

TEST(Htv3Levels, DecodersMatchReferenceAndCropToTheirDestination)
{
    const auto& m = htv3_test::model();
    htv3_test::reference_batch batch("decoders");
    unsigned seed = 101;
    {
        const tensor3d x = random_fill(tensor3d(1, 1536, 168), seed++);
        const int id = batch.job("shared_decoder_0");
        batch.input(id, "x", store(x));
        tensor3d out;
        // The destination comes before the input in this call, unlike in the other decoders. The
        // returned tensor is the value ahead of the transposed convolution; both results are
        // checked under one job, told apart by the trailing 1.
        const tensor3d before = sepnet_v3::apply_shared_decoder_0(m, out, x);
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Index, 3>(1, 768, 336)));
        batch.expect(id, "shared decoder 0", store(out), { measure::peak, 1e-5 });
        batch.expect(id, "shared decoder 0 before conv_tr", store(before), { measure::peak, 1e-5 }, 1);
    }
    {
        const tensor3d x = random_fill(tensor3d(1, 768, 336), seed++);
        // The skip holds as many values as x, 768 x 336, but in the frequency layout, so the
        // decoder has to reconcile the two shapes.
        const tensor3d skip = random_fill(tensor3d(768, 1, 336), seed++);
        const int id = batch.job("freq_decoder_1");
        batch.input(id, "x", store(x));
        batch.input(id, "skip", store(skip));
        tensor3d out;
        const tensor3d before = sepnet_v3::apply_freq_decoder_1(m, x, out, skip);
        EXPECT_EQ(out.dimensions(), (Eigen::DSizes<Index, 3>(384, 8, 336)));
        batch.expect(id, "freq decoder 1", store(out), { measure::peak, 1e-5 });
        batch.expect(id, "freq decoder 1 before conv_tr", store(before), { measure::peak, 1e-5 }, 1);
    }
    // 1344 is four times the 336 input steps; 1340 asks for four fewer, which shows that the
    // destination sets the length.
    for (const Index length : { Index(1344), Index(1340) })
    {
        const tensor3d x = random_fill(tensor3d(768, 1, 336), seed++);
        const int id = batch.job("time_decoder_0", std::to_string(length));
        batch.input(id, "x", store(x));
        // Sized before the call, since the decoder reads from it how many steps to keep.
        tensor3d out(1, 384, length);
        sepnet_v3::apply_time_decoder_0(m, x, out);
        batch.expect(id, "time decoder 0 keeps " + std::to_string(length), store(out),
                     { measure::peak, 1e-5 });
    }
    struct common_case
    {
        // Branch 0 is frequency and 1 is time; k counts decoder levels from the deepest of these
        // four outwards.
        int branch, k;
        Index channels, size_in, size_out;
    };
    // Frequency inputs (C, F, 5) keep size_out rows; time inputs (1, C, L) keep size_out samples.
    const common_case cases[] = {
        { 0, 0, 384, 8, 32 },       { 0, 0, 384, 8, 30 },       { 0, 1, 192, 32, 128 },
        { 0, 2, 96, 128, 512 },     { 0, 3, 48, 512, 2048 },    { 1, 0, 384, 1344, 5375 },
        { 1, 1, 192, 5375, 21499 }, { 1, 2, 96, 21499, 85995 }, { 1, 3, 48, 85995, 343980 },
    };
    for (const auto& c : cases)
    {
        const bool freq = c.branch == 0;
        const Eigen::DSizes<Index, 3> in_dims = freq ? Eigen::DSizes<Index, 3>(c.channels, c.size_in, 5)
                                                     : Eigen::DSizes<Index, 3>(1, c.channels, c.size_in);
        const tensor3d x = random_fill(tensor3d(in_dims), seed++);
        const tensor3d skip = random_fill(tensor3d(in_dims), seed++);
        // Channels halve up to the last level, for example 384 to 192. The last level gives every
        // source its own channels: 4 sources x 4 spectrum channels = 16, or 4 sources x 2 audio
        // channels = 8.
        const Index out_channels = c.k < 3 ? c.channels / 2 : (freq ? 16 : 8);
        // The preset size selects the crop. Four times the input can exceed it: 1344 samples give
        // 5376, of which 5375 are kept, while 85995 give exactly 343980.
        tensor3d out = freq ? tensor3d(out_channels, c.size_out, 5) : tensor3d(1, out_channels, c.size_out);
        // The kept size is part of the parameters, so the reference can crop to the same length.
        const int id = batch.job("common_decoder", text({ c.branch, c.k, c.size_out }));
        batch.input(id, "x", store(x));
        batch.input(id, "skip", store(skip));
        sepnet_v3::apply_common_decoder(m, c.branch, c.k, x, out, skip);
        batch.expect(id, "common decoder " + text({ c.branch, c.k, c.size_out }), store(out),
                     { measure::peak, 1e-5 });
    }
    batch.run_and_compare();
}

} // namespace
