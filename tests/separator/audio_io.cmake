# Audio reader and WAV writer of the separators. The codec fixtures are made at test time
# by audio_fixtures.py with the real encoders; the writer is checked by wav_writer_oracle.py.
# libFLAC's encoder writes the depths its command-line tool refuses (12, 20 bits).
pkg_check_modules(TQ_TEST_FLAC REQUIRED IMPORTED_TARGET flac)
tq_add_gtest(test_audio_io
  SOURCES test_audio_file_io.cpp test_audio_decoders.cpp test_wav_writer.cpp
  LIBS separator PkgConfig::TQ_TEST_FLAC)
