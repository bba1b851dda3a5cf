/*
 * Decodes FLAC, Ogg Vorbis, Ogg Opus, Musepack, MP3 and WavPack into an AudioData record of
 * interleaved float samples. Each LoadFromPath at the end hands the record, the input and itself,
 * as the source of the length limits, to a helper that drives the format's library. FLAC, Vorbis
 * and WavPack open the path themselves, while the other three work on the whole file read into
 * memory. The helpers call CheckLength before they grow the sample buffer, and report failure by
 * throwing, with destructors or smart pointers releasing the library handles.
 */
#include "separator/audio_decoders.hpp"

#include <FLAC/stream_decoder.h>
#include <mpc/mpcdec.h>
#include <mpg123.h>
#include <opusfile.h>
#include <vorbis/vorbisfile.h>
#include <wavpack/wavpack.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <type_traits>

namespace afr
{

namespace
{

// frames × channels as a sample count, or the standard allocation failure when a stream
// states more than any vector could hold (the product must not wrap).
size_t checkedSampleCount(uint64_t frames, uint64_t channels)
{
    // Dividing the limit, rather than multiplying the operands, keeps the test itself from
    // overflowing. Zero channels is tested first to avoid a division by zero, and gives a count of
    // 0.
    const uint64_t limit = std::vector<float>().max_size();
    if (channels != 0 && frames > limit / channels)
        throw std::bad_alloc();
    return static_cast<size_t>(frames * channels);
}

// ---------------------------------------------------------------------------------------
// FLAC

// Room reserved up front for a stream's samples: what it states, but never more than the
// length limit or a generous multiple of the file's size (a stated total is only a claim;
// the vector grows past the reservation if the stream really decodes to more).
size_t reservedSamples(uint64_t statedFrames, size_t channels, uint64_t maximumFrames, uint64_t fileBytes)
{
    // The smallest of the three wins. A 1,000-byte file that states 1,000,000 frames reserves at
    // most 8,000 frames, which is 16,000 samples in stereo. A total or file size of 0 reserves
    // nothing.
    const uint64_t frames = std::min({ statedFrames, maximumFrames, fileBytes * 8 });
    return checkedSampleCount(frames, channels);
}

// A failed stat reads as size 0. The result only feeds the reservation, so a failure costs
// regrowth of the vector, not the decode.
uint64_t fileSizeOf(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// libFLAC calls back through C frames, which an exception must not cross: failures are
// kept here and thrown once the library call has returned. Samples are converted frame by
// frame as they decode, so memory follows what the stream holds, not what it claims.
class FlacDecoderInternal
{
public:
    // The three references are kept, not copied, so record, path and limits must outlive the
    // object. LoadFromPath uses it as a temporary within one expression.
    FlacDecoderInternal(AudioData& data, const std::string& path, const BaseDecoder& limits)
        : data(data), path(path), limits(limits)
    {
    }

    void decode()
    {
        // The deleter frees the decoder on every way out, including the exceptions rethrown below.
        std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder(
            FLAC__stream_decoder_new(), FLAC__stream_decoder_delete);
        if (!decoder)
            throw std::runtime_error("Unable to initialize FLAC decoder");
        // The order matters: ignoring everything after asking for STREAMINFO would cancel that
        // request. Both settings must be made before the decoder is initialised.
        FLAC__stream_decoder_set_metadata_ignore_all(decoder.get());
        FLAC__stream_decoder_set_metadata_respond(decoder.get(), FLAC__METADATA_TYPE_STREAMINFO);

        if (FLAC__stream_decoder_init_file(decoder.get(), path.c_str(), s_writeCallback, s_metadataCallback,
                                           s_errorCallback, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            throw std::runtime_error("Unable to initialize FLAC decoder");

        // Metadata is processed on its own first, so a stream refused in processMetadata, for
        // instance for its channel count, throws before any audio is decoded.
        FLAC__stream_decoder_process_until_end_of_metadata(decoder.get());
        rethrowFailure();
        FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
        rethrowFailure();

        // The reservation may have been larger than what decoded. The length comes from the frames
        // kept, not from the stated total.
        data.samples.shrink_to_fit();
        data.lengthSeconds = static_cast<float>(decodedFrames) / static_cast<float>(data.sampleRate);
        FLAC__stream_decoder_finish(decoder.get());
    }

private:
    // Receives one decoded block. The check of `failure` matters because the metadata and error
    // callbacks return nothing and so cannot stop libFLAC themselves; the next block after a
    // failure is answered with ABORT here.
    static FLAC__StreamDecoderWriteStatus s_writeCallback(const FLAC__StreamDecoder*,
                                                          const FLAC__Frame* frame,
                                                          const FLAC__int32* const buffer[], void* client)
    {
        auto* self = static_cast<FlacDecoderInternal*>(client);
        if (self->failure)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        try
        {
            self->appendFrame(frame, buffer);
        }
        catch (...)
        {
            self->failure = std::current_exception();
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void s_metadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                                   void* client)
    {
        auto* self = static_cast<FlacDecoderInternal*>(client);
        if (self->failure || metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;
        try
        {
            self->processMetadata(metadata->data.stream_info);
        }
        catch (...)
        {
            self->failure = std::current_exception();
        }
    }

    static void s_errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                                void* client)
    {
        auto* self = static_cast<FlacDecoderInternal*>(client);
        if (self->failure)
            return;
        // Thrown and caught on the spot to turn the status into an exception_ptr, the same form in
        // which the other callbacks record failures. An earlier failure is kept, so the caller
        // sees the first one.
        try
        {
            throw std::runtime_error(std::string("FLAC decode exception ") +
                                     FLAC__StreamDecoderErrorStatusString[status]);
        }
        catch (...)
        {
            self->failure = std::current_exception();
        }
    }

    // Sets up everything appendFrame depends on: channel count, sample width, shift and stated
    // total. An exception from here is caught in s_metadataCallback and rethrown by decode.
    void processMetadata(const FLAC__StreamMetadata_StreamInfo& info)
    {
        const int bits = static_cast<int>(info.bits_per_sample);
        data.sampleRate = static_cast<int32_t>(info.sample_rate);
        BaseDecoder::CheckChannels(info.channels);
        data.channelCount = static_cast<int32_t>(info.channels);
        // Counted in bits: 16-bit stereo gives 32.
        data.frameSize = uint64_t(info.bits_per_sample) * info.channels;
        // Depths between the byte sizes (12, 20 bits) are widened to the next one by
        // shifting, as a WAV file stores them; they then read as that format.
        containerBits = std::clamp((bits + 7) / 8 * 8, 8, 32);
        // 12 bits round up to a container of (12 + 7) / 8 * 8 = 16 and a shift of 4; 20 bits give
        // 24 and 4; 24 bits stay at 24 with no shift.
        shift = containerBits - bits;
        data.sourceFormat = MakeFormatForBits(containerBits, false, true);
        // A stream written to a pipe leaves its total at 0 (unknown); it is then read to its end.
        totalFrames = info.total_samples;
        totalKnown = totalFrames != 0;
        // Uses the sample rate, so it has to follow the assignment of data.sampleRate above.
        maximumFrames = limits.MaximumFrames(data.sampleRate);
        data.samples.clear();
        data.samples.reserve(
            reservedSamples(totalKnown ? totalFrames : 0, channels(), maximumFrames, fileSizeOf(path)));
        // Set last, so it is true only when all the steps above succeeded; appendFrame drops
        // blocks until then.
        streamInfoSeen = true;
    }

    void appendFrame(const FLAC__Frame* frame, const FLAC__int32* const buffer[])
    {
        if (!streamInfoSeen || channels() == 0)
            return;
        // With a stated total of 10,000 and 8,192 frames kept, a block of 4,096 is cut to 1,808.
        // The inner minimum below keeps the subtraction from wrapping, so later blocks contribute
        // 0 frames.
        uint64_t frames = frame->header.blocksize;
        // A stream that decodes past its stated total keeps only the stated frames.
        if (totalKnown)
            frames = std::min<uint64_t>(frames, totalFrames - std::min(totalFrames, decodedFrames));
        limits.CheckLength(decodedFrames + frames, data.sampleRate);

        // The block's own channel count may differ from STREAMINFO's. The output keeps the
        // STREAMINFO layout: channels the block lacks are filled with silence and extra ones are
        // dropped.
        const uint32_t frameChannels = frame->header.channels;
        const size_t start = data.samples.size();
        data.samples.resize(start + checkedSampleCount(frames, channels()));
        widened.resize(static_cast<size_t>(frames) * channels());
        size_t k = 0;
        for (uint64_t i = 0; i < frames; ++i)
            for (size_t c = 0; c < channels(); ++c)
            {
                // Shifted as unsigned, because left-shifting a negative signed value is not
                // defined in older C++ standards. The bits come out as wanted: -3 shifted by 4
                // becomes -48.
                const uint32_t value = c < frameChannels ? static_cast<uint32_t>(buffer[c][i]) : 0;
                widened[k++] = static_cast<int32_t>(value << shift);
            }
        float* out = data.samples.data() + start;
        // Eight-bit containers are scaled here directly: 127 becomes about 1.0 and -128 about
        // -1.008. Wider ones go through ConvertToFloat32 with the format chosen from the container
        // width.
        if (containerBits == 8)
            for (size_t i = 0; i < widened.size(); ++i)
                out[i] = static_cast<float>(widened[i]) * 0.007874016f; // as signed 8-bit bytes
        else
            ConvertToFloat32(out, widened.data(), widened.size(), data.sourceFormat);
        decodedFrames += frames;
    }

    // channelCount is signed; the clamp keeps a negative value from turning into a huge size_t.
    size_t channels() const { return static_cast<size_t>(std::max(data.channelCount, 0)); }

    void rethrowFailure()
    {
        if (failure)
            std::rethrow_exception(failure);
    }

    AudioData& data;
    const std::string& path;
    const BaseDecoder& limits;
    // Scratch for one block, kept as a member so its memory is reused. It is resized to exactly
    // the block's sample count because its size drives the conversion.
    std::vector<int32_t> widened;
    int containerBits = 16;
    int shift = 0;
    uint64_t totalFrames = 0;
    // Frames kept, after the cut to the stated total; it also tells appendFrame how many may still
    // be added.
    uint64_t decodedFrames = 0;
    // Used only to bound the reservation; CheckLength enforces the limit while decoding.
    uint64_t maximumFrames = 0;
    bool totalKnown = false;
    bool streamInfoSeen = false;
    // The first exception raised in a callback. Once it is set, all three callbacks do no further
    // work.
    std::exception_ptr failure;
};

// ---------------------------------------------------------------------------------------
// Ogg Vorbis

class VorbisDecoderInternal
{
public:
    VorbisDecoderInternal(AudioData& data, const std::string& path, const BaseDecoder& limits)
        : data(data), path(path), limits(limits)
    {
    }

    // While `opened` is false, decode closes the handle itself on its error paths, so the file is
    // closed exactly once either way.
    ~VorbisDecoderInternal()
    {
        // Once open, clearing the decoder closes the file too.
        if (opened)
            ov_clear(&file);
    }

    void decode()
    {
        std::FILE* handle = std::fopen(path.c_str(), "rb");
        if (!handle)
            throw std::runtime_error("Can't open file");
        // On failure libvorbisfile leaves the file to us.
        if (ov_test_callbacks(handle, &file, nullptr, 0, OV_CALLBACKS_DEFAULT) != 0)
        {
            std::fclose(handle);
            std::cerr << "OV_UNKNOWN_ERROR" << std::endl;
            throw std::runtime_error("File is not a valid ogg vorbis file");
        }
        if (ov_test_open(&file) != 0)
        {
            std::fclose(handle);
            std::cerr << "OV_UNKNOWN_ERROR" << std::endl;
            throw std::runtime_error("ov_test_open failed");
        }
        // Ownership of the handle passes to `file` here. The flag must be set before any of the
        // checks below can throw, or the destructor would not release the decoder.
        opened = true;

        const vorbis_info* info = ov_info(&file, -1);
        if (!info)
            throw std::runtime_error("Reading metadata failed");
        // Chained streams may each have their own rate and channel count, while the record holds a
        // single pair, so such files are refused.
        if (ov_streams(&file) > 1)
        {
            std::cerr << "OV_UNKNOWN_ERROR" << std::endl;
            throw std::runtime_error("Unsupported: file contains multiple bitstreams");
        }

        BaseDecoder::CheckChannels(info->channels);
        data.sampleRate = static_cast<int32_t>(info->rate);
        data.channelCount = info->channels;
        data.frameSize = uint64_t(std::max(info->channels, 0)) * 32;
        data.sourceFormat = PCMFormat::float32;
        // The total comes from the last page's granule position: a claim, which only caps
        // what is kept. Samples are sized by what decodes.
        const uint64_t totalFrames = static_cast<uint64_t>(std::max<ogg_int64_t>(ov_pcm_total(&file, -1), 0));
        const size_t channels = static_cast<size_t>(std::max(info->channels, 0));
        data.samples.reserve(
            reservedSamples(totalFrames, channels, limits.MaximumFrames(data.sampleRate), fileSizeOf(path)));

        // ov_pcm_total answers with a negative code when it cannot tell the length; clamped to 0
        // above, that skips reading and ends in the exception below.
        const uint64_t frames = totalFrames == 0 || channels == 0 ? 0 : readInternal(totalFrames, channels);
        if (frames == 0)
            throw std::runtime_error("could not read any data");
        // Whole seconds only: 100,000 frames at 44,100 Hz are about 2.27 s and are stored as 2.
        data.lengthSeconds = std::trunc(static_cast<double>(frames) / static_cast<double>(info->rate));
    }

private:
    // Appends up to totalFrames interleaved frames to data.samples and returns how many were
    // added. Reading stops early at the end of the stream, and what was read until then is kept.
    uint64_t readInternal(uint64_t totalFrames, size_t channels)
    {
        // The minimum is taken in 64 bits, so the narrowing to int cannot overflow.
        const int request = static_cast<int>(std::min<uint64_t>(totalFrames, 2048));
        uint64_t position = 0;
        // The condition also guarantees that totalFrames - position is at least 1 inside the loop,
        // so the subtraction below cannot wrap.
        while (position < totalFrames)
        {
            float** pcm = nullptr;
            int bitstream = 0;
            // On success pcm points to one array per channel inside the decoder. The next read may
            // overwrite them, so they are copied out in this pass.
            const long got = ov_read_float(&file, &pcm, request, &bitstream);
            if (got == 0)
                break;
            if (got < 0)
                continue; // a hole or a bad link: skip it and go on
            // A stream may yield more than its stated total; the rest is dropped.
            const uint64_t frames = std::min<uint64_t>(static_cast<uint64_t>(got), totalFrames - position);
            limits.CheckLength(position + frames, data.sampleRate);
            const size_t start = data.samples.size();
            data.samples.resize(start + checkedSampleCount(frames, channels));
            float* out = data.samples.data() + start;
            // Turns the separate channel arrays into interleaved order: for stereo, left 0, right
            // 0, left 1, right 1.
            for (uint64_t i = 0; i < frames; ++i)
                for (size_t c = 0; c < channels; ++c)
                    *out++ = pcm[c][i];
            position += frames;
        }
        return position;
    }

    AudioData& data;
    const std::string& path;
    const BaseDecoder& limits;
    OggVorbis_File file {};
    bool opened = false;
};

// ---------------------------------------------------------------------------------------
// Ogg Opus

std::string errorAsString(int code)
{
    // Turns an opusfile error code into text for standard error; codes without a case share the
    // default text.
    switch (code)
    {
    case OP_FALSE:
        return "A request did not succeed";
    case OP_EOF:
        return "End of File Reached";
    case OP_HOLE:
        return "There was a hole in the page sequence numbers (e.g., a page was corrupt or missing).";
    case OP_EREAD:
        return "An underlying read, seek, or tell operation failed when it should have succeeded.";
    case OP_EFAULT:
        return "A NULL pointer was passed where one was unexpected, or an internal memory allocation failed, "
               "or an "
               "internal library error was encountered.";
    case OP_EIMPL:
        return "The stream used a feature that is not implemented, such as an unsupported channel family. ";
    case OP_EINVAL:
        return "One or more parameters to a function were invalid. ";
    case OP_ENOTFORMAT:
        return "A purported Ogg Opus stream did not begin with an Ogg page, a purported header packet did "
               "not start "
               "with one of the required strings";
    case OP_EBADHEADER:
        return "A required header packet was not properly formatted, contained illegal values, or was "
               "missing "
               "altogether.";
    case OP_EVERSION:
        return "The ID header contained an unrecognized version number.";
    case OP_ENOTAUDIO:
        return "Not Audio";
    case OP_EBADPACKET:
        return "An audio packet failed to decode properly.";
    case OP_EBADLINK:
        return "We failed to find data we had seen before, or the bitstream structure was sufficiently "
               "malformed "
               "that seeking to the target destination was impossible.";
    case OP_ENOSEEK:
        return "An operation that requires seeking was requested on an unseekable stream.";
    case OP_EBADTIMESTAMP:
        return "The first or last granule position of a link failed basic validity checks.";
    default:
        return "Unknown Error";
    }
}

// Decodes from a memory stream over the caller's bytes. The stream reads from that buffer instead
// of copying it, so the vector must outlive this object.
class OpusDecoderInternal
{
public:
    OpusDecoderInternal(AudioData& data, const BaseDecoder& limits) : data(data), limits(limits) {}

    // There are three states to clean up. If the probe failed, `file` is null and only the stream
    // is closed. If op_test_open failed, both are released separately. After a successful open,
    // op_free closes the stream as well, and closing it again would release it twice.
    ~OpusDecoderInternal()
    {
        if (file)
            op_free(file);
        // A failed op_test_open leaves the stream open and forgets it: it is ours to close.
        if (stream && !streamOwnedByFile)
            callbacks.close(stream);
    }

    void decode(const std::vector<uint8_t>& bytes)
    {
        // Also fills `callbacks`, which the probe below and the destructor both need.
        stream = op_mem_stream_create(&callbacks, bytes.data(), bytes.size());
        if (!stream)
            throw std::bad_alloc();
        int error = 0;
        file = op_test_callbacks(stream, &callbacks, nullptr, 0, &error);
        if (!file)
        {
            std::cerr << errorAsString(error) << std::endl;
            throw std::runtime_error("File is not a valid ogg vorbis file");
        }
        if (op_test_open(file) != 0)
        {
            std::cerr << "Unknown Error" << std::endl;
            throw std::runtime_error("Could not open file");
        }
        streamOwnedByFile = true;

        const int channels = op_head(file, 0)->channel_count;
        BaseDecoder::CheckChannels(channels);
        // The total comes from the last page's granule position: a claim, which only caps
        // what is kept. Samples are sized by what decodes.
        const uint64_t totalFrames = static_cast<uint64_t>(std::max<ogg_int64_t>(op_pcm_total(file, -1), 0));
        // libopusfile delivers 48 kHz whatever rate the source was recorded at, so totals, limits
        // and the length are all counted at that rate.
        data.sampleRate = 48000;
        data.channelCount = channels;
        data.frameSize = uint64_t(channels) * 32;
        data.sourceFormat = PCMFormat::float32;
        data.samples.reserve(reservedSamples(totalFrames, static_cast<size_t>(channels),
                                             limits.MaximumFrames(48000), bytes.size()));

        const uint64_t frames = readInternal(totalFrames, static_cast<size_t>(channels));
        if (frames == 0)
            throw std::runtime_error("could not read any data");
        // The division is between integers, so the fraction is dropped: 120,000 frames give 2, not
        // 2.5.
        data.lengthSeconds = static_cast<double>(frames / 48000);
    }

private:
    uint64_t readInternal(uint64_t totalFrames, size_t channels)
    {
        constexpr int chunkFrames = 5760; // 120 ms, the longest Opus packet
        std::vector<float> chunk(static_cast<size_t>(chunkFrames) * channels);
        uint64_t position = 0;
        while (position < totalFrames)
        {
            // The capacity is passed in floats over all channels, but the result counts frames per
            // channel: a stereo call offers room for 11,520 floats and gets at most 5,760 frames.
            const int got = op_read_float(file, chunk.data(), static_cast<int>(chunk.size()), nullptr);
            if (got == 0)
                break;
            // Unlike the Vorbis reader, which goes on after a negative result, this returns 0, so
            // decode throws even if earlier chunks were already stored.
            if (got < 0)
            {
                std::cerr << "Opus decode error: " << got << std::endl;
                return 0;
            }
            const uint64_t frames = std::min<uint64_t>(static_cast<uint64_t>(got), totalFrames - position);
            limits.CheckLength(position + frames, 48000);
            data.samples.insert(data.samples.end(), chunk.begin(),
                                chunk.begin() + static_cast<std::ptrdiff_t>(frames * channels));
            position += frames;
        }
        return position;
    }

    AudioData& data;
    const BaseDecoder& limits;
    OpusFileCallbacks callbacks {};
    void* stream = nullptr;
    bool streamOwnedByFile = false;
    OggOpusFile* file = nullptr;
};

// ---------------------------------------------------------------------------------------
// Musepack

static_assert(std::is_same_v<MPC_SAMPLE_FORMAT, float>, "libmpcdec must deliver float samples");

// Feeds libmpcdec from a byte vector through the static reader callbacks, which find their way
// back to this object by way of reader.data.
class MusepackInternal
{
public:
    MusepackInternal(AudioData& data, const std::vector<uint8_t>& bytes, const BaseDecoder& limits)
        : data(data), bytes(bytes), limits(limits)
    {
        // The callbacks are set here because mpc_demux_init already reads through them.
        // reader.data holds this object's address, so the object must not be moved or copied while
        // the demuxer is in use.
        reader.read = s_read;
        reader.seek = s_seek;
        reader.tell = s_tell;
        reader.get_size = s_getSize;
        reader.canseek = s_canSeek;
        reader.data = this;
    }

    ~MusepackInternal()
    {
        if (demux)
            mpc_demux_exit(demux);
    }

    void decode()
    {
        demux = mpc_demux_init(&reader);
        if (!demux)
            throw std::runtime_error("could not initialize mpc demuxer");
        mpc_streaminfo info {};
        mpc_demux_get_info(demux, &info);

        BaseDecoder::CheckChannels(info.channels);
        data.sampleRate = static_cast<int32_t>(info.sample_freq);
        data.channelCount = static_cast<int32_t>(info.channels);
        // Taken from the stream header, not from the number of frames decoded.
        data.lengthSeconds = mpc_streaminfo_get_length(&info);
        data.sourceFormat = PCMFormat::float32;
        // The stated length only caps what is kept; samples are sized by what decodes.
        const uint64_t totalFrames =
            static_cast<uint64_t>(std::max<mpc_int64_t>(mpc_streaminfo_get_length_samples(&info), 0));
        data.samples.reserve(
            reservedSamples(totalFrames, info.channels, limits.MaximumFrames(data.sampleRate), bytes.size()));

        if (readInternal(totalFrames, info.channels) == 0)
            throw std::runtime_error("could not read any data");
    }

private:
    // Frames are decoded whole into a scratch buffer of the decoder's full length; only
    // what fits the stated length goes into the record.
    uint64_t readInternal(uint64_t totalFrames, size_t channels)
    {
        std::vector<MPC_SAMPLE_FORMAT> scratch(MPC_DECODER_BUFFER_LENGTH);
        const size_t totalValues = checkedSampleCount(totalFrames, channels);
        uint64_t decodedFrames = 0;
        // The size of data.samples is the progress counter, so the vector must be empty on entry.
        // It counts single values, not frames, as does totalValues.
        while (data.samples.size() < totalValues)
        {
            mpc_frame_info frame {};
            frame.buffer = scratch.data();
            // Stops on a decoder error, or when the frame reports more values than the scratch
            // buffer holds, which would make the copy below read past its end. What was decoded
            // before stays in the record.
            if (mpc_demux_decode(demux, &frame) != MPC_STATUS_OK ||
                uint64_t(frame.samples) * channels > scratch.size())
            {
                std::cerr << "An internal error occured in mpc_demux_decode" << std::endl;
                break;
            }
            // libmpcdec reports the end of the stream this way, with an OK status.
            if (frame.bits == -1)
                break;
            // With 1,500 stated stereo frames, totalValues is 3,000. A first frame of 1,152
            // samples adds 2,304 values, and of the second only 696 are kept.
            const size_t values =
                std::min<size_t>(size_t(frame.samples) * channels, totalValues - data.samples.size());
            // Values are divided by channels to get frames again: (2,304 + 696) / 2 = 1,500.
            limits.CheckLength((data.samples.size() + values) / std::max<size_t>(channels, 1),
                               data.sampleRate);
            data.samples.insert(data.samples.end(), scratch.begin(),
                                scratch.begin() + static_cast<std::ptrdiff_t>(values));
            // Counts whole decoded frames, including a tail that was cut off, so it can exceed the
            // frames kept. The caller only tests it against 0.
            decodedFrames += frame.samples;
        }
        return decodedFrames;
    }

    static MusepackInternal& self(mpc_reader* r) { return *static_cast<MusepackInternal*>(r->data); }

    // Copies at most what is left and returns that count, so a read at the end yields 0, as does a
    // negative size. The subtraction cannot wrap because neither this function nor s_seek moves
    // position past the end.
    static mpc_int32_t s_read(mpc_reader* r, void* destination, mpc_int32_t size)
    {
        MusepackInternal& m = self(r);
        const size_t count =
            std::min<size_t>(static_cast<size_t>(std::max(size, 0)), m.bytes.size() - m.position);
        std::memcpy(destination, m.bytes.data() + m.position, count);
        m.position += count;
        return static_cast<mpc_int32_t>(count);
    }
    // An offset equal to the size is accepted and means the end. A refused offset leaves position
    // unchanged.
    static mpc_bool_t s_seek(mpc_reader* r, mpc_int32_t offset)
    {
        MusepackInternal& m = self(r);
        if (offset < 0 || static_cast<size_t>(offset) > m.bytes.size())
            return MPC_FALSE;
        m.position = static_cast<size_t>(offset);
        return MPC_TRUE;
    }
    static mpc_int32_t s_tell(mpc_reader* r) { return static_cast<mpc_int32_t>(self(r).position); }
    // The reader interface uses 32-bit sizes; a larger buffer is reported as INT32_MAX instead of
    // wrapping to a negative number.
    static mpc_int32_t s_getSize(mpc_reader* r)
    {
        return static_cast<mpc_int32_t>(std::min<size_t>(self(r).bytes.size(), INT32_MAX));
    }
    static mpc_bool_t s_canSeek(mpc_reader*) { return MPC_TRUE; }

    AudioData& data;
    const std::vector<uint8_t>& bytes;
    const BaseDecoder& limits;
    size_t position = 0;
    mpc_reader reader {};
    mpc_demux* demux = nullptr;
};

// ---------------------------------------------------------------------------------------
// MP3

// The whole buffer is fed to libmpg123 as float output. Rate and channels come from the
// first frame; a later frame of another format ends decoding there.
void mp3_decode_internal(AudioData& data, const std::vector<uint8_t>& bytes, const BaseDecoder& limits)
{
    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> handle(mpg123_new(nullptr, &error),
                                                                    mpg123_delete);
    if (!handle)
        throw std::runtime_error("mp3: could not read any data");
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
    // Clears the accepted output formats so that the loop below can allow only 32-bit float, mono
    // or stereo, at each rate the library supports. Clearing afterwards would undo the loop.
    mpg123_format_none(handle.get());
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    std::vector<float> decoded;
    long rate = 0;
    int channels = 0;
    bool haveFormat = false;
    // All input is supplied in this one call, so a later request for more data can only mean that
    // the buffer is used up.
    if (mpg123_open_feed(handle.get()) == MPG123_OK &&
        mpg123_feed(handle.get(), bytes.data(), bytes.size()) == MPG123_OK)
    {
        for (;;)
        {
            off_t frameNumber = 0;
            unsigned char* audio = nullptr;
            size_t audioBytes = 0;
            // A new-format status comes before the audio it describes and carries no samples, so
            // the loop notes the format and calls again.
            const int status = mpg123_decode_frame(handle.get(), &frameNumber, &audio, &audioBytes);
            if (status == MPG123_NEW_FORMAT)
            {
                long newRate = 0;
                int newChannels = 0;
                int encoding = 0;
                mpg123_getformat(handle.get(), &newRate, &newChannels, &encoding);
                if (encoding != MPG123_ENC_FLOAT_32)
                    break;
                // A repeated announcement of the same format is accepted. On a real change, the
                // samples decoded so far are kept, since the record can describe only one rate and
                // channel count.
                if (haveFormat && (newRate != rate || newChannels != channels))
                    break;
                rate = newRate;
                channels = newChannels;
                haveFormat = true;
                continue;
            }
            if (status != MPG123_OK || !haveFormat)
                break; // the end of the buffer (need more), done, or an error
            // Counts floats over all channels: 9,216 bytes are 2,304 floats, or 1,152 stereo
            // frames in the length check below.
            const size_t count = audioBytes / sizeof(float);
            if (count == 0)
                continue;
            limits.CheckLength((decoded.size() + count) / static_cast<size_t>(channels),
                               static_cast<int32_t>(rate));
            const size_t old = decoded.size();
            decoded.resize(old + count);
            // The audio memory belongs to the handle and is reused by the next decode call, so it
            // must be copied now. memcpy also avoids reading a byte pointer as floats.
            std::memcpy(decoded.data() + old, audio, count * sizeof(float));
        }
    }

    // Also catches a failed open or feed and a stream without a usable first frame, as each of
    // them leaves `decoded` empty.
    if (decoded.empty() || channels <= 0 || rate <= 0)
        throw std::runtime_error("mp3: could not read any data");
    data.sampleRate = static_cast<int32_t>(rate);
    data.channelCount = channels;
    data.lengthSeconds =
        static_cast<float>(decoded.size()) / static_cast<float>(channels) / static_cast<float>(rate);
    data.sourceFormat = PCMFormat::float32;
    // The record is written only after the checks above, so a failed decode leaves it as it was.
    // Moving hands over the buffer without copying the samples.
    data.samples = std::move(decoded);
}

// ---------------------------------------------------------------------------------------
// WavPack

class WavPackInternal
{
public:
    WavPackInternal(AudioData& data, const BaseDecoder& limits) : data(data), limits(limits) {}

    ~WavPackInternal()
    {
        if (context)
            WavpackCloseFile(context);
    }

    void decode(const std::string& path)
    {
        // WavPack's interface expects room for an 80-character message here; the text is not
        // passed on, and the exception has its own.
        char error[80] = {};
        // OPEN_WVC also uses a matching correction file if there is one, and OPEN_NORMALIZE asks
        // for float data scaled to a range of +/-1.0.
        context = WavpackOpenFileInput(path.c_str(), error, OPEN_WVC | OPEN_NORMALIZE, 0);
        if (!context)
            throw std::runtime_error("Not a WavPack file");

        const int channels = WavpackGetNumChannels(context);
        BaseDecoder::CheckChannels(channels);
        const int bits = WavpackGetBitsPerSample(context);
        const bool isFloat = (WavpackGetMode(context) & MODE_FLOAT) != 0;
        const uint32_t rate = WavpackGetSampleRate(context);
        data.sampleRate = static_cast<int32_t>(rate);
        data.channelCount = channels;
        // Integer samples come unpacked at the stream's byte width (12 bits as 16): that
        // width is their format.
        data.sourceFormat =
            MakeFormatForBits(isFloat ? bits : 8 * WavpackGetBytesPerSample(context), isFloat, false);
        // Uses the stated depth, not the byte width: 12-bit stereo gives 24 here, while its
        // sourceFormat is chosen for 16 bits.
        data.frameSize = uint64_t(std::max(channels, 0)) * uint64_t(std::max(bits, 0));

        // -1 means the writer could not go back to store the count (it wrote to a pipe):
        // such a stream is read until it ends. A stated count is a claim that only caps what
        // is kept; the buffer grows with what unpacks.
        const int64_t stated = WavpackGetNumSamples64(context);
        const uint64_t cap =
            stated >= 0 ? static_cast<uint64_t>(stated) : std::numeric_limits<uint64_t>::max();
        const size_t width = static_cast<size_t>(std::max(channels, 0));
        // Holds integer samples or, for a float stream, the bit patterns of floats, because the
        // library unpacks both into 32-bit integers.
        std::vector<int32_t> unpacked;
        uint64_t frames = 0;
        constexpr uint64_t chunkFrames = 65536;
        // Each pass extends the target by up to 65,536 frames: with a cap of 150,000 the ends are
        // 65,536, 131,072 and 150,000. The length is checked before the buffer grows to match.
        while (width != 0 && frames < cap)
        {
            const uint64_t end = std::min(cap, frames + chunkFrames);
            limits.CheckLength(end, data.sampleRate);
            // Sized for everything from frame 0 to `end`, not for one chunk; resizing keeps the
            // samples already unpacked.
            unpacked.resize(checkedSampleCount(end, width));
            const uint64_t wanted = end - frames;
            const uint64_t got = unpackInto(unpacked, end, width, frames);
            frames += got;
            // Fewer frames than requested means the stream has ended or cannot be read further, so
            // no larger buffer is tried.
            if (got < wanted)
                break;
        }
        if (frames == 0 || width == 0)
            throw std::runtime_error("could not read any data");

        // Unpacking that stops early leaves the frames read so far as the file.
        const size_t count = static_cast<size_t>(frames) * width;
        // Whole seconds by integer division; a rate of 0 gives length 0 instead of dividing by
        // zero.
        data.lengthSeconds = rate == 0 ? 0.0 : static_cast<double>(frames / rate);
        // Only `count` values are converted, so the unfilled end of the last chunk is left out.
        // Float streams are copied byte for byte: converting the integers numerically would
        // destroy the bit patterns they hold.
        data.samples.resize(count);
        if (isFloat)
            std::memcpy(data.samples.data(), unpacked.data(), count * sizeof(float));
        else if (bits == 8)
            // WavPack hands 8-bit samples over signed; scaled as a WAV file's 8-bit samples.
            for (size_t i = 0; i < count; ++i)
                data.samples[i] = static_cast<float>(unpacked[i]) * 0.007874016f;
        else
            ConvertToFloat32(data.samples.data(), unpacked.data(), count, data.sourceFormat);
    }

private:
    // Unpacks frames from `start` up to `end` into the buffer; returns the frames delivered.
    uint64_t unpackInto(std::vector<int32_t>& buffer, uint64_t end, size_t width, uint64_t start = 0)
    {
        // position is an absolute frame index, so the buffer must hold end * width values.
        // Starting at frame 65,536 in stereo, writing begins at index 131,072.
        uint64_t position = start;
        while (position < end)
        {
            // The library takes a 32-bit count, so the request is limited before narrowing. It may
            // deliver less than asked, which is why the loop continues until `end` or a result of
            // 0.
            const uint32_t request = static_cast<uint32_t>(std::min<uint64_t>(end - position, 1u << 20));
            const uint32_t got = WavpackUnpackSamples(context, buffer.data() + position * width, request);
            if (got == 0)
                break;
            position += got;
        }
        return position - start;
    }

    AudioData& data;
    const BaseDecoder& limits;
    WavpackContext* context = nullptr;
};

} // namespace

void FlacDecoder::LoadFromPath(AudioData& data, const std::string& path)
{
    FlacDecoderInternal(data, path, *this).decode();
}

void VorbisDecoder::LoadFromPath(AudioData& data, const std::string& path)
{
    VorbisDecoderInternal(data, path, *this).decode();
}

// The bytes are a local declared before the temporary decoder, so they are still alive when its
// destructor closes the memory stream.
void OpusDecoder::LoadFromPath(AudioData& data, const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    OpusDecoderInternal(data, *this).decode(bytes);
}

void MusepackDecoder::LoadFromPath(AudioData& data, const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    // The object keeps a reference to `bytes`, and its destructor runs at the end of this
    // statement, before the vector is destroyed.
    MusepackInternal(data, bytes, *this).decode();
}

void Mp3Decoder::LoadFromPath(AudioData& data, const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    mp3_decode_internal(data, bytes, *this);
}

void WavPackDecoder::LoadFromPath(AudioData& data, const std::string& path)
{
    WavPackInternal(data, *this).decode(path);
}

} // namespace afr
