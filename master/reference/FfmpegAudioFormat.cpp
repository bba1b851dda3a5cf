#include "master/reference/FfmpegAudioFormat.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <vector>

namespace
{
constexpr int ioBufferSize = 32768;

int readPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* stream = static_cast<juce::InputStream*>(opaque);
    const int n = stream->read(buffer, size);
    return n > 0 ? n : AVERROR_EOF;
}

int64_t seekStream(void* opaque, int64_t offset, int whence)
{
    auto* stream = static_cast<juce::InputStream*>(opaque);
    switch (whence & ~AVSEEK_FORCE)
    {
    case AVSEEK_SIZE:
        return stream->getTotalLength();
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += stream->getPosition();
        break;
    case SEEK_END:
        offset += stream->getTotalLength();
        break;
    default:
        return -1;
    }
    return stream->setPosition(offset) ? stream->getPosition() : -1;
}

class FfmpegReader : public juce::AudioFormatReader
{
public:
    FfmpegReader(juce::InputStream* source) : juce::AudioFormatReader(source, "M4A file") {}

    ~FfmpegReader() override
    {
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io != nullptr)
        {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool open()
    {
        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        if (ioBuffer == nullptr)
            return false;
        io = avio_alloc_context(ioBuffer, ioBufferSize, 0, input, readPacket, nullptr, seekStream);
        if (io == nullptr)
        {
            av_free(ioBuffer);
            return false;
        }
        format = avformat_alloc_context();
        if (format == nullptr)
            return false;
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0)
        {
            format = nullptr; // freed by the failed open
            return false;
        }
        // Only the containers this format stands for: a file named .m4a that is really
        // something else is left to the other readers, or refused.
        const juce::String name(format->iformat->name);
        if (!name.contains("mp4") && !name.contains("m4a") && name != "aac")
            return false;
        if (avformat_find_stream_info(format, nullptr) < 0)
            return false;
        const AVCodec* decoder = nullptr;
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (streamIndex < 0 || decoder == nullptr)
            return false;
        const auto* stream = format->streams[streamIndex];
        if (!openDecoder())
            return false;
        const int channels = codec->ch_layout.nb_channels;
        if (codec->sample_rate <= 0 || channels <= 0 || channels > 8)
            return false;

        AVChannelLayout layout {};
        av_channel_layout_default(&layout, channels);
        if (swr_alloc_set_opts2(&resampler, &layout, AV_SAMPLE_FMT_FLTP, codec->sample_rate,
                                &codec->ch_layout, codec->sample_fmt, codec->sample_rate, 0, nullptr) < 0 ||
            swr_init(resampler) < 0)
            return false;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
            return false;

        sampleRate = codec->sample_rate;
        numChannels = static_cast<unsigned int>(channels);
        bitsPerSample = 32;
        usesFloatingPointData = true;
        int64_t frames = 0;
        if (stream->duration > 0)
            frames = av_rescale_q(stream->duration, stream->time_base, AVRational { 1, codec->sample_rate });
        else if (format->duration > 0)
            frames = av_rescale(format->duration, codec->sample_rate, AV_TIME_BASE);
        lengthInSamples = std::max<int64_t>(frames, 0);
        decoded.resize(numChannels);
        // A bare ADTS stream has no index: its length is only estimated from the bit rate
        // and can fall short of the music. Decoding it once gives the real end.
        if (name == "aac")
            lengthInSamples = countDecodedFrames();
        return lengthInSamples > 0;
    }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        if (startSampleInFile != position && !rewindTo(startSampleInFile))
            return false;
        int written = 0;
        while (written < numSamples)
        {
            if (available == 0 && !decodeMore())
                break;
            const int n = std::min(numSamples - written, available);
            for (int ch = 0; ch < numDestChannels; ++ch)
            {
                if (destChannels[ch] == nullptr)
                    continue;
                auto* out = reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer + written;
                if (ch < static_cast<int>(numChannels))
                    std::copy_n(decoded[static_cast<size_t>(ch)].data() + used, n, out);
                else
                    std::fill_n(out, n, 0.0f);
            }
            used += n;
            available -= n;
            written += n;
            position += n;
        }
        // Past the end of what decodes: silence, as the other readers give.
        for (int ch = 0; ch < numDestChannels; ++ch)
            if (destChannels[ch] != nullptr && written < numSamples)
                std::fill_n(reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer + written,
                            numSamples - written, 0.0f);
        position = startSampleInFile + numSamples;
        return true;
    }

private:
    /** A new decoder context for the stream, in place of any earlier one. */
    bool openDecoder()
    {
        avcodec_free_context(&codec);
        const auto* parameters = format->streams[streamIndex]->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (decoder == nullptr)
            return false;
        codec = avcodec_alloc_context3(decoder);
        return codec != nullptr && avcodec_parameters_to_context(codec, parameters) >= 0 &&
               avcodec_open2(codec, decoder, nullptr) >= 0;
    }

    /** Decodes the whole stream, counting its frames, and starts again at the beginning. */
    int64_t countDecodedFrames()
    {
        int64_t total = 0;
        while (decodeMore())
            total += available;
        return rewindTo(0) ? total : 0;
    }

    /** Starts again from the beginning and decodes up to `target`: slow, but exact, and
        the import reads front to back. */
    bool rewindTo(int64_t target)
    {
        if (av_seek_frame(format, streamIndex, 0, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        // A flushed AAC decoder still differs from a new one in its first frames: start
        // with a new one, so a second pass decodes exactly as the first did.
        if (!openDecoder())
            return false;
        finished = false;
        draining = false;
        available = used = 0;
        position = 0;
        while (position < target)
        {
            if (available == 0 && !decodeMore())
                break;
            const int n = static_cast<int>(std::min<int64_t>(available, target - position));
            used += n;
            available -= n;
            position += n;
        }
        return true;
    }

    /** Decodes the next frame into `decoded`; false at the end or on an error. */
    bool decodeMore()
    {
        used = available = 0;
        while (!finished)
        {
            const int got = avcodec_receive_frame(codec, frame);
            if (got == 0)
            {
                const int n = frame->nb_samples;
                for (auto& ch : decoded)
                    ch.resize(static_cast<size_t>(std::max(n, 0)));
                std::vector<uint8_t*> planes(numChannels);
                for (unsigned int ch = 0; ch < numChannels; ++ch)
                    planes[ch] = reinterpret_cast<uint8_t*>(decoded[ch].data());
                const int converted = swr_convert(resampler, planes.data(), n,
                                                  const_cast<const uint8_t**>(frame->extended_data), n);
                av_frame_unref(frame);
                if (converted < 0)
                    return false;
                available = converted;
                if (available > 0)
                    return true;
                continue;
            }
            if (got == AVERROR_EOF)
            {
                finished = true;
                break;
            }
            if (got != AVERROR(EAGAIN))
                return false;
            if (draining)
            {
                finished = true;
                break;
            }
            // The decoder wants more input.
            int r;
            do
                r = av_read_frame(format, packet);
            while (r >= 0 && packet->stream_index != streamIndex && (av_packet_unref(packet), true));
            if (r < 0)
            {
                draining = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            const int sent = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                return false;
        }
        return false;
    }

    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    bool finished = false, draining = false;
    std::vector<std::vector<float>> decoded;
    int used = 0, available = 0;
    int64_t position = 0;
};
} // namespace

FfmpegAudioFormat::FfmpegAudioFormat() : juce::AudioFormat("M4A file", ".m4a .mp4 .aac") {}

juce::AudioFormatReader* FfmpegAudioFormat::createReaderFor(juce::InputStream* sourceStream,
                                                            bool deleteStreamIfOpeningFails)
{
    auto reader = std::make_unique<FfmpegReader>(sourceStream);
    if (reader->open())
        return reader.release();
    if (!deleteStreamIfOpeningFails)
        reader->input = nullptr;
    return nullptr;
}
