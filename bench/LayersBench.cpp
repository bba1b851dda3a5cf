// The ten largest convolution layers of the hybrid transformer network (by arithmetic),
// at the shapes of one 343980-sample segment, plus the last frequency decoder's transposed
// convolution (the largest patch matrix), a time-branch rewrite, and two layers of the
// four-source model's cross-domain transformer (which holds three fifths of the network's
// arithmetic). Each reports:
//   best_ms          fastest call
//   GFLOP/s          useful multiply-adds x 2 per second, at the fastest call
//   of_sgemm         that rate over the best rate of a 2048^3 single-threaded sgemm in this run
//   outside_product  share of the layer's time not spent in its matrix products (the
//                    products are timed alone, with the same tiling, on the same sizes)
//   cpu_of_sgemm     of_sgemm taken over the thread's CPU time instead of the wall clock, for
//                    both the layer and the sgemm: on a loaded machine a run that is preempted
//                    loses wall time but no CPU time, so this ratio stays readable there
// Single-threaded throughout, as in the separator (its parallelism is worker threads).
#include "separator/conv_impl.hpp"
#include "separator/crossdomain_transformer.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

namespace
{

using Eigen::Index;
using sepnet::tensor1d;
using sepnet::tensor3d;
using sepnet::tensor4d;
using clock_type = std::chrono::steady_clock;

template <typename T> T random_tensor(T t, unsigned seed)
{
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (Index i = 0; i < t.size(); ++i)
        t.data()[i] = normal(engine);
    return t;
}

// CPU time of the calling thread, in seconds.
double thread_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The fastest of some runs, by the wall clock and by the thread's CPU time (each its own best).
struct best_times
{
    double wall = 1e30;
    double cpu = 1e30;

    void add(double wall_seconds, double cpu_seconds)
    {
        wall = std::min(wall, wall_seconds);
        cpu = std::min(cpu, cpu_seconds);
    }
};

best_times best_time(const std::function<void()>& work, int runs)
{
    best_times best;
    for (int r = 0; r < runs; ++r)
    {
        const auto start = clock_type::now();
        const double cpu_start = thread_seconds();
        work();
        const double cpu = thread_seconds() - cpu_start;
        best.add(std::chrono::duration<double>(clock_type::now() - start).count(), cpu);
    }
    return best;
}

constexpr Index sgemm_size = 2048;

// The machine is shared while we measure, and interference only ever adds time: every
// figure is a best of several runs, and the sgemm rate is measured again before each
// layer, the highest rate seen so far being the baseline.
double best_sgemm_rate = 0.0;
double best_sgemm_cpu_rate = 0.0;

double measure_sgemm_rate()
{
    static Eigen::MatrixXf a = Eigen::MatrixXf::Random(sgemm_size, sgemm_size);
    static Eigen::MatrixXf b = Eigen::MatrixXf::Random(sgemm_size, sgemm_size);
    static Eigen::MatrixXf c(sgemm_size, sgemm_size);
    const best_times t = best_time(
        [&]
        {
            cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, sgemm_size, sgemm_size, sgemm_size, 1.0f,
                        a.data(), sgemm_size, b.data(), sgemm_size, 0.0f, c.data(), sgemm_size);
            benchmark::DoNotOptimize(c.data());
        },
        3);
    const double flops = 2.0 * sgemm_size * sgemm_size * sgemm_size;
    best_sgemm_rate = std::max(best_sgemm_rate, flops / t.wall);
    best_sgemm_cpu_rate = std::max(best_sgemm_cpu_rate, flops / t.cpu);
    return best_sgemm_rate;
}

// How a layer cuts its products: one product per tile of positions (weights times patch),
// or, for 1-D layers over many sequences, one product per output step (window times
// transposed weights).
enum class product_form
{
    tiled,
    per_step,
    several // many products of their own shapes: not timed alone
};

struct layer_shape
{
    Index rows, depth, columns; // of the layer's products, all together
    product_form form;
    Index steps = 1; // per_step: how many products the columns are cut into
    // Useful multiply-adds, where they are not rows x depth x columns (the products also
    // make outputs that the layer drops).
    double multiply_adds = 0.0;
};

// The products a layer makes, on their own, on the same sizes and cut the same way.
double product_time(const layer_shape& s)
{
    if (s.form == product_form::several)
        return 0.0;
    if (s.form == product_form::per_step)
    {
        const Index n = s.columns / s.steps;
        const Eigen::MatrixXf window = Eigen::MatrixXf::Random(n, s.depth);
        const Eigen::MatrixXf w = Eigen::MatrixXf::Random(s.rows, s.depth);
        Eigen::MatrixXf out(n, s.rows);
        return best_time(
                   [&]
                   {
                       for (Index l = 0; l < s.steps; ++l)
                       {
                           out.noalias() = window * w.transpose();
                           benchmark::DoNotOptimize(out.data());
                       }
                   },
                   5)
            .wall;
    }
    // As the layers make them: onto a bias, a tile of about 2 MiB of the taller matrix at a time.
    const Index tile = std::min(sepnet::detail::tile_columns(std::max(s.rows, s.depth)), s.columns);
    const Eigen::MatrixXf w = Eigen::MatrixXf::Random(s.rows, s.depth);
    const Eigen::MatrixXf patch = Eigen::MatrixXf::Random(s.depth, tile);
    const Eigen::VectorXf bias = Eigen::VectorXf::Zero(s.rows);
    Eigen::MatrixXf product(s.rows, tile);
    return best_time(
               [&]
               {
                   for (Index first = 0; first < s.columns; first += tile)
                   {
                       const Index count = std::min(tile, s.columns - first);
                       sepnet::product_with_bias(s.rows, count, s.depth, w.data(), s.rows, patch.data(),
                                                 s.depth, false, bias.data(), true, product.data());
                       benchmark::DoNotOptimize(product.data());
                   }
               },
               5)
        .wall;
}

struct layer_result
{
    std::string name;
    double best_seconds;
    double best_cpu_seconds;
    double flops;
    double product_seconds;
};

std::vector<layer_result> results;
std::string current_name;

void run_layer(benchmark::State& state, const std::function<tensor3d()>& layer, const layer_shape& shape)
{
    const double flops = 2.0 * (shape.multiply_adds > 0.0 ? shape.multiply_adds
                                                          : double(shape.rows) * shape.depth * shape.columns);
    best_times best;
    for (auto _ : state)
    {
        const auto start = clock_type::now();
        const double cpu_start = thread_seconds();
        tensor3d y = layer();
        benchmark::DoNotOptimize(y.data());
        const double cpu = thread_seconds() - cpu_start;
        best.add(std::chrono::duration<double>(clock_type::now() - start).count(), cpu);
    }
    const double rate = flops / best.wall;
    const double in_products = product_time(shape);
    // Google Benchmark calls a benchmark more than once; keep the best of all calls.
    const auto known = std::find_if(results.begin(), results.end(),
                                    [](const layer_result& r) { return r.name == current_name; });
    if (known == results.end())
        results.push_back({ current_name, best.wall, best.cpu, flops, in_products });
    else
    {
        known->best_seconds = std::min(known->best_seconds, best.wall);
        known->best_cpu_seconds = std::min(known->best_cpu_seconds, best.cpu);
        known->product_seconds = std::min(known->product_seconds, in_products);
    }
    state.counters["best_ms"] = best.wall * 1e3;
    state.counters["GFLOP/s"] = rate * 1e-9;
    state.counters["of_sgemm"] = rate / measure_sgemm_rate();
    state.counters["cpu_of_sgemm"] = flops / best.cpu / best_sgemm_cpu_rate;
    if (in_products > 0.0)
        state.counters["outside_product"] = std::max(0.0, 1.0 - in_products / best.wall);
}

template <int Cin, int Cout, int K> void conv2d_3x3(benchmark::State& state, Index height)
{
    const tensor3d x = random_tensor(tensor3d(Cin, height, 336), 1);
    const tensor4d w = random_tensor(tensor4d(Cout, Cin, K, K), 2);
    const tensor1d b = random_tensor(tensor1d(Cout), 3);
    run_layer(state, [&] { return sepnet::conv2d<Cin, Cout, K, K, 1, 1, 1, 1, 1, 1>(x, w, b); },
              { Cout, Index(Cin) * K * K, height * 336, product_form::tiled });
}

// A transposed layer makes each group of 4 output rows from 2 input rows: its products are
// (4 Cout x 2 Cin) times one column per group, height + 1 groups in each of the 336 frames.
template <int Cin, int Cout, bool Gelu> void freq_conv_tr(benchmark::State& state, Index height)
{
    const tensor3d x = random_tensor(tensor3d(Cin, height, 336), 1);
    const tensor4d w = random_tensor(tensor4d(Cin, Cout, 8, 1), 2);
    const tensor1d b = random_tensor(tensor1d(Cout), 3);
    run_layer(state,
              [&]
              {
                  if constexpr (Gelu)
                      return sepnet::conv2d_tr_fused_gelu<Cin, Cout, 8, 1, 4, 1, 0, 0, 1, 1>(x, w, b);
                  else
                      return sepnet::conv2d_tr<Cin, Cout, 8, 1, 4, 1, 0, 0, 1, 1>(x, w, b);
              },
              { Index(Cout) * 4, Index(Cin) * 2, (height + 1) * 336, product_form::tiled, 1,
                double(Cout) * 8 * Cin * height * 336 });
}

// Frequency encoders: 1-D along frequency for each of the 336 frames, (T, Cin, F).
template <int Cin, int Cout> void freq_encoder(benchmark::State& state, Index height)
{
    const tensor3d x = random_tensor(tensor3d(336, Cin, height), 1);
    const tensor3d w = random_tensor(tensor3d(Cout, Cin, 8), 2);
    const tensor1d b = random_tensor(tensor1d(Cout), 3);
    const Index out = (height + 4 - 8 + 3) / 4 + 1;
    run_layer(state, [&] { return sepnet::conv1d_fused_gelu<Cin, Cout, 8, 4, 2, 1>(x, w, b); },
              { Cout, Index(Cin) * 8, out * 336, product_form::per_step, out });
}

template <int Cin, int Cout> void time_rewrite(benchmark::State& state, Index length)
{
    const tensor3d x = random_tensor(tensor3d(1, Cin, length), 1);
    const tensor3d w = random_tensor(tensor3d(Cout, Cin, 3), 2);
    const tensor1d b = random_tensor(tensor1d(Cout), 3);
    run_layer(state, [&] { return sepnet::conv1d<Cin, Cout, 3, 1, 1, 1>(x, w, b); },
              { Cout, Index(Cin) * 3, length, product_form::tiled });
}

// A transformer layer of the four-source model (width 512, 8 heads) on random weights: queries
// lq long attend to themselves, or to keys lk long of the other branch. Its products:
// in-projection of the queries and of keys and values, scores and weighted sums,
// out-projection, and the feed-forward to 2048 and back.
void transformer(benchmark::State& state, Index lq, Index lk, bool self)
{
    constexpr Index d = 512;
    static const auto weights = []
    {
        auto ct = std::make_unique<sepnet::ht_crosstransformer_4s>();
        unsigned seed = 10;
        // Projections scaled to keep unit variance, biases small, layer scales as trained.
        const auto fill = [&](auto& t, float scale) { t = random_tensor(t, seed++) * (10.0f * scale); };
        const auto layer = [&](auto& in_w, auto& in_b, auto& out_w, auto& out_b, auto& l1_w, auto& l1_b,
                               auto& l2_w, auto& l2_b, auto& gamma_1, auto& gamma_2,
                               std::initializer_list<sepnet::tensor1d*> norm_weights,
                               std::initializer_list<sepnet::tensor1d*> norm_biases)
        {
            fill(in_w, 1.0f / 22.6f);
            fill(in_b, 0.1f);
            fill(out_w, 1.0f / 22.6f);
            fill(out_b, 0.1f);
            fill(l1_w, 1.0f / 22.6f);
            fill(l1_b, 0.1f);
            fill(l2_w, 1.0f / 45.2f);
            fill(l2_b, 0.1f);
            gamma_1.setConstant(0.1f);
            gamma_2.setConstant(0.1f);
            for (sepnet::tensor1d* t : norm_weights)
                t->setConstant(1.0f);
            for (sepnet::tensor1d* t : norm_biases)
                t->setZero();
        };
        layer(
            ct->layers_self_attn_in_proj_weight[0][0], ct->layers_self_attn_in_proj_bias[0][0],
            ct->layers_self_attn_out_proj_weight[0][0], ct->layers_self_attn_out_proj_bias[0][0],
            ct->layers_linear1_weight[0][0], ct->layers_linear1_bias[0][0], ct->layers_linear2_weight[0][0],
            ct->layers_linear2_bias[0][0], ct->layers_gamma_1_scale[0][0], ct->layers_gamma_2_scale[0][0],
            { &ct->layers_norm1_weight[0][0], &ct->layers_norm2_weight[0][0],
              &ct->layers_norm_out_weight[0][0] },
            { &ct->layers_norm1_bias[0][0], &ct->layers_norm2_bias[0][0], &ct->layers_norm_out_bias[0][0] });
        layer(ct->layers_cross_attn_in_proj_weight[0][0], ct->layers_cross_attn_in_proj_bias[0][0],
              ct->layers_cross_attn_out_proj_weight[0][0], ct->layers_cross_attn_out_proj_bias[0][0],
              ct->layers_cross_linear1_weight[0][0], ct->layers_cross_linear1_bias[0][0],
              ct->layers_cross_linear2_weight[0][0], ct->layers_cross_linear2_bias[0][0],
              ct->layers_cross_gamma_1_scale[0][0], ct->layers_cross_gamma_2_scale[0][0],
              { &ct->layers_cross_norm1_weight[0][0], &ct->layers_cross_norm2_weight[0][0],
                &ct->layers_cross_norm3_weight[0][0], &ct->layers_cross_norm_out_weight[0][0] },
              { &ct->layers_cross_norm1_bias[0][0], &ct->layers_cross_norm2_bias[0][0],
                &ct->layers_cross_norm3_bias[0][0], &ct->layers_cross_norm_out_bias[0][0] });
        return ct;
    }();
    const tensor3d q = random_tensor(tensor3d(1, lq, d), 1);
    const tensor3d kv = random_tensor(tensor3d(1, lk, d), 2);
    const double macs = double(lq) * d * d + 2.0 * double(lk) * d * d + 2.0 * double(lq) * double(lk) * d +
                        double(lq) * d * d + 8.0 * double(lq) * d * d;
    run_layer(state,
              [&]
              {
                  tensor3d out = q;
                  if (self)
                      sepnet::self_attention_layer(*weights, 0, 0, out);
                  else
                      sepnet::cross_attention_layer(*weights, 0, 0, out, kv);
                  return out;
              },
              { 1, 1, 1, product_form::several, 1, macs });
}

void sgemm_baseline(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(measure_sgemm_rate());
    state.counters["GFLOP/s"] = best_sgemm_rate * 1e-9;
    state.counters["GFLOP/cpu_s"] = best_sgemm_cpu_rate * 1e-9;
    state.SetLabel(std::string("OpenBLAS core ") + openblas_get_corename());
}

void register_all()
{
    benchmark::RegisterBenchmark("sgemm_2048_single_thread", sgemm_baseline)->Iterations(3);
    const auto add = [](const char* name, void (*fn)(benchmark::State&))
    {
        benchmark::RegisterBenchmark(name,
                                     [name, fn](benchmark::State& s)
                                     {
                                         current_name = name;
                                         fn(s);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    };
    // The baseline again at the end: the highest rate seen over the whole run.
    const auto last = []
    { benchmark::RegisterBenchmark("sgemm_2048_single_thread_again", sgemm_baseline)->Iterations(3); };
    add("decoder0_rewrite conv2d<384,768,3x3> (384,8,336)",
        [](benchmark::State& s) { conv2d_3x3<384, 768, 3>(s, Index(8)); });
    add("decoder1_rewrite conv2d<192,384,3x3> (192,32,336)",
        [](benchmark::State& s) { conv2d_3x3<192, 384, 3>(s, Index(32)); });
    add("decoder2_rewrite conv2d<96,192,3x3> (96,128,336)",
        [](benchmark::State& s) { conv2d_3x3<96, 192, 3>(s, Index(128)); });
    add("decoder3_rewrite conv2d<48,96,3x3> (48,512,336)",
        [](benchmark::State& s) { conv2d_3x3<48, 96, 3>(s, Index(512)); });
    add("decoder0_conv_tr conv2d_tr_fused_gelu<384,192> (384,8,336)",
        [](benchmark::State& s) { freq_conv_tr<384, 192, true>(s, Index(8)); });
    add("decoder1_conv_tr conv2d_tr_fused_gelu<192,96> (192,32,336)",
        [](benchmark::State& s) { freq_conv_tr<192, 96, true>(s, Index(32)); });
    add("decoder2_conv_tr conv2d_tr_fused_gelu<96,48> (96,128,336)",
        [](benchmark::State& s) { freq_conv_tr<96, 48, true>(s, Index(128)); });
    add("encoder1_conv conv1d_fused_gelu<48,96,8,4,2> (336,48,512)",
        [](benchmark::State& s) { freq_encoder<48, 96>(s, Index(512)); });
    add("encoder2_conv conv1d_fused_gelu<96,192,8,4,2> (336,96,128)",
        [](benchmark::State& s) { freq_encoder<96, 192>(s, Index(128)); });
    add("encoder3_conv conv1d_fused_gelu<192,384,8,4,2> (336,192,32)",
        [](benchmark::State& s) { freq_encoder<192, 384>(s, Index(32)); });
    // Beyond the ten: the transposed layer whose scatter matrix would be 1 GiB, and the
    // largest time-branch rewrite.
    add("decoder3_conv_tr conv2d_tr<48,16> (48,512,336)",
        [](benchmark::State& s) { freq_conv_tr<48, 16, false>(s, Index(512)); });
    add("tdecoder3_rewrite conv1d<48,96,3,1,1> (1,48,85995)",
        [](benchmark::State& s) { time_rewrite<48, 96>(s, Index(85995)); });
    // The frequency branch attending to itself and to the time branch.
    add("freq_self_attention layer<512> (1,2688,512)",
        [](benchmark::State& s) { transformer(s, 2688, 2688, true); });
    add("freq_cross_attention layer<512> (1,2688,512) x (1,1344,512)",
        [](benchmark::State& s) { transformer(s, 2688, 1344, false); });
    last();
}

} // namespace

int main(int argc, char** argv)
{
    openblas_set_num_threads(1);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratios once more against the best sgemm rate of the whole run.
    std::printf("\nsingle-thread sgemm %lld^3: %.1f GFLOP/s by the wall clock, %.1f by CPU time (best of the "
                "run)\n",
                static_cast<long long>(sgemm_size), best_sgemm_rate * 1e-9, best_sgemm_cpu_rate * 1e-9);
    std::printf("%-62s %9s %9s %9s %9s %9s\n", "layer", "best ms", "GFLOP/s", "of sgemm", "outside", "cpu");
    for (const auto& r : results)
    {
        const double rate = r.flops / r.best_seconds;
        char outside[16] = "        -";
        if (r.product_seconds > 0.0)
            std::snprintf(outside, sizeof outside, "%8.0f%%",
                          100.0 * std::max(0.0, 1.0 - r.product_seconds / r.best_seconds));
        std::printf("%-62s %9.2f %9.1f %8.0f%% %s %8.0f%%\n", r.name.c_str(), r.best_seconds * 1e3,
                    rate * 1e-9, 100.0 * rate / best_sgemm_rate, outside,
                    100.0 * r.flops / r.best_cpu_seconds / best_sgemm_cpu_rate);
    }
    return 0;
}
