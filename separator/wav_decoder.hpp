#pragma once

#include "separator/audio_file_io.hpp"

namespace afr
{

// RIFF/WAVE with integer or float PCM, or IMA ADPCM (format tag 17). Every size the file
// states is checked against the file itself before it is used.
class WavDecoder : public BaseDecoder
{
public:
    void LoadFromPath(AudioData& data, const std::string& path) override;
    std::vector<std::string> GetSupportedFileExtensions() override { return { "wav", "wave" }; }

    void LoadFromBuffer(AudioData& data, const std::vector<uint8_t>& bytes);
};

} // namespace afr
