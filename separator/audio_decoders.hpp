#pragma once

// Decoders that are thin glue around the codec libraries. Each keeps no state between
// loads; the per-load work lives in a working object inside LoadFromPath.

#include "separator/audio_file_io.hpp"

namespace afr
{

class WavPackDecoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "wv" }; }
};

class FlacDecoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "flac" }; }
};

class VorbisDecoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "ogg" }; }
};

// Always decodes at 48000 Hz, whatever rate the stream was made from.
class OpusDecoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "opus" }; }
};

class MusepackDecoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "mpc", "mpp" }; }
};

class Mp3Decoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "mp3" }; }
};

} // namespace afr
