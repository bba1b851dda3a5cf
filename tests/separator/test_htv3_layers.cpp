// Hybrid v3 building blocks: the segment record, the pooled group norms against a float64
// formula, the two-layer bidirectional LSTM against torch.nn.LSTM with the model file's
// weights, and the local attention against torch and against closed forms.
#include "separator/htv3_attention.hpp"
#include "separator/htv3_buffers.hpp"
#include "separator/htv3_lstm.hpp"
#include "separator/htv3_norms.hpp"
#include "separator/norm.hpp"
#include "test_htv3_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

using Eigen::Index;
using htv3_test::measure;
using htv3_test::random_fill;
using htv3_test::store;
using sepnet::tensor1d;
using sepnet::tensor3d;
using sepnet_v3::htv3_segment_buffers;

// One record for the whole process: it holds about 300 MB.
htv3_segment_buffers& shared_buffers()
{
    // Built on first use and kept on the heap. The tests share its recurrent state, so a test that
    // runs an LSTM pair has to leave that pair zeroed: other tests, among them the zero-state
    // check below, start from that assumption in whatever order they run.
    static const auto buffers = std::make_unique<htv3_segment_buffers>(2, 343980, 4);
    return *buffers;
}

TEST(Htv3Buffers, SizesShapesKernelAndZeroState)
{
    const htv3_segment_buffers& b = shared_buffers();
    EXPECT_EQ(b.frames_kept, 336);
    EXPECT_EQ(b.pad_left, 1536);
    EXPECT_EQ(b.pad_right, 1620);
    EXPECT_EQ(b.padded_samples, 347136);
    EXPECT_EQ(b.stft_frames, 336);
    EXPECT_EQ(b.z.dimensions(), (Eigen::DSizes<Index, 3> { 2, 2049, 336 }));
    EXPECT_EQ(b.x.dimensions(), (Eigen::DSizes<Index, 3> { 4, 2048, 336 }));
    // With four sources the last widths are 4 * 4 = 16 frequency channels, four for each source as
    // in x, and 4 * 2 = 8 time channels.
    EXPECT_EQ(b.freq_out.dimensions(), (Eigen::DSizes<Index, 3> { 16, 2048, 336 }));
    EXPECT_EQ(b.time_out.dimensions(), (Eigen::DSizes<Index, 3> { 1, 8, 343980 }));
    // At level 4 the frequency axis has shrunk to one bin, so both branches hold 768 channels over
    // 336 steps. The shared level halves the steps to 168 and doubles the channels to 1536.
    EXPECT_EQ(b.freq_level[4].dimensions(), (Eigen::DSizes<Index, 3> { 768, 1, 336 }));
    EXPECT_EQ(b.time_level[3].dimensions(), (Eigen::DSizes<Index, 3> { 1, 384, 1344 }));
    EXPECT_EQ(b.time_level[4].dimensions(), (Eigen::DSizes<Index, 3> { 1, 768, 336 }));
    EXPECT_EQ(b.shared_level.dimensions(), (Eigen::DSizes<Index, 3> { 1, 1536, 168 }));

    // The probed entries follow -(f + 1) * d / 2 for row f and distance d: row 2 at distance 335,
    // the longest between 336 steps, gives -3 * 335 / 2 = -502.5. These values are exact in float,
    // hence the plain equality.
    EXPECT_EQ(b.attn_decay_kernel(0, 1), -0.5f);
    EXPECT_EQ(b.attn_decay_kernel(3, 2), -4.0f);
    EXPECT_EQ(b.attn_decay_kernel(2, 335), -502.5f);
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(b.attn_decay_kernel(f, 0), 0.0f);

    // Indexed by e, the deep level; j is the pair within it, l the LSTM layer and d the direction.
    const int steps[2] = { 336, 168 };
    const int hidden[2] = { 192, 384 };
    for (int e = 0; e < 2; ++e)
        for (int j = 0; j < 2; ++j)
            for (int l = 0; l < 2; ++l)
            {
                EXPECT_EQ(b.lstm_layer_output[e][j][l].rows(), steps[e]);
                // Twice the hidden width, since the forward and the reverse outputs stand side by
                // side in one row.
                EXPECT_EQ(b.lstm_layer_output[e][j][l].cols(), 2 * hidden[e]);
                // A tolerance of zero makes isZero exact, so a tiny leftover value fails as well.
                EXPECT_TRUE(b.lstm_layer_output[e][j][l].isZero(0.0f));
                for (int d = 0; d < 2; ++d)
                {
                    EXPECT_EQ(b.lstm_direction_output[e][j][l][d].rows(), steps[e]);
                    EXPECT_TRUE(b.lstm_direction_output[e][j][l][d].isZero(0.0f));
                    EXPECT_EQ(b.lstm_hidden_state[e][j][l][d].rows(), hidden[e]);
                    EXPECT_TRUE(b.lstm_hidden_state[e][j][l][d].isZero(0.0f));
                    EXPECT_TRUE(b.lstm_cell_state[e][j][l][d].isZero(0.0f));
                }
            }
}

// Pooled group norm in float64: one mean and (n - 1) variance per channel group over every
// index of the other two axes; channels on d1, or on d0 for the channel-first forms.
tensor3d pooled_norm_oracle(const tensor3d& x, const tensor1d& w, const tensor1d& b, int groups, bool gelu,
                            bool channel_first)
{
    const Index C = channel_first ? x.dimension(0) : x.dimension(1);
    // Channels per group. The number of groups has to divide C, or the last channels would fall
    // into a group the loop never visits.
    const Index cg = C / groups;
    tensor3d out(x.dimensions());
    const auto channel = [&](Index a, Index c) { return channel_first ? a : c; };
    for (Index g = 0; g < groups; ++g)
    {
        double sum = 0.0, squares = 0.0;
        long n = 0;
        // Walks the storage once per group and recovers the indices from the flat position, first
        // axis fastest. In a 3 x 8 x 7 tensor, k = 50 gives a = 50 % 3 = 2 and c = (50 / 3) % 8 =
        // 0.
        for (Index k = 0; k < x.size(); ++k)
        {
            const Index a = k % x.dimension(0);
            const Index c = (k / x.dimension(0)) % x.dimension(1);
            // The test looks at the channel alone, so every row and step of the group enters the
            // same sum. For 3 x 8 x 7 in 4 groups, n is 3 * 2 * 7 = 42.
            if (channel(a, c) / cg == g)
            {
                sum += x.data()[k];
                ++n;
            }
        }
        // The mean must be complete before the squares are summed, which is why the group is
        // walked a second time.
        const double mean = sum / n;
        for (Index k = 0; k < x.size(); ++k)
        {
            const Index a = k % x.dimension(0);
            const Index c = (k / x.dimension(0)) % x.dimension(1);
            if (channel(a, c) / cg == g)
                squares += (x.data()[k] - mean) * (x.data()[k] - mean);
        }
        // The epsilon sits under the root, so a constant group divides by sqrt(1e-5) and not by
        // zero. The n - 1 needs a group of at least two elements.
        const double s = std::sqrt(squares / (n - 1) + 1e-5);
        for (Index k = 0; k < x.size(); ++k)
        {
            const Index a = k % x.dimension(0);
            const Index c = (k / x.dimension(0)) % x.dimension(1);
            const Index ch = channel(a, c);
            if (ch / cg != g)
                continue;
            const double y = (x.data()[k] - mean) / s * w(ch) + b(ch);
            // GELU in its exact form with erf. Everything up to here is in double and rounded to
            // float once, so the oracle adds next to no error of its own.
            out.data()[k] = static_cast<float>(gelu ? 0.5 * y * (1.0 + std::erf(y / std::sqrt(2.0))) : y);
        }
    }
    return out;
}

TEST(Htv3GroupNorm, PooledStatisticsMatchFloat64Formula)
{
    using namespace sepnet_v3::groupnorm;
    struct norm_case
    {
        const char* name;
        Index d0, d1, d2;
        int groups;
        bool gelu;
        bool channel_first;
    };
    const norm_case cases[] = {
        { "group_norm rows pooled", 3, 8, 7, 4, false, false },
        { "group_norm 2 groups", 2, 6, 5, 2, false, false },
        { "group_norm_fused_gelu", 3, 8, 7, 4, true, false },
        { "group_norm_2 channel first", 16, 8, 9, 4, false, true },
        { "group_norm_fused_gelu_2", 16, 8, 9, 4, true, true },
    };
    unsigned seed = 5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An offset keeps the mean away from zero, so a wrong mean shows.
        tensor3d x = random_fill(tensor3d(c.d0, c.d1, c.d2), seed++, 2.0f);
        x = x + 3.0f;
        const Index C = c.channel_first ? c.d0 : c.d1;
        const tensor1d w = random_fill(tensor1d(C), seed++);
        const tensor1d b = random_fill(tensor1d(C), seed++);
        // Four functions cover the two channel positions with and without GELU. The epsilon passed
        // here must equal the one written into the oracle.
        const tensor3d ours = c.channel_first ? (c.gelu ? group_norm_fused_gelu_2(x, w, b, c.groups, 1e-5f)
                                                        : group_norm_2(x, w, b, c.groups, 1e-5f))
                                              : (c.gelu ? group_norm_fused_gelu(x, w, b, c.groups, 1e-5f)
                                                        : group_norm(x, w, b, c.groups, 1e-5f));
        const tensor3d expected = pooled_norm_oracle(x, w, b, c.groups, c.gelu, c.channel_first);
        // Fatal, because the loop below indexes both results by the size of x.
        ASSERT_EQ(ours.dimensions(), x.dimensions());
        for (Index k = 0; k < x.size(); ++k)
            ASSERT_NEAR(ours.data()[k], expected.data()[k], 2e-5f) << k;
    }
}

// With a single row, pooling over the rows changes nothing, so the pooled norm and the per-row
// norm of the other network must agree. The second half reuses x with one group cleared.
TEST(Htv3GroupNorm, SingleRowAgreesWithPerRowNormAndZeroGroupGivesBias)
{
    tensor3d x = random_fill(tensor3d(1, 12, 40), 11);
    const tensor1d w = random_fill(tensor1d(12), 12);
    const tensor1d b = random_fill(tensor1d(12), 13);
    const tensor3d pooled = sepnet_v3::groupnorm::group_norm(x, w, b, 4, 1e-5f);
    const tensor3d per_row = sepnet::group_norm(x, w, b, 4, 1e-5f);
    for (Index k = 0; k < x.size(); ++k)
        ASSERT_NEAR(pooled.data()[k], per_row.data()[k], 1e-5f);

    // Group 1 (channels 3 to 5) all zero: mean 0, variance 0, each value becomes gelu(bias).
    for (Index t = 0; t < 40; ++t)
        for (Index c = 3; c < 6; ++c)
            x(0, c, t) = 0.0f;
    const tensor3d g = sepnet_v3::groupnorm::group_norm_fused_gelu(x, w, b, 4, 1e-5f);
    for (Index c = 3; c < 6; ++c)
    {
        // The normalised value is 0 / sqrt(1e-5) = 0, so the weight drops out and only the bias
        // reaches the GELU.
        const float v = b(c);
        EXPECT_FLOAT_EQ(g(0, c, 17), 0.5f * v * (1.0f + std::erf(v / 1.4142135f)));
    }
}

// Runs each pair three times on one input: from zero state, continuing, and after a reset. The
// first run needs a zeroed pair, and the reset at the end of each pass hands it back that way.
TEST(Htv3Lstm, MatchesTorchLstmAndResetsToAFreshRecord)
{
    const auto& m = htv3_test::model();
    htv3_segment_buffers& b = shared_buffers();
    htv3_test::reference_batch batch("lstm");
    struct lstm_case
    {
        int e, j;
    };
    const lstm_case cases[] = { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 } };
    unsigned seed = 21;
    for (const auto& c : cases)
    {
        const int T = sepnet_v3::deep_steps[c.e];
        const int H = sepnet_v3::deep_hidden[c.e];
        const Eigen::MatrixXf input = random_fill(Eigen::MatrixXf(T, H), seed++);
        const int id = batch.job("lstm", std::to_string(c.e) + " " + std::to_string(c.j));
        batch.input(id, "m", store(input));

        sepnet_v3::lstm_forward(m, c.e, c.j, input, b, H);
        // Output of the second layer, the one the reference is compared with. It has to be a copy,
        // since the next forward call writes into the same matrix.
        const Eigen::MatrixXf first = b.lstm_layer_output[c.e][c.j][1];
        batch.expect(id, "lstm e" + std::to_string(c.e) + " j" + std::to_string(c.j), store(first),
                     { measure::peak, 2e-5 });

        // Without a reset the recurrences continue from the last states: a different result.
        sepnet_v3::lstm_forward(m, c.e, c.j, input, b, H);
        // Guards the test itself: if the states did not carry over, the reset check below would
        // pass without a reset doing anything.
        EXPECT_GT((b.lstm_layer_output[c.e][c.j][1] - first).cwiseAbs().maxCoeff(), 1e-3f);

        // After a reset the same input gives exactly the first result again.
        sepnet_v3::lstm_reset_zero(c.e, c.j, b);
        for (int l = 0; l < 2; ++l)
            for (int d = 0; d < 2; ++d)
                EXPECT_TRUE(b.lstm_hidden_state[c.e][c.j][l][d].isZero(0.0f));
        sepnet_v3::lstm_forward(m, c.e, c.j, input, b, H);
        // Exact equality, as the same arithmetic from the same zero state must repeat bit for bit.
        EXPECT_EQ(b.lstm_layer_output[c.e][c.j][1], first);
        sepnet_v3::lstm_reset_zero(c.e, c.j, b);
    }
    batch.run_and_compare();
}

// Three checks on one record: a reset of pair (0, 0) must leave pair (0, 1) alone, a one-row input
// must equal a single step worked out by hand, and an empty input must run no step.
TEST(Htv3Lstm, ResetTouchesOnlyItsOwnPairAndShortInputsRunTheirSteps)
{
    const auto& m = htv3_test::model();
    htv3_segment_buffers& b = shared_buffers();
    const Eigen::MatrixXf input = random_fill(Eigen::MatrixXf(336, 192), 31);
    sepnet_v3::lstm_forward(m, 0, 0, input, b, 192);
    sepnet_v3::lstm_forward(m, 0, 1, input, b, 192);
    const Eigen::MatrixXf kept = b.lstm_layer_output[0][1][1];
    sepnet_v3::lstm_reset_zero(0, 0, b);
    EXPECT_TRUE(b.lstm_layer_output[0][0][1].isZero(0.0f));
    EXPECT_EQ(b.lstm_layer_output[0][1][1], kept);
    // The last layer and direction of the other pair must still hold its state, not just its
    // output.
    EXPECT_FALSE(b.lstm_cell_state[0][1][1][1].isZero(0.0f));
    // Both pairs are zero from here on, which the single-step formula below depends on.
    sepnet_v3::lstm_reset_zero(0, 1, b);

    // One row: each direction runs one step from zero, so row 0 of layer 0 is the single-step
    // forward state beside the single-step reverse state.
    const Eigen::MatrixXf one = input.topRows(1);
    sepnet_v3::lstm_forward(m, 0, 0, one, b, 192);
    for (int d = 0; d < 2; ++d)
    {
        const auto& w_ih = m.encoder_4_5_dconv_layers_3_lstm_weight_ih[0][0][0][d];
        // From zero state the recurrent weights contribute nothing, but the recurrent bias is
        // still added, as torch keeps two biases.
        const Eigen::VectorXf z = w_ih * one.row(0).transpose() +
                                  m.encoder_4_5_dconv_layers_3_lstm_bias_ih[0][0][0][d] +
                                  m.encoder_4_5_dconv_layers_3_lstm_bias_hh[0][0][0][d];
        const auto sigmoid = [](const Eigen::VectorXf& v)
        { return (1.0f + (-v).array().exp()).inverse().matrix(); };
        // The rows of z hold the input, forget, cell and output parts, 192 each. The cell state is
        // the input gate times tanh of the cell part; the forget part at 192 is not needed because
        // it would multiply a zero cell state.
        const Eigen::VectorXf c =
            (sigmoid(z.segment(0, 192)).array() * z.segment(384, 192).array().tanh()).matrix();
        const Eigen::VectorXf h = (sigmoid(z.segment(576, 192)).array() * c.array().tanh()).matrix();
        // The forward half fills columns 0 to 191 and the reverse half 192 to 383.
        EXPECT_TRUE(b.lstm_layer_output[0][0][0].row(0).segment(192 * d, 192).transpose().isApprox(h, 1e-5f))
            << d;
    }
    // The record keeps its 336 rows whatever the input length, and only row 0 was written since
    // the reset.
    EXPECT_TRUE(b.lstm_layer_output[0][0][0].row(1).isZero(0.0f));
    sepnet_v3::lstm_reset_zero(0, 0, b);

    // No rows: no step runs, and the rebuilt outputs of a reset pair are zero.
    sepnet_v3::lstm_forward(m, 1, 0, Eigen::MatrixXf(0, 384), b, 384);
    EXPECT_TRUE(b.lstm_layer_output[1][0][1].isZero(0.0f));
}

// Attends x in place with the weights of pair (e, j). The weight arguments share one type, as do
// the biases, so a swapped pair would still compile; keep the order content, query, key, decay,
// projection.
void attention_with(tensor3d& x, const sepnet_v3::htv3_model& m, int e, int j,
                    const sepnet_v3::tensor2d& kernel)
{
    sepnet_v3::local_attention(
        x, m.encoder_4_5_dconv_layers_4_content_weight[e][j], m.encoder_4_5_dconv_layers_4_content_bias[e][j],
        m.encoder_4_5_dconv_layers_4_query_weight[e][j], m.encoder_4_5_dconv_layers_4_query_bias[e][j],
        m.encoder_4_5_dconv_layers_4_key_weight[e][j], m.encoder_4_5_dconv_layers_4_key_bias[e][j],
        m.encoder_4_5_dconv_layers_4_query_decay_weight[e][j],
        m.encoder_4_5_dconv_layers_4_query_decay_bias[e][j], kernel,
        m.encoder_4_5_dconv_layers_4_proj_weight[e][j], m.encoder_4_5_dconv_layers_4_proj_bias[e][j],
        sepnet_v3::deep_hidden[e]);
}

TEST(Htv3LocalAttention, MatchesTorchAtBothDeepLevels)
{
    const auto& m = htv3_test::model();
    const auto& kernel = shared_buffers().attn_decay_kernel;
    htv3_test::reference_batch batch("attention");
    struct attention_case
    {
        int e, j, rows, steps;
    };
    // Full lengths, a short one, and two rows (every row is attended on its own).
    const attention_case cases[] = { { 0, 0, 1, 336 }, { 1, 1, 1, 168 }, { 0, 1, 2, 23 }, { 1, 0, 1, 2 } };
    // The same kernel, built for 336 steps, serves each of these lengths. With two steps a
    // position has just one neighbour besides itself.
    unsigned seed = 41;
    for (const auto& c : cases)
    {
        const tensor3d x = random_fill(tensor3d(c.rows, sepnet_v3::deep_hidden[c.e], c.steps), seed++);
        const int id = batch.job("attention", std::to_string(c.e) + " " + std::to_string(c.j));
        batch.input(id, "x", store(x));
        tensor3d ours = x;
        attention_with(ours, m, c.e, c.j, kernel);
        batch.expect(id, "attention e" + std::to_string(c.e) + " T" + std::to_string(c.steps), store(ours),
                     { measure::peak, 2e-5 });
    }
    batch.run_and_compare();
}

// Chooses weights for which the result can be written down by hand, so the self score and the
// distance decay are checked without torch.
TEST(Htv3LocalAttention, ClosedFormsOfSelfScoreAndDecay)
{
    const auto& kernel = shared_buffers().attn_decay_kernel;
    constexpr Index C = 192;
    // Identity values and projection without bias: the output adds the weighted sum of x itself.
    tensor3d identity(C, C, 1);
    identity.setZero();
    for (Index c = 0; c < C; ++c)
        identity(c, c, 0) = 1.0f;
    // With zero weights and biases the queries and keys vanish, which leaves the score to the
    // decay and the fixed value on the diagonal.
    tensor3d zero_w(C, C, 1), zero_decay_w(16, C, 1);
    zero_w.setZero();
    zero_decay_w.setZero();
    tensor1d zero_b(C), zero_decay_b(16);
    zero_b.setZero();
    zero_decay_b.setZero();

    // T = 1: the only key is the query itself, weight 1, so x becomes 2x.
    {
        // The softmax over one entry is 1 whatever its score, so even the -100 of the diagonal
        // does not suppress it.
        const tensor3d x = random_fill(tensor3d(1, C, 1), 51);
        tensor3d y = x;
        sepnet_v3::local_attention(y, identity, zero_b, zero_w, zero_b, zero_w, zero_b, zero_decay_w,
                                   zero_decay_b, kernel, identity, zero_b, C);
        for (Index c = 0; c < C; ++c)
            EXPECT_FLOAT_EQ(y(0, c, 0), 2.0f * x(0, c, 0));
    }

    // Zero query, key and decay weights: every decay weight is 0.25, score(t, s) = -1.25 |t - s|
    // off the diagonal and -100 on it.
    constexpr Index T = 9;
    const tensor3d x = random_fill(tensor3d(1, C, T), 52);
    tensor3d y = x;
    // A decay weight is sigmoid(0) / 2 = 0.25. Summed over the four kernel rows, distance d scores
    // -0.25 * (1 + 2 + 3 + 4) / 2 * d = -1.25 d.
    sepnet_v3::local_attention(y, identity, zero_b, zero_w, zero_b, zero_w, zero_b, zero_decay_w,
                               zero_decay_b, kernel, identity, zero_b, C);
    // For each query s the weights are normalised over the keys t. An end position has neighbours
    // on one side only: the sum is about 0.40 at s = 0 and about 0.80 at s = 4, so a wrong softmax
    // axis shows.
    for (Index s = 0; s < T; ++s)
    {
        std::vector<double> w(T);
        double sum = 0.0;
        for (Index t = 0; t < T; ++t)
        {
            // exp(-100) is negligible beside the exp(-1.25) = 0.29 of a direct neighbour, so a
            // position takes practically nothing from itself through the attention.
            w[t] = std::exp(t == s ? -100.0 : -1.25 * std::abs(double(t - s)));
            sum += w[t];
        }
        // A sample of six channels, 0 to 185, is enough since identity weights treat all channels
        // alike.
        for (Index c = 0; c < C; c += 37)
        {
            // Starts from x itself because the attention result is added to its input.
            double expected = x(0, c, s);
            for (Index t = 0; t < T; ++t)
                expected += w[t] / sum * x(0, c, t);
            EXPECT_NEAR(y(0, c, s), expected, 1e-5) << "s " << s << " c " << c;
        }
    }
}

} // namespace
