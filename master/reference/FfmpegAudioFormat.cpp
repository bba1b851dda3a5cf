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
const std::string unknownFile = "no reader knows this file";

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

// The containers the JUCE format stands for: a file named .m4a that is really something
// else is left to the other readers, or refused.
bool isM4aContainer(const juce::String& name)
{
    return name.contains("mp4") || name.contains("m4a") || name == "aac";
}

// The containers a song may come in. FFmpeg knows many more (images, subtitles, playlists
// that name other files): none of them is a song for the import.
bool isSongContainer(const juce::String& name)
{
    for (const char* song : { "wav", "aiff", "flac", "ogg", "mp3" })
        if (name == song)
            return true;
    return isM4aContainer(name);
}
} // namespace

/** FFmpeg's demuxer and decoder over the best audio stream of one input, giving planar
    float blocks. Every decoded frame is converted with its own rate, sample format and
    channel layout, so a frame whose parameters differ from the first's (a chained Ogg, an
    ADTS frame of another configuration) is never read with another frame's layout. */
class FfmpegDecoding
{
public:
    explicit FfmpegDecoding(juce::InputStream& input, std::unique_ptr<juce::InputStream> owned = {})
        : owned(std::move(owned)), input(input)
    {
    }

    ~FfmpegDecoding()
    {
        swr_free(&converter);
        av_channel_layout_uninit(&converterLayout);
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

    FfmpegDecoding(const FfmpegDecoding&) = delete;
    FfmpegDecoding& operator=(const FfmpegDecoding&) = delete;

    /** Opens the container, if `accepts` takes its name, and the decoder of its best audio
        stream. `confidentOnly` refuses a container FFmpeg recognised only by a guess. */
    bool open(bool (*accepts)(const juce::String&), bool confidentOnly, std::string& why)
    {
        why = unknownFile;
        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        if (ioBuffer == nullptr)
            return false;
        io = avio_alloc_context(ioBuffer, ioBufferSize, 0, &input, readPacket, nullptr, seekStream);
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
        containerName = format->iformat->name;
        if (!accepts(containerName) || (confidentOnly && format->probe_score <= AVPROBE_SCORE_RETRY))
            return false;
        if (avformat_find_stream_info(format, nullptr) < 0)
            return false;
        const AVCodec* decoder = nullptr;
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (streamIndex < 0 || decoder == nullptr || !openDecoder())
        {
            why = "it holds no audio stream that decodes";
            return false;
        }
        const int channels = codec->ch_layout.nb_channels;
        if (codec->sample_rate <= 0 || channels <= 0)
        {
            why = "it has no sample rate or no channels";
            return false;
        }
        if (channels > FfmpegSongReader::maxChannels)
        {
            why = FfmpegSongReader::tooManyChannels(channels);
            return false;
        }
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
            return false;
        why.clear();
        return true;
    }

    /** Decodes the next frame into `planes`: `frames` frames of `channels` channels at
        `rate`. False at the end of the stream, or on an error, which `failure` names. */
    bool next()
    {
        frames = 0;
        while (!finished)
        {
            const int got = avcodec_receive_frame(codec, frame);
            if (got == 0)
            {
                damagedInARow = 0;
                const bool converted = convert();
                av_frame_unref(frame);
                if (!converted)
                    return false;
                if (frames > 0)
                    return true;
                continue;
            }
            if (got == AVERROR_EOF)
            {
                finished = true;
                break;
            }
            // A frame the decoder cannot decode (damaged, or using what it does not
            // support) is skipped, as players do, here or when its packet is sent. Only a
            // decoder that keeps failing without new input in between is given up.
            if (got != AVERROR(EAGAIN))
            {
                if (got != AVERROR(ENOMEM) && ++damagedInARow <= maxDamagedInARow)
                    continue;
                return fail("the decoder failed part way");
            }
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
                // The end of the file, or of what of it can be read: a cut-off file gives
                // what it holds.
                draining = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            damagedInARow = 0;
            const int sent = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (sent == AVERROR(ENOMEM))
                return fail("the decoder failed part way");
        }
        return false;
    }

    /** Back to the beginning with a new decoder: a flushed AAC decoder still differs from a
        new one in its first frames, and a second pass must decode exactly as the first. */
    bool restart()
    {
        if (av_seek_frame(format, streamIndex, 0, AVSEEK_FLAG_BACKWARD) < 0 || !openDecoder())
            return false;
        finished = draining = false;
        frames = damagedInARow = 0;
        failure.clear();
        return true;
    }

    std::unique_ptr<juce::InputStream> owned;
    juce::InputStream& input;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    int streamIndex = -1;
    juce::String containerName;

    std::vector<std::vector<float>> planes;
    int frames = 0, channels = 0, rate = 0;
    std::string failure;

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

    bool fail(const std::string& why)
    {
        failure = why;
        finished = true;
        return false;
    }

    /** The received frame into `planes`, in its own layout and at its own rate. */
    bool convert()
    {
        const int n = frame->nb_samples;
        if (n <= 0)
            return true;
        const int frameChannels = frame->ch_layout.nb_channels;
        const int frameRate = frame->sample_rate > 0 ? frame->sample_rate : codec->sample_rate;
        if (frameChannels <= 0 || frameRate <= 0)
            return fail("a part of it has no sample rate or no channels");
        if (frameChannels > FfmpegSongReader::maxChannels)
            return fail(FfmpegSongReader::tooManyChannels(frameChannels));
        if (converter == nullptr || frameRate != converterRate || frame->format != converterFormat ||
            av_channel_layout_compare(&frame->ch_layout, &converterLayout) != 0)
        {
            swr_free(&converter);
            av_channel_layout_uninit(&converterLayout);
            if (av_channel_layout_copy(&converterLayout, &frame->ch_layout) < 0 ||
                swr_alloc_set_opts2(&converter, &converterLayout, AV_SAMPLE_FMT_FLTP, frameRate,
                                    &converterLayout, static_cast<AVSampleFormat>(frame->format), frameRate,
                                    0, nullptr) < 0 ||
                swr_init(converter) < 0)
                return fail("the decoder failed part way");
            converterRate = frameRate;
            converterFormat = frame->format;
        }
        planes.resize(static_cast<size_t>(frameChannels));
        uint8_t* outputs[FfmpegSongReader::maxChannels] {};
        for (int ch = 0; ch < frameChannels; ++ch)
        {
            planes[static_cast<size_t>(ch)].resize(static_cast<size_t>(n));
            outputs[ch] = reinterpret_cast<uint8_t*>(planes[static_cast<size_t>(ch)].data());
        }
        const int converted =
            swr_convert(converter, outputs, n, const_cast<const uint8_t**>(frame->extended_data), n);
        if (converted < 0)
            return fail("the decoder failed part way");
        frames = converted;
        channels = frameChannels;
        rate = frameRate;
        return true;
    }

    AVIOContext* io = nullptr;
    SwrContext* converter = nullptr;
    AVChannelLayout converterLayout {};
    int converterRate = 0, converterFormat = -1;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool finished = false, draining = false;
    static constexpr int maxDamagedInARow = 64;
    int damagedInARow = 0;
};

namespace
{
class FfmpegReader : public juce::AudioFormatReader
{
public:
    FfmpegReader(juce::InputStream* source) : juce::AudioFormatReader(source, "M4A file"), decoding(*source)
    {
    }

    bool open()
    {
        std::string why;
        if (!decoding.open(isM4aContainer, false, why))
            return false;
        const auto* stream = decoding.format->streams[decoding.streamIndex];
        const auto* codec = decoding.codec;
        sampleRate = codec->sample_rate;
        numChannels = static_cast<unsigned int>(codec->ch_layout.nb_channels);
        bitsPerSample = 32;
        usesFloatingPointData = true;
        int64_t frames = 0;
        if (stream->duration > 0)
            frames = av_rescale_q(stream->duration, stream->time_base, AVRational { 1, codec->sample_rate });
        else if (decoding.format->duration > 0)
            frames = av_rescale(decoding.format->duration, codec->sample_rate, AV_TIME_BASE);
        lengthInSamples = std::max<int64_t>(frames, 0);
        // A bare ADTS stream has no index: its length is only estimated from the bit rate
        // and can fall short of the music. Decoding it once gives the real end.
        if (decoding.containerName == "aac")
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
                    std::copy_n(decoding.planes[static_cast<size_t>(ch)].data() + used, n, out);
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
        return !changed;
    }

private:
    /** Decodes the whole stream, counting its frames, and starts again at the beginning. */
    int64_t countDecodedFrames()
    {
        int64_t total = 0;
        while (decodeMore())
            total += available;
        return !changed && rewindTo(0) ? total : 0;
    }

    /** Starts again from the beginning and decodes up to `target`: slow, but exact, and
        the import reads front to back. */
    bool rewindTo(int64_t target)
    {
        if (!decoding.restart())
            return false;
        available = used = 0;
        position = 0;
        changed = false;
        while (position < target)
        {
            if (available == 0 && !decodeMore())
                break;
            const int n = static_cast<int>(std::min<int64_t>(available, target - position));
            used += n;
            available -= n;
            position += n;
        }
        return !changed;
    }

    /** The next decoded frame; false at the end, on an error, or at a frame whose rate or
        channel count is not the stream's. */
    bool decodeMore()
    {
        used = available = 0;
        if (changed || !decoding.next())
            return false;
        if (decoding.rate != static_cast<int>(sampleRate) ||
            decoding.channels != static_cast<int>(numChannels))
        {
            changed = true;
            return false;
        }
        available = decoding.frames;
        return true;
    }

    FfmpegDecoding decoding;
    int used = 0, available = 0;
    int64_t position = 0;
    bool changed = false;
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

// --- a song read front to back -------------------------------------------------------------------

FfmpegSongReader::FfmpegSongReader(std::unique_ptr<FfmpegDecoding> d) : decoding(std::move(d)) {}

FfmpegSongReader::~FfmpegSongReader() = default;

std::unique_ptr<FfmpegSongReader> FfmpegSongReader::open(const juce::File& file, std::string& why)
{
    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (!stream->openedOk())
    {
        why = stream->getStatus().getErrorMessage().toStdString();
        return nullptr;
    }
    auto& input = *stream;
    auto decoding = std::make_unique<FfmpegDecoding>(input, std::move(stream));
    if (!decoding->open(isSongContainer, true, why))
        return nullptr;
    return std::unique_ptr<FfmpegSongReader>(new FfmpegSongReader(std::move(decoding)));
}

bool FfmpegSongReader::next(Block& block)
{
    block = {};
    if (!decoding->next())
        return false;
    block.left = decoding->planes[0].data();
    block.right = decoding->planes[decoding->channels > 1 ? 1 : 0].data();
    block.frames = decoding->frames;
    block.rate = decoding->rate;
    return true;
}

std::string FfmpegSongReader::tooManyChannels(int channels)
{
    return "it has " + std::to_string(channels) + " channels, more than the " + std::to_string(maxChannels) +
           " a song may have";
}

const std::string& FfmpegSongReader::failure() const
{
    return decoding->failure;
}
