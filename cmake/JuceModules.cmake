# JUCE's modules, compiled once into one static library that the plug-ins, the session
# host and the audio helper all link. Linking the module targets privately keeps their
# sources out of every consumer; the include paths and definitions are re-exported so
# consumers see the same configuration the modules were compiled with.

find_package(JUCE 7.0.5 CONFIG REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/JucePatches.cmake)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

add_library(tq_juce STATIC)
target_link_libraries(tq_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_audio_basics juce::juce_audio_formats juce::juce_audio_processors
    juce::juce_audio_devices juce::juce_audio_utils juce::juce_dsp
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_recommended_config_flags
  PUBLIC
    # Debian's JUCE takes these codecs from the system instead of its bundled copies.
    FLAC vorbis vorbisfile vorbisenc ogg
    PkgConfig::FFTW3F fftw3f_threads
    juce::pkgconfig_JUCE_CURL_LINUX_DEPS
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    # The editors show their pages in JUCE's WebKitGTK view.
    juce::pkgconfig_JUCE_BROWSER_LINUX_DEPS)

target_compile_definitions(tq_juce
  PUBLIC
    JUCE_DSP_USE_STATIC_FFTW=1        # FFTW plans: transforms that never allocate or lock
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_USE_CURL=1
    JUCE_WEB_BROWSER=1
    JUCE_PLUGINHOST_VST3=1            # the session host loads our plug-ins as a DAW would
    JUCE_PLUGINHOST_LV2=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_MODAL_LOOPS_PERMITTED=0)

target_include_directories(tq_juce INTERFACE $<TARGET_PROPERTY:tq_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(tq_juce INTERFACE $<TARGET_PROPERTY:tq_juce,COMPILE_DEFINITIONS>)
set_target_properties(tq_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
