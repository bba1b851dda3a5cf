# Codec libraries behind the separators' audio reader. libmpcdec ships no pkg-config file.
pkg_check_modules(AUDIO_CODECS REQUIRED IMPORTED_TARGET flac vorbisfile opusfile libmpg123 wavpack)
find_library(MPCDEC_LIBRARY mpcdec REQUIRED)
find_path(MPCDEC_INCLUDE_DIR mpc/mpcdec.h REQUIRED)
target_include_directories(separator PRIVATE ${MPCDEC_INCLUDE_DIR})
target_link_libraries(separator PRIVATE PkgConfig::AUDIO_CODECS ${MPCDEC_LIBRARY})
