# Audio reader and WAV writer of the separators. The codec fixtures are made at test time
# by audio_fixtures.py with the real encoders; the writer is checked by wav_writer_oracle.py.
tq_add_gtest(test_audio_io
  SOURCES test_audio_file_io.cpp test_audio_decoders.cpp test_wav_writer.cpp
  LIBS separator)
