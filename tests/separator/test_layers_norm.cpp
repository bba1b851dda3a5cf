// Group and layer normalisation against a float64 formula with the n - 1 variance, GLU
// against torch's glu, GELU against the exact erf form, softmax numerators against double,
// the fused DConv tail against its separate steps.
#include "separator/activations.hpp"
#include "separator/norm.hpp"
#include "test_layers_oracle.hpp"

#include <gmock/gmock.h>

#include <limits>

namespace
{

using namespace layers_test;
using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;

struct norm_shape
{
    Index b, c, t;
    int groups; // 0: the fused GELU variant (one group)
};

TEST(Normalisation, GroupNormMatchesUnbiasedFormula)
{
    oracle_batch batch("group-norm");
    random_source rnd(21);
    const norm_shape shapes[] = {
        { 3, 8, 5, 4 },                    // several items, several groups
        { 2, 10, 3, 4 },                   // 10 channels in 4 groups: 8 normalised, 2 left at zero
        { 1, 8, 50, 4 },                   // a single item
        { 1, 48, 900, 1 },                 // long block, one group
        { 5, 6, 40, 1 },   { 2, 4, 1, 4 }, // one value per group: 0 / 0
        { 3, 6, 20, 0 },   { 1, 12, 30, 0 },
    };
    for (const auto& s : shapes)
    {
        // An offset checks that the mean really is removed before the squares are summed.
        tensor3d x = rnd.fill(tensor3d(s.b, s.c, s.t), 2.0f);
        x = x + 3.0f;
        const tensor1d w = rnd.fill(tensor1d(s.c));
        const tensor1d bias = rnd.fill(tensor1d(s.c));
        const tensor3d y = s.groups == 0 ? sepnet::group_norm_fused_gelu(tensor3d(x), w, bias, 1e-5f)
                                         : sepnet::group_norm(x, w, bias, s.groups, 1e-5f);
        const int id = batch.job("group_norm", std::to_string(s.groups == 0 ? 1 : s.groups) + " 1e-5 " +
                                                   std::to_string(s.groups == 0));
        batch.input(id, "x", store(x));
        batch.input(id, "w", store(w));
        batch.input(id, "b", store(bias));
        batch.expect(id,
                     "group_norm (" + std::to_string(s.b) + ", " + std::to_string(s.c) + ", " +
                         std::to_string(s.t) + ") groups " + std::to_string(s.groups),
                     store(y), 2e-5, 2e-5);
    }
    // Layer norm over the last dimension, shapes (A, B, F).
    for (auto [a, b, f] : { std::tuple<Index, Index, Index> { 1, 7, 16 }, { 2, 3, 5 }, { 1, 1, 512 } })
    {
        const tensor3d x = rnd.fill(tensor3d(a, b, f));
        const tensor1d w = rnd.fill(tensor1d(f));
        const tensor1d bias = rnd.fill(tensor1d(f));
        const int id = batch.job("layer_norm", "1e-5");
        batch.input(id, "x", store(x));
        batch.input(id, "w", store(w));
        batch.input(id, "b", store(bias));
        batch.expect(id, "layer_norm F " + std::to_string(f), store(sepnet::layer_norm(x, w, bias, 1e-5f)),
                     2e-5, 2e-5);
    }
    batch.run_and_compare();
}

// Worked by hand: values 0 and 2, eps 0: mean 1, sd sqrt(2) with the n - 1 divisor (n
// would give 1); equal values give sd sqrt(eps), so the output is the bias.
TEST(Normalisation, SmallBlocksByHand)
{
    tensor3d x(1, 2, 1);
    x.setValues({ { { 0.0f }, { 2.0f } } });
    tensor1d w(2), b(2);
    w.setValues({ 2.0f, 3.0f });
    b.setValues({ 0.5f, -0.5f });
    const tensor3d y = sepnet::group_norm(x, w, b, 1, 0.0f);
    EXPECT_NEAR(y(0, 0, 0), -2.0f / std::sqrt(2.0f) + 0.5f, 1e-6);
    EXPECT_NEAR(y(0, 1, 0), 3.0f / std::sqrt(2.0f) - 0.5f, 1e-6);

    tensor3d flat(2, 2, 3);
    flat.setConstant(4.0f);
    const tensor3d z = sepnet::group_norm(flat, w, b, 2, 1e-5f);
    for (Index i = 0; i < 2; ++i)
        for (Index t = 0; t < 3; ++t)
        {
            EXPECT_EQ(z(i, 0, t), 0.5f);
            EXPECT_EQ(z(i, 1, t), -0.5f);
        }

    tensor3d single(1, 1, 1);
    single(0, 0, 0) = 1.0f;
    tensor1d one(1);
    one(0) = 1.0f;
    EXPECT_TRUE(std::isnan(sepnet::layer_norm(single, one, one, 1e-5f)(0, 0, 0)));
}

// The fused tail of a DConv layer against the separate steps it stands for (each checked
// against torch above): norm, GLU over the channels, layer scale, residual sum with x's
// steps cropped or padded with zeros to y's.
TEST(Normalisation, GatedNormAddsTheSeparateSteps)
{
    struct tail_case
    {
        Index items, channels, steps, x_steps;
    };
    random_source rnd(24);
    for (const tail_case& c : { tail_case { 1, 48, 37, 37 },  // one item, in place
                                tail_case { 1, 3, 20, 20 },   // a partial vector at every step
                                tail_case { 5, 6, 20, 20 },   // several items
                                tail_case { 1, 12, 20, 25 },  // x longer: cropped
                                tail_case { 3, 4, 20, 15 } }) // x shorter: its missing steps are zero
    {
        tensor3d y = rnd.fill(tensor3d(c.items, 2 * c.channels, c.steps), 2.0f);
        y = y + 1.5f;
        const tensor3d x = rnd.fill(tensor3d(c.items, c.channels, c.x_steps));
        const tensor1d w = rnd.fill(tensor1d(2 * c.channels));
        const tensor1d b = rnd.fill(tensor1d(2 * c.channels));
        const tensor1d scale = rnd.fill(tensor1d(c.channels));

        tensor3d expected = sepnet::glu(sepnet::group_norm(y, w, b, 1, 1e-5f), 1);
        for (Index t = 0; t < c.steps; ++t)
            for (Index ch = 0; ch < c.channels; ++ch)
                for (Index i = 0; i < c.items; ++i)
                    expected(i, ch, t) =
                        expected(i, ch, t) * scale(ch) + (t < c.x_steps ? x(i, ch, t) : 0.0f);

        tensor3d sum = x;
        sepnet::add_gated_norm(sum, y, w, b, scale, 1e-5f);
        const std::string name = std::to_string(c.items) + " x " + std::to_string(c.channels) + " x " +
                                 std::to_string(c.steps) + " onto " + std::to_string(c.x_steps) + " steps";
        ASSERT_EQ(sum.dimension(0), c.items) << name;
        ASSERT_EQ(sum.dimension(1), c.channels) << name;
        ASSERT_EQ(sum.dimension(2), c.steps) << name;
        for (Index k = 0; k < sum.size(); ++k)
            ASSERT_NEAR(sum.data()[k], expected.data()[k], 1e-5f) << name << " at " << k;
    }
}

TEST(Activations, GluAndGeluMatchTorch)
{
    oracle_batch batch("activations");
    random_source rnd(22);
    for (int dim = 0; dim < 3; ++dim)
    {
        Eigen::array<Index, 3> dims { 3, 5, 7 };
        dims[dim] = 6;
        const tensor3d x = rnd.fill(tensor3d(dims), 3.0f);
        const int id = batch.job("glu", std::to_string(dim));
        batch.input(id, "x", store(x));
        batch.expect(id, "glu dim " + std::to_string(dim), store(sepnet::glu(x, dim)), 1e-6, 1e-5);
    }
    Eigen::MatrixXf m = rnd.fill(Eigen::MatrixXf(17, 9), 3.0f);
    const float extremes[] = { 0.0f, -0.0f, 1e-4f, -1e-4f, 9.0f, -9.0f, 1e4f, -1e4f, 3e38f };
    for (int i = 0; i < 9; ++i)
        m(i, 0) = extremes[i];
    const int id = batch.job("gelu", "");
    batch.input(id, "x", store(m));
    batch.expect(id, "gelu", store(sepnet::gelu(m)), 1e-6, 1e-6);
    batch.run_and_compare();
}

// The attention's lengths are long multiples of the vector width; these cover the partial
// vector at the end and a single value, against a double-precision softmax. Scores far below
// the largest give numerators of (almost) zero, never NaN.
TEST(Activations, SoftmaxNumeratorsMatchAPlainSoftmax)
{
    random_source rnd(23);
    for (const Index n : { 1, 5, 16, 17, 31, 48, 1001 })
    {
        Eigen::VectorXf v = rnd.fill(Eigen::VectorXf(n), 20.0f);
        if (n > 2)
        {
            v(1) = -1e4f;
            v(n - 1) = 60.0f;
        }
        const float divisor = 6.9282f;
        const Eigen::ArrayXd argument = (v.cast<double>().array() - v.maxCoeff()) / divisor;
        const Eigen::VectorXd exact = argument.exp();
        Eigen::VectorXf numerators = v;
        const float sum = sepnet::softmax_numerators(numerators.data(), n, divisor);
        EXPECT_NEAR(sum, exact.sum(), 1e-6 * exact.sum()) << "n " << n;
        for (Index i = 0; i < n; ++i)
        {
            // A float argument is itself rounded: its error grows with its size.
            const double tolerance = exact(i) * (1e-6 + 2.4e-7 * std::abs(argument(i))) + 1e-30;
            EXPECT_NEAR(numerators(i), exact(i), tolerance) << "n " << n << " at " << i;
        }
    }
}

TEST(Activations, GluRefusesAnOddSize)
{
    tensor3d x(2, 3, 4);
    x.setZero();
    EXPECT_EXIT(sepnet::glu(x, 1), testing::ExitedWithCode(1),
                "Dimension size must be evenly divisible by 2");
}

} // namespace
