/*
 * Evaluates a two-layer bidirectional LSTM step by step and clears its state. Each direction walks
 * the whole sequence with its own states, then the two outputs are joined side by side and feed
 * the next layer. States stay in the buffers after a run, so unrelated sequences need
 * lstm_reset_zero between them.
 */
#include "separator/htv3_lstm.hpp"

namespace sepnet_v3
{

void lstm_forward(const htv3_model& model, std::int32_t e, std::int32_t j, const Eigen::MatrixXf& input,
                  htv3_segment_buffers& buffers, std::int32_t H)
{
    using Eigen::Index;
    const Index T = input.rows();
    Eigen::MatrixXf X = input;
    // Four blocks of H values in the order input gate, forget gate, candidate, output gate; with H
    // = 192 the forget gate is 192 to 383.
    Eigen::VectorXf z(4 * H);
    // The input side of every step at once, as one product (row t: w_ih x_t + b_ih + b_hh);
    // only the recurrent product stays inside the steps.
    Eigen::MatrixXf projected(T, 4 * H);
    for (int l = 0; l < 2; ++l)
    {
        for (int d = 0; d < 2; ++d)
        {
            const Eigen::MatrixXf& w_ih = model.encoder_4_5_dconv_layers_3_lstm_weight_ih[e][j][l][d];
            const Eigen::MatrixXf& b_ih = model.encoder_4_5_dconv_layers_3_lstm_bias_ih[e][j][l][d];
            const Eigen::MatrixXf& w_hh = model.encoder_4_5_dconv_layers_3_lstm_weight_hh[e][j][l][d];
            const Eigen::MatrixXf& b_hh = model.encoder_4_5_dconv_layers_3_lstm_bias_hh[e][j][l][d];
            Eigen::MatrixXf& h = buffers.lstm_hidden_state[e][j][l][d];
            Eigen::MatrixXf& c = buffers.lstm_cell_state[e][j][l][d];
            Eigen::MatrixXf& out = buffers.lstm_direction_output[e][j][l][d];
            projected.noalias() = X * w_ih.transpose();
            projected.rowwise() += (b_ih.col(0) + b_hh.col(0)).transpose();
            for (Index step = 0; step < T; ++step)
            {
                // The reverse direction reads from the end but writes to the row it read, so both
                // outputs line up in time.
                const Index t = d == 0 ? step : T - 1 - step;
                z = projected.row(t).transpose();
                z.noalias() += w_hh * h.col(0);
                // These four are unevaluated expressions over z, so z must not change before h is
                // computed.
                const auto i = (1.0f + (-z.segment(0, H)).array().exp()).inverse();
                const auto f = (1.0f + (-z.segment(H, H)).array().exp()).inverse();
                const auto g = z.segment(2 * H, H).array().tanh();
                const auto o = (1.0f + (-z.segment(3 * H, H)).array().exp()).inverse();
                // The cell comes first, because the hidden state is taken from the new cell value.
                c.col(0).array() = f * c.col(0).array() + i * g;
                h.col(0).array() = o * c.col(0).array().tanh();
                out.row(t) = h.col(0).transpose();
            }
        }
        Eigen::MatrixXf& layer = buffers.lstm_layer_output[e][j][l];
        layer.leftCols(H) = buffers.lstm_direction_output[e][j][l][0];
        layer.rightCols(H) = buffers.lstm_direction_output[e][j][l][1];
        if (l == 0)
            X = layer.topRows(T);
    }
}

void lstm_reset_zero(std::int32_t e, std::int32_t j, htv3_segment_buffers& buffers)
{
    for (int l = 0; l < 2; ++l)
    {
        // Only the given (e, j) is cleared; the other blocks keep their state.
        buffers.lstm_layer_output[e][j][l].setZero();
        for (int d = 0; d < 2; ++d)
        {
            buffers.lstm_hidden_state[e][j][l][d].setZero();
            buffers.lstm_cell_state[e][j][l][d].setZero();
            buffers.lstm_direction_output[e][j][l][d].setZero();
        }
    }
}

} // namespace sepnet_v3
