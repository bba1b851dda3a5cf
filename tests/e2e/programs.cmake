# Every command-line program from the outside: help and unknown options, writes that fail
# part way, inputs that are no regular file, and the session host: its temporary folders, the
# LV2 bundles it loads and what a page may ask of it.
if(TARGET tonequill-host AND TARGET tonequill-decode AND TARGET tq-reference-state AND TARGET tq-factory-references
   AND TARGET tq-modelgen AND TARGET tonequill-separator AND TARGET tonequill-drumsep AND TARGET brontiva-audio-helper)
  set(_tq_program_args
    --host $<TARGET_FILE:tonequill-host> --decode $<TARGET_FILE:tonequill-decode>
    --refstate $<TARGET_FILE:tq-reference-state> --factoryrefs $<TARGET_FILE:tq-factory-references>
    --modelgen $<TARGET_FILE:tq-modelgen> --separator $<TARGET_FILE:tonequill-separator>
    --drumsep $<TARGET_FILE:tonequill-drumsep> --helper $<TARGET_FILE:brontiva-audio-helper>)
  if(TQ_SANITIZE)
    # The sanitizers reserve terabytes of address space: the decoder sets no limit then,
    # and its memory is not what a release build uses.
    list(APPEND _tq_program_args --sanitized)
  endif()
  if(TARGET TonequillMaster_VST3)
    # The master in the session host's page-test mode, for what a page may ask of it.
    list(APPEND _tq_program_args --master $<TARGET_FILE:TonequillMaster_VST3>)
  endif()
  add_test(NAME Programs.CommandLines
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/programs_test.py ${_tq_program_args})
  set_tests_properties(Programs.CommandLines PROPERTIES TIMEOUT 900)
  if(TARGET TonequillReceiver_LV2)
    # The LV2 receiver in the session host: its LV2 hosting's temporary bundles go too.
    add_test(NAME Programs.HostTemporaryFoldersLv2
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/programs_test.py ${_tq_program_args}
              --lv2 $<TARGET_FILE_DIR:TonequillReceiver_LV2> HostTemporaryFolders.test_with_an_lv2_plugin)
    set_tests_properties(Programs.HostTemporaryFoldersLv2 PROPERTIES LABELS host TIMEOUT 900)
    # The built bundle, with a stale copy of it installed in the home folder.
    add_test(NAME Programs.HostLoadsTheNamedLv2Bundle
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/programs_test.py ${_tq_program_args}
              --lv2 $<TARGET_FILE_DIR:TonequillReceiver_LV2> HostLoadsTheNamedBundle)
    set_tests_properties(Programs.HostLoadsTheNamedLv2Bundle PROPERTIES LABELS host TIMEOUT 900)
  endif()
endif()
